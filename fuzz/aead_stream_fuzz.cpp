// The AEAD stream reader (streamConn over an in-memory stream): optionally
// the target address first, then the rest by WriteTo or by a loop of Reads;
// with the address first, also fed without waiting (ReadNow, then Open) as
// the TCP service drives it, which must agree.
//
// Input: a cipher byte (three ciphers, password "foobar"), an option byte, a
// read size byte, then either the raw wire or a script that this target seals
// into a wire, so that the fuzzer reaches past authentication:
//   script: salt (padded with zeros), then chunks of
//     [2-byte length field as sent (the reader keeps the low 14 bits)]
//     [flags: bit 0 spoil the header, bit 1 spoil the payload, bit 2 cut the
//      wire inside this chunk at the offset in the next two bytes;
//      bits 3-7 pick the spoiled header byte]
//     [payload bytes, zero-filled to the length]
// For a script the outcome is known in advance and checked: the plaintext
// of every sound chunk, then a clean end, an authentication failure or an
// unexpected end.
//
// Options: bit 0 script (else raw wire), bit 1 Read loop (else WriteTo),
// bit 2 read the target address first, bit 3 read the same wire a second
// time (a stream whose first chunk opened is a replay), bit 4 send the
// plaintext back through a writer and read that, bits 5-7 the size of the
// pieces the inner stream serves.
#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cstring>
#include <optional>

#include "fuzz/fuzz_util.h"
#include "ss2/core/cipher.h"
#include "ss2/internal/salt_filter.h"
#include "ss2/shadowaead/stream.h"
#include "ss2/socks/socks.h"
#include "testing/memory_stream.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using fuzz::Bytes;
using platform::IoResult;
using platform::MemoryStream;

constexpr std::size_t kHeader = 2 + shadowaead::Aead::kOverhead;
constexpr std::size_t kMaxWire = 20 * 1024;  // room for one chunk of every size
constexpr std::size_t kPieceSizes[8] = {0, 1, 7, 18, 34, 100, 1000, 4096};

const std::shared_ptr<const shadowaead::Cipher>& PickCipher(std::uint8_t b) {
  static const std::array<std::shared_ptr<const shadowaead::Cipher>, 3> ciphers = [] {
    const std::vector<std::uint8_t> k16 = core::kdf("foobar", 16), k32 = core::kdf("foobar", 32);
    return std::array<std::shared_ptr<const shadowaead::Cipher>, 3>{
        *shadowaead::AESGCM(k16), *shadowaead::AESGCM(k32), *shadowaead::Chacha20Poly1305(k32)};
  }();
  return ciphers[b % 3];
}

void FreshSaltFilter() {
  internal::ReplaceSaltFilterForTest(internal::NewBloomRing(1, 64, 1e-9));
}

enum class End { kClean, kAuthFailed, kUnexpectedEof };

struct Script {
  std::string wire;
  std::string plain;         // of the chunks that open
  std::size_t opened = 0;    // whole chunks that open
  End end = End::kClean;
};

Script Seal(fuzz::Input& in, const shadowaead::Cipher& cipher) {
  Script s;
  std::string salt = in.Take(cipher.SaltSize());
  salt.resize(cipher.SaltSize(), '\0');
  auto aead = cipher.Encrypter(Bytes(salt));
  FUZZ_CHECK(aead.Ok());
  std::array<std::uint8_t, shadowaead::Aead::kNonceSize> nonce{};
  auto seal = [&](const std::string& plain) {
    std::string out(plain.size() + shadowaead::Aead::kOverhead, '\0');
    FUZZ_CHECK(aead->Seal(nonce.data(), Bytes(plain).data(), plain.size(),
                          reinterpret_cast<std::uint8_t*>(out.data())));
    shadowaead::increment(nonce.data());
    return out;
  };
  s.wire = salt;
  while (!in.Empty() && s.wire.size() < kMaxWire) {
    const std::uint16_t field = in.U16();
    const std::uint8_t flags = in.Byte();
    const std::size_t len = field & shadowaead::payloadSizeMask;
    std::string payload = in.Take(len);
    payload.resize(len, '\0');
    std::string chunk = seal({static_cast<char>(field >> 8), static_cast<char>(field & 0xff)});
    chunk += seal(payload);
    if (flags & 1) {
      chunk[(flags >> 3) % kHeader] ^= 1;
      s.wire += chunk;
      s.end = End::kAuthFailed;
      return s;
    }
    if (flags & 2) {
      chunk[kHeader + in.U16() % (chunk.size() - kHeader)] ^= 0x80;
      s.wire += chunk;
      s.end = End::kAuthFailed;
      return s;
    }
    if (flags & 4) {
      // Nothing at all where a chunk or its payload begins is a clean end.
      const std::size_t cut = in.U16() % chunk.size();
      s.wire += chunk.substr(0, cut);
      s.end = (cut == 0 || cut == kHeader) ? End::kClean : End::kUnexpectedEof;
      return s;
    }
    s.wire += chunk;
    s.plain += payload;
    ++s.opened;
  }
  return s;
}

