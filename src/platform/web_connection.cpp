// One connection's request loop: reading each request within the size limits and deadlines,
// the framework's own early answers, and framing each reply on the wire.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/await.h"
#include "platform/text.h"
#include "platform/web.h"
#include "platform/web_detail.h"
#include "platform/web_form.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using platform::kAwait;

// Bytes asked of the socket per read.
constexpr std::size_t kReadSize = 16 << 10;

bool IsHttpError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

// An IMF-fixdate for the "Date" header, independent of the locale.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Splits a request target into its (still encoded) path and its query. Absolute targets lose
// their scheme and authority; an authority target (CONNECT) has an empty path.
void SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  std::size_t q = target.find('?');
  query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  std::string_view rest = target.substr(0, q);
  if (rest.starts_with("/") || rest == "*") {
    path = rest;
    return;
  }
  std::size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) {
    path = {};
    return;
  }
  std::size_t slash = rest.find('/', scheme + 3);
  path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

// Parses one request: the request line and fields straight into RequestData, within the size
// limits (a refusal is http::error::header_limit, its reason in Refusal), then the body, kept or
// dropped. The parser's own header limit bounds only the bytes not parsed yet (it takes a header
// field by field as they come), so the header's whole size is counted here.
class RequestReader final : public http::basic_parser<true> {
 public:
  // The body, when kept, is claimed from `budget` (none: unbounded).
  explicit RequestReader(detail::BodyBudget* budget) : claim_(budget) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);  // the framework judges the body's length itself
  }

  RequestData& Head() { return head_; }
  unsigned Version() const { return version_; }
  std::string Refusal() const {
    return refusal_.empty() ? "the request header is too large" : refusal_;
  }
  // The status of a request refused for its transfer codings (bad_transfer_encoding), else 0.
  unsigned CodingRefusalStatus() const { return coding_status_; }
  // Whether the body's bytes are kept in Body (else they are only counted off). A body of a
  // declared length is kept in one block, its room claimed at once: false when the budget
  // hasn't it.
  bool KeepBody(bool keep) {
    keep_body_ = keep;
    const auto length = content_length();
    if (!keep || !length || *length == 0 || *length > kMaxBodyBytes) return true;
    if (!claim_.Grow(*length)) {
      over_budget_ = true;
      return false;
    }
    body_.reserve(*length);
    return true;
  }
  std::string& Body() { return body_; }
  detail::BodyBudget::Claim& BodyClaim() { return claim_; }
  // The body was cut off (body_limit) because the budget had no room for it.
  bool OverBudget() const { return over_budget_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code& ec) override {
    header_bytes_ = method.size() + target.size() + sizeof(" HTTP/1.1\r\n") - 1;
    if (header_bytes_ > kMaxRequestLineBytes) {
      refusal_ = "the request line is too long";
      ec = http::error::header_limit;
      return;
    }
    head_.method = std::string(method);
    head_.uri = std::string(target);
    version_ = static_cast<unsigned>(version);
    head_.proto = "HTTP/" + std::to_string(version_ / 10) + "." + std::to_string(version_ % 10);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called for requests
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (name.size() + value.size() > kMaxFieldBytes) {
      refusal_ = "a header field is too large";
      ec = http::error::header_limit;
      return;
    }
    header_bytes_ += name.size() + value.size() + sizeof(": \r\n") - 1;
    if (header_bytes_ > kMaxHeaderBytes) {
      ec = http::error::header_limit;
      return;
    }
    if (beast::iequals(name, "Transfer-Encoding")) {
      if (!codings_.empty()) codings_ += ',';
      codings_.append(value.data(), value.size());
    }
    head_.headers.emplace_back(std::string(name), std::string(value));
  }
  // A body framed by anything but chunked as the last and only coding could be read as the
  // next request: refused, and the connection closed.
  void on_header_impl(error_code& ec) override {
    if (codings_.empty()) return;
    std::vector<std::string_view> codings;
    for (std::string_view rest = codings_; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view c = Trim(rest.substr(0, comma), " \t");
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (!c.empty()) codings.push_back(c);
    }
    const auto chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
    if (codings.empty() || !chunked(codings.back()) ||
        std::count_if(codings.begin(), codings.end(), chunked) > 1) {
      coding_status_ = 400;
      refusal_ = "malformed request: the body's transfer coding is not chunked";
      ec = http::error::bad_transfer_encoding;
      return;
    }
    for (std::string_view c : codings) {
      if (!chunked(c)) {
        coding_status_ = 501;
        refusal_ = "transfer coding not implemented: " + std::string(c);
        ec = http::error::bad_transfer_encoding;
        return;
      }
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    if (keep_body_) {
      const auto room = [this](std::size_t n) { return claim_.Grow(n); };
      if (!AppendWithRoom(body_, std::string_view(body.data(), body.size()), room)) {
        over_budget_ = true;
        ec = http::error::body_limit;
        return 0;
      }
    }
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  RequestData head_;
  std::size_t header_bytes_ = 0;
  unsigned version_ = 11;
  std::string refusal_;
  std::string codings_;  // the Transfer-Encoding fields' values, joined
  unsigned coding_status_ = 0;
  bool keep_body_ = false;
  bool over_budget_ = false;
  detail::BodyBudget::Claim claim_;
  std::string body_;
};

// Feeds `reader` until `done` holds: the bytes already buffered first, then reads, each within
// `idle` and all of them before `deadline`. The result is the parser's error, the stream's
// (timed_out when a wait ran out), or end_of_stream for a peer that closed before a byte.
constexpr std::size_t kMinChunkedTail = 5;

template <class Done>
asio::awaitable<error_code> Feed(ByteStream& stream, beast::flat_buffer& buffer,
                                 RequestReader& reader, Done done, std::chrono::milliseconds idle,
                                 Clock::time_point deadline) {
  for (;;) {
    if (done()) co_return error_code{};
    // The end of a chunked body ("0\r\n\r\n") is at least 5 bytes, and the parser asserts
    // that a final chunk it saw before comes back whole: fewer bytes wait for the next read.
    const bool short_chunked_tail =
        reader.is_header_done() && reader.chunked() && buffer.size() < kMinChunkedTail;
    if (buffer.size() > 0 && !short_chunked_tail) {
      error_code ec;
      std::size_t n = reader.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec && ec != http::error::need_more) co_return ec;
      if (n > 0) continue;
    }
    stream.SetReadDeadline(std::min(Clock::now() + idle, deadline));
    IoResult r = co_await stream.ReadSome(buffer.prepare(kReadSize));
    buffer.commit(r.n);
    if (r.ec == asio::error::eof) {
      if (!reader.got_some()) co_return http::error::end_of_stream;
      error_code ec;
      reader.put_eof(ec);
      co_return ec ? ec : (done() ? error_code{} : error_code(http::error::partial_message));
    }
    if (r.ec) co_return r.ec;
  }
}

