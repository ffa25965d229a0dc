// streamConn: the AEAD stream framing over a connected byte stream. Each
// direction is a salt, then chunks of [sealed 2-byte length][sealed payload]
// (1..16383 payload bytes from this writer; a reader takes the low 14 bits
// of the length and accepts 0) under its own subkey and a little-endian
// nonce counter from zero. A half is set up on its first use. Each write
// seals whole chunks, a batch at a time, and sends a batch in one inner
// write.
//
// Thread safety: as any ByteStream: on the connection's executor, one reader
// (Read / WriteTo) and one writer (Write / ReadFrom) at once; the halves share
// nothing that changes. A half holds a payload buffer only while moving
// bytes (or while a read's leftover waits), taken from a process-wide pool.
//
// Errors: eof on a clean end (nothing at all where a chunk or a chunk's
// payload would begin); platform::StreamErrc::kUnexpectedEof inside a salt or
// sealed item; ErrRepeatedSalt for a salt the replay filter has seen;
// Errc::kAuthFailed for a chunk that does not open; else the inner stream's.
// After an error the stream is of no further use.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "platform/byte_stream.h"
#include "ss2/internal/buffer_pool.h"
#include "ss2/shadowaead/cipher.h"

namespace shadowaead {

inline constexpr std::size_t payloadSizeMask = 0x3FFF;  // 16383
// Room for one whole sealed chunk.
inline constexpr std::size_t kChunkBufferSize =
    2 + Aead::kOverhead + payloadSizeMask + Aead::kOverhead;
// Bytes move in batches of up to this many chunks: one receive brings them
// in and one send takes them out, since on a busy connection the system
// calls, not the sealing, are what costs.
inline constexpr std::size_t kBatchChunks = 8;
// Plaintext that fills a batch of whole chunks.
inline constexpr std::size_t kBatchPayload = kBatchChunks * payloadSizeMask;

// The process-wide pool of batch buffers (kBatchChunks sealed chunks each):
// a stream's receive buffer and sealing buffer, and the relay's copy buffer.
internal::BufferPool& BatchBuffers();

class streamConn final : public platform::ByteStream {
 public:
  streamConn(std::unique_ptr<platform::ByteStream> conn, std::shared_ptr<const Cipher> ciph);
  ~streamConn() override;

  // Plaintext into `b`: first what is left of the last chunk, else one chunk.
  boost::asio::awaitable<platform::IoResult> Read(boost::asio::mutable_buffer b);
  // All remaining plaintext to `dst`: the chunks that one receive brought
  // in go out together in one dst.WriteV; no error on a clean end (a stream
  // that ends before its salt reports eof, as the first read does). `n`
  // counts the bytes dst took.
  boost::asio::awaitable<platform::IoResult> WriteTo(platform::ByteStream& dst);
  // Sends `b` as chunks of at most 16383 bytes, up to kBatchChunks of them
  // in one inner Write (the first write of the stream sends the salt first,
  // even when `b` is empty).
  boost::asio::awaitable<platform::IoResult> Write(boost::asio::const_buffer b) override;
  // Sends everything read from `src` until its end; no error on a clean end.
  boost::asio::awaitable<platform::IoResult> ReadFrom(platform::ByteStream& src);

