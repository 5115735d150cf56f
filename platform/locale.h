// Locale ids, text comparison and case mapping: the one place where engine text is
// compared or case-mapped.
//
// Engine text is single-byte. Locale 0 ("ANSI Standard") is plain unsigned byte order
// with the Windows-1252 case tables and never depends on the environment. Any other
// locale id (LCID: low 16 bits language id, high 16 bits sort id) compares through an
// ICU collator opened from the id, after the bytes are decoded from that locale's ANSI
// code page; its case mapping keeps the length of the text (a character whose mapped
// form leaves the code page, or is longer than one character, stays as it is).
//
// All routines are reentrant. Nothing is built before a locale is first used: collators
// and converters are cached per thread, case tables are built once per locale and then
// shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vizara {

using LocaleId = uint32_t;

inline constexpr LocaleId kAnsiStandardLocale = 0;

// ---- Locale ids ----
constexpr uint32_t MakeLocaleId(uint16_t languageId, uint16_t sortId) {
  return (uint32_t(sortId) << 16) | languageId;
}
constexpr uint16_t MakeLanguageId(uint8_t primaryId, uint8_t subLanguageId) {
  return uint16_t((uint32_t(subLanguageId) << 10) | primaryId);
}
constexpr uint16_t PrimaryLanguageId(uint16_t languageId) { return languageId & 0x3FF; }
constexpr uint16_t SubLanguageId(uint16_t languageId) { return languageId >> 10; }
constexpr uint16_t LanguageIdOf(LocaleId locale) { return uint16_t(locale & 0xFFFF); }
constexpr uint16_t SortIdOf(LocaleId locale) { return uint16_t(locale >> 16); }

// True for locale 0 (the engine's own) and for an id whose collator opens: the id must
// name exactly that locale (an unknown sort id is not quietly the default order).
bool IsValidLocaleId(LocaleId locale);

// ---- Locale enumeration (for the engine's locale list) ----
// The ids of the supported locales with the default sort order (sort id 0), ascending.
// The German phone-book order is not among them; the engine adds it itself.
// Checking every locale maps much of the system's locale data; a process that uses a
// few locales asks IsSystemLocale about each instead.
std::vector<LocaleId> EnumerateSystemLocales();
// True when EnumerateSystemLocales lists the id; builds only that locale's data.
bool IsSystemLocale(LocaleId locale);
// Display name in English, e.g. "English (United States)", as engine text (Windows-1252,
// characters outside it become "?"). Empty for an invalid id.
std::string GetLocaleName(LocaleId locale);
// Three-letter abbreviation: the language code and the first letter of the region,
// upper case, e.g. "ENU". Empty for an invalid id.
std::string GetLocaleAbbreviation(LocaleId locale);
// The locale's ANSI code page (1252 for locale 0; 0 for an id without one).
uint16_t GetLocaleCodePage(LocaleId locale);
// The ICU locale name behind an id ("de_DE@collation=phonebook"); empty when none.
std::string GetICULocaleName(LocaleId locale);
// Version of the locale's collation rules as text; index order under the locale holds
// only as long as this stays the same. "0" for locale 0.
std::string GetLocaleSortVersion(LocaleId locale);

