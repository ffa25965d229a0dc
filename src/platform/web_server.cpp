// The HTTP server: the listener, one thread per connection, and the framework's steps around
// the controller (method set, body, form, route, reply framing).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/web.h"
#include "platform/web_detail.h"
#include "platform/web_form.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A body left unread by the framework is read and dropped up to this size so that the
// connection can be kept; a longer one closes the connection after the reply.
constexpr std::size_t kDrainLimit = std::size_t{256} << 10;
// How long a closing connection waits for the peer to finish sending.
constexpr int kLingerMs = 500;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string HeaderOf(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

// Waits up to `timeout` for `events` on `fd`; false with `ec` set on time-out or failure.
bool WaitFd(int fd, short events, std::chrono::milliseconds timeout, error_code& ec) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc > 0) return true;  // readiness or an error condition: the next call reports which
    if (rc == 0) {
      ec = asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

// The connection's socket for Beast's synchronous algorithms, with every wait bounded: the
// socket is non-blocking and an operation that would block waits in poll() for its time-out.
class TimedStream {
 public:
  TimedStream(tcp::socket& socket, const Settings& settings)
      : socket_(socket),
        read_timeout_(settings.read_timeout),
        write_timeout_(settings.write_timeout) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!WaitFd(socket_.native_handle(), POLLIN, read_timeout_, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!WaitFd(socket_.native_handle(), POLLOUT, write_timeout_, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
};

bool IsHttpError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

// An IMF-fixdate for the "Date" header, independent of the locale.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Splits a request target into its (still encoded) path and its query. Absolute targets lose
// their scheme and authority; an authority target (CONNECT) has an empty path.
void SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  std::size_t q = target.find('?');
  query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  std::string_view rest = target.substr(0, q);
  if (rest.starts_with("/") || rest == "*") {
    path = rest;
    return;
  }
  std::size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) {
    path = {};
    return;
  }
  std::size_t slash = rest.find('/', scheme + 3);
  path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Guards `open`: Shutdown may end the socket's reads from another thread, and must never
  // reach a descriptor number that was closed and given to someone else.
  std::mutex mutex;
  bool open = true;
  std::atomic<bool> done{false};
  std::thread thread;
};

enum class BodyRead { kOk, kTooLarge, kBad, kFailed };

}  // namespace

struct Server::Impl {
  Impl(Settings s, const Router& r) : settings(std::move(s)), router(r) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  std::string AddressText() const;
  Error Listen();
  Error Serve();
  void Shutdown();
  void StopConnections();
  void Reap(bool all);
  void Start(tcp::socket socket);
  void ServeConnection(Conn& conn);
  bool HandleRequest(TimedStream& stream, beast::flat_buffer& buffer,
                     http::request_parser<http::empty_body>& head);
  bool Send(TimedStream& stream, Reply& reply, unsigned version, bool is_head, bool keep);
  void Close(Conn& conn);

  const Settings settings;
  const Router& router;
  // Owns the sockets; never run, as every operation here is synchronous.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  // Level-triggered wake-up of the accept loop by Shutdown; never drained.
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::mutex conns_mutex;  // guards conns
  std::list<std::unique_ptr<Conn>> conns;
};

std::string Server::Impl::AddressText() const {
  std::string host = settings.address;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return host + ":" + std::to_string(settings.port);
}

Error Server::Impl::Listen() {
  if (wake_fd < 0) return Error("listen tcp " + AddressText() + ": eventfd failed");
  error_code ec;
  tcp::endpoint endpoint;
  if (settings.address.empty()) {
    // One dual-stack socket serves IPv6 and IPv4; without IPv6, IPv4 alone.
    endpoint = tcp::endpoint(tcp::v6(), settings.port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), settings.port);
      ec.clear();
    }
  } else {
    std::string host = settings.address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, std::to_string(settings.port), ec);
      if (ec || results.empty()) {
        return Error("listen tcp " + AddressText() + ": lookup " + host + ": " +
                     (ec ? ec.message() : "no address"));
      }
      address = results.begin()->endpoint().address();
    }
    endpoint = tcp::endpoint(address, settings.port);
  }
  if (!acceptor.is_open()) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Error("listen tcp " + AddressText() + ": socket: " + ec.message());
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Error("listen tcp " + AddressText() + ": bind: " + ec.message());
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Error("listen tcp " + AddressText() + ": listen: " + ec.message());
  }
  port = acceptor.local_endpoint(ec).port();
  return Error();
}

Error Server::Impl::Serve() {
  if (!acceptor.is_open()) return Error("http: server is not listening");
  Error result;
  for (;;) {
    pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (stopping) {
      result = Error("http: Server closed");
      break;
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = Error(std::string("accept: poll: ") + std::strerror(errno));
      break;
    }
    tcp::socket socket(ioc);
    error_code ec;
    acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::connection_aborted ||
        ec == asio::error::interrupted || ec == asio::error::connection_reset) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of a resource: back off instead of spinning; Shutdown still wakes us.
      LogError("http: Accept error:", ec.message());
      Reap(false);
      pollfd wake{wake_fd, POLLIN, 0};
      ::poll(&wake, 1, 100);
      continue;
    }
    if (ec) {
      result = Error("accept tcp: " + ec.message());
      break;
    }
    Start(std::move(socket));
    Reap(false);
  }
  error_code ignored;
  acceptor.close(ignored);
  StopConnections();
  Reap(true);
  return result;
}

