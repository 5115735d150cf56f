/*
 * Reads the clauses that statements share by recursive descent over one current token and writes
 * what it finds into the query's parsed statement. An optional clause starts with AcceptKeyword,
 * which moves on only when the word matches, so an absent clause returns with nothing changed.
 * ParseFromList drives the table part: for each item it counts the opening parentheses, has a
 * table reference read and hands over to ParseJoins, which closes them again. The two share
 * OpenParentheses_, while source tables and join conditions collect in Parsed in the order
 * written.
 */
#include "engine/sql/clause_parser.h"

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/expr/exp_support.h"
#include "engine/sql/query_statement.h"
#include "platform/locale.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {

namespace {

// Without these words the ON of "JOIN b ON ..." would pass for a correlation name of b.
constexpr std::string_view kJoinStopWords[] = {"EXCLUSIVE", "ON"};

// What an error shows in place of a password: never its text, nor its length.
constexpr std::string_view kHiddenPassword = "********";

}  // namespace

// Statement's Parser and Verifier are dereferenced here, so both must exist before a grammar
// object is made, and the query must outlive it.
TClauseParser::TClauseParser(TDataQuery& query)
    : Query(query),
      Parsed(query.ParsedStatement),
      Parser(*query.Statement.Parser),
      Verifier(*query.Statement.Verifier) {}

bool TClauseParser::IsAnyKeyword(std::initializer_list<std::string_view> words) const {
  for (std::string_view word : words) {
    if (Parser.IsKeyword(word)) return true;
  }
  return false;
}

bool TClauseParser::IsStopWord(TStopWords words) const {
  for (std::string_view word : words) {
    if (Parser.IsKeyword(word)) return true;
  }
  return false;
}

bool TClauseParser::AcceptKeyword(std::string_view word) {
  if (!Parser.IsKeyword(word)) return false;
  Parser.NextToken();
  return true;
}

void TClauseParser::ExpectKeyword(std::string_view word) {
  Parser.CheckKeyword(word);
  Parser.NextToken();
}

int32_t TClauseParser::ParseInteger() {
  int32_t value = 0;
  if (!Parser.IsTokenType(kTokenInteger) ||
      !expsupport::ParseInt32Text(Parser.TokenString(), value)) {
    Parser.ExpectedError("Integer");
  }
  Parser.NextToken();
  return value;
}

std::string TClauseParser::ParseNameToken(std::string_view what) {
  if (!Parser.IsNameToken()) Parser.ExpectedError(what);
  // The text is taken before NextToken replaces the current token.
  std::string name = CutShort(Parser.TokenString());
  Parser.NextToken();
  return name;
}

// The position comes from the caller because the offending token may already be behind:
// ParseUpdateTableAgain has read the whole name before it finds the mismatch.
void TClauseParser::RaiseExpectedAt(std::string_view what, std::string_view found, int32_t line,
                                    int32_t column) {
  const std::string message = "Expected " + std::string(what) + " but instead found " +
                              std::string(found) + " in " + Parser.ContextName;
  RaiseSyntaxError(Parser.ErrorCode, Parser.DatabaseName, Parser.TableName, message, line,
                   column);
}

std::string TClauseParser::ParseTableName() {
  // An empty bracketed or quoted name names no table (a statement without a target
  // table would make a result table of its own).
  if (Parser.IsNameToken() && TrimText(Parser.TokenString()).empty())
    Parser.ExpectedError("table name");
  std::string name = ParseNameToken("table name");
  if (Parser.IsTokenType('\\')) {
    Parser.NextToken();
    name.push_back('\\');
    name.append(ParseNameToken("table name"));
  }
  // Each part was cut on its own, so the two together with the backslash can be over the limit
  // again.
  return CutShort(name);
}

void TClauseParser::CheckStatementEnd() {
  // The ";" stays current: whatever follows it belongs to the next statement and is
  // never read here.
  if (Parser.IsTokenType(';') || Parser.IsTokenType(kTokenEnd)) return;
  Parser.ExpectedError("end of statement");
}

void TClauseParser::SkipOpenParentheses() {
  while (Parser.AcceptTokenType('(')) ++OpenParentheses_;
}

// Without AS a name is a correlation name unless it is one of stopWords; after AS that check is
// skipped, so such a word can serve as the name.
void TClauseParser::ParseCorrelation(TSourceTable& table, TStopWords stopWords, bool& withAs) {
  withAs = false;
  if (AcceptKeyword("AS")) {
    withAs = true;
    table.SetAlias(ParseNameToken("table correlation name"));
  } else if (Parser.IsNameToken() && !IsStopWord(stopWords)) {
    table.SetAlias(ParseNameToken("table correlation name"));
  }
}

