#include "ss2/shadowaead/stream.h"

#include <gtest/gtest.h>

#include <optional>

#include "ss2/socks/socks.h"
#include "testing/aead.h"
#include "testing/memory_stream.h"

namespace shadowaead {
namespace {

using platform::IoResult;
using platform::MemoryStream;
using platform::RunSync;
using test::Bytes;
using testing_support::Hex;
using testing_support::LoadVectors;
using testing_support::Unhex;
namespace asio = boost::asio;

const std::string kPsk128(16, 'k');

// Builds a received stream by hand, down to length fields no writer of ours
// would send.
struct WireBuilder {
  WireBuilder(std::shared_ptr<const Cipher> c, std::string s)
      : cipher(std::move(c)),
        salt(std::move(s)),
        aead(std::move(*cipher->Encrypter(Bytes(salt)))),
        wire(salt) {}

  std::string Seal(const std::string& plain) {
    std::string out(plain.size() + 16, '\0');
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    aead.Seal(nonce, Bytes(plain).data(), plain.size(), o);
    increment(nonce);
    return out;
  }
  // One chunk; `raw_length` is put in the length field in place of the size.
  WireBuilder& Chunk(const std::string& payload, std::optional<std::uint16_t> raw_length = {}) {
    const std::uint16_t len = raw_length.value_or(static_cast<std::uint16_t>(payload.size()));
    wire += Seal(std::string{static_cast<char>(len >> 8), static_cast<char>(len & 0xff)});
    wire += Seal(payload);
    return *this;
  }

  std::shared_ptr<const Cipher> cipher;
  std::string salt;
  Aead aead;
  std::uint8_t nonce[12] = {};
  std::string wire;
};

struct Reader {
  explicit Reader(std::shared_ptr<const Cipher> c, std::vector<std::string> pieces) {
    auto inner = std::make_unique<MemoryStream>(std::move(pieces));
    src = inner.get();
    conn = NewConn(std::move(inner), std::move(c));
  }
  IoResult CopyOut() { return RunSync(conn->WriteTo(dst)); }

  MemoryStream* src;
  std::unique_ptr<CodecStream> conn;
  MemoryStream dst;
};

// Cuts `s` into pieces of `size` bytes, to exercise partial reads.
std::vector<std::string> Pieces(const std::string& s, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += size) out.push_back(s.substr(i, size));
  return out;
}

class StreamTest : public test::AeadTest {};

TEST_F(StreamTest, WriterProducesVectorWire) {
  const boost::json::value vectors = LoadVectors("streams.json");
  for (const auto& v : vectors.as_array()) {
    const auto& o = v.as_object();
    SCOPED_TRACE(std::string(o.at("cipher").as_string()) + " " +
                 std::string(o.at("password").as_string()));
    const std::string salt = Unhex(o.at("salt").as_string());
    UseSalts({salt});
    auto inner = std::make_unique<MemoryStream>();
    MemoryStream* out = inner.get();
    auto conn = NewConn(std::move(inner), test::MakeCipher(std::string(o.at("cipher").as_string()),
                                                           Unhex(o.at("psk").as_string())));
    for (const auto& w : o.at("writes").as_array()) {
      const std::string plain = Unhex(w.as_string());
      IoResult r = RunSync(conn->Write(asio::buffer(plain)));
      ASSERT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.n, plain.size());
    }
    EXPECT_EQ(Hex(out->Written()), o.at("wire").as_string());
    // Each Write's chunks together in one inner write, the first behind the
    // salt; an empty first Write sends the salt alone.
    std::vector<std::size_t> expected;
    std::size_t unsent_salt = salt.size();
    for (const auto& w : o.at("writes").as_array()) {
      const std::size_t n = Unhex(w.as_string()).size();
      if (n == 0 && unsent_salt == 0) continue;
      expected.push_back(unsent_salt + (n == 0 ? 0 : n + 34 * ((n + 16382) / 16383)));
      unsent_salt = 0;
    }
    std::vector<std::size_t> sizes;
    for (const std::string& w : out->Writes()) sizes.push_back(w.size());
    EXPECT_EQ(sizes, expected);
    EXPECT_TRUE(internal::CheckSalt(Bytes(salt)));  // a sent salt is recorded
  }
}

