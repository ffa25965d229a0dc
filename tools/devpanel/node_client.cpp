/*
 * Builds signed requests and sends them over plain HTTP, blocking the caller until the exchange
 * ends. CallNode fixes a time stamp, signs it with NodeSignature and passes both as headers to
 * HttpPost. HttpPost runs one coroutine on its own I/O context and hands back the reply or an
 * error. Nothing is shared between calls.
 */
#include "devpanel/node_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "devpanel/crypto.h"

namespace devpanel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;

// ts is taken as text so that the digest covers exactly the characters sent in the header.
std::string NodeSignature(uint64_t id, const std::string& ts, const std::string& node_key,
                          const std::string& pwd_key) {
  return Md5Hex(std::to_string(id) + "|" + ts + "|" + node_key + "|" + pwd_key);
}

std::string CommandBody(const std::string& cipher, const std::string& password, int64_t port,
                        uint64_t uid, uint64_t speed, unsigned status) {
  // Building the text through json::object escapes quotes and control characters in the password;
  // the numbers stay JSON numbers.
  return json::serialize(json::object{{"cipher", cipher},
                                      {"password", password},
                                      {"port", port},
                                      {"uid", uid},
                                      {"speed", speed},
                                      {"status", status}});
}

platform::Result<std::string> CallNode(const NodeCall& call) {
  // Turned into text once and used for both headers, because reading the clock twice could give
  // two different seconds and a signature that doesn't match.
  std::string ts =
      std::to_string(call.ts != 0 ? call.ts
                                  : std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  auto reply = HttpPost(
      call.node_url, call.path,
      {{"ZVQ-TS", ts}, {"ZVQ-AUTH", NodeSignature(call.node.id, ts, call.node.key, call.pwd_key)}},
      call.body, call.timeout);
  if (!reply) return reply.Err();
  return std::move(reply->body);
}

platform::Result<HttpReply> HttpPost(
    const std::string& base_url, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    std::chrono::milliseconds timeout) {
  auto url = boost::urls::parse_uri(base_url);
  if (!url || url->scheme() != "http" || url->host().empty()) {
    return platform::Error("address must look like http://host:port, not " + base_url);
  }
  // host_address drops the brackets of an IPv6 literal, as the resolver needs; the Host header
  // below keeps them.
  std::string host = url->host_address();
  std::string port = url->has_port() ? std::string(url->port()) : "80";
  std::string target(url->encoded_path());
  while (!target.empty() && target.back() == '/') target.pop_back();
  target += path;

  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, url->encoded_host_and_port());
  req.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.keep_alive(false);
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the body assignment.
  req.prepare_payload();

  asio::io_context ioc;
  std::optional<platform::Result<HttpReply>> outcome;
  // The captures live in this lambda object, not in the coroutine frame, so exchange and the
  // locals it refers to must outlive ioc.run(). Each way out of the coroutine by co_return or its
  // end fills outcome first.
  auto exchange = [&]() -> asio::awaitable<void> {
    auto fail = [&](std::string_view what, const boost::system::error_code& ec) {
      outcome.emplace(platform::Error(std::string(what) + " " + base_url + ": " +
                                      (ec == beast::error::timeout ? "timed out" : ec.message())));
    };
    tcp::resolver resolver(ioc);
    auto [rec, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail("cannot resolve", rec);
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);  // one budget for the whole exchange
    auto [cec, ep] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail("cannot connect to", cec);
    auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail("cannot send to", wec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("no reply from", ec);
    outcome.emplace(HttpReply{res.result_int(), std::move(res.body())});
  };
  asio::co_spawn(ioc, exchange(), [](std::exception_ptr e) {
    // An exception from the coroutine is thrown again here, inside a handler, and so leaves
    // through ioc.run() to the caller of HttpPost.
    if (e) std::rethrow_exception(e);
  });
  // Runs the exchange on the calling thread and returns when no work is left.
  ioc.run();
  if (!outcome) return platform::Error("request to " + base_url + " did not finish");
  return std::move(*outcome);
}

}  // namespace devpanel
