/*
 * Supplies the test, message registration and rendering of the TimeRange rule, tied together by
 * one translation key.
 */
#include "validator/time_validator.h"

#include "utils/time.h"

namespace validator {

bool TimeRangeValid(const FieldLevel& field) {
  const auto* list = std::get_if<std::span<const std::string>>(&field.value);
  // The size check guards the two indexed reads below.
  if (list == nullptr || list->size() != 2) return false;
  auto from = utils::TimeParser((*list)[0]);
  auto to = utils::TimeParser((*list)[1]);
  if (!from || !to) return false;
  return *from <= *to;
}

platform::Error TimeRangeRegFn(Translator& ut) {
  return ut.Add("TimeRange", "{0} 时间范围类型不合法", true);
}

std::string TimeRangeTransFn(const Translator& ut, const FieldError& fe) {
  auto msg = ut.T("TimeRange", {fe.field});
  // Falls back to the validator's own text when the lookup fails.
  return msg ? *msg : fe.Error();
}

}  // namespace validator