void Server::Impl::Shutdown() {
  stopping = true;
  if (wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  StopConnections();
}

void Server::Impl::StopConnections() {
  std::lock_guard lock(conns_mutex);
  for (auto& conn : conns) {
    std::lock_guard conn_lock(conn->mutex);
    // Ends a wait for the next request at once; a reply in progress still goes out.
    if (conn->open) ::shutdown(conn->socket.native_handle(), SHUT_RD);
  }
}

void Server::Impl::Reap(bool all) {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lock(conns_mutex);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conn : finished) {
    if (conn->thread.joinable()) conn->thread.join();
  }
}

void Server::Impl::Start(tcp::socket socket) {
  auto conn = std::make_unique<Conn>(std::move(socket));
  Conn& c = *conn;
  std::lock_guard lock(conns_mutex);
  try {
    c.thread = std::thread([this, &c] { ServeConnection(c); });
  } catch (const std::system_error& e) {
    LogError("http: cannot start a connection thread:", e.what());
    return;  // the socket closes with `conn`
  }
  conns.push_back(std::move(conn));
}

void Server::Impl::ServeConnection(Conn& conn) {
  error_code ec;
  conn.socket.non_blocking(true, ec);
  if (!ec) {
    TimedStream stream(conn.socket, settings);
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::empty_body> head;
      head.header_limit(kMaxHeaderBytes);
      head.body_limit(boost::none);  // the framework judges the declared length itself
      http::read_header(stream, buffer, head, ec);
      if (ec) {
        // A peer that closed, went quiet or vanished gets no reply; a malformed request does.
        if (ec == http::error::header_limit) {
          Reply reply;
          reply.Serve(431, std::string(detail::kHtmlType),
                      detail::ErrorPage(431, "the request header is too large"));
          Send(stream, reply, 11, false, false);
        } else if (IsHttpError(ec) && ec != http::error::end_of_stream &&
                   ec != http::error::partial_message) {
          Reply reply;
          reply.Serve(400, std::string(detail::kHtmlType),
                      detail::ErrorPage(400, "malformed request: " + ec.message()));
          Send(stream, reply, 11, false, false);
        }
        break;
      }
      if (!HandleRequest(stream, buffer, head)) break;
    }
  }
  Close(conn);
  conn.done = true;  // last touch of `conn` on this thread; Reap joins us afterwards
}

void Server::Impl::Close(Conn& conn) {
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  // Read what the peer still sends, for a short while: closing with unread bytes would reset
  // the connection, and the peer could lose the reply before reading it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  std::size_t drained = 0;
  char buf[4096];
  while (!ec && drained < kDrainLimit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::size_t n = conn.socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      ec.clear();
      if (!WaitFd(conn.socket.native_handle(), POLLIN, left, ec)) break;
      continue;
    }
    drained += n;
  }
  std::lock_guard lock(conn.mutex);
  conn.socket.close(ec);
  conn.open = false;
}

namespace {

// Reads the body into the parser: at most kMaxBodyBytes, after "100 Continue" when the client
// waits for it.
BodyRead ReadBody(TimedStream& stream, beast::flat_buffer& buffer,
                  http::request_parser<http::string_body>& parser, bool expect_continue,
                  bool& continue_sent) {
  if (parser.is_done()) return BodyRead::kOk;
  auto declared = parser.content_length();
  if (declared && *declared > kMaxBodyBytes) return BodyRead::kTooLarge;
  error_code ec;
  if (expect_continue && !continue_sent) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return BodyRead::kFailed;
    continue_sent = true;
  }
  parser.body_limit(kMaxBodyBytes);
  http::read(stream, buffer, parser, ec);
  if (ec == http::error::body_limit) return BodyRead::kTooLarge;
  if (ec && IsHttpError(ec) && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return BodyRead::kBad;
  }
  return ec ? BodyRead::kFailed : BodyRead::kOk;
}

// Reads and drops a body that nobody wanted, so the connection can take the next request;
// false when the connection must close instead.
bool DrainBody(TimedStream& stream, beast::flat_buffer& buffer,
               http::request_parser<http::string_body>& parser, bool expect_continue,
               bool continue_sent) {
  if (parser.is_done()) return true;
  // The client holds the body back until told to go on; it can't be drained.
  if (expect_continue && !continue_sent) return false;
  auto remaining = parser.content_length_remaining();
  if (remaining && *remaining > kDrainLimit) return false;
  parser.body_limit(kDrainLimit);
  error_code ec;
  http::read(stream, buffer, parser, ec);
  return !ec;
}

}  // namespace

