// Name lookups against a stub DNS server on loopback.
#include "platform/dns.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <thread>

#include "testing/dns_stub.h"
#include "testing/node_process.h"

namespace {

namespace asio = boost::asio;
namespace dns = platform::dns;
using namespace std::chrono_literals;
using testing_support::DnsStub;

// A loop run by the test's thread, in slices, until a condition holds.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()) {}
  asio::io_context& Io() { return io_; }
  asio::any_io_executor Ex() { return io_.get_executor(); }
  // Runs the loop until `done()`; false once `limit` has passed.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.run_for(5ms);
    }
    return true;
  }
  // Runs what is ready now.
  void Poll() { io_.poll(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

// DNS from `stub` only, no hosts file, one try with a time-out long enough
// for any answer the stub gives.
dns::Options StubOptions(const DnsStub& stub, std::chrono::milliseconds timeout = 10s) {
  dns::Options o;
  o.servers = stub.Server();
  o.hosts = dns::Hosts::kNone;
  o.timeout = timeout;
  o.tries = 1;
  return o;
}

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// prefix, i and suffix.
std::string Numbered(const char* prefix, int i, const char* suffix) {
  std::string name = prefix;
  name += std::to_string(i);
  name += suffix;
  return name;
}

// Looks `name` up and runs the loop until the answer comes.
dns::Answer LookUp(Loop& loop, dns::Resolver& r, const std::string& name) {
  std::optional<dns::Answer> got;
  dns::Lookup l = r.Resolve(name, [&](const dns::Answer& a) { got = a; });
  if (!loop.RunUntil([&] { return got.has_value(); })) {
    ADD_FAILURE() << "no answer for " << name;
    return {};
  }
  return *got;
}

TEST(Resolver, SlowLookupsRunAtOnceAndHoldNoOtherBack) {
  DnsStub stub;
  Loop loop;
  dns::Resolver r(loop.Ex(), StubOptions(stub));
  constexpr int kSlow = 20;
  std::vector<std::optional<dns::Answer>> slow(kSlow);
  std::vector<dns::Lookup> lookups;
  for (int i = 0; i < kSlow; ++i) {
    lookups.push_back(r.Resolve(Numbered("s", i, ".slow.test"),
                                [&slow, i](const dns::Answer& a) { slow[i] = a; }));
  }
  // Every query is out while none has been answered: none waits for another.
  ASSERT_TRUE(loop.RunUntil([&] { return stub.NamesAsked(".slow.test") == kSlow; }))
      << stub.NamesAsked(".slow.test");

  const dns::Answer fast = LookUp(loop, r, "a.fast.test");
  EXPECT_FALSE(fast.ec) << fast.ec.message();
  EXPECT_EQ(fast.addresses, std::vector<asio::ip::address>{kLoopback});
  EXPECT_FALSE(fast.cached);
  EXPECT_EQ(std::count_if(slow.begin(), slow.end(), [](auto& a) { return a.has_value(); }), 0);

  stub.ReleaseSlow();
  ASSERT_TRUE(loop.RunUntil(
      [&] { return std::all_of(slow.begin(), slow.end(), [](auto& a) { return a.has_value(); }); }));
  for (const auto& a : slow) {
    EXPECT_FALSE(a->ec) << a->ec.message();
    EXPECT_EQ(a->addresses, std::vector<asio::ip::address>{kLoopback});
  }
}

TEST(Resolver, FailuresSayWhyAndNameTheName) {
  DnsStub stub;
  struct Case {
    std::string name;
    dns::Errc err;
    dns::Outcome outcome;
    std::string text;
  } cases[] = {
      {"x.dead.test", dns::Errc::kTimeout, dns::Outcome::kTimeout,
       "lookup x.dead.test: i/o timeout"},
      {"nothing.test", dns::Errc::kNotFound, dns::Outcome::kNotFound,
       "lookup nothing.test: no such host"},
      {std::string(64, 'l') + ".test", dns::Errc::kBadName, dns::Outcome::kError,
       "lookup " + std::string(64, 'l') + ".test: invalid name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    dns::Resolver r(loop.Ex(), StubOptions(stub, 200ms));
    const dns::Answer a = LookUp(loop, r, c.name);
    EXPECT_EQ(a.ec, dns::make_error_code(c.err)) << a.ec.message();
    EXPECT_TRUE(a.addresses.empty());
    EXPECT_EQ(dns::OutcomeOf(a.ec), c.outcome);
    EXPECT_EQ(dns::ErrorText(c.name, a.ec), c.text);
  }
  EXPECT_EQ(dns::OutcomeOf({}), dns::Outcome::kOk);
}

// Whichever way a lookup is given up, its callback never runs, even when its
// answer comes later; and nothing of it is left behind.
TEST(Resolver, LookupsGivenUpNeverCallBack) {
  struct Case {
    const char* name;
    std::function<void(dns::Lookup&)> give_up;
  } cases[] = {
      {"cancelled", [](dns::Lookup& l) { l.Cancel(); }},
      {"destroyed", [](dns::Lookup& l) { dns::Lookup gone = std::move(l); }},
      {"replaced", [](dns::Lookup& l) { l = dns::Lookup(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsStub stub;
    Loop loop;
    dns::Resolver r(loop.Ex(), StubOptions(stub));
    bool called = false;
    dns::Lookup l = r.Resolve("given-up.slow.test", [&](const dns::Answer&) { called = true; });
    ASSERT_TRUE(loop.RunUntil([&] { return stub.NamesAsked(".slow.test") == 1; }));
    EXPECT_TRUE(l.Pending());
    c.give_up(l);
    EXPECT_FALSE(l.Pending());
    // The held answer goes out first, then the next lookup's query is answered.
    stub.ReleaseSlow();
    EXPECT_FALSE(LookUp(loop, r, "after.slow.test").ec);
    loop.Poll();
    EXPECT_FALSE(called);
  }

  // From within a callback: its own handle goes, and another lookup is given up.
  DnsStub stub;
  Loop loop;
  dns::Resolver r(loop.Ex(), StubOptions(stub));
  bool first_called = false, second_called = false;
  dns::Lookup second = r.Resolve("second.slow.test", [&](const dns::Answer&) {
    second_called = true;
  });
  dns::Lookup first = r.Resolve("first.fast.test", [&](const dns::Answer&) {
    first_called = true;
    second.Cancel();
    first = dns::Lookup();
  });
  ASSERT_TRUE(loop.RunUntil([&] { return first_called; }));
  stub.ReleaseSlow();
  EXPECT_FALSE(LookUp(loop, r, "third.slow.test").ec);
  loop.Poll();
  EXPECT_FALSE(second_called);
}

// A resolver or a loop that ends with lookups under way ends them without a
// word and without waiting for their time-outs.
TEST(Resolver, EndingWithLookupsUnderWayCallsNoneBack) {
  DnsStub stub;
  int called = 0;
  {
    Loop loop;
    auto r = std::make_unique<dns::Resolver>(loop.Ex(), StubOptions(stub, 30s));
    std::vector<dns::Lookup> lookups;
    for (int i = 0; i < 8; ++i) {
      lookups.push_back(
          r->Resolve(Numbered("r", i, ".dead.test"), [&](const dns::Answer&) { ++called; }));
    }
    ASSERT_TRUE(loop.RunUntil([&] { return stub.NamesAsked(".dead.test") == 8; }));
    r.reset();
    loop.Poll();
    EXPECT_EQ(called, 0);
  }
  {
    auto loop = std::make_unique<Loop>();
    dns::Options o = StubOptions(stub, 30s);
    dns::Resolver& r = dns::Resolver::Of(loop->Ex(), o);
    std::vector<dns::Lookup> lookups;
    for (int i = 0; i < 64; ++i) {
      lookups.push_back(
          r.Resolve(Numbered("l", i, ".dead.test"), [&](const dns::Answer&) { ++called; }));
    }
    ASSERT_TRUE(loop->RunUntil([&] { return stub.NamesAsked(".dead.test") == 8 + 64; }));
    loop.reset();  // the handles outlive the loop and its resolver
  }
  EXPECT_EQ(called, 0);
}

TEST(Resolver, CacheKeepsAnswersForTheirTtlAndNoFailures) {
  DnsStub::Settings quick;
  quick.ttl = 1;
  DnsStub stub(quick);
  Loop loop;
  auto with_cache = [&](size_t size) {
    dns::Options o = StubOptions(stub);
    o.cache_size = size;
    return o;
  };

  // Within its TTL the second lookup costs no query, whatever its letter case.
  dns::Resolver cached(loop.Ex(), with_cache(8));
  EXPECT_FALSE(LookUp(loop, cached, "ttl.fast.test").cached);
  const int one = stub.Queries("ttl.fast.test");
  EXPECT_GE(one, 1);
  const dns::Answer again = LookUp(loop, cached, "TTL.Fast.Test");
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.addresses, std::vector<asio::ip::address>{kLoopback});
  EXPECT_EQ(stub.Queries("ttl.fast.test"), one);
  // Past it, the name is asked for again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(LookUp(loop, cached, "ttl.fast.test").cached);
  EXPECT_EQ(stub.Queries("ttl.fast.test"), 2 * one);

  // A failure is asked for anew every time.
  EXPECT_TRUE(LookUp(loop, cached, "missing.test").ec);
  const int missing = stub.Queries("missing.test");
  EXPECT_GE(missing, 1);
  EXPECT_TRUE(LookUp(loop, cached, "missing.test").ec);
  EXPECT_EQ(stub.Queries("missing.test"), 2 * missing);

  // Without a cache every lookup asks.
  dns::Resolver uncached(loop.Ex(), with_cache(0));
  EXPECT_FALSE(LookUp(loop, uncached, "off.fast.test").cached);
  const int off = stub.Queries("off.fast.test");
  EXPECT_FALSE(LookUp(loop, uncached, "off.fast.test").cached);
  EXPECT_EQ(stub.Queries("off.fast.test"), 2 * off);

  // A full cache lets the least recently used answer go.
  DnsStub lasting;
  dns::Options o = StubOptions(lasting);
  o.cache_size = 2;
  dns::Resolver small(loop.Ex(), o);
  for (const char* name : {"a.fast.test", "b.fast.test", "a.fast.test", "c.fast.test"}) {
    LookUp(loop, small, name);
  }
  const int a = lasting.Queries("a.fast.test"), b = lasting.Queries("b.fast.test");
  EXPECT_TRUE(LookUp(loop, small, "a.fast.test").cached);  // used since b
  EXPECT_FALSE(LookUp(loop, small, "b.fast.test").cached);
  EXPECT_EQ(lasting.Queries("a.fast.test"), a);
  EXPECT_EQ(lasting.Queries("b.fast.test"), 2 * b);
}

TEST(Resolver, HostsFileAnswersBeforeDns) {
  DnsStub stub;
  testing_support::TempDir dir;
  dir.Write("hosts", "# a comment\n192.0.2.7 pinned.example pinned\n2001:db8::7 pinned.example\n");
  ASSERT_EQ(::setenv("CARES_HOSTS", (dir.Path() / "hosts").c_str(), 1), 0);
  Loop loop;
  dns::Options o = StubOptions(stub);
  o.hosts = dns::Hosts::kEnvironment;
  dns::Resolver with_file(loop.Ex(), o);
  dns::Answer a = LookUp(loop, with_file, "pinned.example");
  EXPECT_FALSE(a.ec) << a.ec.message();
  std::sort(a.addresses.begin(), a.addresses.end());
  EXPECT_EQ(a.addresses, (std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.7"),
                                                         asio::ip::make_address("2001:db8::7")}));
  EXPECT_EQ(stub.Queries("pinned.example"), 0);
  // Names not in the file go on to DNS.
  EXPECT_FALSE(LookUp(loop, with_file, "b.fast.test").ec);

  dns::Resolver dns_only(loop.Ex(), StubOptions(stub));
  EXPECT_EQ(LookUp(loop, dns_only, "pinned.example").ec, dns::Errc::kNotFound);
  EXPECT_GT(stub.Queries("pinned.example"), 0);
  ::unsetenv("CARES_HOSTS");
}

// IPv4 and IPv6 addresses of a name come together.
TEST(Resolver, AsksForBothFamilies) {
  DnsStub::Settings both;
  both.addresses = {asio::ip::make_address("2001:db8::1"), asio::ip::make_address("192.0.2.1")};
  DnsStub stub(both);
  Loop loop;
  dns::Resolver r(loop.Ex(), StubOptions(stub));
  dns::Answer a = LookUp(loop, r, "two.fast.test");
  ASSERT_FALSE(a.ec) << a.ec.message();
  std::sort(a.addresses.begin(), a.addresses.end());
  EXPECT_EQ(a.addresses, (std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1"),
                                                         asio::ip::make_address("2001:db8::1")}));
}

TEST(Resolver, OneResolverPerLoopAndOptions) {
  DnsStub stub;
  Loop one, two;
  const dns::Options a = StubOptions(stub);
  dns::Options b = a;
  b.cache_size = 4;
  dns::Resolver& first = dns::Resolver::Of(one.Ex(), a);
  EXPECT_EQ(&dns::Resolver::Of(one.Ex(), a), &first);
  EXPECT_NE(&dns::Resolver::Of(one.Ex(), b), &first);
  EXPECT_NE(&dns::Resolver::Of(two.Ex(), a), &first);
  EXPECT_FALSE(LookUp(one, first, "of.fast.test").ec);
}

TEST(Resolver, ServerListsAreCheckedEntryByEntry) {
  struct Case {
    const char* servers;
    const char* error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"192.0.2.1", ""},
      {"192.0.2.1:53,192.0.2.2:5353", ""},
      {"2001:db8::1", ""},
      {"[2001:db8::1]:53,192.0.2.1", ""},
      {"[2001:db8::1]", ""},
      {"dns.example", R"("dns.example" is not an IP address with an optional port)"},
      {"192.0.2.1:0", R"("192.0.2.1:0" is not an IP address with an optional port)"},
      {"192.0.2.1:65536", R"("192.0.2.1:65536" is not an IP address with an optional port)"},
      {"192.0.2.1,", R"("" is not an IP address with an optional port)"},
      {"192.0.2.1, 192.0.2.2", R"(" 192.0.2.2" is not an IP address with an optional port)"},
      {"[2001:db8::1]:x", R"("[2001:db8::1]:x" is not an IP address with an optional port)"},
      {"[192.0.2.1]:53", R"("[192.0.2.1]:53" is not an IP address with an optional port)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dns::CheckServers(c.servers).Text(), c.error) << c.servers;
  }
  // What passes the check, c-ares takes: a lookup through such a list works.
  DnsStub stub;
  Loop loop;
  dns::Options o = StubOptions(stub);
  o.servers = stub.Server() + "," + stub.Server();
  dns::Resolver r(loop.Ex(), o);
  EXPECT_FALSE(LookUp(loop, r, "list.fast.test").ec);
}

}  // namespace
