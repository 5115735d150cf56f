/*
 * Compares, case-maps and converts engine text by locale id, and answers questions about a
 * locale's conventions, mostly through ICU. Locale 0 is the exception: it uses built-in
 * Windows-1252 tables and plain byte order. Any other id leads to a LocaleData record, which is
 * built once, shared between threads and not changed afterwards, and from there to collators and
 * converters that each thread opens for itself. A comparison decodes both texts to UTF-16 and
 * hands them to the collator, while case mapping needs only the record's byte tables. Each piece
 * is made on first use, so no setup call is needed. An id that cannot be used has a null record,
 * which callers see as an empty string, -2, code page 0 or unchanged text.
 */
#include "platform/locale.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vizara {
namespace {

// ---- Windows-1252 ----

// Unicode of the bytes 0x80..0x9F; the five holes keep their C1 code point, as ICU's
// converter does, so every byte round-trips.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Outside 0x80..0x9F a byte equals its code point, so 0xE9 gives U+00E9. Inside that range the
// table decides, so 0x80 gives U+20AC.
char16_t Cp1252ToUnicode(uint8_t b) {
  return (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : char16_t(b);
}

// Gives -1 for a character with no Windows-1252 byte, and callers must test for that before
// narrowing to char. The search runs the table backwards: U+0160 is found at index 10 and gives
// 0x8A.
int UnicodeToCp1252(char32_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return int(u);
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == u) return 0x80 + i;
  return -1;
}

// Both tables start as the identity, so a byte that no pair names maps to itself. Each pair fills
// one direction in each table: the small letter gets a capital and the capital gets a small
// letter.
struct AnsiCaseTables {
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};
  AnsiCaseTables() {
    for (int i = 0; i < 256; ++i) upper[i] = lower[i] = uint8_t(i);
    auto pair = [this](int big, int small) {
      upper[small] = uint8_t(big);
      lower[big] = uint8_t(small);
    };
    for (int c = 'a'; c <= 'z'; ++c) pair(c - 0x20, c);
    // Latin-1 letters; the division sign and the multiplication sign are not letters,
    // sharp s and micro sign have no single-byte capital.
    for (int c = 0xE0; c <= 0xFE; ++c)
      if (c != 0xF7) pair(c - 0x20, c);
    // These four pairs do not lie 0x20 apart or fall outside the loop above, so they are named one
    // by one.
    pair(0x8A, 0x9A);  // S caron
    pair(0x8C, 0x9C);  // OE
    pair(0x8E, 0x9E);  // Z caron
    pair(0x9F, 0xFF);  // Y diaeresis
  }
};

// A static local is initialized once, even when several threads arrive together. The tables are
// const from then on and can be read without a lock.
const AnsiCaseTables& AnsiTables() {
  static const AnsiCaseTables tables;
  return tables;
}

// ---- Locale data shared by all threads ----

// Code units standing for bytes a code page leaves undefined: private-use, so they
// stay distinct from each other and from real characters.
constexpr char16_t kUndefinedBase = 0xF000;

// What is known about one locale id. BuildLocaleData fills it completely before it is published,
// and later readers get it as const, which is what lets threads share it without a lock.
struct LocaleData {
  std::string icuName;  // with keywords, for the collator
  std::string caseLocale;  // language and region only, for case mapping
  uint16_t codePage = 0;
  // Chooses the decoding path: false means the toUnicode table, true means a per-thread ICU
  // converter. When it is true, toUnicode stays all zero and must not be read.
  bool doubleByte = false;
  std::array<char16_t, 256> toUnicode{};  // single-byte code pages only
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};
};

// The primary language usually settles the code page. The sub-language is consulted only where one
// primary id covers several scripts: 0x0804 has primary 0x04 and sub 2 and gives 936, while 0x0404
// has sub 1 and gives 950. Languages not listed fall to 1252.
uint16_t CodePageFor(LocaleId locale) {
  const uint16_t lang = LanguageIdOf(locale);
  const uint16_t primary = PrimaryLanguageId(lang);
  const uint16_t sub = SubLanguageId(lang);
  switch (primary) {
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24:
      return 1250;
    case 0x1A:  // Croatian, Serbian and Bosnian share the primary id
      return (sub == 3 || sub == 7 || sub == 8 || sub == 10 || sub == 12) ? 1251 : 1250;
    case 0x02: case 0x19: case 0x22: case 0x23: case 0x28: case 0x2F: case 0x3F:
    case 0x40: case 0x44: case 0x50: case 0x6D: case 0x85:
      return 1251;
    case 0x08: return 1253;
    case 0x1F: return 1254;
    case 0x2C: case 0x43:  // Azeri and Uzbek: Latin script or Cyrillic
      return sub == 2 ? 1251 : 1254;
    case 0x0D: return 1255;
    case 0x01: case 0x20: case 0x29: return 1256;
    case 0x25: case 0x26: case 0x27: return 1257;
    case 0x2A: return 1258;
    case 0x1E: return 874;
    case 0x11: return 932;
    case 0x12: return 949;
    case 0x04: return (sub == 2 || sub == 4) ? 936 : 950;
    default: return 1252;
  }
}

// Meaningful only for a byte that starts a character, since trail bytes can have the same values;
// callers therefore have to walk the text from its beginning. Code page 932 has a gap at
// 0xA0..0xDF, where bytes are whole characters by themselves. The other double-byte pages use one
// unbroken range.
bool IsLeadByte(uint16_t codePage, uint8_t b) {
  if (codePage == 932) return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  return b >= 0x81 && b <= 0xFE;
}

std::string ConverterName(uint16_t codePage) { return "windows-" + std::to_string(codePage); }

