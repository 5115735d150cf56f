/*
 * Provides stateless helpers for texts, file paths, byte sets, type names and buffers. The
 * std::string routines mostly build a full result and pass it through CutShort last, while the
 * ZStr group writes into buffers of the caller and relies on their size. Path routines share two
 * delimiter tests, one for path delimiters alone and one that counts the drive delimiter too, and
 * the extension routines all search backwards through ExtensionStart. ZStrOccurs,
 * ZStrReplacedLength and ZStrReplace step through matches in the same way, so a caller can size
 * the destination before replacing.
 */
#include "platform/strings.h"

#include <algorithm>
#include <cstring>

#include "platform/short_string.h"

namespace vizara {
namespace {

// The cast matters where char is signed: bytes from 128 up would be negative there and count as
// blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool IsNameDelim(char c) { return IsPathDelim(c) || c == kDriveDelim; }

// Index of the "." that starts the extension when it lies after every character for
// which isDelim holds; npos otherwise.
template <typename Pred>
std::size_t ExtensionStart(std::string_view name, Pred isDelim) {
  // Runs from the end, so the last dot wins and a delimiter met first ends the search: "a.b\c" has
  // no extension. The decrement inside the condition lets the unsigned index stop cleanly after 0.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == kExtSeparator) return i;
    if (isDelim(name[i])) break;
  }
  return std::string_view::npos;
}

}  // namespace

// ---- Short strings ----

std::string StrLeft(std::string_view text, int32_t n) {
  // Must come before the cast, which would turn a negative n into a huge count.
  if (n <= 0) return {};
  return CutShort(text.substr(0, std::size_t(n)));
}

std::string StrRight(std::string_view text, int32_t n) {
  if (n <= 0) return {};
  const std::size_t count = std::min(text.size(), std::size_t(n));
  return CutShort(text.substr(text.size() - count));
}

std::string StrMid(std::string_view text, int32_t start, int32_t n) {
  // A start below 1 is raised to 1 without shortening n: start -1 and n 2 on "abc" give "ab".
  if (start < 1) start = 1;
  if (n <= 0 || std::size_t(start) > text.size()) return {};
  return CutShort(text.substr(std::size_t(start) - 1, std::size_t(n)));
}

int32_t StrPos(std::string_view substring, std::string_view text) {
  // The library search finds an empty substring at offset 0, which would be reported as position
  // 1; here it counts as not found.
  if (substring.empty()) return 0;
  const std::size_t at = text.find(substring);
  return at == std::string_view::npos ? 0 : int32_t(at + 1);
}

int32_t StrLastPos(std::string_view substring, std::string_view text) {
  if (substring.empty() || text.empty()) return 0;
  const std::size_t at = text.rfind(substring);
  return at == std::string_view::npos ? 0 : int32_t(at + 1);
}

std::string StrPadLeft(std::string_view text, int32_t length, char fill) {
  std::string result(text);
  // The comparison is made in signed numbers, so a negative length adds nothing instead of
  // becoming a huge count.
  if (length > int32_t(result.size())) result.insert(0, std::size_t(length) - result.size(), fill);
  return CutShort(result);
}

std::string StrRepeat(std::string_view text, int32_t n) {
  std::string result;
  // Stops as soon as the limit is reached, so a large n does not build a long text only to have it
  // cut.
  for (int32_t i = 0; i < n && result.size() < kShortStringMax; ++i) result += text;
  return CutShort(result);
}

