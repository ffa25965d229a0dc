// Crypto throughput of the proxy protocol, each figure beside its reference
// measured in the same run:
//   StreamSeal / StreamOpen   our chunk framing on 16383-byte chunks
//   RawEvpSeal / RawEvpOpen   the same AEAD work done with bare OpenSSL EVP
//                             calls on the same buffers (length + payload;
//                             the open copies each item out of the same wire,
//                             as the stream's reads do)
//   Pack / Unpack             one datagram, beside HkdfPlusSeal (one subkey
//                             derivation, one keyed context, one seal)
//   BloomRingAdd / Test       the salt filter at default settings, with its
//                             memory as a counter
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <random>

#include "platform/byte_stream.h"
#include "ss2/core/cipher.h"
#include "ss2/internal/salt_filter.h"
#include "ss2/shadowaead/packet.h"
#include "ss2/shadowaead/stream.h"

namespace {

namespace asio = boost::asio;
using platform::IoResult;

constexpr std::size_t kChunk = shadowaead::payloadSizeMask;  // 16383
// One opening pass covers 256 x 16383 = 4,194,048 payload bytes. MakeWire, the length check in
// BM_StreamOpen and the byte counts of both open benchmarks rely on this same product.
constexpr std::size_t kChunksPerStream = 256;
constexpr std::size_t kDatagram = 1400;

// One algorithm under two names: `name` selects our cipher through core::PickCipher, `evp` the
// OpenSSL one, and key_size is in bytes. The three must describe the same algorithm, or a figure
// and its reference measure different work.
struct CipherCase {
  const char* name;
  const char* evp;
  std::size_t key_size;
};
// The benchmark argument is the index into this table, and Ciphers() runs it from 0 to 2; an entry
// added here is measured only once that loop's bound grows too.
constexpr CipherCase kCiphers[] = {
    {"AEAD_AES_128_GCM", "AES-128-GCM", 16},
    {"AEAD_AES_256_GCM", "AES-256-GCM", 32},
    {"AEAD_CHACHA20_POLY1305", "ChaCha20-Poly1305", 32},
};

// The password must stay the one BM_RawEvpOpen feeds to core::kdf, because that benchmark opens a
// wire sealed with this cipher. The cast to a reference throws std::bad_cast if the picked cipher
// is not an AEAD one.
std::shared_ptr<const shadowaead::Cipher> AeadOf(const CipherCase& c) {
  auto picked = core::PickCipher(c.name, {}, "bench-password");
  return dynamic_cast<const core::aeadCipher&>(**picked).AEAD();
}

// Takes every write and keeps nothing.
class NullStream final : public platform::ByteStream {
 public:
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer) override {
    co_return IoResult{asio::error::eof, 0};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override {
    benchmark::DoNotOptimize(b.data());
    co_return IoResult{{}, b.size()};
  }
  void SetReadDeadline(Clock::time_point) override {}
  boost::system::error_code Close() override { return {}; }
  std::string RemoteAddress() const override { return {}; }
};

// Serves a fixed wire, as a socket would, by copying into the reader's buffer.
class WireStream final : public platform::ByteStream {
 public:
  explicit WireStream(const std::string& wire) : wire_(wire) {}
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    if (pos_ == wire_.size()) co_return IoResult{asio::error::eof, 0};
    // A read comes back short only when the wire has less left than the buffer holds: with 40
    // bytes left, a 100-byte buffer gets 40, and the next read gets eof.
    const std::size_t n = std::min(b.size(), wire_.size() - pos_);
    std::memcpy(b.data(), wire_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override {
    co_return IoResult{{}, b.size()};
  }
  void SetReadDeadline(Clock::time_point) override {}
  boost::system::error_code Close() override { return {}; }
  std::string RemoteAddress() const override { return {}; }

 private:
  const std::string& wire_;
  std::size_t pos_ = 0;
};

// Blocks until the coroutine has finished, since run() returns when no work is left. Callers
// depend on that: they pass a coroutine made from a temporary capturing lambda, and that closure
// lives just until the end of the calling expression. asio::detached drops an exception, so
// failures have to be reported through benchmark::State.
void RunOnLoop(asio::awaitable<void> aw) {
  asio::io_context ctx;
  asio::co_spawn(ctx, std::move(aw), asio::detached);
  ctx.run();
}

// The filter is shared state that outlasts the benchmark which set it, so BM_Pack and BM_Unpack
// install a ring of their own instead of relying on what ran before.
void NoFilter() { internal::ReplaceSaltFilterForTest(nullptr); }

void BM_StreamSeal(benchmark::State& state) {
  const CipherCase& c = kCiphers[state.range(0)];
  auto conn = shadowaead::NewConn(std::make_unique<NullStream>(), AeadOf(c));
  std::vector<std::uint8_t> plain(kChunk, 0x5a);
  RunOnLoop([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      IoResult r = co_await conn->Write(asio::buffer(plain));
      benchmark::DoNotOptimize(r);
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  state.SetLabel(c.name);
}

// The seal of one chunk with bare EVP calls: the 2-byte length, then the
// payload, each with its own nonce on one keyed context.
void BM_RawEvpSeal(benchmark::State& state) {
  const CipherCase& c = kCiphers[state.range(0)];
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.evp, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> key(c.key_size, 7), plain(kChunk, 0x5a), out(kChunk + 64);
  // Sets the key once, outside the timing. The inits in the loop pass null for cipher and key,
  // which keeps the key schedule and changes just the nonce.
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  std::uint8_t nonce[12] = {};
  int len = 0;
  for (auto _ : state) {
    // Big-endian length: 16383 is 0x3fff, giving 0x3f and 0xff. It is written again each round
    // because the update below encrypts it in place.
    out[0] = kChunk >> 8;
    out[1] = kChunk & 0xff;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), 2);
    EVP_EncryptFinal_ex(ctx, out.data() + 2, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 2);
    ++nonce[0];
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, out.data() + 18, &len, plain.data(), kChunk);
    EVP_EncryptFinal_ex(ctx, out.data() + 18 + kChunk, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 18 + kChunk);
    ++nonce[0];
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  state.SetLabel(c.evp);
}

// A wire of kChunksPerStream full chunks, made by our own writer.
std::string MakeWire(const std::shared_ptr<const shadowaead::Cipher>& cipher) {
  class Capture final : public platform::ByteStream {
   public:
    explicit Capture(std::string& out) : out_(out) {}
    asio::awaitable<IoResult> ReadSome(asio::mutable_buffer) override {
      co_return IoResult{asio::error::eof, 0};
    }
    asio::awaitable<IoResult> Write(asio::const_buffer b) override {
      out_.append(static_cast<const char*>(b.data()), b.size());
      co_return IoResult{{}, b.size()};
    }
    void SetReadDeadline(Clock::time_point) override {}
    boost::system::error_code Close() override { return {}; }
    std::string RemoteAddress() const override { return {}; }

   private:
    std::string& out_;
  };
  std::string wire;
  auto conn = shadowaead::NewConn(std::make_unique<Capture>(wire), cipher);
  // An exact multiple of the chunk size, handed over in one Write, so the writer has no short last
  // chunk to make.
  std::vector<std::uint8_t> plain(kChunk * kChunksPerStream, 0x33);
  RunOnLoop([&]() -> asio::awaitable<void> { co_await conn->Write(asio::buffer(plain)); }());
  return wire;
}

void BM_StreamOpen(benchmark::State& state) {
  NoFilter();  // the same wire is opened again and again
  const CipherCase& c = kCiphers[state.range(0)];
  auto cipher = AeadOf(c);
  const std::string wire = MakeWire(cipher);
  RunOnLoop([&]() -> asio::awaitable<void> {
    NullStream sink;
    for (auto _ : state) {
      // A fresh connection per iteration, because the wire starts with a salt and has to be read
      // from its beginning. Its setup is therefore timed here, while BM_RawEvpOpen derives its
      // subkey once before the loop.
      auto conn = shadowaead::NewConn(std::make_unique<WireStream>(wire), cipher);
      IoResult r = co_await conn->WriteTo(sink);
      if (r.ec || r.n != kChunk * kChunksPerStream) state.SkipWithError("open failed");
    }
  }());
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kChunk * kChunksPerStream));
  state.SetLabel(c.name);
}

