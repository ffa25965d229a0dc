// Requests, replies, the controller base, the router and the recovery of faults.
#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/log.h"
#include "platform/web.h"
#include "platform/web_detail.h"

namespace platform::web {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::toupper has undefined behaviour for negative
  // values, which a plain char may hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Both the set IsKnownMethod accepts and what "*" in a route mapping expands to. A method added
// here also passes the request loop's 405 check, so it needs a bound action or a branch in
// RunBaseOperation, or its requests end as faults.
constexpr std::array<std::string_view, 16> kMethods = {
    "GET",     "POST",  "PUT",  "DELETE", "PATCH",    "OPTIONS",   "HEAD", "TRACE",
    "CONNECT", "MKCOL", "COPY", "MOVE",   "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};

// "PROPFIND" -> "Propfind": the name of the base operation of a method.
std::string OperationName(std::string_view method) {
  std::string name;
  for (std::size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    name += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return name;
}

// Runs the base operation named after the method; the methods without one are a fault.
void RunBaseOperation(Controller& c, std::string_view method, const std::string& controller) {
  if (method == "GET") return c.Get();
  if (method == "POST") return c.Post();
  if (method == "PUT") return c.Put();
  if (method == "DELETE") return c.Delete();
  if (method == "PATCH") return c.Patch();
  if (method == "OPTIONS") return c.Options();
  if (method == "HEAD") return c.Head();
  if (method == "TRACE") return c.Trace();
  // Reached for CONNECT and the WebDAV methods such as PROPFIND when the route binds no action to
  // them. RunController catches the throw, so the client gets a 500, not the 405 of
  // MethodNotAllowed.
  throw TracedError("controller " + controller + " has no operation " + OperationName(method));
}

// Keeps the entries of one fault together when requests fault at once.
std::mutex fault_log_mutex;

void RecoverFault(Context& ctx, std::string_view what, const std::vector<std::string>& frames) {
  {
    // Held from the Admit call through the last frame, so the left-out count and the entry it
    // precedes stay adjacent in the log.
    std::lock_guard lock(fault_log_mutex);
    int64_t left_out = 0;
    // Without a LogRate the test short-circuits: left_out stays 0 and the fault is logged. A fault
    // that isn't admitted skips only the log; the reply below is still built.
    if (ctx.Faults() == nullptr || ctx.Faults()->Admit(LogRate::Clock::now(), left_out)) {
      if (left_out > 0) LogCritical(std::to_string(left_out) + " faults left out of the log");
      LogCritical("the request url is ", ctx.Input().Path());
      LogCritical("Handler crashed with error", what);
      for (const std::string& frame : frames) LogCritical(frame);
    }
  }

  // Whatever the action had written is dropped: the reply is the fault's alone.
  Reply& reply = ctx.Output();
  reply.Clear();
  // In prod the client sees only the status, with an empty body; the error text and stack frames
  // go into the page in the other run modes.
  if (ctx.RunMode() == "prod") {
    reply.SetStatus(500);
    return;
  }
  std::string detail = "Handler crashed with error " + std::string(what) + "\n" +
                       "Request: " + ctx.Input().Method() + " " + ctx.Input().Path() + "\n";
  for (const std::string& frame : frames) detail += frame + "\n";
  // The local string named detail doesn't hide the namespace here, since lookup of a name before
  // :: ignores variables.
  reply.Serve(500, std::string(detail::kHtmlType),
              detail::ErrorPage(500, detail, ctx.ServerName()));
}

}  // namespace

// The comparison is case-sensitive: "get" is unknown here, and the request loop answers it 405.
// ParseMapping uppercases its names first.
bool IsKnownMethod(std::string_view method) {
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

// ---- Request, Reply -------------------------------------------------------------------------

std::string Request::Header(std::string_view name) const {
  // The first matching field wins when a name is repeated, and a missing field looks the same as
  // an empty one.
  for (const auto& [k, v] : d_.headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return {};
}

std::string Request::Field(std::string_view key) const {
  auto it = d_.form.find(key);
  return it == d_.form.end() ? std::string() : it->second;
}

void Reply::SetStatus(unsigned status) {
  status_ = status;
  // SetStatus, Write and Serve mark the reply as written; SetHeader alone doesn't.
  written_ = true;
}

void Reply::SetHeader(std::string_view name, std::string value) {
  // Dropping earlier fields of the same name, whatever their case, means a second call replaces
  // the value rather than adding another field.
  std::erase_if(headers_, [&](const auto& h) { return boost::beast::iequals(h.first, name); });
  headers_.emplace_back(std::string(name), std::move(value));
}

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return {};
}

void Reply::Write(std::string_view bytes) {
  body_ += bytes;
  written_ = true;
}

void Reply::Serve(unsigned status, std::string content_type, std::string body) {
  status_ = status;
  // Serve replaces the status, body and content type but keeps the other headers already set.
  SetHeader("Content-Type", std::move(content_type));
  body_ = std::move(body);
  written_ = true;
}

void Reply::Clear() { *this = Reply(); }

// ---- Controller -----------------------------------------------------------------------------

void Controller::Init(Context& ctx, std::string controller_name, std::string action_name) {
  // Only the address is kept, so the context must outlive the controller.
  ctx_ = &ctx;
  controller_name_ = std::move(controller_name);
  action_name_ = std::move(action_name);
}

void Controller::MethodNotAllowed() {
  Output().Serve(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
}

void Controller::Get() { MethodNotAllowed(); }
void Controller::Post() { MethodNotAllowed(); }
void Controller::Put() { MethodNotAllowed(); }
void Controller::Delete() { MethodNotAllowed(); }
void Controller::Patch() { MethodNotAllowed(); }
void Controller::Options() { MethodNotAllowed(); }
// HEAD doesn't fall back to Get: this default answers 405 by itself.
void Controller::Head() { MethodNotAllowed(); }

void Controller::Trace() {
  const Request& in = Input();
  std::string echo = in.Method() + " " + in.Uri() + " " + in.Proto() + "\r\n";
  for (const auto& [name, value] : in.Headers()) echo += name + ": " + value + "\r\n";
  Output().Serve(200, "message/http", std::move(echo));
}

// Unwinds out of the action to RunController, which keeps the reply as written; the rest of the
// action and Finish are skipped.
void Controller::StopRun() { throw StopRunSignal{}; }

void Controller::ServeJson(std::string json) {
  Output().Serve(200, "application/json; charset=utf-8", std::move(json));
}

// ---- Router ---------------------------------------------------------------------------------

std::string Router::TypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. If it fails, the
  // mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void Router::ParseMapping(std::string_view mapping, Route& route) {
  std::size_t colon = mapping.find(':');
  // Both sides of the colon must be non-empty: "get,post:Save" yields GET and POST with action
  // Save, while ":Save" and "get:" throw.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == mapping.size()) {
    throw std::invalid_argument("route mapping \"" + std::string(mapping) +
                                "\" is not <methods>:<Action>");
  }
  route.action_name = std::string(mapping.substr(colon + 1));
  std::string_view methods = mapping.substr(0, colon);
  while (!methods.empty()) {
    std::size_t comma = methods.find(',');
    std::string method = Upper(methods.substr(0, comma));
    // Without a further comma the view is emptied, which ends the loop. A trailing comma as in
    // "get," is therefore accepted, but the empty name in "get,,post" throws as unknown.
    methods.remove_prefix(comma == std::string_view::npos ? methods.size() : comma + 1);
    if (method == "*") {
      // Replaces whatever was listed before the "*".
      route.methods.assign(kMethods.begin(), kMethods.end());
    } else if (IsKnownMethod(method)) {
      route.methods.push_back(std::move(method));
    } else {
      throw std::invalid_argument("route mapping \"" + std::string(mapping) +
                                  "\" names an unknown method");
    }
  }
}

void Router::AddRoute(Route route) {
  // The key needs its own copy because the route, path included, is moved into the map. A second
  // route with the same path replaces the first.
  std::string path = route.path;
  routes_.insert_or_assign(std::move(path), std::move(route));
}

const Route* Router::Find(std::string_view path) const {
  auto it = routes_.find(path);
  // Points at the router's own entry, so the caller must not free it; null means no route.
  return it == routes_.end() ? nullptr : &it->second;
}

// ---- Running a controller -------------------------------------------------------------------

void RunController(const Route& route, Context& ctx) {
  const std::string& method = ctx.Input().Method();
  // With a mapping of "post:Save", a POST runs Save but a GET is unbound and goes to the base
  // operation Get.
  bool bound = route.action &&
               std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
  try {
    // Created inside the try, so a throwing factory is also handled as a fault, and the controller
    // is destroyed before a handler below touches the reply.
    std::unique_ptr<Controller> c = route.make();
    c->Init(ctx, route.controller_name, bound ? route.action_name : OperationName(method));
    c->Prepare();
    c->URLMapping();
    if (bound) {
      route.action(*c);
    } else {
      RunBaseOperation(*c, method, route.controller_name);
    }
    c->Finish();
  } catch (const StopRunSignal&) {
    // An early end: the reply stands as written.
  } catch (const TracedError& e) {
    // A TracedError brings its own frames. For other exceptions the stack is captured in the
    // handler, after unwinding, so the frames below the throw are already gone.
    RecoverFault(ctx, e.what(), e.Frames());
  } catch (const std::exception& e) {
    RecoverFault(ctx, e.what(), CaptureStack());
  } catch (...) {
    RecoverFault(ctx, "unknown exception", CaptureStack());
  }
}

}  // namespace platform::web
