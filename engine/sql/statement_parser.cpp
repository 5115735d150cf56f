/*
 * Reads one SQL statement from the tokenizer into the query's parse record. Parse settles the kind
 * from the opening words, names the statement for messages, and hands the rest to the method or
 * parser for that kind. Each method here consumes its clauses in written order and finishes with
 * CheckStatementEnd. INSERT with a SELECT parses a nested query on the same tokenizer, so Parse
 * saves and restores the tokenizer state that the outer statement relies on.
 */
#include "engine/sql/statement_parser.h"

#include "engine/sql/definition_parser.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/select_parser.h"
#include "platform/false_warnings.h"
#include "platform/locale.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

// These words end a table reference. Without SET here, the SET in "UPDATE t SET" could be taken as
// a correlation name for t.
constexpr std::string_view kUpdateTableStopWords[] = {"EXCLUSIVE", "SET"};
// FULL, CROSS and JOINOPTIMIZECOSTS stop the list so that they fail or are read as
// the clauses they are, never taken as correlation names.
constexpr std::string_view kChangeFromStopWords[] = {
    "EXCLUSIVE", "LEFT",           "RIGHT",             "INNER", "JOIN", "WHERE",
    "COMMIT",    "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS", "FULL",  "CROSS"};
constexpr std::string_view kInsertTableStopWords[] = {"EXCLUSIVE", "VALUES", "SELECT"};

constexpr std::string_view kKindExpected =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
    "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";

constexpr std::string_view kContextSuffix = " SQL statement";

}  // namespace

void TStatementParser::Parse(TDataQuery* parent, bool parenthesisRead) {
  // A query that has been executed keeps the parse record it has.
  if (Query.Executed) return;
  Parsed.ParentQuery = parent;
  // What a nested statement changes on the shared tokenizer belongs to the statement
  // around it and is given back once the nested one is read.
  const std::size_t outerMark = Parser.GetStatementMark();
  const std::string outerContext = Parser.ContextName;
  Parsed.StatementKind = ParseKind(parenthesisRead);
  // ParseKind leaves the last word of the kind current, such as TABLE in ALTER TABLE. Stepping
  // past it completes the marked text that SetContextName reads and puts the body's first token in
  // place.
  Parser.NextToken();
  SetContextName();
  switch (Parsed.StatementKind) {
    case kStatementSelect:
      TSelectParser(Query).ParseSelect();
      break;
    case kStatementInsert:
      ParseInsert();
      break;
    case kStatementUpdate:
      ParseUpdate();
      break;
    case kStatementDelete:
      ParseDelete();
      break;
    case kStatementStartTransaction:
      ParseStartTransaction();
      break;
    case kStatementRollback:
      ParseRollback();
      break;
    case kStatementCommit:
      ParseCommit();
      break;
    default:
      // The kinds left over are those that work on whole tables and indexes.
      TDefinitionParser(Query).ParseDefinition();
      break;
  }
  // The text must be taken before the outer mark is put back, or it would start at the outer
  // statement.
  Parsed.Text = Parser.GetStatementText();
  // The verifier gets the outer name back too, so that later errors in an INSERT do not carry the
  // name of its SELECT.
  if (parent != nullptr) {
    Parser.SetStatementMark(outerMark);
    Parser.ContextName = outerContext;
    Verifier.ContextName = outerContext;
  }
}