TSourceTable& TClauseParser::ParseTableReference(TStopWords stopWords, bool keepPosition,
                                                 bool exclusiveAfterAs) {
  auto table = std::make_unique<TSourceTable>(&Query);
  // Numbers count from 1 in reading order: with two tables already in the list the new one gets 3.
  table->Number = static_cast<int16_t>(Parsed.SourceTables.size() + 1);
  if (keepPosition) {
    table->Line = Parser.CurrentLine();
    table->Column = Parser.TokenColumn();
  }
  table->SetTableName(ParseTableName());
  bool withAs = false;
  ParseCorrelation(*table, stopWords, withAs);
  // After "AS x" without exclusiveAfterAs, EXCLUSIVE stays current for the caller's grammar to
  // deal with.
  if ((!withAs || exclusiveAfterAs) && AcceptKeyword("EXCLUSIVE")) table->Exclusive = true;
  Query.CheckCorrelationName(table->Alias);
  Parsed.SourceTables.push_back(std::move(table));
  // The list owns the table through a pointer, so this reference stays valid when later tables
  // make the vector grow.
  return *Parsed.SourceTables.back();
}

// Adds no source table: the target is already in the statement, and this only checks that the text
// names it again. The correlation name may be left out, but one that is given must match the
// target's.
void TClauseParser::ParseUpdateTableAgain(TSourceTable& updatedTable, TStopWords stopWords) {
  const int32_t line = Parser.CurrentLine();
  const int32_t column = Parser.TokenColumn();
  const std::string written = ParseTableName();
  // The name goes through SetTableName of a temporary table so that both sides of the comparison
  // were set the same way; the message still shows the text as written.
  TSourceTable named(&Query);
  named.SetTableName(written);
  if (CompareShortText(named.TableName, updatedTable.TableName) != 0) {
    RaiseExpectedAt("UPDATE table name", written, line, column);
  }
  const bool withAs = AcceptKeyword("AS");
  if (withAs && !Parser.IsNameToken()) Parser.ExpectedError("table correlation name");
  if (Parser.IsNameToken() && (withAs || !IsStopWord(stopWords))) {
    if (CompareShortText(Parser.TokenString(), updatedTable.Alias) != 0) {
      Parser.ExpectedError("UPDATE table correlation name");
    }
    Parser.NextToken();
  }
  AcceptKeyword("EXCLUSIVE");
}

void TClauseParser::ParseJoins(bool keepPosition) {
  while (IsAnyKeyword({"JOIN", "INNER", "LEFT", "RIGHT"})) {
    uint8_t kind = kJoinInner;
    if (!AcceptKeyword("JOIN")) {
      if (Parser.IsKeyword("LEFT")) kind = kJoinLeftOuter;
      if (Parser.IsKeyword("RIGHT")) kind = kJoinRightOuter;
      // Steps over INNER, LEFT or RIGHT, so the kind has to be settled before it. OUTER is
      // optional after LEFT and RIGHT and is not accepted after INNER.
      Parser.NextToken();
      if (kind != kJoinInner) AcceptKeyword("OUTER");
      ExpectKeyword("JOIN");
    }
    Parsed.MultipleTables = true;
    TSourceTable& table = ParseTableReference(kJoinStopWords, keepPosition, true);
    ExpectKeyword("ON");
    // The ON condition is parsed without kParseSubQueries, which WHERE has. Closing parentheses
    // are taken right after it and only while some are open: in "((a JOIN b ON ..) JOIN c ON ..)"
    // the count goes 2, 1, 0, and a further ")" is left for whoever opened it, such as an
    // enclosing query.
    std::unique_ptr<TExpToken> condition = Parser.ParseExpression(kConditionFlags);
    Parsed.JoinExpressions.push_back(
        std::make_unique<TJoinExpression>(&Query, kind, &table, std::move(condition)));
    while (OpenParentheses_ > 0 && Parser.AcceptTokenType(')')) --OpenParentheses_;
  }
  // Full outer and cross joins do not exist here; they stop the FROM list and fail
  // where they stand instead of passing as correlation names.
  if (IsAnyKeyword({"FULL", "CROSS"})) Parser.InvalidExpressionError();
  // The count must be back to 0 before a comma can start the next item.
  if (OpenParentheses_ > 0) Parser.ExpectedCharError(')');
}