// Writes all of `bytes`, or fails once `timeout` passed first.
asio::awaitable<bool> WriteAll(ByteStream& stream, std::string_view bytes,
                               std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result =
      co_await (stream.Write(asio::buffer(bytes.data(), bytes.size())) || timer.async_wait(kAwait));
  co_return result.index() == 0 && !std::get<0>(result).ec;
}

// The reply's bytes: status line, headers with the server's framing, and the body (none for
// HEAD).
std::string Frame(const Settings& settings, const Reply& reply, unsigned version, bool is_head,
                  bool keep) {
  unsigned status = reply.Status();
  if (status < 100 || status > 999) status = 500;
  http::response<http::string_body> res;
  res.version(version);
  res.result(status);
  for (const auto& [name, value] : reply.Headers()) {
    // Framing is the server's: it knows the body and the connection's fate.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    res.insert(name, value);
  }
  if (settings.run_mode == "dev") res.set(http::field::server, settings.server_name);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
  if (status / 100 != 1 && status != 204 && status != 304) res.body() = reply.Body();
  res.keep_alive(keep);
  res.prepare_payload();
  std::ostringstream out;
  if (is_head) {
    out << res.base();
  } else {
    out << res;
  }
  return std::move(out).str();
}

asio::awaitable<bool> Send(ByteStream& stream, const Settings& settings, const Reply& reply,
                           unsigned version, bool is_head, bool keep) {
  co_return co_await WriteAll(stream, Frame(settings, reply, version, is_head, keep),
                              settings.write_timeout);
}

