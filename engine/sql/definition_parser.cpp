/*
 * Turns the token stream of a table or index statement into the records of Parsed: column
 * definitions, index definitions, table options and transfer options. ParseDefinition picks one
 * statement parser by kind; that parser reads the target table, calls the shared clause parsers
 * and finishes with CheckStatementEnd. Control moves strictly forward through the shared Parser,
 * each helper leaving it at the first token it did not take. Optional clauses are tested once, in
 * a fixed order, so a clause written out of order stays unread and meets the next expectation
 * instead. Column names and constant expressions also go through Verifier as they are read.
 */
#include "engine/sql/definition_parser.h"

#include "engine/core/data_types.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_tree.h"
#include "engine/sql/query_statement.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {

namespace {

// Keywords after which a REDEFINE's first head is not followed by a new name.
constexpr std::string_view kRedefineStopWords[] = {
    "AT",      "DESCRIPTION", "NOT",    "NULLABLE", "DEFAULT", "MIN",     "MINIMUM",
    "MAX",     "MAXIMUM",     "CHARCASE", "COMPRESS", "TEXT",  "STOP",    "SPACE",
    "INCLUDE", "INDEX",       "BLOB",   "LOCALE",   "ENCRYPTED", "USER",  "LAST",
    "NOBACKUP"};

}  // namespace

// EXPORT and IMPORT share one grammar and differ only in the direction keyword passed along. The
// default branch serves the kinds that consist of just IF EXISTS and a table name, so a new kind
// with more syntax needs its own case or its extra clauses will hit the statement end check.
void TDefinitionParser::ParseDefinition() {
  switch (Parsed.StatementKind) {
    case kStatementCreateTable: ParseCreateTable(); break;
    case kStatementAlterTable: ParseAlterTable(); break;
    case kStatementCreateIndex: ParseCreateIndex(); break;
    case kStatementOptimizeTable: ParseOptimizeTable(); break;
    case kStatementExportTable: ParseTransferTable("TO"); break;
    case kStatementImportTable: ParseTransferTable("FROM"); break;
    case kStatementRepairTable: ParseRepairTable(); break;
    case kStatementRenameTable: ParseRenameTable(); break;
    case kStatementDropIndex: ParseDropIndex(); break;
    default: ParseEmptyTable(); break;  // EMPTY, VERIFY, UPGRADE and DROP TABLE
  }
}

// Once IF is taken, EXISTS is mandatory. The result tells whether the clause was written, and
// callers store it either in the statement or in a single column change.
bool TDefinitionParser::ParseIfExists() {
  if (!AcceptKeyword("IF")) return false;
  ExpectKeyword("EXISTS");
  return true;
}

bool TDefinitionParser::ParseIfNotExists() {
  if (!AcceptKeyword("IF")) return false;
  ExpectKeyword("NOT");
  ExpectKeyword("EXISTS");
  return true;
}

// Records the position of the current token, so callers that want the definition to point at its
// first keyword must call this before advancing. The returned reference is to the heap object, not
// to the list's slot, and therefore stays valid when more definitions are added.
TCreateIndex& TDefinitionParser::AddIndexDefinition() {
  auto index = std::make_unique<TCreateIndex>(&Query);
  index->Line = Parser.CurrentLine();
  index->Column = Parser.TokenColumn();
  Parsed.IndexDefinitions.push_back(std::move(index));
  return *Parsed.IndexDefinitions.back();
}

