// The HTTP server: the listener and every connection's request loop on one event loop, a pool
// of threads for the controllers, and the framework's steps around the controller (method set,
// body, form, route, reply framing).
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/address.h"
#include "platform/log.h"
#include "platform/tcp_stream.h"
#include "platform/text.h"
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
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A body left unread by the framework is read and dropped up to this size so that the
// connection can be kept; a longer one closes the connection after the reply.
constexpr std::size_t kDrainLimit = std::size_t{256} << 10;
// How long a closing connection waits for the peer to finish sending.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Bytes asked of the socket per read.
constexpr std::size_t kReadSize = 16 << 10;
// Waits after an accept failed for lack of descriptors or memory: doubling from the first to
// the last, so a node out of descriptors neither spins nor floods its log.
constexpr auto kFirstBackOff = std::chrono::milliseconds(5);
constexpr auto kLastBackOff = std::chrono::seconds(1);

std::string HeaderOf(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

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

Reply ErrorReply(const Settings& settings, unsigned status, const std::string& text) {
  Reply reply;
  reply.Serve(status, std::string(detail::kHtmlType),
              detail::ErrorPage(status, text, settings.server_name));
  return reply;
}

// Parses one request: the request line and fields straight into RequestData, within the size
// limits (a refusal is http::error::header_limit, its reason in Refusal), then the body, kept or
// dropped. The parser's own header limit bounds only the bytes not parsed yet (it takes a header
// field by field as they come), so the header's whole size is counted here.
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader() {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);  // the framework judges the body's length itself
  }

  RequestData& Head() { return head_; }
  unsigned Version() const { return version_; }
  std::string Refusal() const {
    return refusal_.empty() ? "the request header is too large" : refusal_;
  }
  // Whether the body's bytes are kept in Body (else they are only counted off).
  void KeepBody(bool keep) { keep_body_ = keep; }
  std::string& Body() { return body_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code& ec) override {
    header_bytes_ = method.size() + target.size() + sizeof(" HTTP/1.1\r\n") - 1;
    if (header_bytes_ > kMaxRequestLineBytes) {
      refusal_ = "the request line is too long";
      ec = http::error::header_limit;
      return;
    }
    head_.method = std::string(method);
    head_.uri = std::string(target);
    version_ = static_cast<unsigned>(version);
    head_.proto = "HTTP/" + std::to_string(version_ / 10) + "." + std::to_string(version_ % 10);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called for requests
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (name.size() + value.size() > kMaxFieldBytes) {
      refusal_ = "a header field is too large";
      ec = http::error::header_limit;
      return;
    }
    header_bytes_ += name.size() + value.size() + sizeof(": \r\n") - 1;
    if (header_bytes_ > kMaxHeaderBytes) {
      ec = http::error::header_limit;
      return;
    }
    head_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    if (keep_body_) body_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  RequestData head_;
  std::size_t header_bytes_ = 0;
  unsigned version_ = 11;
  std::string refusal_;
  bool keep_body_ = false;
  std::string body_;
};

// Feeds `reader` until `done` holds: the bytes already buffered first, then reads, each within
// `idle` and all of them before `deadline`. The result is the parser's error, the stream's
// (timed_out when a wait ran out), or end_of_stream for a peer that closed before a byte.
constexpr std::size_t kMinChunkedTail = 5;

