/*
 * Plays both sides of a node process under test: the panel it reports to and the client that calls
 * its API. A test sets the panel's replies, writes conf/app.conf with WriteConfig, then calls
 * Start, which runs the binary in the same temporary directory and returns once the API port
 * listens. From then on the node's requests are recorded by the loopback server, and To, WaitFor
 * and Reports read that record, while Api and HttpGet send requests over short blocking
 * connections. The reply table is shared between the server's callback and the test, so both go
 * through mu_.
 */
#include "testing/node_fixture.h"

#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <ctime>

#include "testing/vectors.h"
#include "utils/utils.h"

namespace testing_support {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The callback uses mu_ and replies_, so server_ must stay the last member: it is then built after
// them and destroyed before them.
Panel::Panel()
    : server_([this](const LoopbackHttpServer::Request& req) -> std::optional<std::string> {
        std::lock_guard lk(mu_);
        // The map is walked in key order and the first matching suffix wins, not the longest: with
        // "/a/list" and "/list" both set, a target ending in "/a/list" gets the reply of "/a/list"
        // because that key sorts first.
        for (const auto& [suffix, reply] : replies_) {
          if (!req.target.ends_with(suffix)) continue;
          switch (reply.kind) {
            case Reply::kBody:
              return LoopbackHttpServer::Reply(200, reply.text);
            case Reply::kHold:
              return std::nullopt;
            case Reply::kRaw:
              return reply.text;
          }
        }
        return LoopbackHttpServer::Reply(200, R"({"code":200})");
      }) {}

// Each suffix has one entry, so Set, Hold and Raw replace one another; a Set after a Hold answers
// later requests only.
void Panel::Set(const std::string& suffix, const std::string& body) {
  std::lock_guard lk(mu_);
  replies_[suffix] = {Reply::kBody, body};
}

void Panel::Hold(const std::string& suffix) {
  std::lock_guard lk(mu_);
  replies_[suffix] = {Reply::kHold, ""};
}

void Panel::Raw(const std::string& suffix, const std::string& bytes) {
  std::lock_guard lk(mu_);
  replies_[suffix] = {Reply::kRaw, bytes};
}

std::vector<LoopbackHttpServer::Request> Panel::To(const std::string& suffix) const {
  std::vector<LoopbackHttpServer::Request> out;
  for (auto& r : server_.Requests()) {
    if (r.target.ends_with(suffix)) out.push_back(r);
  }
  return out;
}

// Parses the recorded requests afresh on each call, so the totals cover the whole record: flows of
// 100 and 50 for one link give 150. The nid kept is the last one seen. A body that isn't JSON, or
// an entry without one of the fields, throws.
std::map<std::string, Panel::Reported> Panel::Reports() const {
  std::map<std::string, Reported> out;
  for (const auto& r : To("/tolvek/node/logs")) {
    const boost::json::value report = boost::json::parse(r.body);
    for (const auto& e : report.at("data").as_array()) {
      Reported& to = out[std::string(e.at("link").as_string())];
      to.flow += e.at("flow").as_int64();
      to.nid = e.at("nid").as_int64();
      // An entry whose logs value isn't an array, such as null, still counts its flow.
      if (const auto* logs = e.at("logs").if_array()) {
        for (const auto& l : *logs) to.logs.push_back(l.as_object());
      }
    }
  }
  return out;
}

// `count` is a total over the record, not a number of new requests, so a test waiting for one more
// must add those already there. With a limit of 0 the result is false without a look at the
// record.
bool Panel::WaitFor(const std::string& suffix, size_t count,
                    std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (To(suffix).size() >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The strings are pasted in without JSON escaping, so `cipher` and `password` must hold no quotes,
// backslashes or control characters.
std::string OneUser(unsigned short port, const std::string& cipher, const std::string& password,
                    int uid) {
  return R"({"code":200,"data":[{"id":1,"uid":)" + std::to_string(uid) + R"(,"nid":7,"cipher":")" +
         cipher + R"(","password":")" + password + R"(","port":)" + std::to_string(port) +
         R"(,"status":1,"speed":0}]})";
}

std::string HttpGet(unsigned short port, const std::string& path) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  // "Connection: close" asks the server to end the connection after its reply, which is what ends
  // the read loop below.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  std::string reply;
  char buf[8192];
  for (;;) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    // Appended before `ec` is tested, so bytes that come with a result are kept; end of file is
    // the usual way out.
    reply.append(buf, n);
    if (ec) break;
  }
  return reply;
}

