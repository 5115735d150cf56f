// TClauseParser: the rules every statement's grammar shares (keywords, integers, the
// statement end, table names and references with their correlation names, the FROM
// list with its joins, WHERE, the commit and join-optimisation clauses, LOCALE and
// ENCRYPTED WITH). The grammar objects of the statements derive from it.
//
// A clause parser works on the statement's one tokenizer and verifier, starting at
// the current token and leaving the first token after its clause current; what it
// reads goes into its query. Every error is the statement's parse error (11949) with
// the context name Parse set.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_verifier.h"
#include "engine/sql/data_query.h"

namespace vizara {

using TStopWords = std::span<const std::string_view>;

class TClauseParser {
 public:
  explicit TClauseParser(TDataQuery& query);
  virtual ~TClauseParser() = default;
  TClauseParser(const TClauseParser&) = delete;
  TClauseParser& operator=(const TClauseParser&) = delete;

 protected:
  // The expression features of each place an expression may stand.
  static constexpr ParseFlags kConditionFlags =
      kParsePredicates | kParseParameters | kParseQualifiedNames;
  static constexpr ParseFlags kWhereFlags = kConditionFlags | kParseSubQueries;

  bool IsAnyKeyword(std::initializer_list<std::string_view> words) const;
  bool IsStopWord(TStopWords words) const;
  bool AcceptKeyword(std::string_view word);
  void ExpectKeyword(std::string_view word);
  // An integer constant that fits 32 bits; anything else is Expected "Integer".
  int32_t ParseInteger();
  // A name token (identifier, bracketed or double-quoted name) as its text.
  std::string ParseNameToken(std::string_view what);
  [[noreturn]] void RaiseExpectedAt(std::string_view what, std::string_view found,
                                    int32_t line, int32_t column);

  std::string ParseTableName();
  void CheckStatementEnd();
  void SkipOpenParentheses();
  // keepPosition: the reference records where it stands; exclusiveAfterAs: "EXCLUSIVE"
  // may follow a correlation name given with "AS".
  TSourceTable& ParseTableReference(TStopWords stopWords, bool keepPosition,
                                    bool exclusiveAfterAs);
  void ParseJoins(bool keepPosition);
  // updatedTable: in UPDATE ... FROM, the table the first reference must name again.
  void ParseFromList(TStopWords stopWords, bool keepPosition,
                     TSourceTable* updatedTable = nullptr);
  void ParseWhere();
  void ParseCommitClause();
  void ParseNoJoinOptimize();
  void ParseJoinOptimizeCosts();
  void ParseLocale();
  void ParseEncryption();
  // Parses a nested query with the tokenizer's current query switched to it, and
  // switched back also when the nested parse fails.
  void ParseNested(TDataQuery& nested, bool parenthesisRead);

  // The parsed statement of a query being parsed, which only the grammar writes.
  static TParsedStatement& Writable(TDataQuery& query) { return query.ParsedStatement; }

  TDataQuery& Query;
  // What this grammar writes: Query's parsed statement.
  TParsedStatement& Parsed;
  TExpressionParser& Parser;
  TExpressionVerifier& Verifier;

 private:
  void ParseUpdateTableAgain(TSourceTable& updatedTable, TStopWords stopWords);
  void ParseCorrelation(TSourceTable& table, TStopWords stopWords, bool& withAs);

  // The "(" read before the references of the current FROM list and not yet closed.
  int32_t OpenParentheses_ = 0;
};

}  // namespace vizara
