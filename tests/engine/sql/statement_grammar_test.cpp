// The grammar of every statement kind as one table: a text, the kind and the context
// name it gets, and for a text that fails the exact error with its position; for a
// text that parses, a look at what the parse kept. Every text that parses must come
// back unchanged as the statement's text and parse the same way a second time.
#include <array>
#include <functional>
#include <sstream>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "fuzz/sql_statement_seeds.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

using Check = std::function<void(const TDataQuery&)>;

// One row of the table. Kind and Context are checked for failing texts too, while Expect runs only
// for a text that parses. The defaults let a row stop after Context when there is nothing more to
// look at.
struct GrammarCase {
  std::string Text;
  uint8_t Kind;
  // Built from the statement's own leading words in upper case with their spacing kept: "create
  // table" gives "CREATE   TABLE SQL statement". A text that fails before its kind is known has
  // the plain "SQL statement" and kind 0.
  std::string Context;
  std::string Error{};  // empty: the text parses
  // Read only when Error is set; rows that parse put 0 here to reach Expect. Something missing at
  // the end is reported one past the last character: "SELECT a FROM" has 13 characters, so its
  // missing table name is at column 14.
  int32_t Line = 0;
  int32_t Column = 0;
  Check Expect = nullptr;
  int32_t StartLine = 1;
  int32_t StartColumn = 1;
};

// The context name shared by the rows whose text begins with SELECT or with a parenthesized
// SELECT.
const char* kSelect = "SELECT SQL statement";

// Kind, flags and names of a query and of every query nested in it.
std::string Signature(const TDataQuery& q) {
  // The result is compared only with another signature of the same text, so its layout may change
  // freely. A parse property that is not written here can differ between two parses without the
  // test noticing.
  std::ostringstream out;
  // The int casts make small integers and enumerations print as numbers; a uint8_t put into a
  // stream directly would come out as a character.
  out << int(q.Parsed().StatementKind) << '|' << q.Parsed().Distinct << q.Parsed().SelectStar << q.Parsed().SelectIdentity
      << q.Parsed().HasWhere << q.Parsed().HasGroupBy << q.Parsed().HasHaving << q.Parsed().HasOrderBy << q.Parsed().ImplicitOrderBy
      << q.Parsed().OrderByNoCase << q.Parsed().MultipleTables << q.Parsed().CommitFlush << q.Parsed().NoJoinOptimize
      << q.Parsed().JoinOptimizeCosts << q.Parsed().Parenthesized << q.Parsed().IfExists << q.Parsed().IfNotExists << q.Parsed().Options.Encrypted
      << q.Parsed().WithHeaders << q.Parsed().ExportExclusive << q.Parsed().NoBackup << q.Parsed().ForceIndexRebuild << q.RequestLive
      << q.Parsed().HasCalculatedColumns << q.Parsed().HasAggregateExpressions << '|' << int(q.Parsed().SubQueryRole)
      << int(q.Parsed().SetOperation) << '|' << q.Parsed().TopCount << '|' << q.Parsed().CommitInterval << '|'
      << q.Parsed().TargetTable << '|' << q.Parsed().NewTableName << '|' << q.Parsed().IndexName << '|' << q.Parsed().FileName << '|'
      << q.Parsed().Options.IndexPageSize << '|' << q.Parsed().Options.UserMajorVersion << '.' << q.Parsed().Options.UserMinorVersion << '|';
  for (const auto& t : q.Parsed().SourceTables) out << t->DatabaseName << '/' << t->TableName << ' ' << t->Alias << (t->Exclusive ? "!" : "") << ';';
  for (const auto& f : q.Parsed().ResultFields) out << f->ResultName << '=' << f->Text << ';';
  for (const auto& f : q.Parsed().UpdateFields) out << f->Name << ';';
  for (const auto& c : q.Parsed().ColumnDefinitions) out << c->Name << '>' << c->NewName << ':' << int(c->DataType) << ';';
  for (const auto& i : q.Parsed().IndexDefinitions) out << i->Name << '(' << i->Columns.size() << ')';
  for (const auto& o : q.Parsed().OrderByItems) out << o->Name << '#' << o->ColumnNumber << (o->Descending ? "d" : "");
  // Nested queries go in braces and set members in brackets, each with its full signature, so a
  // query that moves from one list to the other changes the text even if all else is equal.
  for (const auto& s : q.Parsed().SubQueries) out << "{" << Signature(*s) << "}";
  for (const auto& m : q.Parsed().SetMembers) out << "[" << Signature(*m) << "]";
  return out.str();
}

