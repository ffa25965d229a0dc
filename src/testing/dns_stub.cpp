/*
 * Runs a small DNS server on loopback whose answer depends on the name's suffix: .fast.test gets
 * the configured addresses at once, .slow.test waits for ReleaseSlow, .dead.test is counted but
 * gets no reply, and other names get NXDOMAIN. One thread runs io_ and does the receiving and
 * sending, each receive arming the next. Test threads read the query counts under mu_, which also
 * guards the held queries and the released flag.
 */
#include "testing/dns_stub.h"

#include <boost/asio/post.hpp>
#include <chrono>

namespace testing_support {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr size_t kHeader = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint8_t kNxDomain = 3;

// The name and type of a query's first question, and where the question
// ends; false for bytes that aren't a query.
bool ParseQuestion(const std::vector<uint8_t>& q, std::string& name, uint16_t& type,
                   size_t& end) {
  // The top bit of byte 2 marks a response, and bytes 4 and 5 hold the question count.
  if (q.size() < kHeader || (q[2] & 0x80) != 0 || (q[4] << 8 | q[5]) == 0) return false;
  size_t at = kHeader;
  name.clear();
  while (at < q.size() && q[at] != 0) {
    const size_t len = q[at];
    // A plain label has at most 63 bytes; larger values are compression pointers or reserved, and
    // aren't followed.
    if (len > 63 || at + 1 + len > q.size()) return false;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) {
      const char c = static_cast<char>(q[at + 1 + i]);
      // Lower-cased because DNS names ignore case: a resolver that mixes it still hits the same
      // counter and suffix.
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    at += 1 + len;
  }
  // The five bytes are the name's closing zero, the type and the class. For a.fast.test the name
  // starts at 12, the zero is at 24 and end is 29. A name cut short before its zero fails here
  // too.
  if (at + 5 > q.size()) return false;
  type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
  end = at + 5;
  return true;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

DnsStub::DnsStub(Settings settings)
    : settings_(std::move(settings)),
      socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      buf_(65536) {
  // Armed before the thread starts, since run() returns at once when it has no work.
  Receive();
  thread_ = std::thread([this] { io_.run(); });
}

DnsStub::~DnsStub() {
  // A receive is always pending, so run() wouldn't end without the stop. Queries still held go
  // unanswered.
  io_.stop();
  thread_.join();
}

std::string DnsStub::Server() const {
  return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
}

int DnsStub::Queries(const std::string& name) const {
  std::string key = name;
  for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::lock_guard lk(mu_);
  auto it = queries_.find(key);
  return it == queries_.end() ? 0 : it->second;
}

// Counts distinct names, not queries: two for a.fast.test and one for b.fast.test give 2. The
// suffix must be in lower case, as the stored names are.
size_t DnsStub::NamesAsked(const std::string& suffix) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [name, count] : queries_) n += name.ends_with(suffix) ? 1 : 0;
  return n;
}

bool DnsStub::WaitNamesAsked(const std::string& suffix, size_t n,
                             std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The count is checked before the clock, so a target already met succeeds even with a zero
  // limit.
  while (NamesAsked(suffix) < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void DnsStub::ReleaseSlow() {
  // Posted so that the sends happen on the io_ thread; the call may return before the answers are
  // out.
  asio::post(io_, [this] {
    std::vector<Held> held;
    {
      std::lock_guard lk(mu_);
      released_ = true;
      // Taken out under the lock but sent after it, so the counters stay readable meanwhile.
      held.swap(held_);
    }
    for (const Held& h : held) {
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(Answer(h.query)), h.from, 0, ec);
    }
  });
}

void DnsStub::Receive() {
  socket_.async_receive_from(
      asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, size_t n) {
        // Other errors count as an empty query and listening goes on.
        if (ec == asio::error::operation_aborted) return;
        std::vector<uint8_t> query(buf_.begin(), buf_.begin() + static_cast<long>(ec ? 0 : n));
        std::string name;
        uint16_t type = 0;
        size_t end = 0;
        if (!ec && ParseQuestion(query, name, type, end)) {
          bool hold = false;
          {
            std::lock_guard lk(mu_);
            // Counted even when held, so a test can wait for a slow query to arrive before
            // releasing it.
            ++queries_[name];
            if (name.ends_with(".slow.test") && !released_) {
              held_.push_back({from_, query});
              hold = true;
            }
          }
          if (!hold && !name.ends_with(".dead.test")) {
            boost::system::error_code sec;
            socket_.send_to(asio::buffer(Answer(query)), from_, 0, sec);
          }
        }
        // Last, because the next receive overwrites buf_ and from_.
        Receive();
      });
}

std::vector<uint8_t> DnsStub::Answer(const std::vector<uint8_t>& query) const {
  std::string name;
  uint16_t type = 0;
  size_t end = 0;
  if (!ParseQuestion(query, name, type, end)) return {};
  const bool known = name.ends_with(".fast.test") || name.ends_with(".slow.test");
  // The header and the question as they came; no other section.
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<long>(end));
  // The mask keeps the query's opcode and recursion-desired bit: 0x01 becomes 0x85.
  out[2] = static_cast<uint8_t>(0x80 | 0x04 | (query[2] & 0x79));  // answer, authoritative
  out[3] = static_cast<uint8_t>(0x80 | (known ? 0 : kNxDomain));   // recursion available
  uint16_t count = 0;
  std::vector<uint8_t> records;
  for (const asio::ip::address& a : settings_.addresses) {
    // A known name without an address of the asked type gets a success reply with no records, not
    // NXDOMAIN.
    if (!known || (a.is_v4() ? kTypeA : kTypeAaaa) != type) continue;
    ++count;
    // A compression pointer, 0xc00c: the name at offset 12, right after the header.
    Put16(records, 0xc000 | kHeader);  // the question's name
    Put16(records, type);
    Put16(records, 1);  // IN
    Put16(records, static_cast<uint16_t>(settings_.ttl >> 16));
    Put16(records, static_cast<uint16_t>(settings_.ttl));
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      Put16(records, static_cast<uint16_t>(b.size()));
      records.insert(records.end(), b.begin(), b.end());
    } else {
      const auto b = a.to_v6().to_bytes();
      Put16(records, static_cast<uint16_t>(b.size()));
      records.insert(records.end(), b.begin(), b.end());
    }
  }
  // Set to one whatever the query said, because the copy ends after its first question.
  out[4] = 0, out[5] = 1;  // one question
  out[6] = static_cast<uint8_t>(count >> 8), out[7] = static_cast<uint8_t>(count);
  // Clears the authority and additional counts: an EDNS record in the query was cut off with the
  // rest, so its count must go too.
  std::fill(out.begin() + 8, out.begin() + kHeader, 0);
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

}  // namespace testing_support
