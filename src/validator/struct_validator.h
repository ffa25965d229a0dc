// A small struct validator: a record lists its checked fields (declared name,
// optional display label, member pointer, rule names), and a Validator runs
// each field's rules in order and reports the fields that fail, with
// messages rendered by a Translator.
//
//   struct Query {
//     std::vector<std::string> Range;
//     int64_t Port = 0;
//     static constexpr auto Fields() {
//       return std::tuple{validator::Field("Range", &Query::Range, "TimeRange"),
//                         validator::Field("Port", &Query::Port, "required,min=1", "端口")};
//     }
//   };
//
// A record without Fields() has no rules and always passes. Rules are
// separated by ","; "name=param" passes a parameter. A field stops at its
// first failed rule. Built-in rules: required, min, max, len (numbers by
// value, texts by character count, lists by element count).
//
// Thread safety: Validator and Translator may be used from many threads at
// once, registration included (each guards its tables with a lock).
// Errors: a failed rule is a FieldError; an unknown rule name or a malformed
// rule parameter is a programming fault and throws std::logic_error.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace validator {

// One field's value as a rule sees it; views into the record being checked.
using FieldValue =
    std::variant<bool, int64_t, uint64_t, double, std::string_view, std::span<const std::string>>;

enum class ValueKind { kBool, kNumber, kText, kList };
ValueKind KindOf(const FieldValue& v);

// What a rule is given for one field.
struct FieldLevel {
  FieldValue value;
  std::string_view param;  // after "=" in the rule; empty without one
  std::string_view name;   // the field's declared name
};

using RuleFunc = std::function<bool(const FieldLevel&)>;

// One field that failed one rule.
struct FieldError {
  std::string path;          // record name and declared field name, "Query.Range"
  std::string field;         // display name: the label, or the declared name
  std::string struct_field;  // declared name
  std::string tag;           // the rule that failed
  std::string param;         // its parameter
  ValueKind kind = ValueKind::kText;

  // The validator's own one-line text for this failure.
  std::string Error() const;
};

// The validator's own text for a list of failures: one line per field.
std::string ErrorsText(const std::vector<FieldError>& errs);

// Message texts of one locale by key, with "{0}", "{1}", ... for parameters.
class Translator {
 public:
  explicit Translator(std::string locale) : locale_(std::move(locale)) {}

  const std::string& Locale() const { return locale_; }
  // Adds `text` under `key`; a key already present is an error unless
  // `override` is set, then the text is replaced.
  platform::Error Add(std::string key, std::string text, bool override);
  // The text under `key` with each {i} replaced by params[i].
  platform::Result<std::string> T(std::string_view key,
                                  std::initializer_list<std::string_view> params) const;

 private:
  std::string locale_;
  mutable std::shared_mutex mu_;  // guards texts_
  std::map<std::string, std::string, std::less<>> texts_;
};

using RegisterTranslationsFunc = std::function<platform::Error(Translator&)>;
using TranslationFunc = std::function<std::string(const Translator&, const FieldError&)>;
// The display name of a field from its declared name and its label.
using TagNameFunc = std::function<std::string(std::string_view name, std::string_view label)>;

// Declaration of one checked field of `Record`.
template <class Record, class Member>
struct FieldSpec {
  std::string_view name;
  Member Record::*member;
  std::string_view rules;
  std::string_view label;
};

template <class Record, class Member>
constexpr FieldSpec<Record, Member> Field(std::string_view name, Member Record::*member,
                                          std::string_view rules, std::string_view label = {}) {
  return {name, member, rules, label};
}

template <class T>
concept DeclaresFields = requires {
  T::Fields();
};

namespace detail {

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
FieldValue View(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v);
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::string>>) {
    return std::span<const std::string>(v);
  } else {
    static_assert(kUnsupported<T>, "no rules for fields of this type");
  }
}

// The record's name for error paths: its kName when declared, else its
// unqualified type name.
std::string TypeName(const std::type_info& type);
template <class Record>
std::string RecordName() {
  if constexpr (requires { Record::kName; }) {
    return std::string(Record::kName);
  } else {
    return TypeName(typeid(Record));
  }
}

}  // namespace detail

class Validator {
 public:
  // Starts with the built-in rules and the declared name as display name.
  Validator();

  // Adds or replaces the rule `tag`.
  void RegisterValidation(std::string tag, RuleFunc fn);
  void RegisterTagNameFunc(TagNameFunc fn);
  // Runs `reg` on `trans` (its error is returned) and keeps `fn` as the
  // renderer of `tag`'s message.
  platform::Error RegisterTranslation(std::string tag, Translator& trans,
                                      const RegisterTranslationsFunc& reg, TranslationFunc fn);

  // The failures of `record`, in the order of its declared fields.
  template <class Record>
  std::vector<FieldError> Struct(const Record& record) const {
    std::vector<FieldError> errs;
    if constexpr (DeclaresFields<Record>) {
      const std::string record_name = detail::RecordName<Record>();
      std::apply(
          [&](const auto&... field) {
            (CheckField(record_name, field.name, field.label, field.rules,
                        detail::View(record.*(field.member)), errs),
             ...);
          },
          Record::Fields());
    }
    return errs;
  }

  // The message of `err` in `trans`: its registered rendering, else the
  // validator's own text.
  std::string Translate(const FieldError& err, const Translator& trans) const;

 private:
  void CheckField(const std::string& record_name, std::string_view name, std::string_view label,
                  std::string_view rules, const FieldValue& value,
                  std::vector<FieldError>& errs) const;

  mutable std::shared_mutex mu_;  // guards rules_, tag_name_, translations_
  std::map<std::string, RuleFunc, std::less<>> rules_;
  TagNameFunc tag_name_;
  std::map<std::string, TranslationFunc, std::less<>> translations_;
};

// Registers the Chinese messages of the built-in rules with `v` and `trans`;
// returns the first registration error (a key already present).
platform::Error RegisterDefaultTranslations(Validator& v, Translator& trans);

}  // namespace validator