// The same wire as BM_StreamOpen, opened chunk by chunk with bare EVP calls:
// each sealed length and payload copied out of the wire (as a socket read
// would) and opened in place, on one keyed context.
void BM_RawEvpOpen(benchmark::State& state) {
  const CipherCase& c = kCiphers[state.range(0)];
  auto cipher = AeadOf(c);
  const std::string wire = MakeWire(cipher);
  const std::size_t salt_size = cipher->SaltSize();
  const std::vector<std::uint8_t> psk = core::kdf("bench-password", c.key_size);
  std::vector<std::uint8_t> subkey(c.key_size);
  // Spelled out as nine characters because a string literal would bring its terminating zero into
  // the input, and with it another subkey.
  const std::uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  shadowaead::hkdfSHA1(psk, {reinterpret_cast<const std::uint8_t*>(wire.data()), salt_size}, info,
                       subkey);
  EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, c.evp, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, evp, subkey.data(), nullptr, nullptr);
  std::vector<std::uint8_t> buf(shadowaead::kChunkBufferSize);
  const auto* w = reinterpret_cast<const std::uint8_t*>(wire.data());
  for (auto _ : state) {
    // Starts at zero for each pass, as the writer's counter did. Two seals per chunk make 512
    // nonces in a pass, more than one byte can count, so the increment must carry.
    std::uint8_t nonce[12] = {};
    std::size_t pos = salt_size;
    bool ok = true;
    int len = 0;
    while (pos < wire.size()) {
      std::uint8_t header[18];
      std::memcpy(header, w + pos, 18);
      pos += 18;
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, header + 2);
      EVP_DecryptUpdate(ctx, header, &len, header, 2);
      // Final stands left of && so that it still runs after an earlier failure; `ok` once false
      // stays false and is reported at the end of the pass.
      ok = EVP_DecryptFinal_ex(ctx, header + 2, &len) == 1 && ok;
      shadowaead::increment(nonce);
      // Big-endian, limited to 14 bits: 0x3f and 0xff give 16383. It can be read only after the
      // decryption above, which replaced the sealed bytes in header.
      const std::size_t size = (std::size_t{header[0]} << 8 | header[1]) & 0x3fff;
      // Takes the tag along with the payload, so it lands at buf[size], where the next tag control
      // reads it.
      std::memcpy(buf.data(), w + pos, size + 16);
      pos += size + 16;
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + size);
      EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(size));
      ok = EVP_DecryptFinal_ex(ctx, buf.data() + size, &len) == 1 && ok;
      shadowaead::increment(nonce);
      benchmark::DoNotOptimize(buf.data());
    }
    if (!ok) state.SkipWithError("open failed");
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(evp);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kChunk * kChunksPerStream));
  state.SetLabel(c.evp);
}

