// The TCP connections that the proxy services handle, as others may need to
// reach them: the stop closes every one still open when its grace ends; a
// source address that keeps too many connections short of their first
// chunk loses its oldest ones that have waited past a grace; and when
// descriptors run short, the oldest such connection of any source gives way
// to a new one.
//
// Thread safety: a Conn belongs to its connection's context; Close runs
// there only (CloseLater posts it). Each context keeps its own list of open
// connections, touched on that context's thread alone; the per-source
// lists are shared by every context under one lock, held only for the list
// operation itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include "ss2/net.h"

namespace platform {
class Descriptor;
class TcpStream;
}
namespace ratelimit {
class Limiter;
}

namespace ss2 {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(boost::asio::any_io_executor ex, const boost::asio::ip::address& source);

  // Shuts the connection's sockets down, stops its limiter and gives up its
  // lookup, so every wait of its handler ends, and marks it closed: what follows is the
  // handler's clean-up, without log lines and without a byte to the client.
  // On the connection's context.
  void Close();
  // Close, posted to the connection's context: from anywhere.
  void CloseLater();
  bool Closed() const { return closed_; }

  // The sockets Close shuts down, set by the handler while it holds them.
  void SetClient(platform::TcpStream* s);
  void SetTarget(platform::Descriptor* s) { target_ = s; }
  // The relay's limiter, and the dialer while it looks a name up, set likewise.
  void SetLimiter(ratelimit::Limiter* l);
  void SetDialer(Dialer* d);

  const ss2::Source& From() const { return source_; }

  // Its place among the connections short of their first bytes, of every
  // source and of its own, and since when: touched only by Pending and
  // GiveWayToNewConnection, under the lock of those lists.
  struct WaitingPlace {
    bool listed = false;
    std::chrono::steady_clock::time_point since;
    std::list<Conn*>::iterator in_all, in_source;
  } waiting;

 private:
  friend class OpenConn;
  boost::asio::any_io_executor ex_;
  ss2::Source source_;
  platform::TcpStream* client_ = nullptr;
  platform::Descriptor* target_ = nullptr;
  ratelimit::Limiter* limiter_ = nullptr;
  Dialer* dialer_ = nullptr;
  bool closed_ = false;
  Conn* prev_ = nullptr;  // the context's list of open connections
  Conn* next_ = nullptr;
};

// Counts `conn` as open, in its context's list, for as long as this lives;
// made and destroyed on the connection's context. Its end also lets go of
// the sockets and the limiter that Close would touch.
class OpenConn {
 public:
  explicit OpenConn(std::shared_ptr<Conn> conn);
  ~OpenConn();
  OpenConn(const OpenConn&) = delete;
  OpenConn& operator=(const OpenConn&) = delete;

 private:
  friend void CloseConnections();
  friend void CloseLookingUp();
  // Closes the open connections of the context whose thread this is; with
  // `looking_up`, only those whose dialer looks a name up.
  static void CloseHere(bool looking_up);

  std::shared_ptr<Conn> conn_;
};

// Holds a connection on its source's list of connections before their
// first chunk or being drained, from construction until Release (or its
// end). Joining makes it the newest of its source; if that source then has
// more than config().pendingPerSource, its oldest that have waited longer
// than config().pendingGrace are taken off and closed, down to the cap, so
// that a burst of connections that each send promptly is never touched.
class Pending {
 public:
  explicit Pending(std::shared_ptr<Conn> conn);
  Pending(Pending&& other) noexcept = default;
  Pending& operator=(Pending&&) = delete;
  ~Pending() { Release(); }
  // Takes the connection off the list, unless it was taken off already.
  void Release();

 private:
  std::shared_ptr<Conn> conn_;
};

// For an accept loop out of descriptors: closes the connection that has
// waited longest for its first bytes (or been drained longest), if that is
// longer than config().pendingGrace, so that its descriptors go to a new
// client instead of leaving that client in the listen queue behind silent
// ones. Whether it closed one; its descriptors come free once its handler
// has run on its own context.
bool GiveWayToNewConnection();

// TCP connections being handled now, over every record of the process.
int64_t OpenConnections();

// Closes every connection open now (see Conn::Close), on its own context;
// returns at once. Their handlers then file their counts and end.
void CloseConnections();
// The same for the connections still looking their target's name up: at a
// stop they have nothing to report, and a dead DNS server would hold them
// for its time-outs.
void CloseLookingUp();

}  // namespace ss2
