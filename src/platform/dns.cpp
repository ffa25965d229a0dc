#include "platform/dns.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/reactor.h"

namespace platform::dns {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

class DnsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "dns"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kNotFound:
        return "no such host";
      case Errc::kTimeout:
        return "i/o timeout";
      case Errc::kServerFailure:
        return "server misbehaving";
      case Errc::kUnreachable:
        return "connection refused";
      case Errc::kBadName:
        return "invalid name";
      case Errc::kFailed:
        return "resolver failure";
    }
    return "dns error " + std::to_string(ev);
  }
};

Errc FromAres(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return Errc::kNotFound;
    case ARES_ETIMEOUT:
      return Errc::kTimeout;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
      return Errc::kServerFailure;
    case ARES_ECONNREFUSED:
      return Errc::kUnreachable;
    case ARES_EBADNAME:
    case ARES_EBADSTR:
    case ARES_EBADQUERY:
      return Errc::kBadName;
    default:
      return Errc::kFailed;
  }
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const unsigned long p = std::stoul(std::string(text));
  return p >= 1 && p <= 65535;
}

// One entry of a server list: an address and an optional port.
bool ServerEntry(std::string_view e) {
  error_code ec;
  if (!e.empty() && e.front() == '[') {
    const auto close = e.find(']');
    if (close == std::string_view::npos) return false;
    asio::ip::make_address_v6(std::string(e.substr(1, close - 1)), ec);
    const std::string_view rest = e.substr(close + 1);
    return !ec && (rest.empty() || (rest.front() == ':' && ParsePort(rest.substr(1))));
  }
  const auto colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) != std::string_view::npos) {
    asio::ip::make_address_v6(std::string(e), ec);  // IPv6 without a port
    return !ec;
  }
  asio::ip::make_address_v4(std::string(e.substr(0, colon)), ec);
  return !ec && (colon == std::string_view::npos || ParsePort(e.substr(colon + 1)));
}

}  // namespace

const boost::system::error_category& Category() {
  static const DnsCategory category;
  return category;
}

boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

std::string ErrorText(std::string_view name, const boost::system::error_code& ec) {
  return "lookup " + std::string(name) + ": " + ec.message();
}

Outcome OutcomeOf(const boost::system::error_code& ec) {
  if (!ec) return Outcome::kOk;
  if (ec == Errc::kNotFound) return Outcome::kNotFound;
  if (ec == Errc::kTimeout) return Outcome::kTimeout;
  return Outcome::kError;
}

platform::Error CheckServers(std::string_view servers) {
  if (servers.empty()) return {};
  for (std::string_view rest = servers;;) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    if (!ServerEntry(entry)) {
      std::string text = "\"";
      text.append(entry).append("\" is not an IP address with an optional port");
      return platform::Error(std::move(text));
    }
    if (comma == std::string_view::npos) return {};
    rest = rest.substr(comma + 1);
  }
}

namespace detail {

// What a Lookup and the answer's handler share: the callback, until it has
// run or been cancelled.
struct Pending {
  Callback cb;
};

// One c-ares channel on one loop, and its cache. Handlers of its waits and
// time-outs hold it, so it outlives its Resolver until they have run;
// once shut, they do nothing.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor ex, const Options& options);
  ~Core() { Shut(); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Ends the channel: every query under way ends without a word, its
  // sockets go back to c-ares to close, the timer stops.
  void Shut();
  std::shared_ptr<Pending> Start(std::string_view name, Callback cb);

 private:
  // A socket of the channel, watched through the loop while c-ares wants it.
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex) : watch(ex) {}
    Descriptor watch;  // c-ares's descriptor, which c-ares closes
    bool want_read = false;
    bool want_write = false;
    bool reading = false;  // a wait is under way
    bool writing = false;
    bool open = true;  // still the channel's
  };
  // The argument of one ares_getaddrinfo call.
  struct Query {
    Core* core;
    std::shared_ptr<Pending> pending;
    std::string key;
  };
  struct Entry {
    std::string key;
    std::vector<asio::ip::address> addresses;
    Clock::time_point expiry;
  };

  static void SocketState(void* data, ares_socket_t fd, int readable, int writable);
  static void Done(void* arg, int status, int timeouts, ares_addrinfo* result);
  void Watch(const std::shared_ptr<Socket>& s);
  // `s` may be read or written (`kind`): c-ares does it.
  void Ready(const std::shared_ptr<Socket>& s, Descriptor::Kind kind);
  // Lets c-ares read or write what is ready and handle its time-outs.
  void Process(ares_socket_t read_fd, ares_socket_t write_fd);
  void ArmTimer();
  // Runs `p`'s callback with `a` from a handler of its own.
  void Post(std::shared_ptr<Pending> p, Answer a);
  const Entry* Cached(const std::string& key);
  void Keep(const std::string& key, const std::vector<asio::ip::address>& addresses,
            Clock::duration ttl);

  asio::any_io_executor ex_;
  const std::size_t cache_size_;
  const int flags_;  // of every ares_getaddrinfo call
  ares_channel channel_ = nullptr;
  std::unordered_map<ares_socket_t, std::shared_ptr<Socket>> sockets_;
  Timer timer_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> cache_;
};

