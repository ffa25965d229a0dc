// streamConn: the AEAD stream framing as a codec that does no I/O. Each
// direction is a salt, then chunks of [sealed 2-byte length][sealed payload]
// (1..16383 payload bytes from this writer; a reader takes the low 14 bits
// of the length and accepts 0) under its own subkey and a little-endian
// nonce counter from zero. Received bytes are fed in and opened plaintext
// comes out; plaintext goes in and sealed batches of whole chunks come out,
// each to go out in one send. A half is set up on its first use.
//
// Its drivers: the server's connection state machine and relay, which
// receive and send with handlers of their own, and CodecStream below, a
// ByteStream that drives it with coroutines for clients, tests and tools.
// What the stream's end means is decided in one place, EndHere.
//
// Thread safety: on the connection's executor, like its streams; one
// receiver and one sender at once, the halves share nothing that changes. A
// half holds a payload buffer only while moving bytes (or while a read's
// leftover waits), taken from a process-wide pool.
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

class streamConn {
 public:
  explicit streamConn(std::shared_ptr<const Cipher> ciph);
  streamConn(const streamConn&) = delete;
  streamConn& operator=(const streamConn&) = delete;
  ~streamConn();

  // ---- Receiving: bytes are received into ReceiveSpace() and fed in with
  // Received; the reading half is set up once its salt is in.
  //
  // Room for the next receive at the end of the receive buffer (taken from
  // the pool if none is held), after moving what is pending to the front.
  // Not while opened pieces are still to be written.
  boost::asio::mutable_buffer ReceiveSpace();
  // `n` bytes were received into ReceiveSpace().
  void Received(std::size_t n) { rx_.end += n; }
  // Plaintext into `b` from what has been received: what is left of the
  // last chunk, else the next chunk, opened; would_block when more must be
  // received first.
  platform::IoResult ReadNow(boost::asio::mutable_buffer b);
  // Opens what has been received, the last read's leftover first, into at
  // most pieces.size() plaintext pieces, valid until ReleaseIdle or the
  // next ReceiveSpace: `n` is how many. would_block when none and more must
  // be received; kAuthFailed for a chunk that does not open (the pieces
  // before it are good).
  platform::IoResult Open(std::span<boost::asio::const_buffer> pieces);
  // What the stream ending now means: eof at a chunk's boundary (or between
  // a chunk's sealed length and its payload) or before any of the salt,
  // kUnexpectedEof inside.
  boost::system::error_code EndHere() const;
  // Whether the reading half is set up: its salt has come.
  bool ReaderReady() const { return r_.has_value(); }
  // Whether nothing received is pending (no buffer is then held, once
  // ReleaseIdle has run).
  bool Idle() const;
  // Gives the receive buffer back once nothing in it is pending.
  void ReleaseIdle();
  // Drops the receive buffer after an error or the end.
  void DropReceived();

  // ---- Sending.
  //
  // Seals plaintext from `in` as chunks into `out` (a batch buffer), behind
  // the salt while the salt has not gone out; `taken` is how much of `in`
  // fits. The sealed size, or 0 with an error in `ec` (the writing half
  // could not be set up, or kCipherFailure).
  std::size_t Seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                   std::size_t& taken, boost::system::error_code& ec);
  // The last Seal's bytes went out (`ok`) or failed to: a salt among them
  // then counts as sent, or the next Seal starts over with a new one.
  void Sent(bool ok);
  // The plaintext of the last Seal that the peer can have opened once the
  // first `sent` of its sealed bytes went out: that of its whole chunks.
  std::size_t PlaintextSent(std::size_t sent) const;

  std::size_t KeySize() const { return cipher_->KeySize(); }
  std::size_t SaltSize() const { return cipher_->SaltSize(); }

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
    // The salt goes out in front of the first chunks, in their send; until
    // then `unsent_salt` is its size.
    std::array<std::uint8_t, 32> salt{};
    std::size_t unsent_salt = 0;
  };

  // Sets the reading half up from the received salt: would_block until it
  // has all come.
  boost::system::error_code setupReader();
  // Sets the writing half up; its salt is sent with the first bytes.
  boost::system::error_code initWriter();
  // Copies what it can of the last chunk's plaintext not yet handed out
  // into `b`: how much.
  std::size_t takeLeftover(boost::asio::mutable_buffer b);
  // Opens the next chunk from what has been received: kMore when it has
  // not all arrived yet.
  Opened openReceived(std::span<std::uint8_t>& payload);
  // Seals `n` bytes at `in` as one chunk into `out` (kChunkBufferSize bytes).
  std::size_t sealChunk(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

  std::shared_ptr<const Cipher> cipher_;
  received rx_;
  std::optional<reader> r_;
  std::optional<writer> w_;
  // The last Seal's salt and plaintext, for PlaintextSent.
  std::size_t sealed_salt_ = 0, sealed_plain_ = 0;
};

// A streamConn over a connected byte stream, driven by coroutines: the
// stream wrapper of clients, tests and tools.
class CodecStream final : public platform::ByteStream {
 public:
  CodecStream(std::unique_ptr<platform::ByteStream> conn, std::shared_ptr<const Cipher> ciph);

  // Plaintext into `b`: first what is left of the last chunk, else one chunk.
  boost::asio::awaitable<platform::IoResult> Read(boost::asio::mutable_buffer b);
  // All remaining plaintext to `dst`: the chunks that one receive brought
  // in go out together in one dst.WriteV; no error on a clean end (a stream
  // that ends before its salt reports eof, as the first read does). `n`
  // counts the bytes dst took.
  boost::asio::awaitable<platform::IoResult> WriteTo(platform::ByteStream& dst);
  // Sends `b` as chunks of at most 16383 bytes, up to kBatchChunks of them
  // in one inner Write (the first write of the stream sends the salt first,
  // even when `b` is empty). `n` counts the plaintext of the batches that
  // went out, or that were being sent when the write failed.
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

  streamConn& Codec() { return codec_; }
  platform::ByteStream& Conn() { return *conn_; }

 private:
  // Receives more bytes into the codec: none on success (bytes came), else
  // the inner stream's error, an end turned into what it means here.
  boost::asio::awaitable<boost::system::error_code> receive();
  // Sends `b` sealed, with the salt first when it is unsent (so even an
  // empty `b` sends it); `n` is the plaintext sent.
  boost::asio::awaitable<platform::IoResult> send(std::span<const std::uint8_t> b);

  std::unique_ptr<platform::ByteStream> conn_;
  streamConn codec_;
};

std::unique_ptr<CodecStream> NewConn(std::unique_ptr<platform::ByteStream> conn,
                                     std::shared_ptr<const Cipher> ciph);

}  // namespace shadowaead
