// The web framework of the control API: an HTTP/1.1 server, a router from exact paths to
// controllers, and the controller base that the API's controllers derive from.
//
//   web::Router router;
//   router.Add<MainController>("/");                                  // base operations
//   router.Add<Node>("/cmd", "*:Command", &Node::Command);             // every method -> Command
//   web::Server server(settings, router);
//   platform::Error err = server.ListenAndServe();                    // returns only on failure
//
// The server reads every connection's requests on one event loop, run by the thread that calls
// Serve, so a slow or silent client holds no thread; a request read whole goes to a pool of at
// most Settings::threads threads, which runs the controller (that may block). The requests of
// one connection are answered one after another.
//
// Thread safety: a Router is filled before serving and only read afterwards. Listen and Serve
// run on one thread; Shutdown may be called from any thread at any time. Every request gets a
// fresh controller that lives and dies on one thread of the pool.
//
// Errors: Listen and Serve return an Error naming what failed (event loop, resolve, bind,
// listen, accept, or "server closed" after Shutdown); running out of descriptors is such an
// error, never an exception. Failures of one request become HTTP statuses with a small error
// page: an oversized request line, header field or header block gets 431, a malformed request
// 400, and the connection closes. An exception escaping a controller is a fault: logged as
// critical entries with the call stack and answered 500 (empty in run mode "prod"); the server
// goes on serving. Nothing that a client sends ends the process.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/result.h"

namespace platform::web {

// Largest request body the server reads, before and after gzip inflation.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// Largest request line (method, target and version).
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{8} << 10;
// Largest header field (name and value).
inline constexpr std::size_t kMaxFieldBytes = std::size_t{8} << 10;
// Largest request header block (request line and fields).
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;

struct Settings {
  std::string address;             // empty: every local address, IPv6 and IPv4 where possible
  std::uint16_t port = 8080;       // 0: any free port (see Server::Port)
  bool copy_request_body = false;  // retain the raw body of requests other than GET and HEAD
  std::string run_mode = "prod";   // "dev" adds the "Server" header and shows fault pages
  std::string server_name;         // the "Server" header in run mode "dev"; signs error pages
  // Longest wait for the next bytes of a request, the idle time of a kept-alive connection
  // included, and for the peer to take a whole reply.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Longest time from a request's first byte to the end of its header, and from the end of the
  // header to the end of the body, however steadily the bytes come.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Most bytes of request bodies held at once, as read and as inflated, over every connection:
  // a body past it gets 503. Room for one body of the largest size, inflated from as much.
  std::size_t body_budget = 2 * kMaxBodyBytes;
  // Most threads running requests at once; more complete requests wait for one.
  std::size_t threads = 64;
  // Most open connections from one client address; the next one closes the oldest that has no
  // request running (or is refused when all have one). 0: no cap.
  std::size_t conn_per_source = 64;
};

// Form fields: key -> value; a key may repeat, its values in the order received.
using Form = std::multimap<std::string, std::string, std::less<>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header `name` (any letter case); empty when there is none.
std::string HeaderOf(const HeaderList& headers, std::string_view name);

// What the framework parsed from one request.
struct RequestData {
  std::string method;  // the method token as received, e.g. "GET"
  std::string uri;     // the request target as received (path and query)
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the target's query as received, without "?"
  std::string proto;   // "HTTP/1.1"
  HeaderList headers;  // in the order received
  std::string body;    // the raw body (see Settings::copy_request_body)
  Form form;           // fields of a form body, then those of the URL query
};

// One request, read-only for the controller.
class Request {
 public:
  explicit Request(RequestData data) : d_(std::move(data)) {}

  const std::string& Method() const { return d_.method; }
  const std::string& Uri() const { return d_.uri; }
  const std::string& Path() const { return d_.path; }
  const std::string& Query() const { return d_.query; }
  const std::string& Proto() const { return d_.proto; }
  const HeaderList& Headers() const { return d_.headers; }
  // The first value of the header `name` in any letter case; empty text when absent.
  std::string Header(std::string_view name) const;
  // The raw body; empty for GET and HEAD, for multipart bodies, and while the server doesn't
  // copy request bodies.
  const std::string& Body() const { return d_.body; }
  const Form& Fields() const { return d_.form; }
  // The first value of form field `key`; empty text when absent.
  std::string Field(std::string_view key) const;

 private:
  RequestData d_;
};

// The reply being built for one request; the framework frames it (Content-Length, keep-alive,
// no body for HEAD) when the controller is done.
class Reply {
 public:
  unsigned Status() const { return status_; }
  void SetStatus(unsigned status);
  // Replaces every header `name` (any letter case) with one of this value.
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
  const HeaderList& Headers() const { return headers_; }
  void Write(std::string_view bytes);  // appends to the body
  const std::string& Body() const { return body_; }
  // The whole reply at once.
  void Serve(unsigned status, std::string content_type, std::string body);
  // True once a status or body has been written.
  bool Written() const { return written_; }
  // Back to nothing written.
  void Clear();

 private:
  unsigned status_ = 200;
  HeaderList headers_;
  std::string body_;
  bool written_ = false;
};

// The request, its reply and the server's run mode and name, for one request.
class Context {
 public:
  Context(Request request, std::string run_mode, std::string server_name = {},
          LogRate* faults = nullptr)
      : request_(std::move(request)),
        run_mode_(std::move(run_mode)),
        server_name_(std::move(server_name)),
        faults_(faults) {}

  const Request& Input() const { return request_; }
  Reply& Output() { return reply_; }
  const Reply& Output() const { return reply_; }
  const std::string& RunMode() const { return run_mode_; }
  const std::string& ServerName() const { return server_name_; }
  // How the server paces its fault entries; null: every fault is written.
  LogRate* Faults() const { return faults_; }