struct Outcome {
  std::optional<socks::Addr> addr;  // when read first
  error_code addr_ec;
  std::string out;
  error_code ec;  // as the Read loop sees it: eof on a clean end
  bool opened = false;  // some read proved that a chunk opened
};

// Reads the whole stream as the TCP service does, in one coroutine.
asio::awaitable<Outcome> ReadAll(const std::string& wire, std::size_t piece,
                                 std::shared_ptr<const shadowaead::Cipher> cipher,
                                 bool address_first, bool read_loop, std::size_t read_size) {
  Outcome o;
  auto inner = std::make_unique<fuzz::SlicedStream>(wire, piece);
  fuzz::SlicedStream* src = inner.get();
  auto conn = shadowaead::NewConn(std::move(inner), std::move(cipher));
  if (address_first) {
    socks::ReadAddrResult r = co_await socks::ReadAddr(*conn);
    o.addr_ec = r.ec;
    if (r.ec) co_return o;
    o.addr = std::move(r.addr);
    o.opened = true;
  }
  if (read_loop) {
    std::vector<std::uint8_t> buf(read_size);
    for (;;) {
      const IoResult r = co_await conn->Read(asio::buffer(buf));
      FUZZ_CHECK(r.n <= buf.size());
      o.out.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.ec) {
        FUZZ_CHECK(r.n == 0);
        o.ec = r.ec;
        break;
      }
      o.opened = true;
    }
  } else {
    MemoryStream dst;
    const IoResult r = co_await conn->WriteTo(dst);
    o.out = dst.Written();
    FUZZ_CHECK(r.n == o.out.size());
    o.ec = r.ec ? r.ec : error_code(asio::error::eof);
    if (!o.out.empty()) o.opened = true;
  }
  FUZZ_CHECK(src->Consumed() <= wire.size());
  co_return o;
}

// Reads the whole stream as the TCP service's handlers do, with nothing
// that waits: the bytes fed in as they come, the address through ReadNow,
// then the rest opened in place.
Outcome FeedAll(const std::string& wire, std::size_t piece,
                std::shared_ptr<const shadowaead::Cipher> cipher) {
  Outcome o;
  shadowaead::streamConn codec(std::move(cipher));
  std::size_t at = 0;
  // One receive's worth of the wire; false at its end.
  auto receive = [&] {
    if (at == wire.size()) return false;
    const asio::mutable_buffer space = codec.ReceiveSpace();
    const std::size_t n =
        std::min({space.size(), wire.size() - at, piece == 0 ? wire.size() : piece});
    std::memcpy(space.data(), wire.data() + at, n);
    at += n;
    codec.Received(n);
    return true;
  };
  socks::AddrReader a;
  for (;;) {
    error_code ec;
    const std::span<std::uint8_t> want = a.Want(ec);
    if (ec) {
      o.addr_ec = ec;
      return o;
    }
    if (want.empty()) break;
    const IoResult r = codec.ReadNow(asio::buffer(want.data(), want.size()));
    a.Got(r.n);
    if (r.n > 0 || !r.ec || (r.ec == asio::error::would_block && receive())) continue;
    if (r.ec == asio::error::would_block) {
      const error_code end = codec.EndHere();
      o.addr_ec = end == asio::error::eof ? a.EndHere() : end;
    } else {
      o.addr_ec = r.ec;
    }
    return o;
  }
  o.addr = socks::Addr(a.Address().begin(), a.Address().end());
  o.opened = true;
  std::array<asio::const_buffer, 16> pieces;
  for (;;) {
    const IoResult r = codec.Open(pieces);
    for (std::size_t i = 0; i < r.n; ++i) {
      o.out.append(static_cast<const char*>(pieces[i].data()), pieces[i].size());
    }
    codec.ReleaseIdle();
    if (r.ec == asio::error::would_block) {
      if (receive()) continue;
      o.ec = codec.EndHere();
      break;
    }
    if (r.ec) {
      o.ec = r.ec;
      break;
    }
  }
  FUZZ_CHECK(at <= wire.size());
  return o;
}