  boost::asio::awaitable<platform::IoResult> ReadSome(boost::asio::mutable_buffer b) override {
    return Read(b);
  }
  // Only waits: what arrives must go through the reader, not into `landing`.
  boost::asio::awaitable<platform::IoResult> WaitReadable(
      boost::asio::mutable_buffer landing) override;
  void SetReadDeadline(Clock::time_point deadline) override { conn_->SetReadDeadline(deadline); }
  boost::system::error_code Close() override { return conn_->Close(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

  // ---- For a relay that moves the bytes itself, with handlers of its own:
  // received bytes are fed in and opened plaintext comes out; plaintext goes
  // in and sealed bytes come out. Nothing here waits. Open needs the
  // reading half set up by a read first (the target's address).
  //
  // Plaintext into `b` from what has been received (setting the reading
  // half up once its salt is in): what is left of the last chunk, else the
  // next chunk, opened; would_block when more must be received first.
  // Errors as Read's.
  platform::IoResult ReadNow(boost::asio::mutable_buffer b);
  // Room for the next receive at the end of the receive buffer (taken from
  // the pool if none is held), after moving what is pending to the front.
  // Not while opened pieces are still to be written.
  boost::asio::mutable_buffer ReceiveSpace();
  // `n` bytes were received into ReceiveSpace().
  void Received(std::size_t n) { rx_.end += n; }
  // Opens what has been received, the last read's leftover first, into at
  // most pieces.size() plaintext pieces, valid until ReleaseIdle: `n` is how
  // many. would_block when none and more must be received; kAuthFailed for
  // a chunk that does not open (the pieces before it are good).
  platform::IoResult Open(std::span<boost::asio::const_buffer> pieces);
  // What the stream ending now means: eof at a chunk's boundary (or between
  // a chunk's sealed length and its payload) or before any of the salt,
  // kUnexpectedEof inside.
  boost::system::error_code EndHere() const;
  // Gives the receive buffer back once nothing in it is pending.
  void ReleaseIdle();
  // Drops the receive buffer after an error or the end.
  void DropReceived();
  // Seals plaintext from `in` as chunks into `out` (a batch buffer), behind
  // the salt while the salt has not gone out; `taken` is how much of `in`
  // fits. The sealed size, or 0 with kCipherFailure in `ec`.
  std::size_t Seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                   std::size_t& taken, boost::system::error_code& ec);
  // The last Seal's bytes went out (`ok`) or failed to: a salt among them
  // then counts as sent, or the next Seal starts over with a new one.
  void Sent(bool ok);
  // The plaintext of the last Seal that the peer can have opened once the
  // first `sent` of its sealed bytes went out: that of its whole chunks.
  std::size_t PlaintextSent(std::size_t sent) const;

  platform::ByteStream& Conn() { return *conn_; }
  std::size_t KeySize() const { return cipher_->KeySize(); }
  std::size_t SaltSize() const { return cipher_->SaltSize(); }
  platform::Result<Aead> Encrypter(std::span<const std::uint8_t> salt) const {
    return cipher_->Encrypter(salt);
  }
  platform::Result<Aead> Decrypter(std::span<const std::uint8_t> salt) const {
    return cipher_->Decrypter(salt);
  }

 private:
  static constexpr std::size_t kNoLength = SIZE_MAX;
  enum class Opened { kChunk, kMore, kFailed };

  struct reader {
    explicit reader(Aead a) : aead(std::move(a)) {}
    Aead aead;
    std::array<std::uint8_t, Aead::kNonceSize> nonce{};
    std::array<std::uint8_t, 2 + Aead::kOverhead> header{};
    std::array<std::uint8_t, 32> salt{};  // recorded once the first chunk opens
    std::size_t salt_size = 0;
    bool salt_recorded = false;
    // The payload length of the chunk at `begin` once its sealed length has
    // opened (the length's bytes stay in place); kNoLength before.
    std::size_t length = kNoLength;
    std::span<std::uint8_t> leftover;  // opened bytes not yet handed out, in rx_.in
  };
  // Received bytes, the salt's included, held only while some are unread or
  // a chunk is opened in place: [begin, end) is not yet opened.
  struct received {
    internal::BufferPool::Buffer in;
    std::size_t begin = 0, end = 0;
  };
  struct writer {
    explicit writer(Aead a) : aead(std::move(a)) {}
    Aead aead;
    std::array<std::uint8_t, Aead::kNonceSize> nonce{};
    // The salt goes out in front of the first chunks, in their write; until
    // then `unsent_salt` is its size.
    std::array<std::uint8_t, 32> salt{};
    std::size_t unsent_salt = 0;
  };

  boost::asio::awaitable<boost::system::error_code> initReader();
  // Sets the reading half up from the received salt: would_block until it
  // has all come.
  boost::system::error_code setupReader();
  // Sets the writing half up; its salt is sent with the first bytes.
  boost::system::error_code initWriter();
  // One inner write of `out`, which starts with the unsent salt if there is
  // one: the salt then counts as sent (and is recorded) once the write has
  // gone out, and the half is dropped if it failed.
  boost::asio::awaitable<boost::system::error_code> send(boost::asio::const_buffer out);
  // Sends a salt that no bytes have carried yet, on its own.
  boost::asio::awaitable<boost::system::error_code> sendUnsentSalt();
  // Opens one chunk in place in rx_.in, receiving as needed; the result is
  // its payload.
  boost::asio::awaitable<platform::IoResult> read(std::span<std::uint8_t>& payload);
  // Copies what it can of the last chunk's plaintext not yet handed out
  // into `b`: how much.
  std::size_t takeLeftover(boost::asio::mutable_buffer b);
  // Opens the next chunk from what has been received, without waiting:
  // kMore when it has not all arrived yet.
  Opened openReceived(std::span<std::uint8_t>& payload);
  // Until rx_.in holds `need` unopened bytes. The item being read starts
  // `item` bytes in: the stream ending before any of it is eof, inside it
  // kUnexpectedEof.
  boost::asio::awaitable<boost::system::error_code> fill(std::size_t need, std::size_t item);
  // Seals `n` bytes at `in` as one chunk into `out` (kChunkBufferSize bytes).
  std::size_t sealChunk(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // Seals from `in` whole chunks into `out`, behind the unsent salt, while
  // a whole chunk has room: the sealed size (0 on a failure), and `taken`.
  std::size_t sealBatch(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        std::size_t& taken);

  std::unique_ptr<platform::ByteStream> conn_;
  std::shared_ptr<const Cipher> cipher_;
  received rx_;
  std::optional<reader> r_;
  std::optional<writer> w_;
  // The last Seal's salt and plaintext, for PlaintextSent.
  std::size_t sealed_salt_ = 0, sealed_plain_ = 0;
};

std::unique_ptr<streamConn> NewConn(std::unique_ptr<platform::ByteStream> conn,
                                    std::shared_ptr<const Cipher> ciph);

}  // namespace shadowaead
