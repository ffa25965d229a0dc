// Test support: an in-memory ByteStream that serves reads from a script and
// records every Write (and every WriteV, whole) as one entry, and RunSync to
// drive a coroutine to its end. Header-only; for tests and benchmarks. Not
// thread-safe.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/byte_stream.h"

namespace platform {

class MemoryStream final : public ByteStream {
 public:
  MemoryStream() = default;
  // Each piece is handed out by reads of its own (a read never spans two).
  explicit MemoryStream(std::vector<std::string> pieces) {
    for (auto& p : pieces) Feed(std::move(p));
  }

  void Feed(std::string piece) { script_.push_back(std::move(piece)); }
  // What reads return once the script is used up (eof unless set).
  void SetEndError(boost::system::error_code ec) { end_ = ec; }
  // Fails every Write from now on with `ec`.
  void FailWrites(boost::system::error_code ec) { write_error_ = ec; }

  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    while (!script_.empty() && script_.front().empty()) script_.pop_front();
    if (script_.empty()) co_return IoResult{end_, 0};
    std::string& front = script_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    consumed_ += n;
    if (front.empty()) script_.pop_front();
    co_return IoResult{{}, n};
  }
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) override {
    if (write_error_) co_return IoResult{write_error_, 0};
    writes_.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    co_return IoResult{{}, buf.size()};
  }
  boost::asio::awaitable<IoResult> WriteV(
      std::span<const boost::asio::const_buffer> bufs) override {
    std::string all;
    for (const auto& b : bufs) all.append(static_cast<const char*>(b.data()), b.size());
    co_return co_await Write(boost::asio::buffer(all));
  }
  void SetReadDeadline(Clock::time_point) override {}
  boost::system::error_code Close() override {
    closed_ = true;
    return {};
  }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }

  const std::vector<std::string>& Writes() const { return writes_; }
  std::string Written() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  std::size_t Consumed() const { return consumed_; }
  bool Closed() const { return closed_; }

 private:
  std::deque<std::string> script_;
  boost::system::error_code end_ = boost::asio::error::eof;
  boost::system::error_code write_error_;
  std::vector<std::string> writes_;
  std::size_t consumed_ = 0;
  bool closed_ = false;
};

// Runs `aw` on a private io_context until it completes (bounded to 10 s).
template <class T>
T RunSync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.run_for(std::chrono::seconds(10));
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish");
  }
  return fut.get();
}

}  // namespace platform
