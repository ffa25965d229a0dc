// The custom rule "TimeRange": a field holding a list of exactly two time
// texts (any layout that utils::TimeParser reads) whose first time is not
// later than the second. Pure functions, safe from any thread.
#pragma once

#include <string>

#include "platform/result.h"
#include "validator/struct_validator.h"

namespace validator {

// The rule's test. Any other value type, any other list length, or a text
// that doesn't parse fails.
bool TimeRangeValid(const FieldLevel& field);

// Adds the rule's message "{0} 时间范围类型不合法" to `ut`, replacing any text
// already under "TimeRange".
platform::Error TimeRangeRegFn(Translator& ut);

// The message for one failed field, with its display name in place of {0}.
std::string TimeRangeTransFn(const Translator& ut, const FieldError& fe);

}  // namespace validator
