// The panel's commands to this node: "/cmd" starts, stops, removes or restarts one user's proxy
// server; "/heartbeat" shows the node is up. Both run behind BaseController's gate.
//
// Thread safety: each request has its own controller; commands meet other commands and the
// synchronisation task only in the registry, whose operations are atomic each.
// Errors: unreadable parameters and a server that fails to start answer the envelope code 400.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "controllers/api/base.h"
#include "controllers/api/form_binding.h"
#include "platform/json.h"

namespace api {

// The parameters of one command. No validation rules.
struct commandReq {
  uint64_t Id = 0;   // accepted, not used
  uint64_t Nid = 0;  // accepted, not used
  uint64_t Uid = 0;
  std::string Cipher;
  std::string Password;
  std::string Server;  // accepted, not used
  int64_t Port = 0;
  std::string Name;    // accepted, not used
  std::string Type;    // accepted, not used
  uint8_t Status = 0;  // 1 start, 2 stop, 3 remove, any other restart
  uint8_t Udp = 0;     // accepted, not used
  uint64_t Speed = 0;  // bytes per second, 0 for the default

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("id", &commandReq::Id), Field("nid", &commandReq::Nid),
                           Field("uid", &commandReq::Uid), Field("cipher", &commandReq::Cipher),
                           Field("password", &commandReq::Password),
                           Field("server", &commandReq::Server), Field("port", &commandReq::Port),
                           Field("name", &commandReq::Name), Field("type", &commandReq::Type),
                           Field("status", &commandReq::Status), Field("udp", &commandReq::Udp),
                           Field("speed", &commandReq::Speed));
  }
  static constexpr auto FormFields() {
    return std::make_tuple(
        FormField("Id", &commandReq::Id), FormField("Nid", &commandReq::Nid),
        FormField("Uid", &commandReq::Uid), FormField("Cipher", &commandReq::Cipher),
        FormField("Password", &commandReq::Password), FormField("Server", &commandReq::Server),
        FormField("Port", &commandReq::Port), FormField("Name", &commandReq::Name),
        FormField("Type", &commandReq::Type), FormField("Status", &commandReq::Status),
        FormField("Udp", &commandReq::Udp), FormField("Speed", &commandReq::Speed));
  }
};

class Node : public BaseController {
 public:
  // Applies one command to the registry; answers code 200 msg "11", or code 400 with the
  // reason when the server can't be started ("cipher not supported" for the plain cipher
  // unless the configuration allows it).
  void Command();
  // Answers code 200 with an empty msg.
  void Heartbeat();
};

}  // namespace api