TEST_F(StreamTest, ReaderOpensVectorWireAndRefusesItsReplay) {
  const boost::json::value vectors = LoadVectors("streams.json");
  for (const auto& v : vectors.as_array()) {
    const auto& o = v.as_object();
    SCOPED_TRACE(std::string(o.at("cipher").as_string()) + " " +
                 std::string(o.at("password").as_string()));
    auto cipher =
        test::MakeCipher(std::string(o.at("cipher").as_string()), Unhex(o.at("psk").as_string()));
    const std::string wire = Unhex(o.at("wire").as_string());
    std::string plain;
    for (const auto& w : o.at("writes").as_array()) plain += Unhex(w.as_string());

    ClearFilter();  // two vectors share a salt
    Reader r(cipher, Pieces(wire, 1000));
    // The first read takes the target address, as the TCP service does.
    socks::ReadAddrResult addr = RunSync(socks::ReadAddr(*r.conn));
    ASSERT_FALSE(addr.ec) << addr.ec.message();
    EXPECT_EQ(socks::String(addr.addr), "127.0.0.1:8080");
    IoResult res = r.CopyOut();
    ASSERT_FALSE(res.ec) << res.ec.message();
    EXPECT_EQ(res.n, plain.size() - addr.addr.size());
    EXPECT_EQ(r.dst.Written(), plain.substr(addr.addr.size()));
    // The leftover of the first chunk, then one write per chunk.
    const auto& sizes = o.at("chunk_payload_sizes").as_array();
    ASSERT_EQ(r.dst.Writes().size(), sizes.size());
    EXPECT_EQ(r.dst.Writes()[0].size(), sizes[0].to_number<std::size_t>() - addr.addr.size());
    for (std::size_t i = 1; i < sizes.size(); ++i) {
      EXPECT_EQ(r.dst.Writes()[i].size(), sizes[i].to_number<std::size_t>());
    }

    // The server's driver: the codec fed as the bytes come, the address
    // through ReadNow, the rest through Open, the end judged by EndHere.
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, wire.size()}) {
      ClearFilter();
      streamConn codec(cipher);
      std::size_t at = 0;
      std::string opened(addr.addr.size(), '\0');
      std::size_t got = 0;
      boost::system::error_code end;
      auto feed = [&] {
        if (at == wire.size()) return false;
        const asio::mutable_buffer space = codec.ReceiveSpace();
        const std::size_t n = std::min({space.size(), wire.size() - at, piece});
        std::memcpy(space.data(), wire.data() + at, n);
        codec.Received(n);
        at += n;
        return true;
      };
      while (got < opened.size()) {
        const IoResult r = codec.ReadNow(asio::buffer(opened.data() + got, opened.size() - got));
        got += r.n;
        if (r.ec == asio::error::would_block && feed()) continue;
        ASSERT_FALSE(r.ec) << piece << " " << r.ec.message();
      }
      std::array<asio::const_buffer, 16> pieces;
      for (;;) {
        const IoResult r = codec.Open(pieces);
        for (std::size_t i = 0; i < r.n; ++i) {
          opened.append(static_cast<const char*>(pieces[i].data()), pieces[i].size());
        }
        codec.ReleaseIdle();
        if (!r.ec || (r.ec == asio::error::would_block && feed())) continue;
        end = r.ec == asio::error::would_block ? codec.EndHere() : r.ec;
        break;
      }
      EXPECT_EQ(end, asio::error::eof) << piece;
      EXPECT_EQ(opened, plain) << piece;
    }

    // The same stream received again is a replay.
    Reader again(cipher, {wire});
    EXPECT_EQ(again.CopyOut().ec, ErrRepeatedSalt);
    EXPECT_TRUE(again.dst.Writes().empty());
  }
}

TEST_F(StreamTest, EmptyFirstWriteSendsSaltOnly) {
  auto inner = std::make_unique<MemoryStream>();
  MemoryStream* out = inner.get();
  auto conn = NewConn(std::move(inner), test::MakeCipher("AEAD_AES_256_GCM", std::string(32, 'k')));
  IoResult r = RunSync(conn->Write(asio::const_buffer()));
  ASSERT_FALSE(r.ec);
  ASSERT_EQ(out->Writes().size(), 1u);
  EXPECT_EQ(out->Writes()[0].size(), 32u);
  RunSync(conn->Write(asio::const_buffer()));
  EXPECT_EQ(out->Writes().size(), 1u);
}