template <class Done>
asio::awaitable<error_code> Feed(ByteStream& stream, beast::flat_buffer& buffer,
                                 RequestReader& reader, Done done, std::chrono::milliseconds idle,
                                 Clock::time_point deadline) {
  for (;;) {
    if (done()) co_return error_code{};
    // The end of a chunked body ("0\r\n\r\n") is at least 5 bytes, and the parser asserts
    // that a final chunk it saw before comes back whole: fewer bytes wait for the next read.
    const bool short_chunked_tail =
        reader.is_header_done() && reader.chunked() && buffer.size() < kMinChunkedTail;
    if (buffer.size() > 0 && !short_chunked_tail) {
      error_code ec;
      std::size_t n = reader.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec && ec != http::error::need_more) co_return ec;
      if (n > 0) continue;
    }
    stream.SetReadDeadline(std::min(Clock::now() + idle, deadline));
    IoResult r = co_await stream.ReadSome(buffer.prepare(kReadSize));
    buffer.commit(r.n);
    if (r.ec == asio::error::eof) {
      if (!reader.got_some()) co_return http::error::end_of_stream;
      error_code ec;
      reader.put_eof(ec);
      co_return ec ? ec : (done() ? error_code{} : error_code(http::error::partial_message));
    }
    if (r.ec) co_return r.ec;
  }
}

// Writes all of `bytes`, or fails once `timeout` passed first.
asio::awaitable<bool> WriteAll(ByteStream& stream, std::string_view bytes,
                               std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result =
      co_await (stream.Write(asio::buffer(bytes.data(), bytes.size())) || timer.async_wait(kAwait));
  co_return result.index() == 0 && !std::get<0>(result).ec;
}

// The reply's bytes: status line, headers with the server's framing, and the body (none for
// HEAD).
std::string Frame(const Settings& settings, const Reply& reply, unsigned version, bool is_head,
                  bool keep) {
  unsigned status = reply.Status();
  if (status < 100 || status > 999) status = 500;
  http::response<http::string_body> res;
  res.version(version);
  res.result(status);
  for (const auto& [name, value] : reply.Headers()) {
    // Framing is the server's: it knows the body and the connection's fate.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    res.insert(name, value);
  }
  if (settings.run_mode == "dev") res.set(http::field::server, settings.server_name);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
  if (status / 100 != 1 && status != 204 && status != 304) res.body() = reply.Body();
  res.keep_alive(keep);
  res.prepare_payload();
  std::ostringstream out;
  if (is_head) {
    out << res.base();
  } else {
    out << res;
  }
  return std::move(out).str();
}

asio::awaitable<bool> Send(ByteStream& stream, const Settings& settings, const Reply& reply,
                           unsigned version, bool is_head, bool keep) {
  co_return co_await WriteAll(stream, Frame(settings, reply, version, is_head, keep),
                              settings.write_timeout);
}

// Feeds the rest of the body to `reader`, kept or dropped, at most `limit` bytes of it, within
// the body's deadline.
asio::awaitable<error_code> FeedBody(ByteStream& stream, beast::flat_buffer& buffer,
                                     RequestReader& reader, const Settings& settings, bool keep,
                                     std::size_t limit) {
  reader.KeepBody(keep);
  reader.body_limit(limit);
  reader.eager(true);
  co_return co_await Feed(
      stream, buffer, reader, [&] { return reader.is_done(); }, settings.read_timeout,
      Clock::now() + settings.body_timeout);
}

enum class BodyRead { kOk, kTooLarge, kBad, kFailed };

// Reads the body into the reader: at most kMaxBodyBytes, after "100 Continue" when the client
// waits for it.
asio::awaitable<BodyRead> ReadBody(ByteStream& stream, beast::flat_buffer& buffer,
                                   RequestReader& reader, const Settings& settings,
                                   bool expect_continue) {
  if (reader.is_done()) co_return BodyRead::kOk;
  auto declared = reader.content_length();
  if (declared && *declared > kMaxBodyBytes) co_return BodyRead::kTooLarge;
  if (expect_continue &&
      !co_await WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n", settings.write_timeout)) {
    co_return BodyRead::kFailed;
  }
  error_code ec = co_await FeedBody(stream, buffer, reader, settings, true, kMaxBodyBytes);
  if (ec == http::error::body_limit) co_return BodyRead::kTooLarge;
  if (ec && IsHttpError(ec) && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    co_return BodyRead::kBad;
  }
  co_return ec ? BodyRead::kFailed : BodyRead::kOk;
}

