#include "master/mask.h"

#include <gtest/gtest.h>

#include <string>

namespace master {
namespace {

TEST(MaskTest, HidesEveryPassword) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"code":200,"data":[{"id":1,"password":"s3cret","port":1},{"Password":"x\"y","n":2}]})",
       R"({"code":200,"data":[{"id":1,"password":"******","port":1},{"Password":"******","n":2}]})"},
      {"{ \"PASSWORD\" :\n \"a\" }", "{ \"PASSWORD\" :\n \"******\" }"},
      {R"({"pass\u0077ord":"a"})", R"({"pass\u0077ord":"******"})"},
      {R"({"password":123,"password":{"x":["}"]},"password":null})",
       R"({"password":"******","password":"******","password":"******"})"},
      // Texts that merely say "password" and look-alike keys stay.
      {R"({"note":"password","list":["password",":"],"passwords":"p"})",
       R"({"note":"password","list":["password",":"],"passwords":"p"})"},
      // Not JSON: still masked, to the end of the text when a value is cut.
      {R"(oops {"password":"abc)", R"(oops {"password":"******")"},
      {R"(<p>"password": hunter2, "user":"u"</p>)", R"(<p>"password": "******", "user":"u"</p>)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPasswords(c.in), c.want);
  }
}

}  // namespace
}  // namespace master