bool Server::Impl::HandleRequest(TimedStream& stream, beast::flat_buffer& buffer,
                                 http::request_parser<http::empty_body>& head) {
  RequestData data;
  unsigned version;
  bool keep;
  {
    const auto& h = head.get();
    data.method = std::string(h.method_string());
    data.uri = std::string(h.target());
    version = h.version();
    data.proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
    for (const auto& field : h) {
      data.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    keep = h.keep_alive() && !stopping;
  }
  const bool is_head = data.method == "HEAD";
  const bool expect_continue =
      version >= 11 && IEquals(HeaderOf(data.headers, "Expect"), "100-continue");
  http::request_parser<http::string_body> parser(std::move(head));
  bool continue_sent = false;

  auto finish = [&](Reply& reply) {
    if (stopping) keep = false;  // tell the client now rather than close under its feet
    if (keep && !DrainBody(stream, buffer, parser, expect_continue, continue_sent)) keep = false;
    return Send(stream, reply, version, is_head, keep) && keep;
  };
  auto fail = [&](unsigned status, const std::string& detail) {
    Reply reply;
    reply.Serve(status, std::string(detail::kHtmlType), detail::ErrorPage(status, detail));
    return finish(reply);
  };

  if (!IsKnownMethod(data.method)) return fail(405, "method not allowed: " + data.method);

  std::string_view raw_path, query;
  SplitTarget(data.uri, raw_path, query);
  Result<std::string> path = PercentDecode(raw_path, false);
  if (!path) {
    keep = false;
    return fail(400, "invalid request target: " + path.Err().Text());
  }
  data.path = std::move(*path);
  data.query = std::string(query);

  if (data.method != "GET" && !is_head) {
    MediaType type = ParseMediaType(HeaderOf(data.headers, "Content-Type"));
    const bool multipart = type.type == "multipart/form-data";
    const bool urlencoded = type.type == "application/x-www-form-urlencoded";
    const bool copy = settings.copy_request_body && !multipart;
    Error form_error;
    if (copy || multipart || urlencoded) {
      switch (ReadBody(stream, buffer, parser, expect_continue, continue_sent)) {
        case BodyRead::kOk:
          break;
        case BodyRead::kTooLarge:
          keep = false;
          return fail(413, "http: request body too large");
        case BodyRead::kBad:
          keep = false;
          return fail(400, "malformed request body");
        case BodyRead::kFailed:
          return false;
      }
      std::string body = std::move(parser.get().body());
      if (!multipart && IEquals(HeaderOf(data.headers, "Content-Encoding"), "gzip")) {
        Inflated inflated = Gunzip(body, kMaxBodyBytes);
        if (inflated.too_large) return fail(413, inflated.error.Text());
        if (inflated.error) return fail(400, inflated.error.Text());
        body = std::move(inflated.data);
      }
      // Body fields come before query fields of the same key.
      if (urlencoded) {
        form_error = ParseUrlEncoded(body, data.form);
      } else if (multipart) {
        auto boundary = type.params.find("boundary");
        form_error =
            ParseMultipart(body, boundary == type.params.end() ? "" : boundary->second, data.form);
      }
      if (copy) data.body = std::move(body);
    }
    if (Error e = ParseUrlEncoded(data.query, data.form); e && !form_error) form_error = e;
    if (form_error) return fail(500, form_error.Text());
  } else {
    // GET and HEAD: the query's good fields; a bad piece is only left out.
    ParseUrlEncoded(data.query, data.form);
  }

  const Route* route = router.Find(data.path);
  if (route == nullptr) return fail(404, "page not found: " + data.path);

  Context ctx(Request(std::move(data)), settings.run_mode);
  RunController(*route, ctx);
  return finish(ctx.Output());
}

bool Server::Impl::Send(TimedStream& stream, Reply& reply, unsigned version, bool is_head,
                        bool keep) {
  unsigned status = reply.Status();
  if (status < 100 || status > 999) status = 500;
  http::response<http::string_body> res;
  res.version(version);
  res.result(status);
  for (const auto& [name, value] : reply.Headers()) {
    // Framing is the server's: it knows the body and the connection's fate.
    if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") ||
        IEquals(name, "Connection")) {
      continue;
    }
    res.insert(name, value);
  }
  if (settings.run_mode == "dev") res.set(http::field::server, kServerName);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
  if (status / 100 != 1 && status != 204 && status != 304) res.body() = reply.Body();
  res.keep_alive(keep);
  res.prepare_payload();
  http::response_serializer<http::string_body> serializer(res);
  error_code ec;
  if (is_head) {
    http::write_header(stream, serializer, ec);
  } else {
    http::write(stream, serializer, ec);
  }
  return !ec;
}

Server::Server(Settings settings, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(settings), router)) {}

Server::~Server() {
  impl_->Shutdown();
  impl_->Reap(true);
}

Error Server::Listen() { return impl_->Listen(); }
std::uint16_t Server::Port() const { return impl_->port; }
Error Server::Serve() { return impl_->Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }

Error Server::ListenAndServe() {
  LogInfo("http server Running on http://" + impl_->AddressText());
  if (Error e = impl_->Listen()) return e;
  return impl_->Serve();
}

}  // namespace platform::web