// The statement's own text: the text given, up to the ";" that ends it.
std::string OwnText(const std::string& text) {
  // The first semicolon counts even inside quotes or brackets, so a text that parses must not hold
  // one in a literal or a name, or the expected text would be cut short.
  std::size_t end = text.find(';');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Built on the first call and shared from then on, so references to its rows stay valid for the
// whole run. The test parameter is a position in this list: a row inserted in the middle renumbers
// the tests after it.
const std::vector<GrammarCase>& Cases() {
  static const std::vector<GrammarCase> cases = {
      // ---- Statement end and context names ----
      {"select * from t; 'never read", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) { EXPECT_EQ(q.Parsed().SourceTables.size(), 1u); }},
      {"create   table t (a INTEGER)", 5, "CREATE   TABLE SQL statement"},
      {"SELECT a FROM t garbage more", 1, kSelect,
       "Expected end of statement but instead found more in SELECT SQL statement", 1, 25},
      {"FETCH a", 0, "SQL statement",
       "Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, "
       "EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT but instead found "
       "FETCH in SQL statement",
       1, 1},
      {"CREATE VIEW v", 0, "SQL statement",
       "Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found VIEW in SQL statement", 1, 8},
      // A statement that starts on line 3, column 5 of its script and fails on its second
      // line: positions count from the script's start.
      {"SELECT a\nFROM t x y", 1, kSelect,
       "Expected end of statement but instead found y in SELECT SQL statement", 4, 10, nullptr,
       3, 5},
      {"SELECT a FROM t x WHERE", 1, kSelect, "Missing expression in SELECT SQL statement", 3,
       28, nullptr, 3, 5},

      // ---- DELETE, UPDATE, INSERT, transactions ----
      {"DELETE FROM t x WHERE x.a = 1", 4, "DELETE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // The size is asserted before the element is read: a failed ASSERT leaves the lambda at
         // once, so an empty list is not indexed.
         ASSERT_EQ(q.Parsed().SourceTables.size(), 1u);
         EXPECT_EQ(q.Parsed().SourceTables[0]->Alias, "x");
         // The table of a DELETE carries no position. The duplicate-name error of a DELETE is
         // likewise expected at 0, 0, where a SELECT reports the place of the first of the two
         // tables.
         EXPECT_EQ(q.Parsed().SourceTables[0]->Line, 0);
         EXPECT_TRUE(q.Parsed().HasWhere);
       }},
      {"DELETE FROM t WHERE a = 1", 4, "DELETE SQL statement", "", 0, 0,
       [](const TDataQuery& q) { EXPECT_EQ(q.Parsed().SourceTables[0]->Alias, "t"); }},
      {"UPDATE t SET a = 1 FROM u", 3, "UPDATE SQL statement",
       "Expected UPDATE table name but instead found u in UPDATE SQL statement", 1, 25},
      {"UPDATE t SET a = 1 FROM t, u WHERE t.a = u.a", 3, "UPDATE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // The FROM list must begin with the updated table, which is then not added a second time:
         // t and u give two entries, not three.
         ASSERT_EQ(q.Parsed().SourceTables.size(), 2u);
         EXPECT_EQ(q.Parsed().SourceTables[0]->TableName, "t");
         EXPECT_EQ(q.Parsed().SourceTables[1]->TableName, "u");
         // The position kept for t is that of the name after UPDATE, column 8, not that of its
         // repetition in FROM, column 25.
         EXPECT_EQ(q.Parsed().SourceTables[0]->Line, 1);
         EXPECT_EQ(q.Parsed().SourceTables[0]->Column, 8);
       }},
      {"UPDATE t x SET a = 1 FROM t y", 3, "UPDATE SQL statement",
       "Expected UPDATE table correlation name but instead found y in UPDATE SQL statement", 1,
       29},
      {"INSERT INTO t VALUES (1, ?)", 2, "INSERT SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // Only the "?" counts as a parameter; the literal 1 is a value alone, so there are two
         // values and one parameter.
         EXPECT_EQ(q.Statement.Params.size(), 1u);
         ASSERT_EQ(q.Parsed().UpdateValues.size(), 2u);
         EXPECT_EQ(q.Parsed().UpdateValues[1]->Text, "?");
         // Without a column list the parse keeps a single field named "*", so the number of fields
         // need not match the number of values.
         ASSERT_EQ(q.Parsed().UpdateFields.size(), 1u);
         EXPECT_EQ(q.Parsed().UpdateFields[0]->Name, "*");
       }},
      {"INSERT INTO t (a, b) SELECT a, b FROM u COMMIT INTERVAL 100", 2, "INSERT SQL statement",
       "", 0, 0,
       [](const TDataQuery& q) {
         // The SELECT that feeds the INSERT is kept as a nested query whose role tells it from a
         // subquery in a condition.
         ASSERT_EQ(q.Parsed().SubQueries.size(), 1u);
         const TDataQuery& select = *q.Parsed().SubQueries[0];
         EXPECT_EQ(select.Parsed().SubQueryRole, kRoleInsertSelect);
         // The alias falls back to the table's name, which shows that COMMIT was not read as a
         // correlation name of u. The interval is then kept by the INSERT and not by its SELECT.
         EXPECT_EQ(select.Parsed().SourceTables[0]->Alias, "u");
         EXPECT_EQ(q.Parsed().CommitInterval, 100);
         EXPECT_EQ(q.Parsed().UpdateFields.size(), 2u);
       }},
      {"INSERT INTO t (SELECT a FROM u)", 2, "INSERT SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // The parentheses are recorded on the nested SELECT they enclose.
         ASSERT_EQ(q.Parsed().SubQueries.size(), 1u);
         EXPECT_TRUE(q.Parsed().SubQueries[0]->Parsed().Parenthesized);
       }},
      {"INSERT INTO t VALUES (1) COMMIT", 2, "INSERT SQL statement",
       "Missing INTERVAL and/or FLUSH in INSERT SQL statement", 1, 32},
      // SET is no stop word of INSERT's table: it reads as the correlation name.
      {"INSERT INTO t SET a = 1", 2, "INSERT SQL statement",
       "Expected VALUES or SELECT but instead found a in INSERT SQL statement", 1, 19},
      {"COMMIT WORK FLUSH", 20, "COMMIT SQL statement", "", 0, 0,
       [](const TDataQuery& q) { EXPECT_TRUE(q.Parsed().CommitFlush); }},
      {"ROLLBACK WORK", 19, "ROLLBACK SQL statement"},
      {"START TRANSACTION WITH a, [b c]", 18, "START TRANSACTION SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // The list is asserted to be present before it is dereferenced. Brackets let a name hold
         // a space and are not part of it, so [b c] is one table.
         ASSERT_TRUE(q.Parsed().TransactionTables);
         EXPECT_EQ(*q.Parsed().TransactionTables, (std::vector<std::string>{"a", "b c"}));
       }},

      // ---- FROM lists and joins ----
      {"SELECT * FROM a FULL OUTER JOIN b ON a.x = b.y", 1, kSelect,
       "Invalid expression FULL found in SELECT SQL statement", 1, 17},
      {"SELECT * FROM t CROSS JOIN u", 1, kSelect,
       "Invalid expression CROSS found in SELECT SQL statement", 1, 17},
      {"SELECT a FROM t JOINOPTIMIZECOSTS", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // JOINOPTIMIZECOSTS stands where a correlation name could, so the alias check makes sure
         // that it was read as an option and that t kept its own name.
         EXPECT_TRUE(q.Parsed().JoinOptimizeCosts);
         EXPECT_EQ(q.Parsed().SourceTables[0]->Alias, "t");
       }},
      {"SELECT * FROM (a LEFT OUTER JOIN b ON a.x = b.y) RIGHT JOIN [Memory\\c] ON b.y = c.z", 1,
       kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // The join inside the parentheses comes first in the list, then the one that uses its
         // result. Tables follow their order in the text, which puts c at index 2.
         ASSERT_EQ(q.Parsed().JoinExpressions.size(), 2u);
         EXPECT_EQ(q.Parsed().JoinExpressions[0]->Kind, kJoinLeftOuter);
         EXPECT_EQ(q.Parsed().JoinExpressions[1]->Kind, kJoinRightOuter);
         // The doubled backslash is C++ escaping; the statement reads [Memory\c], which splits at
         // the backslash into database and table.
         EXPECT_EQ(q.Parsed().SourceTables[2]->DatabaseName, "Memory");
         EXPECT_TRUE(q.Parsed().MultipleTables);
       }},
      {"SELECT * FROM (a JOIN b ON a.x = b.y", 1, kSelect,
       "Missing ) in SELECT SQL statement", 1, 37},
      {"SELECT * FROM t, [T]", 1, kSelect,
       "Duplicate table or table correlation name T in SELECT SQL statement", 1, 15},
      {"SELECT * FROM a x JOIN b x ON x.a = x.b", 1, kSelect,
       "Duplicate table or table correlation name x in SELECT SQL statement", 1, 15},
      {"DELETE FROM t, u t", 4, "DELETE SQL statement",
       "Duplicate table or table correlation name t in DELETE SQL statement", 0, 0},
      {"SELECT * FROM [c:\\data\\t.dat]", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // A path in brackets splits at its last backslash: the folder becomes the database, and
         // the table name loses the .dat extension.
         EXPECT_EQ(q.Parsed().SourceTables[0]->TableName, "t");
         EXPECT_EQ(q.Parsed().SourceTables[0]->DatabaseName, "c:\\data");
       }},

      // ---- SELECT ----
      {"SELECT * FROM t", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) { EXPECT_TRUE(q.Parsed().SelectStar); }},
      {"SELECT *, a FROM t", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) { EXPECT_FALSE(q.Parsed().SelectStar); }},
      {"SELECT COUNT(*) FROM t", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // The star inside COUNT(*) is the function's argument, so it must not set the flag of
         // SELECT *; CountAll records it on the result field instead.
         EXPECT_FALSE(q.Parsed().SelectStar);
         EXPECT_EQ(q.Parsed().ResultFields[0]->AggregateKind, 8);
         EXPECT_TRUE(q.Parsed().ResultFields[0]->CountAll);
       }},
      {"SELECT a AS b FROM t", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         EXPECT_EQ(q.Parsed().ResultFields[0]->ResultName, "b");
         // Text keeps the item as written, alias included, while ResultName holds the alias alone.
         // NameDerived is false because the statement gave the name itself.
         EXPECT_EQ(q.Parsed().ResultFields[0]->Text, "a AS b");
         EXPECT_FALSE(q.Parsed().ResultFields[0]->NameDerived);
       }},
      {"SELECT a b FROM t", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // An alias without AS gives the same name, and the kept text again follows what was
         // written.
         EXPECT_EQ(q.Parsed().ResultFields[0]->ResultName, "b");
         EXPECT_EQ(q.Parsed().ResultFields[0]->Text, "a b");
       }},
      {"SELECT a FROM t", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // Without an alias the column's own name is used and marked as derived, the counterpart
         // of the two cases above.
         EXPECT_EQ(q.Parsed().ResultFields[0]->ResultName, "a");
         EXPECT_TRUE(q.Parsed().ResultFields[0]->NameDerived);
       }},
      {"SELECT a AS 5 FROM t", 1, kSelect,
       "Expected column name but instead found 5 in SELECT SQL statement", 1, 13},
      {"SELECT SUM(a) + 1 FROM t", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // An aggregate inside a larger expression is moved out to a hidden column, and the
         // visible field becomes an expression over it. Hidden columns do not count for ORDER BY
         // numbers: a later row expects the number 2 to fail for this same select list.
         EXPECT_TRUE(q.Parsed().ResultFields[0]->AggregateExpression);
         EXPECT_TRUE(q.Parsed().HasAggregateExpressions);
         ASSERT_EQ(q.Parsed().HiddenColumns.size(), 1u);
         EXPECT_EQ(q.Parsed().HiddenColumns[0]->AggregateKind, 1);
       }},
      {"SELECT SUM(a) FROM t", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // A bare aggregate needs no such split: the field itself carries the kind, and no hidden
         // column is made.
         EXPECT_EQ(q.Parsed().ResultFields[0]->AggregateKind, 1);
         EXPECT_FALSE(q.Parsed().ResultFields[0]->AggregateExpression);
         EXPECT_TRUE(q.Parsed().HiddenColumns.empty());
       }},
      {"SELECT SUM(a) + b FROM t", 1, kSelect,
       "Invalid use of non-aggregated column in expression in SELECT SQL statement", 1, 17},
      {"SELECT SUM(MAX(a)) FROM t", 1, kSelect,
       "Invalid nesting of aggregate functions in SELECT SQL statement", 1, 8},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u", 1, kSelect,
       "Expected end of statement but instead found UNION in SELECT SQL statement", 1, 28},
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // The first SELECT heads the query and the others are its members; each member stores the
         // operator that stands before it. ORDER BY after the last member orders the whole union,
         // so the head keeps it and the member has none.
         ASSERT_EQ(q.Parsed().SetMembers.size(), 1u);
         EXPECT_EQ(q.Parsed().SetMembers[0]->Parsed().SetOperation, kSetUnion);
         ASSERT_EQ(q.Parsed().OrderByItems.size(), 1u);
         EXPECT_EQ(q.Parsed().OrderByItems[0]->ColumnNumber, 1);
         EXPECT_FALSE(q.Parsed().SetMembers[0]->Parsed().HasOrderBy);
       }},
      {"SELECT a FROM t UNION SELECT b FROM u TOP 5", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // TOP, unlike ORDER BY, stays with the SELECT it follows: the member gets 5, while the
         // head keeps -1, the value of a query that gives no TOP.
         EXPECT_EQ(q.Parsed().TopCount, -1);
         EXPECT_EQ(q.Parsed().SetMembers[0]->Parsed().TopCount, 5);
       }},
      {"SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // Set operations in a row form one flat list under the first SELECT, not a nest: three
         // SELECTs give two members, in the order of the text.
         ASSERT_EQ(q.Parsed().SetMembers.size(), 2u);
         EXPECT_EQ(q.Parsed().SetMembers[0]->Parsed().SetOperation, kSetUnionAll);
         EXPECT_EQ(q.Parsed().SetMembers[1]->Parsed().SetOperation, kSetExcept);
       }},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u)", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         ASSERT_EQ(q.Parsed().SubQueries.size(), 1u);
         const TDataQuery& sub = *q.Parsed().SubQueries[0];
         EXPECT_EQ(sub.Parsed().SubQueryRole, kRolePredicate);
         // A subquery of IN that has no ORDER BY of its own gets one on its first column from the
         // parser, marked as implicit. Its item has the text "1", as if it had been written.
         EXPECT_TRUE(sub.Parsed().ImplicitOrderBy);
         ASSERT_EQ(sub.Parsed().OrderByItems.size(), 1u);
         EXPECT_EQ(sub.Parsed().OrderByItems[0]->ColumnNumber, 1);
         EXPECT_EQ(sub.Parsed().OrderByItems[0]->Text, "1");
         // The subquery's text leaves out the enclosing parentheses, and the added ordering does
         // not show in it.
         EXPECT_EQ(sub.Parsed().Text, "SELECT b FROM u");
       }},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v ORDER BY 1 DESC)", 1,
       kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         const TDataQuery& sub = *q.Parsed().SubQueries[0];
         // An ORDER BY in the text keeps the parser from adding its own. As in a top-level union,
         // it belongs to the subquery's head and not to the member.
         EXPECT_FALSE(sub.Parsed().ImplicitOrderBy);
         ASSERT_EQ(sub.Parsed().OrderByItems.size(), 1u);
         EXPECT_TRUE(sub.Parsed().OrderByItems[0]->Descending);
         EXPECT_EQ(sub.Parsed().SetMembers.size(), 1u);
       }},
      {"INSERT INTO t SELECT a FROM u UNION SELECT b FROM v COMMIT INTERVAL 5", 2,
       "INSERT SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // The same rule with a union inside INSERT: v keeps its own name as alias, so COMMIT was
         // not taken for one, and the interval reaches the INSERT past both SELECTs.
         const TDataQuery& select = *q.Parsed().SubQueries[0];
         ASSERT_EQ(select.Parsed().SetMembers.size(), 1u);
         EXPECT_EQ(select.Parsed().SetMembers[0]->Parsed().SourceTables[0]->Alias, "v");
         EXPECT_EQ(q.Parsed().CommitInterval, 5);
       }},
      {"(SELECT a FROM t) UNION (SELECT b FROM u)", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // Head and member each carry their own flag, because each SELECT stands in its own
         // parentheses.
         EXPECT_TRUE(q.Parsed().Parenthesized);
         ASSERT_EQ(q.Parsed().SetMembers.size(), 1u);
         EXPECT_TRUE(q.Parsed().SetMembers[0]->Parsed().Parenthesized);
       }},
      {"SELECT a FROM t ORDER BY 1 DESC NOCASE", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // DESC belongs to the item and NOCASE to the whole ORDER BY, so the item's text ends at
         // "1 DESC" and the flag is kept on the query.
         ASSERT_EQ(q.Parsed().OrderByItems.size(), 1u);
         EXPECT_EQ(q.Parsed().OrderByItems[0]->ColumnNumber, 1);
         EXPECT_TRUE(q.Parsed().OrderByItems[0]->Descending);
         EXPECT_EQ(q.Parsed().OrderByItems[0]->Text, "1 DESC");
         EXPECT_TRUE(q.Parsed().OrderByNoCase);
       }},
      {"SELECT @@IDENTITY", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) { EXPECT_TRUE(q.Parsed().SelectIdentity); }},
      {"SELECT @@IDENTITY x", 1, kSelect,
       "Expected end of statement but instead found x in SELECT SQL statement", 1, 19},
      {"SELECT @IDENTITY", 1, kSelect, "Expected @ but instead found IDENTITY in SELECT SQL statement",
       1, 9},
      {"SELECT a FROM t x EXCLUSIVE", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) { EXPECT_TRUE(q.Parsed().SourceTables[0]->Exclusive); }},
      {"SELECT a FROM t AS x EXCLUSIVE", 1, kSelect,
       "Expected end of statement but instead found EXCLUSIVE in SELECT SQL statement", 1, 22},
      {"SELECT a FROM t WHERE a IN (SELECT b INTO x FROM u)", 1, kSelect,
       "Invalid expression INTO found in SELECT SQL statement", 1, 38},
      {"SELECT DISTINCT a INTO r FROM t GROUP BY a HAVING COUNT(a) > 1", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         EXPECT_TRUE(q.Parsed().Distinct);
         EXPECT_EQ(q.Parsed().TargetTable, "r");
         // The text joins DISTINCT, INTO and GROUP BY, so this check does not show which of them
         // matters for RequestLive.
         EXPECT_FALSE(q.RequestLive);
         EXPECT_TRUE(q.Parsed().HasGroupBy);
         EXPECT_TRUE(q.Parsed().HasHaving);
       }},
      {"SELECT a FROM t", 1, kSelect},
      {"SELECT a FROM t TOP x", 1, kSelect,
       "Expected Integer but instead found x in SELECT SQL statement", 1, 21},
      {"SELECT a FROM", 1, kSelect, "Missing table name in SELECT SQL statement", 1, 14},
      // A bare name after an item is its alias, WHERE included.
      {"SELECT a WHERE", 1, kSelect, "Missing FROM in SELECT SQL statement", 1, 15},
      {"SELECT a WHERE b", 1, kSelect,
       "Expected FROM but instead found b in SELECT SQL statement", 1, 16},
      // ORDER BY and GROUP BY numbers name a visible column, checked in full width.
      {"SELECT a FROM t ORDER BY 0", 1, kSelect,
       "Expected column number but instead found 0 in SELECT SQL statement", 1, 26},
      {"SELECT a FROM t ORDER BY 65537", 1, kSelect,
       "Expected column number but instead found 65537 in SELECT SQL statement", 1, 26},
      {"SELECT a, b FROM t GROUP BY 3", 1, kSelect,
       "Expected column number but instead found 3 in SELECT SQL statement", 1, 29},
      {"SELECT SUM(a) + 1 FROM t ORDER BY 2", 1, kSelect,
       "Expected column number but instead found 2 in SELECT SQL statement", 1, 35},
      {"SELECT a, b FROM t GROUP BY 2 ORDER BY t.a", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         // A number is kept as a column number, while a qualified name is split at its dot into
         // qualifier and name. Both forms can stand in one statement.
         EXPECT_EQ(q.Parsed().GroupByItems[0]->ColumnNumber, 2);
         EXPECT_EQ(q.Parsed().OrderByItems[0]->TableQualifier, "t");
         EXPECT_EQ(q.Parsed().OrderByItems[0]->Name, "a");
       }},
      {"SELECT a FROM t ORDER BY 'x'", 1, kSelect,
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead "
       "found 'x' in SELECT SQL statement",
       1, 26},
      // The password never shows in a message.
      {"SELECT a FROM t ENCRYPTED WITH \"secret\"", 1, kSelect,
       "Expected String but instead found ******** in SELECT SQL statement", 1, 32},
      {"SELECT a FROM t ENCRYPTED WITH 'secret", 1, kSelect,
       "Expected String but instead found ******** in SELECT SQL statement", 1, 32},
      {"SELECT a FROM t LOCALE CODE 0 ENCRYPTED WITH 'pw' NOJOINOPTIMIZE", 1, kSelect, "", 0, 0,
       [](const TDataQuery& q) {
         EXPECT_EQ(q.Parsed().Options.Password, "pw");
         EXPECT_TRUE(q.Parsed().Options.Encrypted);
         // The code given is 0, so a flag of its own is needed to tell a locale that was given
         // from one that was left out.
         EXPECT_TRUE(q.Parsed().LocaleIDGiven);
         EXPECT_TRUE(q.Parsed().NoJoinOptimize);
       }},
      {"SELECT a FROM t LOCALE CODE 77777", 1, kSelect,
       "Expected locale code but instead found 77777 in SELECT SQL statement", 1, 29},

      // ---- Table definition ----
      {"CREATE TABLE t (a INTEGER, b VARCHAR(20) NOT NULL DEFAULT 'x', PRIMARY KEY (a))", 5,
       "CREATE TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // PRIMARY KEY stands among the columns in the text but becomes an index definition, so
         // only two columns are counted.
         ASSERT_EQ(q.Parsed().ColumnDefinitions.size(), 2u);
         // Whether NULL or NOT NULL was written is kept apart from Required, so a column that says
         // nothing can be told from one that states it.
         EXPECT_FALSE(q.Parsed().ColumnDefinitions[0]->NullabilityGiven);
         const TCreateField& b = *q.Parsed().ColumnDefinitions[1];
         EXPECT_EQ(b.Size, 20);
         EXPECT_TRUE(b.Required);
         // A string default is kept without its quotes.
         EXPECT_EQ(b.DefaultValue, "x");
         ASSERT_EQ(q.Parsed().IndexDefinitions.size(), 1u);
         EXPECT_EQ(q.Parsed().IndexDefinitions[0]->Name, "");
         EXPECT_EQ(q.Parsed().IndexDefinitions[0]->Columns[0]->Name, "a");
       }},
      {"CREATE TABLE t (a INTEGER, INDEX PAGE SIZE 8192)", 5, "CREATE TABLE SQL statement",
       "Expected SQL data type but instead found PAGE in CREATE TABLE SQL statement", 1, 34},
      {"CREATE TABLE t (a INTEGER INDEX PAGE SIZE 8192)", 5, "CREATE TABLE SQL statement", "", 0,
       0, [](const TDataQuery& q) { EXPECT_EQ(q.Parsed().Options.IndexPageSize, 8192); }},
      {"CREATE TABLE t ()", 5, "CREATE TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) { EXPECT_TRUE(q.Parsed().ColumnDefinitions.empty()); }},
      {"CREATE TABLE t (a INTEGER, CONSTRAINT pk UNIQUE PRIMARY KEY (a DESC) COMPRESS FULL)", 5,
       "CREATE TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // UNIQUE, the DESC of the key's column and the compression are all kept on the one index
         // definition, and the column's text includes its DESC.
         ASSERT_EQ(q.Parsed().IndexDefinitions.size(), 1u);
         const TCreateIndex& key = *q.Parsed().IndexDefinitions[0];
         EXPECT_TRUE(key.Unique);
         EXPECT_EQ(key.Name, "");
         EXPECT_EQ(key.Compression, kIndexCompressFull);
         ASSERT_EQ(key.Columns.size(), 1u);
         EXPECT_TRUE(key.Columns[0]->Descending);
         EXPECT_EQ(key.Columns[0]->Text, "a DESC");
       }},
      {"CREATE TABLE t (a INTEGER DEFAULT -5, b DATE DEFAULT CURRENT_DATE)", 5,
       "CREATE TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // Defaults are kept as text and not evaluated: the sign stays with the number, and
         // CURRENT_DATE stays a word instead of becoming the date of the parse.
         EXPECT_EQ(q.Parsed().ColumnDefinitions[0]->DefaultValue, "-5");
         EXPECT_EQ(q.Parsed().ColumnDefinitions[1]->DefaultValue, "CURRENT_DATE");
       }},
      {"CREATE TABLE t (a DATE DEFAULT NOW)", 5, "CREATE TABLE SQL statement",
       "Expected default expression but instead found NOW in CREATE TABLE SQL statement", 1, 32},
      {"CREATE TABLE t (a CHAR(5) CHARCASE TITLE)", 5, "CREATE TABLE SQL statement",
       "Expected UPPER, LOWER, or NOCHANGE but instead found TITLE in CREATE TABLE SQL statement",
       1, 36},
      {"CREATE TABLE t (a INTEGER USER MINOR VERSION 3 USER MAJOR VERSION 2)", 5,
       "CREATE TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // MINOR is written before MAJOR here, so this shows that the two clauses may come in
         // either order without swapping their values.
         EXPECT_EQ(q.Parsed().Options.UserMajorVersion, 2);
         EXPECT_EQ(q.Parsed().Options.UserMinorVersion, 3);
       }},
      {"CREATE TABLE t (a INTEGER USER BUILD 1)", 5, "CREATE TABLE SQL statement",
       "Expected MAJOR or MINOR but instead found BUILD in CREATE TABLE SQL statement", 1, 32},
      {"CREATE TABLE t (a MEMO, TEXT INDEX (a) STOP WORDS 'and ' + 'or' SPACE CHARS '-' "
       "DESCRIPTION 'people' BLOB BLOCK SIZE 1024 LAST AUTOINC 7)",
       5, "CREATE TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         ASSERT_TRUE(q.Parsed().TextIndex);
         // The two literals are joined first and then split at blanks: 'and ' + 'or' becomes "and
         // or", which gives two words. Without the blank inside the first literal they would run
         // together into one.
         EXPECT_EQ(q.Parsed().StopWords, (std::vector<std::string>{"and", "or"}));
         EXPECT_TRUE(CharSetHas(q.Parsed().SpaceChars, '-'));
         EXPECT_EQ(q.Parsed().Options.Description, "people");
         EXPECT_EQ(q.Parsed().Options.BlobBlockSize, 1024);
         EXPECT_EQ(q.Parsed().LastAutoInc, 7);
       }},
      {"ALTER TABLE t REDEFINE a b CHAR(10), DROP c, ADD d INTEGER AT 2", 6,
       "ALTER TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // The three actions share one list in the order of the text, and a flag on each entry
         // tells which action it is.
         ASSERT_EQ(q.Parsed().ColumnDefinitions.size(), 3u);
         const TCreateField& a = *q.Parsed().ColumnDefinitions[0];
         EXPECT_TRUE(a.RedefineColumn);
         // REDEFINE may rename as well: the first name finds the existing column and the second is
         // its new name, followed by the new type.
         EXPECT_EQ(a.Name, "a");
         EXPECT_EQ(a.NewName, "b");
         EXPECT_EQ(a.Size, 10);
         EXPECT_TRUE(q.Parsed().ColumnDefinitions[1]->DropColumn);
         EXPECT_EQ(q.Parsed().ColumnDefinitions[1]->Name, "c");
         EXPECT_TRUE(q.Parsed().ColumnDefinitions[2]->AddColumn);
         // The number after AT is kept as written; nothing is compared with the table's real
         // columns while parsing.
         EXPECT_EQ(q.Parsed().ColumnDefinitions[2]->Position, 2);
       }},
      {"ALTER TABLE t REDEFINE a 5", 6, "ALTER TABLE SQL statement",
       "Expected column name but instead found 5 in ALTER TABLE SQL statement", 1, 26},
      {"ALTER TABLE IF EXISTS t DROP PRIMARY KEY, ADD PRIMARY KEY (a, b) NOBACKUP", 6,
       "ALTER TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // Dropping and adding the key in one statement gives two definitions, with the drop first
         // as in the text. IF EXISTS and NOBACKUP belong to the statement and not to either of
         // them.
         ASSERT_EQ(q.Parsed().IndexDefinitions.size(), 2u);
         EXPECT_TRUE(q.Parsed().IndexDefinitions[0]->DropIndex);
         EXPECT_TRUE(q.Parsed().IndexDefinitions[1]->AddIndex);
         EXPECT_TRUE(q.Parsed().NoBackup);
         EXPECT_TRUE(q.Parsed().IfExists);
       }},
      {"CREATE UNIQUE NOCASE INDEX i ON t (a)", 16, "CREATE UNIQUE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // UNIQUE and NOCASE set flags on the single definition, and the kind is the same 16 as
         // for a plain CREATE INDEX. Only the context name shows which word followed CREATE.
         EXPECT_TRUE(q.Parsed().IndexDefinitions[0]->Unique);
         EXPECT_TRUE(q.Parsed().IndexDefinitions[0]->NoCase);
         EXPECT_EQ(q.Parsed().IndexDefinitions[0]->Name, "i");
       }},
      {"CREATE INDEX IF NOT EXISTS i ON t (a, b DESC)", 16, "CREATE INDEX SQL statement", "", 0,
       0,
       [](const TDataQuery& q) {
         // IF NOT EXISTS stands before the index name, so the flag must be read without taking IF
         // for that name.
         EXPECT_TRUE(q.Parsed().IfNotExists);
         ASSERT_EQ(q.Parsed().IndexDefinitions[0]->Columns.size(), 2u);
         EXPECT_TRUE(q.Parsed().IndexDefinitions[0]->Columns[1]->Descending);
       }},
      {"CREATE UNIQUE i ON t (a)", 16, "CREATE UNIQUE SQL statement",
       "Expected INDEX but instead found i in CREATE UNIQUE SQL statement", 1, 15},

      // ---- Maintenance ----
      {"EXPORT TABLE t TO 'x.txt'", 9, "EXPORT TABLE SQL statement",
       "Expected file name but instead found 'x.txt' in EXPORT TABLE SQL statement", 1, 19},
      {"EXPORT TABLE t TO [x.txt] DELIMITER #9 WITH HEADERS", 9, "EXPORT TABLE SQL statement", "",
       0, 0,
       [](const TDataQuery& q) {
         // A # with a number gives a character by its code, so #9 is the tab.
         EXPECT_EQ(q.Parsed().Delimiter, '\t');
         EXPECT_TRUE(q.Parsed().WithHeaders);
         EXPECT_EQ(q.Parsed().FileName, "x.txt");
       }},
      {"IMPORT TABLE t EXCLUSIVE FROM \"in.csv\" COLUMNS (a, [b]) DATE 'dd.mm.yyyy' DECIMAL ','",
       10, "IMPORT TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // IMPORT records its EXCLUSIVE in ExportExclusive too, so code that reads the field has
         // to look at the statement's kind to know which one it serves.
         EXPECT_TRUE(q.Parsed().ExportExclusive);
         ASSERT_TRUE(q.Parsed().ColumnNames);
         // Bracketed and bare column names end up alike, in the order of the text.
         EXPECT_EQ(*q.Parsed().ColumnNames, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(q.Parsed().DateFormat, "dd.mm.yyyy");
         EXPECT_EQ(q.Parsed().DecimalSeparator, ',');
       }},
      {"IMPORT TABLE t TO [x]", 10, "IMPORT TABLE SQL statement",
       "Expected FROM but instead found TO in IMPORT TABLE SQL statement", 1, 16},
      {"OPTIMIZE TABLE t ON ByName NOBACKUP", 8, "OPTIMIZE TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // The name after ON is an index of the table, kept with its letter case as written.
         EXPECT_EQ(q.Parsed().IndexName, "ByName");
         EXPECT_TRUE(q.Parsed().NoBackup);
       }},
      {"REPAIR TABLE IF EXISTS t FORCEINDEXREBUILD", 12, "REPAIR TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) { EXPECT_TRUE(q.Parsed().ForceIndexRebuild); }},
      {"RENAME TABLE a TO b", 15, "RENAME TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) { EXPECT_EQ(q.Parsed().NewTableName, "b"); }},
      {"DROP INDEX t.i", 17, "DROP INDEX SQL statement", "", 0, 0,
       [](const TDataQuery& q) {
         // DROP INDEX splits its one name at the dot into table and index. DROP TABLE, in
         // contrast, keeps "Memory\t" whole in TargetTable, where a FROM list would split off the
         // database.
         EXPECT_EQ(q.Parsed().TargetTable, "t");
         EXPECT_EQ(q.Parsed().IndexName, "i");
       }},
      {"DROP VIEW v", 0, "SQL statement",
       "Expected TABLE or INDEX but instead found VIEW in SQL statement", 1, 6},
      {"EMPTY TABLE t", 7, "EMPTY TABLE SQL statement"},
      {"VERIFY TABLE t", 11, "VERIFY TABLE SQL statement"},
      {"UPGRADE TABLE t", 13, "UPGRADE TABLE SQL statement"},
      {"DROP TABLE IF EXISTS Memory\\t", 14, "DROP TABLE SQL statement", "", 0, 0,
       [](const TDataQuery& q) { EXPECT_EQ(q.Parsed().TargetTable, "Memory\\t"); }},
      {"EMPTY t", 0, "SQL statement", "Expected TABLE but instead found t in SQL statement", 1, 7},
  };
  return cases;
}

