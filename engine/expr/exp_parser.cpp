// Character level of TExpressionParser: text, positions, tokens and error forms.
#include "engine/expr/exp_parser.h"

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/expr/exp_support.h"
#include "platform/strings.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

constexpr char kNul = '\0';
constexpr char kCR = '\r';
constexpr char kLF = '\n';

bool IsIdentStart(char c) { return IsIdentStartChar(c); }

bool IsDigit(char c) { return IsDigitChar(c); }

bool IsIdentPart(char c) { return IsIdentChar(c) || IsIdentExtraChar(c); }

bool IsLineEnd(char c) { return c == kNul || c == kCR || c == kLF; }

std::string CharText(int32_t c) { return std::string(1, static_cast<char>(c)); }

}  // namespace

void RaiseSyntaxError(uint16_t code, const std::string& databaseName,
                      const std::string& tableName, const std::string& message, int32_t line,
                      int32_t column) {
  ErrorContext context;
  context.Database = CutShort(databaseName);
  context.Table = CutShort(tableName);
  context.Message = CutShort(message);
  context.Line = line;
  context.Column = column;
  RaiseError(code, context);
}

TExpressionParser::TExpressionParser(IExpressionOwner* owner) : Owner_(owner) {
  if (const TDataEngine* engine = DataEngine()) TableDataExtension = engine->TableDataExtension;
}

TExpressionParser::~TExpressionParser() { ClearText(); }

void TExpressionParser::SetExpression(std::string_view text, int32_t startLine,
                                      int32_t startColumn) {
  ClearText();
  // The parser works on a zero-terminated copy: text after an embedded NUL is not part
  // of the expression.
  std::size_t end = text.find(kNul);
  Text_.assign(text.substr(0, end));
  Line_ = startLine;
  StartColumn_ = startColumn;
  SavedLine_ = startLine;
  SavedStartColumn_ = startColumn;
}

void TExpressionParser::ClearText() {
  Text_.clear();
  Text_.shrink_to_fit();
  Position_ = 0;
  TokenStart_ = 0;
  TokenType_ = kTokenEnd;
  TokenEnd_ = 0;
  PreviousTokenEnd_ = 0;
  StatementMark_ = 0;
  ExpressionMark_ = 0;
  SavedPosition_ = 0;
  SavedLine_ = 1;
  SavedLineStart_ = 0;
  SavedStartColumn_ = 1;
  Line_ = 1;
  LineStart_ = 0;
  StartColumn_ = 1;
  Nesting_ = 0;
}

void TExpressionParser::NextChar() {
  char c = CharAt(Position_);
  if (c == kNul) return;
  ++Position_;
  if (c == kCR || c == kLF) {
    if (c == kCR && CharAt(Position_) == kLF) ++Position_;
    Line_ = PositionAfter(Line_, 1);
    StartColumn_ = 1;
    LineStart_ = Position_;
  }
}

void TExpressionParser::SkipBlanks() {
  for (;;) {
    unsigned char c = static_cast<unsigned char>(CharAt(Position_));
    if (c < 1 || c > 32) return;
    NextChar();
  }
}

void TExpressionParser::SkipComments() {
  for (;;) {
    SkipBlanks();
    if (CharAt(Position_) == '-' && CharAt(Position_ + 1) == '-') {
      while (!IsLineEnd(CharAt(Position_))) ++Position_;
      continue;
    }
    if (CharAt(Position_) == '/' && CharAt(Position_ + 1) == '*') {
      NextChar();
      NextChar();
      for (;;) {
        char c = CharAt(Position_);
        if (c == kNul) ExpectedCharError('/');
        if (c == '*' && CharAt(Position_ + 1) == '/') {
          Position_ += 2;
          break;
        }
        NextChar();
      }
      continue;
    }
    return;
  }
}

int32_t TExpressionParser::NextToken() {
  PreviousTokenEnd_ = Position_;
  SkipComments();
  TokenStart_ = Position_;
  char c = CharAt(Position_);
  if (IsIdentStart(c)) {
    ++Position_;
    while (IsIdentPart(CharAt(Position_))) ++Position_;
    TokenType_ = kTokenIdentifier;
  } else if (c == '#') {
    ++Position_;
    while (IsDigit(CharAt(Position_))) ++Position_;
    TokenType_ = kTokenCharacter;
  } else if (c == '\'' || c == '"' || c == '[') {
    char close = c == '[' ? ']' : c;
    TokenType_ = c == '\'' ? kTokenString : (c == '"' ? kTokenQuotedName : kTokenBracketName);
    ++Position_;
    for (;;) {
      char d = CharAt(Position_);
      if (IsLineEnd(d)) {
        // The token ends before the last character of the line, so the message
        // quotes the text up to there.
        Position_ = Position_ - 1;
        TokenEnd_ = Position_;
        ExpectedCharError(close);
      }
      ++Position_;
      if (d == close) {
        if (close != ']' && CharAt(Position_) == close) {
          ++Position_;
          continue;
        }
        break;
      }
    }
    TokenEnd_ = Position_;
  } else if (IsDigit(c) || (c == '.' && IsDigit(CharAt(Position_ + 1)))) {
    TokenType_ = c == '.' ? kTokenFloat : kTokenInteger;
    ++Position_;
    if (TokenType_ == kTokenInteger) {
      while (IsDigit(CharAt(Position_))) ++Position_;
    }
    for (;;) {
      char d = CharAt(Position_);
      if (IsDigit(d) || d == 'E' || d == 'e') {
      } else if (d == '+' || d == '-') {
        char before = CharAt(Position_ - 1);
        if (before != 'E' && before != 'e') break;
      } else if (d == '.') {
        if (c == '.') break;
      } else {
        break;
      }
      ++Position_;
      TokenType_ = kTokenFloat;
    }
  } else if (c == kNul) {
    TokenType_ = kTokenEnd;
  } else {
    ++Position_;
    TokenType_ = static_cast<unsigned char>(c);
  }
  TokenEnd_ = Position_;
  return TokenType_;
}

