#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/http_server.h"

namespace platform {
namespace {

using testing_support::LoopbackHttpServer;

TEST(HttpClient, PostsBodyAndHeadersAndReadsAnyStatus) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request& req) {
    return LoopbackHttpServer::Reply(req.target == "/fail" ? 500 : 200, "echo:" + req.body);
  });
  HttpClient client;
  HttpResponse resp;
  const HttpError err = client.Post(
      server.Url("/ok?x=1"), {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Id", "7"}},
      R"({"a":1})", resp);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"(echo:{"a":1})");

  // A failure status is a reply like any other, body included.
  ASSERT_FALSE(client.Post(server.Url("/fail"), {}, "", resp));
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "echo:");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/ok?x=1");
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_EQ(first.Header("X-Id"), "7");
  EXPECT_EQ(first.Header("Expect"), "");
  bool empty_sent = false;
  for (const auto& [k, v] : first.headers) empty_sent |= (k == "X-Empty" && v.empty());
  EXPECT_TRUE(empty_sent);
}

// A reply that never ends is cut off at the client's limit and fails, naming it; one within
// the limit is read whole.
TEST(HttpClient, AReplyPastTheLimitIsCutOff) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<std::size_t> streamed{0};
  // Answers each request with a body that goes on until the client leaves.
  std::thread endless([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    const std::string chunk(16384, 'x');
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0) {
      ssize_t n;
      while ((n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0) streamed += n;
    }
    ::close(c);
  });
  HttpClient client({std::chrono::milliseconds(2000), std::chrono::milliseconds(20000)}, 65536);
  HttpResponse resp;
  const auto began = std::chrono::steady_clock::now();
  const HttpError err = client.Post(
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/users", {}, "", resp);
  endless.join();
  ::close(listener);
  EXPECT_EQ(err.Text(), "POST http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                            "/users: reply larger than 65536 bytes");
  EXPECT_FALSE(err.NotSent());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_LT(streamed.load(), std::size_t{16} << 20);

  LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply(200, std::string(65536, 'y'));
  });
  ASSERT_FALSE(client.Post(server.Url("/users"), {}, "", resp));
  EXPECT_EQ(resp.body.size(), 65536u);

  // A declared length past the limit fails the same, one byte past it too.
  LoopbackHttpServer long_one([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply(200, std::string(65537, 'z'));
  });
  EXPECT_EQ(client.Post(long_one.Url("/users"), {}, "", resp).Text(),
            "POST " + long_one.Url("/users") + ": reply larger than 65536 bytes");
}

TEST(HttpClient, ManyThreadsAtOnce) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request& req) {
    return LoopbackHttpServer::Reply(200, req.body);
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client;
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        HttpResponse resp;
        if (!client.Post(server.Url(), {}, body, resp) && resp.body == body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(HttpClient, TellsUnsentFromPossiblySent) {
  LoopbackHttpServer server(
      [](const LoopbackHttpServer::Request& req) -> std::optional<std::string> {
        if (req.target == "/hang") return std::nullopt;
        if (req.target == "/drop") return "";
        // Headers promise more body than comes before the connection closes.
        return std::string(
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
      });
  const HttpClient client({std::chrono::seconds(5), std::chrono::milliseconds(500)});
  struct Case {
    std::string url;
    bool not_sent;
  };
  const Case cases[] = {
      {"", true},
      {"tolvek/node/users", true},
      {"http://[::1/x", true},
      {"ftp://127.0.0.1/x", true},
      {"http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/x", true},
      {server.Url("/hang"), false},
      {server.Url("/drop"), false},
      {server.Url("/cut"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpResponse resp{42, "before"};
    const HttpError err = client.Post(c.url, {}, "{}", resp);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Text().empty());
    EXPECT_EQ(err.NotSent(), c.not_sent) << err.Text();
    EXPECT_EQ(resp.status, 42);
    EXPECT_EQ(resp.body, "before");
  }
}

TEST(HttpClient, ErrorTextLeavesOutCredentials) {
  const HttpClient client;
  HttpResponse resp;
  const HttpError err = client.Post(
      "http://user:secret@127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/x", {},
      "", resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace platform
