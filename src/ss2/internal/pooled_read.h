// ReadPooled: one read from a byte stream into a pooled buffer that is taken
// only once there is something to put in it, so an idle source holds no
// memory, while a busy source is read at once, without a readiness wait.
//
// Runs on the stream's executor, like every read of that stream.
//
// CopyPooled: the copy loop built on it, for the stream writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "platform/byte_stream.h"
#include "ss2/internal/buffer_pool.h"

namespace internal {

// The small area a waiting read holds instead of a pooled buffer: an idle
// stream costs this much, and a message up to this size costs one receive.
inline constexpr std::size_t kLanding = 512;

// Fills `buf` (taken from `pool`) from `offset` on with at most `max` bytes
// read from `src`. On an error before any byte, `buf` may be empty; eof is
// the stream's clean end, as src.ReadSome reports it.
boost::asio::awaitable<platform::IoResult> ReadPooled(platform::ByteStream& src, BufferPool& pool,
                                                      BufferPool::Buffer& buf, std::size_t offset,
                                                      std::size_t max);

// Copies `src` to `dst` until `src` ends (no error) or a read or write fails
// (that error), reading at most `max` bytes at a time with ReadPooled and
// writing each read's bytes, those that came with an error included, in one
// dst.Write. `n` counts the bytes `dst` took.
boost::asio::awaitable<platform::IoResult> CopyPooled(platform::ByteStream& src,
                                                      platform::ByteStream& dst, BufferPool& pool,
                                                      std::size_t max);

}  // namespace internal
