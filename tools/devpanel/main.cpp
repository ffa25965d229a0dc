// tolvek-devpanel: a stand-in panel for operators and tests. See README.md.
#include <signal.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "devpanel/node_client.h"
#include "devpanel/panel.h"
#include "devpanel/state.h"

namespace {

// Printed to stdout for help and to stderr after a usage error. The flags, variables and defaults
// listed here repeat what kFlags holds, so a change in one needs the same change in the other.
constexpr char kUsage[] = R"(usage:
  tolvek-devpanel serve [--listen HOST:PORT] [--users FILE] [--reports FILE]
                        [--state FILE] --key PANEL_KEY --pwd-key NODE_SECRET
  tolvek-devpanel cmd --node URL [--state FILE [--id N] | --identity FILE]
                      --pwd-key NODE_SECRET
                      --status S --cipher C --password P --port N --uid U --speed B
  tolvek-devpanel heartbeat --node URL [--state FILE [--id N] | --identity FILE]
                            --pwd-key NODE_SECRET
  tolvek-devpanel issue [--state FILE] --pwd-key NODE_SECRET --host H --name N
                        --port-start A --port-end B

Every flag may also come from its environment variable; a flag wins over it:
  --listen   TOLVEK_DEVPANEL_LISTEN   (default 127.0.0.1:8000)
  --users    TOLVEK_DEVPANEL_USERS    (default users.json)
  --reports  TOLVEK_DEVPANEL_REPORTS  (default reports.jsonl)
  --state    TOLVEK_DEVPANEL_STATE    (default devpanel-state.json)
  --node     TOLVEK_DEVPANEL_NODE     (default http://127.0.0.1:8080)
  --key      TOLVEK_PANEL_KEY         shared key that signs the node's requests
  --pwd-key  TOLVEK_NODE_SECRET       the node's 32-byte pwdKey
cmd and heartbeat sign as the node whose identity is in the state file, or
with --identity as the node whose identity file (its conf/system.text, from
any panel) is given: a real panel's node can be checked by hand.
Prefer the environment for the two secrets: command lines are visible to
every user of the machine.
)";

// Where a flag's value comes from when the command line doesn't give it. A null env means there is
// no variable to look in, and with both pointers null the flag can only come from the command
// line.
struct Flag {
  const char* env;
  const char* fallback;  // nullptr: required where used
};

// One table for all commands: Args accepts a name only if it is a key here, and each command then
// narrows the set with Only. A new flag needs an entry here as well as a place in the Only list of
// its command, or it is refused.
const std::map<std::string, Flag> kFlags = {
    {"listen", {"TOLVEK_DEVPANEL_LISTEN", "127.0.0.1:8000"}},
    {"users", {"TOLVEK_DEVPANEL_USERS", "users.json"}},
    {"reports", {"TOLVEK_DEVPANEL_REPORTS", "reports.jsonl"}},
    {"state", {"TOLVEK_DEVPANEL_STATE", "devpanel-state.json"}},
    {"node", {"TOLVEK_DEVPANEL_NODE", "http://127.0.0.1:8080"}},
    {"key", {"TOLVEK_PANEL_KEY", nullptr}},
    {"pwd-key", {"TOLVEK_NODE_SECRET", nullptr}},
    {"id", {nullptr, "0"}},
    {"status", {nullptr, nullptr}},
    {"cipher", {nullptr, nullptr}},
    {"password", {nullptr, nullptr}},
    {"port", {nullptr, nullptr}},
    {"uid", {nullptr, nullptr}},
    {"speed", {nullptr, nullptr}},
    {"host", {nullptr, nullptr}},
    {"name", {nullptr, nullptr}},
    {"port-start", {nullptr, nullptr}},
    {"port-end", {nullptr, nullptr}},
    {"identity", {nullptr, nullptr}},
};

// Thrown for anything wrong with the command line. It doesn't derive from std::exception, so the
// handlers for std::exception and std::runtime_error below let it pass up to main, which prints
// the usage and exits with 2.
struct UsageError {
  std::string text;
};

// Parses the command line once and then answers lookups. Only what was typed is stored; variables
// and fallbacks are looked up in Get, so Given and Only can tell a typed flag from a default.
class Args {
 public:
  Args(int argc, char** argv) {
    // argv[0] is the program and argv[1] the command, so flags start at 2.
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      std::string name, value;
      if (a.rfind("--", 0) != 0) throw UsageError{"unexpected argument " + a};
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        // Splits at the first '=', so a value may itself contain one. For "--port=80" eq is 6, the
        // name is the 4 characters from index 2, "port", and the value is "80".
        name = a.substr(2, eq - 2);
        value = a.substr(eq + 1);
      } else {
        name = a.substr(2);
        if (i + 1 >= argc) throw UsageError{"--" + name + " needs a value"};
        // The next argument is taken as it is, even if it starts with "--", and the extra
        // increment keeps the loop from reading it as a flag.
        value = argv[++i];
      }
      if (!kFlags.contains(name)) throw UsageError{"unknown flag --" + name};
      // A repeated flag overwrites the earlier value: the last one wins.
      given_[name] = value;
    }
  }

  bool Given(const std::string& name) const { return given_.contains(name); }

  // Looks at the command line, then the variable, then the fallback, and throws UsageError if none
  // has a value. A flag given with an empty value counts as given and returns an empty string.
  std::string Get(const std::string& name) const {
    if (auto it = given_.find(name); it != given_.end()) return it->second;
    const Flag& f = kFlags.at(name);
    if (f.env) {
      // A variable that is set but empty counts as unset, so the fallback or the "required" error
      // applies.
      if (const char* v = std::getenv(f.env); v && *v) return v;
    }
    if (f.fallback) return f.fallback;
    throw UsageError{"--" + name + " is required" +
                     (f.env ? std::string(" (or ") + f.env + ")" : std::string())};
  }

  template <class T>
  T Number(const std::string& name, T max) const {
    std::string v = Get(name);
    try {
      size_t used = 0;
      long long n = std::stoll(v, &used);
      bool negative_ok = std::is_signed_v<T>;
      // stoll stops at the first character it can't use, so used must reach the end: for "12x" it
      // is 2 of 3. The comparison is done unsigned, with a negative n replaced by 0 so that it
      // doesn't wrap to a huge value.
      if (used == v.size() && (negative_ok || n >= 0) &&
          static_cast<unsigned long long>(n < 0 ? 0 : n) <= static_cast<unsigned long long>(max)) {
        return static_cast<T>(n);
      }
    } catch (const std::exception&) {
    }
    // Reached both when the range check fails and when stoll throws for text without digits or
    // beyond long long.
    throw UsageError{"--" + name + " must be a number up to " + std::to_string(max)};
  }

  // Flags that only one command takes are refused elsewhere, so a typo is
  // never silently ignored.
  void Only(std::initializer_list<const char*> allowed) const {
    // Only typed flags are checked. Variables meant for another command may stay set in the
    // environment without causing an error.
    for (const auto& [name, v] : given_) {
      bool ok = false;
      for (const char* a : allowed) ok = ok || name == a;
      if (!ok) throw UsageError{"--" + name + " is not a flag of this command"};
    }
  }

 private:
  std::map<std::string, std::string> given_;
};

