/*
 * Reads JSON text into a tree of Nodes and writes values as JSON text. Parse runs a Boost.JSON
 * basic_parser whose events TreeHandler assembles into the tree; the decoding templates in the
 * header then walk it, with ParseSigned, ParseUnsigned and ToAny converting numbers and free-form
 * values and Errors holding the first failure. Numbers stay literal text in the tree until the
 * target type is known, so range checks work on the exact digits. Writing goes through
 * AppendString, AppendDouble and AppendAny, which add to the end of the caller's string.
 */
#include "platform/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cmath>

#include "platform/text.h"
#include "platform/unicode.h"

namespace platform::json {
namespace {

using detail::Member;
using detail::Node;

// Deep enough for any reply we expect; bounds the recursion of the decoder.
constexpr std::size_t kMaxDepth = 1000;

// Builds a Node tree from the parser's events. Objects keep every member, in
// text order, so that the decoder sees duplicates the way they were written.
class TreeHandler {
 public:
  // -1 becomes the largest size_t, so sizes have no practical limit here; nesting is bounded
  // separately, by max_depth in Parse.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    open_.emplace_back().kind = Node::Kind::kArray;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) {
    open_.emplace_back().kind = Node::Kind::kObject;
    // Each open object needs its own slot, because the outer key still waits for its value while
    // an inner object sets keys: inside {"a":{"b":1}} keys_ holds "a" and "b".
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    // The slot must go before Close, which adds the finished object to its parent: Add then finds
    // the parent's key in keys_.back().
    keys_.pop_back();
    return Close();
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The parser may deliver a string in pieces, the last one here. UTF-8 is repaired once part_
  // holds the whole text, since a character split between two pieces would look invalid in each.
  bool on_string(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    Node n;
    n.kind = Node::Kind::kString;
    n.text = ToValidUtf8(part_);
    part_.clear();
    return Add(std::move(n));
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    keys_.back() = ToValidUtf8(part_);
    part_.clear();
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code&) { return Number(s); }
  bool on_uint64(uint64_t, string_view s, error_code&) { return Number(s); }
  bool on_double(double, string_view s, error_code&) { return Number(s); }
  bool on_bool(bool b, error_code&) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.boolean = b;
    return Add(std::move(n));
  }
  bool on_null(error_code&) { return Add(Node{}); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  Node& Root() { return root_; }

 private:
  bool Number(string_view s) {
    part_.append(s.data(), s.size());
    Node n;
    n.kind = Node::Kind::kNumber;
    n.text = std::move(part_);
    // A moved-from string has an unspecified value, so it is emptied before the next token appends
    // to it.
    part_.clear();
    return Add(std::move(n));
  }
  bool Close() {
    // The container leaves the stack before Add runs; otherwise Add would take the finished
    // container itself for the parent.
    Node n = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(n));
  }
  bool Add(Node&& n) {
    // With no container open, the node is the top-level value: a container just closed, or a bare
    // scalar such as 7.
    if (open_.empty()) {
      root_ = std::move(n);
    } else if (open_.back().kind == Node::Kind::kObject) {
      open_.back().members.push_back(Member{keys_.back(), std::move(n)});
    } else {
      open_.back().elements.push_back(std::move(n));
    }
    return true;
  }

  std::vector<Node> open_;         // containers being filled, innermost last
  std::vector<std::string> keys_;  // the current key of each open object
  std::string part_;               // pieces of the current string, key or number
  Node root_;
};

// "-0" is the encoding of a negative zero, which only a double holds.
bool IsIntegerLiteral(std::string_view lit) {
  return !lit.empty() && lit.find_first_of(".eE") == std::string_view::npos && lit != "-0";
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no form for these
    return;
  }
  const double a = std::fabs(d);
  // Fixed notation covers 1e-6 up to but not including 1e21. Zero is excluded explicitly, as it
  // would pass the test for small numbers. Without a precision, to_chars writes the shortest
  // digits that read back as the same double.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Exponents are written with as few digits as possible: 1e-07 -> 1e-7.
  const size_t n = s.size();
  // For "1e-07" n is 5, so s[1] is 'e', s[2] is '-' and s[3] is '0'; erasing s[3] gives "1e-7".
  // "1e-10" has '1' in that place and stays as it is.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  out += s;
}

}  // namespace

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = DecodeRune(s.substr(i)).width;
    // Width 0 means that no character decodes here. One replacement is written and one byte
    // skipped, so the loop always advances and decoding restarts at the next byte: "\xFF\xFE"
    // gives two replacements.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          // Escaped so that the text is safe inside HTML.
          out += "\\u00";
          AppendHex(out, c);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            AppendHex(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t len = DecodeRune(s.substr(i)).width;
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask 0xFE ignores the lowest bit, so one test matches both characters: U+2028 is E2 80
      // A8 and U+2029 is E2 80 A9.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace detail {

Result<Node> Parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  // Texts with invalid UTF-8 are read, the bad bytes becoming U+FFFD.
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeHandler> parser(opts);
  boost::json::error_code ec;
  // The false argument says that no more input follows, so a text cut short, such as "[1", sets ec
  // instead of waiting for the rest.
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("json: unexpected end of JSON input");
  }
  if (ec) {
    return Error("json: invalid JSON at offset " + std::to_string(used) + ": " + ec.message());
  }
  // write_some stops after a complete value without setting ec, so for "{} x" the count is what
  // reveals the leftover text.
  if (used != text.size()) {
    return Error("json: invalid JSON at offset " + std::to_string(used) +
                 ": data after the top-level value");
  }
  return std::move(parser.handler().Root());
}

