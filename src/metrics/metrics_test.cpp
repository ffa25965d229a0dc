/*
 * Tests the metrics through their text: each test records events, calls Exposition and looks
 * samples up by full name and labels. The registry is shared by the whole process, so the tests of
 * server counters use ports of their own, and the exact totals hold only while no other test
 * raises the same series. Exposition also removes retired servers, which makes the number and
 * order of its calls part of what is tested.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

namespace metrics {
namespace {

// The value of the sample whose name and labels are `series`, or -1.
double Sample(const std::string& text, const std::string& series) {
  // The newline ties the match to the start of a line and the blank to the end of the series, so a
  // longer name with the same beginning does not match.
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the series and the blank; stod then stops at the end of the line.
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(Metrics, CountersByServerAndTheNodesGauges) {
  const std::shared_ptr<const ServerMeters> held = ForServer(7, 8388), other = ForServer(7, 8389);
  const ServerMeters& a = *held;
  // The temporary handle shares ownership with `held`, so its end does not retire the server.
  EXPECT_EQ(ForServer(7, 8388).get(), &a);  // one set per user and port
  EXPECT_NE(other->tcp_up, a.tcp_up);
  Add(a.tcp_up, 1000);
  Add(a.tcp_up, 24);
  Add(a.udp_down, 5);
  Add(a.connections, 1);
  Add(nullptr, 9);  // a server never launched counts nothing
  StreamRefused(Refusal::kRepeatedSalt);
  PanelRequest("tolvek/node/users", "ok", std::chrono::milliseconds(30));

  NodeState state;
  state.tcp_connections_open = 3;
  state.udp_nat_entries = 4;
  state.servers_running = 5;
  state.servers_stopped = 6;
  state.servers_failed = 7;
  state.report_carried_entries = 2;
  const std::string text = Exposition(state);
  // Labels are exposed in alphabetical order, whatever order they were given in, so a series is
  // written here as direction, port, protocol, uid.
  const std::string up = "tolvek_relayed_bytes_total{direction=\"up\",port=\"8388\",protocol=";
  EXPECT_EQ(Sample(text, up + "\"tcp\",uid=\"7\"}"), 1024) << text;
  // 0 and not -1: the series is made with the handle, before anything is counted.
  EXPECT_EQ(Sample(text, up + "\"udp\",uid=\"7\"}"), 0);
  EXPECT_EQ(Sample(text,
                   "tolvek_relayed_bytes_total{direction=\"down\",port=\"8388\","
                   "protocol=\"udp\",uid=\"7\"}"),
            5);
  EXPECT_EQ(Sample(text, "tolvek_tcp_connections_total{port=\"8388\",uid=\"7\"}"), 1);
  EXPECT_EQ(Sample(text, "tolvek_refused_streams_total{reason=\"repeated_salt\"}"), 1);
  EXPECT_EQ(Sample(text, "tolvek_panel_requests_total{outcome=\"ok\",path=\"tolvek/node/users\"}"),
            1);
  EXPECT_EQ(Sample(text, "tolvek_panel_request_duration_seconds_count{path=\"tolvek/node/users\"}"),
            1);
  EXPECT_EQ(Sample(text, "tolvek_tcp_connections_open"), 3);
  EXPECT_EQ(Sample(text, "tolvek_udp_nat_entries"), 4);
  EXPECT_EQ(Sample(text, "tolvek_servers{state=\"running\"}"), 5);
  EXPECT_EQ(Sample(text, "tolvek_servers{state=\"stopped\"}"), 6);
  EXPECT_EQ(Sample(text, "tolvek_servers{state=\"failed\"}"), 7);
  EXPECT_EQ(Sample(text, "tolvek_report_carried_entries"), 2);
  EXPECT_NE(text.find("# TYPE tolvek_relayed_bytes_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  // These values depend on the machine, so they get lower bounds only; the last one rules out a
  // time counted from boot.
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(text, "process_open_fds"), 0);
  EXPECT_GT(Sample(text, "process_max_fds"), 0);
  EXPECT_GT(Sample(text, "process_start_time_seconds"), 1.7e9);
}

// A server's series stay while it is held, show their last counts in the first scrape after its
// last handle went, and are gone from the next one; a server held again meanwhile counts on.
TEST(Metrics, AServersSeriesGoOnceTheirLastCountsWereScraped) {
  const std::string series = "tolvek_tcp_connections_total{port=\"9001\",uid=\"";
  auto held = [](uint64_t uid) { return ForServer(uid, 9001); };
  auto live = held(1);
  // User 1 stays held throughout, 2 is released for good, and 3 is released and taken up again.
  auto removed = held(2), restarted = held(3);
  Add(removed->connections, 2);
  Add(restarted->connections, 3);
  removed.reset();
  restarted.reset();
  // The entry is still in the map, so the new handle continues its counter: 3 + 1 = 4.
  restarted = held(3);  // started again before any scrape
  Add(restarted->connections, 1);
  std::string text = Exposition({});
  EXPECT_EQ(Sample(text, series + "1\"}"), 0) << text;
  EXPECT_EQ(Sample(text, series + "2\"}"), 2);
  EXPECT_EQ(Sample(text, series + "3\"}"), 4);
  // The first scrape showed user 2 and removed it after the text was made, so this one is the
  // first without it.
  text = Exposition({});
  EXPECT_EQ(Sample(text, series + "1\"}"), 0);
  EXPECT_EQ(Sample(text, series + "2\"}"), -1);
  EXPECT_EQ(Sample(text, series + "3\"}"), 4);
  // Covers the byte counters as well, which are removed together with the connections.
  EXPECT_EQ(text.find("uid=\"2\""), std::string::npos);

  // Without a scrape, a grace period later.
  restarted.reset();
  // Passing a later time stands in for waiting. User 1 was never retired, so no lapse of time
  // removes it.
  DropRetiredServers(std::chrono::steady_clock::now() + kRetiredGrace);
  text = Exposition({});
  EXPECT_EQ(Sample(text, series + "3\"}"), -1);
  EXPECT_EQ(Sample(text, series + "1\"}"), 0);
}

// Every lookup counts by its outcome; only those that asked DNS take time,
// those the cache answered count as hits.
TEST(Metrics, NameLookupsByOutcomeDurationAndCacheHits) {
  NameLookup(LookupOutcome::kOk, false, std::chrono::milliseconds(3));
  NameLookup(LookupOutcome::kOk, true, std::chrono::microseconds(5));
  NameLookup(LookupOutcome::kNotFound, false, std::chrono::milliseconds(2));
  NameLookup(LookupOutcome::kTimeout, false, std::chrono::seconds(10));
  NameLookup(LookupOutcome::kError, false, std::chrono::milliseconds(1));
  const std::string text = Exposition({});
  EXPECT_EQ(Sample(text, "tolvek_dns_lookups_total{outcome=\"ok\"}"), 2) << text;
  EXPECT_EQ(Sample(text, "tolvek_dns_lookups_total{outcome=\"not_found\"}"), 1);
  EXPECT_EQ(Sample(text, "tolvek_dns_lookups_total{outcome=\"timeout\"}"), 1);
  EXPECT_EQ(Sample(text, "tolvek_dns_lookups_total{outcome=\"error\"}"), 1);
  EXPECT_EQ(Sample(text, "tolvek_dns_cache_hits_total"), 1);
  // Five lookups less the one from the cache.
  EXPECT_EQ(Sample(text, "tolvek_dns_lookup_duration_seconds_count"), 4);
  // Buckets are cumulative: 3, 2 and 1 ms lie within 5 ms, and 10 s does not.
  EXPECT_EQ(Sample(text, "tolvek_dns_lookup_duration_seconds_bucket{le=\"0.005\"}"), 3);
  // 0.003 + 0.002 + 10 + 0.001; the hit's 5 microseconds would exceed the tolerance if they were
  // added.
  EXPECT_NEAR(Sample(text, "tolvek_dns_lookup_duration_seconds_sum"), 10.006, 1e-9);
}

}  // namespace
}  // namespace metrics
