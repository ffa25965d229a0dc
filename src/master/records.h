// The node identity and the request and reply records exchanged with the
// master panel, with their JSON forms. Plain values: no thread safety of
// their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace master {

using platform::json::Field;

// The node's identity at the panel; every field zero or empty until loaded.
struct nodeItem {
  uint64_t Id = 0;  // 0: no identity
  std::string Ip;
  std::string Region;
  std::string Key;  // signs the panel's requests to this node

  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &nodeItem::Id), Field("ip", &nodeItem::Ip),
                           Field("region", &nodeItem::Region), Field("key", &nodeItem::Key));
  }
};

// Reply to registration and to the start announcement.
struct Resp {
  int64_t Code = 0;  // 200: success
  std::string Msg;
  std::string Data;  // at registration: the identity file's content

  static constexpr auto JsonFields() {
    return std::make_tuple(Field("code", &Resp::Code), Field("msg", &Resp::Msg),
                           Field("data", &Resp::Data));
  }
};

// Body of the user list request.
struct NodeUsersReq {
  uint64_t Nid = 0;

  static constexpr auto JsonFields() { return std::make_tuple(Field("nid", &NodeUsersReq::Nid)); }
};

// One user that the node is to serve. Every field is decoded, so a reply
// with any of them ill-typed fails as a whole.
struct UserNode {
  uint64_t Id = 0;
  uint64_t Uid = 0;
  uint64_t Nid = 0;
  std::string Cipher;
  std::string Password;
  std::string Server;
  uint64_t Port = 0;
  std::string Name;
  std::string Type;
  uint8_t Status = 0;
  uint64_t Speed = 0;  // byte-rate limit of the user's server
  std::string UpdatedAt;
  std::string CreatedAt;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("id", &UserNode::Id), Field("uid", &UserNode::Uid), Field("nid", &UserNode::Nid),
        Field("cipher", &UserNode::Cipher), Field("password", &UserNode::Password),
        Field("server", &UserNode::Server), Field("port", &UserNode::Port),
        Field("name", &UserNode::Name), Field("type", &UserNode::Type),
        Field("status", &UserNode::Status), Field("speed", &UserNode::Speed),
        Field("updated_at", &UserNode::UpdatedAt), Field("created_at", &UserNode::CreatedAt));
  }
};

// Reply to the user list request. An absent or null `data` stays nullopt,
// apart from an empty list. `msg` is only shown in the log, so it is taken
// whatever its JSON type and never fails the decoding.
struct NodeUserResp {
  std::optional<std::vector<UserNode>> Data;
  int64_t Code = 0;
  platform::json::Any Msg;

  static constexpr auto JsonFields() {
    return std::make_tuple(Field("data", &NodeUserResp::Data), Field("code", &NodeUserResp::Code),
                           Field("msg", &NodeUserResp::Msg));
  }
};

// Reply to the traffic report.
struct LogResp {
  int64_t Code = 0;
  std::string Msg;
  std::vector<uint64_t> LimitData;  // users whose servers are to be removed

  static constexpr auto JsonFields() {
    return std::make_tuple(Field("code", &LogResp::Code), Field("msg", &LogResp::Msg),
                           Field("limitData", &LogResp::LimitData));
  }
};

// One access record in the traffic report.
struct LogAddress {
  std::string Proxy;  // the client's address and port
  std::string To;     // the target's address and port
  uint64_t Uid = 0;
  platform::json::Time CreatedAt;  // when the target connection was made

  static constexpr auto JsonFields() {
    return std::make_tuple(Field("proxy", &LogAddress::Proxy), Field("to", &LogAddress::To),
                           Field("uid", &LogAddress::Uid),
                           Field("created_at", &LogAddress::CreatedAt));
  }
};

// One server's entry in the traffic report.
struct UserNodeSynchronous {
  int64_t Flow = 0;
  // nullopt (written as null): the record has never had an access list;
  // an empty list is written as [].
  std::optional<std::vector<LogAddress>> Logs;
  std::string Link;  // the server key, password included
  uint64_t Nid = 0;
  platform::json::Time CreatedAt;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("flow", &UserNodeSynchronous::Flow), Field("logs", &UserNodeSynchronous::Logs),
        Field("link", &UserNodeSynchronous::Link), Field("nid", &UserNodeSynchronous::Nid),
        Field("created_at", &UserNodeSynchronous::CreatedAt));
  }
};

// Body of the traffic report.
struct NodeLogsReq {
  std::vector<UserNodeSynchronous> Data;

  static constexpr auto JsonFields() { return std::make_tuple(Field("data", &NodeLogsReq::Data)); }
};

}  // namespace master