void BM_Pack(benchmark::State& state) {
  internal::ReplaceSaltFilterForTest(internal::NewBloomRing(
      internal::DefaultSFSlot, internal::DefaultSFCapacity, internal::DefaultSFFPR));
  const CipherCase& c = kCiphers[state.range(0)];
  auto cipher = AeadOf(c);
  std::vector<std::uint8_t> plain(kDatagram, 1), dst(shadowaead::kPacketBufferSize);
  for (auto _ : state) {
    auto r = shadowaead::Pack(dst, plain, *cipher);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(c.name) + ", 1400-byte payload");
}

void BM_Unpack(benchmark::State& state) {
  internal::ReplaceSaltFilterForTest(internal::NewBloomRing(
      internal::DefaultSFSlot, internal::DefaultSFCapacity, internal::DefaultSFFPR));
  const CipherCase& c = kCiphers[state.range(0)];
  auto cipher = AeadOf(c);
  std::vector<std::uint8_t> plain(kDatagram, 1), pkt(shadowaead::kPacketBufferSize),
      dst(shadowaead::kPacketBufferSize);
  // Sealed under a salt the filter has not recorded, so it opens each time.
  auto packed = shadowaead::Pack(pkt, plain, *cipher);
  std::vector<std::uint8_t> datagram(packed.data.begin(), packed.data.end());
  // A new ring replaces the one in force during Pack, so nothing that sealing may have recorded is
  // there when the loop starts.
  internal::ReplaceSaltFilterForTest(internal::NewBloomRing(
      internal::DefaultSFSlot, internal::DefaultSFCapacity, internal::DefaultSFFPR));
  for (auto _ : state) {
    auto r = shadowaead::Unpack(dst, datagram, *cipher);
    if (r.ec) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(c.name) + ", 1400-byte payload");
}

