/*
 * Checks the JSON layer from outside with tables of input and expected text. The record types here
 * list their fields through JsonFields; Decode fills a record from text and Encode turns it back,
 * so comparing one string checks each field of the record at once. The time cases call ParseTime
 * and FormatTime directly, and formatting depends on the process's time zone, which ScopedTz sets
 * and puts back around each case. The encoding cases cover records, maps, string escapes and the
 * number forms of Any.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace platform::json {
namespace {

using namespace std::chrono;

// Element type of Sample's list of objects. Its default of 0 shows in the expected texts where an
// element is empty or its value is refused: {} comes back as {"a":0}.
struct Inner {
  int64_t a = 0;
  static constexpr auto JsonFields() { return std::make_tuple(Field("a", &Inner::a)); }
};

// Holds narrow, wide, signed and unsigned integers beside text, bool and lists, so each range and
// type error has a field to land on. The optional around items keeps an absent list (null) apart
// from an empty one ([]), which a bare vector such as ids can't do.
struct Sample {
  uint8_t status = 0;
  int32_t code = 0;
  uint64_t id = 0;
  int8_t small = 0;
  std::string msg;
  bool ok = false;
  std::vector<uint64_t> ids;
  std::optional<std::vector<Inner>> items;

  // Encode writes the fields in this order whatever the order in the input. The expected texts are
  // compared whole, so moving or adding a field here means changing them too.
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("status", &Sample::status), Field("code", &Sample::code),
                           Field("id", &Sample::id), Field("small", &Sample::small),
                           Field("msg", &Sample::msg), Field("ok", &Sample::ok),
                           Field("ids", &Sample::ids), Field("items", &Sample::items));
  }
};

// Covers the field kinds that Sample lacks: a time, a value of any shape and a map with text keys.
struct Stamped {
  Time created_at;
  Any data;
  std::map<std::string, int> counts;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("created_at", &Stamped::created_at), Field("data", &Stamped::data),
                           Field("counts", &Stamped::counts));
  }
};

// Every case decodes into a record that already holds code 9 and msg "keep",
// so "left as it was" shows in the result.
TEST(JsonDecode, Rules) {
  // The record as the loop below prepares it, encoded: code 9 and msg "keep", the rest at their
  // defaults. A case that expects this text claims that decoding changed nothing.
  constexpr const char* kKept =
      R"({"status":0,"code":9,"id":0,"small":0,"msg":"keep","ok":false,"ids":[],"items":null})";
  // Both outcomes are part of a case, because a failed decode may still have filled other fields.
  // With an error expected, want says which values landed all the same.
  struct Case {
    std::string input;
    std::string want;   // the record afterwards, encoded
    std::string error;  // a part of the error text; empty for none
  };
  // The first case sits on the limits of its types: 255 for uint8, -128 for int8 and
  // 18446744073709551615 for uint64. Further down 256, 128 and 18446744073709551616 go one past an
  // upper limit and must be refused, not wrapped. The number's spelling counts as well: 1.0 and
  // 1e2 are whole values, yet an int32 field refuses them, and -0 is refused for an unsigned one.
  const Case cases[] = {
      {R"({"status":255,"code":-3,"id":18446744073709551615,"small":-128,"msg":"m","ok":true,)"
       R"("ids":[1,2],"items":[{"a":1},{}]})",
       R"({"status":255,"code":-3,"id":18446744073709551615,"small":-128,"msg":"m","ok":true,)"
       R"("ids":[1,2],"items":[{"a":1},{"a":0}]})",
       ""},
      // Keys in another letter case match; unknown keys are ignored.
      {R"({"Code":5,"MSG":"x","other":{"deep":[1,{"code":7}]}})",
       R"({"status":0,"code":5,"id":0,"small":0,"msg":"x","ok":false,"ids":[],"items":null})", ""},
      // Members apply in text order: the last of a duplicate or folded pair wins.
      {R"({"code":1,"code":2})",
       R"({"status":0,"code":2,"id":0,"small":0,"msg":"keep","ok":false,"ids":[],"items":null})",
       ""},
      {R"({"code":1,"CODE":3,"code":2,"Code":4})",
       R"({"status":0,"code":4,"id":0,"small":0,"msg":"keep","ok":false,"ids":[],"items":null})",
       ""},
      // Missing and null leave fields alone.
      {R"({"code":null,"msg":null,"items":null})", kKept, ""},
      {"null", kKept, ""},
      {"{}", kKept, ""},
      // Wrong types and ranges: an error, the field kept, the others filled.
      {R"({"status":256,"msg":"x"})",
       R"({"status":0,"code":9,"id":0,"small":0,"msg":"x","ok":false,"ids":[],"items":null})",
       "json: cannot unmarshal number into field status of type uint8"},
      {R"({"id":-1,"status":1})",
       R"({"status":1,"code":9,"id":0,"small":0,"msg":"keep","ok":false,"ids":[],"items":null})",
       "field id of type uint64"},
      {R"({"id":-0})", kKept, "field id of type uint64"},
      {R"({"small":128})", kKept, "field small of type int8"},
      {R"({"id":18446744073709551616})", kKept, "field id of type uint64"},
      {R"({"code":"5","msg":"x","status":3})",
       R"({"status":3,"code":9,"id":0,"small":0,"msg":"x","ok":false,"ids":[],"items":null})",
       "json: cannot unmarshal string into field code of type int32"},
      {R"({"code":1.0})", kKept, "field code of type int32"},
      {R"({"code":1e2})", kKept, "field code of type int32"},
      {R"({"msg":5})", kKept, "cannot unmarshal number into field msg of type string"},
      {R"({"ok":1})", kKept, "cannot unmarshal number into field ok of type bool"},
      {R"({"ids":{}})", kKept, "cannot unmarshal object into field ids of type list of uint64"},
      {R"({"items":"x"})", kKept, "into field items of type list of object"},
      // The first error is the one returned; a later good value still lands.
      {R"({"status":300,"code":"x","status":4})",
       R"({"status":4,"code":9,"id":0,"small":0,"msg":"keep","ok":false,"ids":[],"items":null})",
       "field status of type uint8"},
      // Inside lists: the bad element stays zero, the rest are decoded.
      {R"({"ids":[1,"x",3]})",
       R"({"status":0,"code":9,"id":0,"small":0,"msg":"keep","ok":false,"ids":[1,0,3],"items":null})",
       "into field ids of type uint64"},
      {R"({"items":[{"a":"x"},{"a":2}]})",
       R"({"status":0,"code":9,"id":0,"small":0,"msg":"keep","ok":false,"ids":[],"items":[{"a":0},{"a":2}]})",
       "into field items.a of type int64"},
      // An empty list is a list, not an absent one.
      {R"({"items":[]})",
       R"({"status":0,"code":9,"id":0,"small":0,"msg":"keep","ok":false,"ids":[],"items":[]})", ""},
      // Invalid UTF-8 reads as U+FFFD.
      {"{\"msg\":\"a\xff"
       "b\"}",
       "{\"status\":0,\"code\":9,\"id\":0,\"small\":0,\"msg\":\"a\xEF\xBF\xBD"
       "b\",\"ok\":false,"
       "\"ids\":[],\"items\":null}",
       ""},
      // Text that isn't JSON, or isn't an object, fills nothing.
      {"", kKept, "unexpected end of JSON input"},
      {"  \n", kKept, "unexpected end of JSON input"},
      {R"({"code":1,)", kKept, "json: invalid JSON"},
      {R"({"code":1} x)", kKept, "json: invalid JSON"},
      {"nul", kKept, "json: invalid JSON"},
      {"<html>", kKept, "json: invalid JSON"},
      {R"([{"code":1}])", kKept, "cannot unmarshal array into value of type object"},
      {R"("code")", kKept, "cannot unmarshal string into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh record for each case, so that nothing decoded by an earlier one can pass for a kept
    // value.
    Sample s;
    s.code = 9;
    s.msg = "keep";
    const Error err = Decode(c.input, s);
    // Compared before the error is looked at and whatever it is, since the fields must be right
    // after a failure too.
    EXPECT_EQ(Encode(s), c.want);
    // The empty text needs its own branch: find("") succeeds at position 0 in any string, so the
    // search below would accept every error.
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
}

// Decodes the three kinds together, then checks that a refused time leaves the earlier one
// standing.
TEST(JsonDecode, TimeAnyAndMap) {
  Stamped s;
  ASSERT_FALSE(Decode(R"({"created_at":"2021-12-01T10:05:00.123456789+08:00",)"
                      R"("data":{"b":[1,-2,1.5,"x",null,true],"a":{"k":1,"k":2}},)"
                      R"("counts":{"x":1,"y":2}})",
                      s));
  // The text says 10:05 at eight hours east, which is 02:05 UTC, and all nine digits of the
  // fraction survive.
  EXPECT_EQ(s.created_at, Time(sys_days(2021y / 12 / 1) + 2h + 5min + 123456789ns));
  // Inside an Any, object keys come out sorted (a before b) although the text had b first, and the
  // last of the duplicate k members wins, giving 2. The list keeps its order, and 1 and 1.5 keep
  // their whole and fractional forms.
  EXPECT_EQ(Encode(s.data), R"({"a":{"k":2},"b":[1,-2,1.5,"x",null,true]})");
  EXPECT_EQ(s.counts, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));

  // The text decoded next has a blank where the T belongs and no zone, so it must fail and leave
  // this value in place.
  const Time before = s.created_at;
  const Error err = Decode(R"({"created_at":"2021-12-01 10:05:00"})", s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("field created_at of type time"), std::string::npos) << err.Text();
  EXPECT_EQ(s.created_at, before);
}

TEST(JsonTime, Parse) {
  const Time base(sys_days(2021y / 12 / 1) + 2h + 5min);
  struct Case {
    const char* text;
    std::optional<Time> want;
  };
  // Offsets are taken off to reach UTC: 10:05 at +08:00 and 01:05 at -01:00 both give 02:05. Of
  // the ten fraction digits in 1234567891 the tenth is dropped, not rounded. Near the limits the
  // offset counts as well: 07:47 on 12 April at +08:00 is still Time::max(), while the smallest
  // time written with +00:01 lies a minute too early and is refused.
  const Case cases[] = {
      {"2021-12-01T02:05:00Z", base},
      {"2021-12-01T10:05:00+08:00", base},
      {"2021-12-01T01:05:00.5-01:00", base + 500ms},
      {"2021-12-01t02:05:00.1234567891z", base + 123456789ns},
      {"2021-12-01T02:05:00", std::nullopt},
      {"2021-12-01T02:05:00.Z", std::nullopt},
      {"2021-02-30T02:05:00Z", std::nullopt},
      {"2021-12-01T24:05:00Z", std::nullopt},
      {"2021-12-01T02:05:00+0800", std::nullopt},
      {"2021-12-01T02:05:00Zx", std::nullopt},
      {"", std::nullopt},
      // The years a Time holds, to the nanosecond; beyond them, an error.
      {"2262-04-11T23:47:16.854775807Z", Time::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T07:47:16.854775807+08:00", Time::max()},
      {"1677-09-21T00:12:43.145224192Z", Time::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192+00:01", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999-23:59", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Time> t = ParseTime(c.text);
    // An ASSERT, because the value is read below: once this holds, a case that wants a time has a
    // result to dereference.
    ASSERT_EQ(t.Ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*t, *c.want);
    }
  }
}

// Sets the process's time zone for one scope. Tests run one at a time on one
// thread, and nothing else reads the zone meanwhile.
class ScopedTz {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv need not
  // stay valid once the environment changes. tzset then makes the C library take up the new zone.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the exact earlier state: a variable that wasn't set is removed rather than left
  // empty. The second tzset is needed for the C library to drop the scoped zone.
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text.
  std::optional<std::string> old_;
};

TEST(JsonTime, FormatInLocalZone) {
  const Time base(sys_days(2021y / 12 / 1) + 2h + 5min);
  struct Case {
    const char* tz;  // POSIX zone texts, so no zone database is needed
    Time t;
    const char* want;
  };
  // POSIX zone texts count hours west of Greenwich, so CST-8 is eight hours east and prints
  // +08:00, while NST3:30 lies west and turns 02:05 into 22:35 of the day before. The fraction
  // loses its trailing zeros: 500 ms prints as .5 and 1000 ns as .000001. The 1969 case has a
  // negative count with a fraction, where the seconds must round down.
  const Case cases[] = {
      {"UTC0", base + 123456789ns, "2021-12-01T02:05:00.123456789Z"},
      {"UTC0", base, "2021-12-01T02:05:00Z"},
      {"CST-8", base + 123456789ns, "2021-12-01T10:05:00.123456789+08:00"},
      {"CST-8", base, "2021-12-01T10:05:00+08:00"},
      {"CST-8", base + 500ms, "2021-12-01T10:05:00.5+08:00"},
      {"CST-8", base + 1000ns, "2021-12-01T10:05:00.000001+08:00"},
      {"NST3:30", base, "2021-11-30T22:35:00-03:30"},
      {"UTC0", Time(sys_days(1969y / 12 / 31) + 23h + 59min + 59s + 250ms),
       "1969-12-31T23:59:59.25Z"},
      // The ends of a Time's range.
      {"UTC0", Time::min(), "1677-09-21T00:12:43.145224192Z"},
      {"UTC0", Time::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Lives for one pass of the loop, so each case starts from the process's own zone again.
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want);
    // The printed offset cancels out on reading, so the round trip gives the same instant in every
    // zone of the table, at both ends of the range too.
    EXPECT_EQ(*ParseTime(FormatTime(c.t)), c.t);
  }
  // A record's time is written in the local zone as well. The fields left at their defaults show
  // that an unset Any encodes as null and an empty map as {}.
  ScopedTz tz("CST-8");
  Stamped s;
  s.created_at = base;
  EXPECT_EQ(Encode(s), R"({"created_at":"2021-12-01T10:05:00+08:00","data":null,"counts":{}})");
}

TEST(JsonEncode, RecordsListsAndMaps) {
  Sample s;
  s.status = 200;
  s.code = -1;
  // Beyond what a signed 64-bit integer or a double can hold exactly, so the digits come out right
  // only if the value stays unsigned all the way.
  s.id = UINT64_MAX;
  s.small = -128;
  s.ids = {1, 2};
  EXPECT_EQ(Encode(s), R"({"status":200,"code":-1,"id":18446744073709551615,"small":-128,)"
                       R"("msg":"","ok":false,"ids":[1,2],"items":null})");
  // The same field passes through its three states: absent prints null (above), present but empty
  // prints [], and then it holds one element.
  s.items.emplace();
  EXPECT_NE(Encode(s).find(R"("items":[])"), std::string::npos);
  s.items->push_back({5});
  EXPECT_NE(Encode(s).find(R"("items":[{"a":5}])"), std::string::npos);

  // Keys come out in byte order, whatever order they are given in here: the capital Z (5A)
  // precedes the small letters, port_end precedes port_start, and the key that starts with byte C3
  // comes last.
  const std::map<std::string, std::string> m{
      {"port_start", "1"}, {"host", "h"}, {"Z", "z"}, {"\xC3\xA9", "e"}, {"port_end", "2"}};
  EXPECT_EQ(
      Encode(m),
      "{\"Z\":\"z\",\"host\":\"h\",\"port_end\":\"2\",\"port_start\":\"1\",\"\xC3\xA9\":\"e\"}");
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
       "\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\""},
      // Invalid UTF-8, one replacement per bad byte: a lone continuation, a
      // cut sequence, an overlong form, an encoded surrogate.
      {"a\x80"
       "b",
       R"("a\ufffdb")"},
      {"\xE4\xB8", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonEncode, AnyNumbers) {
  struct Case {
    Any v;
    const char* want;
  };
  // Pairs stand on either side of the switch to exponent form: 1e20 is written out in full and
  // 1e21 is not; 0.000001 is written out and 1e-7 is not. A double with a whole value prints
  // without a fraction, so 100.0 gives 100. Text inside an Any gets the same escapes as any other
  // string.
  const Case cases[] = {
      {Any(nullptr), "null"},    {Any(1.5), "1.5"},
      {Any(100.0), "100"},       {Any(-0.25), "-0.25"},
      {Any(1e21), "1e+21"},      {Any(1e20), "100000000000000000000"},
      {Any(1e-7), "1e-7"},       {Any(0.000001), "0.000001"},
      {Any(int64_t{-5}), "-5"},  {Any(UINT64_MAX), "18446744073709551615"},
      {Any("<"), R"("\u003c")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.v), c.want);
  }
}

}  // namespace
}  // namespace platform::json