std::string TrimText(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

void CutFirstToken(std::string& text, char separator, std::string& piece) {
  const std::size_t at = text.find(separator);
  if (at == std::string::npos) {
    piece = std::move(text);
    // A moved-from string has no guaranteed content, so it is emptied explicitly; SplitToStrings
    // needs that to end its loop.
    text.clear();
    return;
  }
  piece = text.substr(0, at);
  text.erase(0, at + 1);
}

void SplitToStrings(std::string_view text, char separator, std::vector<std::string>& list) {
  list.clear();
  std::string rest(text);
  std::string piece;
  // Ends when nothing is left, so "a,,b," gives "a", an empty piece and "b", and an empty text
  // gives no pieces.
  while (!rest.empty()) {
    CutFirstToken(rest, separator, piece);
    list.push_back(piece);
  }
}

std::string StripLineBreaks(std::string_view text) {
  std::string result;
  for (char c : text)
    if (c != '\r' && c != '\n') result.push_back(c);
  return result;
}

std::string UndoubleQuotes(char quote, std::string_view text) {
  std::string result(text);
  auto isQuote = [quote](char c) { return quote ? c == quote : (c == '\'' || c == '"'); };
  // Works from the end so that an erase does not shift the characters still to be checked. After a
  // pair, i drops by 2 and the quote that was kept is not paired again: three quotes in a row
  // become two, four become two.
  for (std::size_t i = result.size(); i >= 2;) {
    if (isQuote(result[i - 1]) && result[i - 2] == result[i - 1]) {
      result.erase(i - 1, 1);
      i -= 2;
    } else {
      --i;
    }
  }
  return result;
}

// ---- Null-terminated strings ----

void ZStrTrimLeft(char* text, char c) {
  std::size_t skip = 0;
  while (text[skip] != '\0' && text[skip] == c) ++skip;
  // The ranges overlap, hence memmove; the extra 1 carries the terminating zero along.
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

void ZStrTrimRight(char* text, char c) {
  std::size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == c) --length;
  text[length] = '\0';
}

void ZStrTrim(char* text, char c) {
  // Trimming the right end first leaves fewer bytes for the left trim to move.
  ZStrTrimRight(text, c);
  ZStrTrimLeft(text, c);
}

void ZStrLeft(const char* text, int32_t n, char* destination) {
  // strnlen reads at most n bytes, so the text needs no terminating zero within that range. The
  // destination needs room for count + 1 bytes.
  const std::size_t count = n <= 0 ? 0 : strnlen(text, std::size_t(n));
  std::memmove(destination, text, count);
  destination[count] = '\0';
}

void ZStrRight(const char* text, int32_t n, char* destination) {
  const std::size_t length = std::strlen(text);
  const std::size_t count = n <= 0 ? 0 : std::min(length, std::size_t(n));
  // With memmove the destination may be the text's own buffer. An n above the length copies the
  // whole text.
  std::memmove(destination, text + length - count, count);
  destination[count] = '\0';
}

void ZStrRepeat(const char* text, int32_t n, char* destination) {
  const std::size_t length = std::strlen(text);
  char* out = destination;
  // The text is read again in every round, so it must not overlap the destination, which needs n *
  // length + 1 bytes. With n at 0 or below only the terminating zero is written.
  for (int32_t i = 0; i < n; ++i, out += length) std::memcpy(out, text, length);
  *out = '\0';
}

int32_t ZStrPos(const char* substring, const char* text) {
  if (substring[0] == '\0') return 0;
  const char* at = std::strstr(text, substring);
  return at ? int32_t(at - text + 1) : 0;
}

int32_t ZStrOccurs(const char* substring, const char* text) {
  const std::size_t length = std::strlen(substring);
  if (length == 0) return 0;
  int32_t count = 0;
  // Resumes after the whole match, so matches do not overlap: "aa" occurs twice in "aaaa" and once
  // in "aaa".
  for (const char* at = std::strstr(text, substring); at; at = std::strstr(at + length, substring))
    ++count;
  return count;
}

int32_t ZStrReplacedLength(const char* search, const char* replacement, const char* text) {
  const int64_t occurrences = ZStrOccurs(search, text);
  // Signed 64-bit arithmetic, because a shorter replacement makes the difference negative.
  // Replacing "-" by "::" in "a-b-c" gives 5 + 2 * (2 - 1) = 7. The terminating zero is not
  // counted.
  return int32_t(int64_t(std::strlen(text)) +
                 occurrences * (int64_t(std::strlen(replacement)) - int64_t(std::strlen(search))));
}

void ZStrReplace(const char* search, const char* replacement, const char* text,
                 char* destination) {
  const std::size_t searchLength = std::strlen(search);
  // An empty search text would match at every step without moving forward, and the loop below
  // would never end.
  if (searchLength == 0 || std::strcmp(search, replacement) == 0) {
    std::memmove(destination, text, std::strlen(text) + 1);
    return;
  }
  // Built apart first: the destination may be the text itself.
  std::string result;
  const std::size_t replacementLength = std::strlen(replacement);
  const char* from = text;
  for (const char* at = std::strstr(from, search); at; at = std::strstr(from, search)) {
    result.append(from, std::size_t(at - from));
    result.append(replacement, replacementLength);
    // Continues in the source text, so a replacement that contains the search text is not replaced
    // again.
    from = at + searchLength;
  }
  result.append(from);
  std::memcpy(destination, result.c_str(), result.size() + 1);
}

// ---- Paths and file names ----

std::string NormalizePathDelimiters(std::string_view path) {
  std::string result = CutShort(path);
  std::replace(result.begin(), result.end(), kAltPathDelim, kPathDelim);
  return result;
}

std::string AppendPathDelim(std::string_view directory) {
  std::string result = TrimText(directory);
  // An empty directory stays empty; adding a delimiter would turn "no directory" into a root path.
  // A trailing "/" counts as a delimiter, so none is added after it.
  if (!result.empty() && !IsPathDelim(result.back())) result.push_back(kPathDelim);
  return CutShort(result);
}

std::string RemoveTrailingPathDelim(std::string_view text) {
  std::string result = TrimText(text);
  // Takes off one delimiter at most, where StripTrailingPathDelims takes off the whole run.
  if (!result.empty() && IsPathDelim(result.back())) result.pop_back();
  return CutShort(result);
}

std::string RemoveLeadingPathDelim(std::string_view text) {
  std::string result = TrimText(text);
  if (!result.empty() && IsPathDelim(result.front())) result.erase(0, 1);
  return CutShort(result);
}

std::string StripTrailingPathDelims(std::string_view text) {
  std::string result = TrimText(text);
  while (!result.empty() && IsPathDelim(result.back())) result.pop_back();
  return CutShort(result);
}

std::string StripLeadingPathDelims(std::string_view text) {
  std::string result = TrimText(text);
  std::size_t skip = 0;
  while (skip < result.size() && IsPathDelim(result[skip])) ++skip;
  return CutShort(std::string_view(result).substr(skip));
}

std::string StripPathDelims(std::string_view text) {
  // Only the two ends are stripped; delimiters inside the path stay.
  return StripLeadingPathDelims(StripTrailingPathDelims(text));
}

bool HasPathPart(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return IsNameDelim(c); });
}