// Reads a column name and, if present, its type. For REDEFINE it can run twice on one field: with
// "a b VARCHAR(10)" the first call stores a in Name and finds no type, the second stores b in
// NewName and puts the type into the token of a. NameToken must therefore be filled before a call
// with secondName set.
void TDefinitionParser::ParseColumnHead(TCreateField& field, bool typeRequired, bool secondName) {
  Parser.MarkExpressionStart();
  std::unique_ptr<TExpToken> name = Parser.ParsePrimary(0);
  // The text is taken before the type is parsed, so it holds the name alone. A second head
  // overwrites it with the new name.
  field.Text = CutShort(Parser.GetMarkedText());
  Verifier.CheckColumnToken(*name);
  if (secondName) {
    field.NewName = name->Name;
    field.NewNameToken = std::move(name);
  } else {
    field.Name = name->Name;
    field.NameToken = std::move(name);
  }
  TExpToken& typed = *field.NameToken;
  // With an optional type that is missing, the field keeps the type values it had, and DataType
  // stays 0 if no head gave one.
  if (!Parser.ParseDataType(typed, 0, !typeRequired)) return;
  Verifier.ResolveTypeSize(typed);
  field.DataType = typed.DataType;
  field.SubType = typed.SubType;
  // Size and Scale are cleared first because a second head may replace a type the first one gave,
  // and only some types set them again.
  field.Size = 0;
  field.Scale = 0;
  if (typed.DataType == kTypeString) {
    // DataSize of a string is one larger than the declared length: 21 becomes a Size of 20. The
    // byte types below have no such extra and are copied unchanged.
    field.Size = static_cast<int16_t>(typed.DataSize - 1);
  } else if (typed.DataType == kTypeBytes || typed.DataType == kTypeVarBytes) {
    field.Size = static_cast<int16_t>(typed.DataSize);
  } else if (typed.DataType == kTypeBCD) {
    field.Scale = typed.Scale;
  }
}

// Keeps the value as text without evaluating it, so CURRENT_DATE remains a word here. A sign is a
// token of its own and is joined to what follows: "-" and "5" are stored as "-5". The given flag
// is what separates an empty string constant from a clause that was not written.
void TDefinitionParser::ParseColumnValue(std::string_view what, std::string& value, bool& given) {
  std::string sign;
  const bool constant =
      Parser.IsTokenType(kTokenString) || Parser.IsTokenType(kTokenInteger) ||
      Parser.IsTokenType(kTokenFloat) ||
      IsAnyKeyword({"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE",
                    "FALSE"});
  if (!constant) {
    if (!Parser.IsTokenType('-') && !Parser.IsTokenType('+')) Parser.ExpectedError(what);
    sign = Parser.RawTokenText();
    Parser.NextToken();
  }
  value = CutShort(sign + Parser.TokenString());
  given = true;
  Parser.NextToken();
}

// Each attribute is optional but has its one place in the sequence, from DESCRIPTION to COMPRESS.
// MAX followed by MIN, for example, leaves MIN unread for the caller. The "given" flags let later
// steps tell an explicit value from the field's initial one, as with NULLABLE, which writes the
// false that Required already holds.
void TDefinitionParser::ParseColumnAttributes(TCreateField& field) {
  if (AcceptKeyword("DESCRIPTION")) {
    field.Description = CutShort(Parser.TokenString());
    field.HasDescription = true;
    Parser.NextToken();
  }
  if (AcceptKeyword("NOT")) {
    ExpectKeyword("NULL");
    field.Required = true;
    field.NullabilityGiven = true;
  } else if (AcceptKeyword("NULLABLE")) {
    field.Required = false;
    field.NullabilityGiven = true;
  }
  if (Parser.IsKeyword("PRIMARY") || Parser.IsKeyword("UNIQUE")) {
    const bool primary = Parser.IsKeyword("PRIMARY");
    // The definition is added before the keyword is skipped, so its position is that of PRIMARY or
    // UNIQUE.
    TCreateIndex& index = AddIndexDefinition();
    Parser.NextToken();
    if (primary) {
      ExpectKeyword("KEY");
    } else {
      index.Unique = true;
      // A unique column constraint names its index after the column, while a primary key leaves
      // the name empty.
      index.Name = field.Name;
    }
    auto column = std::make_unique<TCreateIndexField>(&Query);
    column->Name = field.Name;
    column->Text = field.Text;
    // The field goes on owning its token, so the index column needs a separate copy.
    column->Token = CopyExpression(field.NameToken.get());
    index.Columns.push_back(std::move(column));
  }
  if (AcceptKeyword("DEFAULT")) {
    ParseColumnValue("default expression", field.DefaultValue, field.HasDefault);
  }
  if (AcceptKeyword("MIN") || AcceptKeyword("MINIMUM")) {
    ParseColumnValue("minimum expression", field.MinValue, field.HasMin);
  }
  if (AcceptKeyword("MAX") || AcceptKeyword("MAXIMUM")) {
    ParseColumnValue("maximum expression", field.MaxValue, field.HasMax);
  }
  if (AcceptKeyword("CHARCASE")) {
    if (Parser.IsKeyword("UPPER")) {
      field.CharCase = 2;
    } else if (Parser.IsKeyword("LOWER")) {
      field.CharCase = 1;
    } else if (Parser.IsKeyword("NOCHANGE")) {
      field.CharCase = 0;
    } else {
      Parser.ExpectedError("UPPER, LOWER, or NOCHANGE");
    }
    field.CharCaseGiven = true;
    Parser.NextToken();
  }
  if (AcceptKeyword("COMPRESS")) {
    field.Compression = static_cast<uint8_t>(ParseInteger());
    field.CompressionGiven = true;
  }
}

