/*
 * Launches and stops one user's proxy server and gathers its traffic for reports. Run takes the
 * address, cipher and password from the record's fields or through parseURL, binds UDP and TCP on
 * one data-plane context, and serves only after the enabled binds succeed. StopServices takes the
 * sockets out under the record lock, then closes them on that same context. AddFlow and AddLog
 * gather totals and access records, which Drain hands over and resets under the same lock.
 */
#include "ss2/flag.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <future>

#include "platform/address.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/text.h"
#include "ss2/core/cipher.h"
#include "ss2/data_plane.h"
#include "ss2/internal/salt_filter.h"
#include "ss2/net.h"

namespace ss2 {

Config& config() {
  static Config c;
  return c;
}

void Init(Config settings) {
  internal::InitSaltFilter();
  // Assigned without a lock, so it comes before StartDataPlane makes threads that may read the
  // settings.
  config() = settings;
  if (boost::system::error_code ec = StartDataPlane()) platform::LogError("data plane:", ec);
  // Runs last because it reads fdReserve from the settings and counts the open descriptors, which
  // by now include those of the event loops.
  SetUpDescriptorBudget();
}

std::shared_ptr<Flag> NewFlag(const std::string& s, uint64_t uid, const std::string& cipher) {
  auto f = std::make_shared<Flag>();
  f->Server = s;
  f->Uid = uid;
  f->Cipher = cipher;
  f->TCP = true;
  f->UDP = true;
  f->UDPTimeout = std::chrono::seconds(300);
  return f;
}

namespace {

// The port of a listen address, 0 when it has none that parses.
uint64_t ListenPort(const std::string& addr) {
  std::string_view host, port;
  if (!platform::SplitHostPort(addr, host, port)) return 0;
  const std::optional<int64_t> n = platform::ParseInt64(port);
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

// "%" passes so that escapes reach PercentDecode; ":" and "@" pass because parseURL splits at the
// first ":" and the last "@", which leaves further ones in the password.
bool UserinfoChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

platform::Error ParseError(const std::string& s, const std::string& why) {
  return platform::Error("parse \"" + Redacted(s) + "\": " + why);
}

// Maps the URL alphabet to the standard one and refuses "+" and "/", so the two alphabets can't be
// mixed. Padding is required: a length that isn't a multiple of 4 is refused.
std::optional<std::string> DecodeUrlBase64(const std::string& text) {
  std::string std_text = text;
  for (char& c : std_text) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;
  }
  if (std_text.size() % 4 != 0) return std::nullopt;
  std::string out(std_text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std_text.data()),
                          static_cast<int>(std_text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QUI=" gives n
  // = 3 and pad = 1, leaving the 2 bytes "AB".
  size_t pad = 0;
  if (!std_text.empty() && std_text.back() == '=') ++pad;
  if (std_text.size() > 1 && std_text[std_text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::string Redacted(const std::string& s) {
  const std::string scheme = "ss://";
  if (s.rfind(scheme, 0) != 0) return s;
  // The password lies between the first ":" after the cipher name and the
  // last "@", whatever it holds: the port after that "@" is digits only.
  auto at = s.rfind('@');
  auto colon = s.find(':', scheme.size());
  if (at == std::string::npos || colon == std::string::npos || colon > at) return s;
  return s.substr(0, colon + 1) + "xxxxx" + s.substr(at);
}

platform::Result<ParsedURL> parseURL(const std::string& s) {
  // Unsigned, so that bytes from 0x80 up don't turn negative and count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return ParseError(s, "invalid control character in URL");
  }
  std::string_view rest = s;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return ParseError(s, "missing scheme");
  rest.remove_prefix(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  ParsedURL out;
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    for (char c : userinfo) {
      if (!UserinfoChar(c)) return ParseError(s, "invalid userinfo");
    }
    std::string_view name = userinfo, password;
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      name = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
    }
    platform::Result<std::string> n = platform::PercentDecode(name, false);
    platform::Result<std::string> p = platform::PercentDecode(password, false);
    if (!n || !p) return ParseError(s, "invalid URL escape in userinfo");
    out.cipher = *n;
    out.password = *p;
  }
  // A bracketed IPv6 host without a port is skipped, since its last colon belongs to the address.
  // Only digits are checked here, not the port's range.
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && !(host.starts_with('[') && host.back() == ']')) {
    for (char c : host.substr(colon + 1)) {
      if (c < '0' || c > '9') {
        // The text after the "@" may be a part of the password.
        return ParseError(s, "invalid port after host");
      }
    }
  }
  out.addr = std::string(host);
  return out;
}

platform::Error Flag::Run() {
  // Clears the stop signal that an earlier StopServices left, so the same record can be launched
  // again.
  quit_.store(false, std::memory_order_release);
  if (Server.empty()) {
    std::fputs("usage: a server record needs a server address or an ss:// server key\n", stderr);
    return {};
  }
  std::string raw_key;
  if (!Key.empty()) {
    auto k = DecodeUrlBase64(Key);
    if (!k) return platform::Error("illegal base64 data in the server's key");
    raw_key = *k;
  }
  std::string addr = Server, cipher_name = Cipher, password = Password;
  if (!Addr.empty()) {
    addr = Addr;
  } else if (Server.rfind("ss://", 0) == 0) {
    auto parsed = parseURL(Server);
    if (!parsed) return parsed.Err();
    addr = parsed->addr;
    cipher_name = parsed->cipher;
    password = parsed->password;
  }
  auto picked = core::PickCipher(
      cipher_name,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw_key.data()), raw_key.size()),
      password);
  if (!picked) return picked.Err();
  std::shared_ptr<const core::Cipher> cipher = std::move(*picked);
  // Set once, before any service reads it (a record run again keeps them).
  if (!meters_) meters_ = metrics::ForServer(Uid, ListenPort(addr));
  // A port that can't be bound fails the launch as a whole: a server that
  // answers on one protocol only would pass for running. Serving starts
  // once both are bound, so a launch that fails writes its failure only.
  boost::system::error_code ec = StartDataPlane();
  if (!ec) {
    ex_.emplace(DataPlane());
    if (UDP) ec = BindUdp(addr, *cipher);
    if (!ec && TCP) ec = BindTcp(addr);
  }
  if (ec) {
    // Closes whichever socket did get bound, so a TCP failure doesn't leave the UDP port taken.
    StopServices();
    return platform::Error("listen " + addr + ": " + ec.message());
  }
  if (UDP) ServeUdp(addr);
  if (TCP) ServeTcp(addr, std::move(cipher));
  IsRun = true;
  return {};
}

void Flag::StopServices() {
  quit_.store(true, std::memory_order_release);
  std::shared_ptr<platform::Descriptor> li;
  std::shared_ptr<platform::PacketSocket> pc;
  FdClaim li_fd, pc_fd;  // given back once the sockets are closed
  {
    // The lock covers only the moves. Holding it through the wait below could deadlock: a handler
    // blocked on mu_ in AddFlow would keep the context from reaching the posted close.
    std::lock_guard lk(mu_);
    li = std::move(li_);
    pc = std::move(pc_);
    li_fd = std::move(li_fd_);
    pc_fd = std::move(pc_fd_);
  }
  // Also covers a launch that failed before ex_ was set, when *ex_ below would have no value to
  // read. A second stop ends here too.
  if (!li && !pc) return;
  // The sockets belong to the services' context: close them there, and
  // wait, so the port is free when this returns.
  std::promise<void> done;
  // The handler uses this function's locals by reference, so the wait below must stay, and without
  // a time limit.
  boost::asio::post(*ex_, [&] {
    boost::system::error_code ec;
    if (li) {
      ec = li->Close();
      if (ec) platform::LogError(ec);
    }
    if (pc) {
      ec = pc->Close();
      if (ec) platform::LogError(ec);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void Flag::AddFlow(int64_t bytes) {
  std::lock_guard lk(mu_);
  // Counted apart from the sum, because Drain goes by the entries: a single call with 0 bytes
  // still makes a report.
  ++flow_entries_;
  flow_sum_ += bytes;
}

void Flag::AddLog(LogAddress entry) {
  std::lock_guard lk(mu_);
  logs_.push_back(std::move(entry));
  logs_made_ = true;
}

std::optional<Collected> Flag::Drain() {
  std::lock_guard lk(mu_);
  // Access records alone aren't taken; they stay until a byte count arrives, though HasTraffic
  // already reports them. After AddFlow(100) and AddFlow(50) a drain gives Entries 2 and Flow 150.
  if (flow_entries_ == 0) return std::nullopt;
  Collected c;
  c.Entries = flow_entries_;
  c.Flow = flow_sum_;
  // The first drain without any access record leaves Logs as nullopt; later ones give an empty
  // list, as logs_made_ stays set from then on.
  if (logs_made_) c.Logs = std::move(logs_);
  logs_.clear();
  logs_made_ = true;
  flow_entries_ = 0;
  flow_sum_ = 0;
  return c;
}

bool Flag::HasTraffic() {
  std::lock_guard lk(mu_);
  return flow_entries_ > 0 || !logs_.empty();
}

ServerLines& Flag::Lines() {
  // Has its own once-flag instead of mu_, so it can be called with or without the record lock
  // held. The object is never replaced, so the reference lasts as long as the record.
  std::call_once(lines_made_, [this] { lines_ = std::make_unique<ServerLines>(); });
  return *lines_;
}

unsigned short Flag::TcpPort() {
  // Held through getsockname, so StopServices can't take the listener away and close it in
  // between.
  std::lock_guard lk(mu_);
  if (!li_) return 0;
  boost::asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(li_->native_handle(), ep.data(), &len) != 0) return 0;
  ep.resize(len);
  return ep.port();
}

}  // namespace ss2
