/*
 * Turns request bodies and header values into form fields, media types and inflated bytes. A
 * request's Content-Type is parsed first and picks the form parser; a gzip body that isn't
 * multipart is inflated before that parser sees it. The parsers consume string views over the
 * caller's buffer and copy text only when storing it, so the buffer must outlive the call.
 * Content-Type values and each multipart part's Content-Disposition share one parameter parser.
 * Inflation claims storage through the caller's callback before the output string grows.
 */
#include "platform/web_form.h"

#include <zlib.h>

#include <algorithm>

#include "platform/text.h"

namespace platform::web {
namespace {

// Optional white space around HTTP tokens: blanks and tabs only.
std::string_view TrimOws(std::string_view s) { return Trim(s, " \t"); }

// Reads a parameter value at the front of `rest`: a quoted string (backslash escapes) or a
// token up to ";". Advances `rest` past it.
std::string TakeParamValue(std::string_view& rest) {
  std::string value;
  if (!rest.empty() && rest.front() == '"') {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash makes the next character literal, so an escaped quote doesn't end the value. A
      // backslash that is the last character is kept as it is.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value += rest[i];
    }
    // Skips the closing quote too; for an unclosed string i already equals the size, and min keeps
    // the prefix within bounds.
    rest.remove_prefix(std::min(rest.size(), i + 1));
    // Text between the closing quote and the next semicolon is dropped, so the caller finds rest
    // either empty or at a semicolon.
    std::size_t semi = rest.find(';');
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
    return value;
  }
  std::size_t semi = rest.find(';');
  value = std::string(TrimOws(rest.substr(0, semi)));
  rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
  return value;
}

// Parameters after a leading value, as in Content-Type and Content-Disposition.
MediaType ParseParameterised(std::string_view text) {
  MediaType mt;
  std::size_t semi = text.find(';');
  mt.type = AsciiLower(TrimOws(text.substr(0, semi)));
  // Keeps the semicolon at the front: each turn of the loop starts on one and removes it, which
  // also guarantees progress.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    rest = TrimOws(rest);
    std::size_t eq = rest.find_first_of("=;");
    // A parameter without an equals sign is passed over: in "form-data; x; name=a" the semicolon
    // after x is found first, and parsing resumes there.
    if (eq == std::string_view::npos || rest[eq] == ';') {
      rest.remove_prefix(eq == std::string_view::npos ? rest.size() : eq);
      continue;
    }
    std::string name = AsciiLower(TrimOws(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = TrimOws(rest);
    std::string value = TakeParamValue(rest);
    // emplace doesn't overwrite, so the first of several parameters with the same name wins.
    if (!name.empty()) mt.params.emplace(std::move(name), std::move(value));
  }
  return mt;
}

// The header block of one multipart part: name -> value, names lower case.
std::map<std::string, std::string> ParsePartHeaders(std::string_view block) {
  std::map<std::string, std::string> headers;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    // The last line has no line break of its own, as the caller cuts the block before the blank
    // line.
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first header of a repeated name is kept, and only the first colon splits, so a value may
    // contain more.
    headers.emplace(AsciiLower(TrimOws(line.substr(0, colon))),
                    std::string(TrimOws(line.substr(colon + 1))));
  }
  return headers;
}

}  // namespace

Error ParseUrlEncoded(std::string_view text, Form& form) {
  Error first;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Decoding comes after splitting, so an escaped & or = is data and not a separator.
    Result<std::string> k = PercentDecode(key, true);
    Result<std::string> v = PercentDecode(value, true);
    if (!k || !v) {
      // Only the first failure is kept; when both halves of a piece are bad, the key's error is
      // the one reported.
      if (!first) first = k ? v.Err() : k.Err();
      continue;
    }
    form.emplace(std::move(*k), std::move(*v));
  }
  return first;
}

MediaType ParseMediaType(std::string_view text) { return ParseParameterised(text); }