// The marked text is fetched after the sort direction, so Text covers "name DESC" as written,
// while Name comes from the token alone. Without a direction the column is ascending.
void TDefinitionParser::ParseIndexColumn(TCreateIndex& index) {
  Parser.MarkExpressionStart();
  auto column = std::make_unique<TCreateIndexField>(&Query);
  column->Token = Parser.ParsePrimary(0);
  if (AcceptKeyword("ASC") || AcceptKeyword("ASCENDING")) {
    column->Descending = false;
  } else if (AcceptKeyword("DESC") || AcceptKeyword("DESCENDING")) {
    column->Descending = true;
  }
  column->Text = CutShort(Parser.GetMarkedText());
  Verifier.CheckColumnToken(*column->Token);
  column->Name = column->Token->Name;
  index.Columns.push_back(std::move(column));
}

// Flags are only set, never cleared, so values the caller stored beforehand survive. UNIQUE has to
// come before NOCASE.
void TDefinitionParser::ParseIndexFlags(TCreateIndex& index) {
  if (AcceptKeyword("UNIQUE")) index.Unique = true;
  if (AcceptKeyword("NOCASE")) index.NoCase = true;
}

void TDefinitionParser::ParseIndexColumns(TCreateIndex& index) {
  Parser.ExpectTokenType('(');
  do {
    ParseIndexColumn(index);
  } while (Parser.AcceptTokenType(','));
  Parser.ExpectTokenType(')');
}

// Without COMPRESS the index keeps kIndexCompressNone, the same value that an explicit NONE gives.
void TDefinitionParser::ParseIndexCompression(TCreateIndex& index) {
  if (!AcceptKeyword("COMPRESS")) return;
  if (Parser.IsKeyword("FULL")) {
    index.Compression = kIndexCompressFull;
  } else if (Parser.IsKeyword("DUPBYTE")) {
    index.Compression = kIndexCompressDuplicates;
  } else if (Parser.IsKeyword("TRAILBYTE")) {
    index.Compression = kIndexCompressTrailing;
  } else if (Parser.IsKeyword("NONE")) {
    index.Compression = kIndexCompressNone;
  } else {
    Parser.ExpectedError("FULL, DUPBYTE, TRAILBYTE, or NONE");
  }
  Parser.NextToken();
}

// The new definition is returned so that ALTER TABLE can mark it as added or redefined; CREATE
// TABLE ignores the result. Its Name stays empty, which is how a primary key is recognized.
TCreateIndex& TDefinitionParser::ParsePrimaryKeyClause() {
  TCreateIndex& index = AddIndexDefinition();
  if (AcceptKeyword("CONSTRAINT")) Parser.NextToken();  // the constraint's name is not kept
  ParseIndexFlags(index);
  ExpectKeyword("PRIMARY");
  ExpectKeyword("KEY");
  ParseIndexColumns(index);
  ParseIndexCompression(index);
  return index;
}

// The steps build on each other: the expression is verified and checked to be a string before it
// is evaluated. There is no row to read from, so the resolver accepts no column. The fixed ANSI
// locale is used because the table's own LOCALE clause comes later in the option list. A NULL
// result becomes an empty string.
std::string TDefinitionParser::ParseConstantText() {
  std::unique_ptr<TExpToken> text = Parser.ParseSimpleExpression(0);
  Verifier.SetColumnResolver(&Query, [](IExpressionOwner*, TExpToken&) { return false; });
  Verifier.Verify(*text, false, false);
  Verifier.CheckStringOperand(*text, false);
  EvaluateExpression(text.get(), nullptr, &Query, TColumnCallback(), kAnsiStandardLocale);
  return text->IsNull ? std::string() : text->StringValue();
}

