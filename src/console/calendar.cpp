// DOS packed date/time and UnixTime (local seconds since 1970, every year
// divisible by 4 a leap year: true for all dates a 32-bit UnixTime reaches).
#include "console/calendar.h"

namespace vn {
namespace {

constexpr int32_t kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr int32_t kSecondsPerDay = 86400;
// 1980-01-01 00:00:00, the first DOS date.
constexpr UnixTime kDosEpoch = (10 * 365 + 2) * kSecondsPerDay;
constexpr uint32_t kFirstDosDate = (1u << 5 | 1u) << 16;

bool IsLeap(int32_t year) { return year % 4 == 0; }

int32_t DaysBeforeMonth(int32_t year, int32_t month) {
  return kDaysBefore[month - 1] + (IsLeap(year) && month > 2 ? 1 : 0);
}

uint32_t Pack(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
              int32_t second) {
  uint32_t date = static_cast<uint32_t>((year - 1980) * 512 + month * 32 + day);
  uint32_t time = static_cast<uint32_t>(hour * 2048 + minute * 32 + second / 2);
  return date << 16 | time;
}

// A two-digit part of an MM-DD-YY text; a part that is no number is 0.
int32_t TwoDigits(const std::string& text, size_t at) {
  if (text.size() < at + 2) return 0;
  char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
  return (a - '0') * 10 + (b - '0');
}

// Days since 1980-01-01 of an MM-DD-YY text. Two-digit years below 80 are
// 20YY (DOS dates start in 1980), so a measurement across 99 -> 00 counts
// forward; leap days count, so a stopwatch across February 29 is right.
int32_t DayNumber(const std::string& text) {
  int32_t month = TwoDigits(text, 0);
  int32_t day = TwoDigits(text, 3);
  int32_t yy = TwoDigits(text, 6);
  int32_t years = yy >= 80 ? yy - 80 : yy + 20;
  if (month < 1 || month > 12) month = 1;
  return years * 365 + (years + 3) / 4 + DaysBeforeMonth(1980 + years, month) + day;
}

}  // namespace

UnixTime UnixFromDos(uint32_t packed) {
  int32_t year = static_cast<int32_t>(packed >> 25) + 1980;
  int32_t month = static_cast<int32_t>(packed >> 21 & 0x0F);
  int32_t day = static_cast<int32_t>(packed >> 16 & 0x1F);
  int32_t hour = static_cast<int32_t>(packed >> 11 & 0x1F);
  int32_t minute = static_cast<int32_t>(packed >> 5 & 0x3F);
  int32_t second = static_cast<int32_t>(packed & 0x1F) * 2;
  // Fields no DOS date has (month 0 or 13..15) are read as the nearest month
  // rather than indexing past the table.
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  int32_t days = day - 1 + (IsLeap(year) && month > 2 ? 1 : 0);
  days += (year - 1 - 1968) / 4;  // leap years 1972 .. year-1
  // The arithmetic runs unsigned so that dates past 2038 wrap as 32 bits do.
  uint32_t t = static_cast<uint32_t>(kDaysBefore[month - 1] + (year - 1970) * 365 + days) * 86400u +
               static_cast<uint32_t>(hour * 3600 + minute * 60 + second);
  return static_cast<UnixTime>(t);
}

uint32_t DosFromUnix(UnixTime t) {
  // Times before 1980 have no DOS form; they become the first DOS date.
  if (t < kDosEpoch) return kFirstDosDate;
  int32_t rest = t - kDosEpoch;
  // Whole four-year cycles first (each starts with a leap year), then at
  // most three single years.
  constexpr int32_t kCycle = (4 * 365 + 1) * kSecondsPerDay;
  int32_t year = 1980 + 4 * (rest / kCycle);
  rest %= kCycle;
  for (;;) {
    int32_t length = (IsLeap(year) ? 366 : 365) * kSecondsPerDay;
    if (rest < length) break;
    rest -= length;
    ++year;
  }
  int32_t month = 12;
  while (DaysBeforeMonth(year, month) * kSecondsPerDay > rest) --month;
  rest -= DaysBeforeMonth(year, month) * kSecondsPerDay;
  int32_t day = rest / kSecondsPerDay + 1;
  rest %= kSecondsPerDay;
  return Pack(year, month, day, rest / 3600, rest / 60 % 60, rest % 60);
}

uint32_t PackDos(const DosClockReading& r) {
  // A clock outside the DOS range is held at its ends.
  if (r.year < 1980) return kFirstDosDate;
  if (r.year > 2107) return Pack(2107, 12, 31, 23, 59, 58);
  return Pack(r.year, r.month, r.day, r.hour, r.minute, r.second);
}

int32_t DaysBetween(const std::string& later, const std::string& earlier) {
  return DayNumber(later) - DayNumber(earlier);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t ClockCentiseconds(const DosClockReading& r) {
  const int64_t days = DaysFromCivil(r.year, r.month, r.day);
  return (((days * 24 + r.hour) * 60 + r.minute) * 60 + r.second) * 100 + r.hundredths;
}

}  // namespace vn
