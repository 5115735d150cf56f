// TParsedStatement: one SQL statement as the grammar read it. The grammars
// (TStatementParser, TSelectParser, TDefinitionParser, TClauseParser and the expression
// parser's sub-query hook) fill it while its query parses; from then on every stage
// reads it as written, and whatever a stage decides or changes lives in that stage's
// own object (the query's TPreparedQuery, TQueryPlan and TQueryRun).
//
// It owns the parse records: the nested queries as written (the SELECT of an INSERT ...
// SELECT, every IN sub-query, the members of set operations), which only their parse
// fills (preparation makes stages of its own over each), the source tables and the
// joins in the order written, the order and group lists, the select and update lists,
// the definition items and the WHERE and HAVING trees. Preparation works
// on copies of its own of the source tables (which it opens and orders), of the joins
// and their ON trees, of the WHERE and HAVING trees and of the select and update
// lists, keeps the result column each order and group item names, and holds the
// tables LASTAUTOINC and IDENT_CURRENT name, which its verification finds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/sql/definition_items.h"
#include "engine/sql/select_items.h"
#include "engine/sql/source_table.h"
#include "engine/sql/statement_kind.h"
#include "engine/sql/update_items.h"
#include "platform/strings.h"

namespace vizara {

class TDataQuery;

// Roles of a nested query.
enum TSubQueryRole : uint8_t {
  kRoleStatement = 0,  // a statement's own query or a set member
  kRoleInsertSelect = 1,
  kRolePredicate = 2,  // the sub-query of IN or NOT IN
};

// Set operations of a member.
enum TSetOperation : uint8_t {
  kSetNone = 0,
  kSetUnion = 1,
  kSetUnionAll = 2,
  kSetIntersect = 3,
  kSetIntersectAll = 4,
  kSetExcept = 5,
  kSetExceptAll = 6,
};

struct TParsedStatement {
  TParsedStatement();
  ~TParsedStatement();
  TParsedStatement(const TParsedStatement&) = delete;
  TParsedStatement& operator=(const TParsedStatement&) = delete;

  const TDataQuery* ParentQuery = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> SubQueries;
  std::vector<std::unique_ptr<TDataQuery>> SetMembers;
  uint8_t StatementKind = kStatementNone;
  std::string ContextName;
  bool CreateIndexNoCase = false;
  bool CreateIndexUnique = false;
  bool Parenthesized = false;
  bool Distinct = false;
  bool HasAggregateExpressions = false;
  bool HasCalculatedColumns = false;
  bool HasAvg = false;
  bool HasStdDev = false;
  bool HasRunSum = false;
  bool MultipleTables = false;
  bool NoJoinOptimize = false;
  bool JoinOptimizeCosts = false;
  // WHERE is written (WhereCondition).
  bool HasWhere = false;
  bool HasHaving = false;
  bool HavingGiven = false;  // set with HasHaving
  bool HasOrderBy = false;
  bool ImplicitOrderBy = false;
  bool OrderByNoCase = false;
  // GROUP BY is written. (Aggregates alone form one group: preparation's
  // ImplicitGrouping.) DISTINCT stays as written beside GROUP BY, which makes it moot.
  bool HasGroupBy = false;
  int32_t OrderByLine = 0;  // where "ORDER" stands
  int32_t OrderByColumn = 0;
  // The select list as written ("*" as one item), and the aggregate calls of
  // HAVING and ORDER BY that the list does not hold (Hidden).
  std::vector<std::unique_ptr<TResultField>> ResultFields;
  std::vector<std::unique_ptr<TResultField>> HiddenColumns;
  std::vector<std::unique_ptr<TOrderByField>> OrderByItems;
  std::vector<std::unique_ptr<TGroupByField>> GroupByItems;
  uint8_t SubQueryRole = kRoleStatement;
  uint8_t SetOperation = kSetNone;
  std::string TargetTable;
  std::string NewTableName;
  bool ExportExclusive = false;
  std::string IndexName;
  std::string FileName;
  char Delimiter = ',';
  bool WithHeaders = false;
  std::unique_ptr<std::vector<std::string>> ColumnNames;
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalSeparator = '.';
  bool ForceIndexRebuild = false;
  // The tables of the FROM list (or the changed table first) and the JOIN clauses, as
  // written: never opened here, each join naming the table written after JOIN.
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;
  std::vector<std::unique_ptr<TJoinExpression>> JoinExpressions;
  // INSERT and UPDATE: the target columns ("*" for every column of an INSERT without a
  // column list) and the values (none for an INSERT ... SELECT) as written.
  std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
  std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
  std::vector<std::unique_ptr<TCreateField>> ColumnDefinitions;
  std::vector<std::unique_ptr<TCreateIndex>> IndexDefinitions;
  std::unique_ptr<TCreateIndex> TextIndex;
  // The WHERE and HAVING conditions as written. Preparation verifies and rewrites
  // copies of its own (TPreparedQuery), to which the statement's parameters then point.
  std::unique_ptr<TExpToken> WhereCondition;
  std::unique_ptr<TExpToken> HavingCondition;
  // The table options as written; preparation completes a copy of its own.
  TTableOptions Options;
  int32_t LastAutoInc = -1;
  bool NoBackup = false;
  int32_t CommitInterval = 0;
  bool CommitFlush = false;
  int32_t TopCount = -1;
  bool IfExists = false;
  bool IfNotExists = false;
  std::vector<std::string> StopWords;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
  bool SelectStar = false;
  std::unique_ptr<std::vector<std::string>> TransactionTables;
  std::string Text;  // StatementText: the statement as written
  bool SelectIdentity = false;

  // Whether each clause option with a default was written.
  bool CommitIntervalGiven = false;
  bool StopWordsGiven = false;
  bool SpaceCharsGiven = false;
  bool IncludeCharsGiven = false;
  bool DescriptionGiven = false;
  bool IndexPageSizeGiven = false;
  bool BlobBlockSizeGiven = false;
  bool LocaleIDGiven = false;
  bool EncryptedGiven = false;
  bool UserMajorVersionGiven = false;
  bool UserMinorVersionGiven = false;
  bool LastAutoIncGiven = false;
  bool TopCountGiven = false;

  // The password literals as written (quotes included), which SafeStatementText hides.
  std::vector<std::string> PasswordLiterals;
};

}  // namespace vizara
