#include "ss2/relay.h"

#include <boost/asio/buffer.hpp>
#include <cstdint>

#include "ss2/internal/pooled_read.h"
#include "ss2/shadowaead/stream.h"

namespace ss2 {

namespace asio = boost::asio;

asio::awaitable<platform::IoResult> Copy(platform::ByteStream& src, platform::ByteStream& dst) {
  // A framed stream hands its opened chunks straight to the destination.
  if (auto* framed = dynamic_cast<shadowaead::streamConn*>(&src)) {
    co_return co_await framed->WriteTo(dst);
  }
  platform::IoResult total;
  for (;;) {
    internal::BufferPool::Buffer buf;
    platform::IoResult r = co_await internal::ReadPooled(src, shadowaead::BatchBuffers(), buf, 0,
                                                         shadowaead::kBatchPayload);
    if (r.n > 0) {
      platform::IoResult w = co_await dst.Write(asio::buffer(buf.data(), r.n));
      total.n += w.n;
      if (w.ec) {
        total.ec = w.ec;
        co_return total;
      }
    }
    if (r.ec) {
      if (r.ec != asio::error::eof) total.ec = r.ec;
      co_return total;
    }
  }
}

}  // namespace ss2