// Returns the kind with its deciding word still current. With parenthesisRead the caller has
// already consumed the "(", and the current token must be SELECT.
uint8_t TStatementParser::ParseKind(bool parenthesisRead) {
  if (parenthesisRead || Parser.IsTokenType('(')) {
    // The statement's text keeps its "(", while its name in messages starts at the
    // keyword after it.
    if (!parenthesisRead) {
      Parser.MarkStatementStart();
      Parser.NextToken();
    }
    Parser.MarkExpressionStart();
    Parsed.Parenthesized = true;
    Parser.CheckKeyword("SELECT");
    return kStatementSelect;
  }
  Parser.MarkStatementStart();
  Parser.MarkExpressionStart();
  struct Single {
    std::string_view Word;
    uint8_t Kind;
  };
  static constexpr Single kSingleWords[] = {
      {"SELECT", kStatementSelect}, {"INSERT", kStatementInsert},
      {"UPDATE", kStatementUpdate}, {"DELETE", kStatementDelete},
      {"ROLLBACK", kStatementRollback}, {"COMMIT", kStatementCommit}};
  for (const Single& single : kSingleWords) {
    if (Parser.IsKeyword(single.Word)) return single.Kind;
  }
  static constexpr Single kTableWords[] = {
      {"ALTER", kStatementAlterTable},    {"EMPTY", kStatementEmptyTable},
      {"OPTIMIZE", kStatementOptimizeTable}, {"EXPORT", kStatementExportTable},
      {"IMPORT", kStatementImportTable},  {"VERIFY", kStatementVerifyTable},
      {"REPAIR", kStatementRepairTable},  {"UPGRADE", kStatementUpgradeTable},
      {"RENAME", kStatementRenameTable}};
  for (const Single& table : kTableWords) {
    // The first word alone settles the kind, but TABLE must follow it.
    if (Parser.IsKeyword(table.Word)) {
      Parser.NextToken();
      Parser.CheckKeyword("TABLE");
      return table.Kind;
    }
  }
  if (AcceptKeyword("CREATE")) {
    if (Parser.IsKeyword("TABLE")) return kStatementCreateTable;
    if (Parser.IsKeyword("INDEX")) return kStatementCreateIndex;
    if (Parser.IsKeyword("UNIQUE")) {
      // The flag is set here because Parse steps over UNIQUE on return, so the definition parser
      // never sees the word. The same holds for NOCASE below.
      Parsed.CreateIndexUnique = true;
      return kStatementCreateIndex;
    }
    if (Parser.IsKeyword("NOCASE")) {
      Parsed.CreateIndexNoCase = true;
      return kStatementCreateIndex;
    }
    Parser.ExpectedError("TABLE, INDEX, UNIQUE, or NOCASE");
  }
  if (AcceptKeyword("DROP")) {
    if (Parser.IsKeyword("TABLE")) return kStatementDropTable;
    if (Parser.IsKeyword("INDEX")) return kStatementDropIndex;
    Parser.ExpectedError("TABLE or INDEX");
  }
  if (AcceptKeyword("START")) {
    Parser.CheckKeyword("TRANSACTION");
    return kStatementStartTransaction;
  }
  // ExpectedError does not return, which is why no kind follows it.
  Parser.ExpectedError(kKindExpected);
}

// Builds the statement's name for messages: "alter table" gives "ALTER TABLE SQL statement". Query
// record, tokenizer and verifier all get the same name, cut to short-string length.
void TStatementParser::SetContextName() {
  std::string words = LocaleUpperCaseCopy(kAnsiStandardLocale, Parser.GetMarkedText());
  words.append(kContextSuffix);
  Parsed.ContextName = CutShort(words);
  Parser.ContextName = Parsed.ContextName;
  Verifier.ContextName = Parsed.ContextName;
}

void TStatementParser::ParseInsert() {
  Query.RequestLive = true;
  ExpectKeyword("INTO");
  ParseTableReference(kInsertTableStopWords, true, true);
  // A "(" after the table opens either a column list or a SELECT, and only the next word tells
  // which. The flag remembers that the parenthesis is already consumed, so VALUES is not tried and
  // ParseNested is told.
  bool selectOpened = false;
  if (Parser.AcceptTokenType('(')) {
    if (Parser.IsKeyword("SELECT")) {
      selectOpened = true;
    } else {
      for (;;) {
        ParseUpdateColumn();
        if (!Parser.AcceptTokenType(',')) break;
      }
      Parser.ExpectTokenType(')');
    }
  }
  // Without a column list a single field named "*" is stored, so UpdateFields is never empty after
  // this point.
  if (Parsed.UpdateFields.empty()) {
    auto all = std::make_unique<TUpdateField>(&Query);
    VZ_FALSE_WARNING_BEGIN("-Wrestrict")
    all->Name = "*";
    VZ_FALSE_WARNING_END
    Parsed.UpdateFields.push_back(std::move(all));
  }
  if (!selectOpened && AcceptKeyword("VALUES")) {
    Parser.ExpectTokenType('(');
    for (;;) {
      Parser.MarkExpressionStart();
      auto value = std::make_unique<TUpdateValue>(&Query);
      value->Token = Parser.ParseExpression(kParsePredicates | kParseParameters);
      value->Text = CutShort(Parser.GetMarkedText());
      Parsed.UpdateValues.push_back(std::move(value));
      if (!Parser.AcceptTokenType(',')) break;
    }
    Parser.ExpectTokenType(')');
  } else {
    if (!selectOpened && !Parser.IsKeyword("SELECT")) Parser.ExpectedError("VALUES or SELECT");
    auto select = std::make_unique<TDataQuery>(Query.Statement);
    Writable(*select).SubQueryRole = kRoleInsertSelect;
    select->RequestLive = true;
    // The reference is taken before the pointer is moved into the query's list, since select is
    // null afterwards.
    TDataQuery& nested = *select;
    Query.AddSubQuery(std::move(select));
    ParseNested(nested, selectOpened);
  }
  ParseCommitClause();
  CheckStatementEnd();
}