// Derives the byte-to-byte tables by decoding a byte, mapping it with ICU and looking the result
// up in the same code page. A byte keeps its identity entry whenever that round trip fails. In
// 1252, for example, the micro sign's capital is U+039C, which the page lacks, so the byte stays
// as it is.
void BuildCaseTables(LocaleData& data) {
  for (int i = 0; i < 256; ++i) data.upper[i] = data.lower[i] = uint8_t(i);
  if (data.doubleByte) {
    // Only the single-byte letters; the walk over the text keeps trail bytes untouched.
    for (int c = 'a'; c <= 'z'; ++c) {
      data.upper[c] = uint8_t(c - 0x20);
      data.lower[c - 0x20] = uint8_t(c);
    }
    return;
  }
  std::unordered_map<char16_t, uint8_t> fromUnicode;
  // Counts down so that the lowest byte is written last and wins if two bytes decode to the same
  // character.
  for (int i = 255; i >= 0; --i) fromUnicode[data.toUnicode[i]] = uint8_t(i);
  for (int i = 0; i < 256; ++i) {
    const char16_t source = data.toUnicode[i];
    if (source >= kUndefinedBase && source <= kUndefinedBase + 0xFF) continue;
    for (int upper = 0; upper < 2; ++upper) {
      UChar out[8];
      UErrorCode status = U_ZERO_ERROR;
      const UChar in = source;
      // The locale takes part because case rules differ by language: in Turkish the capital of "i"
      // is U+0130, which code page 1254 holds, and not "I".
      const int32_t n = upper ? u_strToUpper(out, 8, &in, 1, data.caseLocale.c_str(), &status)
                              : u_strToLower(out, 8, &in, 1, data.caseLocale.c_str(), &status);
      if (U_FAILURE(status) || n != 1) continue;  // a longer form would change the length
      auto it = fromUnicode.find(out[0]);
      if (it == fromUnicode.end()) continue;  // leaves the code page
      (upper ? data.upper : data.lower)[i] = it->second;
    }
  }
}

// Returns null for an id that cannot be served completely, so a non-null record means the name, a
// collator and the converter were all obtainable at this moment. The steps run from cheap to
// costly, and the case tables come last because they read toUnicode, doubleByte and caseLocale.
std::unique_ptr<LocaleData> BuildLocaleData(LocaleId locale) {
  if (locale == 0 || PrimaryLanguageId(LanguageIdOf(locale)) == 0) return nullptr;
  char name[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getLocaleForLCID(locale, name, sizeof name, &status);
  // A length equal to the buffer size would mean a name without its terminator, and the calls
  // below need a terminated string.
  if (U_FAILURE(status) || n <= 0 || n >= int32_t(sizeof name)) return nullptr;
  // ICU answers an unknown sort id with the bare language; only an exact round trip
  // names the requested locale.
  if (uloc_getLCID(name) != locale) return nullptr;
  status = U_ZERO_ERROR;
  // Opened only to learn whether a collator exists for this name. The ones used for comparing are
  // opened per thread in ThreadEntry.
  UCollator* probe = ucol_open(name, &status);
  if (U_FAILURE(status) || probe == nullptr) return nullptr;
  ucol_close(probe);

  auto data = std::make_unique<LocaleData>();
  data->icuName = name;
  char base[ULOC_FULLNAME_CAPACITY];
  status = U_ZERO_ERROR;
  // Dropping the keywords leaves the plain language and region for case mapping and formatting. If
  // that fails, the full name serves instead.
  uloc_getBaseName(name, base, sizeof base, &status);
  data->caseLocale = U_SUCCESS(status) ? base : name;
  data->codePage = CodePageFor(locale);
  data->doubleByte = data->codePage == 932 || data->codePage == 936 ||
                     data->codePage == 949 || data->codePage == 950;
  if (!data->doubleByte) {
    status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(ConverterName(data->codePage).c_str(), &status);
    if (U_FAILURE(status) || cnv == nullptr) return nullptr;
    for (int i = 0; i < 256; ++i) {
      const char in = char(i);
      UChar out[4];
      status = U_ZERO_ERROR;
      // Each byte must be decoded as a text of its own; without the reset, state left by the byte
      // before could change the result.
      ucnv_reset(cnv);
      const int32_t m = ucnv_toUChars(cnv, out, 4, &in, 1, &status);
      // ICU substitutes U+FFFD or SUB for a byte the code page leaves undefined.
      const bool defined = U_SUCCESS(status) && m == 1 && out[0] != 0xFFFD &&
                           (out[0] != 0x1A || i == 0x1A);
      // An undefined byte b becomes 0xF000 + b, so 0x81 would become U+F081. Two different
      // undefined bytes therefore never decode to the same unit.
      data->toUnicode[i] = defined ? char16_t(out[0]) : char16_t(kUndefinedBase + i);
    }
    ucnv_close(cnv);
  } else {
    // No table can be built for two-byte characters, so this only checks that the converter
    // exists. ThreadEntry opens the one that decodes.
    status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(ConverterName(data->codePage).c_str(), &status);
    if (U_FAILURE(status) || cnv == nullptr) return nullptr;
    ucnv_close(cnv);
  }
  BuildCaseTables(*data);
  return data;
}

// Built once per id and never freed before exit, so a pointer stays valid without a lock.
const LocaleData* FindSharedLocaleData(LocaleId locale) {
  // The lock is held while a record is being built. Threads asking for the same new id wait and
  // then share one result, but a first request for one id also holds up first requests for others.
  static std::mutex mutex;
  static auto* cache = new std::map<LocaleId, std::unique_ptr<LocaleData>>;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache->find(locale);
  // A failed build is stored as a null pointer, so an unusable id is remembered and not tried
  // again.
  if (it == cache->end()) it = cache->emplace(locale, BuildLocaleData(locale)).first;
  return it->second.get();
}

// Each thread remembers what it looked up, so comparisons do not meet at one lock.
const LocaleData* FindLocaleData(LocaleId locale) {
  // Null answers are remembered here too. Keeping raw pointers is sound only because the shared
  // cache never erases or replaces a record.
  thread_local std::unordered_map<LocaleId, const LocaleData*> known;
  auto it = known.find(locale);
  if (it != known.end()) return it->second;
  const LocaleData* data = FindSharedLocaleData(locale);
  known.emplace(locale, data);
  return data;
}

// ---- Per-thread collators and converters (neither may be shared between threads) ----

struct ThreadLocaleState {
  // The two collators differ only in whether case counts. They are kept as a pair so that
  // switching between the two kinds of comparison never changes the attributes of a collator.
  struct Entry {
    UCollator* caseSensitive = nullptr;
    UCollator* ignoreCase = nullptr;
    UConverter* converter = nullptr;  // double-byte code pages only
  };
  std::unordered_map<LocaleId, Entry> entries;
  // Runs when the thread ends, since the state is thread-local. The entries own their ICU handles,
  // and nothing else may close them.
  ~ThreadLocaleState() {
    for (auto& [id, e] : entries) {
      if (e.caseSensitive) ucol_close(e.caseSensitive);
      if (e.ignoreCase) ucol_close(e.ignoreCase);
      if (e.converter) ucnv_close(e.converter);
    }
  }
};

UCollator* OpenCollator(const LocaleData& data, bool ignoreCase) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* c = ucol_open(data.icuName.c_str(), &status);
  if (U_FAILURE(status) || c == nullptr) return nullptr;
  // Accents never count; case counts unless ignored. Punctuation is not ignorable:
  // a string sort, not a word sort.
  ucol_setStrength(c, UCOL_PRIMARY);
  // The case level adds a case test on top of the primary strength: with it "a" and "A" differ,
  // without it they are equal. ICU calls do nothing once status holds a failure, so the single
  // check after the three settings covers them all.
  ucol_setAttribute(c, UCOL_CASE_LEVEL, ignoreCase ? UCOL_OFF : UCOL_ON, &status);
  ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  // Makes a letter written as one code unit and the same letter written as base plus combining
  // mark compare alike.
  ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  if (U_FAILURE(status)) {
    ucol_close(c);
    return nullptr;
  }
  return c;
}

