/*
 * Runs comma-separated rules against single fields and words the failures. CheckField looks each
 * rule up in the rule table and records the first that fails; Translate later turns that record
 * into a message through the function registered for its tag, or into the plain English text when
 * there is none. A mistake in a record's declaration throws std::logic_error, while a bad value
 * becomes a FieldError. Validator and Translator each guard their tables with their own lock,
 * shared for lookups and exclusive for changes.
 */
#include "validator/struct_validator.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace validator {

namespace {

// Parses a rule parameter as T; a parameter that isn't one is a fault of
// the record's declaration, not of the request.
template <class T>
T Param(const FieldLevel& fl) {
  T v{};
  const char* end = fl.param.data() + fl.param.size();
  auto [ptr, ec] = std::from_chars(fl.param.data(), end, v);
  // The whole parameter must be used up, so "10x" throws, and so does the empty parameter of a
  // rule written without "=".
  if (ec != std::errc() || ptr != end) {
    throw std::logic_error("field " + std::string(fl.name) + ": bad rule parameter \"" +
                           std::string(fl.param) + "\"");
  }
  return v;
}

// Characters, not bytes, so that Chinese texts count as people read them.
uint64_t CharCount(std::string_view s) {
  uint64_t n = 0;
  // Skips UTF-8 continuation bytes, which have the bits 10xxxxxx, so a three-byte Chinese
  // character counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Compares the field's size or value with the parameter: <0, 0, >0.
int CompareWithParam(const FieldLevel& fl) {
  // Compares instead of subtracting, which would wrap for unsigned values.
  auto cmp = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  return std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          throw std::logic_error("field " + std::string(fl.name) + ": no size rules for flags");
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          // The parameter is read as unsigned, so "min=-1" on a text throws.
          return cmp(CharCount(v), Param<uint64_t>(fl));
        } else if constexpr (std::is_same_v<V, std::span<const std::string>>) {
          return cmp(static_cast<uint64_t>(v.size()), Param<uint64_t>(fl));
        } else {
          // Reading the parameter as the field's own type avoids mixed comparisons; one that
          // doesn't fit the type throws.
          return cmp(v, Param<V>(fl));
        }
      },
      fl.value);
}

// A zero value counts as missing: false, 0, an empty text or an empty list. A 0 that was sent
// can't be told from one that was left out.
bool Required(const FieldLevel& fl) {
  return std::visit(
      [](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::string_view> ||
                             std::is_same_v<V, std::span<const std::string>>) {
          return !v.empty();
        } else {
          return v != 0;
        }
      },
      fl.value);
}

// These suffixes complete the keys that RegisterDefaultTranslations stores, so the two must change
// together.
const char* KindSuffix(ValueKind kind) {
  switch (kind) {
    case ValueKind::kText:
      return "-string";
    case ValueKind::kList:
      return "-items";
    default:
      return "-number";
  }
}

}  // namespace

// The numbers are positions in FieldValue's list of alternatives; reordering that list means
// changing them here.
ValueKind KindOf(const FieldValue& v) {
  switch (v.index()) {
    case 0:
      return ValueKind::kBool;
    case 4:
      return ValueKind::kText;
    case 5:
      return ValueKind::kList;
    default:
      return ValueKind::kNumber;
  }
}

std::string FieldError::Error() const {
  return "field '" + path + "' (" + field + ") failed on rule '" + tag + "'";
}

std::string ErrorsText(const std::vector<FieldError>& errs) {
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Error();
  }
  return text;
}

platform::Error Translator::Add(std::string key, std::string text, bool override) {
  std::unique_lock lock(mu_);
  // `text` is passed as a copy, so it is still whole for the override below.
  auto [it, inserted] = texts_.try_emplace(std::move(key), text);
  if (!inserted) {
    if (!override) {
      return platform::Error("conflicting key '" + it->first + "' in locale " + locale_);
    }
    it->second = std::move(text);
  }
  return {};
}