Core::Core(asio::any_io_executor ex, const Options& options)
    : ex_(std::move(ex)),
      cache_size_(options.cache_size),
      flags_(options.hosts == Hosts::kEnvironment ? ARES_AI_ENVHOSTS : 0),
      timer_(ex_) {
  static std::once_flag library;
  std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options o{};
  int mask = ARES_OPT_SOCK_STATE_CB;
  o.sock_state_cb = &Core::SocketState;
  o.sock_state_cb_data = this;
  if (options.timeout.count() > 0) {
    o.timeout = static_cast<int>(std::min<int64_t>(options.timeout.count(), INT_MAX));
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (options.tries > 0) {
    o.tries = options.tries;
    mask |= ARES_OPT_TRIES;
  }
  char dns_only[] = "b";
  if (options.hosts == Hosts::kNone) {
    o.lookups = dns_only;
    mask |= ARES_OPT_LOOKUPS;
  }
  if (ares_init_options(&channel_, &o, mask) != ARES_SUCCESS) {
    channel_ = nullptr;
    return;
  }
  if (!options.servers.empty() &&
      ares_set_servers_ports_csv(channel_, options.servers.c_str()) != ARES_SUCCESS) {
    Shut();
  }
}

void Core::Shut() {
  if (channel_ == nullptr) return;
  // Cleared first: a handler that runs from here on finds the channel gone.
  ares_channel channel = std::exchange(channel_, nullptr);
  ares_destroy(channel);
  for (auto& [fd, s] : sockets_) {
    s->open = false;
    s->watch.Release();
  }
  sockets_.clear();
  timer_.cancel();
}

std::shared_ptr<Pending> Core::Start(std::string_view name, Callback cb) {
  auto p = std::make_shared<Pending>();
  p->cb = std::move(cb);
  if (channel_ == nullptr) {
    Post(p, Answer{make_error_code(Errc::kFailed), {}, false});
    return p;
  }
  std::string key = AsciiLower(name);
  if (const Entry* e = Cached(key)) {
    Post(p, Answer{{}, e->addresses, true});
    return p;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = flags_;
  const std::string host(name);
  auto* q = new Query{this, p, std::move(key)};
  // Answers from the hosts file (and failures found at once) come back
  // within this call; Done posts them all the same.
  ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Core::Done, q);
  ArmTimer();
  return p;
}

void Core::SocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* core = static_cast<Core*>(data);
  auto it = core->sockets_.find(fd);
  if (!readable && !writable) {
    // c-ares closes it next: it leaves the loop first, with its waits
    // cancelled, and the descriptor stays c-ares's to close.
    if (it != core->sockets_.end()) {
      it->second->open = false;
      it->second->watch.Release();
      core->sockets_.erase(it);
    }
    return;
  }
  if (it == core->sockets_.end()) {
    auto s = std::make_shared<Socket>(core->ex_);
    s->watch.Assign(fd);
    it = core->sockets_.emplace(fd, std::move(s)).first;
  }
  it->second->want_read = readable != 0;
  it->second->want_write = writable != 0;
  core->Watch(it->second);
}

void Core::Watch(const std::shared_ptr<Socket>& s) {
  // A socket that can't be watched leaves its queries to their time-outs.
  if (s->want_read && !s->reading) {
    s->reading = true;
    AsyncWait(s->watch, Descriptor::kRead, [self = shared_from_this(), s](const error_code& ec) {
      s->reading = false;
      if (!ec) self->Ready(s, Descriptor::kRead);
    });
  }
  if (s->want_write && !s->writing) {
    s->writing = true;
    AsyncWait(s->watch, Descriptor::kWrite, [self = shared_from_this(), s](const error_code& ec) {
      s->writing = false;
      if (!ec) self->Ready(s, Descriptor::kWrite);
    });
  }
}