// Opens whatever this thread still lacks for the locale and returns null unless the set is
// complete. A handle that failed to open stays null and is tried again on the next call. The
// returned pointer survives later insertions, because an unordered_map does not move its elements
// when it grows.
ThreadLocaleState::Entry* ThreadEntry(const LocaleData& data, LocaleId locale) {
  thread_local ThreadLocaleState state;
  auto& e = state.entries[locale];
  if (e.caseSensitive == nullptr) e.caseSensitive = OpenCollator(data, false);
  if (e.ignoreCase == nullptr) e.ignoreCase = OpenCollator(data, true);
  if (data.doubleByte && e.converter == nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    e.converter = ucnv_open(ConverterName(data.codePage).c_str(), &status);
    if (U_FAILURE(status)) e.converter = nullptr;
  }
  if (!e.caseSensitive || !e.ignoreCase || (data.doubleByte && !e.converter)) return nullptr;
  return &e;
}

// Turns code page bytes into UTF-16 in out, replacing its contents. The single-byte path cannot
// fail and yields one unit per byte; the double-byte path can yield fewer units than bytes and
// returns false on a converter error.
bool Decode(const LocaleData& data, ThreadLocaleState::Entry& e, const char* text,
            std::size_t length, std::u16string& out) {
  if (!data.doubleByte) {
    out.resize(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = data.toUnicode[uint8_t(text[i])];
    return true;
  }
  out.resize(length * 2 + 2);
  UErrorCode status = U_ZERO_ERROR;
  // The converter is reused from one text to the next, so a lead byte left over from an earlier
  // text must not join the first byte of this one.
  ucnv_reset(e.converter);
  const int32_t n = ucnv_toUChars(e.converter, reinterpret_cast<UChar*>(out.data()),
                                  int32_t(out.size()), text, int32_t(length), &status);
  if (U_FAILURE(status)) return false;
  out.resize(std::size_t(n));
  return true;
}

// Returns -1, 0 or 1 for the order and -2 when the locale or its ICU objects cannot be used or a
// text cannot be decoded. A caller that tests only for a negative result would take -2 for "less".
int CollateTexts(LocaleId locale, const char* a, std::size_t lenA, const char* b,
                 std::size_t lenB, bool ignoreCase) {
  const LocaleData* data = FindLocaleData(locale);
  if (data == nullptr) return -2;
  ThreadLocaleState::Entry* e = ThreadEntry(*data, locale);
  if (e == nullptr) return -2;
  thread_local std::u16string ua, ub;  // reused: comparisons are frequent and short
  if (!Decode(*data, *e, a, lenA, ua) || !Decode(*data, *e, b, lenB, ub)) return -2;
  const UCollationResult r =
      ucol_strcoll(ignoreCase ? e->ignoreCase : e->caseSensitive,
                   reinterpret_cast<const UChar*>(ua.data()), int32_t(ua.size()),
                   reinterpret_cast<const UChar*>(ub.data()), int32_t(ub.size()));
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// Works in place and never changes the length, since the tables map one byte to one byte. Zero
// bytes within the length are passed over like any other byte and do not end the walk.
void MapCase(LocaleId locale, char* text, std::size_t length, bool upper) {
  if (text == nullptr) return;
  if (locale == 0) {
    const auto& table = upper ? AnsiTables().upper : AnsiTables().lower;
    for (std::size_t i = 0; i < length; ++i) text[i] = char(table[uint8_t(text[i])]);
    return;
  }
  const LocaleData* data = FindLocaleData(locale);
  if (data == nullptr) return;  // an unusable locale maps nothing
  const auto& table = upper ? data->upper : data->lower;
  for (std::size_t i = 0; i < length; ++i) {
    const uint8_t b = uint8_t(text[i]);
    if (data->doubleByte && IsLeadByte(data->codePage, b)) {
      // A trail byte can look like a letter: in code page 932 the pair 0x83 0x61 ends in the value
      // of "a", and capitalizing it would produce a different character. When the text ends in a
      // lone lead byte, the extra step just ends the loop.
      ++i;  // the trail byte belongs to the same character
      continue;
    }
    text[i] = char(table[b]);
  }
}

// A surrogate pair is joined first so that one character outside the code page becomes one
// question mark, not two.
std::string ToAnsiLossy(const UChar* text, int32_t length) {
  std::string out;
  for (int32_t i = 0; i < length; ++i) {
    char32_t u = text[i];
    if (U16_IS_LEAD(text[i]) && i + 1 < length && U16_IS_TRAIL(text[i + 1])) {
      u = U16_GET_SUPPLEMENTARY(text[i], text[i + 1]);
      ++i;
    }
    const int b = UnicodeToCp1252(u);
    out.push_back(b < 0 ? '?' : char(b));
  }
  return out;
}

// ---- Locale conventions ----

std::string ToLocaleCodePageLossy(const LocaleData& data, const std::u16string& text);

// Conversion for locale conventions. Narrow and thin spaces become plain ones and
// direction marks go, since code pages lack them; false when something else was lost.
bool ToLocaleCodePage(const LocaleData& data, std::u16string text, std::string& result) {
  std::u16string cleaned;
  for (char16_t c : text) {
    if (c == u'\u200E' || c == u'\u200F' || c == u'\u061C') continue;
    cleaned.push_back(c == u'\u202F' ? u'\u00A0' : (c == u'\u2009' ? u' ' : c));
  }
  text = std::move(cleaned);
  result = ToLocaleCodePageLossy(data, text);
  // Question marks already in the text are not losses, so the counts are compared instead of just
  // looking for one. A text with none that comes back with one has lost a character. The result is
  // filled in even when false is returned, which ReadLocaleInfo relies on at its end.
  const auto sourceMarks = std::count(text.begin(), text.end(), u'?');
  return std::count(result.begin(), result.end(), '?') == sourceMarks;
}

// Opens its own converter for each call, so it neither needs nor disturbs the thread's entry, and
// it also serves single-byte pages, for which entries hold no converter. A converter or conversion
// failure gives an empty string.
std::string ToLocaleCodePageLossy(const LocaleData& data, const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(ConverterName(data.codePage).c_str(), &status);
  if (U_FAILURE(status) || cnv == nullptr) return {};
  // The loss check in ToLocaleCodePage counts question marks, so the substitute character here has
  // to stay the same as the one counted there.
  ucnv_setSubstChars(cnv, "?", 1, &status);
  std::string out(text.size() * 2 + 4, '\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_fromUChars(cnv, out.data(), int32_t(out.size()),
                                    reinterpret_cast<const UChar*>(text.data()),
                                    int32_t(text.size()), &status);
  ucnv_close(cnv);
  if (U_FAILURE(status)) return {};
  out.resize(std::size_t(n));
  return out;
}

// Opens a formatter, reads one symbol and closes it again; an empty result means failure.
std::u16string NumberSymbol(const LocaleData& data, UNumberFormatStyle style,
                            UNumberFormatSymbol symbol) {
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* fmt = unum_open(style, nullptr, 0, data.caseLocale.c_str(), nullptr, &status);
  if (U_FAILURE(status)) return {};
  UChar buffer[64];
  const int32_t n = unum_getSymbol(fmt, symbol, buffer, 64, &status);
  unum_close(fmt);
  if (U_FAILURE(status) || n <= 0 || n > 64) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), std::size_t(n));
}

