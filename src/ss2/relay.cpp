#include "ss2/relay.h"

#include <array>
#include <chrono>
#include <span>

#include "metrics/metrics.h"
#include "ss2/connections.h"
#include "ss2/data_plane.h"
#include "ss2/flag.h"
#include "ss2/net.h"
#include "ss2/shadowaead/stream.h"

namespace ss2 {

namespace asio = boost::asio;
using boost::system::error_code;
using platform::IoResult;
using platform::TcpStream;

namespace {

constexpr auto kHandover = std::chrono::seconds(5);
// Hand-over deadlines fall on this grid, rounded down, so that those of
// connections that end close together expire in one wake-up of their core.
constexpr auto kHandoverGrid = std::chrono::milliseconds(8);

// Now plus the hand-over, at most.
TcpStream::Clock::time_point HandoverDeadline() {
  const auto at = (TcpStream::Clock::now() + kHandover).time_since_epoch();
  return TcpStream::Clock::time_point(at - at % kHandoverGrid);
}

}  // namespace

namespace relay_detail {

Direction::Direction(Relay& relay, TcpStream& src, TcpStream& dst, shadowaead::streamConn* opener,
                     shadowaead::streamConn* sealer, ratelimit::Limiter& limiter,
                     prometheus::Counter* meter)
    : relay_(relay),
      src_(src),
      dst_(dst),
      opener_(opener),
      sealer_(sealer),
      sleeper_(limiter, src.Socket().get_executor()),
      meter_(meter) {}

void Direction::Start() {
  Contain([this] { Run(); });
}

template <typename Step>
void Direction::Contain(Step step) {
  try {
    if (test_hooks::on_step) test_hooks::on_step();
    step();
  } catch (...) {
    // Whatever the step was doing is dropped: it had armed no wait yet,
    // since each step arms its one wait last.
    LogSpawnFailure(std::current_exception());
    relay_.conn_.Close();
    End(asio::error::fault);
  }
}

// Reads and sends until it must wait or has ended.
void Direction::Run() {
  for (;;) {
    if (!Take()) return;
    if (sleeper_.Charge(static_cast<int64_t>(charge_))) {
      // A wait that the limiter's stop cuts short sends at once: the send
      // then meets the connection's end.
      sleeper_.Timer().async_wait([this](const error_code&) {
        Relay& relay = relay_;
        Contain([this] {
          if (Flush()) Run();
        });
        relay.Settle();
      });
      return;
    }
    if (!Flush()) return;
  }
}

// One read's plaintext: into out_ to be sent as it is, or into plain_ for
// the sealer. False when it waits or has ended.
bool Direction::Take() {
  if (opener_) {
    for (;;) {
      const IoResult o = opener_->Open(out_);
      if (o.n > 0) {
        charge_ = asio::buffer_size(std::span<const asio::const_buffer>(out_.data(), o.n));
        out_n_ = o.n;
        after_ = o.ec;
        return true;
      }
      if (o.ec != asio::error::would_block) return End(o.ec);
      const IoResult r = src_.TryReadSome(opener_->ReceiveSpace());
      opener_->Received(r.n);
      if (r.n > 0) continue;
      if (r.ec == asio::error::would_block) return Wait();
      return End(r.ec == asio::error::eof ? opener_->EndHere() : r.ec);
    }
  }
  if (!in_) in_ = shadowaead::BatchBuffers().Get();
  const IoResult r = src_.TryReadSome(asio::buffer(in_.data(), shadowaead::kBatchPayload));
  if (r.n == 0) {
    in_.Release();
    if (r.ec == asio::error::would_block) return Wait();
    return End(r.ec);
  }
  charge_ = r.n;
  if (sealer_) {
    plain_ = std::span<const std::uint8_t>(in_.data(), r.n);
  } else {
    out_[0] = asio::buffer(in_.data(), r.n);
    out_n_ = 1;
  }
  return true;
}

// Until the source may be read; false, for Take.
bool Direction::Wait() {
  if (opener_) opener_->ReleaseIdle();
  src_.AwaitReceive(&Direction::Readable, this);
  return false;
}

// Sends what Take brought, a sealed batch at a time for a sealer: true
// once it is all out; false when it waits or the direction has ended.
bool Direction::Flush() {
  for (;;) {
    while (out_first_ < out_n_) {
      const IoResult r = dst_.SendSome(
          std::span<const asio::const_buffer>(out_.data() + out_first_, out_n_ - out_first_));
      if (sealer_) {
        batch_sent_ += r.n;
      } else {
        count_ += r.n;
      }
      Advance(r.n);
      if (r.ec == asio::error::would_block) {
        dst_.AwaitSend(&Direction::Room, this);
        return false;
      }
      if (r.ec) return Failed(r.ec);
    }
    // A sealed batch is out whole: its plaintext counts now.
    if (sealer_ && out_n_ > 0) {
      count_ += sealer_->PlaintextSent(batch_sent_);
      sealer_->Sent(true);
    }
    out_first_ = out_n_ = 0;
    if (plain_.empty()) break;
    if (!sealed_) sealed_ = shadowaead::BatchBuffers().Get();
    std::size_t taken = 0;
    error_code ec;
    const std::size_t size = sealer_->Seal(plain_, sealed_.span(), taken, ec);
    if (ec) return Failed(ec);
    plain_ = plain_.subspan(taken);
    batch_sent_ = 0;
    out_[0] = asio::buffer(sealed_.data(), size);
    out_n_ = 1;
  }
  in_.Release();
  sealed_.Release();
  if (opener_) opener_->ReleaseIdle();
  // Chunks that opened before a failing one have gone out; now the failure.
  if (after_) return End(after_);
  return true;
}

// Drops `n` sent bytes off the front of out_.
void Direction::Advance(std::size_t n) {
  while (n > 0 && out_first_ < out_n_) {
    const std::size_t k = std::min(n, out_[out_first_].size());
    out_[out_first_] += k;
    n -= k;
    if (out_[out_first_].size() == 0) ++out_first_;
  }
}

bool Direction::Failed(const error_code& ec) {
  // For a sealer, out_ holds nothing but a sealed batch, of which the
  // whole chunks that went out count.
  if (sealer_ && out_n_ > 0) {
    count_ += sealer_->PlaintextSent(batch_sent_);
    sealer_->Sent(false);
  }
  return End(ec);
}

// Files the count and hands over; false, for the callers above. Once only:
// a step that throws after its direction ended doesn't end it again.
bool Direction::End(const error_code& ec) {
  if (ended_) return false;
  ended_ = true;
  result_ = ec == asio::error::eof ? error_code{} : ec;
  if (opener_) opener_->DropReceived();
  in_.Release();
  sealed_.Release();
  relay_.busy_.Idle();
  try {
    relay_.flag_.AddFlow(static_cast<int64_t>(count_));
    metrics::Add(meter_, count_);
    dst_.SetReadDeadline(HandoverDeadline());
  } catch (...) {
    // Without its hand-over the other direction might wait for ever.
    LogSpawnFailure(std::current_exception());
    relay_.conn_.Close();
  }
  relay_.Ended();
  return false;
}

void Direction::Readable(void* self, error_code ec) {
  auto* d = static_cast<Direction*>(self);
  Relay& relay = d->relay_;
  d->Contain([d, ec] {
    if (ec) {
      d->End(ec);
    } else {
      d->Run();
    }
  });
  relay.Settle();
}

void Direction::Room(void* self, error_code ec) {
  auto* d = static_cast<Direction*>(self);
  Relay& relay = d->relay_;
  d->Contain([d, ec] {
    if (ec) {
      d->Failed(ec);
    } else if (d->Flush()) {
      d->Run();
    }
  });
  relay.Settle();
}

}  // namespace relay_detail

Relay::Relay(Flag& f, Conn& conn, TcpStream& client, shadowaead::streamConn* codec,
             TcpStream& target, ratelimit::Limiter& limiter, BusyConnection& busy, Done done,
             void* owner)
    : flag_(f),
      conn_(conn),
      busy_(busy),
      done_(done),
      owner_(owner),
      up_(*this, client, target, codec, nullptr, limiter, f.Meters().tcp_up),
      down_(*this, target, client, nullptr, codec, limiter, f.Meters().tcp_down) {}

void Relay::Start() {
  up_.Start();
  down_.Start();
  Settle();
}

void Relay::Settle() {
  if (running_ != 0) return;
  running_ = -1;  // told once
  done_(owner_);
}

error_code Relay::Result() const {
  if (up_.Result() == asio::error::timed_out) return {};
  return up_.Result();
}

}  // namespace ss2
