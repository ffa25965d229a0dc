#include "validator/validator.h"

#include "validator/time_validator.h"

namespace validator {

Validator Validate;

namespace {

// The only locale; a lookup of any other name falls back to it.
Translator trans("zh");

}  // namespace

void Setup() {
  Validate.RegisterTagNameFunc([](std::string_view name, std::string_view label) {
    return std::string(label.empty() ? name : label);
  });
  (void)RegisterDefaultTranslations(Validate, trans);
  customTransInit();
}

void customTransInit() {
  Validate.RegisterValidation("TimeRange", TimeRangeValid);
  (void)Validate.RegisterTranslation("TimeRange", trans, TimeRangeRegFn, TimeRangeTransFn);
}

platform::Error translate(const std::vector<FieldError>& errs) {
  if (errs.empty()) return {};
  return platform::Error(Validate.Translate(errs.front(), trans));
}

}  // namespace validator
