// Dates as the object layer keeps them: a double counting days from
// 30.12.1899 00:00, the fraction giving the time of day. Before that day the
// integer part counts days backwards while the fraction still runs forwards
// (-1.25 is 29.12.1899 06:00), as on the original platform.
#pragma once

#include "com/types.h"

struct DateParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
};

// Range of the platform: 01.01.100 .. 31.12.9999.
constexpr com::DATE kMinDate = -657434.0;
constexpr com::DATE kMaxDate = 2958465.99999999;

// False when a part is out of range (month 13, 31.02, hour 24...).
bool DateFromParts(const DateParts& p, com::DATE* out);
// False when the value is outside the range or not finite. Rounds to the
// nearest second.
bool PartsFromDate(com::DATE d, DateParts* out);
bool IsValidCalendarDate(int year, int month, int day);
// The local date and time now (not UTC), at whole seconds.
com::DATE DateNow();
