// A connected byte stream as the data plane sees it (a TCP connection, or a
// protocol layer over one), plus the exact-length read that the framing
// layers build on.
//
// Thread safety: one object belongs to one connection and is used from that
// connection's executor only (one that runs one handler at a time). One
// reader and one writer may be active at once (the two relay directions);
// two concurrent reads, or two writes, are not supported.
//
// Errors: boost::asio::error::eof is a clean end of stream;
// StreamErrc::kUnexpectedEof is an end inside an item that had begun;
// boost::asio::error::timed_out is a read that hit its deadline. Anything
// else is the transport's own error, passed on unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>

#include "platform/await.h"

namespace platform {

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// Errors of the stream layers themselves (not of a transport).
enum class StreamErrc {
  kUnexpectedEof = 1,  // the stream ended part-way through an item
  kShortBuffer = 2,    // the caller's buffer cannot hold the item
  kShortWrite = 3,     // a destination accepted fewer bytes than offered
};

inline const boost::system::error_category& StreamCategory() {
  class Category final : public boost::system::error_category {
   public:
    const char* name() const noexcept override { return "stream"; }
    std::string message(int ev) const override {
      switch (static_cast<StreamErrc>(ev)) {
        case StreamErrc::kUnexpectedEof:
          return "unexpected EOF";
        case StreamErrc::kShortBuffer:
          return "short buffer";
        case StreamErrc::kShortWrite:
          return "short write";
      }
      return "stream error " + std::to_string(ev);
    }
  };
  static const Category category;
  return category;
}

inline boost::system::error_code make_error_code(StreamErrc e) {
  return {static_cast<int>(e), StreamCategory()};
}

class ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ByteStream() = default;

  // Reads at least one byte unless the result carries an error (a framing
  // layer may also return 0 bytes and no error for an empty frame).
  virtual boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buf) = 0;
  // Writes all of `buf` or fails; `n` is what was taken before a failure.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) = 0;
  // Writes the buffers in order as one run of bytes, with Write's result; a
  // transport sends them together, in as few system calls as it can. The
  // buffers must stay put until the write completes.
  virtual boost::asio::awaitable<IoResult> WriteV(std::span<const boost::asio::const_buffer> bufs) {
    IoResult total;
    for (const boost::asio::const_buffer& b : bufs) {
      IoResult r = co_await Write(b);
      total.n += r.n;
      if (r.ec) {
        total.ec = r.ec;
        break;
      }
    }
    co_return total;
  }
  // Completes once a read would not wait (data, end or error is pending), so a
  // caller can take a large buffer only when there is something to put in it.
  // A stream may read what has arrived into the small `landing` on the way
  // (its count is in the result; an end or error comes with no bytes, and is
  // then what a read would report); with an empty `landing` it only waits. A
  // stream held in memory is always readable.
  virtual boost::asio::awaitable<IoResult> WaitReadable(boost::asio::mutable_buffer landing) {
    (void)landing;
    co_return IoResult{};
  }
  // Reads what has arrived, without waiting; would_block when nothing has, or
  // when the stream can't tell without a wait (the caller then waits). Lets a
  // busy reader skip the wait for readiness.
  virtual IoResult TryReadSome(boost::asio::mutable_buffer) {
    return IoResult{boost::asio::error::would_block, 0};
  }
  // Reads waiting now, and reads started later, fail with timed_out once
  // `deadline` has passed. Clock::time_point::max() removes the deadline.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  virtual boost::system::error_code Close() = 0;
  // The peer's address as "host:port" ("[v6]:port"), fixed when connected.
  virtual std::string RemoteAddress() const = 0;
};

// A stream that forwards every call to another one that it doesn't own,
// which must outlive it: lets a layer that owns its inner stream wrap one
// that lives elsewhere, and is the base of streams that change one call.
class StreamRef : public ByteStream {
 public:
  explicit StreamRef(ByteStream& inner) : inner_(inner) {}

  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buf) override {
    return inner_.ReadSome(buf);
  }
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) override {
    return inner_.Write(buf);
  }
  boost::asio::awaitable<IoResult> WriteV(
      std::span<const boost::asio::const_buffer> bufs) override {
    return inner_.WriteV(bufs);
  }
  boost::asio::awaitable<IoResult> WaitReadable(boost::asio::mutable_buffer landing) override {
    return inner_.WaitReadable(landing);
  }
  IoResult TryReadSome(boost::asio::mutable_buffer buf) override { return inner_.TryReadSome(buf); }
  void SetReadDeadline(Clock::time_point deadline) override { inner_.SetReadDeadline(deadline); }
  boost::system::error_code Close() override { return inner_.Close(); }
  std::string RemoteAddress() const override { return inner_.RemoteAddress(); }

 protected:
  ByteStream& inner_;
};

// Reads exactly buf.size() bytes. The stream ending before the first byte is
// eof; ending after some of them is StreamErrc::kUnexpectedEof.
inline boost::asio::awaitable<IoResult> ReadFull(ByteStream& stream,
                                                 boost::asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    IoResult r = co_await stream.ReadSome(buf + got);
    got += r.n;
    if (r.ec) {
      if (got == buf.size()) break;
      if (r.ec == boost::asio::error::eof && got > 0) {
        co_return IoResult{make_error_code(StreamErrc::kUnexpectedEof), got};
      }
      co_return IoResult{r.ec, got};
    }
  }
  co_return IoResult{{}, got};
}

}  // namespace platform

template <>
struct boost::system::is_error_code_enum<platform::StreamErrc> : std::true_type {};
