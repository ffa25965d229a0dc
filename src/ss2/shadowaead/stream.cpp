#include "ss2/shadowaead/stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ss2/internal/pooled_read.h"
#include "ss2/internal/salt_filter.h"

namespace shadowaead {

namespace asio = boost::asio;
using boost::system::error_code;
using platform::IoResult;

namespace {
constexpr std::size_t kTag = Aead::kOverhead;
constexpr std::size_t kHeader = 2 + kTag;
// Enough idle buffers for a burst of busy connections; beyond this they are freed.
constexpr std::size_t kMaxIdleBatchBuffers = 128;
// Chunks of one receive that go out in one write; past this many (tiny
// chunks) the rest waits for the next write.
constexpr std::size_t kMaxPieces = 16;

}  // namespace

internal::BufferPool& BatchBuffers() {
  // Never destroyed: a connection may give a buffer back during process exit.
  static auto* pool =
      new internal::BufferPool(kBatchChunks * kChunkBufferSize, kMaxIdleBatchBuffers);
  return *pool;
}

streamConn::streamConn(std::unique_ptr<platform::ByteStream> conn,
                       std::shared_ptr<const Cipher> ciph)
    : conn_(std::move(conn)), cipher_(std::move(ciph)) {}

streamConn::~streamConn() = default;

std::unique_ptr<streamConn> NewConn(std::unique_ptr<platform::ByteStream> conn,
                                    std::shared_ptr<const Cipher> ciph) {
  return std::make_unique<streamConn>(std::move(conn), std::move(ciph));
}

asio::awaitable<error_code> streamConn::initReader() {
  if (error_code ec = co_await fill(cipher_->SaltSize(), 0)) {
    DropReceived();
    co_return ec;
  }
  co_return setupReader();
}

error_code streamConn::setupReader() {
  // The salt comes first, then the chunks under the subkey that it gives.
  const std::size_t salt_size = cipher_->SaltSize();
  if (rx_.end - rx_.begin < salt_size) return asio::error::would_block;
  std::array<std::uint8_t, 32> salt{};
  std::memcpy(salt.data(), rx_.in.data() + rx_.begin, salt_size);
  rx_.begin += salt_size;
  std::span<const std::uint8_t> salt_view(salt.data(), salt_size);
  auto aead = cipher_->Decrypter(salt_view);
  error_code ec;
  if (!aead) {
    ec = make_error_code(Errc::kCipherFailure);
  } else if (internal::CheckSalt(salt_view)) {
    ec = make_error_code(ErrRepeatedSalt);
  }
  if (ec) {
    DropReceived();
    return ec;
  }
  r_.emplace(std::move(*aead));
  r_->salt = salt;
  r_->salt_size = salt_size;
  ReleaseIdle();
  return {};
}

error_code streamConn::initWriter() {
  std::array<std::uint8_t, 32> salt{};
  std::span<std::uint8_t> salt_view(salt.data(), cipher_->SaltSize());
  if (error_code ec = FillSalt(salt_view)) return ec;
  auto aead = cipher_->Encrypter(salt_view);
  if (!aead) return make_error_code(Errc::kCipherFailure);
  w_.emplace(std::move(*aead));
  w_->salt = salt;
  w_->unsent_salt = salt_view.size();
  return {};
}

asio::awaitable<error_code> streamConn::send(asio::const_buffer out) {
  IoResult res = co_await conn_->Write(out);
  Sent(!res.ec);
  co_return res.ec;
}

void streamConn::Sent(bool ok) {
  if (!w_ || w_->unsent_salt == 0) return;
  if (!ok) {
    // A salt the peer may not have: the next write starts over with a new one.
    w_.reset();
    return;
  }
  internal::AddSalt(std::span<const std::uint8_t>(w_->salt.data(), w_->unsent_salt));
  w_->unsent_salt = 0;
}

asio::awaitable<error_code> streamConn::sendUnsentSalt() {
  if (!w_ || w_->unsent_salt == 0) co_return error_code{};
  co_return co_await send(asio::buffer(w_->salt.data(), w_->unsent_salt));
}

asio::awaitable<error_code> streamConn::fill(std::size_t need, std::size_t item) {
  received& r = rx_;
  while (r.end - r.begin < need) {
    IoResult res;
    if (!r.in) {
      // Nothing pending: take a buffer only once bytes are there to fill it.
      r.begin = r.end = 0;
      res = co_await internal::ReadPooled(*conn_, BatchBuffers(), r.in, 0, SIZE_MAX);
    } else {
      // What is pending is less than one chunk: it moves to the front, so the
      // receive has the whole buffer.
      const asio::mutable_buffer space = ReceiveSpace();
      res = conn_->TryReadSome(space);
      if (res.ec == asio::error::would_block) res = co_await conn_->ReadSome(space);
    }
    r.end += res.n;
    if (res.ec && r.end - r.begin < need) {
      const bool started = r.end > r.begin + item;
      if (!started) r.in.Release();
      if (res.ec == asio::error::eof && started) {
        co_return make_error_code(platform::StreamErrc::kUnexpectedEof);
      }
      co_return res.ec;
    }
  }
  co_return error_code{};
}

void streamConn::ReleaseIdle() {
  if ((!r_ || r_->leftover.empty()) && rx_.begin == rx_.end) {
    rx_.in.Release();
    rx_.begin = rx_.end = 0;
  }
}

void streamConn::DropReceived() {
  rx_.in.Release();
  rx_.begin = rx_.end = 0;
  if (r_) r_->leftover = {};
}

streamConn::Opened streamConn::openReceived(std::span<std::uint8_t>& payload) {
  reader& r = *r_;
  received& rx = rx_;
  if (r.length == kNoLength) {
    if (rx.end - rx.begin < kHeader) return Opened::kMore;
    const bool ok = r.aead.Open(r.nonce.data(), rx.in.data() + rx.begin, kHeader, r.header.data());
    increment(r.nonce.data());
    if (!ok) return Opened::kFailed;
    r.length = (std::size_t{r.header[0]} << 8 | r.header[1]) & payloadSizeMask;
  }
  if (rx.end - rx.begin < kHeader + r.length + kTag) return Opened::kMore;
  std::uint8_t* sealed = rx.in.data() + rx.begin + kHeader;
  const bool ok = r.aead.Open(r.nonce.data(), sealed, r.length + kTag, sealed);
  increment(r.nonce.data());
  if (!ok) return Opened::kFailed;
  payload = std::span<std::uint8_t>(sealed, r.length);
  rx.begin += kHeader + r.length + kTag;
  r.length = kNoLength;

  // A stream that opens is genuine: from now on its salt counts as seen, so
  // a replay of the whole stream is refused.
  if (!r.salt_recorded) {
    internal::AddSalt(std::span<const std::uint8_t>(r.salt.data(), r.salt_size));
    r.salt_recorded = true;
  }
  return Opened::kChunk;
}

asio::awaitable<IoResult> streamConn::read(std::span<std::uint8_t>& payload) {
  reader& r = *r_;
  for (;;) {
    switch (openReceived(payload)) {
      case Opened::kChunk:
        co_return IoResult{{}, payload.size()};
      case Opened::kFailed:
        co_return IoResult{make_error_code(Errc::kAuthFailed), 0};
      case Opened::kMore:
        break;
    }
    // The stream may end cleanly before a sealed length, and between a
    // sealed length and its payload; anywhere else is an unexpected end.
    const bool has_length = r.length != kNoLength;
    const error_code ec =
        has_length ? co_await fill(kHeader + r.length + kTag, kHeader) : co_await fill(kHeader, 0);
    if (ec) co_return IoResult{ec, 0};
  }
}

asio::awaitable<IoResult> streamConn::Read(asio::mutable_buffer b) {
  if (!r_) {
    if (error_code ec = co_await initReader()) co_return IoResult{ec, 0};
  }
  reader& r = *r_;
  if (r.leftover.empty()) {
    std::span<std::uint8_t> payload;
    IoResult res = co_await read(payload);
    if (res.ec) {
      DropReceived();
      co_return res;
    }
    r.leftover = payload;
  }
  const std::size_t n = takeLeftover(b);
  ReleaseIdle();
  co_return IoResult{{}, n};
}

std::size_t streamConn::takeLeftover(asio::mutable_buffer b) {
  reader& r = *r_;
  const std::size_t n = std::min(b.size(), r.leftover.size());
  std::memcpy(b.data(), r.leftover.data(), n);
  r.leftover = r.leftover.subspan(n);
  return n;
}

IoResult streamConn::ReadNow(asio::mutable_buffer b) {
  if (!r_) {
    if (error_code ec = setupReader()) return IoResult{ec, 0};
  }
  reader& r = *r_;
  if (r.leftover.empty()) {
    std::span<std::uint8_t> payload;
    switch (openReceived(payload)) {
      case Opened::kChunk:
        r.leftover = payload;
        break;
      case Opened::kFailed:
        DropReceived();
        return IoResult{make_error_code(Errc::kAuthFailed), 0};
      case Opened::kMore:
        return IoResult{asio::error::would_block, 0};
    }
  }
  return IoResult{{}, takeLeftover(b)};
}

asio::awaitable<IoResult> streamConn::WriteTo(platform::ByteStream& dst) {
  if (!r_) {
    if (error_code ec = co_await initReader()) co_return IoResult{ec, 0};
  }
  reader& r = *r_;
  std::size_t count = 0;
  while (!r.leftover.empty()) {
    IoResult w = co_await dst.Write(asio::buffer(r.leftover.data(), r.leftover.size()));
    count += w.n;
    r.leftover = r.leftover.subspan(std::min(w.n, r.leftover.size()));
    if (w.ec) co_return IoResult{w.ec, count};
  }
  ReleaseIdle();
  std::array<asio::const_buffer, kMaxPieces> pieces;
  for (;;) {
    // Wait for one chunk, then take every other one that came with it.
    std::span<std::uint8_t> payload;
    IoResult res = co_await read(payload);
    std::size_t n = 0;
    if (!payload.empty()) pieces[n++] = asio::buffer(payload.data(), payload.size());
    while (!res.ec && n < pieces.size()) {
      payload = {};
      const Opened o = openReceived(payload);
      if (o == Opened::kMore) break;
      if (o == Opened::kFailed) res.ec = make_error_code(Errc::kAuthFailed);
      if (!payload.empty()) pieces[n++] = asio::buffer(payload.data(), payload.size());
    }
    // Bytes that opened before an error still go out first.
    if (n > 0) {
      IoResult w = co_await dst.WriteV(std::span<const asio::const_buffer>(pieces.data(), n));
      count += w.n;
      if (w.ec) {
        DropReceived();
        co_return IoResult{w.ec, count};
      }
    }
    if (res.ec) {
      DropReceived();
      if (res.ec == asio::error::eof) co_return IoResult{{}, count};
      co_return IoResult{res.ec, count};
    }
    ReleaseIdle();
  }
}

std::size_t streamConn::sealChunk(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  writer& w = *w_;
  out[0] = static_cast<std::uint8_t>(n >> 8);
  out[1] = static_cast<std::uint8_t>(n);
  bool ok = w.aead.Seal(w.nonce.data(), out, 2, out);
  increment(w.nonce.data());
  ok = w.aead.Seal(w.nonce.data(), in, n, out + kHeader) && ok;
  increment(w.nonce.data());
  return ok ? kHeader + n + kTag : 0;
}

asio::awaitable<IoResult> streamConn::Write(asio::const_buffer b) {
  if (!w_) {
    if (error_code ec = initWriter()) co_return IoResult{ec, 0};
  }
  // Even an empty first write sends the salt.
  if (b.size() == 0) co_return IoResult{co_await sendUnsentSalt(), 0};
  internal::BufferPool::Buffer buf = BatchBuffers().Get();
  const std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(b.data()), b.size());
  std::size_t count = 0;
  while (count < in.size()) {
    // Seal a batch of chunks one after another, then send them together.
    std::size_t taken = 0;
    const std::size_t out =
        sealBatch(in.subspan(count), std::span<std::uint8_t>(buf.data(), buf.size()), taken);
    if (out == 0) co_return IoResult{make_error_code(Errc::kCipherFailure), count};
    count += taken;
    if (error_code ec = co_await send(asio::buffer(buf.data(), out))) co_return IoResult{ec, count};
  }
  co_return IoResult{{}, count};
}

