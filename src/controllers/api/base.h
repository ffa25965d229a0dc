// The base of the API's controllers: the gate that checks the panel's signature before every
// action, the JSON envelope every reply travels in, and the reading of request parameters.
//
// Thread safety: a controller lives on its request's thread only; the gate reads the node
// identity, the node secret and the configuration, all fixed before the server listens.
// Errors: refusals never come back to the caller: jsonParamErr answers with the envelope code
// 400 and ends the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <string_view>

#include "controllers/api/form_binding.h"
#include "platform/json.h"
#include "platform/web.h"
#include "validator/validator.h"

namespace api {

// The JSON envelope of every API reply.
struct Response {
  int64_t Code = 0;
  platform::json::Any Data;  // null in every reply of this API
  std::string Msg;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("code", &Response::Code),
                           platform::json::Field("data", &Response::Data),
                           platform::json::Field("msg", &Response::Msg));
  }
};

// Compact JSON text laid out with two-blank indents, one member or element per line, ": "
// after keys, empty objects and lists kept as "{}" and "[]", no line feed at the end.
std::string IndentJson(std::string_view compact);

// The envelope's bytes: compact in run mode "prod", indented in any other.
std::string EncodeEnvelope(const Response& r, std::string_view run_mode);

// The body as logged by the gate: password values masked, whether the body is JSON or a form.
std::string MaskBodyPasswords(std::string_view body, std::string_view content_type);

// Seconds a signed timestamp may lie behind or ahead of this node's clock, unless the
// configuration's signWindow says otherwise (0: any).
inline constexpr int64_t kDefaultSignWindow = 300;

class BaseController : public platform::web::Controller {
 public:
  // The gate: logs the request (passwords masked), then refuses it with the envelope code 400
  // unless "ZVQ-AUTH" is the signature over "ZVQ-TS" and that timestamp is fresh.
  void Prepare() override;
  // The same check of the signature on the request's header alone, before its body is read:
  // the envelope with code 400 when it fails (the route's admission, see platform::web::Route).
  static std::optional<platform::web::Reply> AdmitHead(const platform::web::RequestData& head,
                                                       std::string_view run_mode);

  // Answers the envelope with code 400 and `msg`, and ends the request.
  [[noreturn]] void jsonParamErr(std::string_view msg);
  // Answers the envelope with code 200 and `msg`, and ends the request.
  [[noreturn]] void jsonSuccess(std::string_view msg);

  // Fills `req` from the request and validates it; refuses the request (jsonParamErr) when the
  // parameters can't be read or a rule fails. GET reads the URL query; any other method the
  // raw body as JSON, falling back on the form fields when that fails.
  template <class Req>
  void GetAndCheckParam(Req& req) {
    const platform::web::Request& in = Input();
    if (in.Method() == "GET") {
      if (platform::Error err = BindForm(in.Fields(), req)) jsonParamErr(err.Text());
    } else if (platform::Error err = platform::json::Decode(in.Body(), req)) {
      // The form may carry what the body didn't; the JSON error is kept for when it can't.
      if (BindForm(in.Fields(), req)) jsonParamErr(err.Text());
    }
    if (platform::Error err = validator::CheckParam(req)) jsonParamErr(err.Text());
  }

 private:
  [[noreturn]] void serveEnvelope(int64_t code, std::string_view msg);
};

}  // namespace api
