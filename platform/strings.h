// String, path and character routines shared by the whole engine. None keeps state.
//
// Short-string routines take and return std::string and cut every result to 255
// characters. Positions are 1-based, 0 meaning "not found". Path routines treat "\"
// as the engine's delimiter and accept "/" wherever they look for one; the file layer
// turns "\" into "/" before a name reaches the operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale.h"

namespace vizara {

inline constexpr char kPathDelim = '\\';
inline constexpr char kAltPathDelim = '/';
inline constexpr char kDriveDelim = ':';
inline constexpr char kExtSeparator = '.';
inline constexpr std::string_view PathDelimStr = "\\";
inline constexpr std::string_view AltPathDelimStr = "/";
inline constexpr std::string_view DriveDelimStr = ":";
inline constexpr std::string_view ExtSeparatorStr = ".";

constexpr bool IsPathDelim(char c) { return c == kPathDelim || c == kAltPathDelim; }

// ---- Short strings ----
std::string StrLeft(std::string_view text, int32_t n);
std::string StrRight(std::string_view text, int32_t n);
std::string StrMid(std::string_view text, int32_t start, int32_t n);
int32_t StrPos(std::string_view substring, std::string_view text);
int32_t StrLastPos(std::string_view substring, std::string_view text);
std::string StrPadLeft(std::string_view text, int32_t length, char fill);
std::string StrRepeat(std::string_view text, int32_t n);
// Blanks and control characters (bytes up to the space) removed at both ends.
std::string TrimText(std::string_view text);
// piece := the text before the first separator; text := what follows it. Without a
// separator the piece is the whole text and the text becomes empty.
void CutFirstToken(std::string& text, char separator, std::string& piece);
// Clears the list and adds the pieces: a leading separator gives an empty first
// piece, a trailing one no empty last piece.
void SplitToStrings(std::string_view text, char separator, std::vector<std::string>& list);
std::string StripLineBreaks(std::string_view text);
// quote 0 means both "'" and the double quote count (a pair is always of one kind).
std::string UndoubleQuotes(char quote, std::string_view text);

// ---- Null-terminated strings (destinations are large enough; the caller sees to it) ----
void ZStrTrimLeft(char* text, char c);
void ZStrTrimRight(char* text, char c);
void ZStrTrim(char* text, char c);
void ZStrLeft(const char* text, int32_t n, char* destination);
void ZStrRight(const char* text, int32_t n, char* destination);
void ZStrRepeat(const char* text, int32_t n, char* destination);
int32_t ZStrPos(const char* substring, const char* text);
int32_t ZStrOccurs(const char* substring, const char* text);
int32_t ZStrReplacedLength(const char* search, const char* replacement, const char* text);
void ZStrReplace(const char* search, const char* replacement, const char* text,
                 char* destination);

// ---- Paths and file names ----
std::string NormalizePathDelimiters(std::string_view path);
std::string AppendPathDelim(std::string_view directory);
std::string RemoveTrailingPathDelim(std::string_view text);
std::string RemoveLeadingPathDelim(std::string_view text);
std::string StripTrailingPathDelims(std::string_view text);
std::string StripLeadingPathDelims(std::string_view text);
std::string StripPathDelims(std::string_view text);
bool HasPathPart(std::string_view name);
bool IsMemoryPath(std::string_view directory);
// The extension with its dot: from the last "." after the last path or drive
// delimiter; empty when there is none.
std::string ExtractFileExt(std::string_view name);
// What follows the last path or drive delimiter.
std::string ExtractFileName(std::string_view path);
// Everything up to and including the last path or drive delimiter.
std::string ExtractFilePath(std::string_view path);
std::string StripFileExt(std::string_view name, std::string_view extension);
std::string ReplaceFileExt(std::string_view name, std::string_view oldExtension,
                           std::string_view newExtension);
std::string ExtractFileBaseName(std::string_view path, std::string_view extension);

// ---- Characters and character sets ----
constexpr bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsIdentStartChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' || (b >= 128 && b <= 254);
}
constexpr bool IsIdentChar(char c) { return IsIdentStartChar(c) || IsDigitChar(c); }
constexpr bool IsIdentExtraChar(char c) { return c == '!' || c == '$' || c == '@'; }
constexpr bool IsTextSpaceSymbol(char c) {
  return (c >= '*' && c <= '/') || (c >= ':' && c <= '>') || c == '\\' || c == '`';
}

// 256-bit set: bit c of byte c div 8.
using TCharSet = std::array<uint8_t, 32>;
std::string CharSetToString(const TCharSet& set);
TCharSet StringToCharSet(std::string_view text);
constexpr bool CharSetHas(const TCharSet& set, char c) {
  const auto b = static_cast<unsigned char>(c);
  return (set[b >> 3] >> (b & 7)) & 1;
}
constexpr bool TestFlagBit(uint32_t flags, uint32_t bit) { return (flags >> (bit % 32)) & 1; }
constexpr void SetFlagBit(uint32_t& flags, uint32_t bit, bool on) {
  const uint32_t mask = uint32_t(1) << (bit % 32);
  flags = on ? (flags | mask) : (flags & ~mask);
}

// ---- Words and type names ----
std::string OptimizationLevelToStr(int32_t level);
std::string JoinTypeToStr(int32_t joinType);
std::string SetOperationToStr(int32_t operation);
std::string FieldTypeToSQLType(int32_t type, int32_t subtype, uint16_t size, int32_t scale);

// ---- Lists and memory ----
// Same count and equal items by the locale, whole texts, case ignored. A null stands
// for an absent list: two absent lists are the same, one absent list is not.
bool SameLocaleStringLists(LocaleId locale, const std::vector<std::string>* list1,
                           const std::vector<std::string>* list2);
template <typename T>
void CopyList(const std::vector<T>& source, std::vector<T>& destination) {
  destination.reserve(source.capacity());
  destination = source;
}
template <typename T>
void FreeMemAndNil(std::unique_ptr<T>& pointer) {
  pointer.reset();
}
// Reversible keyed scrambling of a buffer in place; the low 16 bits of the length
// count, so a multiple of 65536 changes nothing. Applying it twice restores the bytes.
void ScrambleBuffer(void* buffer, uint32_t length, uint8_t key1, uint8_t key2);

}  // namespace vizara
