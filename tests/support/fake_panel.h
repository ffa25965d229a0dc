// Test support: a stand-in panel on 127.0.0.1 that records every request
// and answers each through a handler the test sets. Serves on its own thread;
// the recorded requests are guarded by a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct PanelRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct PanelReply {
  int status = 200;
  std::string body;
};

class FakePanel {
 public:
  using Handler = std::function<PanelReply(const PanelRequest&)>;

  FakePanel();  // answers {"code":200} until a handler is set
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  unsigned short Port() const { return port_; }
  // Base address with its closing slash, e.g. http://127.0.0.1:4321/
  std::string Base() const;

  void SetHandler(Handler h);
  std::vector<PanelRequest> Requests();
  // Requests whose target ends with `path`.
  std::vector<PanelRequest> RequestsTo(const std::string& path);
  // Waits until at least `count` requests went to `path`.
  bool WaitFor(const std::string& path, size_t count, std::chrono::milliseconds limit);

 private:
  void Serve();
  void ServeOne(int fd);

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::mutex mu_;  // guards handler_, requests_
  std::condition_variable cv_;
  Handler handler_;
  std::vector<PanelRequest> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testing_support