Outcome ReadStream(const std::string& wire, std::size_t piece,
                   const std::shared_ptr<const shadowaead::Cipher>& cipher, bool address_first,
                   bool read_loop, std::size_t read_size) {
  return fuzz::Run(ReadAll(wire, piece, cipher, address_first, read_loop, read_size));
}

void CheckEnd(const Outcome& o, End end) {
  switch (end) {
    case End::kClean:
      FUZZ_CHECK(o.ec == asio::error::eof);
      break;
    case End::kAuthFailed:
      FUZZ_CHECK(o.ec == shadowaead::Errc::kAuthFailed);
      break;
    case End::kUnexpectedEof:
      FUZZ_CHECK(o.ec == platform::StreamErrc::kUnexpectedEof);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto& cipher = PickCipher(in.Byte());
  const std::uint8_t options = in.Byte();
  const std::uint8_t r = in.Byte();
  const std::size_t read_size = r == 0 ? 16384 : r < 128 ? r : (r - 127) * std::size_t{128};
  const bool scripted = options & 1, read_loop = options & 2, address_first = options & 4;
  const bool replay = options & 8, write_back = options & 16;
  const std::size_t piece = kPieceSizes[options >> 5];

  FreshSaltFilter();
  std::optional<Script> script;
  std::string wire;
  if (scripted) {
    script = Seal(in, *cipher);
    wire = script->wire;
  } else {
    wire = in.Take(kMaxWire);
  }

  std::optional<Outcome> fed;
  if (address_first) {
    fed = FeedAll(wire, piece, cipher);
    FreshSaltFilter();  // that reading recorded the salt if a chunk opened
  }
  const Outcome o = ReadStream(wire, piece, cipher, address_first, read_loop, read_size);
  if (fed) {
    // Both ways of reading agree on everything.
    FUZZ_CHECK(fed->addr == o.addr && fed->addr_ec == o.addr_ec);
    if (o.addr) FUZZ_CHECK(fed->out == o.out && fed->ec == o.ec);
  }
  if (script) {
    const socks::AddrView expected_addr = socks::SplitAddr(Bytes(script->plain));
    if (address_first) {
      // The address opens exactly when the sound plaintext starts with one.
      FUZZ_CHECK(o.addr.has_value() == !expected_addr.empty());
      if (o.addr) {
        FUZZ_CHECK(fuzz::Str(*o.addr) == fuzz::Str(expected_addr));
      } else if (script->plain.empty() && script->end == End::kClean) {
        FUZZ_CHECK(o.addr_ec == asio::error::eof);
      }
    }
    if (!address_first || o.addr) {
      const std::size_t skip = o.addr ? o.addr->size() : 0;
      FUZZ_CHECK(o.out == script->plain.substr(skip));
      CheckEnd(o, script->end);
    }
  }

  if (replay) {
    // Once a chunk has opened, the salt is known and the stream is a replay;
    // before that, a second reading goes exactly as the first.
    const Outcome again = ReadStream(wire, piece, cipher, address_first, read_loop, read_size);
    const bool opened = script ? script->opened > 0 : o.opened;
    if (opened) {
      FUZZ_CHECK((address_first ? again.addr_ec : again.ec) == shadowaead::ErrRepeatedSalt);
    } else if (script) {
      FUZZ_CHECK(again.out == o.out && again.ec == o.ec && again.addr_ec == o.addr_ec);
    }
  }

  if (write_back) {
    // What was read, sent through a writer, reads back the same.
    const std::string plain = o.out;
    std::string salt(cipher->SaltSize(), '\x5a');
    shadowaead::SetSaltSourceForTest([&salt](std::span<std::uint8_t> out) {
      if (out.size() != salt.size()) return false;
      std::copy(salt.begin(), salt.end(), out.begin());
      return true;
    });
    auto sink = std::make_unique<MemoryStream>();
    MemoryStream* sent = sink.get();
    auto writer = shadowaead::NewConn(std::move(sink), cipher);
    const std::size_t first = read_size < plain.size() ? read_size : plain.size();
    IoResult w = fuzz::Run(writer->Write(asio::buffer(plain.data(), first)));
    FUZZ_CHECK(!w.ec && w.n == first);
    MemoryStream rest({plain.substr(first)});
    w = fuzz::Run(writer->ReadFrom(rest));
    FUZZ_CHECK(!w.ec && w.n == plain.size() - first);
    shadowaead::SetSaltSourceForTest({});
    // The writer recorded its salt; a reader in this process would refuse it.
    FreshSaltFilter();
    const Outcome back = ReadStream(sent->Written(), piece, cipher, false, read_loop, read_size);
    FUZZ_CHECK(back.out == plain && back.ec == asio::error::eof);
  }
  return 0;
}