bool IsMemoryPath(std::string_view directory) {
  // Delimiters and blanks around the name do not matter: "\Memory\" is recognised as well as
  // "Memory".
  return CompareShortText(StripPathDelims(directory), "Memory") == 0;
}

std::string ExtractFileExt(std::string_view name) {
  const std::size_t at = ExtensionStart(name, IsNameDelim);
  return at == std::string_view::npos ? std::string() : CutShort(name.substr(at));
}

std::string ExtractFileName(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && !IsNameDelim(path[start - 1])) --start;
  return CutShort(path.substr(start));
}

std::string ExtractFilePath(std::string_view path) {
  // Stops at the same place as ExtractFileName, so path and name put together give the input back
  // as long as it fits the short-string limit.
  std::size_t end = path.size();
  while (end > 0 && !IsNameDelim(path[end - 1])) --end;
  return CutShort(path.substr(0, end));
}

std::string StripFileExt(std::string_view name, std::string_view extension) {
  const std::size_t at = ExtensionStart(name, IsPathDelim);
  if (at == std::string_view::npos) return CutShort(name);
  // The part compared includes the dot, so extension must be given with it. An empty one strips
  // whatever is there; otherwise a different extension stays: "a.db" with ".dat" is returned
  // whole.
  if (!extension.empty() && CompareShortText(name.substr(at), extension) != 0)
    return CutShort(name);
  return CutShort(name.substr(0, at));
}

std::string ReplaceFileExt(std::string_view name, std::string_view oldExtension,
                           std::string_view newExtension) {
  const std::string trimmed = TrimText(name);
  const std::string current = ExtractFileExt(trimmed);
  // The old extension is replaced only when it is the current one; otherwise the new one is added
  // behind: "t.db" with ".db" and ".idx" gives "t.idx", with ".dat" and ".idx" it gives
  // "t.db.idx".
  if (CompareShortText(current, oldExtension) == 0)
    return CutShort(trimmed.substr(0, trimmed.size() - current.size()) + std::string(newExtension));
  return CutShort(trimmed + std::string(newExtension));
}

std::string ExtractFileBaseName(std::string_view path, std::string_view extension) {
  return StripFileExt(ExtractFileName(path), extension);
}

// ---- Character sets ----

std::string CharSetToString(const TCharSet& set) {
  std::string result;
  // Starts at 1, so a zero byte in the set is left out of the text. The counter is an int because
  // an unsigned char could not reach 256 and the loop would not end. The result is in byte order
  // without duplicates.
  for (int c = 1; c < 256; ++c)
    if (CharSetHas(set, char(c))) result.push_back(char(c));
  return result;
}