void TClauseParser::ParseFromList(TStopWords stopWords, bool keepPosition,
                                  TSourceTable* updatedTable) {
  OpenParentheses_ = 0;
  const bool select = Parsed.StatementKind == kStatementSelect;
  bool first = true;
  for (;;) {
    SkipOpenParentheses();
    // Only the first reference repeats the UPDATE's target; those after it are new source tables.
    if (first && updatedTable != nullptr) {
      ParseUpdateTableAgain(*updatedTable, stopWords);
    } else {
      ParseTableReference(stopWords, keepPosition, !select);
    }
    first = false;
    ParseJoins(keepPosition);
    if (!Parser.AcceptTokenType(',')) break;
    Parsed.MultipleTables = true;
  }
}

void TClauseParser::ParseWhere() {
  if (!AcceptKeyword("WHERE")) return;
  Parsed.HasWhere = true;
  Parsed.WhereCondition = Parser.ParseExpression(kWhereFlags);
}

// Takes COMMIT INTERVAL 500, COMMIT INTERVAL 500 FLUSH and COMMIT FLUSH. FLUSH cannot come before
// INTERVAL, and CommitIntervalGiven tells a written number from a default.
void TClauseParser::ParseCommitClause() {
  if (!AcceptKeyword("COMMIT")) return;
  if (AcceptKeyword("INTERVAL")) {
    Parsed.CommitInterval = ParseInteger();
    Parsed.CommitIntervalGiven = true;
    if (AcceptKeyword("FLUSH")) Parsed.CommitFlush = true;
  } else if (AcceptKeyword("FLUSH")) {
    Parsed.CommitFlush = true;
  } else {
    Parser.ExpectedError("INTERVAL and/or FLUSH");
  }
}

void TClauseParser::ParseNoJoinOptimize() {
  if (AcceptKeyword("NOJOINOPTIMIZE")) Parsed.NoJoinOptimize = true;
}

void TClauseParser::ParseJoinOptimizeCosts() {
  if (AcceptKeyword("JOINOPTIMIZECOSTS")) Parsed.JoinOptimizeCosts = true;
}

// Without an engine neither form can be checked, so both end in an error. The locale token stays
// current until it has been accepted, and the one NextToken at the end serves both forms.
void TClauseParser::ParseLocale() {
  if (!AcceptKeyword("LOCALE")) return;
  const TDataEngine* engine = DataEngine();
  if (AcceptKeyword("CODE")) {
    int32_t code = -1;
    if (!Parser.IsTokenType(kTokenInteger) ||
        !expsupport::ParseInt32Text(Parser.TokenString(), code) || code < 0 ||
        engine == nullptr || !engine->IsValidLocaleID(static_cast<uint32_t>(code))) {
      Parser.ExpectedError("locale code");
    }
    Parsed.Options.LocaleID = code;
  } else if (Parser.IsNameToken() && engine != nullptr &&
             engine->LocaleExists(Parser.TokenString())) {
    Parsed.Options.LocaleID = static_cast<int32_t>(engine->FindLocaleID(Parser.TokenString()));
  } else {
    Parser.ExpectedError("locale constant");
  }
  Parsed.LocaleIDGiven = true;
  Parser.NextToken();
}

void TClauseParser::ParseEncryption() {
  if (!AcceptKeyword("ENCRYPTED")) return;
  // Checks WITH without moving on, because reading the next token is the step that can fail on the
  // password and so belongs inside the try.
  Parser.CheckKeyword("WITH");
  try {
    Parser.NextToken();
  } catch (const EVIZARAEngineError& error) {
    // An unterminated password would be quoted back by the tokenizer's message.
    RaiseExpectedAt("String", kHiddenPassword, error.Context.Line, error.Context.Column);
  }
  if (!Parser.IsStringToken()) {
    // At the end of the text there is nothing to hide, so the ordinary message will do.
    if (Parser.IsTokenType(kTokenEnd)) Parser.ExpectedError("String");
    // Whatever stands here was meant as the password; the message must not show it.
    RaiseExpectedAt("String", kHiddenPassword, Parser.CurrentLine(), Parser.TokenColumn());
  }
  Query.AddPassword(Parser.RawTokenText());
  Parsed.Options.Password = CutShort(Parser.TokenString());
  // An empty password leaves Encrypted false, yet EncryptedGiven is set, which keeps this case
  // apart from a statement without the clause.
  Parsed.Options.Encrypted = !Parsed.Options.Password.empty();
  Parsed.EncryptedGiven = true;
  Parser.NextToken();
}

void TClauseParser::ParseNested(TDataQuery& nested, bool parenthesisRead) {
  // Each guard holds the owner it found, so subqueries inside subqueries unwind one level at a
  // time.
  struct QueryRestore {
    TExpressionParser& Parser;
    IExpressionOwner* Previous;
    ~QueryRestore() { Parser.Query = Previous; }
  } restore{Parser, Parser.Query};
  Parser.Query = &nested;
  nested.Parse(&Query, parenthesisRead);
}

}  // namespace vizara
