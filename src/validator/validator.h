// Validation of the API's request records: the process-wide validator with
// Chinese messages, the custom rule "TimeRange", and CheckParam, which
// reports a record's first failed rule as a readable Chinese message.
//
// Thread safety: Setup runs once during start-up; afterwards CheckParam and
// translate may run on many request threads at once.
// Errors: CheckParam's error text is the first failure's Chinese message,
// e.g. "Range 时间范围类型不合法"; the full list goes to the console log.
#pragma once

#include <stdexcept>
#include <vector>

#include "platform/log.h"
#include "platform/result.h"
#include "validator/struct_validator.h"

namespace validator {

// The process-wide struct validator (rules, display names, messages).
extern Validator Validate;

// Makes the Chinese translator, the display-name function (label when not
// empty, else the declared name), the built-in rules' Chinese messages and
// the custom rule. Registration failures (a repeated Setup) are ignored.
void Setup();

// Registers the rule "TimeRange" with its message.
void customTransInit();

// No error for an empty list; else the first failure's message.
platform::Error translate(const std::vector<FieldError>& errs);

// Checks every rule of every declared field of `param`. On failure writes
// the validator's own text (one line per failed field) to the console log
// as an error and returns the first failure's message.
template <class Record>
platform::Error CheckParam(const Record& param) {
  auto errs = Validate.Struct(param);
  if (errs.empty()) return {};
  platform::LogError(ErrorsText(errs));
  return translate(errs);
}

// Records may also come by pointer; a null one is a programming fault.
template <class Record>
platform::Error CheckParam(const Record* param) {
  if (param == nullptr) throw std::invalid_argument("CheckParam: null record");
  return CheckParam(*param);
}

}  // namespace validator