// ALTER TABLE and CREATE INDEX read their table's definitions while they are
// prepared, so the table the cases name exists.
class StatementGrammarTest : public SqlFixture,
                             public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    // The base set-up must come first, since it opens the Directory that the cursor below works
    // on.
    SqlFixture::SetUp();
    TDataCursor creator(*Directory, false);
    creator.SetTableName("t");
    creator.Exclusive = true;
    std::vector<FieldDescriptor> fields(3);
    // Three integer columns named a, b and c; field numbers count from 1 while the vector counts
    // from 0.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].FieldNumber = static_cast<int16_t>(i + 1);
      fields[i].Name = std::string(1, static_cast<char>('a' + i));
      fields[i].DataType = kTypeInteger;
    }
    // The braces value-initialize all the slots, so those after the first are passed on in a
    // defined state.
    std::array<IndexDescriptor, kIndexSlotCount> slots{};
    slots[0].SetFieldCount(1);
    slots[0].SetFieldNumber(0, -1);
    // The 3 in this call has to agree with the size of fields, so a further column means changing
    // both.
    creator.CreateTable(0, 1, 0, false, "", "", 4096, 512, -1, nullptr, TCharSet{}, TCharSet{},
                        false, 3, fields.data(), 2, 0, slots.data(), kIndexSlotCount - 1);
  }
};

