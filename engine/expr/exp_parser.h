// TExpressionParser: the tokenizer and recursive-descent grammar of the expression
// language shared by filters, SQL statements and the server.
//
// A parse starts with SetExpression and one NextToken; every parse operation begins
// at the current token and leaves the first token after its construct current. A
// successful parse hands the caller a tree it owns; a failed one raises the engine
// error of ErrorCode and leaves nothing allocated (every partial tree is freed on the
// way out, and Query is restored). Nesting is bounded (kMaxNesting, kMaxTreeHeight):
// deeper text raises the syntax error instead of exhausting the stack.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/expr/exp_services.h"
#include "engine/expr/exp_token.h"

namespace vizara {

// The language features a caller allows; one bit each.
using ParseFlags = uint8_t;
inline constexpr ParseFlags kParseAggregates = 1;
inline constexpr ParseFlags kParseStar = 2;
inline constexpr ParseFlags kParsePredicates = 4;
inline constexpr ParseFlags kParseParameters = 8;
inline constexpr ParseFlags kParseSubQueries = 16;
inline constexpr ParseFlags kParseQualifiedNames = 32;
// What a record filter allows.
inline constexpr ParseFlags kFilterParseFlags = kParsePredicates;

// Tokenizer token types; any other type is the code of a single character.
enum ExpTokenType : int32_t {
  kTokenEnd = 0,
  kTokenIdentifier = 1,
  kTokenBracketName = 2,
  kTokenString = 3,
  kTokenQuotedName = 4,
  kTokenCharacter = 5,
  kTokenInteger = 6,
  kTokenFloat = 7,
};

// Context names quoted after " in " in syntax error messages.
inline constexpr std::string_view kFilterContextName = "filter expression";
inline constexpr std::string_view kSqlContextName = "SQL statement";
inline constexpr std::string_view kImportContextName = "import data";

// Raises a syntax error: message cut to 255 characters, the code, the database and
// table names and the position; shared by the expression and import parsers.
[[noreturn]] void RaiseSyntaxError(uint16_t code, const std::string& databaseName,
                                   const std::string& tableName, const std::string& message,
                                   int32_t line, int32_t column);

class TExpressionParser {
 public:
  // Bounds on recursion of the grammar (each parenthesis or function argument costs
  // eight levels) and on the height of a built tree.
  static constexpr int32_t kMaxNesting = 1024;
  static constexpr int32_t kMaxTreeHeight = 2000;
  // Bound on the tokens one parse may make by copying CASE operands.
  static constexpr int64_t kMaxCopiedTokens = 100000;

  explicit TExpressionParser(IExpressionOwner* owner);
  virtual ~TExpressionParser();
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  IExpressionOwner* GetOwner() const { return Owner_; }

  uint16_t ErrorCode = VIZARA_INVALIDFILTER;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName{kFilterContextName};
  IExpressionOwner* Query = nullptr;
  // Where custom functions are looked up; none are known when null.
  const ICustomFunctionCatalog* Functions = &EngineFunctionCatalog();
  // Extension of table data files, removed from path qualifiers of column names.
  std::string TableDataExtension = ".dat";

  // Character level.
  void SetExpression(std::string_view text, int32_t startLine = 1, int32_t startColumn = 1);
  void ClearText();
  int32_t NextToken();
  int32_t TokenType() const { return TokenType_; }
  bool IsTokenType(int32_t type) const { return TokenType_ == type; }
  bool IsNameToken() const;
  bool IsStringToken() const { return TokenType_ == kTokenString; }
  bool IsKeyword(std::string_view word) const;
  void CheckTokenType(int32_t type);
  void ExpectTokenType(int32_t type);
  bool AcceptTokenType(int32_t type);
  void CheckKeyword(std::string_view word);
  std::string RawTokenText() const;
  std::string TokenString() const;
  int32_t TokenColumn() const { return ColumnOf(TokenStart_); }
  int32_t CurrentLine() const { return Line_; }
  void SavePosition();
  std::string SavedText() const;
  int32_t SavedColumn() const;
  int32_t SavedLine() const { return SavedLine_; }
  std::unique_ptr<TExpToken> NewToken() const;
  void MarkStatementStart() { StatementMark_ = TokenStart_; }
  // A nested statement (a sub-query) sets the one statement mark of its own; the
  // statement around it takes its mark back afterwards.
  std::size_t GetStatementMark() const { return StatementMark_; }
  void SetStatementMark(std::size_t mark) { StatementMark_ = mark; }
  void MarkExpressionStart() { ExpressionMark_ = TokenStart_; }
  std::string GetStatementText() const;
  std::string GetMarkedText() const;
  const std::string& GetText() const { return Text_; }

