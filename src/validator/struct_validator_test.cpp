/*
 * Runs the struct validator against small records and compares what it returns. A fixture sets up
 * the display-name function and the Chinese messages, and its tests change one valid record, pass
 * it to Struct, then check either the rendered messages or the raw FieldError values. Expected
 * message lists compare in order, so they also pin the order of the declared fields. Custom rules,
 * thrown faults and the Translator's own behaviour are checked with records and keys local to
 * their tests.
 */
#include "validator/struct_validator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using validator::Field;
using validator::FieldError;
using validator::Translator;
using validator::Validator;

// Without Fields(), DeclaresFields is false and Struct returns an empty list without reading a
// member.
struct NoRules {
  int64_t Port = 0;
  std::string Name;
};

// Its six checked fields cover the six alternatives of FieldValue, so every supported branch of
// detail::View runs.
struct Account {
  static constexpr std::string_view kName = "Account";
  std::string Name;
  int64_t Age = 0;
  uint64_t Quota = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  bool Active = false;
  static constexpr auto Fields() {
    // Name alone has a label, so its messages start with 名称 while the others start with the
    // declared name.
    return std::tuple{Field("Name", &Account::Name, "required,min=2,max=4", "名称"),
                      Field("Age", &Account::Age, "min=18,max=130"),
                      Field("Quota", &Account::Quota, "len=7"),
                      Field("Ratio", &Account::Ratio, "max=0.5"),
                      Field("Tags", &Account::Tags, "min=1"),
                      Field("Active", &Account::Active, "required")};
  }
};

// Values follow the member order. Three characters lie within 2 to 4, 7 meets len=7 and 0.25 stays
// under 0.5.
Account Valid() { return {"张三丰", 30, 7, 0.25, {"a"}, true}; }

struct Fixture : ::testing::Test {
  Fixture() {
    v.RegisterTagNameFunc([](std::string_view name, std::string_view label) {
      return std::string(label.empty() ? name : label);
    });
    // An Error is true when it holds a failure, so EXPECT_FALSE demands that no message key was
    // already present.
    EXPECT_FALSE(validator::RegisterDefaultTranslations(v, zh));
  }
  std::vector<std::string> Messages(const std::vector<FieldError>& errs) {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(v.Translate(e, zh));
    return out;
  }
  Validator v;
  Translator zh{"zh"};
};

TEST_F(Fixture, RecordsWithoutRulesAndValidRecordsPass) {
  EXPECT_TRUE(v.Struct(NoRules{}).empty());
  EXPECT_TRUE(v.Struct(Valid()).empty());
}

TEST_F(Fixture, BuiltInRulesAndTheirMessages) {
  struct Case {
    const char* name;
    void (*change)(Account&);
    // An empty list means the changed record must still pass.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty text", [](Account& a) { a.Name.clear(); }, {"名称为必填字段"}},
      // Characters are counted, not bytes: 5 Chinese characters are 15 bytes.
      {"text too long", [](Account& a) { a.Name = "一二三四五"; }, {"名称长度不能超过4个字符"}},
      {"text of 4 characters", [](Account& a) { a.Name = "一二三四"; }, {}},
      // assign(): GCC 12 at -O3 warns falsely (-Wrestrict) on `= "x"`.
      {"text too short", [](Account& a) { a.Name.assign(1, 'x'); }, {"名称长度必须至少为2个字符"}},
      {"number below", [](Account& a) { a.Age = 17; }, {"Age最小只能为18"}},
      {"number above", [](Account& a) { a.Age = 131; }, {"Age必须小于或等于130"}},
      {"unsigned not equal", [](Account& a) { a.Quota = 8; }, {"Quota必须等于7"}},
      {"float above", [](Account& a) { a.Ratio = 0.75; }, {"Ratio必须小于或等于0.5"}},
      {"list too short", [](Account& a) { a.Tags.clear(); }, {"Tags必须至少包含1项"}},
      {"false flag", [](Account& a) { a.Active = false; }, {"Active为必填字段"}},
      {"failures in field order",
       [](Account& a) {
         // Set in the reverse of declaration order, so the expected order can only come from
         // Fields().
         a.Active = false;
         a.Age = 1;
       },
       {"Age最小只能为18", "Active为必填字段"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change out of the next.
    Account a = Valid();
    c.change(a);
    EXPECT_EQ(Messages(v.Struct(a)), c.want) << c.name;
  }
}

TEST_F(Fixture, FailureNamesPathLabelAndRule) {
  Account a = Valid();
  a.Name.clear();  // fails "required"; "min" is not tried
  // 200 passes min=18 and then fails max=130, so the tag is "max" and the parameter "130".
  a.Age = 200;
  auto errs = v.Struct(a);
  // Stops here on a wrong count, since the lines below index both elements.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].path, "Account.Name");
  EXPECT_EQ(errs[0].field, "名称");
  EXPECT_EQ(errs[0].struct_field, "Name");
  EXPECT_EQ(errs[0].tag, "required");
  EXPECT_EQ(errs[1].tag, "max");
  EXPECT_EQ(errs[1].param, "130");
  EXPECT_EQ(validator::ErrorsText(errs),
            "field 'Account.Name' (名称) failed on rule 'required'\n"
            "field 'Account.Age' (Age) failed on rule 'max'");
}

TEST_F(Fixture, CustomRulesAndFaults) {
  // A local struct can't have static data members, so there is no kName and the path uses the type
  // name.
  struct Odd {
    int64_t N = 0;
    static constexpr auto Fields() { return std::tuple{Field("N", &Odd::N, "odd")}; }
  };
  EXPECT_THROW(v.Struct(Odd{1}), std::logic_error);  // rule not registered
  // View widens signed integers to int64_t, the alternative std::get needs here; another one would
  // throw. Comparing with 0 also accepts negative odd numbers, as -3 % 2 is -1.
  v.RegisterValidation(
      "odd", [](const validator::FieldLevel& fl) { return std::get<int64_t>(fl.value) % 2 != 0; });
  EXPECT_TRUE(v.Struct(Odd{1}).empty());
  auto errs = v.Struct(Odd{2});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].path, "Odd.N");  // unqualified type name without kName
  // No message registered: the validator's own text.
  EXPECT_EQ(v.Translate(errs[0], zh), "field 'Odd.N' (N) failed on rule 'odd'");

  struct BadParam {
    int64_t N = 0;
    static constexpr auto Fields() { return std::tuple{Field("N", &BadParam::N, "min=x")}; }
  };
  // A parameter that isn't a number throws; it isn't reported as a failed field.
  EXPECT_THROW(v.Struct(BadParam{}), std::logic_error);
}

TEST(Translator, AddOverrideAndParameters) {
  Translator t("zh");
  EXPECT_FALSE(t.Add("k", "{0}和{1}和{0}", false));
  EXPECT_TRUE(t.Add("k", "other", false));  // present: refused
  EXPECT_EQ(*t.T("k", {"甲", "乙"}), "甲和乙和甲");
  EXPECT_FALSE(t.Add("k", "新{0}", true));
  EXPECT_EQ(*t.T("k", {"{1}", "x"}), "新{1}");  // a parameter's text isn't expanded again
  EXPECT_FALSE(t.T("missing", {}).Ok());
}

}  // namespace