// Reads and drops a body that nobody wanted, so the connection can take the next request;
// false when the connection must close instead.
asio::awaitable<bool> DrainBody(ByteStream& stream, beast::flat_buffer& buffer,
                                RequestReader& reader, const Settings& settings) {
  auto remaining = reader.content_length_remaining();
  if (remaining && *remaining > kDrainLimit) co_return false;
  co_return !co_await FeedBody(stream, buffer, reader, settings, false, kDrainLimit);
}

// Threads that run the requests' blocking steps: made as work comes, up to `max`, then kept
// until the pool goes away.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when no thread is there to run it and none can be made.
  bool Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error& e) {
        LogError("http: cannot start a request thread:", e.what());
        if (threads_.empty()) {
          tasks_.pop_back();
          return false;
        }
      }
    }
    ready_.notify_one();
    return true;
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping, nothing left
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();  // never throws: the server's tasks catch everything
      task = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stop_ = false;
};

// The client address of a connection, the key of the per-source cap; an IPv4-mapped address
// counts as the IPv4 address.
std::string SourceOf(const tcp::endpoint& remote) {
  asio::ip::address a = remote.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

}  // namespace

// ---- the request loop of one connection -----------------------------------------------------

namespace detail {

Reply Respond(const Router& router, const Settings& settings, ReadRequest request) {
  RequestData& data = request.data;
  if (data.method != "GET" && data.method != "HEAD") {
    MediaType type = ParseMediaType(HeaderOf(data.headers, "Content-Type"));
    const bool multipart = type.type == "multipart/form-data";
    const bool urlencoded = type.type == "application/x-www-form-urlencoded";
    const bool copy = settings.copy_request_body && !multipart;
    Error form_error;
    if (request.body_read) {
      std::string body = std::move(request.body);
      if (!multipart && beast::iequals(HeaderOf(data.headers, "Content-Encoding"), "gzip")) {
        Inflated inflated = Gunzip(body, kMaxBodyBytes);
        if (inflated.too_large) return ErrorReply(settings, 413, inflated.error.Text());
        if (inflated.error) return ErrorReply(settings, 400, inflated.error.Text());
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
    if (form_error) return ErrorReply(settings, 500, form_error.Text());
  } else {
    // GET and HEAD: the query's good fields; a bad piece is only left out.
    ParseUrlEncoded(data.query, data.form);
  }

  const Route* route = router.Find(data.path);
  if (route == nullptr) return ErrorReply(settings, 404, "page not found: " + data.path);

  Context ctx(Request(std::move(data)), settings.run_mode, settings.server_name);
  RunController(*route, ctx);
  return std::move(ctx.Output());
}

asio::awaitable<void> ServeRequests(const Settings& settings, Connection& conn) {
  ByteStream& stream = conn.stream;
  beast::flat_buffer buffer;
  while (!*conn.stopping) {
    conn.reading = true;
    // The idle time-out holds until the request's first byte, the header's deadline from there.
    if (buffer.size() == 0) {
      stream.SetReadDeadline(Clock::now() + settings.read_timeout);
      IoResult r = co_await stream.ReadSome(buffer.prepare(kReadSize));
      buffer.commit(r.n);
      if (buffer.size() == 0) co_return;  // closed, quiet or gone between requests: no reply
    }
    RequestReader reader;
    error_code ec = co_await Feed(
        stream, buffer, reader, [&] { return reader.is_header_done(); }, settings.read_timeout,
        Clock::now() + settings.header_timeout);
    if (ec) {
      // A peer that closed, went quiet or vanished gets no reply; a refused request does.
      conn.reading = false;
      if (ec == http::error::header_limit) {
        co_await Send(stream, settings, ErrorReply(settings, 431, reader.Refusal()), 11, false,
                      false);
      } else if (IsHttpError(ec) && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        co_await Send(stream, settings,
                      ErrorReply(settings, 400, "malformed request: " + ec.message()), 11, false,
                      false);
      }
      co_return;
    }

    ReadRequest request;
    request.data = std::move(reader.Head());
    RequestData& data = request.data;
    const unsigned version = reader.Version();
    const bool is_head = data.method == "HEAD";
    const bool expect_continue =
        version >= 11 && beast::iequals(HeaderOf(data.headers, "Expect"), "100-continue");
    bool keep = reader.keep_alive();

    // The framework's own answers come before any controller runs.
    std::optional<Reply> early;
    std::string_view raw_path, query;
    SplitTarget(data.uri, raw_path, query);
    Result<std::string> path = PercentDecode(raw_path, false);
    if (!IsKnownMethod(data.method)) {
      early = ErrorReply(settings, 405, "method not allowed: " + data.method);
    } else if (!path) {
      keep = false;
      early = ErrorReply(settings, 400, "invalid request target: " + path.Err().Text());
    } else {
      data.path = std::move(*path);
      data.query = std::string(query);
      const std::string type = ParseMediaType(HeaderOf(data.headers, "Content-Type")).type;
      if (data.method != "GET" && !is_head &&
          (settings.copy_request_body || type == "multipart/form-data" ||
           type == "application/x-www-form-urlencoded")) {
        switch (co_await ReadBody(stream, buffer, reader, settings, expect_continue)) {
          case BodyRead::kOk:
            request.body = std::move(reader.Body());
            request.body_read = true;
            break;
          case BodyRead::kTooLarge:
            keep = false;
            early = ErrorReply(settings, 413, "http: request body too large");
            break;
          case BodyRead::kBad:
            keep = false;
            early = ErrorReply(settings, 400, "malformed request body");
            break;
          case BodyRead::kFailed:
            co_return;
        }
      }
    }

    conn.reading = false;
    Reply reply;
    if (early) {
      reply = std::move(*early);
    } else {
      reply = co_await conn.run(std::move(request));
    }
    if (*conn.stopping) keep = false;  // tell the client now rather than close under its feet
    // A client that holds its body back until told to go on can't have it drained.
    if (keep && !reader.is_done()) {
      keep = !expect_continue && co_await DrainBody(stream, buffer, reader, settings);
    }
    if (!co_await Send(stream, settings, reply, version, is_head, keep) || !keep) co_return;
  }
}

}  // namespace detail

// ---- the server -------------------------------------------------------------------------------

struct Server::Impl {
  // One accepted connection; lives in its coroutine, listed under its source while open.
  struct Conn {
    Conn(tcp::socket socket, const tcp::endpoint& remote, const std::atomic<bool>& stopping)
        : stream(std::move(socket), remote), loop(stream), source(SourceOf(remote)) {
      loop.stopping = &stopping;
    }
    TcpStream stream;
    detail::Connection loop;
    std::string source;
    bool closed = false;  // closed by the server (cap or shutdown): no lingering
  };

  Impl(Settings s, const Router& r) : settings(std::move(s)), router(r), pool(settings.threads) {}

  std::string AddressText() const;
  Error Listen();
  Error Serve();
  void Shutdown();
  asio::awaitable<void> Accept();
  void Start(tcp::socket socket);
  asio::awaitable<void> ServeConnection(std::unique_ptr<Conn> conn);
  asio::awaitable<Reply> Run(detail::ReadRequest request);
  void CloseIdle();
  void Close(Conn& conn);

  const Settings settings;
  const Router& router;
  WorkerPool pool;
  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;
  // Touched on the event loop only: the open connections by client address, oldest first,
  // and the failure that ended accepting.
  std::map<std::string, std::list<Conn*>, std::less<>> by_source;
  Error accept_error;
  std::mutex mutex;  // guards ioc's making against Shutdown's post to it
  // Made by Listen: at the descriptor limit that fails, and Listen says so. Declared last, so
  // that whatever the loop still holds goes before the members it touches.
  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
};

std::string Server::Impl::AddressText() const {
  std::string host = settings.address;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return host + ":" + std::to_string(settings.port);
}

Error Server::Impl::Listen() {
  {
    std::lock_guard lock(mutex);
    // The loop's own descriptors (epoll, its wake-up, its timers) are made with the first I/O
    // object: the acceptor.
    try {
      ioc.emplace(1);
      acceptor.emplace(*ioc);
    } catch (const boost::system::system_error& e) {
      return Error("listen tcp " + AddressText() + ": event loop: " + e.code().message());
    } catch (const std::exception& e) {
      return Error("listen tcp " + AddressText() + ": event loop: " + e.what());
    }
  }
  error_code ec;
  if (settings.address.empty()) {
    std::string_view step;
    ec = BindEveryAddress(*acceptor, settings.port, &step);
    if (ec)
      return Error("listen tcp " + AddressText() + ": " + std::string(step) + ": " + ec.message());
  } else {
    std::string host = settings.address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(*ioc);
      auto results = resolver.resolve(host, std::to_string(settings.port), ec);
      if (ec || results.empty()) {
        return Error("listen tcp " + AddressText() + ": lookup " + host + ": " +
                     (ec ? ec.message() : "no address"));
      }
      address = results.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, settings.port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return Error("listen tcp " + AddressText() + ": socket: " + ec.message());
    acceptor->bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor->close(ignored);
      return Error("listen tcp " + AddressText() + ": bind: " + ec.message());
    }
  }
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor->close(ignored);
    return Error("listen tcp " + AddressText() + ": listen: " + ec.message());
  }
  port = acceptor->local_endpoint(ec).port();
  return Error();
}