// Items of ReadLocaleInfo, numbered as the system the engine was built for numbers its
// locale information. Day names run from Monday (1) to Sunday (7).
inline constexpr uint32_t LOCALE_SLANGUAGE = 0x02;
inline constexpr uint32_t LOCALE_SABBREVLANGNAME = 0x03;
inline constexpr uint32_t LOCALE_SDECIMAL = 0x0E;
inline constexpr uint32_t LOCALE_STHOUSAND = 0x0F;
inline constexpr uint32_t LOCALE_SCURRENCY = 0x14;
inline constexpr uint32_t LOCALE_ICURRDIGITS = 0x19;
inline constexpr uint32_t LOCALE_ICURRENCY = 0x1B;
inline constexpr uint32_t LOCALE_INEGCURR = 0x1C;
inline constexpr uint32_t LOCALE_SDATE = 0x1D;
inline constexpr uint32_t LOCALE_STIME = 0x1E;
inline constexpr uint32_t LOCALE_SSHORTDATE = 0x1F;
inline constexpr uint32_t LOCALE_SLONGDATE = 0x20;
inline constexpr uint32_t LOCALE_ITIME = 0x23;
inline constexpr uint32_t LOCALE_ITLZERO = 0x25;
inline constexpr uint32_t LOCALE_S1159 = 0x28;
inline constexpr uint32_t LOCALE_S2359 = 0x29;
inline constexpr uint32_t LOCALE_SDAYNAME1 = 0x2A;        // .. LOCALE_SDAYNAME1 + 6
inline constexpr uint32_t LOCALE_SABBREVDAYNAME1 = 0x31;  // .. + 6
inline constexpr uint32_t LOCALE_SMONTHNAME1 = 0x38;      // .. + 11
inline constexpr uint32_t LOCALE_SABBREVMONTHNAME1 = 0x44;  // .. + 11

// One item of a locale's conventions as text in the locale's code page (numbers as
// decimal text; date patterns with d, M, y letters and quoted literals). "" for
// locale 0, an invalid id or an unknown item: callers fall back to their defaults.
std::string ReadLocaleInfo(LocaleId locale, uint32_t item);

// ---- Comparison ----
// 0 when the first count bytes are equal (always for count 0); else -1 or 1 by the first
// differing byte as unsigned, negated when descending. A null left gives 1 without
// reading anything; a null right (with a non-null left) gives -1.
int CompareBytes(const void* left, const void* right, std::size_t count, bool descending);

// Case-insensitive comparison of two short texts, -1, 0 or 1. Deterministic: the
// Windows-1252 upper-case forms compared as unsigned bytes (a shorter text that is a
// prefix of the other comes first).
int CompareShortText(std::string_view a, std::string_view b);

// Compares one character with another under the locale: negative, 0 or positive
// (-2 when the locale cannot be used).
int LocaleCompareChar(LocaleId locale, char a, char b);

// Compares two null-terminated texts: -1, 0 or 1 (-2 when the locale cannot be used).
// length 0 (or a negative count converted): whole texts; otherwise that many bytes
// take part (locale 0 compares exactly that many; other locales stop at a terminator).
// Locale 0 compares bytes (case-insensitively through the upper-case tables).
// Other locales: string sort, accents ignored, case ignored on request.
int LocaleCompareStr(LocaleId locale, const char* text1, const char* text2, std::size_t length,
                     bool ignoreCase);

// ---- Case mapping (in place, up to the terminator; the length never changes) ----
void LocaleUpperCase(LocaleId locale, char* text);
void LocaleLowerCase(LocaleId locale, char* text);
// The same over a byte range (which may hold zero bytes).
void LocaleUpperCase(LocaleId locale, char* text, std::size_t length);
void LocaleLowerCase(LocaleId locale, char* text, std::size_t length);
void LocaleUpperCase(LocaleId locale, std::string& text);
void LocaleLowerCase(LocaleId locale, std::string& text);
std::string LocaleUpperCaseCopy(LocaleId locale, std::string_view text);
std::string LocaleLowerCaseCopy(LocaleId locale, std::string_view text);

// Windows-1252 single-character case mapping (locale 0).
char AnsiUpperChar(char c);
char AnsiLowerChar(char c);

// ---- Text leaving the engine ----
// Engine text (Windows-1252) to UTF-8, for names handed to the operating system.
std::string AnsiToUTF8(std::string_view text);
// UTF-8 to engine text; false (and "?" in place of each lost character) when some
// character has no Windows-1252 form or the input is not valid UTF-8.
bool UTF8ToAnsi(std::string_view text, std::string& out);

}  // namespace vizara