// Feeds the rest of the body to `reader`, kept or dropped, at most `limit` bytes of it, within
// the body's deadline.
asio::awaitable<error_code> FeedBody(ByteStream& stream, beast::flat_buffer& buffer,
                                     RequestReader& reader, const Settings& settings, bool keep,
                                     std::size_t limit) {
  if (!reader.KeepBody(keep)) co_return http::error::body_limit;
  reader.body_limit(limit);
  reader.eager(true);
  co_return co_await Feed(
      stream, buffer, reader, [&] { return reader.is_done(); }, settings.read_timeout,
      Clock::now() + settings.body_timeout);
}

}  // namespace

bool detail::BodyBudget::Claim::Grow(std::size_t n) {
  if (budget_ == nullptr) return true;
  std::size_t used = budget_->used_.load(std::memory_order_relaxed);
  do {
    if (n > budget_->limit_ - std::min(used, budget_->limit_)) return false;
  } while (!budget_->used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  bytes_ += n;
  return true;
}

void detail::BodyBudget::Claim::Release() {
  if (budget_ != nullptr && bytes_ > 0) {
    budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  }
  bytes_ = 0;
}

namespace {

enum class BodyRead { kOk, kTooLarge, kOverBudget, kBad, kFailed };

// Reads the body into the reader: at most kMaxBodyBytes, after "100 Continue" when the client
// waits for it.
asio::awaitable<BodyRead> ReadBody(ByteStream& stream, beast::flat_buffer& buffer,
                                   RequestReader& reader, const Settings& settings,
                                   bool expect_continue) {
  if (reader.is_done()) co_return BodyRead::kOk;
  auto declared = reader.content_length();
  if (declared && *declared > kMaxBodyBytes) co_return BodyRead::kTooLarge;
  if (expect_continue &&
      !co_await WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n", settings.write_timeout)) {
    co_return BodyRead::kFailed;
  }
  error_code ec = co_await FeedBody(stream, buffer, reader, settings, true, kMaxBodyBytes);
  if (ec == http::error::body_limit) {
    co_return reader.OverBudget() ? BodyRead::kOverBudget : BodyRead::kTooLarge;
  }
  if (ec && IsHttpError(ec) && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    co_return BodyRead::kBad;
  }
  co_return ec ? BodyRead::kFailed : BodyRead::kOk;
}

// Reads and drops a body that nobody wanted, so the connection can take the next request;
// false when the connection must close instead.
asio::awaitable<bool> DrainBody(ByteStream& stream, beast::flat_buffer& buffer,
                                RequestReader& reader, const Settings& settings) {
  auto remaining = reader.content_length_remaining();
  if (remaining && *remaining > detail::kDrainLimit) co_return false;
  co_return !co_await FeedBody(stream, buffer, reader, settings, false, detail::kDrainLimit);
}

}  // namespace

namespace detail {

asio::awaitable<void> ServeRequests(const Settings& settings, Connection& conn) {
  ByteStream& stream = conn.stream;
  beast::flat_buffer buffer;
  while (!*conn.stopping) {
    conn.reading = true;
    // The idle time-out holds until the request's first byte, the header's deadline from there.
    if (buffer.size() == 0) {
      stream.SetReadDeadline(Clock::now() + settings.read_timeout);
      IoResult r = co_await stream.ReadSome(buffer.prepare(kReadSize));
      buffer.commit(r.n);
      if (buffer.size() == 0) co_return;  // closed, quiet or gone between requests: no reply
    }
    RequestReader reader(conn.budget);
    error_code ec = co_await Feed(
        stream, buffer, reader, [&] { return reader.is_header_done(); }, settings.read_timeout,
        Clock::now() + settings.header_timeout);
    if (ec) {
      // A peer that closed, went quiet or vanished gets no reply; a refused request does.
      conn.reading = false;
      if (ec == http::error::header_limit) {
        co_await Send(stream, settings, ErrorReply(settings, 431, reader.Refusal()), 11, false,
                      false);
      } else if (ec == http::error::bad_transfer_encoding && reader.CodingRefusalStatus() != 0) {
        co_await Send(stream, settings,
                      ErrorReply(settings, reader.CodingRefusalStatus(), reader.Refusal()), 11,
                      false, false);
      } else if (IsHttpError(ec) && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        co_await Send(stream, settings,
                      ErrorReply(settings, 400, "malformed request: " + ec.message()), 11, false,
                      false);
      }
      co_return;
    }

    ReadRequest request;
    request.data = std::move(reader.Head());
    RequestData& data = request.data;
    const unsigned version = reader.Version();
    const bool is_head = data.method == "HEAD";
    const bool expect_continue =
        version >= 11 && beast::iequals(HeaderOf(data.headers, "Expect"), "100-continue");
    bool keep = reader.keep_alive();

    // The framework's own answers come before any controller runs.
    std::optional<Reply> early;
    std::string_view raw_path, query;
    SplitTarget(data.uri, raw_path, query);
    Result<std::string> path = PercentDecode(raw_path, false);
    if (!IsKnownMethod(data.method)) {
      early = ErrorReply(settings, 405, "method not allowed: " + data.method);
    } else if (!path) {
      keep = false;
      early = ErrorReply(settings, 400, "invalid request target: " + path.Err().Text());
    } else {
      data.path = std::move(*path);
      data.query = std::string(query);
      // A request its route refuses on its header alone is answered without its body being
      // read: the connection closes after the reply.
      if (conn.admit) early = conn.admit(data);
      if (early) keep = false;
      const std::string type = ParseMediaType(HeaderOf(data.headers, "Content-Type")).type;
      if (!early && data.method != "GET" && !is_head &&
          (settings.copy_request_body || type == "multipart/form-data" ||
           type == "application/x-www-form-urlencoded")) {
        switch (co_await ReadBody(stream, buffer, reader, settings, expect_continue)) {
          case BodyRead::kOk:
            request.body = std::move(reader.Body());
            request.claim = std::move(reader.BodyClaim());
            request.body_read = true;
            break;
          case BodyRead::kOverBudget:
            keep = false;
            early = ErrorReply(settings, 503, std::string(kOverBudget));
            break;
          case BodyRead::kTooLarge:
            keep = false;
            early = ErrorReply(settings, 413, "http: request body too large");
            break;
          case BodyRead::kBad:
            keep = false;
            early = ErrorReply(settings, 400, "malformed request body");
            break;
          case BodyRead::kFailed:
            co_return;
        }
      }
    }

    conn.reading = false;
    Reply reply;
    if (early) {
      reply = std::move(*early);
    } else {
      reply = co_await conn.run(std::move(request));
    }
    if (*conn.stopping) keep = false;  // tell the client now rather than close under its feet
    // A client that holds its body back until told to go on can't have it drained.
    if (keep && !reader.is_done()) {
      keep = !expect_continue && co_await DrainBody(stream, buffer, reader, settings);
    }
    if (!co_await Send(stream, settings, reply, version, is_head, keep) || !keep) co_return;
  }
}

}  // namespace detail
}  // namespace platform::web
