#include "reference_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bench_support {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHandover = std::chrono::seconds(5);
// Hand-over deadlines fall on this grid, rounded down, so that those of
// connections that end close together expire in one wake-up.
constexpr auto kHandoverGrid = std::chrono::milliseconds(8);
constexpr std::size_t kBuffer = 16 * 1024;

// Buffers of kBuffer bytes, taken while a direction holds bytes and given
// back once it has sent them: an idle connection holds none, and taking one
// costs no allocation in steady state.
class BufferList {
 public:
  char* Get() {
    if (free_.empty()) return static_cast<char*>(std::malloc(kBuffer));
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Put(char* b) {
    if (free_.size() < 1024) {
      free_.push_back(b);
    } else {
      std::free(b);
    }
  }

 private:
  std::vector<char*> free_;
};
BufferList buffers;

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  _exit(1);
}

struct Conn;

// One socket of a connection, as epoll last reported it.
struct Side {
  Conn* conn;
  int fd = -1;
  bool readable = false;  // bytes or an end may be waiting
  bool writable = false;
  bool ended = false;  // the peer's end has arrived (after any bytes before it)
};

// Bytes read from one side that the other has not taken yet.
struct Pipe {
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Drop(); }
  void Take() {
    if (data == nullptr) data = buffers.Get();
  }
  void Drop() {
    if (data != nullptr) buffers.Put(data);
    data = nullptr;
    begin = end = 0;
  }
  char* data = nullptr;  // kBuffer bytes while any are held
  std::size_t begin = 0, end = 0;
  bool ended = false;  // its source ended
  bool Done() const { return ended && begin == end; }
};

struct Conn {
  explicit Conn(std::uint64_t i) : id(i) {}
  std::uint64_t id;
  enum { kAddress, kConnecting, kRelaying } state = kAddress;
  bool closed = false;
  bool held = false;  // on the hand-over queue
  Side client{this}, target{this};
  Pipe up, down;
};

// The target's address at the start of `p`: its length, 0 while incomplete,
// -1 when it is of a kind this relay doesn't serve.
int ParseTarget(const Pipe& p, sockaddr_storage& to, socklen_t& len) {
  const std::size_t have = p.end;
  if (have < 1) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(p.data);
  if (b[0] == 1) {
    if (have < 7) return 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    *in = sockaddr_in{};
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, b + 1, 4);
    std::memcpy(&in->sin_port, b + 5, 2);
    len = sizeof *in;
    return 7;
  }
  if (b[0] == 4) {
    if (have < 19) return 0;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    *in6 = sockaddr_in6{};
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, b + 1, 16);
    std::memcpy(&in6->sin6_port, b + 17, 2);
    len = sizeof *in6;
    return 19;
  }
  return -1;
}