 private:
  Request request_;
  Reply reply_;
  std::string run_mode_;
  std::string server_name_;
  LogRate* faults_;
};

// Thrown by Controller::StopRun to end a request early; deliberately no std::exception, so that
// handlers of faults don't take it for one.
struct StopRunSignal {};

// An exception that records the call stack where it is made; the fault log shows those frames
// in place of the frames where the fault was caught.
class TracedError : public std::runtime_error {
 public:
  explicit TracedError(const std::string& what);
  const std::vector<std::string>& Frames() const { return frames_; }

 private:
  std::vector<std::string> frames_;
};

// The call stack of the calling thread, innermost frame first, without this function's frame
// and `skip` more; each frame as "file:line" where known, else the symbol text.
std::vector<std::string> CaptureStack(int skip = 0);

// The controller base. For each request the framework makes a fresh controller and calls, in
// this order: Init, Prepare, URLMapping, the action, Finish. An exception out of any of them
// other than StopRunSignal is a fault.
class Controller {
 public:
  virtual ~Controller() = default;

  virtual void Init(Context& ctx, std::string controller_name, std::string action_name);
  virtual void Prepare() {}
  virtual void URLMapping() {}
  virtual void Finish() {}

  // The base operations, run for a route without bound action, named after the method. Each
  // answers 405 "Method Not Allowed\n" (text/plain), except Trace, which echoes the request
  // line and headers as "message/http".
  virtual void Get();
  virtual void Post();
  virtual void Put();
  virtual void Delete();
  virtual void Patch();
  virtual void Options();
  virtual void Head();
  virtual void Trace();

  // Ends the request now: unwinds the action; the reply stays as written, Finish doesn't run.
  [[noreturn]] void StopRun();
  // Status 200, "Content-Type: application/json; charset=utf-8", the body as given.
  void ServeJson(std::string json);

  Context& Ctx() { return *ctx_; }
  const Request& Input() const { return ctx_->Input(); }
  Reply& Output() { return ctx_->Output(); }
  const std::string& ControllerName() const { return controller_name_; }
  const std::string& ActionName() const { return action_name_; }

 private:
  void MethodNotAllowed();

  Context* ctx_ = nullptr;
  std::string controller_name_;
  std::string action_name_;
};

using ControllerFactory = std::function<std::unique_ptr<Controller>()>;
using Action = std::function<void(Controller&)>;

// A route's check of a request's header, made before its body is read: a reply refuses the
// request (its body is then never read, and the connection closes after the reply).
using Admission = std::optional<Reply> (*)(const RequestData& head, std::string_view run_mode);

struct Route {
  std::string path;
  std::string controller_name;
  ControllerFactory make;
  std::vector<std::string> methods;  // methods bound to `action`, upper case
  std::string action_name;           // empty: the base operation named after the method
  Action action;
  Admission admit = nullptr;  // a controller's static AdmitHead, when it has one
};

// The methods the server accepts; any other gets 405 before routing.
bool IsKnownMethod(std::string_view method);

// Exact, case-sensitive path -> route. A path added again replaces the earlier route.
class Router {
 public:
  // Every method runs the controller's base operation named after it.
  template <class C>
  void Add(std::string path) {
    AddRoute(Route{std::move(path),
                   TypeName(typeid(C)),
                   [] { return std::make_unique<C>(); },
                   {},
                   {},
                   {},
                   AdmissionOf<C>()});
  }

  // `mapping` is "<methods>:<Action>", <methods> being "*" (every method) or a comma-separated
  // list such as "get,post"; those methods run `action`, any other the base operation. A
  // malformed mapping is a programming fault (std::invalid_argument).
  template <class C>
  void Add(std::string path, std::string_view mapping, void (C::*action)()) {
    Route route{std::move(path),
                TypeName(typeid(C)),
                [] { return std::make_unique<C>(); },
                {},
                {},
                [action](Controller& c) { (static_cast<C&>(c).*action)(); },
                AdmissionOf<C>()};
    ParseMapping(mapping, route);
    AddRoute(std::move(route));
  }

  const Route* Find(std::string_view path) const;

 private:
  template <class C>
  static constexpr Admission AdmissionOf() {
    if constexpr (requires(const RequestData& head, std::string_view mode) {
                    { C::AdmitHead(head, mode) } -> std::same_as<std::optional<Reply>>;
                  }) {
      return &C::AdmitHead;
    } else {
      return nullptr;
    }
  }
  static std::string TypeName(const std::type_info& type);
  static void ParseMapping(std::string_view mapping, Route& route);
  void AddRoute(Route route);

  std::map<std::string, Route, std::less<>> routes_;
};

// Runs the route's controller for the request in `ctx`, recovering faults (exposed for tests;
// the server calls it for every routed request).
void RunController(const Route& route, Context& ctx);

class Server {
 public:
  // `router` must outlive the server.
  Server(Settings settings, const Router& router);
  ~Server();  // shuts down; Serve must have returned
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the settings' address and port.
  Error Listen();
  // The bound port, after a successful Listen.
  std::uint16_t Port() const;
  // Serves on the calling thread until the listener fails or Shutdown; then waits for the
  // connections to end (an action still running is waited for) and returns the failure, or
  // "http: Server closed" after Shutdown. Call it once, on one thread; destroy the server only
  // after it returned.
  Error Serve();
  // After a successful Listen: an information entry naming the address and the bound port
  // ("http server Running on http://<address>:<port>").
  void Announce() const;
  // Listen, Announce and Serve; `listening`, when given, runs once the address accepts
  // connections, before Serve.
  Error ListenAndServe(const std::function<void()>& listening = {});
  // Stops accepting and ends idle connections; a request in progress is answered first.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::web
