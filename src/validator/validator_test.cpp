/*
 * Tests CheckParam through the process-wide validator: its returned Chinese message and the entry
 * it writes to the log. Setup runs once for the suite, then each test installs its own log sink
 * and removes it at the end. Records with lists of time texts drive the TimeRange rule through
 * equal, reversed, mixed-zone and malformed ranges, and a last test calls CheckParam from several
 * threads at once.
 */
#include "validator/validator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace {

using validator::CheckParam;
using validator::Field;

struct RangeQuery {
  std::vector<std::string> Range;
  static constexpr auto Fields() {
    return std::tuple{Field("Range", &RangeQuery::Range, "TimeRange")};
  }
};

// With one labelled field and one plain one, a message shows which field failed and which name was
// used.
struct LabelledQuery {
  std::vector<std::string> Range;
  std::vector<std::string> Other;
  static constexpr auto Fields() {
    return std::tuple{Field("Range", &LabelledQuery::Range, "TimeRange", "时间段"),
                      Field("Other", &LabelledQuery::Other, "TimeRange")};
  }
};

// A string reaches the rule as a string_view, not a list, so TimeRange fails whatever the text
// says.
struct TextField {
  std::string Range;
  static constexpr auto Fields() {
    return std::tuple{Field("Range", &TextField::Range, "TimeRange")};
  }
};

struct Command {  // like the node's command record: no rules
  std::string Service;
  uint64_t Speed = 0;
};

// Captures console log entries for the length of a test.
class CheckParamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { validator::Setup(); }
  CheckParamTest() {
    // The sink may be called from several threads, hence the lock. The entry is a view, so it is
    // copied.
    platform::SetLogSink([this](std::string_view entry) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(entry);
    });
  }
  // The sink holds `this`, so it must be replaced before mu_ and entries_ are destroyed.
  ~CheckParamTest() override { platform::SetLogSink({}); }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

constexpr const char* kRangeMessage = "Range 时间范围类型不合法";

TEST_F(CheckParamTest, RecordsWithoutRulesPassSilently) {
  EXPECT_FALSE(CheckParam(Command{"ss://x", 5}));
  Command c;
  EXPECT_FALSE(CheckParam(&c));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(CheckParamTest, TimeRange) {
  struct Case {
    std::vector<std::string> range;
    bool ok;
  };
  // In the last case 2021-02-30 sorts before 2021-06-01, so only rejecting the impossible date
  // makes it fail.
  const Case cases[] = {
      {{"2021-06-01", "2021-06-02"}, true},
      {{"2021-06-01", "2021-06-01"}, true},  // equal times
      {{"", ""}, true},                      // both the zero time
      {{"2021-06-01T00:00:00Z", "2021-06-01 08:00:00"}, true},
      {{"2021-06-02", "2021-06-01"}, false},
      {{"2021-06-01T08:00:00+08:00", "2021-06-01T00:00:01Z"}, true},
      {{"2021-06-01T00:00:01Z", "2021-06-01T08:00:00+08:00"}, false},
      {{"2021-06-01"}, false},
      {{"2021-06-01", "2021-06-02", "2021-06-03"}, false},
      {{}, false},
      {{"2021-06-01", "not a time"}, false},
      {{"2021-02-30", "2021-06-01"}, false},
  };
  // The mixed-zone cases read local time.
  const char* saved = getenv("TZ");
  // Copied now, because setenv may invalidate the pointer getenv returned.
  const std::string saved_tz = saved ? saved : "";
  // At UTC+8 the zoneless 08:00:00 is the same instant as 00:00:00Z, so that case passes as an
  // equal pair.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  for (const auto& c : cases) {
    platform::Error err = CheckParam(RangeQuery{c.range});
    const std::string shown = c.range.empty() ? "[]" : c.range.front();
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << shown << ", " << c.range.size() << " texts";
    if (err) {
      EXPECT_EQ(err.Text(), kRangeMessage);
    }
  }
  // An unset TZ and an empty one mean different zones, so each is restored as it was.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(CheckParamTest, FailureIsLoggedAndTranslated) {
  platform::Error err = CheckParam(RangeQuery{{"2021-06-02", "2021-06-01"}});
  EXPECT_EQ(err.Text(), kRangeMessage);
  auto entries = Entries();
  // One CheckParam call writes one entry, however many fields fail.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("field 'RangeQuery.Range' (Range) failed on rule 'TimeRange'"),
            std::string::npos)
      << entries[0];

  // Only values that are lists of texts can pass.
  EXPECT_EQ(CheckParam(TextField{"2021-06-01"}).Text(), kRangeMessage);
}

TEST_F(CheckParamTest, LabelNamesTheFieldAndFirstFailureWins) {
  // Both fields fail here, Range by order and Other by length; the message is for Range, declared
  // first.
  LabelledQuery q{{"2021-06-02", "2021-06-01"}, {"x"}};
  EXPECT_EQ(CheckParam(q).Text(), "时间段 时间范围类型不合法");
  // Range is now valid, so Other becomes the first failure, shown by its declared name.
  q.Range = {"2021-06-01", "2021-06-02"};
  EXPECT_EQ(CheckParam(q).Text(), "Other 时间范围类型不合法");
  // Both failures reach the log, one line each.
  q.Range = {};
  CheckParam(q);
  // Entries pile up over the test, so the newest belongs to the call just made.
  const std::string last = Entries().back();
  EXPECT_NE(last.find("'LabelledQuery.Range' (时间段)"), std::string::npos) << last;
  // The leading newline shows that the second failure follows the first within the same entry.
  EXPECT_NE(last.find("\nfield 'LabelledQuery.Other' (Other)"), std::string::npos) << last;
}

TEST_F(CheckParamTest, SafeOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&wrong, i] {
      for (int j = 0; j < 200; ++j) {
        // Parity alternates good and bad: thread 0 starts with a reversed range, thread 1 with a
        // valid one. Neighbouring threads thus tend to mix both outcomes.
        const bool bad = (i + j) % 2 == 0;
        RangeQuery q{bad ? std::vector<std::string>{"2021-06-02", "2021-06-01"}
                         : std::vector<std::string>{"2021-06-01", "2021-06-02"}};
        platform::Error err = CheckParam(q);
        if (static_cast<bool>(err) != bad || (bad && err.Text() != kRangeMessage)) ++wrong;
      }
    });
  }
  // Joining first makes the count final and ends all use of the sink before the fixture is
  // destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
