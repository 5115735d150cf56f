/*
 * Turns text into date-times and back, following caller-given patterns, regional settings or,
 * through the SQLStr calls, SQL literals. The readers cut the text at separators, convert the
 * pieces to numbers, put them in year, month, day or hour order and let TryEncodeDate or
 * TryEncodeTime build the value; the Try helpers here report failure as false, which the parsing
 * functions raise as a convert error. Writing goes through DateTimeFormatter, which walks a
 * pattern field by field. The buffer functions at the end work in place, so the result overwrites
 * its source, and they report convert errors as false.
 */
#include "engine/core/date_text.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/convert_error.h"
#include "engine/core/data_types.h"
#include "engine/core/number_text.h"
#include "platform/byte_codec.h"

namespace vizara {
namespace {

constexpr std::string_view kInvalidDate = "'%s' is not a valid date";
constexpr std::string_view kInvalidTime = "'%s' is not a valid time";
constexpr std::string_view kInvalidDateTime = "'%s' is not a valid date and time";

// Changes ASCII letters only, whatever the process locale; other bytes pass unchanged and so must
// match exactly in the comparisons built on this.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Control characters such as tabs count as blanks too. The unsigned cast keeps bytes above 127
// from turning negative where char is signed, which would strip them as blanks.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  }
  return true;
}

size_t FindNoCase(std::string_view text, std::string_view marker) {
  // An empty marker would otherwise match at position 0 of every text.
  if (marker.empty()) return std::string_view::npos;
  for (size_t i = 0; i + marker.size() <= text.size(); ++i) {
    if (StartsWithNoCase(text.substr(i), marker)) return i;
  }
  return std::string_view::npos;
}

// Cuts the piece before the next separator off `rest`; without one the piece is all of
// it.
std::string_view CutPiece(std::string_view& rest, char separator) {
  // A zero separator stands for "none", so the piece is the whole text. A separator at the very
  // end leaves the rest empty, just as a missing one does.
  size_t at = separator == '\0' ? std::string_view::npos : rest.find(separator);
  std::string_view piece = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return piece;
}

// Pads but never cuts: 7 at width 2 gives "07", while 123 stays "123".
std::string Padded(int64_t value, size_t width) {
  std::string s = std::to_string(value);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

template <typename Fn>
bool Converts(Fn&& fn) {
  // Only a convert error becomes false; any other exception passes through to the caller.
  try {
    fn();
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

// Stops at the first zero byte or at the buffer's end, so unterminated text is read without
// overrunning. The view points into the buffer and changes when the buffer is written.
std::string_view BufferText(std::span<const uint8_t> buffer) {
  const char* p = reinterpret_cast<const char*>(buffer.data());
  size_t len = 0;
  while (len < buffer.size() && p[len] != '\0') ++len;
  return std::string_view(p, len);
}

// Must agree with what StoreDateTime writes: a float64 for a timestamp, an int32 for a date or a
// time.
size_t StoredSize(uint8_t type) { return type == kTypeTimestamp ? 8 : 4; }

bool IsDateTimeType(uint8_t type) {
  return type == kTypeDate || type == kTypeTime || type == kTypeTimestamp;
}

// A date keeps only the stamp's day number, a time only its time part, and a timestamp both as one
// count of milliseconds. The size is not checked here; the caller compares it with StoredSize
// first.
void StoreDateTime(std::span<uint8_t> buffer, uint8_t type, TDateTime value) {
  TTimeStamp stamp = DateTimeToTimeStamp(value);
  if (type == kTypeDate) {
    PutI32(buffer.data(), stamp.Date);
  } else if (type == kTypeTime) {
    PutI32(buffer.data(), stamp.Time);
  } else {
    PutF64(buffer.data(), TimeStampToMSecs(stamp));
  }
}

// Reads the text at the buffer's start with `read` and stores the result; on failure
// stores date-time 0.
template <typename Read>
bool ReplaceTextByDateTime(std::span<uint8_t> buffer, uint8_t type, Read&& read) {
  // Other types count as success and their bytes stay untouched, so a caller can pass every column
  // through.
  if (!IsDateTimeType(type)) return true;
  // This failure writes nothing, unlike a failed conversion, because even the zero value would not
  // fit.
  if (buffer.size() < StoredSize(type)) return false;
  std::string text(BufferText(buffer));
  // The text is fully read before the store begins, so a convert error from reading leaves the
  // buffer as it was until the zero date-time replaces it.
  bool ok = Converts([&] { StoreDateTime(buffer, type, read(text)); });
  if (!ok) StoreDateTime(buffer, type, 0.0);
  return ok;
}

// Knows the same three spellings as AppendAmPm. The two must stay in step, or the hour would be
// shown in one clock and the marker in the other.
bool IsAmPmAt(std::string_view format, size_t i) {
  std::string_view rest = format.substr(i);
  return StartsWithNoCase(rest, "am/pm") || StartsWithNoCase(rest, "a/p") ||
         StartsWithNoCase(rest, "ampm");
}

// Whether an hour field at `from` shows 12-hour time: an AM/PM field follows before
// the next hour field.
bool TwelveHourAfter(std::string_view format, size_t from) {
  // For "hh:nn am/pm" the scan from the colon finds the marker and gives true; for "hh:nn hh
  // am/pm" the first hour field meets the second one and gives false. Quoted text is jumped over
  // so that its letters do not count as fields, and an unclosed quote makes the rest literal.
  for (size_t i = from; i < format.size(); ++i) {
    char c = format[i];
    if (c == '"' || c == '\'') {
      size_t close = format.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (Upper(c) == 'H') {
      return false;
    } else if (Upper(c) == 'A' && IsAmPmAt(format, i)) {
      return true;
    }
  }
  return false;
}

// Splits the value into its parts once, then Append adds the fields of a pattern to one output
// text. Patterns named by other patterns go through Append again and add to the same text.
class DateTimeFormatter {
 public:
  DateTimeFormatter(TDateTime value, const LocaleFormatSettings& settings)
      : value_(value), settings_(settings) {
    DecodeDate(value, year_, month_, day_);
    DecodeTime(value, hour_, minute_, second_, msec_);
  }

  void Append(std::string_view format, int depth) {
    // Patterns that name patterns cannot nest without end in the settings.
    if (depth > 2) return;
    // Kept per call, so a nested pattern does not take its first "m" for minutes because of an
    // hour field outside it.
    char lastLetter = '\0';
    size_t i = 0;
    while (i < format.size()) {
      char c = format[i];
      char token = Upper(c);
      size_t run = 1;
      while (i + run < format.size() && Upper(format[i + run]) == token) ++run;
      if (token >= 'A' && token <= 'Z') {
        // An "m" run means minutes when the last letter field was an hour; separators and quoted
        // text in between do not matter. In "hh:mm dd/mm" the first "mm" is minutes and the
        // second, coming after "dd", is the month.
        if (token == 'M' && lastLetter == 'H') token = 'N';
        lastLetter = token;
      }
      switch (token) {
        case '"':
        case '\'': {
          // An unclosed quote takes the rest of the pattern as literal text. The index then lands
          // one past the end, which simply ends the loop.
          size_t close = format.find(c, i + 1);
          if (close == std::string_view::npos) close = format.size();
          out_.append(format.substr(i + 1, close - i - 1));
          i = close + 1;
          continue;
        }
        case 'Y':
          // Up to two letters show the last two digits, so 2005 gives "05"; three or more show at
          // least four digits.
          out_ += run <= 2 ? Padded(year_ % 100, 2) : Padded(year_, 4);
          break;
        case 'M':
          if (run == 1) out_ += std::to_string(month_);
          else if (run == 2) out_ += Padded(month_, 2);
          else if (run == 3) out_ += Name(settings_.MonthAbbreviations, month_ - 1);
          else out_ += Name(settings_.MonthNames, month_ - 1);
          break;
        case 'D':
          // One or two letters give the day number, three or four its name. Five stand for the
          // whole short date pattern and six or more for the long one, each one level deeper.
          if (run == 1) out_ += std::to_string(day_);
          else if (run == 2) out_ += Padded(day_, 2);
          else if (run == 3) out_ += Name(settings_.DayAbbreviations, DayOfWeek(value_) - 1);
          else if (run == 4) out_ += Name(settings_.DayNames, DayOfWeek(value_) - 1);
          else if (run == 5) Append(settings_.ShortDatePattern, depth + 1);
          else Append(settings_.LongDatePattern, depth + 1);
          break;
        case 'H': {
          int h = hour_;
          // Maps 0 to 12, 12 to 12 and 13 to 1. The search starts behind this field's run, since
          // its own letters would end it at once.
          if (TwelveHourAfter(format, i + run)) h = h % 12 == 0 ? 12 : h % 12;
          out_ += run == 1 ? std::to_string(h) : Padded(h, 2);
          break;
        }
        case 'N':
          // A minute field is at most two letters long; a longer "m" run after an hour
          // field still shows the minutes once per two letters.
          out_ += run == 1 ? std::to_string(minute_) : Padded(minute_, 2);
          break;
        case 'S':
          out_ += run == 1 ? std::to_string(second_) : Padded(second_, 2);
          break;
        case 'Z':
          // Seven milliseconds show as "7" with one or two letters and as "007" with three or
          // more.
          out_ += run < 3 ? std::to_string(msec_) : Padded(msec_, 3);
          break;
        case 'T':
          Append(run == 1 ? settings_.ShortTimePattern : settings_.LongTimePattern, depth + 1);
          break;
        case 'C':
          Append(settings_.ShortDatePattern, depth + 1);
          // At exactly midnight the general format shows the date alone.
          if (hour_ != 0 || minute_ != 0 || second_ != 0 || msec_ != 0) {
            out_ += ' ';
            Append(settings_.LongTimePattern, depth + 1);
          }
          break;
        case 'A':
          // The marker spells several different letters, so its length comes from AppendAmPm and
          // replaces the run of equal letters.
          run = AppendAmPm(format.substr(i));
          break;
        case '/':
          out_ += settings_.DateChar;
          // Repeated separators are handled one at a time, so "//" gives two date separators.
          run = 1;
          break;
        case ':':
          out_ += settings_.TimeChar;
          run = 1;
          break;
        default:
          out_.append(format.substr(i, run));
          break;
      }
      i += run;
    }
  }

  const std::string& Text() const { return out_; }

 private:
  template <size_t N>
  static std::string Name(const std::array<std::string, N>& names, int index) {
    // An index outside the table gives an empty text instead of reading past the array.
    return index >= 0 && index < static_cast<int>(N) ? names[static_cast<size_t>(index)]
                                                      : std::string();
  }

  // Appends an AM/PM field at the start of `rest` and gives its length; a lone "a" is
  // a literal letter.
  size_t AppendAmPm(std::string_view rest) {
    bool afternoon = hour_ >= 12;
    if (StartsWithNoCase(rest, "am/pm")) {
      // The marker is copied from the pattern itself, which keeps its case: "AM/PM" gives "PM" and
      // "am/pm" gives "pm". Only "ampm" uses the regional texts.
      std::string_view part = afternoon ? rest.substr(3, 2) : rest.substr(0, 2);
      out_.append(part);
      return 5;
    }
    if (StartsWithNoCase(rest, "a/p")) {
      out_ += afternoon ? rest[2] : rest[0];
      return 3;
    }
    if (StartsWithNoCase(rest, "ampm")) {
      out_ += afternoon ? settings_.AfternoonText : settings_.MorningText;
      return 4;
    }
    out_ += rest[0];
    return 1;
  }

  TDateTime value_;
  // Held by reference, so the settings must outlive the formatter.
  const LocaleFormatSettings& settings_;
  int32_t year_ = 0;
  int month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0, msec_ = 0;
  std::string out_;
};

// Regional time: [marker] h[:n[:s[.z]]] [marker].
bool TryRegionalTime(std::string_view text, const LocaleFormatSettings& settings,
                     TDateTime& value) {
  std::string work(TrimBlanks(text));
  int offset = -1;  // no marker
  // Takes at most one marker, and only at the start or end of the text. Once one is taken the
  // later calls do nothing, so the regional texts go before plain AM and PM.
  auto takeMarker = [&](std::string_view marker, int markerOffset) {
    if (offset >= 0 || marker.empty()) return;
    size_t at = FindNoCase(work, marker);
    if (at == std::string::npos) return;
    if (at != 0 && at + marker.size() != work.size()) return;
    work.erase(at, marker.size());
    offset = markerOffset;
  };
  takeMarker(settings.MorningText, 0);
  takeMarker(settings.AfternoonText, 12);
  takeMarker("AM", 0);
  takeMarker("PM", 12);
  std::string_view rest = TrimBlanks(work);
  if (rest.empty()) return false;

  int64_t parts[4] = {0, 0, 0, 0};
  std::string_view hourPiece = CutPiece(rest, settings.TimeChar);
  if (!TryTextToInt64(hourPiece, parts[0])) return false;
  // The hour piece is shorter than the whole text exactly when a separator was cut off. A bare
  // number is refused as a time unless a marker came with it: "10" fails, "10 pm" is read as
  // 22:00.
  bool hasMinutes = hourPiece.size() != TrimBlanks(work).size();
  if (!hasMinutes && offset < 0) return false;
  if (hasMinutes) {
    if (!TryTextToInt64(CutPiece(rest, settings.TimeChar), parts[1])) return false;
    if (!rest.empty()) {
      std::string_view seconds = rest;
      size_t point = seconds.find(settings.DecimalChar);
      if (!TryTextToInt64(seconds.substr(0, point), parts[2])) return false;
      // The digits after the decimal character are a plain count of milliseconds, not a fraction:
      // "1.5" is one second and 5 milliseconds.
      if (point != std::string_view::npos && !TryTextToInt64(seconds.substr(point + 1), parts[3])) {
        return false;
      }
    }
  }
  if (offset >= 0) {
    // With a marker the hour must be 1 to 12. Taking 12 as 0 before adding the offset makes 12 am
    // 0, 12 pm 12 and 3 pm 15.
    if (parts[0] < 1 || parts[0] > 12) return false;
    if (parts[0] == 12) parts[0] = 0;
    parts[0] += offset;
  }
  return TryEncodeTime(parts[0], parts[1], parts[2], parts[3], value);
}

// Regional date: two or three numbers in the order of the short date pattern.
bool TryRegionalDate(std::string_view text, const LocaleFormatSettings& settings,
                     TDateTime& value) {
  std::string_view rest = TrimBlanks(text);
  if (rest.empty()) return false;
  // Only the first date letter of the pattern decides the order; month first is used when it has
  // none.
  char order = 'M';
  for (char c : settings.ShortDatePattern) {
    char u = Upper(c);
    if (u == 'D' || u == 'M' || u == 'Y') {
      order = u;
      break;
    }
  }
  std::vector<std::string_view> pieces;
  while (!rest.empty() && pieces.size() < 3) pieces.push_back(CutPiece(rest, settings.DateChar));
  // Text left after three pieces, or fewer than two numbers, is no date.
  if (!rest.empty() || pieces.size() < 2) return false;
  int64_t n[3] = {0, 0, 0};
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!TryTextToInt64(pieces[i], n[i])) return false;
  }
  // With only two numbers the year is the current one, and a pattern that starts with the year
  // reads them as month and day.
  int32_t current = CurrentYear();
  int64_t y = current, m = 0, d = 0;
  std::string_view yearPiece;
  if (pieces.size() == 3) {
    if (order == 'Y') {
      y = n[0], m = n[1], d = n[2];
      yearPiece = pieces[0];
    } else if (order == 'D') {
      d = n[0], m = n[1], y = n[2];
      yearPiece = pieces[2];
    } else {
      m = n[0], d = n[1], y = n[2];
      yearPiece = pieces[2];
    }
  } else if (order == 'D') {
    d = n[0], m = n[1];
  } else {
    m = n[0], d = n[1];
  }
  // The length of the text decides, not its value: "24" gets a century while "0024" stays the year
  // 24. With two numbers the piece is empty and the current year is kept.
  if (!yearPiece.empty() && TrimBlanks(yearPiece).size() <= 2) {
    y = ExpandTwoDigitYear(y, settings.TwoDigitYearCenturyWindow, current);
  }
  return TryEncodeDate(y, m, d, value);
}

}  // namespace

int64_t ExpandTwoDigitYear(int64_t twoDigitYear, int32_t window, int32_t currentYear) {
  // The window sets the earliest year of the hundred that two digits can mean. In 2024 with window
  // 50 the pivot is 1974: 80 becomes 1980, and 30 becomes 1930, which lies before the pivot and so
  // moves to 2030. Window 0 stays in the current century.
  int64_t pivot = static_cast<int64_t>(currentYear) - window;
  int64_t year = pivot / 100 * 100 + twoDigitYear;
  if (window != 0 && year < pivot) year += 100;
  return year;
}

TDateTime ParseDateWithFormat(std::string_view text, std::string_view dateFormat,
                              const LocaleFormatSettings& settings) {
  // Fields are noted in order of first appearance, a run of one letter counting once, and the
  // first other non-blank character is the separator. "dd.mm.yyyy" gives D, M, Y and a dot, so
  // "05.03.24" is read as 5 March with a short year.
  char order[3] = {0, 0, 0};
  int entries = 0;
  char separator = '\0';
  char last = '\0';
  for (char c : dateFormat) {
    char u = Upper(c);
    if (u == 'D' || u == 'M' || u == 'Y') {
      if (u != last && entries < 3) order[entries++] = u;
      last = u;
    } else if (c != ' ' && separator == '\0') {
      separator = c;
    }
  }
  int64_t day = 0, month = 0, year = 0;
  bool yearShort = false;
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    // The last piece is all that remains, so surplus text reaches the number conversion instead of
    // being dropped.
    std::string_view piece = i < 2 ? CutPiece(rest, separator) : rest;
    int64_t number = 0;
    if (!TryTextToInt64(piece, number)) RaiseConvertError(kInvalidDate, text);
    if (order[i] == 'D') day = number;
    if (order[i] == 'M') month = number;
    if (order[i] == 'Y') {
      year = number;
      yearShort = piece.size() <= 2;
    }
  }
  if (yearShort) {
    year = ExpandTwoDigitYear(year, settings.TwoDigitYearCenturyWindow, CurrentYear());
  }
  TDateTime value = 0;
  if (!TryEncodeDate(year, month, day, value)) RaiseConvertError(kInvalidDate, text);
  return value;
}

TDateTime ParseTimeWithFormat(std::string_view text, std::string_view timeFormat) {
  char order[4] = {0, 0, 0, 0};
  int entries = 0;
  char separator = '\0';
  char last = '\0';
  bool twelveHour = false;
  for (size_t i = 0; i < timeFormat.size(); ++i) {
    char c = timeFormat[i];
    char u = Upper(c);
    if ((u == 'A' || u == 'P') && i + 1 < timeFormat.size() && Upper(timeFormat[i + 1]) == 'M') {
      twelveHour = true;
      ++i;  // the "M" of the marker is no minute field
      continue;
    }
    if (u == 'H' || u == 'M' || u == 'S' || u == 'Z') {
      if (u != last && entries < 4) order[entries++] = u;
      last = u;
    } else if (c != ' ' && separator == '\0') {
      separator = c;
    }
  }

  int64_t parts[4] = {0, 0, 0, 0};  // hours, minutes, seconds, milliseconds
  // Stays -1 while no marker has been found in the text, which differs from 0 for AM.
  int offset = -1;
  std::string_view rest = text;
  // Ends when the text does, so trailing fields may be absent and stay 0.
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    std::string_view piece;
    // The dot cuts only once the pattern's separator no longer occurs in the rest. With
    // "hh:mm:ss.zzz", "10:20:30.250" is cut at both colons first, and then "30.250" splits into
    // seconds and milliseconds.
    bool hasSeparator = separator != '\0' && rest.find(separator) != std::string_view::npos;
    if (!hasSeparator && rest.find('.') != std::string_view::npos) {
      piece = CutPiece(rest, '.');
    } else {
      piece = CutPiece(rest, separator);
    }
    std::string work(piece);
    // The marker may sit in any piece: in "03:15 PM" it comes with the minutes, so it is removed
    // and the blanks trimmed before the number is read.
    if (twelveHour) {
      size_t at = FindNoCase(work, "AM");
      int markerOffset = 0;
      if (at == std::string::npos) {
        at = FindNoCase(work, "PM");
        markerOffset = 12;
      }
      if (at != std::string::npos) {
        offset = markerOffset;
        work.erase(at, 2);
        work = std::string(TrimBlanks(work));
      }
    }
    int64_t number = 0;
    if (!TryTextToInt64(work, number)) RaiseConvertError(kInvalidTime, text);
    switch (order[i]) {
      case 'H': parts[0] = number; break;
      case 'M': parts[1] = number; break;
      case 'S': parts[2] = number; break;
      case 'Z': parts[3] = number; break;
      default: break;
    }
  }
  if (twelveHour) {
    // 12 AM is midnight and 12 PM noon; the other hours take the afternoon offset.
    if (parts[0] == 12) {
      // A 12 without a marker also becomes midnight, while other hours without one stay as
      // written.
      if (offset != 12) parts[0] = 0;
    } else if (offset > 0) {
      parts[0] += offset;
    }
  }
  TDateTime value = 0;
  if (!TryEncodeTime(parts[0], parts[1], parts[2], parts[3], value)) {
    RaiseConvertError(kInvalidTime, text);
  }
  return value;
}

