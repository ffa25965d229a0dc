// The devpanel's panel side: the four endpoints a node calls, and an HTTP
// server for them on one thread of its own.
//
// Panel is not thread-safe; Server calls it from its one I/O thread only.
// Replies follow the panel's envelope: HTTP 200 with a JSON body whose `code`
// tells success (200) or refusal (401 bad signature, 400 bad body, 500 a file
// that can't be read or written). Besides, GET "/" answers a plain text page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>

#include "platform/result.h"

namespace devpanel {

struct PanelConfig {
  std::string users_path;    // JSON users file, re-read on every request
  std::string reports_path;  // traffic reports, one JSON line each
  std::string state_path;    // issued identities (see state.h)
  std::string key;           // shared secret that signs the node's requests
  std::string pwd_key;       // 32-byte node secret: key of the identity text
};

struct PanelRequest {
  std::string target;  // path as received, e.g. "/tolvek/node/users"
  std::string ts;      // header "ZVQ-TS"
  std::string id;      // header "ZVQ-ID"
  std::string auth;    // header "ZVQ-AUTH"
  std::string body;
};

struct PanelReply {
  unsigned status = 200;  // HTTP status; 200 for every envelope
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

// The one page served to GET "/": a short text that names the
// devpanel, so that a proxy client has something on this machine to fetch
// (the demo's curl through the node). It carries no state and no secret.
PanelReply FrontPage();

class Panel {
 public:
  explicit Panel(PanelConfig config) : config_(std::move(config)) {}

  // Serves one POST. The endpoint is the end of the path, so the panel may
  // sit below any base path ("/tolvek/node/users", "/x/tolvek/node/users").
  PanelReply Handle(const PanelRequest& req);

 private:
  PanelReply Connect(const std::string& body);
  PanelReply Start(const std::string& body);
  PanelReply Users();
  PanelReply Logs(const std::string& body);

  PanelConfig config_;
};

class Server {
 public:
  explicit Server(PanelConfig config);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host`:`port` (port 0: any free port) and serves on a thread of its
  // own. Fails when the address can't be bound.
  platform::Error Start(const std::string& host, unsigned short port);
  unsigned short Port() const { return port_; }
  // Closes the listener and every connection, and joins the thread.
  void Stop();

 private:
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Session(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context ioc_;  // first: outlives everything bound to it
  boost::asio::ip::tcp::acceptor acceptor_;
  Panel panel_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace devpanel