// Longer constants are cut to their first character, so ';;' gives ';', and an empty one gives the
// null character.
char TDefinitionParser::ParseCharacterConstant() {
  std::unique_ptr<TExpToken> constant = Parser.ParsePrimary(0);
  Verifier.CheckConstantToken(*constant);
  Verifier.CheckDataType(*constant, MakeTypeSet({kTypeString}), MakeSubTypeSet({kSubNone}),
                         false);
  const std::string value = constant->StringValue();
  return value.empty() ? '\0' : value.front();
}

// Reads the options in one fixed order, shared by CREATE and ALTER TABLE. Each value that has a
// default gets a flag beside it, because INDEX PAGE SIZE 4096 would otherwise look the same as no
// clause at all, and preparation takes unwritten options from the table. STOP WORDS, SPACE CHARS
// and INCLUDE CHARS are recognized only after a TEXT INDEX clause.
void TDefinitionParser::ParseTableOptions() {
  if (AcceptKeyword("TEXT")) {
    ExpectKeyword("INDEX");
    // The text index is held apart from IndexDefinitions. Its mere existence means the clause was
    // written, even as TEXT INDEX () with no columns.
    Parsed.TextIndex = std::make_unique<TCreateIndex>(&Query);
    Parsed.TextIndex->Line = Parser.CurrentLine();
    Parsed.TextIndex->Column = Parser.TokenColumn();
    Parser.ExpectTokenType('(');
    if (!Parser.IsTokenType(')')) {
      do {
        ParseIndexColumn(*Parsed.TextIndex);
      } while (Parser.AcceptTokenType(','));
    }
    Parser.ExpectTokenType(')');
    if (AcceptKeyword("STOP")) {
      ExpectKeyword("WORDS");
      SplitToStrings(ParseConstantText(), ' ', Parsed.StopWords);
      Parsed.StopWordsGiven = true;
    }
    if (AcceptKeyword("SPACE")) {
      ExpectKeyword("CHARS");
      Parsed.SpaceChars = StringToCharSet(ParseConstantText());
      Parsed.SpaceCharsGiven = true;
    }
    if (AcceptKeyword("INCLUDE")) {
      ExpectKeyword("CHARS");
      Parsed.IncludeChars = StringToCharSet(ParseConstantText());
      Parsed.IncludeCharsGiven = true;
    }
  }
  if (AcceptKeyword("DESCRIPTION")) {
    Parsed.Options.Description = CutShort(Parser.TokenString());
    Parsed.DescriptionGiven = true;
    Parser.NextToken();
  }
  if (AcceptKeyword("INDEX")) {
    ExpectKeyword("PAGE");
    ExpectKeyword("SIZE");
    Parsed.Options.IndexPageSize = ParseInteger();
    Parsed.IndexPageSizeGiven = true;
  }
  if (AcceptKeyword("BLOB")) {
    ExpectKeyword("BLOCK");
    ExpectKeyword("SIZE");
    Parsed.Options.BlobBlockSize = ParseInteger();
    Parsed.BlobBlockSizeGiven = true;
  }
  ParseLocale();
  ParseEncryption();
  // Two passes allow the major and minor version in either order, each with its own USER keyword,
  // and either may be left out.
  for (int versions = 0; versions < 2; ++versions) {
    if (!AcceptKeyword("USER")) break;
    if (AcceptKeyword("MAJOR")) {
      ExpectKeyword("VERSION");
      Parsed.Options.UserMajorVersion = static_cast<uint16_t>(ParseInteger());
      Parsed.UserMajorVersionGiven = true;
    } else if (AcceptKeyword("MINOR")) {
      ExpectKeyword("VERSION");
      Parsed.Options.UserMinorVersion = static_cast<uint16_t>(ParseInteger());
      Parsed.UserMinorVersionGiven = true;
    } else {
      Parser.ExpectedError("MAJOR or MINOR");
    }
  }
  if (AcceptKeyword("LAST")) {
    ExpectKeyword("AUTOINC");
    Parsed.LastAutoInc = ParseInteger();
    Parsed.LastAutoIncGiven = true;
  }
}

void TDefinitionParser::ParseAlterOptions() {
  ParseTableOptions();
  if (AcceptKeyword("NOBACKUP")) Parsed.NoBackup = true;
}

