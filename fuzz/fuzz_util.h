// Shared pieces of the fuzz targets: an input reader that hands out bytes
// front to back (zeros once used up), a check that aborts with a message, an
// in-memory stream that serves its bytes in pieces, and a driver that runs a
// coroutine to its end on a private io_context.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_stream.h"

namespace fuzz {

// A property the code under test must keep; a failure is reported as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t Left() const { return size_ - pos_; }
  bool Empty() const { return pos_ == size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t hi = Byte();
    return static_cast<std::uint16_t>(hi << 8 | Byte());
  }
  // Up to n bytes (fewer when the input runs out).
  std::string Take(std::size_t n) {
    n = n < Left() ? n : Left();
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  std::string Rest() { return Take(Left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string Str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// A read-only ByteStream over `data` (which must outlive it) that hands out
// at most `piece` bytes per read (0: no limit), then eof.
class SlicedStream final : public platform::ByteStream {
 public:
  SlicedStream(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

  boost::asio::awaitable<platform::IoResult> ReadSome(boost::asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return platform::IoResult{};
    if (pos_ == data_.size()) co_return platform::IoResult{boost::asio::error::eof, 0};
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (piece_ != 0) n = std::min(n, piece_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return platform::IoResult{{}, n};
  }
  boost::asio::awaitable<platform::IoResult> Write(boost::asio::const_buffer) override {
    co_return platform::IoResult{boost::asio::error::operation_not_supported, 0};
  }
  void SetReadDeadline(Clock::time_point) override {}
  boost::system::error_code Close() override { return {}; }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }

  std::size_t Consumed() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Runs `aw` until it completes; an exception escaping it propagates (a crash
// to the fuzzer). Every stream here is in memory, so the run never waits.
template <class T>
T Run(boost::asio::awaitable<T> aw) {
  static boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) {
      error = e;
    } else {
      out.emplace(std::move(v));
    }
  });
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
  FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

}  // namespace fuzz