std::size_t streamConn::sealBatch(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                  std::size_t& taken) {
  std::size_t size = w_->unsent_salt;
  std::memcpy(out.data(), w_->salt.data(), size);
  taken = 0;
  while (taken < in.size() && out.size() - size >= kChunkBufferSize) {
    const std::size_t n = std::min(in.size() - taken, payloadSizeMask);
    const std::size_t chunk = sealChunk(in.data() + taken, n, out.data() + size);
    if (chunk == 0) return 0;
    size += chunk;
    taken += n;
  }
  return size;
}

std::size_t streamConn::Seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                             std::size_t& taken, error_code& ec) {
  taken = 0;
  if (!w_) {
    if ((ec = initWriter())) return 0;
  }
  sealed_salt_ = w_->unsent_salt;
  const std::size_t size = sealBatch(in, out, taken);
  sealed_plain_ = size == 0 ? 0 : taken;
  if (size == 0) ec = make_error_code(Errc::kCipherFailure);
  return size;
}

std::size_t streamConn::PlaintextSent(std::size_t sent) const {
  if (sent < sealed_salt_) return 0;
  sent -= sealed_salt_;
  std::size_t plain = 0;
  for (std::size_t left = sealed_plain_; left > 0;) {
    const std::size_t n = std::min(left, payloadSizeMask);
    const std::size_t chunk = 2 + Aead::kOverhead + n + Aead::kOverhead;
    if (sent < chunk) break;
    sent -= chunk;
    plain += n;
    left -= n;
  }
  return plain;
}

