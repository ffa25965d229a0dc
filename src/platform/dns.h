// Name lookups on an event loop (c-ares): many at once, none waiting on
// another, with no thread and no blocking call. A resolver reads the
// system's configuration as the C library's resolver does (/etc/resolv.conf:
// servers, search domains, `timeout`, `attempts`; /etc/hosts, then DNS),
// asks for IPv4 and IPv6 addresses together and gives them in the system's
// order of preference. Its sockets are watched and its time-outs kept by the
// loop it was made for.
//
// Thread safety: a Resolver, and every Lookup it hands out, belong to the
// thread that runs its loop; they are made, used and destroyed there only.
// Callbacks run there too, from a handler of their own (never from within
// Resolve or Cancel).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/result.h"

namespace platform::dns {

// Why a lookup failed. Texts: "no such host", "i/o timeout", "server
// misbehaving", "connection refused", "invalid name", "resolver failure".
enum class Errc {
  kNotFound = 1,   // no such name, or no address for it
  kTimeout,        // no server answered in time
  kServerFailure,  // a server failed or refused the query, or answered nonsense
  kUnreachable,    // no server could be reached
  kBadName,        // not a name that can be looked up
  kFailed,         // the resolver itself failed (memory, configuration)
};
const boost::system::error_category& Category();
boost::system::error_code make_error_code(Errc e);

// "lookup <name>: <why>", for a log line.
std::string ErrorText(std::string_view name, const boost::system::error_code& ec);

// How a lookup ended, in the few kinds worth counting.
enum class Outcome { kOk, kNotFound, kTimeout, kError };
Outcome OutcomeOf(const boost::system::error_code& ec);

struct Answer {
  boost::system::error_code ec;
  // In the order of preference; never empty without an error.
  std::vector<boost::asio::ip::address> addresses;
  bool cached = false;  // answered from the cache, with no query
};
using Callback = std::function<void(const Answer&)>;

// Where names are looked up before DNS.
enum class Hosts {
  kSystem,       // /etc/hosts, in the order the system's configuration gives
  kNone,         // DNS only
  kEnvironment,  // the file that the environment variable CARES_HOSTS names
};

struct Options {
  // DNS servers, "address[:port]" separated by commas (an IPv6 address with
  // a port in brackets: "[2001:db8::1]:53"); empty: those of /etc/resolv.conf.
  std::string servers;
  Hosts hosts = Hosts::kSystem;
  // Time-out of one try and the number of tries; 0: the system's.
  std::chrono::milliseconds timeout{0};
  int tries = 0;
  // Answers kept, each until the least TTL of its records runs out, the
  // least recently used going first; 0: none, every lookup asks anew.
  // Failures are never kept.
  std::size_t cache_size = 0;

  bool operator==(const Options&) const = default;
};

// Whether `servers` is a list that Options::servers takes; the error names
// the first entry that isn't.
platform::Error CheckServers(std::string_view servers);

namespace detail {
struct Pending;
class Core;
}  // namespace detail

// A lookup under way. Destroying or cancelling it means its callback will
// never run, so the callback may refer to whatever owns the handle.
class Lookup {
 public:
  Lookup() = default;
  Lookup(Lookup&& other) noexcept = default;
  Lookup& operator=(Lookup&& other) noexcept;
  ~Lookup() { Cancel(); }

  void Cancel();
  // Whether its callback is still to run.
  bool Pending() const;

 private:
  friend class Resolver;
  explicit Lookup(std::shared_ptr<detail::Pending> p) : p_(std::move(p)) {}
  std::shared_ptr<detail::Pending> p_;
};

class Resolver {
 public:
  // A resolver of its own on `ex`'s loop; a configuration that can't be
  // read makes every lookup fail with kFailed.
  Resolver(boost::asio::any_io_executor ex, const Options& options);
  // Lookups under way end without their callbacks; nothing waits for them.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Looks `name` up; `cb` gets the answer later, on the loop, unless the
  // handle is cancelled or destroyed first, or the resolver or its loop ends.
  Lookup Resolve(std::string_view name, Callback cb);

  // The resolver of `ex`'s loop with `options`: made on first use, and
  // ended with the loop's context.
  static Resolver& Of(const boost::asio::any_io_executor& ex, const Options& options);

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::dns

template <>
struct boost::system::is_error_code_enum<platform::dns::Errc> : std::true_type {};
