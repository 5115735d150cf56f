// The regional conventions that the text forms of numbers, dates and times follow.
//
// Nothing in the engine reads the process locale: every routine that depends on
// regional conventions takes one of these records from its caller. The defaults are
// the fixed conventions of the "ANSI Standard" locale (locale id 0); the engine fills
// a record for any other locale. The SQL literal forms never take a record: they are
// the same everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vizara {

struct LocaleFormatSettings {
  std::string CurrencyText{};
  int32_t CurrencyOrder = 0;
  int32_t NegativeCurrencyOrder = 0;
  char ThousandsChar = ',';
  char DecimalChar = '.';
  int32_t CurrencyDigits = 2;
  char DateChar = '-';
  std::string ShortDatePattern = "yyyy-mm-dd";
  std::string LongDatePattern = "dddd, mmmm dd, yyyy";
  char TimeChar = ':';
  std::string MorningText = "AM";
  std::string AfternoonText = "PM";
  std::string ShortTimePattern = "hh:mm";
  std::string LongTimePattern = "hh:mm:ss";
  std::array<std::string, 12> MonthAbbreviations = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> MonthNames = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
  // Sunday first.
  std::array<std::string, 7> DayAbbreviations = {"Sun", "Mon", "Tue", "Wed",
                                                 "Thu", "Fri", "Sat"};
  std::array<std::string, 7> DayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
  // A two-digit year read from text falls into the hundred years that begin this many
  // years before the current year (0: into the current century).
  int32_t TwoDigitYearCenturyWindow = 50;
};

// The conventions of locale 0, shared and never changed.
inline const LocaleFormatSettings& DefaultFormatSettings() {
  static const LocaleFormatSettings settings{};
  return settings;
}

}  // namespace vizara