TEST_F(StreamTest, SmallReadsDrainLeftoverBeforeNextChunkAndIdleHoldsNoBuffer) {
  auto cipher = test::MakeCipher("AEAD_AES_128_GCM", kPsk128);
  WireBuilder wb(cipher, std::string(16, 'a'));
  wb.Chunk(std::string(100, 'x')).Chunk("tail");
  Reader r(cipher, {wb.wire});
  char buf[10];
  for (int i = 0; i < 10; ++i) {
    IoResult res = RunSync(r.conn->Read(asio::buffer(buf)));
    ASSERT_FALSE(res.ec);
    ASSERT_EQ(res.n, 10u);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 'x'));
  }
  // The second chunk arrived with the first and waits in the receive
  // buffer; once the stream is drained the buffer goes back to the pool.
  const std::size_t idle = BatchBuffers().FreeCount();
  IoResult res = RunSync(r.conn->Read(asio::buffer(buf)));
  EXPECT_EQ(std::string(buf, res.n), "tail");
  EXPECT_EQ(r.src->Consumed(), wb.wire.size());
  EXPECT_EQ(BatchBuffers().FreeCount(), idle + 1);
  res = RunSync(r.conn->Read(asio::buffer(buf)));
  EXPECT_EQ(res.ec, asio::error::eof);
}