double Sample(const std::string& text, const std::string& series) {
  // The newline and the blank pin the whole series name, so "up" doesn't match "up_total 3". For
  // "\nup 1" the match is at 0 and the number starts at 0 + 2 + 2 = 4. A sample on the very first
  // line isn't found.
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

namespace {

// A schedule whose runs fall twelve hours from now: no scheduled run comes
// inside a test, so every report and user-list fetch a test sees is one
// that it caused (the default's runs, at every fifth minute of the clock,
// would land in one test in a few dozen).
std::string QuietSyncSchedule() {
  const std::time_t later = std::time(nullptr) + 12 * 3600;
  std::tm tm{};
  localtime_r(&later, &tm);
  // Second, minute and hour in local time, then wildcards: at 15:04:05 this gives "5 4 3 * * *".
  return std::to_string(tm.tm_sec) + " " + std::to_string(tm.tm_min) + " " +
         std::to_string(tm.tm_hour) + " * * *";
}

}  // namespace

// Replaces any earlier configuration in dir_. Api signs with kPwdKey whatever `pwd_key` is written
// here, so tests that call it with a valid signature need the default.
void NodeTest::WriteConfig(const std::string& pwd_key, const std::string& extra) {
  dir_.Write("conf/app.conf",
             "RunMode = prod\nHTTPAddr = 127.0.0.1\nHTTPPort = " + std::to_string(api_port_) +
                 "\nCopyRequestBody = true\n\n[prod]\nmasterHost = " + panel_.Base() +
                 "\nkey = " + kPanelKey +
                 "\nhost = 10.1.1.1\nname = node-a\nportStart = 10000\n"
                 "portEnd = 20000\npwdKey = " +
                 pwd_key + "\nallowLocalTargets = true\nsyncSchedule = " + QuietSyncSchedule() +
                 "\n" + extra);
}

std::unique_ptr<NodeProcess> NodeTest::Start(std::map<std::string, std::string> env, int nofile) {
  // For a descriptor limit a shell lowers its own limit first and then becomes the node through
  // exec, so the process id and signals still belong to the node. If ulimit fails, "&&" keeps the
  // node from starting.
  auto node = nofile == 0
                  ? std::make_unique<NodeProcess>(TOLVEK_NODE_BIN, dir_.Path(), env)
                  : std::make_unique<NodeProcess>(
                        "/bin/sh", dir_.Path(), env,
                        std::vector<std::string>{"-c", "ulimit -n " + std::to_string(nofile) +
                                                           " && exec " TOLVEK_NODE_BIN});
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value;
  // after a failure the caller still gets the process.
  EXPECT_TRUE(node->WaitStdout("http server Running", 15s)) << node->Stdout() << node->Stderr();
  // The entry comes just before the listen.
  EXPECT_TRUE(WaitListening(api_port_, true, 10s)) << node->Stdout() << node->Stderr();
  return node;
}

std::string NodeTest::IdentityFile(size_t i) {
  // Str copies the text before the temporary document dies at the end of the statement. `i` must
  // be within the array, as operator[] doesn't check it.
  return Str(LoadVectors("identity-file.json").as_array()[i].at("file"));
}

std::string NodeTest::Api(const std::string& path, const std::string& body, uint64_t id,
                          const std::string& node_key) {
  std::string ts = std::to_string(std::time(nullptr));
  // The digest covers "id|ts|node_key|secret", and `ts` must be the very string sent in ZVQ-TS.
  std::string auth =
      utils::Md5Crypt(std::to_string(id) + "|" + ts + "|" + node_key + "|" + kPwdKey);
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), api_port_}, ec);
  if (ec) return "connect: " + ec.message();
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nZVQ-TS: " + ts +
                    "\r\nZVQ-AUTH: " + auth +
                    "\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(req), ec);
  std::string reply;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  // Drops the status line and headers, so a test sees only the body; a reply without a blank line
  // comes back whole.
  auto pos = reply.find("\r\n\r\n");
  return pos == std::string::npos ? reply : reply.substr(pos + 4);
}

}  // namespace testing_support
