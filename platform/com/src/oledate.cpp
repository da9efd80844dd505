// OLE dates: days since 30.12.1899 in the proleptic Gregorian calendar, the
// fraction giving the time of day. For values below zero the integer part
// counts days backwards while the fraction still runs forwards from midnight,
// so -1.25 is 29.12.1899 06:00 and -0.25 is 30.12.1899 06:00, as on the
// original platform.

#include "com/oledate.h"

#include <cmath>
#include <ctime>

namespace {

constexpr long long kSecondsPerDay = 86400;

// Day number of a civil date counted from 01.03.0000 (proleptic Gregorian),
// from the 400-year cycle of 146097 days.
long long DaysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;                                     // [0, 399]
  long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;             // [0, 146096]
  return era * 146097 + doe;
}

void CivilFromDays(long long z, int* year, int* month, int* day) {
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = m;
  *day = d;
}

const long long kEpoch = DaysFromCivil(1899, 12, 30);
constexpr long long kFirstDay = static_cast<long long>(kMinDate);  // 01.01.0100
constexpr long long kLastDay = static_cast<long long>(kMaxDate);   // 31.12.9999

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool IsValidCalendarDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  return day <= kDays[month - 1] + (month == 2 && IsLeap(year));
}

bool DateFromParts(const DateParts& p, DATE* out) {
  if (!IsValidCalendarDate(p.year, p.month, p.day) || p.year < 100) return false;
  if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 || p.second > 59) return false;
  long long days = DaysFromCivil(p.year, p.month, p.day) - kEpoch;
  double time = static_cast<double>(p.hour * 3600 + p.minute * 60 + p.second) / kSecondsPerDay;
  *out = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
  return true;
}

bool PartsFromDate(DATE d, DateParts* out) {
  // Any value whose day lies in 01.01.0100 .. 31.12.9999 counts, whatever
  // its time (kMinDate is the first midnight; -657434.5 is 01.01.0100 12:00).
  if (!std::isfinite(d) || d <= double(kFirstDay - 1) || d >= double(kLastDay + 1)) return false;
  double whole = std::trunc(d);
  auto day = static_cast<long long>(whole);
  long long seconds = std::llround(std::fabs(d - whole) * kSecondsPerDay);
  if (seconds >= kSecondsPerDay) {  // rounded up to the next midnight
    if (day < kLastDay) {
      ++day;
      seconds = 0;
    } else {
      seconds = kSecondsPerDay - 1;
    }
  }
  if (day < kFirstDay || day > kLastDay) return false;
  CivilFromDays(day + kEpoch, &out->year, &out->month, &out->day);
  out->hour = static_cast<int>(seconds / 3600);
  out->minute = static_cast<int>(seconds / 60 % 60);
  out->second = static_cast<int>(seconds % 60);
  return true;
}

DATE DateNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  DateParts p;
  p.year = local.tm_year + 1900;
  p.month = local.tm_mon + 1;
  p.day = local.tm_mday;
  p.hour = local.tm_hour;
  p.minute = local.tm_min;
  p.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  DATE d = 0;
  DateFromParts(p, &d);
  return d;
}
