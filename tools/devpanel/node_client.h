// The devpanel's command side: signed requests to a node's API ("/cmd",
// "/heartbeat"), as the panel sends them. Each call makes its own connection
// and I/O context, so calls are independent and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devpanel/state.h"
#include "platform/result.h"

namespace devpanel {

struct NodeCall {
  std::string node_url;                      // the node's API base, e.g. "http://127.0.0.1:8080"
  std::string path;                          // "/cmd" or "/heartbeat"; appended to the URL's path
  std::string body;                          // JSON
  NodeEntry node;                            // whose id and key sign the call
  std::string pwd_key;                       // the 32-byte node secret, last part of the signature
  int64_t ts = 0;                            // Unix seconds; 0: now
  std::chrono::milliseconds timeout{10000};  // whole exchange
};

// The signature a node expects: MD5hex(id "|" ts "|" node key "|" pwd_key).
std::string NodeSignature(uint64_t id, const std::string& ts, const std::string& node_key,
                          const std::string& pwd_key);

// {"cipher","password","port","uid","speed","status"} in this order.
std::string CommandBody(const std::string& cipher, const std::string& password, int64_t port,
                        uint64_t uid, uint64_t speed, unsigned status);

// Sends the POST with "ZVQ-TS" and "ZVQ-AUTH" and returns the reply body,
// whatever the HTTP status. Fails on a bad URL, a transport error or time-out.
platform::Result<std::string> CallNode(const NodeCall& call);

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// One JSON POST to `base_url` (http only) with `path` appended to its path,
// on a connection of its own, bounded by `timeout`. Fails on a bad URL, a
// transport error or the time-out; any HTTP status is a reply.
platform::Result<HttpReply> HttpPost(
    const std::string& base_url, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    std::chrono::milliseconds timeout);

}  // namespace devpanel
