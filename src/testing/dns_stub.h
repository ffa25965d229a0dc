// A DNS server for tests: UDP on 127.0.0.1 at a port the system picks,
// served on a thread of its own, answering by the name asked for:
//
//   *.fast.test   at once: the configured addresses (A for IPv4 ones, AAAA
//                 for IPv6 ones; a type with none gets an empty answer)
//   *.slow.test   the same, but only once the test calls ReleaseSlow;
//                 held until then
//   *.dead.test   never
//   other names   "no such name" (NXDOMAIN), at once
//
// It counts the queries that reach it, by name. Thread safety: every member
// may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class DnsStub {
 public:
  struct Settings {
    std::vector<boost::asio::ip::address> addresses = {
        boost::asio::ip::make_address("127.0.0.1")};
    uint32_t ttl = 60;  // of every record
  };

  DnsStub() : DnsStub(Settings{}) {}
  explicit DnsStub(Settings settings);
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  // "127.0.0.1:port", as a server list takes it.
  std::string Server() const;
  // Queries received for `name` (any type, any letter case), so far.
  int Queries(const std::string& name) const;
  // Names ending with `suffix` asked for so far.
  size_t NamesAsked(const std::string& suffix) const;
  // Waits until NamesAsked(suffix) >= n; false once `limit` has passed.
  bool WaitNamesAsked(const std::string& suffix, size_t n, std::chrono::milliseconds limit) const;
  // Answers the *.slow.test queries held, and from now on answers them at once.
  void ReleaseSlow();

 private:
  struct Held {
    boost::asio::ip::udp::endpoint from;
    std::vector<uint8_t> query;
  };
  void Receive();
  // The reply to `query` (its header and question, and the records for
  // its name and type).
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& query) const;

  const Settings settings_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::vector<uint8_t> buf_;
  boost::asio::ip::udp::endpoint from_;
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, int> queries_;
  std::vector<Held> held_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace testing_support
