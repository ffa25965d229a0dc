#include "controllers/api/node.h"

#include "control/registry.h"
#include "control/sync.h"
#include "ss2/flag.h"

namespace api {

void Node::Command() {
  commandReq req;
  GetAndCheckParam(req);

  const std::string key = control::ServerKey(req.Cipher, req.Password, req.Port);
  const control::UserServer user{req.Cipher, req.Password, req.Port, req.Speed, req.Uid};
  control::Registry& registry = control::clients();
  registry.Add(ss2::NewFlag(key, req.Uid, req.Cipher));

  platform::Error err;
  switch (req.Status) {
    case 1:
      err = registry.Start(key, user);
      break;
    case 2:
      registry.Stop(key);
      break;
    case 3:
      registry.Remove(key);
      break;
    default:
      registry.Stop(key);
      err = registry.Start(key, user);
      break;
  }
  // A server that can't start is this request's failure, not the node's: the node goes on.
  // The registry's error text never holds the password.
  if (err) jsonParamErr(err.Text());
  jsonSuccess("11");
}

void Node::Heartbeat() { jsonSuccess(""); }

}  // namespace api