bool TExpressionParser::IsNameToken() const {
  return TokenType_ == kTokenIdentifier || TokenType_ == kTokenBracketName ||
         TokenType_ == kTokenQuotedName;
}

bool TExpressionParser::IsKeyword(std::string_view word) const {
  return TokenType_ == kTokenIdentifier && expsupport::SameKeyword(TokenString(), word);
}

void TExpressionParser::CheckTokenType(int32_t type) {
  if (TokenType_ != type) ExpectedCharError(type);
}

void TExpressionParser::ExpectTokenType(int32_t type) {
  CheckTokenType(type);
  NextToken();
}

bool TExpressionParser::AcceptTokenType(int32_t type) {
  if (TokenType_ != type) return false;
  NextToken();
  return true;
}

void TExpressionParser::CheckKeyword(std::string_view word) {
  if (!IsKeyword(word)) ExpectedError(word);
}

std::string TExpressionParser::RawTokenText() const {
  std::size_t end = std::min(Position_, Text_.size());
  if (TokenStart_ >= end) return std::string();
  return Text_.substr(TokenStart_, end - TokenStart_);
}

std::string TExpressionParser::TokenString() const {
  std::string text;
  if (TokenType_ == kTokenBracketName || TokenType_ == kTokenString ||
      TokenType_ == kTokenQuotedName) {
    std::size_t first = TokenStart_ + 1;
    std::size_t last = TokenEnd_ > 0 ? TokenEnd_ - 1 : 0;
    if (last > first) text = Text_.substr(first, last - first);
  } else {
    text = RawTokenText();
  }
  return UndoubleQuotes(TokenType_ == kTokenString ? '\'' : '\0', text);
}

void TExpressionParser::SavePosition() {
  SavedPosition_ = TokenStart_;
  SavedLine_ = Line_;
  SavedLineStart_ = LineStart_;
  SavedStartColumn_ = StartColumn_;
}

std::string TExpressionParser::SavedText() const {
  std::size_t end = std::min(Position_, Text_.size());
  if (SavedPosition_ >= end) return std::string();
  return Text_.substr(SavedPosition_, end - SavedPosition_);
}

int32_t TExpressionParser::SavedColumn() const {
  return PositionAfter(SavedStartColumn_, SavedPosition_ - SavedLineStart_);
}

std::unique_ptr<TExpToken> TExpressionParser::NewToken() const {
  auto token = std::make_unique<TExpToken>();
  token->Text = SavedText();
  token->Line = SavedLine_;
  token->Column = SavedColumn();
  token->Owner = Query;
  return token;
}

std::string TExpressionParser::GetStatementText() const {
  if (StatementMark_ >= PreviousTokenEnd_ || StatementMark_ >= Text_.size()) return std::string();
  return Text_.substr(StatementMark_, PreviousTokenEnd_ - StatementMark_);
}

std::string TExpressionParser::GetMarkedText() const {
  if (ExpressionMark_ >= PreviousTokenEnd_ || ExpressionMark_ >= Text_.size()) {
    return std::string();
  }
  return StripLineBreaks(
      std::string_view(Text_).substr(ExpressionMark_, PreviousTokenEnd_ - ExpressionMark_));
}

void TExpressionParser::RaiseMessage(const std::string& message, int32_t line, int32_t column) {
  RaiseSyntaxError(ErrorCode, DatabaseName, TableName, message, line, column);
}

void TExpressionParser::ExpectedCharError(int32_t c) {
  char first = CharAt(TokenStart_);
  std::string message;
  if (first == kNul || first == kLF || first == kCR) {
    message = "Missing " + CharText(c) + " in " + ContextName;
  } else {
    message = "Expected " + CharText(c) + " but instead found " + RawTokenText() + " in " +
              ContextName;
  }
  RaiseMessage(message, Line_, TokenColumn());
}

void TExpressionParser::ExpectedError(std::string_view what, bool saved) {
  char first = CharAt(TokenStart_);
  std::string message;
  if (first == kNul) {
    message = "Missing " + std::string(what) + " in " + ContextName;
  } else {
    message = "Expected " + std::string(what) + " but instead found " +
              (saved ? SavedText() : RawTokenText()) + " in " + ContextName;
  }
  if (saved) RaiseMessage(message, SavedLine_, SavedColumn());
  RaiseMessage(message, Line_, TokenColumn());
}

void TExpressionParser::InvalidExpressionError(bool saved) {
  std::string message = "Invalid expression " + (saved ? SavedText() : RawTokenText()) +
                        " found in " + ContextName;
  if (saved) RaiseMessage(message, SavedLine_, SavedColumn());
  RaiseMessage(message, Line_, TokenColumn());
}

}  // namespace vizara
