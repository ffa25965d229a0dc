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

// ---- The codec

streamConn::streamConn(std::shared_ptr<const Cipher> ciph) : cipher_(std::move(ciph)) {}

streamConn::~streamConn() = default;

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

bool streamConn::Idle() const {
  return (!r_ || r_->leftover.empty()) && rx_.begin == rx_.end;
}

void streamConn::ReleaseIdle() {
  if (Idle()) {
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

IoResult streamConn::Open(std::span<asio::const_buffer> pieces) {
  if (!r_) {
    if (error_code ec = setupReader()) return IoResult{ec, 0};
  }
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

std::size_t streamConn::Seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                             std::size_t& taken, error_code& ec) {
  taken = 0;
  sealed_salt_ = sealed_plain_ = 0;
  if (!w_) {
    if ((ec = initWriter())) return 0;
  }
  // Whole chunks one after another, behind the unsent salt, while one more
  // has room.
  std::size_t size = w_->unsent_salt;
  std::memcpy(out.data(), w_->salt.data(), size);
  while (taken < in.size() && out.size() - size >= kChunkBufferSize) {
    const std::size_t n = std::min(in.size() - taken, payloadSizeMask);
    const std::size_t chunk = sealChunk(in.data() + taken, n, out.data() + size);
    if (chunk == 0) {
      ec = make_error_code(Errc::kCipherFailure);
      taken = 0;
      return 0;
    }
    size += chunk;
    taken += n;
  }
  sealed_salt_ = w_->unsent_salt;
  sealed_plain_ = taken;
  return size;
}

std::size_t streamConn::PlaintextSent(std::size_t sent) const {
  if (sent < sealed_salt_) return 0;
  sent -= sealed_salt_;
  std::size_t plain = 0;
  for (std::size_t left = sealed_plain_; left > 0;) {
    const std::size_t n = std::min(left, payloadSizeMask);
    const std::size_t chunk = kHeader + n + kTag;
    if (sent < chunk) break;
    sent -= chunk;
    plain += n;
    left -= n;
  }
  return plain;
}

// ---- The coroutine driver

CodecStream::CodecStream(std::unique_ptr<platform::ByteStream> conn,
                         std::shared_ptr<const Cipher> ciph)
    : conn_(std::move(conn)), codec_(std::move(ciph)) {}

std::unique_ptr<CodecStream> NewConn(std::unique_ptr<platform::ByteStream> conn,
                                     std::shared_ptr<const Cipher> ciph) {
  return std::make_unique<CodecStream>(std::move(conn), std::move(ciph));
}

asio::awaitable<error_code> CodecStream::receive() {
  IoResult r{asio::error::would_block, 0};
  if (!codec_.Idle()) {
    // Behind what is pending, into the whole rest of the buffer.
    const asio::mutable_buffer space = codec_.ReceiveSpace();
    r = conn_->TryReadSome(space);
    if (r.ec == asio::error::would_block) r = co_await conn_->ReadSome(space);
    codec_.Received(r.n);
  } else {
    // Nothing pending: a buffer is taken only once bytes are there to fill
    // it, so an idle stream holds none.
    internal::BufferPool::Buffer buf;
    r = co_await internal::ReadPooled(*conn_, BatchBuffers(), buf, 0, SIZE_MAX);
    if (r.n > 0) {
      const asio::mutable_buffer space = codec_.ReceiveSpace();
      std::memcpy(space.data(), buf.data(), r.n);
      codec_.Received(r.n);
    }
  }
  // Bytes that came with an error are taken first; the inner stream
  // reports its error again at the next receive.
  if (r.n > 0) co_return error_code{};
  if (r.ec == asio::error::eof) co_return codec_.EndHere();
  co_return r.ec;
}

asio::awaitable<IoResult> CodecStream::Read(asio::mutable_buffer b) {
  for (;;) {
    const IoResult r = codec_.ReadNow(b);
    if (r.ec != asio::error::would_block) {
      if (r.ec) {
        codec_.DropReceived();
      } else {
        codec_.ReleaseIdle();
      }
      co_return r;
    }
    if (error_code ec = co_await receive()) {
      codec_.DropReceived();
      co_return IoResult{ec, 0};
    }
  }
}

asio::awaitable<IoResult> CodecStream::WriteTo(platform::ByteStream& dst) {
  std::size_t count = 0;
  std::array<asio::const_buffer, kMaxPieces> pieces;
  for (;;) {
    const IoResult o = codec_.Open(pieces);
    // Bytes that opened before an error still go out first.
    if (o.n > 0) {
      IoResult w = co_await dst.WriteV(std::span<const asio::const_buffer>(pieces.data(), o.n));
      count += w.n;
      if (w.ec) {
        codec_.DropReceived();
        co_return IoResult{w.ec, count};
      }
    }
    error_code ec = o.ec;
    if (ec == asio::error::would_block) {
      codec_.ReleaseIdle();
      ec = co_await receive();
    }
    if (ec) {
      codec_.DropReceived();
      // A stream that ends before its salt is not a clean end.
      const bool clean = ec == asio::error::eof && codec_.ReaderReady();
      co_return IoResult{clean ? error_code{} : ec, count};
    }
  }
}

asio::awaitable<IoResult> CodecStream::send(std::span<const std::uint8_t> in) {
  internal::BufferPool::Buffer buf = BatchBuffers().Get();
  std::size_t count = 0;
  do {
    // A batch of chunks sealed one after another, sent together.
    std::size_t taken = 0;
    error_code ec;
    const std::size_t out = codec_.Seal(in.subspan(count), buf.span(), taken, ec);
    if (ec) co_return IoResult{ec, count};
    if (out == 0) break;  // nothing to send: no plaintext, and the salt is out
    count += taken;
    const IoResult w = co_await conn_->Write(asio::buffer(buf.data(), out));
    codec_.Sent(!w.ec);
    if (w.ec) co_return IoResult{w.ec, count};
  } while (count < in.size());
  co_return IoResult{{}, count};
}

asio::awaitable<IoResult> CodecStream::Write(asio::const_buffer b) {
  // Even an empty first write sends the salt.
  co_return co_await send(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b.data()), b.size()));
}

asio::awaitable<IoResult> CodecStream::ReadFrom(platform::ByteStream& src) {
  IoResult r = co_await internal::CopyPooled(src, *this, BatchBuffers(), kBatchPayload);
  // A source that gave nothing still gets the salt sent, as it would
  // have been at the start.
  if (const error_code ec = (co_await send({})).ec; ec && !r.ec) r.ec = ec;
  co_return r;
}

asio::awaitable<IoResult> CodecStream::WaitReadable(asio::mutable_buffer) {
  if (!codec_.Idle()) co_return IoResult{};
  // The end of the connection is for the reader to judge (clean or not).
  IoResult r = co_await conn_->WaitReadable(asio::mutable_buffer());
  co_return IoResult{r.ec == asio::error::eof ? error_code{} : r.ec, 0};
}

}  // namespace shadowaead
