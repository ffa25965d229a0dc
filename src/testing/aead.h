// Test support for the AEAD layers: a fresh salt filter per test, a scripted
// salt source, a recording PacketSocket double, and byte-string helpers.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/packet_socket.h"
#include "ss2/internal/salt_filter.h"
#include "ss2/shadowaead/cipher.h"
#include "testing/vectors.h"

namespace shadowaead::test {

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string Str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

inline std::shared_ptr<const Cipher> MakeCipher(const std::string& name, const std::string& psk) {
  auto c = name == "AEAD_CHACHA20_POLY1305" ? Chacha20Poly1305(Bytes(psk)) : AESGCM(Bytes(psk));
  if (!c) throw std::runtime_error(c.Err().Text());
  return *c;
}

// Each test gets an empty salt filter and the real random source back at its end.
class AeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_filter_ = internal::ReplaceSaltFilterForTest(internal::NewBloomRing(2, 20000, 1e-9));
  }
  void TearDown() override {
    SetSaltSourceForTest({});
    internal::ReplaceSaltFilterForTest(std::move(old_filter_));
  }
  // The next salts drawn are these, in order; then drawing fails.
  void UseSalts(std::vector<std::string> salts) {
    auto queue = std::make_shared<std::deque<std::string>>(salts.begin(), salts.end());
    SetSaltSourceForTest([queue](std::span<std::uint8_t> out) {
      if (queue->empty() || queue->front().size() != out.size()) return false;
      std::memcpy(out.data(), queue->front().data(), out.size());
      queue->pop_front();
      return true;
    });
  }
  void ClearFilter() { internal::ReplaceSaltFilterForTest(internal::NewBloomRing(2, 20000, 1e-9)); }

 private:
  std::unique_ptr<internal::BloomRing> old_filter_;
};

// A PacketSocket that records sent datagrams (from any thread) and serves
// scripted ones.
class FakePacketSocket final : public platform::PacketSocket {
 public:
  void Feed(std::string datagram) { incoming_.push_back(std::move(datagram)); }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  boost::asio::awaitable<platform::PacketResult> ReadFrom(
      boost::asio::mutable_buffer buf) override {
    platform::PacketResult r;
    r.from = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5353);
    if (incoming_.empty()) {
      r.ec = boost::asio::error::operation_aborted;
      co_return r;
    }
    std::string d = std::move(incoming_.front());
    incoming_.pop_front();
    r.n = std::min(d.size(), buf.size());
    std::memcpy(buf.data(), d.data(), r.n);
    co_return r;
  }
  platform::IoResult WriteTo(boost::asio::const_buffer buf,
                             const boost::asio::ip::udp::endpoint&) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    return {{}, buf.size()};
  }
  boost::system::error_code Close() override { return {}; }
  boost::asio::ip::udp::endpoint LocalEndpoint() const override { return {}; }

 private:
  std::deque<std::string> incoming_;
  std::mutex mu_;  // guards sent_
  std::vector<std::string> sent_;
};

}  // namespace shadowaead::test