std::string CheckedSecret(const Args& args) {
  std::string pwd_key = args.Get("pwd-key");
  // The length counts bytes, not characters, so a non-ASCII character takes up more than one of
  // the 32.
  if (pwd_key.size() != 32) throw UsageError{"--pwd-key must be exactly 32 bytes"};
  return pwd_key;
}

int Serve(const Args& args) {
  args.Only({"listen", "users", "reports", "state", "key", "pwd-key"});
  devpanel::PanelConfig config{args.Get("users"), args.Get("reports"), args.Get("state"),
                               args.Get("key"), CheckedSecret(args)};
  // An empty variable is already skipped by Get, but "--key=" still yields an empty string, which
  // is caught here.
  if (config.key.empty()) throw UsageError{"--key must not be empty"};
  std::string listen = args.Get("listen");
  // The last colon divides host and port because an IPv6 host has colons of its own: "[::1]:8000"
  // gives "[::1]" and 8000. The brackets are then dropped, since Server::Start parses a bare
  // address.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) throw UsageError{"--listen must be HOST:PORT"};
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned short port = 0;
  try {
    size_t used = 0;
    unsigned long n = std::stoul(listen.substr(colon + 1), &used);
    if (used != listen.size() - colon - 1 || n > 65535) throw UsageError{};
    port = static_cast<unsigned short>(n);
  } catch (...) {
    throw UsageError{"--listen must be HOST:PORT"};
  }

  // Signals are taken by sigwait below, not by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This has to come before server.Start: the server's thread inherits the mask, and a thread
  // without it could receive the signal and end the process by the default action before sigwait
  // sees it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  devpanel::Server server(config);
  if (auto err = server.Start(host, port)) {
    std::cerr << "tolvek-devpanel: " << err.Text() << "\n";
    return 1;
  }
  // Prints server.Port() rather than port, because port 0 lets the system choose one. std::endl
  // flushes, so a script waiting for this line sees it at once.
  std::cout << "devpanel: listening on " << host << ":" << server.Port() << " (users "
            << config.users_path << ", reports " << config.reports_path << ", state "
            << config.state_path << ")" << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  std::cout << "devpanel: stopped" << std::endl;
  return 0;
}

// The identity file a node keeps: one line of base64, a few hundred bytes.
constexpr std::streamsize kMaxIdentityFile = 64 * 1024;