TDateTime ParseTimestampWithFormats(std::string_view text, std::string_view dateFormat,
                                    std::string_view timeFormat,
                                    const LocaleFormatSettings& settings) {
  // Splits at the first blank, so the date part cannot hold one but the time part can, as before a
  // PM marker. A part that fails raises its own date or time message.
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos || dateFormat.empty() || timeFormat.empty()) {
    RaiseConvertError(kInvalidDateTime, text);
  }
  TDateTime date = ParseDateWithFormat(text.substr(0, blank), dateFormat, settings);
  TDateTime time = ParseTimeWithFormat(text.substr(blank + 1), timeFormat);
  return ComposeDateTime(date, time);
}

std::string FormatDateTime(std::string_view format, TDateTime value,
                           const LocaleFormatSettings& settings) {
  DateTimeFormatter formatter(value, settings);
  formatter.Append(format.empty() ? std::string_view("c") : format, 0);
  return formatter.Text();
}

TDateTime RegionalStrToDate(std::string_view text, const LocaleFormatSettings& settings) {
  TDateTime value = 0;
  if (!TryRegionalDate(text, settings, value)) RaiseConvertError(kInvalidDate, text);
  return value;
}

TDateTime RegionalStrToTime(std::string_view text, const LocaleFormatSettings& settings) {
  TDateTime value = 0;
  if (!TryRegionalTime(text, settings, value)) RaiseConvertError(kInvalidTime, text);
  return value;
}

