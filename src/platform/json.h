// JSON binding: records describe their fields once (JSON key and member, in
// declaration order) and are then encoded and decoded generically, nested
// records and lists included.
//
//   struct nodeItem {
//     uint64_t Id = 0;
//     std::string Ip;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(platform::json::Field("id", &nodeItem::Id),
//                              platform::json::Field("ip", &nodeItem::Ip));
//     }
//   };
//   std::string body = platform::json::Encode(item);          // {"id":7,"ip":"..."}
//   platform::Error err = platform::json::Decode(reply, item);
//
// Field types: int8..int64, uint8..uint64, bool, std::string, Time, Any,
// std::vector<T>, std::optional<T> (null when empty), std::map<std::string,
// T>, and records.
//
// Decoding: a member matches a field by exact key, failing that by key in any
// ASCII letter case; unknown members are ignored; a missing or null member
// leaves the field as it was; members are applied in text order, so a member
// given twice takes its last value. A value of the wrong JSON type or out of
// the field's range is an error, but the other members are still applied and
// the field keeps its value; the first such error is returned. Text that
// isn't JSON (empty text included) or isn't an object where a record is
// expected fills nothing. Invalid UTF-8 in texts becomes U+FFFD.
//
// Encoding: compact; record fields in declaration order; map keys and the
// keys of objects inside Any in ascending byte order; "<", ">", "&", U+2028
// and U+2029 escaped as \uXXXX; invalid UTF-8 written as \ufffd; Time as
// RFC 3339 in the local time zone with up to nine fraction digits.
//
// All functions are pure and safe from any thread (Time formatting reads the
// process's time zone).
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::json {

// A point in time, written as RFC 3339 text.
using Time = std::chrono::system_clock::time_point;
// Any JSON value, kept as it is; null by default.
using Any = boost::json::value;

// One field of a record: its JSON key and its member.
template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member) {
  return {key, member};
}

// A record: a type with a static JsonFields() returning a tuple of FieldDef.
template <class T>
concept Record = requires {
  T::JsonFields();
};

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// `t` as RFC 3339 text in the local time zone ("Z" when its offset is zero).
std::string FormatTime(Time t);
// Parses RFC 3339 text ("2021-12-01T10:05:00.123+08:00", "...Z").
Result<Time> ParseTime(std::string_view text);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

namespace detail {

// The parsed text, keeping every member of an object in text order
// (duplicates included) and the literal text of numbers.
struct Member;
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's content, or a number's literal
  std::vector<Node> elements;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Node value;
};

Result<Node> Parse(std::string_view text);

// The first error of one decoding; later ones are dropped.
class Errors {
 public:
  void Add(std::string text) {
    if (!first_) first_ = Error(std::move(text));
  }
  void Mismatch(const Node& node, std::string_view path, std::string_view type);
  const Error& First() const { return first_; }

 private:
  Error first_;
};

std::string_view KindName(Node::Kind kind);
std::string SubPath(std::string_view path, std::string_view key);
// Integers: false when the literal isn't an integer in [min, max].
bool ParseSigned(std::string_view lit, int64_t min, int64_t max, int64_t& out);
bool ParseUnsigned(std::string_view lit, uint64_t max, uint64_t& out);
Result<Any> ToAny(const Node& node);
void AppendAny(std::string& out, const Any& v);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time";
  } else if constexpr (std::is_same_v<T, Any>) {
    return "any";
  } else if constexpr (IsVector<T>::value) {
    return "list of " + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map of " + TypeName<typename T::mapped_type>();
  } else {
    static_assert(Record<T>, "type has no JSON form");
    return "object";
  }
}

