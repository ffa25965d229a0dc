/*
 * Answers the HTTP requests that nodes send to their panel. Server runs an accept loop and one
 * coroutine per connection on a single thread; each session turns a POST into a PanelRequest and
 * passes it to Panel::Handle, which checks the signature and picks the handler. Since that thread
 * makes these calls one after another, handlers don't overlap and need no lock. The users and
 * state files are read again when needed, so an edited user list takes effect without a restart.
 */
#include "devpanel/panel.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "devpanel/crypto.h"
#include "devpanel/state.h"

namespace devpanel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

// Set afresh before each read and each write, so it limits one message, not the life of a
// connection.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Replaces the parser's much smaller default limit. A longer body makes the read fail, and the
// session ends without a reply.
constexpr size_t kBodyLimit = 64 * 1024 * 1024;

// The result is in "code", while the HTTP status stays 200 even for a refusal. For example, extra
// {"data":[]} gives {"code":200,"msg":"ok","data":[]}. emplace doesn't replace a key that exists,
// so extra can't override code or msg.
PanelReply Envelope(int code, std::string_view msg, json::object extra = {}) {
  json::object o{{"code", code}, {"msg", msg}};
  for (auto& kv : extra) o.emplace(kv.key(), std::move(kv.value()));
  return {200, json::serialize(o)};
}

// Process-wide console line; never given bodies, which carry secrets.
void Note(const std::string& line) { std::cout << "devpanel: " << line << std::endl; }

struct UsersFile {
  json::array users;
  json::array limit;
};

// Either a bare array of user entries, or {"users":[...],"limit":[uid...]}.
platform::Result<UsersFile> ReadUsers(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error("cannot read users file " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(ss.str(), ec);
  if (ec) return platform::Error("users file " + path + " is not JSON: " + ec.message());
  UsersFile out;
  if (doc.is_array()) {
    out.users = std::move(doc.get_array());
    return out;
  }
  if (doc.is_object()) {
    auto& o = doc.get_object();
    const json::value* users = o.if_contains("users");
    const json::value* limit = o.if_contains("limit");
    // limit may be missing but not of another type: {"users":[]} is accepted, while
    // {"users":[],"limit":5} falls through to the error. The entries themselves aren't checked.
    if (users && users->is_array() && (!limit || limit->is_array())) {
      out.users = users->get_array();
      if (limit) out.limit = limit->get_array();
      return out;
    }
  }
  return platform::Error("users file " + path +
                         " must be an array or {\"users\":[...],\"limit\":[...]}");
}

bool EndsWith(std::string_view path, std::string_view endpoint) {
  // The size test must come first: with a shorter path the unsigned subtraction would wrap and
  // substr would throw.
  return path.size() >= endpoint.size() && path.substr(path.size() - endpoint.size()) == endpoint;
}

}  // namespace

PanelReply FrontPage() {
  return {200,
          "tolvek-devpanel: a stand-in panel is running here.\n"
          "If this came through a proxy user of a node, the node relays.\n",
          "text/plain; charset=utf-8"};
}

PanelReply Panel::Handle(const PanelRequest& req) {
  std::string_view path = req.target;
  // Cuts off the query; without a '?' find returns npos and the whole target stays. Matching by
  // ending lets the panel sit below any base path: "/api/tolvek/node/users?x=1" still selects
  // kUsers.
  path = path.substr(0, path.find('?'));
  enum { kConnect, kStart, kUsers, kLogs, kNone } which = kNone;
  if (EndsWith(path, "/tolvek/node/connect")) which = kConnect;
  if (EndsWith(path, "/tolvek/node/start")) which = kStart;
  if (EndsWith(path, "/tolvek/node/users")) which = kUsers;
  if (EndsWith(path, "/tolvek/node/logs")) which = kLogs;
  // Unknown paths get a real HTTP 404 before the signature is looked at, unlike the refusal below,
  // which is an envelope with code 401.
  if (which == kNone) return {404, R"({"code":404,"msg":"not found"})"};

  // The node signs the digits of its time stamp and id, then "|" and the key.
  if (!SameText(req.auth, Md5Hex(req.ts + req.id + "|" + config_.key))) {
    Note("refused " + std::string(path) + ": bad signature (node id " + req.id + ")");
    return Envelope(401, "bad signature");
  }
  switch (which) {
    case kConnect:
      return Connect(req.body);
    case kStart:
      return Start(req.body);
    case kUsers:
      return Users();
    // Only kLogs can get here, since kNone has already returned.
    default:
      return Logs(req.body);
  }
}