// Runs one row of the table: parse, compare kind and context, then either compare the error and
// stop, or look at what was kept and parse the text again.
TEST_P(StatementGrammarTest, ParsesAsTheGrammarSays) {
  const GrammarCase& c = Cases()[GetParam()];
  SCOPED_TRACE(c.Text);
  // Parse stops before any table is opened, so the rows may name tables that do not exist, such as
  // u and v.
  PrepareOutcome outcome = Parse(c.Text, c.StartLine, c.StartColumn);
  // Checked before the error branch, because a failing row also states how far the parser got in
  // recognizing the statement.
  EXPECT_EQ(outcome.Kind, c.Kind);
  EXPECT_EQ(outcome.Context, c.Context);
  if (!c.Error.empty()) {
    EXPECT_EQ(outcome.Code, VIZARA_SQLPARSE);
    EXPECT_EQ(outcome.Message, c.Error);
    EXPECT_EQ(outcome.Line, c.Line);
    EXPECT_EQ(outcome.Column, c.Column);
    // A failed parse leaves no complete query to inspect, so the checks on the kept parts are left
    // out.
    return;
  }
  // An assertion and not an expectation: after an unexpected error the checks below would read a
  // query that was not fully parsed.
  ASSERT_EQ(outcome.Code, 0) << outcome.Message;
  // The outcome's kind was read from the parsed query; this makes sure that the statement handle
  // reports the same one.
  EXPECT_EQ(Statement->StatementKind, c.Kind);
  EXPECT_EQ(Query().Parsed().Text, OwnText(c.Text));
  if (c.Expect) c.Expect(Query());
  // Kept as a string before the next Parse, because Query() afterwards refers to the result of the
  // second run.
  const std::string first = Signature(Query());
  // The same statement handle is used again on purpose: flags or list entries left over from the
  // first parse would change the second signature.
  PrepareOutcome again = Parse(c.Text, c.StartLine, c.StartColumn);
  ASSERT_EQ(again.Code, 0);
  EXPECT_EQ(Signature(Query()), first);
}

// Ties the table to the fuzz target's seed list: a row added to Cases() fails here until its exact
// text is among the seeds too. Seeds that have no row are allowed, as the check goes one way.
TEST(StatementGrammarSeeds, EveryTextOfTheTableSeedsTheFuzzTarget) {
  for (const GrammarCase& c : Cases()) {
    bool found = false;
    // c.Text is a std::string, so this compares characters and not pointers; a difference in
    // spacing alone counts as missing.
    for (const char* seed : fuzzseeds::kSqlStatementSeeds) found = found || c.Text == seed;
    EXPECT_TRUE(found) << c.Text;
  }
}

// Range leaves out its end, so the parameters run from 0 to the last row, and a new row gets its
// test without a change here.
INSTANTIATE_TEST_SUITE_P(Table, StatementGrammarTest,
                         ::testing::Range<std::size_t>(0, Cases().size()));

}  // namespace
}  // namespace vizara::test
