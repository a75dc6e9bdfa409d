/*
 * Converts between SYSTEMTIME and OLE dates by way of day numbers counted from 1970-01-01.
 * DaysFromCivil and CivilFromDays map dates to and from those numbers, and kOleEpoch shifts them
 * so 1899-12-30 is day 0.
 */
#include "platform/win/oledate.h"

#include <cmath>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Counts years from March so the leap day ends the year. Years fall into 400-year eras of 146097
  // days, with floor division for negative years.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Subtracting this value makes 1899-12-30 day 0 and 1899-12-31 day 1.
const long long kOleEpoch = DaysFromCivil(1899, 12, 30);

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

}  // namespace

INT SystemTimeToVariantTime(LPSYSTEMTIME st, DOUBLE* out) {
  if (st == nullptr || out == nullptr) return FALSE;
  // DaysInMonth runs only after the month has passed its range check, since it indexes by wMonth -
  // 1.
  if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59)
    return FALSE;
  const long long day = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kOleEpoch;
  const double fraction = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
  *out = day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
  return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE v, LPSYSTEMTIME st) {
  // 0100-01-01 is -657434; 9999-12-31 23:59:59 lies just below 2958466.
  if (st == nullptr || !(v >= -657434.0 && v < 2958466.0)) return FALSE;
  // Truncation toward zero pairs with the sign rule above: -1.25 gives day -1 and 21600 seconds,
  // which is 06:00.
  long long day = static_cast<long long>(std::trunc(v));
  // For example, 0.99999999 rounds to 86400 seconds, which the check below turns into day 1 at
  // 00:00:00.
  long long seconds = std::llround(std::fabs(v - static_cast<double>(day)) * 86400.0);
  if (seconds >= 86400) {  // rounded up to the next midnight
    seconds -= 86400;
    ++day;
  }
  long long y;
  unsigned m, d;
  CivilFromDays(day + kOleEpoch, y, m, d);
  if (y < 100 || y > 9999) return FALSE;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  long long z = day + kOleEpoch;  // 1970-01-01 was a Thursday
  // The +7 lifts a negative remainder, and the +4 puts day 0 on Thursday: a z of -1 gives 3, a
  // Wednesday.
  st->wDayOfWeek = static_cast<WORD>(((z % 7) + 7 + 4) % 7);
  st->wHour = static_cast<WORD>(seconds / 3600);
  st->wMinute = static_cast<WORD>(seconds / 60 % 60);
  st->wSecond = static_cast<WORD>(seconds % 60);
  st->wMilliseconds = 0;
  return TRUE;
}
