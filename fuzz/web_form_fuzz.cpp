// Request body codecs: percent-decoding, URL-encoded forms, media types,
// multipart forms and gzip inflation.
//
// Input: an option byte, a Content-Type line (up to the first LF), then the
// body. The body goes through every parser; besides, texts this target
// encodes from the body (percent-encoded, a form rebuilt as URL-encoded and
// as multipart, gzip) must decode to what was encoded.
//   option bit 0: the gzip limit is one byte short of the body
//   option bit 1: rebuilt forms escape only what must be escaped
#include <zlib.h>

#include "fuzz/fuzz_util.h"
#include "platform/text.h"
#include "platform/web.h"
#include "platform/web_form.h"

namespace {

namespace web = platform::web;

constexpr std::string_view kBoundary = "fz7MA4YWxkTrZu0gW";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// `s` percent-encoded: every byte, or (sparse) all but the unreserved ones,
// with "+" for a blank when `plus`.
std::string Encode(std::string_view s, bool sparse, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (sparse && Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  FUZZ_CHECK(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool SimpleName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!Unreserved(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t options = in.Byte();
  const std::string rest = in.Rest();
  const std::size_t nl = rest.find('\n');
  const std::string content_type = rest.substr(0, nl);
  const std::string body = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  const bool sparse = options & 2;

  // Percent-decoding: as it comes, and of an encoding.
  for (bool plus : {false, true}) {
    const platform::Result<std::string> d = platform::PercentDecode(body, plus);
    if (d) {
      FUZZ_CHECK(d->size() <= body.size());
      if (body.find('%') == std::string::npos && (!plus || body.find('+') == std::string::npos)) {
        FUZZ_CHECK(*d == body);
      }
    } else {
      FUZZ_CHECK(body.find('%') != std::string::npos);
    }
    const platform::Result<std::string> back =
        platform::PercentDecode(Encode(body, sparse, plus), plus);
    FUZZ_CHECK(back && *back == body);
  }

  // URL-encoded: the parsed fields, encoded again, parse to the same fields.
  web::Form form;
  (void)web::ParseUrlEncoded(body, form);
  {
    std::string text;
    for (const auto& [k, v] : form) {
      if (!text.empty()) text += '&';
      text += Encode(k, sparse, true) + "=" + Encode(v, sparse, true);
    }
    web::Form again;
    FUZZ_CHECK(!web::ParseUrlEncoded(text, again));
    FUZZ_CHECK(again == form);
  }

  // Media type and multipart, as the request gives them.
  const web::MediaType mt = web::ParseMediaType(content_type);
  for (char c : mt.type) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  if (auto b = mt.params.find("boundary"); b != mt.params.end()) {
    web::Form parts;
    (void)web::ParseMultipart(body, b->second, parts);
  }

  // Multipart: the fields with plain names, as a multipart body.
  {
    const std::string delimiter = "\r\n--" + std::string(kBoundary);
    std::string multipart = "preamble" + delimiter + "\r\n";
    web::Form expected;
    for (const auto& [k, v] : form) {
      // The delimiter has no border, so a value can't run into it unless it holds it.
      if (!SimpleName(k) || v.find(delimiter) != std::string::npos) continue;
      multipart += "Content-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + delimiter +
                   "\r\n";
      expected.emplace(k, v);
    }
    // A file part is not a field.
    multipart += "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                 "Content-Type: text/plain\r\n\r\nfile" +
                 delimiter + "--\r\n";
    web::Form parts;
    FUZZ_CHECK(!web::ParseMultipart(multipart, kBoundary, parts));
    FUZZ_CHECK(parts == expected);
  }

  // Gzip: the body as it comes, and the body deflated.
  {
    const web::Inflated raw = web::Gunzip(body, std::size_t{1} << 20);
    FUZZ_CHECK(raw.error || raw.data.size() <= (std::size_t{1} << 20));
    FUZZ_CHECK(!raw.error || raw.data.empty());
    const std::size_t limit = (options & 1) && !body.empty() ? body.size() - 1 : body.size();
    const std::string packed = Gzip(body, options % 10);
    const web::Inflated back = web::Gunzip(packed, limit);
    if (limit < body.size()) {
      FUZZ_CHECK(back.too_large && back.error);
    } else {
      FUZZ_CHECK(!back.error && !back.too_large && back.data == body);
    }
    // Two members in a row read as one text.
    const web::Inflated twice = web::Gunzip(packed + packed, 2 * body.size());
    FUZZ_CHECK(!twice.error && twice.data == body + body);
  }
  return 0;
}
