#include "controllers/api/base.h"

#include <boost/json/parse.hpp>
#include <chrono>

#include "master/mask.h"
#include "master/sign.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/web_form.h"

namespace api {
namespace {

constexpr std::string_view kIndent = "  ";

void NewLine(std::string& out, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += kIndent;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string IndentJson(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];  // empty: stays on one line
        } else {
          NewLine(out, ++depth);
        }
        break;
      case '}':
      case ']':
        NewLine(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        NewLine(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EncodeEnvelope(const Response& r, std::string_view run_mode) {
  std::string compact = platform::json::Encode(r);
  if (run_mode == "prod") return compact;
  return IndentJson(compact);
}

std::string MaskBodyPasswords(std::string_view body, std::string_view content_type) {
  std::string masked = master::MaskPasswords(body);
  const bool form_type =
      platform::web::ParseMediaType(content_type).type == "application/x-www-form-urlencoded";
  boost::system::error_code ec;
  if (!form_type) {
    (void)boost::json::parse(body, ec);
    if (!ec) return masked;  // JSON: its password members are masked already
  }
  // A form, or a text that may be one: its `Password` fields too.
  return MaskFormPasswords(masked);
}

namespace {

// Why the gate refuses a request with these headers, or "". The signature proves who sent the
// request; the window keeps a captured one from being replayed later.
std::string Refusal(std::string_view ts, std::string_view auth) {
  if (auth.empty()) return "missing header ZVQ-AUTH";
  if (!master::Sign(ts, auth)) return ts.empty() ? "missing header ZVQ-TS" : "signature mismatch";
  // Below 0 (start-up warns): the default; only 0 turns the check off.
  int64_t window = platform::AppConfig::Global().Int("signWindow", kDefaultSignWindow);
  if (window < 0) window = kDefaultSignWindow;
  return master::TimestampProblem(ts, window, NowUnix());
}

}  // namespace

std::optional<platform::web::Reply> BaseController::AdmitHead(
    const platform::web::RequestData& head, std::string_view run_mode) {
  const std::string refusal = Refusal(platform::web::HeaderOf(head.headers, "ZVQ-TS"),
                                      platform::web::HeaderOf(head.headers, "ZVQ-AUTH"));
  if (refusal.empty()) return std::nullopt;
  // The reason goes to the debug log; the reply is the same for all, and the body is never read.
  platform::LogDebug("--------------------", MaskUriPasswords(head.uri));
  platform::LogDebug("refused:", refusal);
  Response r;
  r.Code = 400;
  platform::web::Reply reply;
  reply.Serve(200, "application/json; charset=utf-8", EncodeEnvelope(r, run_mode));
  return reply;
}

void BaseController::Prepare() {
  const platform::web::Request& in = Input();
  platform::LogDebug("--------------------", MaskUriPasswords(in.Uri()));
  // Only the start that the entry shows is masked (a password cut off at its end is masked
  // whole), so a large body costs no copy of itself.
  const std::string_view body = in.Body();
  platform::LogDebug(platform::Shortened(
      MaskBodyPasswords(body.substr(0, platform::kShownBytes), in.Header("Content-Type")),
      body.size()));
  // Checked again here (the header check ran before the body was read), for a controller run
  // without the server.
  if (const std::string refusal = Refusal(in.Header("ZVQ-TS"), in.Header("ZVQ-AUTH"));
      !refusal.empty()) {
    platform::LogDebug("refused:", refusal);
    jsonParamErr("");
  }
}

void BaseController::jsonParamErr(std::string_view msg) { serveEnvelope(400, msg); }

void BaseController::jsonSuccess(std::string_view msg) { serveEnvelope(200, msg); }

void BaseController::serveEnvelope(int64_t code, std::string_view msg) {
  Response r;
  r.Code = code;
  r.Msg = std::string(msg);
  ServeJson(EncodeEnvelope(r, Ctx().RunMode()));
  StopRun();
}

}  // namespace api