asio::mutable_buffer streamConn::ReceiveSpace() {
  received& r = rx_;
  if (!r.in) {
    r.in = BatchBuffers().Get();
    r.begin = r.end = 0;
  } else if (r.begin > 0) {
    std::memmove(r.in.data(), r.in.data() + r.begin, r.end - r.begin);
    r.end -= r.begin;
    r.begin = 0;
  }
  return asio::buffer(r.in.data() + r.end, r.in.size() - r.end);
}

IoResult streamConn::Open(std::span<asio::const_buffer> pieces) {
  if (!r_) return IoResult{asio::error::operation_not_supported, 0};
  reader& r = *r_;
  std::size_t n = 0;
  if (!r.leftover.empty() && n < pieces.size()) {
    pieces[n++] = asio::buffer(r.leftover.data(), r.leftover.size());
    r.leftover = {};
  }
  while (n < pieces.size()) {
    std::span<std::uint8_t> payload;
    const Opened o = openReceived(payload);
    if (o == Opened::kMore) break;
    if (o == Opened::kFailed) return IoResult{make_error_code(Errc::kAuthFailed), n};
    if (!payload.empty()) pieces[n++] = asio::buffer(payload.data(), payload.size());
  }
  return IoResult{n == 0 ? error_code(asio::error::would_block) : error_code{}, n};
}

