/*
 * Registers the controllers on the router it is handed; each mapping string pairs a method
 * wildcard with an action's name.
 */
#include "routers/router.h"

#include "controllers/api/node.h"
#include "controllers/main_controller.h"

namespace routers {

void Init(platform::web::Router& router) {
  router.Add<controllers::MainController>("/");
  router.Add<api::Node>("/cmd", "*:Command", &api::Node::Command);
  router.Add<api::Node>("/heartbeat", "*:Heartbeat", &api::Node::Heartbeat);
}

}  // namespace routers
