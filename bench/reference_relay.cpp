#include "reference_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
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

// Buffers of one size, taken while a direction holds bytes and given back
// once it has sent them: an idle connection holds none, and taking one costs
// no allocation in steady state.
class BufferList {
 public:
  explicit BufferList(std::size_t size) : size_(size) {}
  std::size_t Size() const { return size_; }
  char* Get() {
    if (free_.empty()) return static_cast<char*>(std::malloc(size_));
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
  std::size_t size_;
  std::vector<char*> free_;
};
BufferList buffers(kBuffer);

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

// Bytes read from one side that the other has not taken yet, in a buffer
// of `list`'s.
struct Pipe {
  explicit Pipe(BufferList& list = buffers) : list_(&list) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Drop(); }
  void Take() {
    if (data == nullptr) data = list_->Get();
  }
  void Drop() {
    if (data != nullptr) list_->Put(data);
    data = nullptr;
    begin = end = 0;
  }
  char* data = nullptr;  // a buffer while any bytes are held
  std::size_t begin = 0, end = 0;
  bool ended = false;  // its source ended
  bool Done() const { return ended && begin == end; }
  std::size_t Capacity() const { return list_->Size(); }

 private:
  BufferList* list_;
};

// ---- the protocol's crypto, for the lean server's client side

constexpr std::size_t kKey = 32, kSalt = 32, kTag = 16, kNonce = 12;
constexpr std::size_t kMaxPayload = 0x3FFF;
constexpr std::size_t kSealedHeader = 2 + kTag;
constexpr std::size_t kNoLength = SIZE_MAX;
// Holds a whole sealed chunk of the largest size and what came behind it.
constexpr std::size_t kSealedBuffer = 2 * kBuffer;
BufferList sealed_buffers(kSealedBuffer);

// SHA-1's own interface: its state is a plain struct, so a key's pads are
// hashed once and copied for each message, with no allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class HmacSha1 {
 public:
  HmacSha1(const unsigned char* key, std::size_t n) {
    unsigned char block[SHA_CBLOCK] = {};
    if (n > SHA_CBLOCK) {
      SHA1(key, n, block);
    } else {
      std::memcpy(block, key, n);
    }
    unsigned char pad[SHA_CBLOCK];
    for (std::size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, SHA_CBLOCK);
    for (std::size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, SHA_CBLOCK);
  }
  // The MAC of the parts one after another, into `out` (20 bytes).
  void Mac(std::initializer_list<std::pair<const void*, std::size_t>> parts,
           unsigned char* out) const {
    SHA_CTX c = inner_;
    for (const auto& [data, n] : parts) SHA1_Update(&c, data, n);
    unsigned char inner[SHA_DIGEST_LENGTH];
    SHA1_Final(inner, &c);
    c = outer_;
    SHA1_Update(&c, inner, sizeof inner);
    SHA1_Final(out, &c);
  }

 private:
  SHA_CTX inner_, outer_;
};
#pragma GCC diagnostic pop

// The subkey of a salt: HKDF-SHA1 of the key, with "ss-subkey" as its info.
void Subkey(const unsigned char* key, const unsigned char* salt, unsigned char* out) {
  unsigned char prk[SHA_DIGEST_LENGTH];
  HmacSha1(salt, kSalt).Mac({{key, kKey}}, prk);
  const HmacSha1 h(prk, sizeof prk);
  static const char info[] = "ss-subkey";
  const unsigned char one = 1, two = 2;
  unsigned char okm[2 * SHA_DIGEST_LENGTH];
  h.Mac({{info, sizeof info - 1}, {&one, 1}}, okm);
  h.Mac({{okm, SHA_DIGEST_LENGTH}, {info, sizeof info - 1}, {&two, 1}}, okm + SHA_DIGEST_LENGTH);
  std::memcpy(out, okm, kKey);
}

void Increment(unsigned char* nonce) {
  for (std::size_t i = 0; i < kNonce && ++nonce[i] == 0; ++i) {
  }
}

