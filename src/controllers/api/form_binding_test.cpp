/*
 * Checks how form fields are bound into a command record, how passwords are masked in logged
 * texts, and the exact bytes of the reply envelope. Each binding case starts from the same filled
 * record, binds a small form into it and compares both the error text and the whole record. The
 * masking tests compare complete texts, then cut sample bodies at every length and search the
 * result for remains of the password. The tests share no state, so they can run in any order.
 */
#include "controllers/api/form_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "controllers/api/node.h"

namespace api {
namespace {

using platform::web::Form;

// Every field set, so a test sees which ones binding changed.
commandReq Baseline() {
  commandReq r;
  // The numbers are all different and not zero, and so are the texts, so a field that was cleared,
  // or bound into its neighbour, differs from the baseline.
  r.Id = 1;
  r.Nid = 2;
  r.Uid = 3;
  r.Cipher = "cipher0";
  r.Password = "password0";
  r.Server = "server0";
  r.Port = 4;
  r.Name = "name0";
  r.Type = "type0";
  r.Status = 5;
  r.Udp = 6;
  r.Speed = 7;
  return r;
}

// commandReq has no comparison of its own, so records are compared through this tuple of
// references. The record must outlive the tuple, and a field left out here would never be checked.
auto Tie(const commandReq& r) {
  return std::tie(r.Id, r.Nid, r.Uid, r.Cipher, r.Password, r.Server, r.Port, r.Name, r.Type,
                  r.Status, r.Udp, r.Speed);
}

TEST(FormBindingTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;                        // empty: none
    std::function<void(commandReq&)> expect;  // applied to the baseline
  };
  // The limit cases sit on both sides of the test `out > (max - d) / 10` in Digits. For
  // 18446744073709551615 the last step compares 1844674407370955161 with the same number, so the
  // digit fits; with a final 6 the bound drops to 1844674407370955160 and the value is out of
  // range. A minus sign raises the signed maximum by one, which is why -9223372036854775808 passes
  // and 9223372036854775808 doesn't. A number given twice reaches the parser as empty text and
  // fails there, while a single empty value is skipped before parsing.
  const Case cases[] = {
      {"no fields", {}, "", [](commandReq&) {}},
      {"every field",
       {{"Id", "11"},
        {"Nid", "12"},
        {"Uid", "13"},
        {"Cipher", "aes-128-gcm"},
        {"Password", "p w&%"},
        {"Server", "s"},
        {"Port", "8388"},
        {"Name", "n"},
        {"Type", "t"},
        {"Status", "1"},
        {"Udp", "1"},
        {"Speed", "1000"}},
       "",
       [](commandReq& r) {
         // The values follow the declaration order of commandReq, so reordering its fields breaks
         // this line. The password arrives with its blank, "&" and "%" intact because binding does
         // no percent-decoding.
         r = commandReq{11, 12, 13, "aes-128-gcm", "p w&%", "s", 8388, "n", "t", 1, 1, 1000};
       }},
      {"name case is exact",
       {{"port", "9"}, {"PORT", "9"}, {"cipher", "x"}},
       "",
       [](commandReq&) {}},
      {"empty value leaves the field", {{"Port", ""}, {"Cipher", ""}}, "", [](commandReq&) {}},
      {"text kept as given", {{"Cipher", " a b "}}, "", [](commandReq& r) { r.Cipher = " a b "; }},
      {"text given twice is emptied",
       {{"Cipher", "a"}, {"Cipher", "b"}},
       "",
       [](commandReq& r) { r.Cipher = ""; }},
      {"number given twice fails",
       {{"Status", "1"}, {"Status", "2"}},
       R"(parse unsigned integer: parsing "": invalid syntax)",
       [](commandReq&) {}},
      {"negative port", {{"Port", "-5"}}, "", [](commandReq& r) { r.Port = -5; }},
      {"plus sign on signed", {{"Port", "+5"}}, "", [](commandReq& r) { r.Port = 5; }},
      {"smallest int64",
       {{"Port", "-9223372036854775808"}},
       "",
       [](commandReq& r) { r.Port = INT64_MIN; }},
      {"int64 overflow",
       {{"Port", "9223372036854775808"}},
       R"(parse signed integer: parsing "9223372036854775808": value out of range)",
       [](commandReq&) {}},
      {"not a number",
       {{"Port", "abc"}},
       R"(parse signed integer: parsing "abc": invalid syntax)",
       [](commandReq&) {}},
      {"blank around digits",
       {{"Port", " 1"}},
       R"(parse signed integer: parsing " 1": invalid syntax)",
       [](commandReq&) {}},
      {"lone sign",
       {{"Port", "-"}},
       R"(parse signed integer: parsing "-": invalid syntax)",
       [](commandReq&) {}},
      {"sign on unsigned",
       {{"Status", "+1"}},
       R"(parse unsigned integer: parsing "+1": invalid syntax)",
       [](commandReq&) {}},
      {"negative unsigned",
       {{"Uid", "-1"}},
       R"(parse unsigned integer: parsing "-1": invalid syntax)",
       [](commandReq&) {}},
      {"largest uint64",
       {{"Uid", "18446744073709551615"}},
       "",
       [](commandReq& r) { r.Uid = UINT64_MAX; }},
      {"uint64 overflow",
       {{"Speed", "18446744073709551616"}},
       R"(parse unsigned integer: parsing "18446744073709551616": value out of range)",
       [](commandReq&) {}},
      {"8-bit field keeps the low bits",
       {{"Status", "257"}, {"Udp", "511"}},
       "",
       [](commandReq& r) {
         // The text is parsed as 64 bits and then narrowed without a range error: 257 is 0x101 and
         // leaves 1, 511 is 0x1ff and leaves 255.
         r.Status = 1;
         r.Udp = 255;
       }},
      {"leading zeros", {{"Speed", "007"}}, "", [](commandReq& r) { r.Speed = 7; }},
      {"hex and underscores are no decimal",
       {{"Speed", "0x10"}},
       R"(parse unsigned integer: parsing "0x10": invalid syntax)",
       [](commandReq&) {}},
      {"quotes in the offending text are escaped",
       {{"Nid", "a\"\n"}},
       R"(parse unsigned integer: parsing "a\"\x0a": invalid syntax)",
       [](commandReq&) {}},
      // Fields bind in declaration order (Uid before Port), and the first error ends binding.
      {"binding stops at the first error",
       {{"Uid", "x"}, {"Port", "9"}, {"Id", "8"}},
       R"(parse unsigned integer: parsing "x": invalid syntax)",
       [](commandReq& r) { r.Id = 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Form form;
    // The form keeps repeated keys side by side, which the cases with a field given twice depend
    // on.
    for (const auto& [k, v] : c.fields) form.emplace(k, v);
    commandReq got = Baseline();
    platform::Error err = BindForm(form, got);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
    commandReq want = Baseline();
    c.expect(want);
    // Compared after a failure too: fields bound before the error keep their new values, and those
    // after it keep the baseline's.
    EXPECT_EQ(Tie(got), Tie(want));
  }
}

TEST(FormMaskTest, PasswordValuesOnly) {
  struct Case {
    std::string in, out;
  };
  // A field is split at its first "=", so all of "a=b" is the value. An empty piece and a key
  // without "=" are copied unchanged, and the value is never decoded, so a bad escape in it does
  // no harm.
  const Case cases[] = {
      {"", ""},
      {"Cipher=a&Password=s3cret&Port=1", "Cipher=a&Password=******&Port=1"},
      {"Password=s3cret", "Password=******"},
      {"password=a&PASSWORD=b", "password=******&PASSWORD=******"},
      {"Pass%77ord=s3cret&x", "Pass%77ord=******&x"},  // key compared after decoding
      {"Password=a=b&&Password", "Password=******&&Password"},
      {"Passwords=x&MyPassword=y", "Passwords=x&MyPassword=y"},
      {"%zz=1&Password=%zz", "%zz=1&Password=******"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskFormPasswords(c.in), c.out) << c.in;

  EXPECT_EQ(MaskUriPasswords("/cmd"), "/cmd");
  EXPECT_EQ(MaskUriPasswords("/cmd?Password=x&Port=1"), "/cmd?Password=******&Port=1");
  // The fragment is split off before masking; otherwise it would count as part of the password's
  // value and vanish with it.
  EXPECT_EQ(MaskUriPasswords("/cmd?Password=x#frag"), "/cmd?Password=******#frag");
}

TEST(BodyMaskTest, JsonAndForms) {
  EXPECT_EQ(MaskBodyPasswords(R"({"PassWord":"s3cret","port":1})", "application/json"),
            R"({"PassWord":"******","port":1})");
  // JSON keeps its own text: an "&Password=" inside a JSON string is not a form field.
  EXPECT_EQ(MaskBodyPasswords(R"({"name":"a&Password=b"})", ""), R"({"name":"a&Password=b"})");
  // The declared form type skips the JSON attempt and goes straight to the form fields.
  EXPECT_EQ(MaskBodyPasswords("Cipher=a&Password=s3cret", "application/x-www-form-urlencoded"),
            "Cipher=a&Password=******");
  // Neither JSON nor declared a form: masked as whichever it looks like.
  EXPECT_EQ(MaskBodyPasswords("Password=s3cret", "text/plain"), "Password=******");
  EXPECT_EQ(MaskBodyPasswords("not json", ""), "not json");
}

// A log entry masks only the start of a long body: wherever that start ends, no letter of a
// password shows, whether the cut falls in its key, before or inside its value.
TEST(BodyMaskTest, AStartCutAnywhereShowsNoPartOfAPassword) {
  // A blank before the colon, an object as the password's value, and a form each need their own
  // handling.
  const std::string bodies[] = {
      R"({"port":1,"password" : "hunter2-long","cipher":"x"})",
      R"({"port":1,"Password":{"v":"hunter2-long"}})",
      "port=1&Password=hunter2-long&cipher=x",
  };
  for (const std::string& body : bodies) {
    // The last round takes the uncut body. Any shorter JSON start no longer parses, so it passes
    // through the form masking as well.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const std::string masked = MaskBodyPasswords(body.substr(0, cut), "");
      for (std::size_t n = 1; n <= 7; ++n) {
        const std::string part = std::string("hunter2-long").substr(0, n);
        // A lone "h" also occurs in "cipher", so the one-letter case looks for it right after an
        // opening quote. The form body has no quotes, hence the separate search for "=h" below.
        EXPECT_EQ(masked.find(part.size() == 1 ? "\"h" : part), std::string::npos)
            << body << " cut at " << cut << ": " << masked;
        if (body.starts_with("port=")) {
          EXPECT_EQ(masked.find("=h"), std::string::npos) << cut << ": " << masked;
        }
      }
    }
  }
}

TEST(EnvelopeTest, Bytes) {
  Response r;
  r.Code = 400;
  EXPECT_EQ(EncodeEnvelope(r, "prod"), R"({"code":400,"data":null,"msg":""})");
  EXPECT_EQ(EncodeEnvelope(r, "dev"), "{\n  \"code\": 400,\n  \"data\": null,\n  \"msg\": \"\"\n}");
  EXPECT_EQ(EncodeEnvelope(r, "test"), EncodeEnvelope(r, "dev"));

  r.Code = 200;
  r.Msg = "a<b>&c\u2028 端口 \"q\" \\ :,{}";
  EXPECT_EQ(EncodeEnvelope(r, "prod"),
            R"({"code":200,"data":null,"msg":"a\u003cb\u003e\u0026c\u2028 端口 \"q\" \\ :,{}"})");
  // Punctuation inside the message is not layout.
  EXPECT_EQ(EncodeEnvelope(r, "dev"),
            "{\n  \"code\": 200,\n  \"data\": null,\n  \"msg\": "
            R"("a\u003cb\u003e\u0026c\u2028 端口 \"q\" \\ :,{}")"
            "\n}");
  // The byte 0xff never occurs in valid UTF-8, and the encoder puts the replacement character in
  // its place.
  r.Msg = std::string("\xff", 1);
  EXPECT_EQ(EncodeEnvelope(r, "prod"), R"({"code":200,"data":null,"msg":"\ufffd"})");
}

TEST(EnvelopeTest, IndentNested) {
  // The key "b" stands at depth 3, thus six blanks. The empty object and list leave the depth
  // alone, and a closing bracket lowers it before its line break, so it lines up with the line
  // that opened it.
  EXPECT_EQ(IndentJson(R"({"a":[1,{"b":{}}],"c":[]})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    }\n  ],\n  \"c\": []\n}");
}

}  // namespace
}  // namespace api