error_code streamConn::EndHere() const {
  const std::size_t pending = rx_.end - rx_.begin;
  // Before the reader is set up, the pending bytes are part of the salt.
  const bool has_length = r_ && r_->length != kNoLength;
  if (pending == 0 || (has_length && pending <= kHeader)) return asio::error::eof;
  return platform::StreamErrc::kUnexpectedEof;
}

asio::awaitable<IoResult> streamConn::ReadFrom(platform::ByteStream& src) {
  if (!w_) {
    if (error_code ec = initWriter()) co_return IoResult{ec, 0};
  }
  IoResult r = co_await internal::CopyPooled(src, *this, BatchBuffers(), kBatchPayload);
  // A source that gave nothing still gets the salt sent, as it would
  // have been at the start.
  if (error_code ec = co_await sendUnsentSalt(); ec && !r.ec) r.ec = ec;
  co_return r;
}

asio::awaitable<IoResult> streamConn::WaitReadable(asio::mutable_buffer) {
  if ((r_ && !r_->leftover.empty()) || rx_.end > rx_.begin) co_return IoResult{};
  // The end of the connection is for the reader to judge (clean or not).
  IoResult r = co_await conn_->WaitReadable(asio::mutable_buffer());
  co_return IoResult{r.ec == asio::error::eof ? error_code{} : r.ec, 0};
}

}  // namespace shadowaead