// AES-256-GCM under one subkey. Contexts are kept on a free list for each
// way (making one costs more than keying it).
class Aead {
 public:
  Aead(const unsigned char* subkey, bool seal) : seal_(seal) {
    static const EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    std::vector<EVP_CIPHER_CTX*>& pool = Pool(seal);
    if (!pool.empty()) {
      ctx_ = pool.back();
      pool.pop_back();
      ok_ = EVP_CipherInit_ex2(ctx_, nullptr, subkey, nullptr, seal, nullptr) == 1;
    } else {
      ctx_ = EVP_CIPHER_CTX_new();
      ok_ = ctx_ != nullptr && EVP_CipherInit_ex2(ctx_, aes, subkey, nullptr, seal, nullptr) == 1;
    }
  }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead() {
    if (ctx_ == nullptr) return;
    if (ok_ && Pool(seal_).size() < 1024) {
      Pool(seal_).push_back(ctx_);
    } else {
      EVP_CIPHER_CTX_free(ctx_);
    }
  }
  bool Ok() const { return ok_; }

  // `n` bytes at `in` sealed to `out`, the tag behind them; then the next nonce.
  bool Seal(unsigned char* nonce, const unsigned char* in, std::size_t n, unsigned char* out) {
    int len = 0;
    const bool ok = EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
                    (n == 0 || EVP_EncryptUpdate(ctx_, out, &len, in, int(n)) == 1) &&
                    EVP_EncryptFinal_ex(ctx_, out + n, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + n) == 1;
    Increment(nonce);
    return ok;
  }
  // `n` sealed bytes at `in` (the tag last) opened to `out`; then the next nonce.
  bool Open(unsigned char* nonce, const unsigned char* in, std::size_t n, unsigned char* out) {
    const std::size_t text = n - kTag;
    int len = 0;
    const bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag,
                                        const_cast<unsigned char*>(in + text)) == 1 &&
                    (text == 0 || EVP_DecryptUpdate(ctx_, out, &len, in, int(text)) == 1) &&
                    EVP_DecryptFinal_ex(ctx_, out + text, &len) == 1;
    Increment(nonce);
    return ok;
  }

 private:
  static std::vector<EVP_CIPHER_CTX*>& Pool(bool seal) {
    static std::vector<EVP_CIPHER_CTX*> pools[2];
    return pools[seal ? 1 : 0];
  }
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool seal_;
  bool ok_ = false;
};

// Salts seen: a Bloom filter of 2^24 bits, 4 probes from the salt's own
// random bytes, cleared after a million.
class SaltFilter {
 public:
  bool Seen(const unsigned char* salt) const {
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t bit = Probe(salt, i);
      if (!(bits_[bit / 64] >> (bit % 64) & 1)) return false;
    }
    return true;
  }
  void Add(const unsigned char* salt) {
    if (++count_ > 1000000) {
      std::fill(bits_.begin(), bits_.end(), 0);
      count_ = 1;
    }
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t bit = Probe(salt, i);
      bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }

 private:
  static constexpr std::uint32_t kBits = 1u << 24;
  static std::uint32_t Probe(const unsigned char* salt, int i) {
    std::uint32_t v;
    std::memcpy(&v, salt + 4 * i, 4);
    return v % kBits;
  }
  std::vector<std::uint64_t> bits_ = std::vector<std::uint64_t>(kBits / 64);
  std::size_t count_ = 0;
};

// The client's side of a lean server's connection.
struct Crypt {
  std::optional<Aead> opener, sealer;
  unsigned char open_nonce[kNonce] = {}, seal_nonce[kNonce] = {};
  unsigned char salt[kSalt] = {};  // the client's: recorded once a chunk opens
  bool salt_recorded = false;
  // The payload length of the chunk at `in.begin` once its sealed length
  // has opened (its bytes stay in place); kNoLength before.
  std::size_t length = kNoLength;
  Pipe in{sealed_buffers};  // received from the client, not yet opened
};

struct Conn {
  explicit Conn(std::uint64_t i) : id(i) {}
  std::uint64_t id;
  enum { kAddress, kConnecting, kRelaying } state = kAddress;
  bool closed = false;
  bool held = false;  // on the hand-over queue
  Side client{this}, target{this};
  Pipe up, down;
  sockaddr_storage peer{};       // the client's address
  std::unique_ptr<Crypt> crypt;  // the lean server's
};