// A string node with path "port" and type "uint16" gives "json: cannot unmarshal string into field
// port of type uint16". A number out of range gets the same wording, with "number" as the kind.
void Errors::Mismatch(const Node& node, std::string_view path, std::string_view type) {
  if (first_) return;
  // Values stay out of the text: a mismatched value may be a password.
  std::string text = "json: cannot unmarshal ";
  text += KindName(node.kind);
  if (path.empty()) {
    text += " into value of type ";
  } else {
    text += " into field ";
    text += path;
    text += " of type ";
  }
  text += type;
  first_ = Error(std::move(text));
}

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "bool";
    case Node::Kind::kNumber:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

// "node" and "id" give "node.id"; at the top level the path is empty and the key stands alone,
// without a leading dot.
std::string SubPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p(path);
  p += '.';
  p += key;
  return p;
}

bool ParseSigned(std::string_view lit, int64_t min, int64_t max, int64_t& out) {
  if (!IsIntegerLiteral(lit)) return false;
  int64_t v = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Overflow of 64 bits shows in ec and unread characters in ptr; the bounds then narrow the value
  // to the field's type, so 300 is refused when max is 127. `out` is written on success alone.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v < min || v > max) return false;
  out = v;
  return true;
}

bool ParseUnsigned(std::string_view lit, uint64_t max, uint64_t& out) {
  // "-0" too is refused: an unsigned field takes no sign.
  if (!IsIntegerLiteral(lit) || lit[0] == '-') return false;
  uint64_t v = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v > max) return false;
  out = v;
  return true;
}

Result<Any> ToAny(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return Any(nullptr);
    case Node::Kind::kBool:
      return Any(node.boolean);
    case Node::Kind::kString:
      return Any(node.text);
    case Node::Kind::kNumber: {
      int64_t i = 0;
      uint64_t u = 0;
      // Signed comes first, so uint64 is left for values above INT64_MAX: 7 becomes int64,
      // 9223372036854775808 becomes uint64. Fractions, exponents, "-0" and still larger integers
      // go on to double, where 1e400 fails as out of range.
      if (ParseSigned(node.text, INT64_MIN, INT64_MAX, i)) return Any(i);
      if (ParseUnsigned(node.text, UINT64_MAX, u)) return Any(u);
      double d = 0;
      const auto r = std::from_chars(node.text.data(), node.text.data() + node.text.size(), d);
      if (r.ec != std::errc() || !std::isfinite(d)) {
        return Error("json: number " + node.text + " is out of range");
      }
      return Any(d);
    }
    case Node::Kind::kArray: {
      boost::json::array a;
      a.reserve(node.elements.size());
      for (const Node& e : node.elements) {
        Result<Any> v = ToAny(e);
        // One number out of range fails the whole value, so a partly filled array is never
        // returned.
        if (!v) return v.Err();
        a.push_back(std::move(*v));
      }
      return Any(std::move(a));
    }
    case Node::Kind::kObject: {
      boost::json::object o;
      for (const Member& m : node.members) {
        Result<Any> v = ToAny(m.value);
        if (!v) return v.Err();
        o.insert_or_assign(m.key, std::move(*v));  // a later duplicate wins
      }
      return Any(std::move(o));
    }
  }
  return Any(nullptr);
}

void AppendAny(std::string& out, const Any& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      EncodeValue(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      EncodeValue(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, std::string_view(v.get_string()));
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Any& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendAny(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      // Objects of unknown shape are written like maps: keys in byte order.
      std::vector<const boost::json::key_value_pair*> members;
      // Sorting pointers leaves the const object in its own order and copies no keys or values.
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, std::string_view(kv->key()));
        out += ':';
        AppendAny(out, kv->value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace detail
}  // namespace platform::json
