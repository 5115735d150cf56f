// The tokenizer of delimited import text. The text is one NUL-terminated block of a
// file; a line holds values separated by the delimiter and ends with CR LF. A value
// is a run of characters, or is enclosed in single or double quotes, inside which
// that quote written twice stands for itself.
//
// Every error is raised as the parser's ErrorCode with the table name, the message
// and the line and column of the current value. Lines count from the first line of
// the file: the caller sets Line when a block does not start the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizara {

class TDataCursor;

inline constexpr uint8_t kImportEnd = 0;
inline constexpr uint8_t kImportValue = 1;
inline constexpr uint8_t kImportSingleQuoted = 3;
inline constexpr uint8_t kImportDoubleQuoted = 4;
inline constexpr uint8_t kImportLineFeed = 10;
inline constexpr uint8_t kImportReturn = 13;

class TImportParser {
 public:
  explicit TImportParser(TDataCursor& owner);

  // The text runs from `text` to its terminating NUL at text + length. A NUL before
  // that is a NUL byte in the data.
  void SetText(const char* text, std::size_t length);
  // The next value; its type (the constants above, or the delimiter's code).
  uint8_t NextToken();
  bool IsTokenType(uint8_t type) const { return TokenType == type; }
  void NextLine();
  void SkipSpaces();
  std::string RawTokenText() const;
  std::string TokenString() const;
  int32_t TokenColumn() const;
  [[noreturn]] void ExpectedCharError(char expected) const;
  [[noreturn]] void InvalidValueError() const;
  [[noreturn]] void RaiseError(std::string_view message) const;

  // The end of the block's text was reached and more of the file follows: a quoted
  // value open there ends the token as the end of the text instead of an error.
  bool MoreTextFollows = false;
  // True when the current end-of-text token is the block's end, not a NUL byte.
  bool AtTextEnd() const { return Current >= TextEnd; }

  char Delimiter = ',';
  uint16_t ErrorCode = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName = "import data";

  const char* TextStart = nullptr;
  const char* TextEnd = nullptr;
  const char* Current = nullptr;
  const char* TokenStart = nullptr;
  const char* TokenEnd = nullptr;
  uint8_t TokenType = kImportEnd;
  int32_t Line = 1;
  const char* LineStart = nullptr;
  TDataCursor& Owner;
};

}  // namespace vizara
