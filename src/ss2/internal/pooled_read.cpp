#include "ss2/internal/pooled_read.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

namespace internal {

namespace asio = boost::asio;

asio::awaitable<platform::IoResult> ReadPooled(platform::ByteStream& src, BufferPool& pool,
                                               BufferPool::Buffer& buf, std::size_t offset,
                                               std::size_t max) {
  auto space = [&] {
    return asio::buffer(buf.data() + offset, std::min(max, buf.size() - offset));
  };
  buf = pool.Get();
  platform::IoResult r = src.TryReadSome(space());
  if (r.ec != asio::error::would_block) co_return r;
  buf.Release();
  if (auto ec = co_await src.WaitReadable(); ec && ec != asio::error::eof) {
    co_return platform::IoResult{ec, 0};
  }
  buf = pool.Get();
  co_return co_await src.ReadSome(space());
}

}  // namespace internal