TDateTime RegionalStrToDateTime(std::string_view text, const LocaleFormatSettings& settings) {
  std::string_view trimmed = TrimBlanks(text);
  TDateTime date = 0, time = 0;
  size_t blank = trimmed.find(' ');
  // The split reading goes first, then the whole text as a date, then as a time. With "/" between
  // date parts, "10:30 PM" fails as date plus time because "10:30" is no date, and the last
  // attempt reads it as 22:30.
  if (blank != std::string_view::npos && TryRegionalDate(trimmed.substr(0, blank), settings, date) &&
      TryRegionalTime(trimmed.substr(blank + 1), settings, time)) {
    return ComposeDateTime(date, time);
  }
  if (TryRegionalDate(trimmed, settings, date)) return date;
  if (TryRegionalTime(trimmed, settings, time)) return time;
  RaiseConvertError(kInvalidDateTime, text);
}

bool IsValidRegionalDateStr(std::string_view text, const LocaleFormatSettings& settings) {
  // Runs the raising conversion and drops its value, so the check accepts exactly what the
  // conversion accepts.
  return Converts([&] { RegionalStrToDate(text, settings); });
}

bool IsValidRegionalTimeStr(std::string_view text, const LocaleFormatSettings& settings) {
  return Converts([&] { RegionalStrToTime(text, settings); });
}