TCharSet StringToCharSet(std::string_view text) {
  TCharSet set{};
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The upper five bits of the byte choose the array element, the lower three the bit: "A" is
    // 65, so element 8, bit 1. CharSetHas reads the same layout.
    set[b >> 3] = uint8_t(set[b >> 3] | (1u << (b & 7)));
  }
  return set;
}

// ---- Words and type names ----

std::string OptimizationLevelToStr(int32_t level) {
  switch (level) {
    case 0: return "UN-OPTIMIZED";
    case 1: return "PARTIALLY-OPTIMIZED";
    case 2: return "OPTIMIZED";
    // An unknown code gives an empty text rather than an error, as in the other name routines
    // below.
    default: return {};
  }
}

std::string JoinTypeToStr(int32_t joinType) {
  switch (joinType) {
    case 0: return "CARTESIAN JOIN";
    case 1: return "INNER JOIN";
    case 2: return "LEFT OUTER JOIN";
    default: return {};
  }
}

std::string SetOperationToStr(int32_t operation) {
  switch (operation) {
    case 1: return "UNION";
    case 2: return "UNION ALL";
    case 3: return "INTERSECT";
    case 4: return "INTERSECT ALL";
    case 5: return "EXCEPT";
    case 6: return "EXCEPT ALL";
    default: return {};
  }
}

std::string FieldTypeToSQLType(int32_t type, int32_t subtype, uint16_t size, int32_t scale) {
  // For the character types the size is one more than the declared length: size 21 is shown as
  // VARCHAR(20). BYTES and VARBYTES below show the size unchanged.
  const std::string declared = std::to_string(int32_t(size) - 1);
  switch (type) {
    case 1:
      if (subtype == 31) return "CHAR(" + declared + ")";
      if (subtype == 32) return "WIDECHAR(" + declared + ")";
      if (subtype == 50) return "GUID";
      return "VARCHAR(" + declared + ")";
    case 2: return "DATE";
    case 3:
      if (subtype == 22) return "MEMO";
      if (subtype == 26) return "GRAPHIC";
      return "BLOB";
    case 4: return "BOOLEAN";
    case 5: return "SMALLINT";
    case 6: return subtype == 29 ? "AUTOINC" : "INTEGER";
    case 7: return subtype == 21 ? "MONEY" : "FLOAT";
    case 8: return "DECIMAL(0," + std::to_string(scale) + ")";
    case 9: return "BYTES(" + std::to_string(size) + ")";
    case 10: return "TIME";
    case 11: return "TIMESTAMP";
    case 12: return "WORD";
    case 15: return "VARBYTES(" + std::to_string(size) + ")";
    case 18: return "LARGEINT";
    default: return {};
  }
}

// ---- Lists and memory ----

bool SameLocaleStringLists(LocaleId locale, const std::vector<std::string>* list1,
                           const std::vector<std::string>* list2) {
  // With at least one pointer null, they are equal only when both are; this also guards the
  // dereferences that follow.
  if (list1 == nullptr || list2 == nullptr) return list1 == list2;
  if (list1->size() != list2->size()) return false;
  // Items are compared position by position, so the same texts in another order make the lists
  // different.
  for (std::size_t i = 0; i < list1->size(); ++i)
    if (LocaleCompareStr(locale, (*list1)[i].c_str(), (*list2)[i].c_str(), 0, true) != 0)
      return false;
  return true;
}

void ScrambleBuffer(void* buffer, uint32_t length, uint8_t key1, uint8_t key2) {
  // The keystream depends only on the key and the position, so the same call undoes it.
  auto* bytes = static_cast<uint8_t*>(buffer);
  // key1 forms the high byte of the start value and key2 the low byte, so swapping two different
  // keys gives another keystream.
  uint16_t running = uint16_t((uint32_t(key1) << 8) | key2);
  const uint16_t count = uint16_t(length);
  for (uint16_t i = 0; i < count; ++i) {
    // The unsigned constants keep the product out of signed overflow; the cast then keeps 16 bits.
    // Keys 1 and 2 start at 258, the first step gives 39523, and its high byte 154 is applied to
    // byte 0.
    running = uint16_t(running * 40503u + 9973u);
    bytes[i] = uint8_t(bytes[i] ^ (running >> 8));
  }
}

}  // namespace vizara
