// The UDP service's NAT table: one outbound socket per client address, each
// with a coroutine that carries replies back to its client. The table is
// capped, per service and per client host, and an entry that never had a
// reply goes sooner than one that had. An entry also holds its client's
// datagrams to names while their lookups run, a few at most.
//
// Thread safety: none needed and none taken. The receive loop and the reply
// coroutines of one service, the only users of its table, all run on the
// server record's data-plane context.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "platform/dns.h"
#include "platform/packet_socket.h"
#include "platform/udp_socket.h"
#include "ss2/descriptors.h"
#include "ss2/net.h"

namespace ss2 {

// NAT entries now, over every server of the process.
int64_t NatEntries();

// "host:port" of a UDP address; IPv6 in brackets, IPv4-mapped as IPv4.
std::string UdpAddressText(const boost::asio::ip::udp::endpoint& ep);

class natmap : public std::enable_shared_from_this<natmap> {
 public:
  // Datagrams to one name, waiting for its lookup.
  struct Resolving {
    struct Datagram {
      unsigned short port;
      std::vector<uint8_t> payload;
    };
    std::string host;
    platform::dns::Lookup lookup;
    std::vector<Datagram> datagrams;
  };

  // An outbound socket and whether it is IPv6 (IPv4 targets then go out
  // as IPv4-mapped addresses); the family is read once, when it opens.
  struct Socket {
    Socket(const boost::asio::any_io_executor& ex, boost::asio::ip::udp::socket s)
        : socket(ex, std::move(s)) {}
    // Gives up the lookups and drops their datagrams.
    void EndLookups();

    platform::UdpSocket socket;
    bool v6 = false;
    FdClaim fd;     // the socket's descriptor
    Source client;  // the client's host, set by Add
    // One per name being looked up; the datagrams of them all, and their bytes.
    std::vector<std::unique_ptr<Resolving>> resolving;
    size_t waiting = 0;
    size_t waiting_bytes = 0;
  };

  struct Limits {
    std::chrono::milliseconds timeout;   // between replies
    std::chrono::milliseconds no_reply;  // until the first reply
    size_t per_server = 0;               // entries; 0: no cap
    size_t per_client = 0;               // entries of one client host; 0: no cap
  };
  // The limits of config().
  static Limits Configured();

  explicit natmap(Limits limits) : limits_(limits) {}

  std::shared_ptr<Socket> Get(const std::string& key);
  void Set(const std::string& key, std::shared_ptr<Socket> pc);
  std::shared_ptr<Socket> Del(const std::string& key);
  // Stores `src` under the text of `peer` and starts its reply coroutine,
  // which passes every datagram arriving on `src` to `peer` through `dst`
  // until no reply came for the timeout or a send fails; the entry then
  // leaves the table, its lookups are given up and its socket is closed.
  // The replies' bytes go to `relayed` (null: not counted).
  void Add(const boost::asio::ip::udp::endpoint& peer, std::shared_ptr<platform::PacketSocket> dst,
           std::shared_ptr<Socket> src,
           std::shared_ptr<const metrics::ServerMeters> meters = nullptr);
  size_t Size() const { return m_.size(); }
  // Why `peer` can't have a new entry now (a cap is reached); null when it can.
  const char* Refuses(const boost::asio::ip::udp::endpoint& peer) const;
  // Gives up the lookups of every entry (the service ends; the entries go on).
  void EndLookups();

 private:
  std::map<std::string, std::shared_ptr<Socket>> m_;
  std::map<Source, size_t> per_client_;  // entries of m_ by client host
  const Limits limits_;
};

}  // namespace ss2
