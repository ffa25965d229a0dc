// Byte copying between the two sides of a relayed connection.
//
// Thread safety: each call belongs to the connection's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/byte_stream.h"
#include "ratelimit/ratelimit.h"

namespace ss2 {

// Copies `src` to `dst` until `src` ends (no error) or a read or write fails
// (that error). `n` counts the bytes `dst` accepted. Reads up to a batch
// of whole chunks' plaintext at a time into a pooled buffer taken only once
// `src` is readable, so an idle connection holds no payload buffer. A
// framed source hands over its own plaintext without a second buffer.
boost::asio::awaitable<platform::IoResult> Copy(platform::ByteStream& src,
                                                platform::ByteStream& dst);

// A destination stream whose writes first wait on a connection's limiter;
// everything else goes to the wrapped stream.
class LimitedStream final : public platform::StreamRef {
 public:
  LimitedStream(platform::ByteStream& w, ratelimit::Limiter& l) : StreamRef(w), writer_(w, l) {}

  boost::asio::awaitable<platform::IoResult> Write(boost::asio::const_buffer buf) override {
    return writer_.Write(buf);
  }
  boost::asio::awaitable<platform::IoResult> WriteV(
      std::span<const boost::asio::const_buffer> bufs) override {
    return writer_.WriteV(bufs);
  }

 private:
  ratelimit::Writer writer_;
};

}  // namespace ss2
