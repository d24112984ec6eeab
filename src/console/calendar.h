// DOS packed date/time <-> UnixTime (seconds since 1970-01-01 00:00:00
// counted in local time, every year divisible by 4 a leap year).
#pragma once
#include <cstdint>
#include <string>

#include "link/clock.h"

namespace vn {

using UnixTime = int32_t;

UnixTime UnixFromDos(uint32_t packed);
// Exact inverse of UnixFromDos from 1980-01-01 00:00:00 on.
uint32_t DosFromUnix(UnixTime t);
// Packs a clock reading (seconds rounded down to even).
uint32_t PackDos(const DosClockReading& r);
// Whole days between two MM-DD-YY texts (a part that is no number is 0).
int32_t DaysBetween(const std::string& later, const std::string& earlier);
// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
// A clock reading as hundredths of a second since 1970-01-01, in 64 bits:
// what rates are timed with, across midnight and any number of days.
int64_t ClockCentiseconds(const DosClockReading& r);

}  // namespace vn