// The primary key clause and the table options stand inside the parentheses, after the columns.
// The loop therefore stops not only at the closing parenthesis but also at listed keywords that
// open such a clause.
void TDefinitionParser::ParseCreateTable() {
  Parsed.IfNotExists = ParseIfNotExists();
  Parsed.TargetTable = ParseTableName();
  Parser.ExpectTokenType('(');
  while (!Parser.IsTokenType(')') &&
         !IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE", "TEXT", "DESCRIPTION", "BLOB",
                        "LOCALE", "ENCRYPTED", "USER"})) {
    Parsed.ColumnDefinitions.push_back(std::make_unique<TCreateField>(&Query));
    TCreateField& field = *Parsed.ColumnDefinitions.back();
    ParseColumnHead(field, true, false);
    if (!Parser.IsTokenType(',')) {
      ParseColumnAttributes(field);
      // No comma after the attributes means the column list is over; what follows must be a key
      // clause, an option or the closing parenthesis.
      if (!Parser.IsTokenType(',')) break;
    }
    Parser.NextToken();
  }
  if (IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) ParsePrimaryKeyClause();
  ParseTableOptions();
  Parser.ExpectTokenType(')');
  CheckStatementEnd();
}

// Collects any number of ADD, REDEFINE and DROP changes, then the table options. Column changes
// and primary key changes go to separate lists, each in written order, with a flag on the record
// naming the action.
void TDefinitionParser::ParseAlterTable() {
  Parsed.IfExists = ParseIfExists();
  Parsed.TargetTable = ParseTableName();
  while (IsAnyKeyword({"ADD", "REDEFINE", "DROP"})) {
    if (AcceptKeyword("DROP")) {
      if (IsAnyKeyword({"CONSTRAINT", "PRIMARY"})) {
        TCreateIndex& index = AddIndexDefinition();
        index.DropIndex = true;
        if (AcceptKeyword("CONSTRAINT")) Parser.NextToken();
        ExpectKeyword("PRIMARY");
        ExpectKeyword("KEY");
      } else {
        // COLUMN is a noise word; its result is deliberately unused here and for ADD and REDEFINE.
        AcceptKeyword("COLUMN");
        Parsed.ColumnDefinitions.push_back(std::make_unique<TCreateField>(&Query));
        TCreateField& field = *Parsed.ColumnDefinitions.back();
        field.DropColumn = true;
        field.IfExists = ParseIfExists();
        ParseColumnHead(field, false, false);
      }
      Parser.AcceptTokenType(',');
      continue;
    }
    const bool add = Parser.IsKeyword("ADD");
    Parser.NextToken();
    if (IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
      TCreateIndex& index = ParsePrimaryKeyClause();
      index.AddIndex = add;
      index.RedefineIndex = !add;
      Parser.AcceptTokenType(',');
      continue;
    }
    AcceptKeyword("COLUMN");
    Parsed.ColumnDefinitions.push_back(std::make_unique<TCreateField>(&Query));
    TCreateField& field = *Parsed.ColumnDefinitions.back();
    if (add) {
      field.AddColumn = true;
      field.IfNotExists = ParseIfNotExists();
      ParseColumnHead(field, true, false);
    } else {
      field.RedefineColumn = true;
      field.IfExists = ParseIfExists();
      ParseColumnHead(field, false, false);
      // Decides whether a new name follows. "REDEFINE a NOT NULL" stops at NOT and keeps the name,
      // while in "REDEFINE a b INTEGER" the b is no stop word and starts the second head. A new
      // attribute keyword must be added to kRedefineStopWords, or it will be taken for a new name.
      if (!Parser.IsTokenType(kTokenEnd) && !Parser.IsTokenType(';') &&
          !Parser.IsTokenType(',') && !IsStopWord(kRedefineStopWords)) {
        ParseColumnHead(field, false, true);
      }
    }
    if (!Parser.IsTokenType(',')) {
      if (AcceptKeyword("AT")) field.Position = static_cast<uint16_t>(ParseInteger());
      ParseColumnAttributes(field);
    }
    Parser.AcceptTokenType(',');
  }
  ParseAlterOptions();
  CheckStatementEnd();
}

