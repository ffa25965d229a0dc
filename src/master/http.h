// The client of the master panel: signed JSON POST requests (`Post`) and the
// two periodic calls built on it (`Users`, `Logs`), plus the process-wide
// panel settings and node identity they read.
//
// Thread safety: `settings` and `n` are written during start-up, before other
// threads exist, and only read afterwards; `Post`, `Users` and `Logs` keep no
// state of their own and may then run on any number of threads at once.
//
// Errors: a PostError is the transport's error (NotSent() true when the
// request certainly never left the node, so the panel can't have counted
// what it carried) or the reply's decoding error (NotSent() false).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "master/records.h"
#include "metrics/metrics.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace master {

struct Settings {
  std::string masterHost;  // the panel's base address, ending with "/"
  std::string key;         // shared secret that signs every request to the panel
  std::string host;        // this node's own address, sent at registration
  std::string pwdKey;      // the 32-byte node secret: identity file key, inbound signatures
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_reply = platform::HttpClient::kDefaultMaxReply;  // bytes of a reply's body
};

// The panel's endpoints, appended to masterHost as they stand.
inline constexpr std::string_view kConnectPath = "tolvek/node/connect";
inline constexpr std::string_view kStartPath = "tolvek/node/start";
inline constexpr std::string_view kUsersPath = "tolvek/node/users";
inline constexpr std::string_view kLogsPath = "tolvek/node/logs";

// The panel settings, set during start-up.
extern Settings settings;
// The node identity; zero until the identity step loads it.
extern nodeItem n;

using PostError = platform::HttpError;

// Md5Crypt of the timestamp's digits, the node id's digits, "|" and `key`:
// the value of "ZVQ-AUTH" for a request stamped `ts`.
std::string OutboundSignature(int64_t ts, uint64_t id, std::string_view key);

namespace detail {
// Sends `body` signed to `url`; on success `reply` holds the whole reply body
// (any HTTP status), which has been written, masked, to the debug log.
PostError PostBody(std::string_view url, const std::string& body, std::string& reply);
// The endpoint path that `url` ends with, for the metrics; "other" for none.
std::string_view EndpointOf(std::string_view url);
}  // namespace detail

// Sends `data` as JSON to `url` and decodes the reply into `rs`. On a
// transport error `rs` is unchanged; on a decoding error it holds what could
// be decoded (nothing when the body is empty or not JSON).
template <class Request, class Reply>
PostError Post(std::string_view url, const Request& data, Reply& rs) {
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  PostError err = detail::PostBody(url, platform::json::Encode(data), reply);
  std::string_view outcome = "error";
  if (!err) {
    if (platform::Error decode = platform::json::Decode(reply, rs)) {
      err = PostError(decode.Text(), false);
      outcome = "bad_reply";
    } else {
      outcome = rs.Code == 200 ? "ok" : "refused";
    }
  }
  metrics::PanelRequest(detail::EndpointOf(url), outcome, std::chrono::steady_clock::now() - start);
  return err;
}

// The text of the error entry for a reply of `path` whose code isn't 200:
// `panel refused tolvek/node/users: code 401, msg "bad signature"`. The
// message is quoted and escaped, so whatever the panel sends stays on one line.
std::string Refusal(std::string_view path, int64_t code, std::string_view msg);

// The user list: masterHost + "tolvek/node/users".
std::pair<NodeUserResp, PostError> Users(const NodeUsersReq& data);
// The traffic report: masterHost + "tolvek/node/logs".
std::pair<LogResp, PostError> Logs(const NodeLogsReq& data);

}  // namespace master
