/*
 * Formats a nanosecond count since 1970 as UTC text, using integer arithmetic throughout so that
 * no digit is lost. The count is split into whole days, the second of the day and a fraction; the
 * days become a calendar date.
 */
#include "corvane-query/time_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace corvane::query {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01 (days >= 0),
// by eras of 400 years.
CivilDate civil_from_days(std::int64_t days) {
  // Shifts day 0 to 0000-03-01, so a leap day falls at the end of a counted year. Day 0 of 1970
  // gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  days += 719468;
  const std::int64_t era = days / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);                // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // Months count from March, so January and February belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string rfc3339_text(core::types::Timestamp t) {
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  constexpr std::uint64_t kNanosPerDay = 86'400 * kNanosPerSecond;
  const std::uint64_t days = t.nanos / kNanosPerDay;
  const std::uint64_t second_of_day = (t.nanos / kNanosPerSecond) % 86'400;
  const std::uint64_t fraction = t.nanos % kNanosPerSecond;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (fraction != 0) {
    // The shortest exact width wins, and zero padding keeps the place value: 5,000,000 ns gives
    // ".005" and 1,500 ns gives ".000001500".
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace corvane::query
