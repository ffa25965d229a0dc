/*
 * Runs a small HTTP server on a loopback port, one connection at a time on its own thread. Serve
 * accepts a connection and gives it to ServeOne, which reads one request, asks the handler for a
 * reply, records the request and then answers. The test's thread and the server's share the
 * handler, the request list and the stop flag under mu_, and cv_ wakes WaitFor after a new record.
 * The destructor raises the flag and joins the thread before it closes the listening socket, which
 * Serve is still polling until then.
 */
#include "support/fake_panel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testing_support {

FakePanel::FakePanel() {
  handler_ = [](const PanelRequest&) { return PanelReply{200, R"({"code":200})"}; };
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake panel: cannot listen");
  }
  socklen_t len = sizeof a;
  // Port 0 was bound, so the kernel chose one; getsockname is how the test learns it.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because Serve uses listen_fd_ and handler_ at once.
  thread_ = std::thread([this] { Serve(); });
}

FakePanel::~FakePanel() {
  {
    // The lock is released before join, as Serve needs it to see the flag.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  thread_.join();
  close(listen_fd_);
}

std::string FakePanel::Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakePanel::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

std::vector<PanelRequest> FakePanel::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<PanelRequest> FakePanel::RequestsTo(const std::string& path) {
  std::lock_guard lk(mu_);
  std::vector<PanelRequest> out;
  for (const auto& r : requests_) {
    // The size check keeps the subtraction from wrapping on a target shorter than `path`.
    if (r.target.size() >= path.size() &&
        r.target.compare(r.target.size() - path.size(), path.size(), path) == 0) {
      out.push_back(r);
    }
  }
  return out;
}

bool FakePanel::WaitFor(const std::string& path, size_t count, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // RequestsTo locks mu_ itself, so it must run before this loop takes the lock. A request
    // recorded between the two isn't lost: the wait ends after about 20 ms and the count is taken
    // again.
    if (RequestsTo(path).size() >= count) return true;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return RequestsTo(path).size() >= count;
}

void FakePanel::Serve() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to the stop flag when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ServeOne(fd);
    close(fd);
  }
}

// One request per connection (the reply says Connection: close); enough
// for a client that sends a request and reads the reply to its end.
void FakePanel::ServeOne(int fd) {
  std::string data;
  char buf[65536];
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string lower = data.substr(0, header_end);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      auto cl = lower.find("content-length:");
      if (cl != std::string::npos) content_length = std::stoul(lower.substr(cl + 15));
    }
    // 4 is the length of the "\r\n\r\n" that ends the head: a 100-byte head with a 20-byte body is
    // complete at 124 bytes.
    if (data.size() >= header_end + 4 + content_length) break;
  }
  if (header_end == std::string::npos) return;
  PanelRequest req;
  std::string head = data.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the target is the 7 - 4 - 1 = 2
  // characters from 5 on.
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace(name, value);
    }
    pos = e + 2;
  }
  req.body = data.substr(header_end + 4, content_length);
  Handler h;
  {
    std::lock_guard lk(mu_);
    // The handler is copied under the lock and called outside it, so it may itself call methods
    // that take mu_.
    h = handler_;
  }
  PanelReply reply = h(req);
  {
    std::lock_guard lk(mu_);
    // Recorded before the reply is written: a client that has its reply can rely on finding its
    // request in the list.
    requests_.push_back(req);
  }
  cv_.notify_all();
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " +
                    "application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + reply.body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace testing_support