class Relay {
 public:
  explicit Relay(unsigned short port) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ep_ < 0 || listener_ < 0) Fail("reference relay: socket");
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted sockets inherit it.
    setsockopt(listener_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener_, SOMAXCONN) != 0) {
      Fail("reference relay: listen");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &ev) != 0) Fail("reference relay: epoll_ctl");
  }

  [[noreturn]] void Run() {
    epoll_event events[256];
    for (;;) {
      int timeout = -1;
      if (!handovers_.empty()) {
        const auto wait = handovers_.front().first - Clock::now();
        timeout = std::max<int>(
            0, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      }
      const int n = epoll_wait(ep_, events, 256, timeout);
      if (n < 0 && errno != EINTR) Fail("reference relay: epoll_wait");
      for (int i = 0; i < n; ++i) {
        auto* side = static_cast<Side*>(events[i].data.ptr);
        if (side == nullptr) {
          Accept();
          continue;
        }
        Conn& c = *side->conn;
        if (c.closed) continue;
        const std::uint32_t e = events[i].events;
        if (e & EPOLLERR) {
          Close(c);
          continue;
        }
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) side->readable = true;
        if (e & (EPOLLRDHUP | EPOLLHUP)) side->ended = true;
        if (e & EPOLLOUT) side->writable = true;
        Pump(c);
      }
      ExpireHandovers();
      closed_.clear();
    }
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // drained, or out of descriptors: the next readiness retries
      auto c = std::make_unique<Conn>(next_id_++);
      c->client.fd = fd;
      if (!Register(c->client)) {
        close(fd);
        continue;
      }
      conns_.emplace(c->id, std::move(c));
    }
  }

  bool Register(Side& s) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &s;
    return epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) == 0;
  }

  // Moves whatever can move now; closes the connection when it is over.
  void Pump(Conn& c) {
    if (c.state == Conn::kAddress) {
      if (!ReadAddress(c)) return Close(c);
      if (c.state == Conn::kAddress) return;
    }
    if (c.state == Conn::kConnecting) {
      if (!c.target.writable) return;
      c.state = Conn::kRelaying;
    }
    if (!Move(c.client, c.up, c.target) || !Move(c.target, c.down, c.client)) return Close(c);
    if (c.up.Done() && c.down.Done()) return Close(c);
    if ((c.up.Done() || c.down.Done()) && !c.held) {
      c.held = true;
      const auto at = (Clock::now() + kHandover).time_since_epoch();
      handovers_.emplace_back(Clock::time_point(at - at % kHandoverGrid), c.id);
    }
  }

  // Reads the target's address and starts the connection to it; false when
  // the connection is to close.
  bool ReadAddress(Conn& c) {
    while (c.client.readable) {
      if (!Receive(c.client, c.up)) return false;
      sockaddr_storage to{};
      socklen_t len = 0;
      const int used = ParseTarget(c.up, to, len);
      if (used < 0 || (used == 0 && (c.up.ended || c.up.end == kBuffer))) return false;
      if (used == 0) continue;
      c.up.begin = std::size_t(used);
      if (c.up.begin == c.up.end) c.up.Drop();
      c.target.fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.target.fd < 0) return false;
      const int on = 1;
      setsockopt(c.target.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (connect(c.target.fd, reinterpret_cast<sockaddr*>(&to), len) != 0 &&
          errno != EINPROGRESS) {
        return false;
      }
      c.state = Conn::kConnecting;
      return Register(c.target);
    }
    return true;
  }

  // One receive from `from` into the free end of `p`; false on an error.
  static bool Receive(Side& from, Pipe& p) {
    p.Take();
    const std::size_t room = kBuffer - p.end;
    const ssize_t n = recv(from.fd, p.data + p.end, room, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      from.readable = false;
      if (p.end == 0) p.Drop();
      return true;
    }
    if (n == 0) {
      p.ended = true;
      from.readable = false;
      if (p.end == 0) p.Drop();
      return true;
    }
    p.end += std::size_t(n);
    // A short receive took all there was; what comes later is a new edge.
    // An end already reported must still be read, though: no edge follows.
    if (std::size_t(n) < room && !from.ended) from.readable = false;
    return true;
  }

  // Sends `p` on to `to` and refills it from `from` until either would wait.
  static bool Move(Side& from, Pipe& p, Side& to) {
    for (;;) {
      if (p.begin < p.end) {
        if (!to.writable) return true;
        const ssize_t n = send(to.fd, p.data + p.begin, p.end - p.begin, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
          to.writable = false;
          return true;
        }
        p.begin += std::size_t(n);
        if (p.begin < p.end) {
          to.writable = false;  // the socket's buffer is full
          return true;
        }
        p.Drop();
      }
      if (p.ended || !from.readable) return true;
      if (!Receive(from, p)) return false;
    }
  }

  void Close(Conn& c) {
    c.closed = true;
    close(c.client.fd);
    if (c.target.fd >= 0) close(c.target.fd);
    // Freed after this round of events, which may still name it.
    auto it = conns_.find(c.id);
    closed_.push_back(std::move(it->second));
    conns_.erase(it);
  }

  void ExpireHandovers() {
    const auto now = Clock::now();
    while (!handovers_.empty() && handovers_.front().first <= now) {
      auto it = conns_.find(handovers_.front().second);
      handovers_.pop_front();
      if (it != conns_.end()) Close(*it->second);
    }
  }

  int ep_ = -1, listener_ = -1;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> closed_;
  // Hand-over deadlines, in the order they fall (each is now plus the same time).
  std::deque<std::pair<Clock::time_point, std::uint64_t>> handovers_;
};

}  // namespace

void RunReferenceRelay(unsigned short port) {
  Relay relay(port);
  relay.Run();
}

}  // namespace bench_support
