// Form binding of the API's request records: form fields (URL query, form-encoded body) go into
// a record field by field, keyed by each field's declared name in exact letter case. Also the
// masking of the `Password` field in logged form texts.
//
// A record lists its form fields once:
//   static constexpr auto FormFields() {
//     return std::make_tuple(api::FormField("Port", &commandReq::Port), ...);
//   }
// Field types: std::string and the integer types.
//
// Pure functions, safe from any thread. Errors: a number field whose text doesn't parse gives
// an error naming the parse operation, the text and the reason; binding stops at it, leaving
// the fields before it filled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/result.h"
#include "platform/web.h"

namespace api {

template <class C, class M>
struct FormFieldDef {
  std::string_view name;
  M C::*member;
};

template <class C, class M>
constexpr FormFieldDef<C, M> FormField(std::string_view name, M C::*member) {
  return {name, member};
}

// Base-10 64-bit parses in the wording of the API's error texts, e.g.
// `parse signed integer: parsing "abc": invalid syntax`.
platform::Result<int64_t> ParseFormSigned(std::string_view text);
platform::Result<uint64_t> ParseFormUnsigned(std::string_view text);

// The value that binding sees for `key`: none when absent or given once empty, empty text when
// given more than once, else the one value.
bool FormValue(const platform::web::Form& form, std::string_view key, std::string& value);

// Stores `text` into `out`: text unchanged; integers parsed as 64-bit (signed or unsigned as
// `out` is) and kept to `out`'s width by their low-order bits.
template <class T>
platform::Error BindFormValue(const std::string& text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = text;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if constexpr (std::is_signed_v<T>) {
      platform::Result<int64_t> v = ParseFormSigned(text);
      if (!v) return v.Err();
      out = static_cast<T>(*v);
    } else {
      platform::Result<uint64_t> v = ParseFormUnsigned(text);
      if (!v) return v.Err();
      out = static_cast<T>(*v);
    }
  } else {
    static_assert(std::is_same_v<T, std::string>, "no form binding for this field type");
  }
  return {};
}

// Binds `form` into `record` in the order of its FormFields(); the first error ends binding.
template <class Record>
platform::Error BindForm(const platform::web::Form& form, Record& record) {
  platform::Error err;
  std::apply(
      [&](const auto&... field) {
        auto bind_one = [&](const auto& f) {
          if (err) return;
          std::string text;
          if (!FormValue(form, f.name, text)) return;
          err = BindFormValue(text, record.*(f.member));
        };
        (bind_one(field), ...);
      },
      Record::FormFields());
  return err;
}

// `text` ("k=v&k2=v2", a URL query or a form-encoded body) with the value of every field
// `Password` (key compared after decoding, in any letter case) replaced by the password mask;
// every other byte stays as it was.
std::string MaskFormPasswords(std::string_view text);

// A request URI with the `Password` fields of its query masked.
std::string MaskUriPasswords(std::string_view uri);

}  // namespace api
