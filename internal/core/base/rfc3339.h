// Points in time with their zone offset, as RFC 3339 text: "Z" for UTC,
// fractional seconds only as far as they are not zero (up to nine digits).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvale {

struct Time {
  // The instant: whole seconds since the Unix epoch (UTC) and the
  // nanoseconds within that second (0..999999999). Seconds and nanoseconds
  // are kept apart so that every year from 0000 to 9999 fits.
  std::chrono::sys_seconds seconds{};
  int32_t nanos = 0;
  // The zone offset the time was written with, in seconds east of UTC.
  int offsetSeconds = 0;

  static Time Now();  // the current instant in the local time zone
  bool operator==(const Time&) const = default;
};

std::string FormatRFC3339(const Time& t);
// nullopt when `text` is not RFC 3339 (date, "T" or "t", time, optional
// fraction, "Z"/"z" or a numeric offset).
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace korvale
