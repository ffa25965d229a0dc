/*
 * Runs a real HTTP server on the loopback interface and checks, over plain sockets, how it routes,
 * limits, times out, logs and shuts down. The fixture starts the server on a free port with Serve
 * on a thread of its own; a test then sends raw request text through a client and compares the
 * parsed reply. Small controllers bound in one router echo the parsed request, record their steps,
 * throw, or block until released. The journal, the slow-request counter and its release future are
 * process-wide, so a test has to empty or set them before it sends the request that uses them. The
 * last test uses the router and the controller runner without a server.
 */
#include "platform/web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log.h"
#include "testing/http_client.h"

namespace platform::web {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr auto kWait = std::chrono::seconds(10);

using Client = testing_support::HttpClient;

// Puts the request together as exact bytes, so a test can send methods and targets that a stricter
// client would refuse. Each line in extra_headers has to bring its own CRLF, because the blank
// line that ends the header follows directly.
std::string Http(std::string_view method, std::string_view target,
                 std::string_view extra_headers = "", std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  r += extra_headers;
  // A POST gets its length even when the body is empty, giving "Content-Length: 0"; other methods
  // carry the header only when there is a body.
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

std::string Gzip(std::string_view plain) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib framing.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer holds the worst case for this input, so the single deflate call with Z_FINISH below
  // can complete the stream without a loop.
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out is the real compressed length; it is read before deflateEnd frees the stream's
  // state.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// ---- controllers of the tests ----------------------------------------------------------------

// What the controllers saw and did, shared with the test thread.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  // Hands over the entries and leaves the list empty under one lock, so each call returns only
  // what was added since the one before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};
// Outlives each single test. A test that compares whole lists first calls Take to drop what
// earlier requests left behind.
Journal journal;

// Overrides nothing, so a request to its route shows how the base class itself answers each
// method.
class Plain : public Controller {};

// Writes back what the framework parsed.
class Echo : public Controller {
 public:
  // Each value stands on a line of its own, which lets a test match "\nbody=" plus the text plus
  // "\n" and so tell an empty body from one that is merely different. Fields come out in the
  // container's own order, as "k:v;" pairs.
  void Show() {
    std::string out = "method=" + Input().Method() + "\nuri=" + Input().Uri() +
                      "\npath=" + Input().Path() + "\nbody=" + Input().Body() +
                      "\nprobe=" + Input().Header("x-probe") + "\nfields=";
    for (const auto& [k, v] : Input().Fields()) out += k + ":" + v + ";";
    Output().Serve(200, "text/plain", out);
  }
};

class Traced : public Controller {
 public:
  // The base Init runs first; the names are then read back through the accessors, so the entry
  // shows what the base holds rather than the arguments.
  void Init(Context& ctx, std::string controller, std::string action) override {
    Controller::Init(ctx, controller, action);
    journal.Add("Init " + ControllerName() + " " + ActionName());
  }
  void Prepare() override { journal.Add("Prepare"); }
  void URLMapping() override { journal.Add("URLMapping"); }
  void Finish() override { journal.Add("Finish"); }
  void Run() {
    journal.Add("Run");
    ServeJson(R"({"code":200})");
  }
  // StopRun leaves the action at once, so the reply stays exactly the JSON written before it, and
  // the journal gets no Finish entry for this request.
  void Stop() {
    journal.Add("Stop");
    ServeJson(R"({"code":400})");
    StopRun();
    Output().Write("never");  // unreachable by design
  }
  // The markup in the message lets a test tell the page, where it must appear escaped, from the
  // log, where it appears as thrown.
  void Boom() { throw std::runtime_error("kaboom <b>"); }
};

// Blocks until the test lets it go (or kWait passes); slow_running counts the waiting ones.
std::atomic<int> slow_running{0};
// Has to be assigned before a request goes to the slow action, since waiting on a future without
// shared state is undefined. It is a shared future so that one set_value lets go of all the
// requests waiting at once.
std::shared_future<void> slow_release;
class Slow : public Controller {
 public:
  void Wait() {
    // Counted before the wait begins: once a test sees the number it expects, that many actions
    // have been entered and none of them needs a further thread to get started.
    ++slow_running;
    slow_release.wait_for(kWait);
    --slow_running;
    Output().Serve(200, "text/plain", "slow done");
  }
};

// Waits (at most kWait) until `n` requests are held in Slow.
bool SlowRunning(int n) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (slow_running < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// "/" is added without a mapping and so falls to the base operations; the "*:" mappings bind the
// action to every accepted method.
Router MakeRouter() {
  Router r;
  r.Add<Plain>("/");
  r.Add<Echo>("/cmd", "*:Show", &Echo::Show);
  r.Add<Traced>("/run", "*:Run", &Traced::Run);
  r.Add<Traced>("/stop", "*:Stop", &Traced::Stop);
  r.Add<Traced>("/boom", "*:Boom", &Traced::Boom);
  r.Add<Slow>("/slow", "*:Wait", &Slow::Wait);
  return r;
}

// ---- fixture: a real server on 127.0.0.1, any free port ----------------------------------------

class WebServerTest : public ::testing::Test {
 protected:
  // The server stops before the sink is removed, and both happen before the fixture's members go:
  // the sink holds a pointer to this object and writes to its log list from server threads.
  void TearDown() override {
    Stop();
    SetLogSink({});
  }

  // Address, port and the read and write time-outs are overwritten here, so a test's own values
  // for those have no effect; the address goes in as the second argument.
  void Start(Settings settings = {}, std::string address = "127.0.0.1") {
    settings.address = address;
    // Port 0 lets the system pick a free one. Listen has to come before Port, which then gives the
    // number really bound.
    settings.port = 0;
    settings.read_timeout = kWait;
    settings.write_timeout = kWait;
    server_ = std::make_unique<Server>(settings, router_);
    Error err = server_->Listen();
    ASSERT_FALSE(err) << err.Text();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    // The socket is already listening at this point, so a client may connect before the new thread
    // reaches Serve; its connection waits in the listen queue.
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  // May be called twice: a test that stops the server itself leaves a null pointer, and the call
  // from TearDown then returns at once. Serve must have returned before the server is destroyed,
  // hence Shutdown, then the bounded wait, then reset.
  void Stop() {
    if (!server_) return;
    server_->Shutdown();
    ASSERT_EQ(serve_.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(serve_.get().Text(), "http: Server closed");
    server_.reset();
  }

  // Captures the console log.
  void CaptureLog() {
    // Called from whichever thread logs, so the list is touched only under the lock. The entry is
    // a view and is copied into the list.
    SetLogSink([this](std::string_view entry) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(entry);
    });
  }
  // Returns a copy, so callers can walk the entries without the lock while the server goes on
  // logging.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  // The message of a log entry, after its time, level and source.
  static std::string MessageOf(const std::string& entry) {
    // Cuts after the first "]" followed by two spaces: "x]  abc" gives "abc". An entry without
    // that mark comes back whole.
    std::size_t at = entry.find("]  ");
    return at == std::string::npos ? entry : entry.substr(at + 3);
  }
  // Waits (at most kWait) for a log entry holding `text`.
  bool WaitLog(std::string_view text) {
    auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // The log is searched before the clock is checked, so an entry that is already there is
      // found even if the deadline has passed.
      for (const std::string& e : Log()) {
        if (e.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Uses a new connection for each call, so no state of an earlier request can influence the
  // reply. `head` tells the client that no body follows, whatever Content-Length announces.
  http::response<http::string_body> Get(std::string_view request, bool head = false) {
    Client c(port_);
    EXPECT_TRUE(c.Connected());
    return c.Roundtrip(request, head);
  }

  // Declared before the server that is built from it, so it is destroyed after it.
  Router router_ = MakeRouter();
  std::unique_ptr<Server> server_;
  // Comes after server_, so it is destroyed first; the destructor of a std::async future waits for
  // the thread, which still uses the server.
  std::future<Error> serve_;
  std::uint16_t port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(WebServerTest, PathsMatchExactlyAndCaseSensitively) {
  Start();
  EXPECT_EQ(Get(Http("GET", "/cmd")).result_int(), 200);
  EXPECT_EQ(Get(Http("GET", "/cmd?x=1")).result_int(), 200);
  // %6D is the letter m, so this target decodes to /cmd.
  EXPECT_EQ(Get(Http("GET", "/c%6Dd")).result_int(), 200);  // the decoded path is routed
  for (const char* path : {"/CMD", "/cmdx", "/cmd/", "/nothing"}) {
    auto res = Get(Http("GET", path));
    EXPECT_EQ(res.result_int(), 404) << path;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(res.body().find("404"), std::string::npos);
  }
}

TEST_F(WebServerTest, MethodsOutsideTheSetGet405BeforeRouting) {
  Start();
  // SEARCH is a registered HTTP method but not in the server's set, and "get" fails because method
  // names are case-sensitive. "/nothing" would give 404 if routing came first; the 405 shows the
  // method is checked before the path.
  for (const char* method : {"BREW", "SEARCH", "get"}) {
    for (const char* path : {"/cmd", "/nothing"}) {
      auto res = Get(Http(method, path));
      EXPECT_EQ(res.result_int(), 405) << method << " " << path;
      EXPECT_NE(res.body().find("405"), std::string::npos);
    }
  }
  // Every method of the set reaches a bound action.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT",
                             "MKCOL", "COPY", "MOVE", "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"}) {
    auto res = Get(Http(method, "/cmd"));
    EXPECT_EQ(res.result_int(), 200) << method;
    EXPECT_NE(res.body().find(std::string("method=") + method + "\n"), std::string::npos);
  }
}

TEST_F(WebServerTest, BaseOperationsAnswer405OrEchoOrFault) {
  CaptureLog();
  Start();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    auto res = Get(Http(method, "/"));
    EXPECT_EQ(res.result_int(), 405) << method;
    EXPECT_EQ(res.body(), "Method Not Allowed\n") << method;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
  auto head = Get(Http("HEAD", "/"), /*head=*/true);
  EXPECT_EQ(head.result_int(), 405);
  // "Method Not Allowed" is 18 characters and the newline makes 19: HEAD announces the length a
  // GET would have had, without sending the body.
  EXPECT_EQ(head[http::field::content_length], "19");

  auto trace = Get(Http("TRACE", "/?a=1", "X-Probe: yes\r\n"));
  EXPECT_EQ(trace.result_int(), 200);
  EXPECT_EQ(trace[http::field::content_type], "message/http");
  // The echo is the request line with its query and the headers in the order sent; the blank line
  // that ends the header is not part of it.
  EXPECT_EQ(trace.body(), "TRACE /?a=1 HTTP/1.1\r\nHost: t\r\nX-Probe: yes\r\n");

  // Nothing may be logged up to here: a 405 and a TRACE are ordinary answers, while the methods
  // below end as faults and do leave entries.
  EXPECT_TRUE(Log().empty());
  for (const char* method : {"CONNECT", "MKCOL", "PROPFIND", "UNLOCK"}) {
    auto res = Get(Http(method, "/"));
    EXPECT_EQ(res.result_int(), 500) << method;
    EXPECT_EQ(res.body(), "") << method;
  }
  EXPECT_FALSE(Log().empty());
}

TEST_F(WebServerTest, BodyOfHeadRepliesIsLeftOut) {
  Start();
  Client c(port_);
  auto res = c.Roundtrip(Http("HEAD", "/cmd?a=b"), /*head=*/true);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_NE(res[http::field::content_length], "0");
  // Had a body been sent, it would be taken for the next reply.
  auto next = c.Roundtrip(Http("GET", "/cmd"));
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_NE(next.body().find("method=GET"), std::string::npos);
}

TEST_F(WebServerTest, FaultIsLoggedCriticalAndAnswered500ByRunMode) {
  for (const char* mode : {"prod", "dev", "test"}) {
    SCOPED_TRACE(mode);
    // Each mode runs a server of its own. Entries from the mode before would shift log[0] to
    // log[2], which are read by position below.
    log_.clear();
    CaptureLog();
    Settings s;
    s.run_mode = mode;
    Start(s);
    auto res = Get(Http("POST", "/boom?q=1"));
    EXPECT_EQ(res.result_int(), 500);
    if (std::string(mode) == "prod") {
      EXPECT_EQ(res.body(), "");
    } else {
      // The page escapes the message, so the thrown <b> arrives as text and not as a tag; the log
      // keeps it raw.
      EXPECT_NE(res.body().find("kaboom &lt;b&gt;"), std::string::npos) << res.body();
    }
    std::vector<std::string> log = Log();
    // The order is fixed: first the url, then the error, then one entry per stack frame.
    ASSERT_GE(log.size(), 3u);
    // The first frame is the catch site: its file and line, or its function where the build
    // has no debug information.
    const std::string frame = MessageOf(log[2]);
    EXPECT_TRUE(frame.find("web_controller.cpp:") != std::string::npos ||
                frame.find("RunController") != std::string::npos)
        << log[2];
    EXPECT_NE(log[0].find("[C]"), std::string::npos);
    // The url is logged without its query: the request was for /boom?q=1.
    EXPECT_NE(log[0].find(" the request url is  /boom\n"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find(" Handler crashed with error kaboom <b>\n"), std::string::npos);
    for (const std::string& e : log) EXPECT_NE(e.find("[C]"), std::string::npos) << e;
    // The server goes on serving.
    EXPECT_EQ(Get(Http("GET", "/cmd")).result_int(), 200);
    Stop();
  }
}

TEST_F(WebServerTest, ServerHeaderOnlyInDev) {
  for (const char* mode : {"prod", "dev"}) {
    Settings s;
    s.run_mode = mode;
    s.server_name = "node-under-test";
    Start(s);
    for (const char* path : {"/cmd", "/nothing"}) {
      auto res = Get(Http("GET", path));
      bool has = res.find(http::field::server) != res.end();
      // The header also has to be on the 404 page, so it can't depend on a controller having run.
      EXPECT_EQ(has, std::string(mode) == "dev") << mode << path;
      if (has) {
        EXPECT_EQ(res[http::field::server], s.server_name);
      }
    }
    Stop();
  }
}

TEST_F(WebServerTest, DeclaredBodyOver64MiBGets413) {
  Settings s;
  s.copy_request_body = true;
  Start(s);
  Client c(port_);
  // 67108865 is 64 * 1024 * 1024 + 1. No body byte is sent, so the refusal can rest only on the
  // declared length.
  c.Send("POST /cmd HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 413);
  // The announced body was never read, so the connection can't carry another request.
  EXPECT_FALSE(res.keep_alive());

  // Just within the limit: not refused up front (the server waits for the body).
  Client d(port_);
  d.Send(
      "POST /cmd HTTP/1.1\r\nHost: t\r\nContent-Length: 67108864\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(d.Read().result_int(), 100);
}

TEST_F(WebServerTest, ChunkedBodyOver64MiBGets413) {
  Settings s;
  s.copy_request_body = true;
  Start(s);
  Client c(port_);
  // Chunk sizes are hexadecimal: the 4000001 sent next is 67108865, one byte over 64 MiB. The
  // refusal has to come from the size line, as no chunk data follows.
  c.Send("POST /cmd HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  // One chunk header that announces more than the limit.
  c.Send("4000001\r\n");
  EXPECT_EQ(c.Read().result_int(), 413);
}

TEST_F(WebServerTest, ChunkedBodyEndingInSmallPiecesIsRead) {
  Start();
  Client c(port_);
  // An empty body whose end comes byte by byte: the parser must not be handed its final chunk
  // cut short.
  for (std::string_view piece : {"POST /cmd?Port=1 HTTP/1.1\r\nHost: t\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n",
                                 "0\r\n", "\r", "\n"}) {
    c.Send(piece);
    // The pause makes it likely that each piece reaches the server in a read of its own instead of
    // being joined with the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_NE(res.body().find("fields=Port:1;"), std::string::npos) << res.body();
}

// A body framed by anything but chunked as its last and only coding is refused and the
// connection closed: what follows the header is never read as a request of its own.
TEST_F(WebServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  Start();
  // 501 is for a list that ends in one chunked but has another coding in front, so the body's end
  // could be found though its content can't be decoded. Lists where chunked is missing, repeated
  // or not last, or that are empty, get 400. Case and surrounding spaces don't matter.
  const struct {
    const char* codings;
    int status;
  } cases[] = {
      {"xchunked", 400}, {"chunked, identity", 400}, {"chunked, chunked", 400},
      {",", 400},        {"gzip, chunked", 501},     {"gzip", 400},
      {"Chunked", 200},  {" chunked ", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    Client client(port_);
    // A complete request text placed behind the header. Were it answered as a request of its own,
    // the echo would hold "fields=".
    const std::string smuggled = "GET /cmd?Port=2 HTTP/1.1\r\nHost: t\r\n\r\n";
    client.Send(std::string("POST /cmd?Port=1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") +
                c.codings + "\r\n\r\n" +
                (c.status == 200 ? "0\r\n\r\n" : std::to_string(smuggled.size())) + smuggled);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status);
    // In the accepted cases the text after the empty body is a legitimate second request, so the
    // connection stays open and its reply is simply not read.
    if (c.status != 200) {
      EXPECT_EQ(res.body().find("fields="), std::string::npos) << res.body();
      EXPECT_TRUE(client.ClosedByPeer());  // the rest unread
    }
  }
}

TEST_F(WebServerTest, RawBodyIsKeptInflatedOnlyWhileCopying) {
  const std::string json = R"({"port":8388,"password":"p"})";
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    Settings s;
    s.copy_request_body = copy;
    Start(s);
    Client c(port_);
    auto res = c.Roundtrip(Http("POST", "/cmd?Port=1", "Content-Type: application/json\r\n", json));
    EXPECT_NE(res.body().find("\nbody=" + (copy ? json : "") + "\n"), std::string::npos);
    // The field comes from the query, so it is there whether or not the body is kept; a JSON body
    // adds none.
    EXPECT_NE(res.body().find("fields=Port:1;"), std::string::npos);

    // Same connection: the unread body was drained, not taken for a request.
    res = c.Roundtrip(Http("PUT", "/cmd", "Content-Encoding: gzip\r\n", Gzip(json)));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_NE(res.body().find("method=PUT\n"), std::string::npos);
    if (copy) {
      EXPECT_NE(res.body().find("\nbody=" + json + "\n"), std::string::npos);
    }
    // Bad gzip data is only tried while copying, since only then is the body inflated and the
    // damage noticed.
    if (copy) {
      res = c.Roundtrip(Http("PUT", "/cmd", "Content-Encoding: gzip\r\n", "not gzip"));
      EXPECT_EQ(res.result_int(), 400);
    }
    Stop();
  }
}

TEST_F(WebServerTest, GzipBodyInflatingPastTheLimitGets413) {
  Settings s;
  s.copy_request_body = true;
  Start(s);
  // One repeated letter compresses to a small fraction of the limit, so the body passes as
  // received and exceeds the limit by one byte only while it is being inflated.
  std::string huge(kMaxBodyBytes + 1, 'a');
  auto res = Get(Http("POST", "/cmd", "Content-Encoding: gzip\r\n", Gzip(huge)));
  EXPECT_EQ(res.result_int(), 413);
}

// The bodies held at once, as read and as inflated, share one budget: a body that doesn't fit
// while others are held gets 503; as many small ones as fit are served
// at once, and the room comes back with each reply.
TEST_F(WebServerTest, BodiesHeldAtOnceShareOneBudget) {
  Settings s;
  s.copy_request_body = true;
  // 65536 bytes in all. The eight held bodies take 48000, which leaves 17536.
  s.body_budget = 64 * 1024;
  Start(s);
  std::promise<void> release;
  slow_release = release.get_future().share();
  // Eight requests of 6 KB each, held by their action at once: 48 KB of the 64.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    held.back()->Send(Http("POST", "/slow", "", std::string(6000, 'x')));
  }
  ASSERT_TRUE(SlowRunning(8));

  // 20000 bytes don't fit in the 17536 left. Sent plain, the body fails while it is being read;
  // compressed, it is small enough to be read whole and fails only while being inflated.
  const std::string big(20000, 'b');
  for (const std::string& body : {big, Gzip(big)}) {
    Client c(port_);
    // Tells the two bodies apart by size: the compressed one is far shorter.
    const bool gzip = body.size() < big.size();
    auto res = c.Roundtrip(Http("POST", "/cmd", gzip ? "Content-Encoding: gzip\r\n" : "", body));
    EXPECT_EQ(res.result_int(), 503) << gzip;
    EXPECT_NE(res.body().find("too many request bodies"), std::string::npos) << res.body();
    // A body cut off in the middle can't be followed by another request; one read whole can.
    EXPECT_EQ(res.keep_alive(), gzip);
  }
  // A small one still fits.
  EXPECT_EQ(Get(Http("POST", "/cmd", "", std::string(1000, 's'))).result_int(), 200);

  release.set_value();
  // Each held reply is read before the large bodies are tried again, so the room those requests
  // took has been given back.
  for (auto& c : held) EXPECT_EQ(c->Read().body(), "slow done");
  Client c(port_);
  // The same two bodies that got 503 above now pass, which shows that the refusals came from the
  // room taken and not from their size.
  EXPECT_EQ(c.Roundtrip(Http("POST", "/cmd", "", big)).result_int(), 200);
  EXPECT_EQ(c.Roundtrip(Http("POST", "/cmd", "Content-Encoding: gzip\r\n", Gzip(big))).result_int(),
            200);
}

TEST_F(WebServerTest, FormFieldsFromQueryAndBodies) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    Settings s;
    s.copy_request_body = copy;
    Start(s);
    // GET: the query alone; a bad piece is left out, not refused.
    auto res = Get(Http("GET", "/cmd?Port=1&Note=a+b%21&Port=2&bad=%zz"));
    EXPECT_EQ(res.result_int(), 200);
    // Fields are ordered by name, and values of one name keep their order: Port:1, then Port:2.
    // "+" becomes a space and %21 becomes "!".
    EXPECT_NE(res.body().find("fields=Note:a b!;Port:1;Port:2;"), std::string::npos) << res.body();

    const std::string form = "Port=3&Status=on%20";
    res = Get(Http("POST", "/cmd?Port=4",
                   "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n", form));
    // For a repeated name the value from the body comes before the one from the query: 3, then 4.
    EXPECT_NE(res.body().find("fields=Port:3;Port:4;Status:on ;"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("\nbody=" + (copy ? form : "") + "\n"), std::string::npos);

    const std::string multipart =
        "--b0\r\nContent-Disposition: form-data; name=\"Port\"\r\n\r\n5\r\n--b0--\r\n";
    res = Get(
        Http("PATCH", "/cmd?x=y", "Content-Type: multipart/form-data; boundary=b0\r\n", multipart));
    // A multipart body is taken in by the form parser, so the raw body is empty even while
    // copying; its fields still join those of the query.
    EXPECT_NE(res.body().find("\nbody=\n"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("fields=Port:5;x:y;"), std::string::npos) << res.body();

    // Forms that can't be parsed.
    res = Get(Http("POST", "/cmd", "Content-Type: application/x-www-form-urlencoded\r\n", "a=%zz"));
    EXPECT_EQ(res.result_int(), 500);
    res =
        Get(Http("POST", "/cmd", "Content-Type: multipart/form-data; boundary=b0\r\n", "garbage"));
    EXPECT_EQ(res.result_int(), 500);
    // The same kind of bad piece that a GET merely drops makes a DELETE fail.
    res = Get(Http("DELETE", "/cmd?a=%zz"));
    EXPECT_EQ(res.result_int(), 500);
    Stop();
  }
}

TEST_F(WebServerTest, ControllerStepsRunInOrderAndStopRunEndsQuietly) {
  Start();
  // Drops entries that earlier tests left in the shared journal.
  journal.Take();
  auto res = Get(Http("GET", "/run"));
  EXPECT_EQ(res.body(), R"({"code":200})");
  EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(res[http::field::content_length], "12");
  // Read as soon as the reply is in, so Finish has to be recorded before the reply is sent.
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"Init platform::web::(anonymous "
                                                      "namespace)::Traced Run",
                                                      "Prepare", "URLMapping", "Run", "Finish"}));

  res = Get(Http("POST", "/stop"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"code":400})");
  std::vector<std::string> calls = journal.Take();
  // The Init entry is skipped, as its form is checked above. There is no Finish: StopRun ends the
  // request without that step.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
            (std::vector<std::string>{"Prepare", "URLMapping", "Stop"}));
}

TEST_F(WebServerTest, KeepAliveAndConnectionClose) {
  Start();
  Client c(port_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
  auto res = c.Roundtrip(Http("GET", "/cmd", "Connection: close\r\n"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.ClosedByPeer());

  Client old(port_);
  // HTTP/1.0 has no persistent connections by default, so the server closes after the reply
  // although no header asks for it.
  res = old.Roundtrip("GET /cmd HTTP/1.0\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(WebServerTest, SlowRequestDoesNotHoldOtherConnections) {
  Start();
  std::promise<void> release;
  slow_release = release.get_future().share();

  Client slow(port_);
  slow.Send(Http("GET", "/slow"));
  ASSERT_TRUE(SlowRunning(1));
  // The slow action is running; another connection is served meanwhile.
  EXPECT_EQ(Get(Http("GET", "/cmd")).result_int(), 200);
  release.set_value();
  auto res = slow.Read();
  EXPECT_EQ(res.body(), "slow done");
}

TEST_F(WebServerTest, ShutdownAnswersTheRequestInProgress) {
  Start();
  std::promise<void> release;
  slow_release = release.get_future().share();

  Client slow(port_);
  slow.Send(Http("GET", "/slow"));
  ASSERT_TRUE(SlowRunning(1));
  // Called while the action is still held and on the same thread that releases it, so Shutdown
  // must not wait for running requests. TearDown calls it once more, so a repeated call has to be
  // harmless.
  server_->Shutdown();
  release.set_value();
  auto res = slow.Read();
  EXPECT_EQ(res.body(), "slow done");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(slow.ClosedByPeer());
}

TEST_F(WebServerTest, ShutdownEndsIdleConnections) {
  Start();
  Client idle(port_);
  // The full round trip makes sure the connection has been accepted and is now idle, not still
  // waiting in the listen queue.
  EXPECT_EQ(idle.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
  Stop();  // bounded: Serve returns although the connection is kept alive
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST_F(WebServerTest, MalformedRequestsAndBusyPorts) {
  Start();
  EXPECT_EQ(Get("GET /cmd HTTP/1.1\r\nHost t\r\n\r\n").result_int(), 400);
  // A bad escape in the path is refused, unlike one in a GET's query, which is only left out of
  // the fields.
  EXPECT_EQ(Get(Http("GET", "/c%zzmd")).result_int(), 400);
  std::string big_header = "X-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n";
  EXPECT_EQ(Get(Http("GET", "/cmd", big_header)).result_int(), 431);

  CaptureLog();
  Settings s;
  s.address = "127.0.0.1";
  // The first server still holds this port, so binding must fail and the error has to name both
  // the step and the address.
  s.port = port_;
  Server second(s, router_);
  Error err = second.ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("bind"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << err.Text();
  // "Running on" comes only once the address is bound.
  EXPECT_TRUE(Log().empty());
}

TEST_F(WebServerTest, OversizedRequestPartsGet431AndTheServerGoesOn) {
  Start();
  std::string many_fields;
  // Each field is about 1 KB and fine by itself; the 80 together make 80710 bytes, so only the
  // limit on the whole header can refuse them.
  for (int i = 0; i < 80; ++i) {
    many_fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"header value of 65,534 bytes",
       Http("GET", "/", "X-Big: " + std::string(65534, 'v') + "\r\n")},
      {"header name of 70,000 bytes", Http("GET", "/", std::string(70000, 'n') + ": v\r\n")},
      {"field past the field limit",
       Http("GET", "/cmd", "X-Big: " + std::string(kMaxFieldBytes, 'v') + "\r\n")},
      {"request line", Http("GET", "/cmd?q=" + std::string(kMaxRequestLineBytes, 'q'))},
      {"header block of small fields", Http("GET", "/cmd", many_fields)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    auto res = client.Roundtrip(c.request);
    EXPECT_EQ(res.result_int(), 431);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.ClosedByPeer());
    // Sent on a new connection, since the refused one has been closed.
    EXPECT_EQ(Get(Http("GET", "/cmd")).result_int(), 200);
  }
  // Just within the field limit.
  std::string field = "X-Big: " + std::string(kMaxFieldBytes - 5, 'v') + "\r\n";
  EXPECT_EQ(Get(Http("GET", "/cmd", field)).result_int(), 200);
}

TEST_F(WebServerTest, HeaderAndBodyMustArriveWithinTheirDeadlinesHoweverSteadily) {
  Settings s;
  s.copy_request_body = true;
  // Far below the 10 s of kWait, so a connection that ends early was ended by the deadline and not
  // by the idle time-out.
  s.header_timeout = std::chrono::milliseconds(300);
  s.body_timeout = std::chrono::milliseconds(300);
  Start(s);  // the idle time-out is kWait
  const struct {
    const char* part;
    const char* start;
  } cases[] = {
      {"header", "GET /cmd HTTP/1.1\r\nX-Slow: "},
      {"body", "POST /cmd HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    Client client(port_);
    client.Send(c.start);
    // A byte every 20 ms keeps the idle time-out away; only the deadline can end this.
    bool open = true;
    // Gives up after kWait if the server never closes. At one byte per 20 ms the declared body of
    // 100000 bytes would take 2000 s, so the request can't complete in that time.
    for (auto until = std::chrono::steady_clock::now() + kWait;
         open && std::chrono::steady_clock::now() < until;) {
      open = client.Trickle(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(open);
  }
  EXPECT_EQ(Get(Http("POST", "/cmd", "", "body")).result_int(), 200);
}

// Linux keeps one directory per thread of the process under /proc/self/task, so counting the
// entries counts the threads.
int ThreadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Sets the soft descriptor limit for the test's length.
class DescriptorLimit {
 public:
  // false when the hard limit is below `n`.
  bool Set(rlim_t n) {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_max < n) return false;
    // Saved on the first call only, so a second Set doesn't replace the original limit with the
    // one set before.
    if (!saved_) saved_ = now;
    // Only the soft limit changes. The hard one stays, so the destructor can raise the soft limit
    // again without special rights.
    now.rlim_cur = n;
    return ::setrlimit(RLIMIT_NOFILE, &now) == 0;
  }
  ~DescriptorLimit() {
    if (saved_) ::setrlimit(RLIMIT_NOFILE, &*saved_);
  }

 private:
  std::optional<rlimit> saved_;
};

TEST_F(WebServerTest, TricklingConnectionsHoldNoThread) {
  constexpr int kConnections = 600;
  DescriptorLimit limit;
  // Both ends of each connection live in this process, which makes two descriptors for each of the
  // 600, plus 200 for everything else: 1400.
  if (!limit.Set(2 * kConnections + 200)) GTEST_SKIP() << "descriptor limit too low";
  Settings s;
  // All these connections come from one address; with a cap, most would be closed and the thread
  // count would prove nothing.
  s.conn_per_source = 0;
  Start(s);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Connected()) << i;
    clients.back()->Send("GET /cmd HTTP/1.1\r\nX-Slow: ");
  }
  for (auto& c : clients) c->Send("x");
  // Accepts go in order: a request answered after them means every one of them was taken.
  EXPECT_EQ(Get(Http("GET", "/cmd")).result_int(), 200);
  // One thread per connection would give more than 600, so the bound leaves ample room for the
  // server's own threads.
  EXPECT_LT(ThreadCount(), 100);
}

TEST_F(WebServerTest, ConnectionsPerSourceAreCappedOldestIdleFirst) {
  Settings s;
  s.conn_per_source = 2;
  Start(s);
  Client a(port_), b(port_);
  EXPECT_EQ(a.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
  EXPECT_EQ(b.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
  // Another address has a cap of its own.
  Client other(Client::Later{});
  // The source address has to be bound before connecting, which is why this client is created
  // unconnected.
  other.BindSource("127.0.0.2");
  ASSERT_TRUE(other.Connect(port_));
  EXPECT_EQ(other.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
  // a is used before b here, so a is the one that has been idle longest when the third connection
  // arrives.
  EXPECT_EQ(a.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
  EXPECT_EQ(b.Roundtrip(Http("GET", "/cmd")).result_int(), 200);

  // A third from the same address: the oldest idle one gives way.
  Client c(port_);
  EXPECT_EQ(c.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_EQ(b.Roundtrip(Http("GET", "/cmd")).result_int(), 200);

  // While both run a request, the newcomer is the one refused.
  std::promise<void> release;
  slow_release = release.get_future().share();
  b.Send(Http("GET", "/slow"));
  c.Send(Http("GET", "/slow"));
  ASSERT_TRUE(SlowRunning(2));
  Client d(port_);
  // Neither b nor c is idle, so there is nothing to close in exchange and the new connection is
  // dropped without a reply.
  EXPECT_TRUE(d.ClosedByPeer());
  release.set_value();
  EXPECT_EQ(b.Read().body(), "slow done");
  EXPECT_EQ(c.Read().body(), "slow done");
}

// Opens descriptors until none is left; they close with this object.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    // Runs until open fails, so the descriptor limit should be lowered first; otherwise the loop
    // goes on up to the process's usual limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

TEST_F(WebServerTest, OutOfDescriptorsIsAnErrorAndAcceptingResumesOnceTheyFree) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers check objects with descriptors of their own";
#endif
  DescriptorLimit limit;
  ASSERT_TRUE(limit.Set(256));
  {
    // Listening needs a new socket, which can't be had now; the failure must come back as an error
    // carrying the system's text.
    AllDescriptorsTaken full;
    Settings s;
    s.address = "127.0.0.1";
    s.port = 0;
    Server server(s, router_);
    Error err = server.Listen();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("Too many open files"), std::string::npos) << err.Text();
  }

  CaptureLog();
  Start();
  // Created while descriptors are still free, because connecting inside the block below must not
  // need a new one.
  Client client(Client::Later{});
  {
    AllDescriptorsTaken full;
    // The connection waits in the listen queue; the server can't take it and backs off.
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(WaitLog("http: Accept error: Too many open files"));
  }
  // The descriptors were freed at the end of the block. The reply shows that the waiting
  // connection was taken after all, without a new attempt by the client.
  EXPECT_EQ(client.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
}

TEST_F(WebServerTest, FaultsAtOnceKeepTheirEntriesTogether) {
  CaptureLog();
  Start();
  // Stays below the ten faults a second beyond which entries are only counted, so all eight can be
  // expected in full.
  constexpr int kFaults = 8;
  std::vector<std::future<unsigned>> statuses;
  for (int i = 0; i < kFaults; ++i) {
    statuses.push_back(
        std::async(std::launch::async, [this] { return Get(Http("GET", "/boom")).result_int(); }));
  }
  for (auto& status : statuses) EXPECT_EQ(status.get(), 500u);

  // Each fault: its url, its error, then its frames, before the next fault's url.
  std::vector<std::size_t> sizes;
  std::vector<std::string> log = Log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    // A url entry opens a new group and the error has to follow at once; all other entries add to
    // the group opened last. An entry before the first url fails the test.
    if (MessageOf(log[i]).starts_with("the request url is ")) {
      sizes.push_back(1);
      ASSERT_LT(i + 1, log.size());
      EXPECT_TRUE(MessageOf(log[i + 1]).starts_with("Handler crashed with error")) << log[i + 1];
    } else {
      ASSERT_FALSE(sizes.empty()) << log[i];
      ++sizes.back();
    }
  }
  ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kFaults));
  // The faults all take the same path and so have the same number of frames. Entries mixed between
  // faults would make the groups differ in size.
  for (std::size_t size : sizes) EXPECT_EQ(size, sizes[0]);
}

TEST_F(WebServerTest, FaultsBeyondTenASecondAreCountedNotWritten) {
  CaptureLog();
  Start();
  constexpr int kBurst = 25;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(Get(Http("GET", "/boom")).result_int(), 500u);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // A second later the next fault is written whole, after the count of those left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Get(Http("GET", "/boom")).result_int(), 500u);

  int written = 0;
  std::uint64_t left_out = 0;
  for (const std::string& line : Log()) {
    const std::string message = MessageOf(line);
    if (message.starts_with("the request url is ")) ++written;
    if (message.find(" faults left out of the log") != std::string::npos) {
      // stoull reads the digits at the start of the message and stops at the first other
      // character, so "15 faults left out of the log" adds 15.
      left_out += std::stoull(message);
    }
  }
  // The burst touched at most one window more than it lasted whole seconds, and one more may have
  // been open already; each writes at most 10.
  EXPECT_LE(written, 10 * (seconds + 2) + 1);
  // Nothing may be lost: each of the 26 faults is either written or part of a count.
  EXPECT_EQ(written + static_cast<int>(left_out), kBurst + 1);
  if (seconds == 0) {
    // Only a burst shorter than a second has a sure minimum: at most 20 of the 25 can be written,
    // so at least 5 are left out.
    EXPECT_GE(left_out, static_cast<std::uint64_t>(kBurst - 20));
  }
}

TEST_F(WebServerTest, EmptyAddressListensOnIPv4AndIPv6) {
  Start({}, "");
  Client v4(port_);
  ASSERT_TRUE(v4.Connected());
  EXPECT_EQ(v4.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
  // The same port number has to serve both families. A machine without an IPv6 loopback can't
  // check this half, so it is skipped rather than failed.
  Client v6(port_, /*ipv6=*/true);
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(v6.Roundtrip(Http("GET", "/cmd")).result_int(), 200);
}

TEST(WebRouterTest, MappingsAndHeaders) {
  Router r;
  // A mapping needs a method list before the colon, and the next line shows that an unknown method
  // name is refused too. Neither failed call stops "/a" from being added afterwards.
  EXPECT_THROW(r.Add<Echo>("/a", "Show", &Echo::Show), std::invalid_argument);
  EXPECT_THROW(r.Add<Echo>("/a", "brew:Show", &Echo::Show), std::invalid_argument);
  r.Add<Echo>("/a", "get,post:Show", &Echo::Show);
  const Route* route = r.Find("/a");
  ASSERT_NE(route, nullptr);
  // Methods may be written in lower case, separated by commas; the route stores them in upper case
  // and in the order given.
  EXPECT_EQ(route->methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(route->action_name, "Show");

  // Methods outside a mapping run the base operation.
  RequestData data;
  data.method = "PUT";
  // The same name twice in different case: the lookup ignores case and returns the first value,
  // "1".
  data.headers = {{"ZVQ-TS", "1"}, {"zvq-ts", "2"}};
  Context ctx(platform::web::Request(data), "prod");
  // PUT is not in the "get,post" mapping, so Show isn't run and the base operation sets 405. No
  // server or socket is involved.
  RunController(*route, ctx);
  EXPECT_EQ(ctx.Output().Status(), 405u);
  EXPECT_EQ(ctx.Input().Header("Zvq-Ts"), "1");
  EXPECT_EQ(ctx.Input().Header("ZVQ-AUTH"), "");
}

}  // namespace
}  // namespace platform::web