TEST_F(StreamTest, ReceivedStreamCases) {
  auto cipher = test::MakeCipher("AEAD_AES_128_GCM", kPsk128);
  const std::string salt(16, 's');
  auto wire = [&](auto build) {
    WireBuilder wb(cipher, salt);
    build(wb);
    return wb.wire;
  };
  const std::string one = wire([](WireBuilder& w) { w.Chunk("first"); });
  const std::string two = wire([](WireBuilder& w) { w.Chunk("first").Chunk("second"); });
  auto flip = [](std::string s, std::size_t at) {
    s[at] ^= 0x40;
    return s;
  };
  const std::size_t chunk1 = 16 + 18 + 5 + 16;  // end of the first chunk
  const boost::system::error_code kNone, kEof = asio::error::eof,
                                         kUnexpected = platform::StreamErrc::kUnexpectedEof,
                                         kAuth = Errc::kAuthFailed;
  const struct {
    const char* name;
    std::string wire;
    boost::system::error_code want;
    std::string delivered;
  } cases[] = {
      {"nothing at all", "", kEof, ""},
      {"part of a salt", salt.substr(0, 5), kUnexpected, ""},
      {"salt only", salt, kNone, ""},
      {"after a whole chunk", one, kNone, "first"},
      {"inside a sealed length", one + two.substr(chunk1, 10), kUnexpected, "first"},
      {"between length and payload", two.substr(0, chunk1 + 18), kNone, "first"},
      {"5 bytes into a payload", two.substr(0, chunk1 + 18 + 5), kUnexpected, "first"},
      {"corrupted length", flip(two, chunk1 + 1), kAuth, "first"},
      {"corrupted length tag", flip(two, chunk1 + 17), kAuth, "first"},
      {"corrupted payload", flip(two, chunk1 + 18 + 2), kAuth, "first"},
      {"corrupted salt", flip(one, 3), kAuth, ""},
      {"zero-length chunk", wire([](WireBuilder& w) { w.Chunk("a").Chunk("").Chunk("b"); }), kNone,
       "ab"},
      {"high length bits ignored", wire([](WireBuilder& w) {
         w.Chunk("12345", 0x4005).Chunk(std::string(16383, 'm'), 0xFFFF);
       }),
       kNone, "12345" + std::string(16383, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFilter();
    Reader r(cipher, Pieces(c.wire, 7));
    IoResult res = r.CopyOut();
    EXPECT_EQ(res.ec, c.want) << res.ec.message();
    EXPECT_EQ(r.dst.Written(), c.delivered);
    EXPECT_EQ(res.n, c.delivered.size());
  }
  // A zero-length chunk: Read gives 0 bytes and no error; WriteTo wrote nothing for it.
  ClearFilter();
  Reader r(cipher, {wire([](WireBuilder& w) { w.Chunk("").Chunk("z"); })});
  char buf[4];
  IoResult res = RunSync(r.conn->Read(asio::buffer(buf)));
  EXPECT_FALSE(res.ec);
  EXPECT_EQ(res.n, 0u);
  res = RunSync(r.conn->Read(asio::buffer(buf)));
  EXPECT_EQ(std::string(buf, res.n), "z");
}

TEST_F(StreamTest, ChunksReceivedTogetherGoOutInOneWrite) {
  auto cipher = test::MakeCipher("AEAD_AES_128_GCM", kPsk128);
  WireBuilder wb(cipher, std::string(16, 'b'));
  wb.Chunk("one").Chunk("").Chunk("two").Chunk("three").Chunk("four");
  const std::size_t fifth = 16 + 37 + 34 + 37 + 39;  // where the last chunk starts
  const std::string first = wb.wire.substr(0, fifth), second = wb.wire.substr(fifth);
  Reader r(cipher, {first, second});
  EXPECT_FALSE(r.CopyOut().ec);
  EXPECT_EQ(r.dst.Writes(), (std::vector<std::string>{"onetwothree", "four"}));

  // What opened before a chunk that fails still goes out, then the error.
  ClearFilter();
  std::string bad = first;
  bad[16 + 37 + 34 + 20] ^= 1;  // inside the payload of "two"
  Reader broken(cipher, {bad, second});
  EXPECT_EQ(broken.CopyOut().ec, Errc::kAuthFailed);
  EXPECT_EQ(broken.dst.Writes(), (std::vector<std::string>{"one"}));
}

TEST_F(StreamTest, ReplayedSalts) {
  auto cipher = test::MakeCipher("AEAD_AES_128_GCM", kPsk128);
  // A salt this node sent is refused when it comes back, before any chunk.
  auto inner = std::make_unique<MemoryStream>();
  MemoryStream* out = inner.get();
  auto sender = NewConn(std::move(inner), cipher);
  RunSync(sender->Write(asio::buffer(std::string("hi"))));
  const std::string sent_salt = out->Writes()[0];
  WireBuilder echo(cipher, sent_salt);
  echo.Chunk("payload");
  Reader refused(cipher, {echo.wire});
  EXPECT_EQ(refused.CopyOut().ec, ErrRepeatedSalt);
  EXPECT_TRUE(refused.dst.Writes().empty());
  EXPECT_EQ(boost::system::error_code(ErrRepeatedSalt).message(), "repeated salt detected");

  // A salt whose stream failed to open is not recorded: a forger cannot
  // block a genuine stream by sending its salt first.
  WireBuilder genuine(cipher, std::string(16, 'g'));
  genuine.Chunk("real");
  std::string forged = genuine.wire;
  forged[20] ^= 1;
  Reader bad(cipher, {forged});
  EXPECT_EQ(bad.CopyOut().ec, Errc::kAuthFailed);
  Reader good(cipher, {genuine.wire});
  EXPECT_FALSE(good.CopyOut().ec);
  EXPECT_EQ(good.dst.Written(), "real");
}

TEST_F(StreamTest, WriteFailures) {
  auto cipher = test::MakeCipher("AEAD_AES_128_GCM", kPsk128);
  const std::string salt1(16, '1'), salt2(16, '2');
  UseSalts({salt1, salt2});
  auto inner = std::make_unique<MemoryStream>();
  MemoryStream* out = inner.get();
  auto conn = NewConn(std::move(inner), cipher);
  // The write that carries the salt fails: the salt is not recorded, the
  // half stays unset, and the next write starts over with a new salt. The
  // count has the bytes of the chunk that went with it.
  out->FailWrites(asio::error::broken_pipe);
  IoResult r = RunSync(conn->Write(asio::buffer(std::string("abc"))));
  EXPECT_EQ(r.ec, asio::error::broken_pipe);
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(internal::CheckSalt(Bytes(salt1)));
  out->FailWrites({});
  r = RunSync(conn->Write(asio::buffer(std::string("abc"))));
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(out->Writes()[0].substr(0, salt2.size()), salt2);
  EXPECT_TRUE(internal::CheckSalt(Bytes(salt2)));
  // A failed write counts the bytes of the chunks it carried.
  out->FailWrites(asio::error::connection_reset);
  r = RunSync(conn->Write(asio::buffer(std::string(20000, 'z'))));
  EXPECT_EQ(r.ec, asio::error::connection_reset);
  EXPECT_EQ(r.n, 20000u);
  // No salt can be drawn: an error, nothing sent.
  auto inner2 = std::make_unique<MemoryStream>();
  MemoryStream* out2 = inner2.get();
  auto conn2 = NewConn(std::move(inner2), cipher);
  r = RunSync(conn2->Write(asio::buffer(std::string("abc"))));
  EXPECT_EQ(r.ec, Errc::kRandomFailure);
  EXPECT_TRUE(out2->Writes().empty());
}

// What a sealed batch cut short carries: the plaintext of its whole chunks,
// behind the salt when the salt goes with it.
TEST_F(StreamTest, PlaintextSentCountsWholeChunksOnly) {
  streamConn codec(test::MakeCipher("AEAD_AES_128_GCM", kPsk128));
  streamConn* conn = &codec;
  const std::string plain(20000, 'p');
  std::vector<std::uint8_t> out(kBatchChunks * kChunkBufferSize + 32);
  std::size_t taken = 0;
  boost::system::error_code ec;
  const std::size_t salt = 16, chunk1 = 2 + 16 + payloadSizeMask + 16, chunk2 = 2 + 16 + 3617 + 16;
  const std::size_t size = conn->Seal(Bytes(plain), out, taken, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(taken, plain.size());
  ASSERT_EQ(size, salt + chunk1 + chunk2);
  struct Case {
    std::size_t sent, plain;
  } cases[] = {{0, 0},
               {salt, 0},
               {salt + chunk1 - 1, 0},
               {salt + chunk1, payloadSizeMask},
               {size - 1, payloadSizeMask},
               {size, plain.size()}};
  for (const Case& c : cases) EXPECT_EQ(conn->PlaintextSent(c.sent), c.plain) << c.sent;
  // Once the salt is out, the next batch is chunks alone.
  conn->Sent(true);
  ASSERT_EQ(conn->Seal(Bytes(std::string(10, 'q')), out, taken, ec), 2 + 16 + 10 + 16u);
  EXPECT_EQ(conn->PlaintextSent(2 + 16 + 10 + 16), 10u);
  EXPECT_EQ(conn->PlaintextSent(2 + 16 + 10), 0u);
}

TEST_F(StreamTest, ReadFromSealsEachSourceReadInOneWrite) {
  auto cipher = test::MakeCipher("AEAD_CHACHA20_POLY1305", std::string(32, 'c'));
  MemoryStream src({"hello", std::string(20000, 'w'), "!"});
  auto inner = std::make_unique<MemoryStream>();
  MemoryStream* out = inner.get();
  auto conn = NewConn(std::move(inner), cipher);
  IoResult r = RunSync(conn->ReadFrom(src));
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.n, 5u + 20000 + 1);
  // the salt with a chunk of 5, chunks of 16383 and 3617 together, and 1
  ASSERT_EQ(out->Writes().size(), 3u);
  EXPECT_EQ(out->Writes()[0].size(), 32u + 34 + 5);
  EXPECT_EQ(out->Writes()[1].size(), 2 * 34u + 20000);
  ClearFilter();
  Reader back(cipher, {out->Written()});
  EXPECT_FALSE(back.CopyOut().ec);
  EXPECT_EQ(back.dst.Written(), "hello" + std::string(20000, 'w') + "!");

  // A source that ends at once still gets the salt sent, alone.
  MemoryStream nothing(std::vector<std::string>{});
  auto inner2 = std::make_unique<MemoryStream>();
  MemoryStream* out2 = inner2.get();
  auto conn2 = NewConn(std::move(inner2), cipher);
  r = RunSync(conn2->ReadFrom(nothing));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 0u);
  ASSERT_EQ(out2->Writes().size(), 1u);
  EXPECT_EQ(out2->Writes()[0].size(), 32u);
}

}  // namespace
}  // namespace shadowaead
