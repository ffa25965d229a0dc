// JSON reading and the API's parameter binding: request and reply records
// decoded from the text; the command parameters as the controller reads
// them (JSON body, else the form); the password masking of logged bodies;
// the envelope's indented layout.
//
// Input: a body text. Checks: a decoded record encodes to JSON that decodes
// to the same record; a masked JSON body is still JSON and holds no
// password value; the indented envelope is the same JSON as the compact one.
#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "controllers/api/base.h"
#include "controllers/api/form_binding.h"
#include "controllers/api/node.h"
#include "fuzz/fuzz_util.h"
#include "master/mask.h"
#include "master/records.h"
#include "platform/json.h"
#include "platform/web_form.h"

namespace {

namespace json = platform::json;
using json::detail::Node;

// Decodes `text` into a fresh T; when that succeeds, the record's encoding
// decodes to a record with the same encoding.
template <class T>
void RoundTrip(std::string_view text) {
  T first;
  if (json::Decode(text, first)) return;
  const std::string encoded = json::Encode(first);
  FUZZ_CHECK(json::detail::Parse(encoded).Ok());
  T second;
  // A time may encode outside RFC 3339's years and not read back.
  if (json::Decode(encoded, second)) return;
  FUZZ_CHECK(json::Encode(second) == encoded);
}

// The form's integers: an optional sign (signed only), then decimal digits.
template <class T>
void CheckFormInteger(std::string_view text, const platform::Result<T>& got) {
  std::string_view digits = text;
  if (std::is_signed_v<T> && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    digits.remove_prefix(1);
  }
  const bool syntax = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  if (!syntax) {
    FUZZ_CHECK(!got && got.Err().Text().ends_with(": invalid syntax"));
    return;
  }
  const std::string_view plain = text[0] == '+' ? text.substr(1) : text;  // from_chars takes no '+'
  T want = 0;
  const auto r = std::from_chars(plain.data(), plain.data() + plain.size(), want);
  if (r.ec == std::errc::result_out_of_range) {
    FUZZ_CHECK(!got && got.Err().Text().ends_with(": value out of range"));
    return;
  }
  FUZZ_CHECK(r.ec == std::errc() && r.ptr == plain.data() + plain.size());
  FUZZ_CHECK(got && *got == want);
}

// No member named "password" keeps a value other than the mask.
void CheckMasked(const Node& node) {
  for (const json::detail::Member& m : node.members) {
    if (boost::beast::iequals(m.key, "password")) {
      FUZZ_CHECK(m.value.kind == Node::Kind::kString && m.value.text == master::kPasswordMask);
    } else {
      CheckMasked(m.value);
    }
  }
  for (const Node& e : node.elements) CheckMasked(e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);  // times then encode with the offsets they were read at
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  RoundTrip<api::commandReq>(text);
  RoundTrip<api::Response>(text);
  RoundTrip<master::Resp>(text);
  RoundTrip<master::nodeItem>(text);
  RoundTrip<master::NodeUserResp>(text);
  RoundTrip<master::LogResp>(text);
  RoundTrip<master::NodeLogsReq>(text);
  RoundTrip<std::map<std::string, json::Any>>(text);

  // The command parameters of a POST: JSON, else the form fields.
  api::commandReq req;
  if (json::Decode(text, req)) {
    platform::web::Form form;
    (void)platform::web::ParseUrlEncoded(text, form);
    (void)api::BindForm(form, req);
  }

  CheckFormInteger(text, api::ParseFormSigned(text));
  CheckFormInteger(text, api::ParseFormUnsigned(text));

  // Logged bodies.
  const platform::Result<Node> parsed = json::detail::Parse(text);
  const std::string masked = master::MaskPasswords(text);
  if (parsed) {
    const platform::Result<Node> again = json::detail::Parse(masked);
    FUZZ_CHECK(again.Ok());
    CheckMasked(*again);
  }
  (void)api::MaskBodyPasswords(text, "application/json");
  (void)api::MaskBodyPasswords(text, "application/x-www-form-urlencoded; charset=utf-8");

  // The envelope in run mode "dev" is the compact one, laid out.
  api::Response r;
  if (!json::Decode(text, r)) {
    const std::string compact = api::EncodeEnvelope(r, "prod");
    const std::string indented = api::EncodeEnvelope(r, "dev");
    boost::json::parse_options deep;
    deep.max_depth = 100000;
    boost::system::error_code ec1, ec2;
    const boost::json::value a = boost::json::parse(compact, ec1, {}, deep);
    const boost::json::value b = boost::json::parse(indented, ec2, {}, deep);
    FUZZ_CHECK(!ec1 && !ec2 && a == b);
  }
  return 0;
}
