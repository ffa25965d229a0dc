// Codecs of the web framework's request bodies: URL-encoded and multipart forms, media types
// and gzip inflation. Pure functions without I/O, safe from any thread.
//
// Errors: a malformed escape, form or multipart body gives an Error naming the fault; parsing
// goes on where it can, so the good fields are still added.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/web.h"

namespace platform::web {

// Adds the fields of "k=v&k2=v2" text (a URL query or an application/x-www-form-urlencoded
// body) to `form`. Empty pieces are skipped; a piece without "=" is a key with empty value. A
// piece that doesn't decode is skipped and the first such error returned.
Error ParseUrlEncoded(std::string_view text, Form& form);

struct MediaType {
  std::string type;                                        // lower case, e.g. "text/plain"
  std::map<std::string, std::string, std::less<>> params;  // names lower case, values unquoted
};
// Parses a Content-Type value; an empty type when there is none.
MediaType ParseMediaType(std::string_view text);

// Adds the fields of a multipart/form-data body to `form`; parts with a file name (uploads)
// are skipped. A body that doesn't follow the multipart syntax is an error.
Error ParseMultipart(std::string_view body, std::string_view boundary, Form& form);

struct Inflated {
  std::string data;
  bool too_large = false;    // the inflated data would pass the limit
  bool over_budget = false;  // `room` refused more
  Error error;               // set when too large, over budget or not valid gzip data
};
// Appends `bytes` to `out`, asking `room` (when given) for whatever the string's storage grows
// by first, so that what is claimed is what is held; false (nothing appended) when refused.
bool AppendWithRoom(std::string& out, std::string_view bytes,
                    const std::function<bool(std::size_t)>& room);

// Inflates gzip data (one member or several in a row) to at most `limit` bytes, its storage
// taken through `room` (AppendWithRoom).
Inflated Gunzip(std::string_view data, std::size_t limit,
                const std::function<bool(std::size_t)>& room = {});

}  // namespace platform::web
