// The HTTP server: the listener, the accepted connections (capped per source, lingering on
// close) on one event loop, and the pool of threads that runs the controllers.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/address.h"
#include "platform/await.h"
#include "platform/log.h"
#include "platform/tcp_stream.h"
#include "platform/web.h"
#include "platform/web_detail.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using platform::kAwait;

// How long a closing connection waits for the peer to finish sending.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Waits after an accept failed for lack of descriptors or memory: doubling from the first to
// the last, so a node out of descriptors neither spins nor floods its log.
constexpr auto kFirstBackOff = std::chrono::milliseconds(5);
constexpr auto kLastBackOff = std::chrono::seconds(1);

// Threads that run the requests' blocking steps: made as work comes, up to `max`, then kept
// until the pool goes away.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when no thread is there to run it and none can be made.
  bool Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error& e) {
        LogError("http: cannot start a request thread:", e.what());
        if (threads_.empty()) {
          tasks_.pop_back();
          return false;
        }
      }
    }
    ready_.notify_one();
    return true;
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping, nothing left
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();  // never throws: the server's tasks catch everything
      task = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stop_ = false;
};

// The client address of a connection, the key of the per-source cap; an IPv4-mapped address
// counts as the IPv4 address.
std::string SourceOf(const tcp::endpoint& remote) {
  asio::ip::address a = remote.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

}  // namespace

struct Server::Impl {
  // One accepted connection; lives in its coroutine, listed under its source while open.
  struct Conn {
    Conn(tcp::socket socket, const tcp::endpoint& remote, const std::atomic<bool>& stopping)
        : stream(std::move(socket), remote), loop(stream), source(SourceOf(remote)) {
      loop.stopping = &stopping;
    }
    TcpStream stream;
    detail::Connection loop;
    std::string source;
    bool closed = false;  // closed by the server (cap or shutdown): no lingering
  };

  Impl(Settings s, const Router& r) : settings(std::move(s)), router(r), pool(settings.threads) {}

  std::string AddressText() const;
  Error Listen();
  Error Serve();
  void Shutdown();
  asio::awaitable<void> Accept();
  void Start(tcp::socket socket);
  asio::awaitable<void> ServeConnection(std::unique_ptr<Conn> conn);
  asio::awaitable<Reply> Run(detail::ReadRequest request);
  void CloseIdle();
  void Close(Conn& conn);

  const Settings settings;
  const Router& router;
  // Before the pool and the loop, whose requests hold claims on it.
  detail::BodyBudget budget{settings.body_budget};
  WorkerPool pool;
  // Anyone who reaches a server can make a request fault (a method without an operation),
  // and a fault's entries run to a dozen lines: they are paced.
  LogRate faults;
  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;
  // Touched on the event loop only: the open connections by client address, oldest first,
  // and the failure that ended accepting.
  std::map<std::string, std::list<Conn*>, std::less<>> by_source;
  Error accept_error;
  std::mutex mutex;  // guards ioc's making against Shutdown's post to it
  // Made by Listen: at the descriptor limit that fails, and Listen says so. Declared last, so
  // that whatever the loop still holds goes before the members it touches.
  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
};

std::string Server::Impl::AddressText() const {
  std::string host = settings.address;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return host + ":" + std::to_string(settings.port);
}

Error Server::Impl::Listen() {
  {
    std::lock_guard lock(mutex);
    // The loop's own descriptors (epoll, its wake-up, its timers) are made with the first I/O
    // object: the acceptor.
    try {
      ioc.emplace(1);
      acceptor.emplace(*ioc);
    } catch (const boost::system::system_error& e) {
      return Error("listen tcp " + AddressText() + ": event loop: " + e.code().message());
    } catch (const std::exception& e) {
      return Error("listen tcp " + AddressText() + ": event loop: " + e.what());
    }
  }
  error_code ec;
  if (settings.address.empty()) {
    std::string_view step;
    ec = BindEveryAddress(*acceptor, settings.port, &step);
    if (ec)
      return Error("listen tcp " + AddressText() + ": " + std::string(step) + ": " + ec.message());
  } else {
    std::string host = settings.address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(*ioc);
      auto results = resolver.resolve(host, std::to_string(settings.port), ec);
      if (ec || results.empty()) {
        return Error("listen tcp " + AddressText() + ": lookup " + host + ": " +
                     (ec ? ec.message() : "no address"));
      }
      address = results.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, settings.port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return Error("listen tcp " + AddressText() + ": socket: " + ec.message());
    acceptor->bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor->close(ignored);
      return Error("listen tcp " + AddressText() + ": bind: " + ec.message());
    }
  }
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor->close(ignored);
    return Error("listen tcp " + AddressText() + ": listen: " + ec.message());
  }
  port = acceptor->local_endpoint(ec).port();
  return Error();
}

Error Server::Impl::Serve() {
  if (!acceptor || !acceptor->is_open()) return Error("http: server is not listening");
  asio::co_spawn(*ioc, Accept(), [](const std::exception_ptr& e) {
    if (e) LogError("http: the accept loop ended by an exception");
  });
  // Runs until the accept loop and every connection have ended. The coroutines catch their
  // own exceptions; this is the last line for a handler that doesn't.
  for (;;) {
    try {
      ioc->run();
      break;
    } catch (const std::exception& e) {
      LogError("http: event loop:", e.what());
    } catch (...) {
      LogError("http: event loop: unknown exception");
    }
  }
  if (stopping) return Error("http: Server closed");
  return accept_error;
}

void Server::Impl::Shutdown() {
  stopping = true;
  std::lock_guard lock(mutex);
  if (!ioc) return;
  asio::post(*ioc, [this] {
    error_code ignored;
    acceptor->close(ignored);
    CloseIdle();
  });
}

