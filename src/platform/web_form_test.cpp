/*
 * Exercises the body codecs on inputs built in memory, both well-formed and broken. One helper
 * compresses text with zlib, so inflation is checked against data from an independent encoder;
 * another flattens a form into a list, so contents and order are compared together. An Error
 * converts to true when set, hence EXPECT_FALSE on a parser's result means success.
 */
#include "platform/web_form.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace platform::web {
namespace {

std::string Gzip(std::string_view plain) {
  z_stream zs{};
  // Adding 16 to the window bits writes the gzip wrapper, the only one Gunzip accepts.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // Sized to the worst case, so that a single deflate call with Z_FINISH can end the stream; the
  // surplus is trimmed afterwards.
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::vector<std::pair<std::string, std::string>> Pairs(const Form& form) {
  // Follows the form's own iteration order: the expected lists have keys sorted and repeats of a
  // key in the order they were added.
  return {form.begin(), form.end()};
}

TEST(WebFormTest, UrlEncodedKeepsRepeatsInOrderAndGoodPiecesOfABadForm) {
  Form form;
  EXPECT_FALSE(ParseUrlEncoded("Port=1&&Status=a&Port=2&flag&e=", form));
  EXPECT_EQ(Pairs(form),
            (std::vector<std::pair<std::string, std::string>>{
                {"Port", "1"}, {"Port", "2"}, {"Status", "a"}, {"e", ""}, {"flag", ""}}));

  Form partial;
  // The bad piece sits in the middle, so c=3 shows that parsing went on after the error.
  Error err = ParseUrlEncoded("a=1&b=%zz&c=3", partial);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("%zz"), std::string::npos);
  EXPECT_EQ(Pairs(partial),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"c", "3"}}));
}

TEST(WebFormTest, MediaType) {
  // The semicolon inside the quotes must not end the value, and the type and parameter names must
  // come out in lower case.
  MediaType mt = ParseMediaType(R"(Multipart/Form-Data; Boundary="a b;c"; charset=utf-8)");
  EXPECT_EQ(mt.type, "multipart/form-data");
  EXPECT_EQ(mt.params["boundary"], "a b;c");
  EXPECT_EQ(mt.params["charset"], "utf-8");
  EXPECT_EQ(ParseMediaType("").type, "");
  EXPECT_EQ(ParseMediaType("application/x-www-form-urlencoded").type,
            "application/x-www-form-urlencoded");
}

TEST(WebFormTest, MultipartFieldsWithoutUploads) {
  // Covers a preamble, padding after a boundary, an upload to skip, a lower-case header name and a
  // line break inside a value.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"Port\"\r\n\r\n"
      "8388\r\n"
      "--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "file data\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"Note\"\r\n\r\n"
      "two\r\nlines\r\n"
      "--XyZ--\r\n";
  Form form;
  EXPECT_FALSE(ParseMultipart(body, "XyZ", form));
  EXPECT_EQ(Pairs(form), (std::vector<std::pair<std::string, std::string>>{{"Note", "two\r\nlines"},
                                                                           {"Port", "8388"}}));

  // In turn: no opening boundary, content without a delimiter after it, and a part header without
  // its blank line.
  const std::string broken[] = {
      "no boundary at all",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without end",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",
  };
  for (const std::string& b : broken) {
    Form f;
    EXPECT_TRUE(ParseMultipart(b, "XyZ", f)) << b;
  }
  Form f;
  // The same body parses above, so only the empty boundary can cause this error.
  EXPECT_TRUE(ParseMultipart(body, "", f));
}

TEST(WebFormTest, GunzipBoundsAndMembers) {
  std::string plain(100000, 'x');
  Inflated ok = Gunzip(Gzip(plain), plain.size());
  ASSERT_FALSE(ok.error) << ok.error.Text();
  EXPECT_EQ(ok.data, plain);

  // One byte under the real size: the limit is inclusive, as the call before it shows.
  Inflated big = Gunzip(Gzip(plain), plain.size() - 1);
  EXPECT_TRUE(big.too_large);
  EXPECT_TRUE(big.error);

  Inflated two = Gunzip(Gzip("one ") + Gzip("two"), 1000);
  ASSERT_FALSE(two.error) << two.error.Text();
  EXPECT_EQ(two.data, "one two");

  std::string gz = Gzip("hello");
  // The first input fails at the header. The second loses part of its trailer, so the text
  // inflates but the stream doesn't end.
  for (const std::string& bad : {std::string("plain text"), gz.substr(0, gz.size() - 3)}) {
    Inflated r = Gunzip(bad, 1000);
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.too_large);
  }
}

// What the inflated body takes is claimed before it is held: one block for one member, growth
// for more members than the trailer tells of, and nothing past what `room` grants.
TEST(WebFormTest, GunzipClaimsItsStorage) {
  const std::string big(100000, 'b');
  struct Case {
    std::string name, gz, plain;
    std::size_t grant;  // bytes `room` grants in all
    bool fits;
  };
  // In the two-member cases the last trailer tells of 4 bytes only, so storage grows by doubling.
  // At about 65536 bytes the next step asks for as much again, which passes a grant of 100000 but
  // not one of 1048576.
  const Case cases[] = {
      {"one member", Gzip(big), big, 100000, true},
      {"members past the trailer's size", Gzip(big) + Gzip("tail"), big + "tail", 1 << 20, true},
      {"no room for the size it tells", Gzip(big), "", 50000, false},
      {"no room to grow", Gzip(big) + Gzip("tail"), "", 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t claimed = 0;
    Inflated r = Gunzip(c.gz, 1 << 20, [&](std::size_t n) {
      if (claimed + n > c.grant) return false;
      claimed += n;
      return true;
    });
    EXPECT_EQ(r.over_budget, !c.fits);
    // A refused case expects empty data, since Gunzip clears what it had inflated.
    EXPECT_TRUE(r.data == c.plain) << r.data.size();
    if (c.fits) {
      // A string's inline storage isn't claimed through the callback, so capacity may exceed the
      // claims by that much.
      EXPECT_GE(claimed, r.data.capacity() - 15);  // beyond the string's own room
    }
  }
}

}  // namespace
}  // namespace platform::web