// The reference for one datagram: one subkey, one keyed context, one seal.
void BM_HkdfPlusSeal(benchmark::State& state) {
  const CipherCase& c = kCiphers[state.range(0)];
  std::vector<std::uint8_t> psk(c.key_size, 9), salt(std::max<std::size_t>(c.key_size, 16), 3),
      subkey(c.key_size), plain(kDatagram, 1), out(kDatagram + 16);
  const std::uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  const std::uint8_t nonce[12] = {};
  for (auto _ : state) {
    // Derivation and keyed context are inside the loop because a datagram carries its own salt,
    // and so its own subkey; no keyed context can be carried over from one to the next.
    shadowaead::hkdfSHA1(psk, salt, info, subkey);
    // Key size alone can't tell AES-256 from ChaCha20, both having 32 bytes, so the name decides.
    auto aead = c.key_size == 32 && std::string(c.evp) == "ChaCha20-Poly1305"
                    ? shadowaead::chacha20Poly1305(subkey)
                    : shadowaead::aesGCM(subkey);
    aead->Seal(nonce, plain.data(), plain.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(c.evp) + ", 1400-byte payload");
}

void BM_RandomSalt(benchmark::State& state) {
  std::uint8_t salt[32];
  for (auto _ : state) {
    shadowaead::FillSalt(salt);
    benchmark::DoNotOptimize(salt);
  }
  state.SetItemsProcessed(state.iterations());
}

// The subkey derivation alone, with 32-byte inputs; taken from BM_HkdfPlusSeal's figure for a
// 32-byte key, it leaves roughly the cost of context and seal.
void BM_Hkdf(benchmark::State& state) {
  std::vector<std::uint8_t> psk(32, 9), salt(32, 3), subkey(32);
  const std::uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  for (auto _ : state) {
    shadowaead::hkdfSHA1(psk, salt, info, subkey);
    benchmark::DoNotOptimize(subkey.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The seed is fixed, so two calls with the same n return the same salts; BM_BloomRingTest has to
// allow for that. Each salt is four 8-byte draws.
std::vector<std::vector<std::uint8_t>> RandomSalts(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::vector<std::uint8_t>> out(n, std::vector<std::uint8_t>(32));
  for (auto& s : out) {
    for (std::size_t i = 0; i < 32; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
  }
  return out;
}

void BM_BloomRingAdd(benchmark::State& state) {
  auto ring = internal::NewBloomRing(internal::DefaultSFSlot, internal::DefaultSFCapacity,
                                     internal::DefaultSFFPR);
  // Made before the timing, and 65,536 of them so that `i & 0xffff` wraps the index; from then on
  // the ring is given salts it has had before.
  const auto salts = RandomSalts(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) ring->Add(salts[i++ & 0xffff]);
  state.SetItemsProcessed(state.iterations());
  state.counters["ring_bytes"] = static_cast<double>(ring->MemoryBytes());
}

void BM_BloomRingTest(benchmark::State& state) {
  // A full ring (one million salts), probed with salts it never saw: every
  // slot is tested, the costly case.
  auto ring = internal::NewBloomRing(internal::DefaultSFSlot, internal::DefaultSFCapacity,
                                     internal::DefaultSFFPR);
  const auto added = RandomSalts(1 << 16);
  for (std::size_t i = 0; i < 1'000'000; ++i) {
    // Works on a copy, turning 65,536 base salts into a million different ones: i >> 16 runs from
    // 0 to 15 and is xored into the first byte. For i = 65,536 that is base salt 0 with its first
    // byte xored with 1.
    auto s = added[i & 0xffff];
    s[0] ^= static_cast<std::uint8_t>(i >> 16);
    s[1] ^= static_cast<std::uint8_t>(i >> 24);
    ring->Add(s);
  }
  auto probes = RandomSalts(1 << 16);
  // RandomSalts gives the same list as for `added`, so without this the probes would be salts the
  // ring holds. The filling loop leaves the last byte alone, so changing it sets each probe apart
  // from the variants of its base salt.
  for (auto& p : probes) p[31] ^= 0xa5;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += ring->Test(probes[i++ & 0xffff]);
  state.SetItemsProcessed(state.iterations());
  state.counters["ring_bytes"] = static_cast<double>(ring->MemoryBytes());
  state.counters["false_positives"] = static_cast<double>(hits);
}

void Ciphers(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 3; ++i) b->Arg(i);
}

BENCHMARK(BM_StreamSeal)->Apply(Ciphers);
BENCHMARK(BM_RawEvpSeal)->Apply(Ciphers);
BENCHMARK(BM_StreamOpen)->Apply(Ciphers);
BENCHMARK(BM_RawEvpOpen)->Apply(Ciphers);
BENCHMARK(BM_Pack)->Apply(Ciphers);
BENCHMARK(BM_Unpack)->Apply(Ciphers);
BENCHMARK(BM_HkdfPlusSeal)->Apply(Ciphers);
BENCHMARK(BM_Hkdf);
BENCHMARK(BM_RandomSalt);
BENCHMARK(BM_BloomRingAdd);
BENCHMARK(BM_BloomRingTest);

}  // namespace

BENCHMARK_MAIN();