// Gets the id and key that sign a call, from either an identity file or the state file.
// Conflicting flags throw UsageError, and a file that can't be used throws runtime_error, which
// CallNode turns into exit code 1.
devpanel::NodeEntry NodeToSignFor(const Args& args, const std::string& pwd_key) {
  if (args.Given("identity")) {
    // Given looks only at typed flags, so TOLVEK_DEVPANEL_STATE may be set while --identity is
    // used.
    if (args.Given("state") || args.Given("id")) {
      throw UsageError{"--identity takes the place of --state and --id"};
    }
    const std::string path = args.Get("identity");
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    // Has room for one byte over the limit, so a file that is too long shows up as a count of
    // 65537 without being read whole.
    std::string text(kMaxIdentityFile + 1, '\0');
    in.read(text.data(), kMaxIdentityFile + 1);
    // A shorter file sets eofbit and failbit, which is the normal case here; only badbit means a
    // read error. The resize below then cuts off the unused zero bytes.
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    if (in.gcount() > kMaxIdentityFile) throw std::runtime_error(path + " is no identity file");
    text.resize(static_cast<size_t>(in.gcount()));
    auto node = devpanel::NodeFromIdentityText(text, pwd_key);
    if (!node) throw std::runtime_error(path + ": " + node.Err().Text());
    return *node;
  }
  uint64_t id = args.Number<uint64_t>("id", INT64_MAX);
  auto state = devpanel::LoadState(args.Get("state"));
  if (!state) throw std::runtime_error(state.Err().Text());
  auto node = devpanel::PickNode(*state, id);
  if (!node) throw std::runtime_error(node.Err().Text());
  return *node;
}

// Shared by cmd and heartbeat, which differ only in the flags they take, the path and the body.
// Exit code 0 needs a reply whose envelope says 200.
int CallNode(const Args& args, bool command) {
  if (command) {
    args.Only({"node", "state", "pwd-key", "id", "identity", "status", "cipher", "password", "port",
               "uid", "speed"});
  } else {
    args.Only({"node", "state", "pwd-key", "id", "identity"});
  }
  devpanel::NodeCall call;
  call.node_url = args.Get("node");
  call.pwd_key = CheckedSecret(args);
  if (command) {
    call.path = "/cmd";
    call.body = devpanel::CommandBody(
        args.Get("cipher"), args.Get("password"), args.Number<int64_t>("port", INT64_MAX),
        args.Number<uint64_t>("uid", INT64_MAX), args.Number<uint64_t>("speed", INT64_MAX),
        args.Number<unsigned>("status", 255));
  } else {
    call.path = "/heartbeat";
    call.body = "{}";
  }
  try {
    call.node = NodeToSignFor(args, call.pwd_key);
  } catch (const std::runtime_error& e) {
    std::cerr << "tolvek-devpanel: " << e.what() << "\n";
    return 1;
  }
  // The qualified name picks the library function that sends the call, not this one.
  auto reply = devpanel::CallNode(call);
  if (!reply) {
    std::cerr << "tolvek-devpanel: " << reply.Err().Text() << "\n";
    return 1;
  }
  std::cout << *reply << "\n";
  // Success is the envelope's code 200; a refusal still prints its reply.
  boost::system::error_code ec;
  auto doc = boost::json::parse(*reply, ec);
  const boost::json::value* code = nullptr;
  // A reply that isn't a JSON object, or has no "code", leaves the pointer null and gives exit
  // code 1. So does "code":"200", since text isn't an integer.
  if (!ec && doc.is_object()) code = doc.get_object().if_contains("code");
  return code && code->is_int64() && code->get_int64() == 200 ? 0 : 1;
}

int Issue(const Args& args) {
  args.Only({"state", "pwd-key", "host", "name", "port-start", "port-end"});
  uint64_t id = 0;
  auto text =
      devpanel::IssueIdentity(args.Get("state"), CheckedSecret(args), args.Get("host"),
                              args.Get("name"), args.Get("port-start"), args.Get("port-end"), &id);
  if (!text) {
    std::cerr << "tolvek-devpanel: " << text.Err().Text() << "\n";
    return 1;
  }
  std::cout << *text;  // exactly the file content: no line end
  // Goes to stderr so that stdout can be redirected straight into an identity file.
  std::cerr << "tolvek-devpanel: issued node id " << id << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "-h" || command == "--help" || command == "help") {
      std::cout << kUsage;
      return 0;
    }
    // Flags are parsed before the command name is checked, so a bad flag is reported first even if
    // the command is unknown too.
    Args args(argc, argv);
    if (command == "serve") return Serve(args);
    if (command == "cmd") return CallNode(args, true);
    if (command == "heartbeat") return CallNode(args, false);
    if (command == "issue") return Issue(args);
    throw UsageError{command.empty() ? "no command given" : "unknown command " + command};
  } catch (const UsageError& e) {
    std::cerr << "tolvek-devpanel: " << e.text << "\n\n" << kUsage;
    return 2;
  }
}