// "host:port", an IPv6 host in brackets.
std::string AddressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "";
  char text[INET6_ADDRSTRLEN + 16];
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "[%s]:%u", host, unsigned{ntohs(in6->sin6_port)});
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%u", host, unsigned{ntohs(in->sin_port)});
  }
  return text;
}

// Appends "YYYY/MM/DD hh:mm:ss.mmm " for now; the date and time are
// formatted once a second.
void AppendStamp(std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  static time_t second = -1;
  static char text[32];
  if (now.tv_sec != second) {
    tm t{};
    localtime_r(&now.tv_sec, &t);
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &t);
    second = now.tv_sec;
  }
  char ms[16];
  std::snprintf(ms, sizeof ms, ".%03d ", int(now.tv_nsec / 1000000));
  out += text;
  out += ms;
}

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
  // With a password, the lean server.
  Relay(unsigned short port, const char* password) {
    if (password != nullptr) {
      lean_ = true;
      // The key from the password, as the protocol derives it: MD5 of the
      // password, then MD5 of that and the password.
      const std::size_t n = std::strlen(password);
      unsigned int len = 0;
      EVP_Digest(password, n, key_, &len, EVP_md5(), nullptr);
      std::string second(reinterpret_cast<const char*>(key_), 16);
      second += password;
      EVP_Digest(second.data(), second.size(), key_ + 16, &len, EVP_md5(), nullptr);
    }
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ep_ < 0 || listener_ < 0) Fail("reference relay: socket");
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted sockets inherit them.
    SetOptions(listener_);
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
        timeout = std::max<int>(0, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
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
      FlushLog();
    }
  }

 private:
  // What a refill of a direction's pipe did.
  enum class Fill {
    kMoved,   // bytes, an end, or a change of state: look again
    kIdle,    // nothing until the next event
    kFailed,  // the connection is to close
  };
  // What opening the next chunk of the client's bytes did.
  enum class Opened { kChunk, kMore, kNoRoom, kFailed };

  void Accept() {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors, the listener would report the same client at
        // every wait: it waits until a connection has closed.
        if (errno == EMFILE || errno == ENFILE) Listen(false);
        return;
      }
      auto c = std::make_unique<Conn>(next_id_++);
      c->client.fd = fd;
      c->peer = peer;
      if (lean_) c->crypt = std::make_unique<Crypt>();
      if (!Register(c->client)) {
        close(fd);
        continue;
      }
      conns_.emplace(c->id, std::move(c));
    }
  }

  // Nagle's algorithm off; for the lean server also keep-alive with a
  // 15-second idle time and probe interval, as the servers keep every
  // relayed connection.
  void SetOptions(int fd) const {
    const int on = 1, period = 15;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!lean_) return;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  }

  void Listen(bool on) {
    if (listening_ == on) return;
    epoll_event ev{};
    ev.events = on ? std::uint32_t{EPOLLIN} : 0u;
    ev.data.ptr = nullptr;
    if (epoll_ctl(ep_, EPOLL_CTL_MOD, listener_, &ev) != 0) Fail("reference relay: epoll_ctl");
    listening_ = on;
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
    if (!Move(c, true) || !Move(c, false)) return Close(c);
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
    for (;;) {
      const Fill f = Refill(c, true);
      if (f == Fill::kFailed) return false;
      sockaddr_storage to{};
      socklen_t len = 0;
      const int used = ParseTarget(c.up, to, len);
      if (used < 0 || (used == 0 && (c.up.ended || c.up.end == kBuffer))) return false;
      if (used == 0) {
        if (f == Fill::kIdle) return true;
        continue;
      }
      c.up.begin = std::size_t(used);
      if (c.up.begin == c.up.end) c.up.Drop();
      c.target.fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.target.fd < 0) return false;
      SetOptions(c.target.fd);
      if (connect(c.target.fd, reinterpret_cast<sockaddr*>(&to), len) != 0 &&
          errno != EINPROGRESS) {
        return false;
      }
      c.state = Conn::kConnecting;
      if (lean_) Record(c, to);
      return Register(c.target);
    }
  }

  // The lean server's log line and access record of a connection.
  void Record(const Conn& c, const sockaddr_storage& to) {
    std::string client = AddressText(c.peer), target = AddressText(to);
    AppendStamp(log_);
    log_ += "proxy ";
    log_ += client;
    log_ += " <-> ";
    log_ += target;
    log_ += '\n';
    if (records_.size() >= 100000) records_.clear();
    records_.push_back({std::move(client), std::move(target), std::chrono::system_clock::now()});
  }

  void FlushLog() {
    if (log_.empty()) return;
    if (write(2, log_.data(), log_.size()) < 0) {
      // The log is lost; the relay goes on.
    }
    log_.clear();
  }

  // One receive from `from` into the free end of `p`, what it holds moved
  // to the front first; false on an error.
  static bool Receive(Side& from, Pipe& p) {
    if (p.begin > 0) {
      std::memmove(p.data, p.data + p.begin, p.end - p.begin);
      p.end -= p.begin;
      p.begin = 0;
    }
    p.Take();
    const std::size_t room = p.Capacity() - p.end;
    const ssize_t n = recv(from.fd, p.data + p.end, room, 0);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (n == 0) p.ended = true;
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

  // Refills a direction's pipe (empty but for an address being read) from
  // its source: a plain receive, or for the lean server the client's chunks
  // opened, or the target's bytes sealed.
  Fill Refill(Conn& c, bool up) {
    if (lean_) return up ? OpenClient(c) : SealTarget(c);
    Side& from = up ? c.client : c.target;
    if (!from.readable) return Fill::kIdle;
    return Receive(from, up ? c.up : c.down) ? Fill::kMoved : Fill::kFailed;
  }

  // Sends a direction's pipe on and refills it until either would wait.
  bool Move(Conn& c, bool up) {
    Pipe& p = up ? c.up : c.down;
    Side& to = up ? c.target : c.client;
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
      if (p.ended) return true;
      switch (Refill(c, up)) {
        case Fill::kFailed:
          return false;
        case Fill::kIdle:
          return true;
        case Fill::kMoved:
          break;
      }
    }
  }

  // The client's chunks, opened into the up pipe as far as it has room.
  Fill OpenClient(Conn& c) {
    Crypt& k = *c.crypt;
    bool opened = false;
    for (;;) {
      switch (OpenChunk(c)) {
        case Opened::kChunk:
          opened = true;
          continue;
        case Opened::kFailed:
          return Fill::kFailed;
        case Opened::kNoRoom:
          // Only an address that doesn't fit leaves no room before a send.
          if (opened) return Fill::kMoved;
          return c.state == Conn::kAddress ? Fill::kFailed : Fill::kIdle;
        case Opened::kMore:
          break;
      }
      if (opened) return Fill::kMoved;
      if (k.in.ended) {
        // An end between chunks is clean; inside a salt or a chunk it isn't.
        if (k.in.begin != k.in.end || k.length != kNoLength) return Fill::kFailed;
        c.up.ended = true;
        return Fill::kMoved;
      }
      if (!c.client.readable) return Fill::kIdle;
      if (!Receive(c.client, k.in)) return Fill::kFailed;
    }
  }

  // Opens the next chunk of the client's bytes into the up pipe.
  Opened OpenChunk(Conn& c) {
    Crypt& k = *c.crypt;
    Pipe& p = k.in;
    auto* in = reinterpret_cast<unsigned char*>(p.data);
    if (!k.opener) {
      if (p.end - p.begin < kSalt) return Opened::kMore;
      std::memcpy(k.salt, in + p.begin, kSalt);
      if (salts_.Seen(k.salt)) return Opened::kFailed;
      unsigned char subkey[kKey];
      Subkey(key_, k.salt, subkey);
      k.opener.emplace(subkey, false);
      if (!k.opener->Ok()) return Opened::kFailed;
      p.begin += kSalt;
    }
    if (k.length == kNoLength) {
      if (p.end - p.begin < kSealedHeader) return Opened::kMore;
      unsigned char length[2];
      if (!k.opener->Open(k.open_nonce, in + p.begin, kSealedHeader, length)) {
        return Opened::kFailed;
      }
      k.length = (std::size_t{length[0]} << 8 | length[1]) & kMaxPayload;
    }
    if (p.end - p.begin < kSealedHeader + k.length + kTag) return Opened::kMore;
    if (kBuffer - c.up.end < k.length) return Opened::kNoRoom;
    c.up.Take();
    if (!k.opener->Open(k.open_nonce, in + p.begin + kSealedHeader, k.length + kTag,
                        reinterpret_cast<unsigned char*>(c.up.data + c.up.end))) {
      return Opened::kFailed;
    }
    c.up.end += k.length;
    p.begin += kSealedHeader + k.length + kTag;
    k.length = kNoLength;
    // A stream that opens is genuine: its salt now counts as seen.
    if (!k.salt_recorded) {
      salts_.Add(k.salt);
      k.salt_recorded = true;
    }
    if (p.begin == p.end) p.Drop();
    return Opened::kChunk;
  }

  // One receive of the target's bytes, sealed as a chunk into the empty
  // down pipe, behind this side's salt on the first.
  Fill SealTarget(Conn& c) {
    if (!c.target.readable) return Fill::kIdle;
    Crypt& k = *c.crypt;
    Pipe& p = c.down;
    p.Take();
    auto* out = reinterpret_cast<unsigned char*>(p.data);
    std::size_t at = 0;
    if (!k.sealer) {
      unsigned char subkey[kKey];
      if (RAND_bytes(out, kSalt) != 1) return Fill::kFailed;
      Subkey(key_, out, subkey);
      k.sealer.emplace(subkey, true);
      if (!k.sealer->Ok()) return Fill::kFailed;
      at = kSalt;
    }
    static unsigned char plain[kMaxPayload];
    const std::size_t room = std::min(kMaxPayload, kBuffer - at - kSealedHeader - kTag);
    const ssize_t n = recv(c.target.fd, plain, room, 0);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fill::kFailed;
      if (n == 0) p.ended = true;
      c.target.readable = false;
      p.end = at;
      if (at == 0) p.Drop();
      return Fill::kMoved;
    }
    const unsigned char length[2] = {static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n)};
    if (!k.sealer->Seal(k.seal_nonce, length, 2, out + at) ||
        !k.sealer->Seal(k.seal_nonce, plain, std::size_t(n), out + at + kSealedHeader)) {
      return Fill::kFailed;
    }
    p.end = at + kSealedHeader + std::size_t(n) + kTag;
    if (std::size_t(n) < room && !c.target.ended) c.target.readable = false;
    return Fill::kMoved;
  }

  void Close(Conn& c) {
    c.closed = true;
    close(c.client.fd);
    if (c.target.fd >= 0) close(c.target.fd);
    // Freed after this round of events, which may still name it.
    auto it = conns_.find(c.id);
    closed_.push_back(std::move(it->second));
    conns_.erase(it);
    Listen(true);
  }

  void ExpireHandovers() {
    const auto now = Clock::now();
    while (!handovers_.empty() && handovers_.front().first <= now) {
      auto it = conns_.find(handovers_.front().second);
      handovers_.pop_front();
      if (it != conns_.end()) Close(*it->second);
    }
  }

  struct AccessRecord {
    std::string client, target;
    std::chrono::system_clock::time_point at;
  };

  int ep_ = -1, listener_ = -1;
  bool listening_ = true;  // the listener's readiness is wanted
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> closed_;
  // Hand-over deadlines, in the order they fall (each is now plus the same time).
  std::deque<std::pair<Clock::time_point, std::uint64_t>> handovers_;
  // The lean server's.
  bool lean_ = false;
  unsigned char key_[kKey] = {};
  SaltFilter salts_;
  std::string log_;                    // lines of this round of events
  std::vector<AccessRecord> records_;  // as a server keeps them until it reports
};

}  // namespace

void RunReferenceRelay(unsigned short port) {
  Relay relay(port, nullptr);
  relay.Run();
}

void RunLeanServer(unsigned short port, const char* password) {
  Relay server(port, password);
  server.Run();
}

}  // namespace bench_support