  [[noreturn]] void ExpectedCharError(int32_t c);
  [[noreturn]] void ExpectedError(std::string_view what, bool saved = false);
  [[noreturn]] void InvalidExpressionError(bool saved = false);

  // Grammar.
  std::unique_ptr<TExpToken> ParseExpression(ParseFlags flags);
  std::unique_ptr<TExpToken> ParseAnd(ParseFlags flags);
  std::unique_ptr<TExpToken> ParseNot(ParseFlags flags);
  std::unique_ptr<TExpToken> ParseComparison(ParseFlags flags);
  std::unique_ptr<TExpToken> ParseSimpleExpression(ParseFlags flags);
  std::unique_ptr<TExpToken> ParseTerm(ParseFlags flags);
  std::unique_ptr<TExpToken> ParseUnary(ParseFlags flags);
  std::unique_ptr<TExpToken> ParsePrimary(ParseFlags flags);
  bool ParseDataType(TExpToken& token, ParseFlags flags, bool optional);
  void CheckNotStar(const TExpToken& token);

  // A whole filter: sets the text, reads the first token, parses one expression and
  // requires the end of the text after it.
  std::unique_ptr<TExpToken> ParseFilter(std::string_view text, ParseFlags flags = kFilterParseFlags);

 private:
  class NestingGuard;

  char CharAt(std::size_t position) const {
    return position < Text_.size() ? Text_[position] : '\0';
  }
  int32_t ColumnOf(std::size_t position) const {
    return PositionAfter(StartColumn_, position - LineStart_);
  }
  // A line or column that far past the given one. The start comes from the caller (a
  // client's request among them), so a position beyond the 32-bit range stays at its
  // end.
  static int32_t PositionAfter(int32_t start, std::size_t distance) {
    const int64_t position = int64_t{start} + static_cast<int64_t>(std::min<std::size_t>(
                                                   distance, std::size_t{INT32_MAX}));
    return static_cast<int32_t>(std::min<int64_t>(position, INT32_MAX));
  }
  void NextChar();
  void SkipBlanks();
  void SkipComments();
  [[noreturn]] void RaiseMessage(const std::string& message, int32_t line, int32_t column);
  void CheckHeight(TExpToken& token);

  std::unique_ptr<TExpToken> ParseBinaryTail(std::unique_ptr<TExpToken> left, uint8_t code,
                                             ParseFlags flags, bool comparison);
  std::unique_ptr<TExpToken> ParsePredicate(std::unique_ptr<TExpToken> left, ParseFlags flags,
                                            bool negated);
  void ParseInOperand(TExpToken& token, ParseFlags flags, bool negated);
  std::unique_ptr<TExpToken> ParseNumber();
  std::unique_ptr<TExpToken> ParseColumn(ParseFlags flags);
  std::unique_ptr<TExpToken> ParseIdentifier(ParseFlags flags);
  std::unique_ptr<TExpToken> ParseFunction(uint8_t code, ParseFlags flags);
  std::unique_ptr<TExpToken> ParseCase(ParseFlags flags);
  void ExpectKeywordOrComma(std::string_view keyword);
  bool AcceptKeywordOrComma(std::string_view keyword);
  void ReadTypeSize(TExpToken& token, ParseFlags flags, bool required, bool withScale);

  IExpressionOwner* Owner_;
  std::string Text_;
  std::size_t Position_ = 0;
  std::size_t TokenStart_ = 0;
  int32_t TokenType_ = kTokenEnd;
  std::size_t TokenEnd_ = 0;
  std::size_t PreviousTokenEnd_ = 0;
  std::size_t StatementMark_ = 0;
  std::size_t ExpressionMark_ = 0;
  std::size_t SavedPosition_ = 0;
  int32_t SavedLine_ = 1;
  std::size_t SavedLineStart_ = 0;
  int32_t SavedStartColumn_ = 1;
  int32_t Line_ = 1;
  std::size_t LineStart_ = 0;
  int32_t StartColumn_ = 1;
  int32_t Nesting_ = 0;
  // Parameters registered with the owner statement since the outermost parse call
  // began; taken back from the statement when that call fails.
  std::vector<TExpToken*> NewParameters_;
  // Tokens made by copying CASE operands since the outermost parse call began.
  int64_t CopiedTokens_ = 0;
};

}  // namespace vizara