// The positive currency pattern, and the currency's number of decimals.
std::u16string CurrencyPattern(const LocaleData& data, int32_t* digits) {
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* fmt =
      unum_open(UNUM_CURRENCY, nullptr, 0, data.caseLocale.c_str(), nullptr, &status);
  if (U_FAILURE(status)) return {};
  // Written only once the formatter is open, so on an earlier failure the caller's value stays as
  // it was.
  if (digits) *digits = unum_getAttribute(fmt, UNUM_FRACTION_DIGITS);
  UChar buffer[128];
  const int32_t n = unum_toPattern(fmt, false, buffer, 128, &status);
  unum_close(fmt);
  if (U_FAILURE(status) || n <= 0 || n > 128) return {};
  std::u16string pattern(reinterpret_cast<const char16_t*>(buffer), std::size_t(n));
  // A pattern may carry a separate negative form after a semicolon, which is cut off here. With no
  // semicolon, find gives npos and substr keeps the whole pattern.
  return pattern.substr(0, pattern.find(u';'));
}

// 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $", read off the pattern.
int CurrencyOrder(const std::u16string& pattern) {
  // Only the gap between the currency sign and the nearest digit placeholder matters. In "#,##0.00
  // ¤" the sign is at 9 and the last digit at 7, so position 8 is examined, found to be a space,
  // and the answer is 3. A pattern without a sign or a digit counts as 0.
  const std::size_t sign = pattern.find(u'\u00A4');
  const std::size_t digit = pattern.find_first_of(u"#0");
  if (sign == std::u16string::npos || digit == std::u16string::npos) return 0;
  const bool before = sign < digit;
  const std::size_t from = before ? sign + 1 : pattern.find_last_of(u"#0") + 1;
  const std::size_t to = before ? digit : sign;
  bool space = false;
  for (std::size_t i = from; i < to && i < pattern.size(); ++i)
    space |= pattern[i] == u' ' || pattern[i] == u'\u00A0' || pattern[i] == u'\u202F';
  return before ? (space ? 2 : 0) : (space ? 3 : 1);
}

