/*
 * Moves bytes out of a stream through pooled buffers without holding one while the source is
 * silent. ReadPooled tries a direct read first and waits only if that would block; CopyPooled
 * repeats it and writes out each read's bytes before acting on its error.
 */
#include "ss2/internal/pooled_read.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cstring>

namespace internal {

namespace asio = boost::asio;

asio::awaitable<platform::IoResult> ReadPooled(platform::ByteStream& src, BufferPool& pool,
                                               BufferPool::Buffer& buf, std::size_t offset,
                                               std::size_t max) {
  // Worked out anew on each call, as buf changes in between. offset must not exceed buf.size(), or
  // the subtraction wraps.
  auto space = [&] {
    return asio::buffer(buf.data() + offset, std::min(max, buf.size() - offset));
  };
  buf = pool.Get();
  platform::IoResult r = src.TryReadSome(space());
  if (r.ec != asio::error::would_block) co_return r;
  buf.Release();
  // Waiting holds only this small landing area; most short messages arrive
  // whole in it.
  std::array<std::uint8_t, kLanding> landing;
  r = co_await src.WaitReadable(asio::buffer(landing.data(), std::min(max, landing.size())));
  if (r.ec) co_return platform::IoResult{r.ec, 0};
  buf = pool.Get();
  if (r.n == 0) co_return co_await src.ReadSome(space());
  std::memcpy(buf.data() + offset, landing.data(), r.n);
  // A partly filled landing area is taken to mean that nothing more is waiting; at max there is no
  // room left to ask for.
  if (r.n < landing.size() || r.n == max) co_return r;
  // The landing area filled up: take whatever else has come.
  platform::IoResult more = src.TryReadSome(space() + r.n);
  // Nothing further yet is no failure: the landed bytes stand alone.
  if (more.ec == asio::error::would_block) co_return r;
  co_return platform::IoResult{more.ec, r.n + more.n};
}

asio::awaitable<platform::IoResult> CopyPooled(platform::ByteStream& src, platform::ByteStream& dst,
                                               BufferPool& pool, std::size_t max) {
  platform::IoResult total;
  for (;;) {
    // Lives for one round, so the buffer is back in the pool before the next wait.
    BufferPool::Buffer buf;
    platform::IoResult r = co_await ReadPooled(src, pool, buf, 0, max);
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

}  // namespace internal