// Reads one target column for INSERT or UPDATE. A column written as t.price gives Name "price" and
// TableQualifier "t".
void TStatementParser::ParseUpdateColumn() {
  Parser.MarkExpressionStart();
  // Only a primary is parsed, so in "SET a = 1" the "=" is left for ParseUpdate and not read as a
  // comparison.
  std::unique_ptr<TExpToken> column = Parser.ParsePrimary(kParseQualifiedNames);
  Verifier.CheckColumnToken(*column);
  auto field = std::make_unique<TUpdateField>(&Query);
  field->Name = column->Name;
  field->TableQualifier = column->TableName;
  field->Text = CutShort(Parser.GetMarkedText());
  // The token is moved last, because the name and qualifier above are copied out of it.
  field->Token = std::move(column);
  Parsed.UpdateFields.push_back(std::move(field));
}

void TStatementParser::ParseUpdate() {
  Query.RequestLive = true;
  // Checked ahead of the table reference so that the message asks for a table name.
  if (!Parser.IsNameToken()) Parser.ExpectedError("table name");
  TSourceTable& updated = ParseTableReference(kUpdateTableStopWords, true, true);
  ExpectKeyword("SET");
  // Each turn adds one field and one value, so the two lists pair up by position: "a = 1, b = 2"
  // gives fields a, b and values 1, 2.
  for (;;) {
    ParseUpdateColumn();
    Parser.ExpectTokenType('=');
    Parser.MarkExpressionStart();
    auto value = std::make_unique<TUpdateValue>(&Query);
    value->Token = Parser.ParseExpression(kConditionFlags);
    value->Text = CutShort(Parser.GetMarkedText());
    Parsed.UpdateValues.push_back(std::move(value));
    if (!Parser.AcceptTokenType(',')) break;
  }
  if (AcceptKeyword("FROM")) ParseFromList(kChangeFromStopWords, true, &updated);
  // Each clause is tried once and in this order, so one written out of turn is left over for
  // CheckStatementEnd to meet.
  ParseWhere();
  ParseCommitClause();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
  CheckStatementEnd();
}

void TStatementParser::ParseDelete() {
  Query.RequestLive = true;
  // FROM is required here, and the table to delete from is read as part of the list.
  ExpectKeyword("FROM");
  ParseFromList(kChangeFromStopWords, false);
  ParseWhere();
  ParseCommitClause();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
  CheckStatementEnd();
}

void TStatementParser::ParseStartTransaction() {
  if (AcceptKeyword("WITH")) {
    // A list left from an earlier parse is emptied and used again, so its names do not mix with
    // the new ones. "WITH a, b" gives two entries, and without WITH the list is not touched.
    if (Parsed.TransactionTables) {
      Parsed.TransactionTables->clear();
    } else {
      Parsed.TransactionTables = std::make_unique<std::vector<std::string>>();
    }
    do {
      Parsed.TransactionTables->push_back(ParseTableName());
    } while (Parser.AcceptTokenType(','));
  }
  CheckStatementEnd();
}

void TStatementParser::ParseRollback() {
  // The result is ignored because WORK is optional and changes nothing.
  AcceptKeyword("WORK");
  CheckStatementEnd();
}

void TStatementParser::ParseCommit() {
  AcceptKeyword("WORK");
  // FLUSH is accepted only after the optional WORK, so "COMMIT WORK FLUSH" parses, while in
  // "COMMIT FLUSH WORK" the last word is left over.
  if (AcceptKeyword("FLUSH")) Parsed.CommitFlush = true;
  CheckStatementEnd();
}

}  // namespace vizara