PanelReply Panel::Connect(const std::string& body) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec || !doc.is_object()) return Envelope(400, "body must be a JSON object");
  // A field that is missing or not a string becomes empty text. So "port_start":"10000" is passed
  // on, but the number 10000 is not.
  auto text = [&](std::string_view k) {
    const auto* v = doc.get_object().if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  uint64_t id = 0;
  auto issued = IssueIdentity(config_.state_path, config_.pwd_key, text("host"), text("name"),
                              text("port_start"), text("port_end"), &id);
  if (!issued) {
    // The details stay on the console; the node gets only a general message.
    Note("connect failed: " + issued.Err().Text());
    return Envelope(500, "cannot issue an identity");
  }
  Note("connect: issued id " + std::to_string(id) + " to " + text("name") + " at " + text("host"));
  return Envelope(200, "ok", {{"data", *issued}});
}

PanelReply Panel::Start(const std::string& body) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  // An unreadable body isn't refused: id stays 0 and the lookup below decides.
  uint64_t id = 0;
  if (!ec && doc.is_object()) {
    if (const auto* v = doc.get_object().if_contains("id")) {
      // A conversion that would lose the value, such as from -1 or 1.5, sets ec, as does text, and
      // id stays 0.
      auto n = v->to_number<uint64_t>(ec);
      if (!ec) id = n;
    }
  }
  auto state = LoadState(config_.state_path);
  if (!state) {
    Note("start: " + state.Err().Text());
    return Envelope(500, "cannot read state");
  }
  // Points into the loaded state, so the changes made through it below are what SaveState writes
  // back.
  NodeEntry* node = state->Find(id);
  if (!node) {
    // Still "ok": the node doesn't look at the reply, and an unknown id is
    // worth seeing in the console, not worth refusing.
    Note("start: node id " + std::to_string(id) + " is not in the state file");
    return Envelope(200, "ok");
  }
  node->started_at = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ++node->starts;
  if (auto err = SaveState(config_.state_path, *state)) {
    Note("start: " + err.Text());
    return Envelope(500, "cannot save state");
  }
  Note("start: node " + std::to_string(id) + " started");
  return Envelope(200, "ok");
}

PanelReply Panel::Users() {
  auto users = ReadUsers(config_.users_path);
  if (!users) {
    Note("users: " + users.Err().Text());
    // A present `data` list makes the node keep its servers as they are;
    // without it the node would take the failure for "no users" and stop all.
    return Envelope(500, "cannot read users file", {{"data", json::array()}});
  }
  Note("users: " + std::to_string(users->users.size()) + " user(s)");
  // The entries go out as they are in the file, with no field added or checked.
  return Envelope(200, "ok", {{"data", std::move(users->users)}});
}

