// Test support: a small blocking HTTP/1.1 client on a loopback TCP connection, for tests
// that drive a web server from outside. Every read and write gives up after kWait, so no
// test hangs on a server that stops answering. Not thread-safe: one client per thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace testing_support {

class HttpClient {
 public:
  static constexpr auto kWait = std::chrono::seconds(10);
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  struct Later {};  // the socket now, the connection on Connect

  explicit HttpClient(std::uint16_t port, bool ipv6 = false) : HttpClient(Later{}, ipv6) {
    Connect(port);
  }
  explicit HttpClient(Later, bool ipv6 = false) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~HttpClient() { ::close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // From the IPv4 loopback address `source` (loopback has all of 127/8) instead of 127.0.0.1.
  void BindSource(const char* source) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "can't bind " << source;
    }
  }

  // Connects to the loopback address of the client's family.
  bool Connect(std::uint16_t port) {
    if (ipv6_) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    return connected_;
  }

  bool Connected() const { return connected_; }

  // Sends one byte and waits `wait` for an answer; false once the server has closed (or
  // answered, which a trickling request never deserves).
  bool Trickle(std::chrono::milliseconds wait) {
    if (::send(fd_, "x", 1, MSG_NOSIGNAL) != 1 && errno != EINTR) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char c;
    return Recv(&c, 1) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Sends all of `bytes`; a failure of the test and false when the connection fails first.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One whole response (of a HEAD request with `head`); a failed read (time-out, close) gives
  // status 0.
  Response Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::system::error_code ec;
    boost::beast::http::read(*this, buffer_, parser, ec);
    if (ec) return {};
    return parser.release();
  }

  // One exchange; a failed connection, send or read gives status 0.
  Response Roundtrip(std::string_view request, bool head = false) {
    if (!connected_ || !Send(request)) return {};
    return Read(head);
  }

  // True when the server closed the connection (no more bytes within the wait).
  bool ClosedByPeer() {
    char c;
    return Recv(&c, 1) == 0;
  }

  // SyncReadStream for Beast.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    auto b = *boost::asio::buffer_sequence_begin(buffers);
    const ssize_t n = Recv(b.data(), b.size());
    if (n == 0) ec = boost::beast::http::error::end_of_stream;
    if (n < 0) ec = boost::system::error_code(errno, boost::system::system_category());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // A receive bounded by SO_RCVTIMEO. A signal ends such a receive with EINTR, even one that
  // the process ignores (a child's SIGCHLD, say); it is no answer of the server's.
  ssize_t Recv(void* data, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool ipv6_ = false;
  int fd_ = -1;
  bool connected_ = false;
  boost::beast::flat_buffer buffer_;
};

}  // namespace testing_support