asio::awaitable<void> Server::Impl::Accept() {
  auto back_off = kFirstBackOff;
  asio::steady_timer timer(*ioc);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (stopping || ec == asio::error::operation_aborted) break;
    if (!ec) {
      back_off = kFirstBackOff;
      try {
        Start(std::move(socket));
      } catch (const std::exception& e) {
        LogError("http: cannot serve a connection:", e.what());
      }
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::connection_reset || ec == asio::error::would_block ||
        ec.value() == EPROTO) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Out of a resource: wait for some to free instead of spinning.
      LogError("http: Accept error:", ec.message());
      timer.expires_after(back_off);
      co_await timer.async_wait(kAwait);
      back_off = std::min<std::chrono::milliseconds>(back_off * 2, kLastBackOff);
      continue;
    }
    accept_error = Error("accept tcp: " + ec.message());
    break;
  }
  error_code ignored;
  acceptor->close(ignored);
  CloseIdle();
}

void Server::Impl::Start(tcp::socket socket) {
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  auto conn = std::make_unique<Conn>(std::move(socket), remote, stopping);
  if (settings.conn_per_source > 0) {
    auto it = by_source.find(conn->source);
    if (it != by_source.end()) {
      // Connections closed already are on their way out of the list.
      auto open = std::count_if(it->second.begin(), it->second.end(),
                                [](const Conn* c) { return !c->closed; });
      if (static_cast<std::size_t>(open) >= settings.conn_per_source) {
        // The oldest connection that runs no request gives way; with none, the new one does.
        auto idle = std::find_if(it->second.begin(), it->second.end(),
                                 [](const Conn* c) { return c->loop.reading && !c->closed; });
        if (idle == it->second.end()) return;
        Close(**idle);
      }
    }
  }
  Conn& c = *conn;
  c.loop.run = [this](detail::ReadRequest request) { return Run(std::move(request)); };
  c.loop.budget = &budget;
  c.loop.admit = [this](const RequestData& head) -> std::optional<Reply> {
    const Route* route = router.Find(head.path);
    if (route == nullptr || route->admit == nullptr) return std::nullopt;
    return route->admit(head, settings.run_mode);
  };
  by_source[c.source].push_back(&c);
  asio::co_spawn(*ioc, ServeConnection(std::move(conn)), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      LogError("http: connection ended by an exception:", x.what());
    } catch (...) {
      LogError("http: connection ended by an unknown exception");
    }
  });
}

asio::awaitable<void> Server::Impl::ServeConnection(std::unique_ptr<Conn> conn) {
  // Whatever way the connection ends, it leaves the list of its source.
  struct Unlist {
    Impl& impl;
    Conn& conn;
    ~Unlist() {
      auto it = impl.by_source.find(conn.source);
      if (it == impl.by_source.end()) return;
      it->second.remove(&conn);
      if (it->second.empty()) impl.by_source.erase(it);
    }
  } unlist{*this, *conn};

  co_await detail::ServeRequests(settings, conn->loop);
  if (!conn->closed) {
    // Read what the peer still sends, for a short while: closing with unread bytes would reset
    // the connection, and the peer could lose the reply before reading it.
    error_code ec = conn->stream.Socket().Shutdown(SHUT_WR);
    conn->stream.SetReadDeadline(Clock::now() + kLinger);
    std::size_t drained = 0;
    std::vector<char> buf(4096);
    while (!ec && drained < detail::kDrainLimit && !conn->closed) {
      IoResult r = co_await conn->stream.ReadSome(asio::buffer(buf));
      ec = r.ec;
      drained += r.n;
    }
  }
  conn->stream.Close();
}

asio::awaitable<Reply> Server::Impl::Run(detail::ReadRequest request) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      [this, ex](auto handler, detail::ReadRequest request) {
        // The pool's task must be copyable; the handler is shared, and the work guard keeps
        // the event loop running until the reply is back on it.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto deliver = [shared, work = asio::make_work_guard(ex)](Reply reply) mutable {
          asio::post(work.get_executor(), [shared, reply = std::move(reply)]() mutable {
            std::move (*shared)(std::move(reply));
          });
          work.reset();
        };
        // Shared likewise, as the request holds its body's claim, which moves only.
        auto held = std::make_shared<detail::ReadRequest>(std::move(request));
        bool queued = pool.Post([this, deliver, held]() mutable {
          Reply reply;
          try {
            reply = detail::Respond(router, settings, std::move(*held), &faults);
          } catch (const std::exception& e) {
            LogError("http: request failed:", e.what());
            reply = detail::ErrorReply(settings, 500, "the request failed");
          }
          deliver(std::move(reply));
        });
        if (!queued) deliver(detail::ErrorReply(settings, 503, "no thread to run the request"));
      },
      asio::use_awaitable, std::move(request));
}

void Server::Impl::CloseIdle() {
  for (auto& [source, conns] : by_source) {
    for (Conn* c : conns) {
      if (c->loop.reading) Close(*c);
    }
  }
}

void Server::Impl::Close(Conn& conn) {
  conn.closed = true;
  conn.stream.Close();  // ends the pending read at once
}

Server::Server(Settings settings, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(settings), router)) {}

Server::~Server() { impl_->Shutdown(); }

Error Server::Listen() { return impl_->Listen(); }
std::uint16_t Server::Port() const { return impl_->port; }
Error Server::Serve() { return impl_->Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }

void Server::Announce() const {
  // The address as set, the port as bound.
  std::string host = impl_->settings.address;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  LogInfo("http server Running on http://" + host + ":" + std::to_string(impl_->port));
}

Error Server::ListenAndServe(const std::function<void()>& listening) {
  if (Error e = impl_->Listen()) return e;
  Announce();
  if (listening) listening();
  return impl_->Serve();
}

}  // namespace platform::web
