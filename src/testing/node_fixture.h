// Test support shared by the end-to-end tests: a stand-in panel whose replies
// a test sets, and a fixture that writes the node's configuration, starts it
// and calls its API.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_server.h"
#include "testing/loopback.h"
#include "testing/node_process.h"
#include "testing/proxy_client.h"

namespace testing_support {

inline const std::string kPwdKey = "0123456789abcdef0123456789abcdef";
// A node secret that isn't the example's placeholder (kPwdKey is, and start-up and
// --check-config say so), for tests that need a configuration without a problem.
inline const std::string kOwnSecret = "fedcba9876543210fedcba9876543210";
inline const std::string kPanelKey = "panel-secret";

// A stand-in panel whose replies the test sets per endpoint (by the end of
// the request path); every other request is answered {"code":200}.
class Panel {
 public:
  Panel();
  void Set(const std::string& suffix, const std::string& body);
  // Requests to `suffix` are held unanswered (a panel that hangs).
  void Hold(const std::string& suffix);
  // Requests to `suffix` are answered with raw bytes (a panel that breaks
  // the protocol); "" closes the connection without a reply.
  void Raw(const std::string& suffix, const std::string& bytes);
  std::string Base() const { return server_.Url("/"); }
  std::vector<LoopbackHttpServer::Request> To(const std::string& suffix) const;
  bool WaitFor(const std::string& suffix, size_t count, std::chrono::milliseconds limit) const;

  // One server's traffic over every report received.
  struct Reported {
    int64_t flow = 0;
    int64_t nid = 0;
    std::vector<boost::json::object> logs;  // in the order they were reported
  };
  // Every report's entries, by server key, added up over the reports.
  std::map<std::string, Reported> Reports() const;

 private:
  struct Reply {
    enum { kBody, kHold, kRaw } kind;
    std::string text;
  };
  mutable std::mutex mu_;  // guards replies_
  std::map<std::string, Reply> replies_;
  LoopbackHttpServer server_;
};

// A users list of one enabled user on `port`.
std::string OneUser(unsigned short port, const std::string& cipher = "AEAD_AES_256_GCM",
                    const std::string& password = "pw", int uid = 42);

// A GET on 127.0.0.1:`port`; the whole reply, headers included.
std::string HttpGet(unsigned short port, const std::string& path);
// The value of the sample `series` (name and labels) in a metrics
// exposition, or -1.
double Sample(const std::string& text, const std::string& series);

class NodeTest : public ::testing::Test {
 protected:
  // conf/app.conf against panel_, the API on api_port_, loopback targets
  // allowed, no scheduled synchronisation within the next hours; `extra`
  // lines go to the end of the [prod] section.
  void WriteConfig(const std::string& pwd_key = kPwdKey, const std::string& extra = "");
  // Starts the node (with at most `nofile` descriptors, when not 0) and
  // waits until its API listens.
  std::unique_ptr<NodeProcess> Start(std::map<std::string, std::string> env = {}, int nofile = 0);
  // The identity file of the vectors (id 7, key "node-key-7").
  std::string IdentityFile(size_t i = 0);
  // A request signed as the panel signs it; the reply body.
  std::string Api(const std::string& path, const std::string& body, uint64_t id = 7,
                  const std::string& node_key = "node-key-7");

  TempDir dir_;
  Panel panel_;
  unsigned short api_port_ = FreePort();
};

}  // namespace testing_support
