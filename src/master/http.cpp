#include "master/http.h"

#include "master/mask.h"
#include "platform/log.h"
#include "platform/text.h"
#include "utils/utils.h"

namespace master {

Settings settings;
nodeItem n;

std::string OutboundSignature(int64_t ts, uint64_t id, std::string_view key) {
  std::string text = std::to_string(ts) + std::to_string(id) + "|";
  text += key;
  return utils::Md5Crypt(text);
}

namespace detail {

PostError PostBody(std::string_view url, const std::string& body, std::string& reply) {
  // One clock reading serves both the header and the signature.
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const platform::HttpHeaders headers = {
      {"Content-Type", "application/json"},
      {"ZVQ-TS", std::to_string(ts)},
      {"ZVQ-ID", std::to_string(n.Id)},
      {"ZVQ-AUTH", OutboundSignature(ts, n.Id, settings.key)},
  };
  const platform::HttpClient client({settings.connect_timeout, settings.total_timeout},
                                    settings.max_reply);
  platform::HttpResponse response;
  if (PostError err = client.Post(url, headers, body, response)) return err;
  // The user list carries every user's password (masked before it is cut);
  // the entry shows the reply's start and its length, and only that start
  // is masked: a password cut off at its end is masked whole.
  const std::string_view shown = std::string_view(response.body).substr(0, platform::kShownBytes);
  platform::LogDebug("POST 响应结果",
                     platform::Shortened(MaskPasswords(shown), response.body.size()));
  reply = std::move(response.body);
  return PostError();
}

std::string_view EndpointOf(std::string_view url) {
  for (std::string_view path : {kConnectPath, kStartPath, kUsersPath, kLogsPath}) {
    if (url.ends_with(path)) return path;
  }
  return "other";
}

}  // namespace detail

std::string Refusal(std::string_view path, int64_t code, std::string_view msg) {
  std::string text = "panel refused ";
  text += path;
  text += ": code " + std::to_string(code) + ", msg ";
  platform::json::AppendString(text, msg);
  return text;
}

std::pair<NodeUserResp, PostError> Users(const NodeUsersReq& data) {
  NodeUserResp rs;
  PostError err = Post(settings.masterHost + std::string(kUsersPath), data, rs);
  return {std::move(rs), std::move(err)};
}

std::pair<LogResp, PostError> Logs(const NodeLogsReq& data) {
  LogResp rs;
  PostError err = Post(settings.masterHost + std::string(kLogsPath), data, rs);
  return {std::move(rs), std::move(err)};
}

}  // namespace master