Error ParseMultipart(std::string_view body, std::string_view boundary, Form& form) {
  if (boundary.empty()) return Error("multipart: no boundary");
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may open the body or follow a preamble.
  std::size_t pos;
  // At the very start of the body no line break precedes the boundary, so the longer delimiter
  // wouldn't match there.
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return Error("multipart: no opening boundary");
    pos = at + delimiter.size();
  }
  // At the top of each turn pos is just past a delimiter. Fields stored before a later error stay
  // in the form.
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.substr(0, 2) == "--") return Error();  // the closing delimiter
    // Transport padding, then the line break that ends the delimiter line.
    std::size_t eol = rest.find("\r\n");
    // Also rejects a line that merely begins with the boundary: with XyZ as boundary, "--XyZab"
    // leaves "ab", which isn't padding.
    if (eol == std::string_view::npos || !TrimOws(rest.substr(0, eol)).empty()) {
      return Error("multipart: malformed boundary line");
    }
    rest.remove_prefix(eol + 2);
    std::size_t head_end;
    std::string_view head_block;
    // Here the blank line comes at once; searching for a double line break would run on into the
    // content.
    if (rest.substr(0, 2) == "\r\n") {  // a part without headers
      head_end = 2;
    } else {
      head_end = rest.find("\r\n\r\n");
      if (head_end == std::string_view::npos) return Error("multipart: unterminated part header");
      head_block = rest.substr(0, head_end);
      head_end += 4;
    }
    std::string_view content_and_more = rest.substr(head_end);
    std::size_t next = content_and_more.find(delimiter);
    if (next == std::string_view::npos) return Error("multipart: missing closing boundary");
    // The delimiter includes the line break before the dashes, so that break isn't part of the
    // content, while breaks inside it are kept.
    std::string_view content = content_and_more.substr(0, next);

    auto headers = ParsePartHeaders(head_block);
    auto disposition = headers.find("content-disposition");
    if (disposition != headers.end()) {
      MediaType d = ParseParameterised(disposition->second);
      auto name = d.params.find("name");
      bool is_file = d.params.count("filename") != 0;
      if (d.type == "form-data" && name != d.params.end() && !is_file) {
        form.emplace(name->second, std::string(content));
      }
    }
    // Turns the view's position back into an offset in body: content at 60 that is 4 bytes long,
    // then a 7-byte delimiter, gives 71.
    pos = static_cast<std::size_t>(content_and_more.data() - body.data()) + next + delimiter.size();
  }
}

bool AppendWithRoom(std::string& out, std::string_view bytes,
                    const std::function<bool(std::size_t)>& room) {
  const std::size_t needed = out.size() + bytes.size();
  if (room && needed > out.capacity()) {
    // Grown as the string grows itself: to twice its size at least.
    const std::size_t grown = std::max(needed, 2 * out.capacity());
    if (!room(grown - out.capacity())) return false;
    // Reserving first means the append below needn't reallocate beyond what was claimed.
    out.reserve(grown);
  }
  out.append(bytes);
  return true;
}

Inflated Gunzip(std::string_view data, std::size_t limit,
                const std::function<bool(std::size_t)>& room) {
  Inflated result;
  // Zeroed fields make zlib use its default allocator. Once the init succeeds, every way out must
  // call inflateEnd.
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    result.error = Error("gzip: cannot start inflater");
    return result;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // zlib's input count may be narrower than size_t; a changed value means the cast cut the length.
  if (data.size() != zs.avail_in) {
    inflateEnd(&zs);
    result.error = Error("gzip: input too large");
    return result;
  }
  // A gzip member ends with its inflated size (modulo 2^32): what one member (the usual body)
  // needs is taken at once, in one block. A wrong size only costs growing later.
  if (room && data.size() >= 18) {
    const auto* end = reinterpret_cast<const unsigned char*>(data.data() + data.size());
    // The size is stored low byte first: A0 86 01 00 reads as 100000. The length check above keeps
    // these reads inside the data.
    const std::size_t said = std::size_t{end[-4]} | std::size_t{end[-3]} << 8 |
                             std::size_t{end[-2]} << 16 | std::size_t{end[-1]} << 24;
    // The trailer is only a claim, so no more than the limit is reserved on its word.
    const std::size_t hint = std::min(said, limit);
    if (hint > result.data.capacity()) {
      if (!room(hint - result.data.capacity())) {
        inflateEnd(&zs);
        result.over_budget = true;
        result.error = Error("gzip: no room for the inflated body");
        return result;
      }
      result.data.reserve(hint);
    }
  }
  char chunk[16384];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof chunk - zs.avail_out;
    // Checked before appending, so the data held doesn't pass the limit by even part of a chunk.
    if (result.data.size() + produced > limit) {
      result.too_large = true;
      result.error = Error("http: request body too large");
      break;
    }
    if (!AppendWithRoom(result.data, std::string_view(chunk, produced), room)) {
      result.over_budget = true;
      result.error = Error("gzip: no room for the inflated body");
      break;
    }
    if (rc == Z_STREAM_END) {
      // The reset keeps the input position, so the next turn reads on as a new member; trailing
      // bytes that aren't gzip then fail as one.
      if (zs.avail_in == 0) break;
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) {
        result.error = Error("gzip: invalid header");
        break;
      }
      continue;
    }
    // No progress with all input used and no stream end means the data was cut short. Empty input
    // ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      result.error = Error("gzip: unexpected EOF");
      break;
    }
    if (rc != Z_OK) {
      result.error = Error(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
      break;
    }
  }
  inflateEnd(&zs);
  // On failure the caller gets the flags and the error but no partial data.
  if (result.error) result.data.clear();
  return result;
}

}  // namespace platform::web