// UNIQUE and NOCASE may have been consumed already with the leading keywords, in which case they
// arrive through Parsed; otherwise they are read here.
void TDefinitionParser::ParseCreateIndex() {
  TCreateIndex& index = AddIndexDefinition();
  index.Unique = Parsed.CreateIndexUnique;
  index.NoCase = Parsed.CreateIndexNoCase;
  ParseIndexFlags(index);
  // INDEX is still to come only when a flag was written in front of it. In a plain CREATE INDEX it
  // belongs to the leading keywords already passed.
  if (Parsed.CreateIndexUnique || Parsed.CreateIndexNoCase || index.Unique || index.NoCase) {
    ExpectKeyword("INDEX");
  }
  Parsed.IfNotExists = ParseIfNotExists();
  index.Name = ParseNameToken("index name");
  ExpectKeyword("ON");
  Parsed.TargetTable = ParseTableName();
  ParseIndexColumns(index);
  ParseIndexCompression(index);
  CheckStatementEnd();
}

void TDefinitionParser::ParseEmptyTable() {
  Parsed.IfExists = ParseIfExists();
  Parsed.TargetTable = ParseTableName();
  CheckStatementEnd();
}

void TDefinitionParser::ParseRepairTable() {
  Parsed.IfExists = ParseIfExists();
  Parsed.TargetTable = ParseTableName();
  if (AcceptKeyword("FORCEINDEXREBUILD")) Parsed.ForceIndexRebuild = true;
  CheckStatementEnd();
}

void TDefinitionParser::ParseOptimizeTable() {
  Parsed.IfExists = ParseIfExists();
  Parsed.TargetTable = ParseTableName();
  if (AcceptKeyword("ON")) Parsed.IndexName = ParseNameToken("index name");
  if (AcceptKeyword("NOBACKUP")) Parsed.NoBackup = true;
  CheckStatementEnd();
}

void TDefinitionParser::ParseRenameTable() {
  Parsed.IfExists = ParseIfExists();
  Parsed.TargetTable = ParseTableName();
  ExpectKeyword("TO");
  Parsed.NewTableName = ParseTableName();
  CheckStatementEnd();
}

// The index is written as table.index. Without the dot, IndexName is left untouched.
void TDefinitionParser::ParseDropIndex() {
  Parsed.IfExists = ParseIfExists();
  Parsed.TargetTable = ParseTableName();
  if (Parser.AcceptTokenType('.')) Parsed.IndexName = ParseNameToken("index name");
  CheckStatementEnd();
}

// EXCLUSIVE is accepted for both directions and sits between the table name and TO or FROM.
void TDefinitionParser::ParseTransferTable(std::string_view direction) {
  Parsed.IfExists = ParseIfExists();
  Parsed.TargetTable = ParseTableName();
  if (AcceptKeyword("EXCLUSIVE")) Parsed.ExportExclusive = true;
  ExpectKeyword(direction);
  Parsed.FileName = ParseNameToken("file name");
  ParseTransferOptions();
  CheckStatementEnd();
}

// The options have a fixed order as well: delimiter, headers, columns, date format, time format,
// decimal separator.
void TDefinitionParser::ParseTransferOptions() {
  if (AcceptKeyword("DELIMITER")) Parsed.Delimiter = ParseCharacterConstant();
  if (AcceptKeyword("WITH")) {
    ExpectKeyword("HEADERS");
    Parsed.WithHeaders = true;
  }
  if (AcceptKeyword("COLUMNS")) {
    Parser.ExpectTokenType('(');
    // The list is created only when COLUMNS is written; a null pointer stands for all fields.
    // Written order is kept, and at least one name is required.
    if (!Parsed.ColumnNames) Parsed.ColumnNames = std::make_unique<std::vector<std::string>>();
    do {
      Parsed.ColumnNames->push_back(ParseNameToken("column name"));
    } while (Parser.AcceptTokenType(','));
    Parser.ExpectTokenType(')');
  }
  if (AcceptKeyword("DATE")) {
    if (!Parser.IsStringToken()) Parser.ExpectedError("date format string");
    Parsed.DateFormat = CutShort(Parser.TokenString());
    Parser.NextToken();
  }
  if (AcceptKeyword("TIME")) {
    if (!Parser.IsStringToken()) Parser.ExpectedError("time format string");
    Parsed.TimeFormat = CutShort(Parser.TokenString());
    Parser.NextToken();
  }
  if (AcceptKeyword("DECIMAL")) Parsed.DecimalSeparator = ParseCharacterConstant();
}

}  // namespace vizara
