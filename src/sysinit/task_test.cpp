#include "sysinit/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "master/http.h"
#include "platform/log.h"
#include "testing/http_server.h"

namespace sysinit {
namespace {

using testing_support::LoopbackHttpServer;
using namespace std::chrono_literals;

// A run due while one is still waiting for the panel is skipped with a warning; the one
// under way goes on, and the next after it runs.
TEST(Task, ARunDueWhileOneIsUnderWayIsSkipped) {
  // The panel holds its answers until the test lets them go (10 s at most).
  std::atomic<bool> release{false};
  LoopbackHttpServer panel([&](const LoopbackHttpServer::Request&) {
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(5ms);
    return LoopbackHttpServer::Reply(200, R"({"code":200,"data":[]})");
  });
  const master::Settings saved = master::settings;
  master::settings.masterHost = panel.Url("/");
  std::mutex mu;
  std::string log;
  platform::SetLogSink([&](std::string_view entry) {
    std::lock_guard lk(mu);
    log += entry;
  });
  const auto count = [&](const std::string& text) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  std::thread first(task2);
  for (int i = 0; i < 200 && panel.Requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  task2();
  EXPECT_EQ(count("synchronisation skipped: the last one is still running"), 1u);
  release = true;
  first.join();
  const std::size_t requests = panel.Requests().size();
  task2();
  EXPECT_GT(panel.Requests().size(), requests);
  EXPECT_EQ(count("synchronisation skipped"), 1u);
  platform::SetLogSink(nullptr);
  master::settings = saved;
}

}  // namespace
}  // namespace sysinit
