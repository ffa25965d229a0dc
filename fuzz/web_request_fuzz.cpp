// The control API's request reading, as a client drives it: raw bytes through one connection's
// request loop (request line, header fields, body in every framing, gzip, forms) into the
// controller base and a bound action, with the replies written back.
//
// Input: an option byte, then the bytes the client sends.
//   option bits 0-1: bytes per read: all at once, 1, 7 or 512
//   option bit 2: the server keeps raw bodies (as the node does)
//   option bit 3: run mode "dev" (fault pages and the Server header), else "prod"
// Checks: the replies are well-framed HTTP/1.x responses one after another, and nothing
// follows a reply that closes the connection.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>

#include "fuzz/fuzz_util.h"
#include "platform/log.h"
#include "platform/web.h"
#include "platform/web_detail.h"
#include "testing/memory_stream.h"

namespace {

namespace web = platform::web;
namespace http = boost::beast::http;

// Writes back what the framework gave it.
class Echo : public web::Controller {
 public:
  void Show() {
    std::string out = "method=" + Input().Method() + "\npath=" + Input().Path() +
                      "\nbody=" + Input().Body() + "\nprobe=" + Input().Header("x-probe") +
                      "\nfields=";
    for (const auto& [k, v] : Input().Fields()) out += k + ":" + v + ";";
    Output().Serve(200, "text/plain", out);
  }
  void Boom() { throw std::runtime_error("boom"); }
};

const web::Router& TheRouter() {
  static const web::Router router = [] {
    web::Router r;
    r.Add<web::Controller>("/");
    r.Add<Echo>("/cmd", "*:Show", &Echo::Show);
    r.Add<Echo>("/boom", "get,post:Boom", &Echo::Boom);
    return r;
  }();
  return router;
}

// The replies in `out`, one after another; false at the first that isn't a whole response.
bool WellFramed(std::string_view out) {
  while (!out.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t n = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
    if (ec || !parser.is_header_done()) return false;
    out.remove_prefix(n);
    const auto status = parser.get().result_int();
    // A reply to HEAD announces a body it doesn't carry; no body here starts like a reply.
    const bool bodiless = status / 100 == 1 || out.starts_with("HTTP/1.") || out.empty();
    if (!bodiless && !parser.is_done()) {
      parser.eager(true);
      n = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
      if (ec || !parser.is_done()) return false;
      out.remove_prefix(n);
    }
    if (status / 100 != 1 && !parser.get().keep_alive() && !out.empty()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    platform::SetLogSink([](std::string_view) {});  // faults write their stacks
    return true;
  }();
  (void)quiet;
  static const std::atomic<bool> never_stopping{false};

  fuzz::Input in(data, size);
  const std::uint8_t options = in.Byte();
  const std::string bytes = in.Rest();
  static constexpr std::size_t kPieces[] = {0, 1, 7, 512};
  const std::size_t piece = kPieces[options & 3];

  web::Settings settings;
  settings.copy_request_body = options & 4;
  settings.run_mode = options & 8 ? "dev" : "prod";

  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += piece == 0 ? bytes.size() : piece) {
    pieces.push_back(bytes.substr(at, piece == 0 ? bytes.size() : piece));
  }
  platform::MemoryStream stream(std::move(pieces));
  web::detail::Connection conn(stream);
  conn.stopping = &never_stopping;
  conn.run = [&](web::detail::ReadRequest request) -> boost::asio::awaitable<web::Reply> {
    co_return web::detail::Respond(TheRouter(), settings, std::move(request));
  };
  fuzz::Run([&]() -> boost::asio::awaitable<int> {
    co_await web::detail::ServeRequests(settings, conn);
    co_return 0;
  }());

  FUZZ_CHECK(WellFramed(stream.Written()));
  return 0;
}