// UDAT_NONE for one of the styles leaves that half out, which is how callers get a pure date or a
// pure time pattern.
std::u16string DatePattern(const LocaleData& data, UDateFormatStyle timeStyle,
                           UDateFormatStyle dateStyle) {
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* fmt = udat_open(timeStyle, dateStyle, data.caseLocale.c_str(), u"UTC", -1,
                               nullptr, -1, &status);
  if (U_FAILURE(status)) return {};
  UChar buffer[128];
  // The false asks for the standard pattern letters and not localized ones. ToEnginePattern and
  // the searches for hour letters depend on that.
  const int32_t n = udat_toPattern(fmt, false, buffer, 128, &status);
  udat_close(fmt);
  if (U_FAILURE(status) || n <= 0 || n > 128) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), std::size_t(n));
}

// The index follows ICU's numbering for the symbol type: weekdays start at 1 with Sunday, while
// months and the AM/PM marks start at 0.
std::u16string DateSymbol(const LocaleData& data, UDateFormatSymbolType type, int32_t index) {
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* fmt = udat_open(UDAT_SHORT, UDAT_SHORT, data.caseLocale.c_str(), u"UTC", -1,
                               nullptr, -1, &status);
  if (U_FAILURE(status)) return {};
  UChar buffer[64];
  const int32_t n = udat_getSymbols(fmt, type, index, buffer, 64, &status);
  udat_close(fmt);
  if (U_FAILURE(status) || n <= 0 || n > 64) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), std::size_t(n));
}