platform::Result<std::string> Translator::T(std::string_view key,
                                            std::initializer_list<std::string_view> params) const {
  std::string_view text;
  // Held until return because `text` views the stored string, which an overriding Add could
  // replace meanwhile.
  std::shared_lock lock(mu_);
  auto it = texts_.find(key);
  if (it == texts_.end()) {
    return platform::Error("unknown translation key '" + std::string(key) + "'");
  }
  text = it->second;
  // One pass over the stored text, so that a parameter's own braces stay.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      const size_t close = text.find('}', i + 1);
      size_t index = 0;
      const char* first = text.data() + i + 1;
      const char* last = text.data() + (close == std::string_view::npos ? i + 1 : close);
      auto [ptr, ec] = std::from_chars(first, last, index);
      // Only a closed, all-digit index within params is replaced; "{}", "{x}" or an index too high
      // is copied as it stands. With "a{1}" and "5", the text "{0}-{1}" gives "a{1}-5".
      if (close != std::string_view::npos && ec == std::errc() && ptr == last && first != last &&
          index < params.size()) {
        out += *(params.begin() + index);
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

namespace detail {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence the std::free deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Keeps what follows the last "::", so "app::Request" becomes "Request".
  if (auto at = name.rfind("::"); at != std::string::npos) name.erase(0, at + 2);
  return name;
}

}  // namespace detail

Validator::Validator() {
  rules_["required"] = Required;
  // Both bounds are inclusive: "min=3" accepts a text of exactly three characters.
  rules_["min"] = [](const FieldLevel& fl) { return CompareWithParam(fl) >= 0; };
  rules_["max"] = [](const FieldLevel& fl) { return CompareWithParam(fl) <= 0; };
  rules_["len"] = [](const FieldLevel& fl) { return CompareWithParam(fl) == 0; };
}

void Validator::RegisterValidation(std::string tag, RuleFunc fn) {
  std::unique_lock lock(mu_);
  // Registering a tag again replaces its rule, the built-in ones included.
  rules_[std::move(tag)] = std::move(fn);
}

void Validator::RegisterTagNameFunc(TagNameFunc fn) {
  std::unique_lock lock(mu_);
  tag_name_ = std::move(fn);
}

platform::Error Validator::RegisterTranslation(std::string tag, Translator& trans,
                                               const RegisterTranslationsFunc& reg,
                                               TranslationFunc fn) {
  {
    // The lock ends before reg runs, so reg may call back into this Validator. `fn` stays
    // registered even when reg returns an error.
    std::unique_lock lock(mu_);
    translations_[std::move(tag)] = std::move(fn);
  }
  return reg(trans);
}

std::string Validator::Translate(const FieldError& err, const Translator& trans) const {
  TranslationFunc fn;
  {
    std::shared_lock lock(mu_);
    auto it = translations_.find(err.tag);
    // Copied so that the call below runs without the lock.
    if (it != translations_.end()) fn = it->second;
  }
  return fn ? fn(trans, err) : err.Error();
}

void Validator::CheckField(const std::string& record_name, std::string_view name,
                           std::string_view label, std::string_view rules, const FieldValue& value,
                           std::vector<FieldError>& errs) const {
  // Held while rules and the tag name function run, so these must not register anything on the
  // same Validator.
  std::shared_lock lock(mu_);
  while (!rules.empty()) {
    const size_t comma = rules.find(',');
    std::string_view rule = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    // Stray commas are harmless: "required,,min=3" has two rules.
    if (rule.empty()) continue;
    // Splits at the first "=", so a parameter may hold "=" itself, but never a comma.
    const size_t eq = rule.find('=');
    const std::string_view tag = rule.substr(0, eq);
    const std::string_view param =
        eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1);
    auto it = rules_.find(tag);
    // Found only when reached: an unknown rule behind a failing one goes unnoticed until the
    // earlier rule passes.
    if (it == rules_.end()) {
      throw std::logic_error("field " + std::string(name) + ": unknown rule \"" + std::string(tag) +
                             "\"");
    }
    if (it->second(FieldLevel{value, param, name})) continue;
    FieldError err;
    err.path = record_name + "." + std::string(name);
    // Messages show this name; path and struct_field keep the declared one.
    err.field = tag_name_ ? tag_name_(name, label) : std::string(name);
    err.struct_field = std::string(name);
    err.tag = std::string(tag);
    err.param = std::string(param);
    err.kind = KindOf(value);
    errs.push_back(std::move(err));
    return;  // a field reports its first failed rule only
  }
}

platform::Error RegisterDefaultTranslations(Validator& v, Translator& trans) {
  platform::Error first;
  // Keeps the first error but lets the remaining registrations go on. Since Add is called without
  // override, a second run on the same Translator reports a conflicting key.
  auto keep = [&](platform::Error err) {
    if (err && !first) first = std::move(err);
  };
  keep(v.RegisterTranslation(
      "required", trans, [](Translator& t) { return t.Add("required", "{0}为必填字段", false); },
      [](const Translator& t, const FieldError& fe) {
        auto msg = t.T("required", {fe.field});
        return msg ? *msg : fe.Error();
      }));
  // The wordings of one rule, one for each suffix of KindSuffix; {0} is the field and {1} the
  // parameter.
  struct SizeRule {
    const char* tag;
    const char* text;
    const char* number;
    const char* items;
  };
  static constexpr SizeRule kSizeRules[] = {
      {"len", "{0}长度必须是{1}个字符", "{0}必须等于{1}", "{0}必须包含{1}项"},
      {"min", "{0}长度必须至少为{1}个字符", "{0}最小只能为{1}", "{0}必须至少包含{1}项"},
      {"max", "{0}长度不能超过{1}个字符", "{0}必须小于或等于{1}", "{0}最多只能包含{1}项"},
  };
  for (const auto& rule : kSizeRules) {
    const std::string tag = rule.tag;
    keep(v.RegisterTranslation(
        tag, trans,
        [&rule, tag](Translator& t) {
          platform::Error err = t.Add(tag + "-string", rule.text, false);
          if (auto e = t.Add(tag + "-number", rule.number, false); e && !err) err = e;
          if (auto e = t.Add(tag + "-items", rule.items, false); e && !err) err = e;
          return err;
        },
        [tag](const Translator& t, const FieldError& fe) {
          auto msg = t.T(tag + KindSuffix(fe.kind), {fe.field, fe.param});
          return msg ? *msg : fe.Error();
        }));
  }
  return first;
}

}  // namespace validator