Error Server::Impl::Serve() {
  if (!acceptor || !acceptor->is_open()) return Error("http: server is not listening");
  asio::co_spawn(*ioc, Accept(), [](const std::exception_ptr& e) {
    if (e) LogError("http: the accept loop ended by an exception");
  });
  // Runs until the accept loop and every connection have ended. The coroutines catch their
  // own exceptions; this is the last line for a handler that doesn't.
  for (;;) {
    try {
      ioc->run();
      break;
    } catch (const std::exception& e) {
      LogError("http: event loop:", e.what());
    } catch (...) {
      LogError("http: event loop: unknown exception");
    }
  }
  if (stopping) return Error("http: Server closed");
  return accept_error;
}

void Server::Impl::Shutdown() {
  stopping = true;
  std::lock_guard lock(mutex);
  if (!ioc) return;
  asio::post(*ioc, [this] {
    error_code ignored;
    acceptor->close(ignored);
    CloseIdle();
  });
}

asio::awaitable<void> Server::Impl::Accept() {
  auto back_off = kFirstBackOff;
  asio::steady_timer timer(*ioc);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (stopping || ec == asio::error::operation_aborted) break;
    if (!ec) {
      back_off = kFirstBackOff;
      try {
        Start(std::move(socket));
      } catch (const std::exception& e) {
        LogError("http: cannot serve a connection:", e.what());
      }
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::connection_reset || ec == asio::error::would_block ||
        ec.value() == EPROTO) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Out of a resource: wait for some to free instead of spinning.
      LogError("http: Accept error:", ec.message());
      timer.expires_after(back_off);
      co_await timer.async_wait(kAwait);
      back_off = std::min<std::chrono::milliseconds>(back_off * 2, kLastBackOff);
      continue;
    }
    accept_error = Error("accept tcp: " + ec.message());
    break;
  }
  error_code ignored;
  acceptor->close(ignored);
  CloseIdle();
}