PanelReply Panel::Logs(const std::string& body) {
  boost::system::error_code ec;
  // Parsed to refuse bad JSON and to count entries; what gets stored is the text of the body
  // itself.
  json::value doc = json::parse(body, ec);
  if (ec) return Envelope(400, "body must be JSON");
  // Line breaks can only be white space between JSON tokens, so turning them
  // into blanks keeps the report as sent and one line long.
  std::string line = body;
  // For example, an object split over two lines with "\r\n" gets two blanks there. A line break
  // inside a JSON string has to be escaped, so no value changes.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  // O_APPEND puts each report at the current end of the file, and a new file is readable and
  // writable by its owner only.
  int fd = ::open(config_.reports_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The line goes out in one write, and a short count is a failure too, since only part of the
  // report would be in the file.
  bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  // Closes the file whether or not the write succeeded. A failing close also counts, because some
  // file systems report a write error only then.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    Note("logs: cannot append to " + config_.reports_path + ": " + std::strerror(errno));
    return Envelope(500, "cannot store report", {{"limitData", json::array()}});
  }
  json::array limit;
  auto users = ReadUsers(config_.users_path);
  // The report is already stored at this point, so an unreadable users file just leaves the limit
  // list empty and the reply is still 200.
  if (users) limit = std::move(users->limit);
  size_t entries = 0;
  if (doc.is_object()) {
    if (const auto* d = doc.get_object().if_contains("data"); d && d->is_array()) {
      entries = d->get_array().size();
    }
  }
  Note("logs: stored a report of " + std::to_string(entries) + " entr" +
       (entries == 1 ? "y" : "ies") + ", limit list of " + std::to_string(limit.size()));
  return Envelope(200, "ok", {{"limitData", std::move(limit)}});
}

// acceptor_ is built on ioc_, so ioc_ has to be declared before it in the class.
Server::Server(PanelConfig config) : acceptor_(ioc_), panel_(std::move(config)) {}

// A std::thread that is still joinable when destroyed ends the process, so the thread is joined
// here if the owner hasn't called Stop.
Server::~Server() { Stop(); }

platform::Error Server::Start(const std::string& host, unsigned short port) {
  boost::system::error_code ec;
  // Takes numeric addresses only; a name such as "localhost" is an error.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return platform::Error("bad listen address " + host + ": " + ec.message());
  tcp::endpoint ep(address, port);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // the message is built.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return platform::Error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                           ec.message());
  }
  // Read back from the socket because port 0 makes the system choose a free one.
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts: run() returns as soon as there is no work, so an empty
  // context would end the thread at once.
  asio::co_spawn(ioc_, Accept(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
  return {};
}

void Server::Stop() {
  // Makes Stop harmless after a failed Start or an earlier Stop, as join leaves the thread not
  // joinable. It must not be called on the server's own thread, which can't join itself.
  if (!thread_.joinable()) return;
  // The accept loop and sessions parked in a read end with the context:
  // their frames, and the sockets in them, go when ioc_ shuts down.
  ioc_.stop();
  thread_.join();
  boost::system::error_code ignored;
  // Closed only after the join, so the accept loop is no longer using the acceptor on the other
  // thread.
  acceptor_.close(ignored);
}

asio::awaitable<void> Server::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      Note("accept: " + ec.message());
      continue;
    }
    // The socket moves into the session's own frame, and the loop goes back to accepting without
    // waiting for that session to end.
    asio::co_spawn(ioc_, Session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::Session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop because a read may already take in bytes of the next request on the same
  // connection. The parser is made anew each time, as it can parse only one message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // closed, timed out or malformed: nothing more to answer
    auto& req = parser.get();
    PanelReply reply;
    // Only the exact target "/" gets the front page; any other GET is answered with 405.
    if (req.method() == http::verb::get && req.target() == "/") {
      reply = FrontPage();
    } else if (req.method() != http::verb::post) {
      reply = {405, R"({"code":405,"msg":"POST only"})"};
    } else {
      PanelRequest r;
      r.target = std::string(req.target());
      r.ts = std::string(req["ZVQ-TS"]);
      r.id = std::string(req["ZVQ-ID"]);
      r.auth = std::string(req["ZVQ-AUTH"]);
      r.body = std::move(req.body());
      // Runs to its end without suspending, so other connections wait while a handler works on its
      // files.
      reply = panel_.Handle(r);
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    // Follows the client's wish, and the test after the write reads it back to decide whether the
    // loop goes on.
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    stream.expires_after(kIdleTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  // Tells the client that no more data follows; the socket itself closes when the stream goes out
  // of scope.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace devpanel