bool IsValidRegionalDateTimeStr(std::string_view text, const LocaleFormatSettings& settings) {
  return Converts([&] { RegionalStrToDateTime(text, settings); });
}

// The buffer holds the literal's text on entry and the stored value on success.
bool ConvertDateTimeLiteral(std::span<uint8_t> buffer, uint8_t type) {
  return ReplaceTextByDateTime(buffer, type, [type](const std::string& text) {
    if (type == kTypeDate) return SQLStrToDate(text);
    if (type == kTypeTime) return SQLStrToTime(text);
    return SQLStrToTimestamp(text);
  });
}

bool ParseImportDateTime(std::span<uint8_t> buffer, uint8_t type, std::string_view dateFormat,
                         std::string_view timeFormat, const LocaleFormatSettings& settings) {
  // Only the formats that the type needs are used; a timestamp needs both and fails if either is
  // empty.
  return ReplaceTextByDateTime(buffer, type, [&](const std::string& text) {
    if (type == kTypeDate) return ParseDateWithFormat(text, dateFormat, settings);
    if (type == kTypeTime) return ParseTimeWithFormat(text, timeFormat);
    return ParseTimestampWithFormats(text, dateFormat, timeFormat, settings);
  });
}

bool FormatExportDateTime(std::span<uint8_t> buffer, uint8_t type, std::string_view dateFormat,
                          std::string_view timeFormat, const LocaleFormatSettings& settings) {
  if (!IsDateTimeType(type)) return true;
  // The failure path below writes one byte, so there must be room for it.
  if (buffer.empty()) return false;
  std::string text;
  // The size is tested before the conversion, so a stored value is never read past the buffer's
  // end.
  bool ok = buffer.size() >= StoredSize(type) && Converts([&] {
    TDateTime value = 0;
    std::string format;
    if (type == kTypeDate) {
      value = TimeStampToDateTime({0, GetI32(buffer.data())});
      format = dateFormat;
    } else if (type == kTypeTime) {
      // A stored time has no day, so kDateDelta fills the stamp's day part.
      value = TimeStampToDateTime({GetI32(buffer.data()), kDateDelta});
      format = timeFormat;
    } else {
      value = TimeStampToDateTime(MSecsToTimeStamp(GetF64(buffer.data())));
      format = std::string(dateFormat) + " " + std::string(timeFormat);
    }
    text = FormatDateTime(format, value, settings);
  });
  // The terminating zero needs a byte of its own: a ten-character date takes a buffer of eleven. A
  // longer text is refused, not cut.
  if (ok && text.size() + 1 > buffer.size()) ok = false;
  if (!ok) {
    // Failure leaves an empty text, so the stored value is no longer intact afterwards.
    buffer[0] = 0;
    return false;
  }
  std::memcpy(buffer.data(), text.data(), text.size());
  buffer[text.size()] = 0;
  return true;
}

}  // namespace vizara