void Server::Impl::Start(tcp::socket socket) {
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  auto conn = std::make_unique<Conn>(std::move(socket), remote, stopping);
  if (settings.conn_per_source > 0) {
    auto it = by_source.find(conn->source);
    if (it != by_source.end()) {
      // Connections closed already are on their way out of the list.
      auto open = std::count_if(it->second.begin(), it->second.end(),
                                [](const Conn* c) { return !c->closed; });
      if (static_cast<std::size_t>(open) >= settings.conn_per_source) {
        // The oldest connection that runs no request gives way; with none, the new one does.
        auto idle = std::find_if(it->second.begin(), it->second.end(),
                                 [](const Conn* c) { return c->loop.reading && !c->closed; });
        if (idle == it->second.end()) return;
        Close(**idle);
      }
    }
  }
  Conn& c = *conn;
  c.loop.run = [this](detail::ReadRequest request) { return Run(std::move(request)); };
  by_source[c.source].push_back(&c);
  asio::co_spawn(*ioc, ServeConnection(std::move(conn)), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      LogError("http: connection ended by an exception:", x.what());
    } catch (...) {
      LogError("http: connection ended by an unknown exception");
    }
  });
}

asio::awaitable<void> Server::Impl::ServeConnection(std::unique_ptr<Conn> conn) {
  // Whatever way the connection ends, it leaves the list of its source.
  struct Unlist {
    Impl& impl;
    Conn& conn;
    ~Unlist() {
      auto it = impl.by_source.find(conn.source);
      if (it == impl.by_source.end()) return;
      it->second.remove(&conn);
      if (it->second.empty()) impl.by_source.erase(it);
    }
  } unlist{*this, *conn};

  co_await detail::ServeRequests(settings, conn->loop);
  if (!conn->closed) {
    // Read what the peer still sends, for a short while: closing with unread bytes would reset
    // the connection, and the peer could lose the reply before reading it.
    error_code ec;
    conn->stream.Socket().shutdown(tcp::socket::shutdown_send, ec);
    conn->stream.SetReadDeadline(Clock::now() + kLinger);
    std::size_t drained = 0;
    std::vector<char> buf(4096);
    while (!ec && drained < kDrainLimit && !conn->closed) {
      IoResult r = co_await conn->stream.ReadSome(asio::buffer(buf));
      ec = r.ec;
      drained += r.n;
    }
  }
  conn->stream.Close();
}

