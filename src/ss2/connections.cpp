/*
 * Keeps two kinds of list over the TCP connections: a thread-local one per context of those open,
 * walked to close them, and mutex-guarded ones of those still waiting for their first bytes.
 * OpenConn links a Conn into the first, Pending into the second. Eviction picks its victims under
 * the lock, then logs and posts their closing after releasing it. Conn::Close thus runs on the
 * victim's own context, where the handler's pointers are used without a lock.
 */
#include "ss2/connections.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "platform/tcp_stream.h"
#include "ratelimit/ratelimit.h"
#include "ss2/data_plane.h"
#include "ss2/flag.h"
#include "ss2/log.h"

namespace ss2 {

namespace asio = boost::asio;

namespace {

std::atomic<int64_t> open_connections{0};

// The open connections of the context that this thread runs.
thread_local Conn* open_head = nullptr;

// Connections short of their first bytes, oldest first: of every source,
// and of each source. Each one listed is kept alive by its Pending.
std::mutex pending_mu;  // guards waiting_all, waiting_by_source and the Conns' places in them
std::list<Conn*> waiting_all;
// An entry exists only while its list has members, so the map doesn't keep addresses whose
// connections have all moved on.
std::map<Source, std::list<Conn*>> waiting_by_source;

LogRate evictions, give_ways;

// Takes `c` off the lists; under pending_mu.
void Unlist(Conn* c, std::list<Conn*>& of_source) {
  waiting_all.erase(c->waiting.in_all);
  of_source.erase(c->waiting.in_source);
  // This destroys the list that of_source refers to, so a caller must not use its reference once
  // the last member is gone.
  if (of_source.empty()) waiting_by_source.erase(c->From());
  c->waiting.listed = false;
}

void ShutDown(platform::Descriptor& s) {
  s.Shutdown(SHUT_RDWR);
  // A connect in progress isn't ended by a shutdown.
  s.Cancel();
}

}  // namespace

Conn::Conn(asio::any_io_executor ex, const asio::ip::address& source)
    : ex_(std::move(ex)), source_(source) {}

void Conn::Close() {
  // Stays set for good: SetClient, SetLimiter and SetDialer check it, so what they attach after
  // this point is ended on arrival.
  closed_ = true;
  if (client_) ShutDown(client_->Socket());
  if (target_) ShutDown(*target_);
  if (limiter_) limiter_->Stop();
  if (dialer_) dialer_->Cancel();
}

void Conn::CloseLater() {
  // The captured pointer keeps the Conn alive until the post runs. OpenConn may have ended by then
  // and nulled the pointers, in which case Close only sets the flag.
  asio::post(ex_, [self = shared_from_this()] { self->Close(); });
}

void Conn::SetClient(platform::TcpStream* s) {
  client_ = s;
  // Closed before its handler came to it: the first read ends at once.
  if (closed_ && client_) ShutDown(client_->Socket());
}

void Conn::SetLimiter(ratelimit::Limiter* l) {
  limiter_ = l;
  if (closed_ && limiter_) limiter_->Stop();
}

void Conn::SetDialer(Dialer* d) {
  dialer_ = d;
  if (closed_ && dialer_) dialer_->Cancel();
}

OpenConn::OpenConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {
  open_connections.fetch_add(1, std::memory_order_relaxed);
  conn_->next_ = open_head;
  if (open_head) open_head->prev_ = conn_.get();
  open_head = conn_.get();
}

OpenConn::~OpenConn() {
  Conn* c = conn_.get();
  if (c->prev_) c->prev_->next_ = c->next_;
  if (c->next_) c->next_->prev_ = c->prev_;
  if (open_head == c) open_head = c->next_;
  c->prev_ = c->next_ = nullptr;
  c->client_ = nullptr;
  c->target_ = nullptr;
  c->limiter_ = nullptr;
  c->dialer_ = nullptr;
  open_connections.fetch_sub(1, std::memory_order_relaxed);
}

void OpenConn::CloseHere(bool looking_up) {
  for (Conn* c = open_head; c != nullptr; c = c->next_) {
    // Close leaves prev_ and next_ alone; unlinking is the work of ~OpenConn.
    if (!looking_up || (c->dialer_ && c->dialer_->LookingUp())) c->Close();
  }
}

Pending::Pending(std::shared_ptr<Conn> conn) {
  const size_t cap = config().pendingPerSource;
  // A cap of 0 turns the waiting lists off: conn_ stays empty, so Release has nothing to do.
  if (cap == 0) return;
  conn_ = std::move(conn);
  Conn* c = conn_.get();
  const auto now = std::chrono::steady_clock::now();
  const auto culled_before = now - config().pendingGrace;
  std::vector<std::shared_ptr<Conn>> culled;
  {
    std::lock_guard lk(pending_mu);
    auto& of_source = waiting_by_source[c->From()];
    c->waiting.listed = true;
    c->waiting.since = now;
    c->waiting.in_all = waiting_all.insert(waiting_all.end(), c);
    c->waiting.in_source = of_source.insert(of_source.end(), c);
    // With a cap of 2, a grace of 5 s and waits of 9, 6, 1 and 0 s, the first two go. With 9, 1, 1
    // and 0 s only the first goes, and three stay although that is above the cap. As the cap is at
    // least 1 here, the list never empties and of_source stays valid.
    while (of_source.size() > cap && of_source.front()->waiting.since <= culled_before) {
      Conn* oldest = of_source.front();
      culled.push_back(oldest->shared_from_this());
      Unlist(oldest, of_source);
    }
  }
  for (const auto& oldest : culled) {
    logf(evictions, "too many connections waiting from %s: closed the oldest",
         oldest->From().Text());
    oldest->CloseLater();
  }
}

void Pending::Release() {
  if (!conn_) return;
  {
    std::lock_guard lk(pending_mu);
    // An evicted connection is no longer listed; testing that first also keeps the [] from
    // creating an empty entry for its source.
    if (conn_->waiting.listed) Unlist(conn_.get(), waiting_by_source[conn_->From()]);
  }
  // Only after unlisting, since the lists hold raw pointers and this may be the last owner.
  conn_.reset();
}

bool GiveWayToNewConnection() {
  std::shared_ptr<Conn> oldest;
  {
    std::lock_guard lk(pending_mu);
    if (waiting_all.empty()) return false;
    Conn* c = waiting_all.front();
    // The list is in order of joining, so when the front is too young the ones behind it aren't
    // tried.
    if (c->waiting.since > std::chrono::steady_clock::now() - config().pendingGrace) return false;
    oldest = c->shared_from_this();
    Unlist(c, waiting_by_source[c->From()]);
  }
  logf(give_ways, "out of descriptors: closed a connection waiting from %s",
       oldest->From().Text());
  oldest->CloseLater();
  return true;
}

int64_t OpenConnections() { return open_connections.load(std::memory_order_relaxed); }

void CloseConnections() {
  OnEveryContext([] { OpenConn::CloseHere(false); });
}

void CloseLookingUp() {
  OnEveryContext([] { OpenConn::CloseHere(true); });
}

}  // namespace ss2
