#include "ss2/connections.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <deque>
#include <map>
#include <mutex>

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

std::mutex pending_mu;  // guards pending
std::map<Source, std::deque<std::shared_ptr<Conn>>> pending;

LogRate evictions;

void ShutDown(asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // A connect in progress isn't ended by a shutdown.
  s.cancel(ignored);
}

}  // namespace

Conn::Conn(asio::any_io_executor ex, const asio::ip::address& source)
    : ex_(std::move(ex)), source_(source) {}

void Conn::Close() {
  closed_ = true;
  if (client_) ShutDown(client_->Socket());
  if (target_) ShutDown(*target_);
  if (limiter_) limiter_->Stop();
  if (dialer_) dialer_->Cancel();
}

void Conn::CloseLater() {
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
    if (!looking_up || (c->dialer_ && c->dialer_->LookingUp())) c->Close();
  }
}

Pending::Pending(std::shared_ptr<Conn> conn) {
  const size_t cap = config().pendingPerSource;
  if (cap == 0) return;
  conn_ = std::move(conn);
  std::shared_ptr<Conn> oldest;
  {
    std::lock_guard lk(pending_mu);
    auto& q = pending[conn_->From()];
    q.push_back(conn_);
    if (q.size() > cap) {
      oldest = std::move(q.front());
      q.pop_front();
    }
  }
  if (oldest) {
    logf(evictions, "too many connections waiting from %s: closed the oldest",
         oldest->From().Text());
    oldest->CloseLater();
  }
}

void Pending::Release() {
  if (!conn_) return;
  std::lock_guard lk(pending_mu);
  auto it = pending.find(conn_->From());
  if (it != pending.end()) {
    auto& q = it->second;
    if (auto pos = std::find(q.begin(), q.end(), conn_); pos != q.end()) q.erase(pos);
    if (q.empty()) pending.erase(it);
  }
  conn_.reset();
}

int64_t OpenConnections() { return open_connections.load(std::memory_order_relaxed); }

void CloseConnections() {
  OnEveryContext([] { OpenConn::CloseHere(false); });
}

void CloseLookingUp() {
  OnEveryContext([] { OpenConn::CloseHere(true); });
}

}  // namespace ss2
