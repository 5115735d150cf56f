/*
 * Splits delimited text into tokens in place: pointers into the caller's block mark the token, and
 * strings are made only on request. SetText comes first, then NextToken moves Current forward
 * token by token. The same pointers, with Line and LineStart, give errors their text and position.
 */
#include "engine/cursor/import_parser.h"

#include <algorithm>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/strings.h"

namespace vizara {

namespace {

constexpr std::size_t kMaxMessage = 255;

bool EndsValue(char c, char delimiter) {
  return c == '\0' || c == '\n' || c == '\r' || c == delimiter;
}

}  // namespace

TImportParser::TImportParser(TDataCursor& owner) : ErrorCode(VIZARA_IMPORTERROR), Owner(owner) {}

// Line goes back to 1 here, so a caller's own line number must be set after this call. Delimiter
// and MoreTextFollows keep their values.
void TImportParser::SetText(const char* text, std::size_t length) {
  TextStart = text;
  TextEnd = text + length;
  Current = TokenStart = TokenEnd = LineStart = text;
  TokenType = kImportEnd;
  Line = 1;
}

void TImportParser::SkipSpaces() {
  // A blank delimiter is a value separator, never padding.
  if (Delimiter == ' ') return;
  while (*Current == ' ') ++Current;
}

// NextToken counts only the breaks inside quotes. For others the caller calls this once Current is
// past the break, or columns would be measured from the wrong place.
void TImportParser::NextLine() {
  ++Line;
  LineStart = Current;
}

uint8_t TImportParser::NextToken() {
  SkipSpaces();
  TokenStart = Current;
  const char c = *Current;
  if (c == '\'' || c == '"') {
    TokenType = c == '\'' ? kImportSingleQuoted : kImportDoubleQuoted;
    const char* p = Current + 1;
    for (;;) {
      if (*p == '\0') {
        if (p >= TextEnd && MoreTextFollows) {
          // The value goes on in the next block.
          Current = TokenEnd = TextEnd;
          // TokenStart stays at the opening quote, while Line already includes the breaks passed
          // inside the open value.
          TokenType = kImportEnd;
          return TokenType;
        }
        Current = TokenEnd = p - 1;
        ExpectedCharError(c);
      }
      if (*p == c) {
        if (p[1] == c) {
          p += 2;
          continue;
        }
        Current = TokenEnd = p + 1;
        return TokenType;
      }
      // Line breaks inside quotes are data; the lines still count for messages.
      if (*p == '\n') {
        ++Line;
        LineStart = p + 1;
      }
      ++p;
    }
  }
  if (c == '\0' || c == '\n' || c == '\r' || c == Delimiter) {
    TokenType = uint8_t(c);
    // A NUL is not stepped over, so another call returns the end again and AtTextEnd can compare
    // its position with TextEnd.
    if (c != '\0') ++Current;
    TokenEnd = Current;
    return TokenType;
  }
  TokenType = kImportValue;
  while (!EndsValue(*Current, Delimiter)) ++Current;
  TokenEnd = Current;
  return TokenType;
}

std::string TImportParser::RawTokenText() const {
  if (Current <= TokenStart) return {};
  return std::string(TokenStart, Current);
}

std::string TImportParser::TokenString() const {
  if (TokenType == kImportSingleQuoted || TokenType == kImportDoubleQuoted) {
    const char quote = *TokenStart;
    // For 'ab' with its quotes, TokenEnd is TokenStart + 4, end is TokenStart + 3 and the length
    // is 2.
    const char* end = std::max(TokenStart + 1, TokenEnd - 1);
    return UndoubleQuotes(quote, std::string_view(TokenStart + 1, std::size_t(end - TokenStart - 1)));
  }
  const std::string text(TokenStart, std::size_t(std::max<std::ptrdiff_t>(Current - TokenStart, 0)));
  return UndoubleQuotes(0, text);
}

int32_t TImportParser::TokenColumn() const {
  // A quoted value spanning lines leaves LineStart after TokenStart: offsets 9 and 5 give -3,
  // raised to column 1.
  return int32_t(std::max<std::ptrdiff_t>(TokenStart - LineStart + 1, 1));
}

void TImportParser::RaiseError(std::string_view message) const {
  ErrorContext context;
  context.Database = DatabaseName;
  context.Table = TableName;
  std::string text = std::string(message) + " in " + ContextName;
  if (text.size() > kMaxMessage) text.resize(kMaxMessage);
  context.Message = text;
  context.Line = Line;
  context.Column = TokenColumn();
  vizara::RaiseError(ErrorCode, context);
}

void TImportParser::ExpectedCharError(char expected) const {
  const char first = *TokenStart;
  if (first == '\0' || first == '\r' || first == '\n') {
    RaiseError(std::string("Missing ") + expected);
  }
  RaiseError(std::string("Expected ") + expected + " but instead found " + RawTokenText());
}

void TImportParser::InvalidValueError() const {
  RaiseError("Invalid expression " + RawTokenText() + " found");
}

}  // namespace vizara