// Decodes `node` into `out`. Returns false, leaving `out` as it was, when the
// node is null or of a kind that doesn't fit (the latter noted in `errs`).
template <class T>
bool DecodeValue(const Node& node, T& out, std::string_view path, Errors& errs) {
  using K = Node::Kind;
  if (node.kind == K::kNull) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (node.kind != K::kBool) return errs.Mismatch(node, path, TypeName<T>()), false;
    out = node.boolean;
  } else if constexpr (std::is_integral_v<T>) {
    if (node.kind != K::kNumber) return errs.Mismatch(node, path, TypeName<T>()), false;
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      if (!ParseSigned(node.text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       v)) {
        return errs.Mismatch(node, path, TypeName<T>()), false;
      }
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      if (!ParseUnsigned(node.text, std::numeric_limits<T>::max(), v)) {
        return errs.Mismatch(node, path, TypeName<T>()), false;
      }
      out = static_cast<T>(v);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind != K::kString) return errs.Mismatch(node, path, TypeName<T>()), false;
    out = node.text;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (node.kind != K::kString) return errs.Mismatch(node, path, TypeName<T>()), false;
    Result<Time> t = ParseTime(node.text);
    if (!t) return errs.Mismatch(node, path, TypeName<T>()), false;
    out = *t;
  } else if constexpr (std::is_same_v<T, Any>) {
    Result<Any> v = ToAny(node);
    if (!v) return errs.Add(v.Err().Text()), false;
    out = std::move(*v);
  } else if constexpr (IsVector<T>::value) {
    if (node.kind != K::kArray) return errs.Mismatch(node, path, TypeName<T>()), false;
    T list;
    list.reserve(node.elements.size());
    for (const Node& element : node.elements) {
      DecodeValue(element, list.emplace_back(), path, errs);
    }
    out = std::move(list);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value = out.value_or(typename T::value_type{});
    if (!DecodeValue(node, value, path, errs)) return false;
    out = std::move(value);
  } else if constexpr (IsStringMap<T>::value) {
    if (node.kind != K::kObject) return errs.Mismatch(node, path, TypeName<T>()), false;
    for (const Member& m : node.members) {
      typename T::mapped_type value{};
      DecodeValue(m.value, value, SubPath(path, m.key), errs);
      out.insert_or_assign(m.key, std::move(value));
    }
  } else {
    static_assert(Record<T>, "type has no JSON form");
    if (node.kind != K::kObject) return errs.Mismatch(node, path, TypeName<T>()), false;
    const auto fields = T::JsonFields();
    for (const Member& m : node.members) {
      bool found = false;
      auto try_field = [&](const auto& f, bool exact) {
        if (found || !(exact ? f.key == m.key : boost::beast::iequals(f.key, m.key))) return;
        found = true;
        DecodeValue(m.value, out.*(f.member), SubPath(path, f.key), errs);
      };
      std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
      std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
    }
  }
  return true;
}

template <class T>
void EncodeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendString(out, FormatTime(v));
  } else if constexpr (std::is_same_v<T, Any>) {
    AppendAny(out, v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      EncodeValue(out, e);
    }
    out += ']';
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      EncodeValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsStringMap<T>::value) {
    static_assert(std::is_same_v<typename T::key_compare, std::less<std::string>>,
                  "map keys are written in ascending byte order");
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {  // std::string compares bytes as unsigned char
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      EncodeValue(out, value);
    }
    out += '}';
  } else {
    static_assert(Record<T>, "type has no JSON form");
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ",", first = false, AppendString(out, f.key), out += ':',
            EncodeValue(out, v.*(f.member))),
           ...);
        },
        T::JsonFields());
    out += '}';
  }
}

}  // namespace detail

// `value` as compact JSON text.
template <class T>
std::string Encode(const T& value) {
  std::string out;
  detail::EncodeValue(out, value);
  return out;
}

// Decodes `text` into `out` by the rules above; returns the first error.
template <class T>
Error Decode(std::string_view text, T& out) {
  Result<detail::Node> root = detail::Parse(text);
  if (!root) return root.Err();
  detail::Errors errs;
  detail::DecodeValue(*root, out, "", errs);
  return errs.First();
}

}  // namespace platform::json