asio::awaitable<Reply> Server::Impl::Run(detail::ReadRequest request) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      [this, ex](auto handler, detail::ReadRequest request) {
        // The pool's task must be copyable; the handler is shared, and the work guard keeps
        // the event loop running until the reply is back on it.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto deliver = [shared, work = asio::make_work_guard(ex)](Reply reply) mutable {
          asio::post(work.get_executor(), [shared, reply = std::move(reply)]() mutable {
            std::move (*shared)(std::move(reply));
          });
          work.reset();
        };
        bool queued = pool.Post([this, deliver, request = std::move(request)]() mutable {
          Reply reply;
          try {
            reply = detail::Respond(router, settings, std::move(request));
          } catch (const std::exception& e) {
            LogError("http: request failed:", e.what());
            reply = ErrorReply(settings, 500, "the request failed");
          }
          deliver(std::move(reply));
        });
        if (!queued) deliver(ErrorReply(settings, 503, "no thread to run the request"));
      },
      asio::use_awaitable, std::move(request));
}

void Server::Impl::CloseIdle() {
  for (auto& [source, conns] : by_source) {
    for (Conn* c : conns) {
      if (c->loop.reading) Close(*c);
    }
  }
}

void Server::Impl::Close(Conn& conn) {
  conn.closed = true;
  conn.stream.Close();  // ends the pending read at once
}

Server::Server(Settings settings, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(settings), router)) {}

Server::~Server() { impl_->Shutdown(); }

Error Server::Listen() { return impl_->Listen(); }
std::uint16_t Server::Port() const { return impl_->port; }
Error Server::Serve() { return impl_->Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }

Error Server::ListenAndServe(const std::function<void()>& listening) {
  LogInfo("http server Running on http://" + impl_->AddressText());
  if (Error e = impl_->Listen()) return e;
  if (listening) listening();
  return impl_->Serve();
}

}  // namespace platform::web