bool IsPatternLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A date pattern in the letters the engine's format settings use: d, dd, ddd, dddd,
// M..MMMM, yy or yyyy, gg; literals stay quoted.
std::u16string ToEnginePattern(const std::u16string& pattern) {
  // Walks the pattern in runs of one letter and rewrites each run: "EEEE, d. MMMM y" becomes
  // "dddd, d. MMMM yyyy". Runs must be taken whole, because their length decides between number,
  // short name and full name.
  std::u16string out;
  for (std::size_t i = 0; i < pattern.size();) {
    const char16_t c = pattern[i];
    if (c == u'\'') {
      const std::size_t end = pattern.find(u'\'', i + 1);
      // A quote that is never closed takes the rest of the pattern as literal text.
      const std::size_t stop = end == std::u16string::npos ? pattern.size() : end + 1;
      out.append(pattern, i, stop - i);
      i = stop;
      continue;
    }
    if (!IsPatternLetter(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t n = 1;
    while (i + n < pattern.size() && pattern[i + n] == c) ++n;
    switch (c) {
      // Capped at two because in the engine's letters three or four d's mean a weekday name, not a
      // day of the month.
      case u'd': out.append(std::min<std::size_t>(n, 2), u'd'); break;
      case u'M': case u'L': out.append(std::min<std::size_t>(n, 4), u'M'); break;
      case u'y': case u'Y': case u'u': out.append(n == 2 ? u"yy" : u"yyyy"); break;
      case u'E': case u'c': case u'e': out.append(n <= 3 ? u"ddd" : u"dddd"); break;
      case u'G': out.append(u"gg"); break;
      default: out.append(n, c); break;
    }
    i += n;
  }
  return out;
}

// The first character that follows the first run of one of the letters.
std::u16string SeparatorAfter(const std::u16string& pattern, std::u16string_view letters,
                              std::u16string fallback) {
  // For "d.M.yyyy" and the letters dMy the first run is "d" and the answer is ".". The fallback is
  // used when no such letter occurs, or when the run is followed by the end of the pattern,
  // another letter or quoted text.
  const std::size_t first = pattern.find_first_of(letters.data(), 0, letters.size());
  if (first == std::u16string::npos) return fallback;
  std::size_t i = first;
  while (i < pattern.size() && pattern[i] == pattern[first]) ++i;
  if (i >= pattern.size() || IsPatternLetter(pattern[i]) || pattern[i] == u'\'') return fallback;
  return std::u16string(1, pattern[i]);
}

// Decimal digits and the minus sign are ASCII, so widening them char by char is correct.
std::u16string ToUTF16Digits(int value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

// Answers in the locale's own code page, except for the language name and abbreviation, which come
// from functions that build Windows-1252 text. Locale 0, an unusable id, an unknown item and most
// ICU failures give an empty string, while the two separators fall back to "/" and ":".
std::string ReadLocaleInfo(LocaleId locale, uint32_t item) {
  if (locale == 0) return {};
  const LocaleData* data = FindLocaleData(locale);
  if (data == nullptr) return {};
  std::u16string value;
  // The seven day items are consecutive, so the offset picks the day. Offset 0 gives (0 + 1) % 7 +
  // 1 = 2, Monday; offset 6 gives 7 % 7 + 1 = 1, Sunday.
  if (item >= LOCALE_SDAYNAME1 && item < LOCALE_SDAYNAME1 + 7) {
    // Monday first here; the library counts Sunday as 1.
    value = DateSymbol(*data, UDAT_WEEKDAYS, int32_t((item - LOCALE_SDAYNAME1 + 1) % 7 + 1));
  } else if (item >= LOCALE_SABBREVDAYNAME1 && item < LOCALE_SABBREVDAYNAME1 + 7) {
    value = DateSymbol(*data, UDAT_SHORT_WEEKDAYS,
                       int32_t((item - LOCALE_SABBREVDAYNAME1 + 1) % 7 + 1));
  } else if (item >= LOCALE_SMONTHNAME1 && item < LOCALE_SMONTHNAME1 + 12) {
    value = DateSymbol(*data, UDAT_MONTHS, int32_t(item - LOCALE_SMONTHNAME1));
  } else if (item >= LOCALE_SABBREVMONTHNAME1 && item < LOCALE_SABBREVMONTHNAME1 + 12) {
    value = DateSymbol(*data, UDAT_SHORT_MONTHS, int32_t(item - LOCALE_SABBREVMONTHNAME1));
  } else {
    switch (item) {
      case LOCALE_SLANGUAGE: return GetLocaleName(locale);
      case LOCALE_SABBREVLANGNAME: return GetLocaleAbbreviation(locale);
      case LOCALE_SDECIMAL:
        value = NumberSymbol(*data, UNUM_DECIMAL, UNUM_DECIMAL_SEPARATOR_SYMBOL);
        break;
      case LOCALE_STHOUSAND:
        value = NumberSymbol(*data, UNUM_DECIMAL, UNUM_GROUPING_SEPARATOR_SYMBOL);
        break;
      case LOCALE_SCURRENCY: {
        // A sign the code page lacks gives way to the currency's international code.
        std::string sign;
        if (ToLocaleCodePage(*data, NumberSymbol(*data, UNUM_CURRENCY, UNUM_CURRENCY_SYMBOL), sign))
          return sign;
        value = NumberSymbol(*data, UNUM_CURRENCY, UNUM_INTL_CURRENCY_SYMBOL);
        break;
      }
      case LOCALE_ICURRDIGITS: {
        int32_t digits = 2;
        // The pattern itself is not used; an empty one signals that ICU failed and that digits
        // cannot be relied on.
        if (CurrencyPattern(*data, &digits).empty()) return {};
        value = ToUTF16Digits(digits);
        break;
      }
      case LOCALE_ICURRENCY:
      case LOCALE_INEGCURR: {
        const std::u16string pattern = CurrencyPattern(*data, nullptr);
        if (pattern.empty()) return {};
        const int order = CurrencyOrder(pattern);
        // The negative forms with a leading minus that match each positive order.
        static constexpr int kNegative[4] = {1, 5, 9, 8};
        // The order doubles as the index into kNegative. "1 $" is order 3 and gives 8, the form
        // "-1 $"; "$1" is order 0 and gives 1, the form "-$1".
        value = ToUTF16Digits(item == LOCALE_ICURRENCY ? order : kNegative[order]);
        break;
      }
      case LOCALE_SDATE:
        // The pattern is translated first so that ICU's other letters for month and year have
        // already become the M and y searched for.
        value = SeparatorAfter(ToEnginePattern(DatePattern(*data, UDAT_NONE, UDAT_SHORT)),
                               u"dMy", u"/");
        break;
      case LOCALE_SSHORTDATE:
        value = ToEnginePattern(DatePattern(*data, UDAT_NONE, UDAT_SHORT));
        break;
      case LOCALE_SLONGDATE:
        value = ToEnginePattern(DatePattern(*data, UDAT_NONE, UDAT_FULL));
        break;
      case LOCALE_STIME:
        value = SeparatorAfter(DatePattern(*data, UDAT_SHORT, UDAT_NONE), u"HhKk", u":");
        break;
      case LOCALE_ITIME: {
        const std::u16string pattern = DatePattern(*data, UDAT_SHORT, UDAT_NONE);
        if (pattern.empty()) return {};
        // H and k are ICU's 24-hour letters, h and K its 12-hour ones; "1" means a 24-hour clock.
        value = pattern.find_first_of(u"Hk") != std::u16string::npos ? u"1" : u"0";
        break;
      }
      case LOCALE_ITLZERO: {
        const std::u16string pattern = DatePattern(*data, UDAT_SHORT, UDAT_NONE);
        const std::size_t hour = pattern.find_first_of(u"HhKk");
        if (hour == std::u16string::npos) return {};
        // A doubled hour letter asks for a leading zero: "HH:mm" gives "1" and "H:mm" gives "0".
        value = hour + 1 < pattern.size() && pattern[hour + 1] == pattern[hour] ? u"1" : u"0";
        break;
      }
      case LOCALE_S1159: value = DateSymbol(*data, UDAT_AM_PMS, 0); break;
      case LOCALE_S2359: value = DateSymbol(*data, UDAT_AM_PMS, 1); break;
      default: return {};
    }
  }
  std::string result;
  // The return value is dropped on purpose of the flow here: a text with question marks in it is
  // still returned. Only the currency sign above has a better substitute.
  ToLocaleCodePage(*data, value, result);
  return result;
}

// ---- Locale ids and enumeration ----

bool IsValidLocaleId(LocaleId locale) { return locale == 0 || FindLocaleData(locale) != nullptr; }

namespace {

// The ids the system names, before they are checked: a walk over names only, which
// opens no collator and builds no table.
const std::vector<LocaleId>& NamedSystemLocales() {
  static const std::vector<LocaleId> ids = [] {
    std::vector<LocaleId> found;
    const int32_t count = uloc_countAvailable();
    for (int32_t i = 0; i < count; ++i) {
      const LocaleId id = uloc_getLCID(uloc_getAvailable(i));
      // Only specific locales (a sub-language) with the default sort order, as the
      // system lists them.
      if (id == 0 || SortIdOf(id) != 0 || SubLanguageId(LanguageIdOf(id)) == 0) continue;
      found.push_back(id);
    }
    // Different ICU names can lead to the same id. Sorting brings duplicates together for unique,
    // and IsSystemLocale's binary search needs the order as well.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }();
  return ids;
}

}  // namespace

// Works on a copy, so the shared list of names stays whole. The check builds the record of every
// named locale not seen before, which makes the first call far more expensive than later ones.
std::vector<LocaleId> EnumerateSystemLocales() {
  std::vector<LocaleId> ids = NamedSystemLocales();
  std::erase_if(ids, [](LocaleId id) { return !IsValidLocaleId(id); });
  return ids;
}

bool IsSystemLocale(LocaleId locale) {
  const std::vector<LocaleId>& named = NamedSystemLocales();
  // The name list is searched first, so an id that is not on it is refused without building a
  // locale record.
  return std::binary_search(named.begin(), named.end(), locale) && IsValidLocaleId(locale);
}

std::string GetLocaleName(LocaleId locale) {
  if (locale == 0) return "ANSI Standard";
  const LocaleData* data = FindLocaleData(locale);
  if (data == nullptr) return {};
  UChar buffer[256];
  UErrorCode status = U_ZERO_ERROR;
  // The name is asked for in English whatever the locale, and characters Windows-1252 lacks then
  // come out as question marks.
  const int32_t n = uloc_getDisplayName(data->caseLocale.c_str(), "en", buffer, 256, &status);
  if (U_FAILURE(status) || n <= 0) return {};
  return ToAnsiLossy(buffer, std::min<int32_t>(n, 255));
}

// Joins the first two letters of the language and the first of the country, in capitals: "de_DE"
// gives "DED". A locale without a country gets the language letters alone.
std::string GetLocaleAbbreviation(LocaleId locale) {
  if (locale == 0) return "ANSI";
  const LocaleData* data = FindLocaleData(locale);
  if (data == nullptr) return {};
  char language[ULOC_LANG_CAPACITY];
  char country[ULOC_COUNTRY_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(data->caseLocale.c_str(), language, sizeof language, &status);
  uloc_getCountry(data->caseLocale.c_str(), country, sizeof country, &status);
  if (U_FAILURE(status)) return {};
  std::string result = std::string(language).substr(0, 2);
  if (country[0] != '\0') result.push_back(country[0]);
  for (char& c : result) c = AnsiUpperChar(c);
  return result;
}

uint16_t GetLocaleCodePage(LocaleId locale) {
  if (locale == 0) return 1252;
  const LocaleData* data = FindLocaleData(locale);
  return data ? data->codePage : 0;
}

std::string GetICULocaleName(LocaleId locale) {
  const LocaleData* data = FindLocaleData(locale);
  return data ? data->icuName : std::string();
}

// Reports ICU's version of the collator in use, which changes when its sort order may have
// changed. Locale 0 sorts by bytes, independent of ICU, and so has a constant answer.
std::string GetLocaleSortVersion(LocaleId locale) {
  if (locale == 0) return "0";
  const LocaleData* data = FindLocaleData(locale);
  if (data == nullptr) return {};
  ThreadLocaleState::Entry* e = ThreadEntry(*data, locale);
  if (e == nullptr) return {};
  UVersionInfo version;
  ucol_getVersion(e->caseSensitive, version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

// ---- Comparison ----

int CompareBytes(const void* left, const void* right, std::size_t count, bool descending) {
  // The order of these tests decides the result. A null left gives 1 even when count is 0, right
  // is null too or the order is descending; a count of 0 then gives 0 before right is looked at.
  if (left == nullptr) return 1;
  if (count == 0) return 0;
  if (right == nullptr) return descending ? 1 : -1;
  // A byte loop, not memcmp: it must stop at the first difference, because callers
  // pass a count that may run past the shorter text's terminator.
  const auto* l = static_cast<const uint8_t*>(left);
  const auto* r = static_cast<const uint8_t*>(right);
  for (std::size_t i = 0; i < count; ++i) {
    if (l[i] != r[i]) {
      const int result = l[i] < r[i] ? -1 : 1;
      return descending ? -result : result;
    }
  }
  return 0;
}

// Ignores case by the built-in Windows-1252 tables, whatever the locale. When one text begins with
// the other, the shorter is smaller: "ab" against "ABC" gives -1.
int CompareShortText(std::string_view a, std::string_view b) {
  const auto& upper = AnsiTables().upper;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t x = upper[uint8_t(a[i])];
    const uint8_t y = upper[uint8_t(b[i])];
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int LocaleCompareChar(LocaleId locale, char a, char b) {
  // Goes by unsigned byte value, so bytes from 0x80 up sort after ASCII even where char is signed.
  if (locale == 0) return CompareBytes(&a, &b, 1, false);
  return CollateTexts(locale, &a, 1, &b, 1, false);
}

int LocaleCompareStr(LocaleId locale, const char* text1, const char* text2, std::size_t length,
                     bool ignoreCase) {
  // A negative signed count that arrives converted means the whole texts, as 0 does;
  // it must never become a count that runs past both terminators.
  if (length > std::size_t(INT32_MAX)) length = 0;
  if (locale != 0) {
    // Here a null text counts as an empty one, unlike the locale 0 path below, where a null text 1
    // gives 1.
    const char* a = text1 ? text1 : "";
    const char* b = text2 ? text2 : "";
    // A given length bounds both texts; reading never goes past a terminator.
    const std::size_t lenA = length ? strnlen(a, length) : std::strlen(a);
    const std::size_t lenB = length ? strnlen(b, length) : std::strlen(b);
    return CollateTexts(locale, a, lenA, b, lenB, ignoreCase);
  }
  if (text1 == nullptr) return CompareBytes(nullptr, text2, 1, false);
  // With no length the terminator of text 1 takes part, so a shorter text compares
  // smaller than a longer one that begins with it.
  const std::size_t n = length ? length : std::strlen(text1) + 1;
  if (!ignoreCase) {
    if (text2 == nullptr) return CompareBytes(text1, text2, n, false);
    // Equal up to a shared terminator means equal: a length beyond both texts must
    // not read past them.
    const auto* l = reinterpret_cast<const uint8_t*>(text1);
    const auto* r = reinterpret_cast<const uint8_t*>(text2);
    for (std::size_t i = 0; i < n; ++i) {
      if (l[i] != r[i]) return l[i] < r[i] ? -1 : 1;
      if (l[i] == 0) break;
    }
    return 0;
  }
  // Ignoring case, a null text 2 is an empty text, so it equals an empty text 1; the
  // case-sensitive branch above gives -1 for the same input.
  const char* other = text2 ? text2 : "";
  // The copies leave the caller's texts unchanged and are filled with zeros. A text shorter than n
  // is thus padded, and the comparison can run over all n bytes without touching memory behind a
  // terminator.
  std::string copy1(n, '\0');
  std::string copy2(n, '\0');
  std::memcpy(copy1.data(), text1, strnlen(text1, n));
  std::memcpy(copy2.data(), other, strnlen(other, n));
  MapCase(0, copy1.data(), n, true);
  MapCase(0, copy2.data(), n, true);
  return CompareBytes(copy1.data(), copy2.data(), n, false);
}

// ---- Case mapping ----

void LocaleUpperCase(LocaleId locale, char* text) {
  // The null test has to come before strlen; the one in MapCase would be too late.
  if (text) MapCase(locale, text, std::strlen(text), true);
}
void LocaleLowerCase(LocaleId locale, char* text) {
  if (text) MapCase(locale, text, std::strlen(text), false);
}
void LocaleUpperCase(LocaleId locale, char* text, std::size_t length) {
  // The given length rules, not a terminator, so bytes behind a zero byte are mapped too. The
  // caller vouches that length bytes are there.
  MapCase(locale, text, length, true);
}
void LocaleLowerCase(LocaleId locale, char* text, std::size_t length) {
  MapCase(locale, text, length, false);
}
void LocaleUpperCase(LocaleId locale, std::string& text) {
  MapCase(locale, text.data(), text.size(), true);
}
void LocaleLowerCase(LocaleId locale, std::string& text) {
  MapCase(locale, text.data(), text.size(), false);
}
std::string LocaleUpperCaseCopy(LocaleId locale, std::string_view text) {
  std::string copy(text);
  LocaleUpperCase(locale, copy);
  return copy;
}
std::string LocaleLowerCaseCopy(LocaleId locale, std::string_view text) {
  std::string copy(text);
  LocaleLowerCase(locale, copy);
  return copy;
}

char AnsiUpperChar(char c) { return char(AnsiTables().upper[uint8_t(c)]); }
char AnsiLowerChar(char c) { return char(AnsiTables().lower[uint8_t(c)]); }

// ---- Text leaving the engine ----

std::string AnsiToUTF8(std::string_view text) {
  // Every Windows-1252 character lies below U+10000, so three bytes are the most one can need.
  // Byte 0x80 is U+20AC and becomes E2 82 AC; byte 0xE9 becomes C3 A9.
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const char32_t u = Cp1252ToUnicode(uint8_t(ch));
    if (u < 0x80) {
      out.push_back(char(u));
    } else if (u < 0x800) {
      out.push_back(char(0xC0 | (u >> 6)));
      out.push_back(char(0x80 | (u & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (u >> 12)));
      out.push_back(char(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(char(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

bool UTF8ToAnsi(std::string_view text, std::string& out) {
  // Cleared before text is read, so text must not be a view of out itself.
  out.clear();
  bool exact = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = uint8_t(text[i]);
    char32_t u = 0;
    std::size_t extra = 0;
    if (b < 0x80) {
      u = b;
    } else if ((b & 0xE0) == 0xC0) {
      u = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      u = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      u = b & 0x07;
      extra = 3;
    } else {
      out.push_back('?');
      exact = false;
      // Only one byte is skipped, so decoding picks up again at the next byte that can start a
      // character.
      ++i;
      continue;
    }
    bool valid = true;
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      // The length test comes first and keeps a sequence cut off by the end of the text from being
      // read past it.
      if (i + k >= text.size() || (uint8_t(text[i + k]) & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      u = (u << 6) | (uint8_t(text[i + k]) & 0x3F);
    }
    if (!valid) {
      out.push_back('?');
      exact = false;
      // Skips just the first byte, so the bytes after it are judged afresh. A text ending in E2 82
      // therefore gives two question marks, one for each byte.
      ++i;
      continue;
    }
    // A well-formed sequence is consumed whole, so a character without a Windows-1252 byte costs a
    // single question mark.
    i += extra + 1;
    const int a = UnicodeToCp1252(u);
    if (a < 0) {
      out.push_back('?');
      exact = false;
    } else {
      out.push_back(char(a));
    }
  }
  return exact;
}

}  // namespace vizara