void Core::Ready(const std::shared_ptr<Socket>& s, Descriptor::Kind kind) {
  if (!s->open || channel_ == nullptr) return;
  const int fd = s->watch.native_handle();
  if (kind == Descriptor::kRead) {
    Process(fd, ARES_SOCKET_BAD);
  } else {
    Process(ARES_SOCKET_BAD, fd);
  }
  if (!s->open) return;
  // c-ares may leave something to read (or room to write): the next wait
  // waits for an event only once the socket has none.
  pollfd p{fd, static_cast<short>(kind == Descriptor::kRead ? POLLIN : POLLOUT), 0};
  if (::poll(&p, 1, 0) == 0) s->watch.FoundExhausted(kind);
  Watch(s);
}

void Core::Process(ares_socket_t read_fd, ares_socket_t write_fd) {
  ares_process_fd(channel_, read_fd, write_fd);
  if (channel_ != nullptr) ArmTimer();
}

void Core::ArmTimer() {
  timeval tv{};
  if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
    timer_.cancel();  // nothing under way
    return;
  }
  timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->channel_ == nullptr) return;
    self->Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

void Core::Done(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  std::unique_ptr<Query> q(static_cast<Query*>(arg));
  std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> info(result, &ares_freeaddrinfo);
  // The channel is being destroyed: its owner is gone or going.
  if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
  Answer a;
  if (status != ARES_SUCCESS) {
    a.ec = make_error_code(FromAres(status));
  } else {
    int ttl = INT_MAX;
    for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n; n = n->ai_next) {
      if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        a.addresses.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
      } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
        a.addresses.emplace_back(asio::ip::address_v6(b, in6->sin6_scope_id));
      } else {
        continue;
      }
      ttl = std::min(ttl, n->ai_ttl);
    }
    for (const ares_addrinfo_cname* c = info ? info->cnames : nullptr; c; c = c->next) {
      ttl = std::min(ttl, c->ttl);
    }
    if (a.addresses.empty()) {
      a.ec = make_error_code(Errc::kNotFound);
    } else if (ttl > 0) {
      q->core->Keep(q->key, a.addresses, std::chrono::seconds(ttl));
    }
  }
  if (q->pending->cb) q->core->Post(std::move(q->pending), std::move(a));
}

void Core::Post(std::shared_ptr<Pending> p, Answer a) {
  asio::post(ex_, [p = std::move(p), a = std::move(a)] {
    if (!p->cb) return;  // cancelled meanwhile
    // Taken out first: the callback may destroy its own handle.
    Callback cb = std::exchange(p->cb, nullptr);
    cb(a);
  });
}

const Core::Entry* Core::Cached(const std::string& key) {
  if (cache_size_ == 0) return nullptr;
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  if (Clock::now() >= it->second->expiry) {
    lru_.erase(it->second);
    cache_.erase(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return &*it->second;
}

void Core::Keep(const std::string& key, const std::vector<asio::ip::address>& addresses,
                Clock::duration ttl) {
  if (cache_size_ == 0) return;
  const Clock::time_point expiry = Clock::now() + ttl;
  if (auto it = cache_.find(key); it != cache_.end()) {
    it->second->addresses = addresses;
    it->second->expiry = expiry;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(Entry{key, addresses, expiry});
  cache_.emplace(key, lru_.begin());
  if (lru_.size() > cache_size_) {
    cache_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

}  // namespace detail

Lookup& Lookup::operator=(Lookup&& other) noexcept {
  if (this != &other) {
    Cancel();
    p_ = std::move(other.p_);
  }
  return *this;
}

void Lookup::Cancel() {
  if (!p_) return;
  p_->cb = nullptr;
  p_.reset();
}

bool Lookup::Pending() const { return p_ && p_->cb; }

Resolver::Resolver(boost::asio::any_io_executor ex, const Options& options)
    : core_(std::make_shared<detail::Core>(std::move(ex), options)) {}

Resolver::~Resolver() { core_->Shut(); }

Lookup Resolver::Resolve(std::string_view name, Callback cb) {
  return Lookup(core_->Start(name, std::move(cb)));
}

namespace {

// The resolvers of one loop, one per set of options asked for, ended with
// the loop's context.
class ResolverService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ResolverService(asio::execution_context& ctx) : service(ctx) {}

  Resolver& Get(const asio::any_io_executor& ex, const Options& options) {
    for (auto& [o, r] : resolvers_) {
      if (o == options) return *r;
    }
    resolvers_.emplace_back(options, std::make_unique<Resolver>(ex, options));
    return *resolvers_.back().second;
  }

 private:
  void shutdown() override { resolvers_.clear(); }

  std::vector<std::pair<Options, std::unique_ptr<Resolver>>> resolvers_;
};

asio::execution_context::id ResolverService::id;

}  // namespace

Resolver& Resolver::Of(const boost::asio::any_io_executor& ex, const Options& options) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<ResolverService>(ctx).Get(ex, options);
}

}  // namespace platform::dns
