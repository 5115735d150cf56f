// The statement handle: preparing a new text, binding parameter values, the callbacks
// and their dispatchers, the execution error, the rights a statement asks for, and
// the password that only ever leaves the statement as stars.
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_render.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

// Drives one statement handle through Prepare and Execute and compares two layers behind it: the
// parse, which has to stay as the text was written, and the prepared copies, in which names,
// tables and parameters are resolved. SetUp leaves empty tables, and a test that needs rows
// inserts them itself. Statement->Params holds raw pointers to tokens that Execute fills, so the
// tests run first and then read the values through those pointers. With Remote() the parse and the
// tokens live in the server, so checks on them run only in a local session.
class QueryStatementTest : public SqlFixture {
 protected:
  // The CREATE texts go through the same handle the tests use, so a test begins with a handle that
  // has already prepared and run five statements; one that needs an unused handle has to make its
  // own.
  void SetUp() override {
    SqlFixture::SetUp();
    for (const char* text :
         {"CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER)", "CREATE TABLE u (b INTEGER, c INTEGER)",
          "CREATE TABLE v (a INTEGER)", "CREATE TABLE w (m MEMO, k BLOB)",
          "CREATE TABLE [Memory\\x] (a INTEGER)"}) {
      Statement->Prepare(text);
      TDataCursor* cursor = nullptr;
      std::string plan;
      Statement->Execute(cursor, TStatementParams{}, false, plan);
    }
  }
  // Executes with the values bound; a value record the statement cannot read is
  // refused with the execution error before anything runs.
  void ExecuteBinding(const TStatementParams& params, bool refused = false) {
    // Has to stay null after a run as well as after a refusal, so this helper suits statements
    // without a result set; a SELECT would fail the last check.
    TDataCursor* cursor = nullptr;
    std::string plan;
    // Zero stands for no exception. The handler below takes only the engine's own error type, so
    // another exception fails the test instead of passing for a refusal.
    uint16_t code = 0;
    try {
      Statement->Execute(cursor, params, false, plan);
    } catch (const EVIZARAEngineError& error) {
      code = error.ErrorCode;
    }
    EXPECT_EQ(code, refused ? VIZARA_SQLEXEC : 0);
    EXPECT_EQ(cursor, nullptr);
  }
};

// Decodes the bytes by the token's own DataType, whatever type the last binding gave it. It does
// not look at IsNull, which callers check separately, because a NULL integer parameter reads as 0.
int32_t IntegerOf(const TExpToken& token) { return ValueAsInteger(token.DataType, token.Value()); }

TEST_F(QueryStatementTest, PreparingAgainStartsFromAFreshStatement) {
  if (Remote()) GTEST_SKIP() << "the parsed query is the server's";
  ASSERT_EQ(Prepare("SELECT a FROM t").Code, 0);
  ASSERT_EQ(Prepare("SELECT b, c FROM u").Code, 0);
  // One table, not two: t from the first text must be gone, not joined by u.
  ASSERT_EQ(Query().Prepared.SourceTables.size(), 1u);
  EXPECT_EQ(Query().Prepared.SourceTables[0]->TableName, "u");
  EXPECT_EQ(Query().Prepared.ResultFields.size(), 2u);

  // An executed SELECT ignores being parsed again; a new text still replaces it.
  Query().Executed = true;
  ASSERT_EQ(Prepare("DELETE FROM v WHERE a = ?").Code, 0);
  EXPECT_EQ(Statement->StatementKind, kStatementDelete);
  EXPECT_EQ(Query().Parsed().StatementKind, kStatementDelete);
  EXPECT_EQ(Statement->TargetTableName, "v");
  EXPECT_EQ(Statement->ParamCount, 1);
}

// Preparation binds copies of the select and update lists and finds the columns the
// ORDER BY items name: the parsed statement keeps all of them as written, and the
// parameters are bound into the copies the runs use.
TEST_F(QueryStatementTest, PreparationBindsItsOwnCopiesOfTheLists) {
  if (Remote()) GTEST_SKIP() << "the parsed query is the server's";
  ASSERT_EQ(Prepare("SELECT *, b + 1 FROM u").Code, 0);
  ASSERT_EQ(Query().Parsed().ResultFields.size(), 2u);
  EXPECT_EQ(Query().Parsed().ResultFields[0]->Name, "*");
  // u has the columns b and c, so the star becomes two fields and b + 1 follows as the third.
  ASSERT_EQ(Query().Prepared.ResultFields.size(), 3u);
  EXPECT_EQ(Query().Prepared.ResultFields[1]->Name, "c");
  // Result numbers count from 1 and are given on the copy only, so b + 1 gets 3 there while the
  // parse keeps 0.
  EXPECT_EQ(Query().Parsed().ResultFields[1]->ResultNumber, 0);
  EXPECT_EQ(Query().Prepared.ResultFields[2]->ResultNumber, 3);

  ASSERT_EQ(Prepare("SELECT b, c FROM u ORDER BY c, 1").Code, 0);
  // An item written as a name has column number 0 in the parse, while one written as a number
  // already has its own. Preparation looks c up in the select list, where it is second, giving {2,
  // 1}.
  EXPECT_EQ(Query().Parsed().OrderByItems[0]->ColumnNumber, 0);
  EXPECT_EQ(Query().Parsed().OrderByItems[1]->ColumnNumber, 1);
  EXPECT_EQ(Query().Prepared.OrderByColumns, (std::vector<uint16_t>{2, 1}));

  const PrepareOutcome grouped = Prepare("SELECT b, SUM(c) + 1 FROM u GROUP BY b");
  ASSERT_EQ(grouped.Code, 0) << grouped.Message;
  // The parse keeps the two written columns apart from the hidden one. Preparation appends the
  // hidden one behind them, so 2 + 1 = 3 and it has index 2.
  ASSERT_EQ(Query().Parsed().ResultFields.size(), 2u);
  EXPECT_EQ(Query().Parsed().HiddenColumns.size(), 1u);
  ASSERT_EQ(Query().Prepared.ResultFields.size(), 3u);
  EXPECT_TRUE(Query().Prepared.ResultFields[2]->Hidden);

  ASSERT_EQ(Prepare("INSERT INTO t SELECT b, c, b FROM u").Code, 0);
  // Without a column list the parse records a single star and no values, because the values come
  // from the SELECT. Preparation writes out the three columns of t in table order, so index 2 is
  // c, and makes one value for each.
  ASSERT_EQ(Query().Parsed().UpdateFields.size(), 1u);
  EXPECT_EQ(Query().Parsed().UpdateFields[0]->Name, "*");
  EXPECT_TRUE(Query().Parsed().UpdateValues.empty());
  ASSERT_EQ(Query().Prepared.UpdateFields.size(), 3u);
  EXPECT_EQ(Query().Prepared.UpdateFields[2]->Name, "c");
  EXPECT_EQ(Query().Prepared.UpdateValues.size(), 3u);

  ASSERT_EQ(Prepare("UPDATE t SET b = ?, c = a WHERE a = ?").Code, 0);
  const TParsedStatement& parsed = Query().Parsed();
  const TPreparedQuery& prepared = Query().Prepared;
  ASSERT_EQ(parsed.UpdateValues.size(), 2u);
  ASSERT_EQ(prepared.UpdateValues.size(), 2u);
  ASSERT_EQ(Statement->Params.size(), 2u);
  // Compares addresses, not contents: the handle must point at the "?" inside the prepared copy. A
  // pointer into the parse would let a bound value change the written tree.
  EXPECT_EQ(Statement->Params[0], prepared.UpdateValues[0]->Token.get());
  EXPECT_NE(parsed.UpdateValues[0]->Token.get(), prepared.UpdateValues[0]->Token.get());
  // c is the third column of t, so its field number is 3 once resolved; the 0 in the parse marks a
  // name not yet looked up.
  EXPECT_EQ(parsed.UpdateFields[1]->Token->FieldNumber, 0);
  EXPECT_EQ(prepared.UpdateFields[1]->Token->FieldNumber, 3);
}

TEST_F(QueryStatementTest, AFailedPrepareLeavesNoParametersBehind) {
  ASSERT_EQ(Prepare("INSERT INTO t VALUES (?, ?, ?)").Code, 0);
  // The second "?" is followed by an operator without an operand, so parsing stops inside the
  // value list. The count must drop from the previous text's 3 to 0, not to the 1 parameter
  // already read.
  EXPECT_EQ(Prepare("INSERT INTO t VALUES (?, ? +)").Code, VIZARA_SQLPARSE);
  EXPECT_EQ(Statement->ParamCount, 0);
  EXPECT_EQ(Statement->StatementKind, kStatementNone);
  if (Remote()) return;  // the parameter tokens are the server's
  // Only the "?" of the value that parsed is left, and it is still alive.
  ASSERT_EQ(Statement->Params.size(), 1u);
  // Reads through the raw pointer, which is valid only while the token still exists. No value was
  // bound, so it is NULL.
  EXPECT_EQ(Statement->Params[0]->IsNull, 1);
}

TEST_F(QueryStatementTest, AParameterWithoutAValueReadsNull) {
  if (Remote()) GTEST_SKIP() << "the parameter tokens are the server's";
  ASSERT_EQ(Prepare("INSERT INTO t (a, b) VALUES (?, ?)").Code, 0);
  ASSERT_EQ(Statement->Params.size(), 2u);
  // Three values for two parameters: they are matched by position, and the 9 is left over without
  // an error.
  ExecuteBinding(IntegerParams({7, 8, 9}).Params());
  EXPECT_EQ(IntegerOf(*Statement->Params[0]), 7);
  EXPECT_EQ(IntegerOf(*Statement->Params[1]), 8);
  EXPECT_EQ(Statement->Params[1]->IsNull, 0);

  // One value for two parameters: the second must go back to NULL instead of keeping the 8 of the
  // previous run.
  ExecuteBinding(IntegerParams({5}).Params());
  EXPECT_EQ(IntegerOf(*Statement->Params[0]), 5);
  EXPECT_EQ(Statement->Params[1]->IsNull, 1);
  EXPECT_EQ(IntegerOf(*Statement->Params[1]), 0);

  ExecuteBinding({});
  EXPECT_EQ(Statement->Params[0]->IsNull, 1);
}

TEST_F(QueryStatementTest, LongValuesComeFromTheSideTableNeverFromAnAddress) {
  if (Remote()) GTEST_SKIP() << "the parameter tokens are the server's";
  ASSERT_EQ(Prepare("INSERT INTO w VALUES (?, ?)").Code, 0);
  std::vector<FieldDescriptor> descriptors(2);
  // Each long value takes 9 bytes of the record: a presence byte, a 4-byte length and a 4-byte
  // reference into the side table, both little-endian. Two of them make 18, at offsets 0 and 9.
  std::vector<uint8_t> record(18, 0);
  descriptors[0].DataType = kTypeBlob;
  descriptors[0].SubType = kSubMemo;
  descriptors[0].Offset = 0;
  record[0] = 1;
  PutLE<uint32_t>(&record[1], 5);
  // References count from 1, so this one names side[0].
  PutLE<uint32_t>(&record[5], 1);
  // A length far beyond the value: only the bytes the side table holds are taken.
  descriptors[1].DataType = kTypeBlob;
  descriptors[1].Offset = 9;
  record[9] = 1;
  PutLE<uint32_t>(&record[10], 0xFFFFFFFFu);
  PutLE<uint32_t>(&record[14], 2);
  const std::vector<std::string> side = {"hello", "\x01\x02"};
  // The callback captures side by reference, so side has to outlive the run. substr cuts the
  // length to what is there: for the second value, 4294967295 bytes are asked for and 2 come back.
  TStatementParams params{descriptors, record, [&](uint32_t reference, uint32_t length) {
                            if (reference == 0 || reference > side.size()) return std::string();
                            return side[reference - 1].substr(0, length);
                          }};
  ExecuteBinding(params);
  const TExpToken& memo = *Statement->Params[0];
  EXPECT_EQ(memo.DataType, kTypeBlob);
  // Five characters and a closing zero byte, which the std::string built from a bare pointer below
  // relies on. The BLOB keeps exactly its 2 bytes, with no zero added.
  EXPECT_EQ(memo.DataSize, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memo.Value())), "hello");
  const TExpToken& blob = *Statement->Params[1];
  EXPECT_EQ(blob.DataSize, 2);
  EXPECT_EQ(blob.Value()[1], 2);
}

TEST_F(QueryStatementTest, AValueOutsideTheRecordIsRefused) {
  ASSERT_EQ(Prepare("INSERT INTO t (a) VALUES (?)").Code, 0);
  IntegerParams values({1});
  // From offset 3, the presence byte and the four bytes of the integer would reach to byte 8, past
  // the end of a record that holds one integer.
  values.Descriptors[0].Offset = 3;
  ExecuteBinding(values.Params(), true);
  // A default descriptor drops the bad offset, so the type alone causes the refusal: a long value
  // needs 9 bytes for its presence byte, length and reference, more than the integer's record has.
  values.Descriptors[0] = FieldDescriptor{};
  values.Descriptors[0].DataType = kTypeBlob;
  ExecuteBinding(values.Params(), true);
}

TEST_F(QueryStatementTest, ExecutionErrorsCarryTheirCodeAndTheDatabase) {
  try {
    // Has to throw; FAIL() is reached only if it returns.
    Statement->RaiseExecutionError("No rows");
    FAIL();
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_SQLEXEC);
    EXPECT_STREQ(error.what(), "VIZARA Engine Error # 11950 SQL execution error - No rows");
    EXPECT_EQ(error.Context.Database, Directory->GetDisplayName());
  }
}

TEST_F(QueryStatementTest, CallbacksReachTheirDataAndMoveToANewThread) {
  std::vector<std::string> calls;
  int progressData = 0;
  int logData = 0;
  // Writes "p" only when handed the pointer registered with it, so mixed-up data pointers would
  // show as "?" in the list compared below.
  Statement->SetProgressCallback(&progressData, [&](void* data, uint16_t percent) {
    std::string call(1, data == &progressData ? 'p' : '?');
    call += std::to_string(percent);
    calls.push_back(call);
  });
  Statement->SetLogCallback(&logData, [&](void* data, const std::string& message) {
    calls.push_back((data == &logData ? "l:" : "?:") + message);
  });
  // The abort flag goes by reference from the caller through the dispatcher to the callback. Once
  // nullptr replaces the callback, the same dispatch must leave the flag false.
  Statement->SetQueryProgressCallback(&logData, [&](void*, uint16_t, bool& abort) { abort = true; });
  bool abort = false;
  Statement->DoQueryProgress(10, abort);
  EXPECT_TRUE(abort);
  Statement->SetQueryProgressCallback(&logData, nullptr);
  abort = false;
  Statement->DoQueryProgress(10, abort);
  EXPECT_FALSE(abort);

  Statement->DoProgress(40);
  Statement->DoLog("checked");
  bool goOn = true;
  bool stopAsking = false;
  Statement->DoDataLost(1, "key", goOn, stopAsking);  // unbound: nothing happens
  Statement->DoStepProgress("step", 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"p40", "l:checked"}));

  int thread = 0;
  void* seen = nullptr;
  // Registered with &progressData before the thread is attached: AttachServerThread has to replace
  // the data pointer of a callback that is already set, so the next dispatch delivers &thread.
  Statement->SetProgressCallback(&progressData, [&](void* data, uint16_t) { seen = data; });
  Directory->AttachServerThread(&thread);
  Statement->DoProgress(1);
  EXPECT_EQ(seen, &thread);
}

TEST_F(QueryStatementTest, ThePasswordLeavesTheStatementOnlyAsStars) {
  if (Remote()) GTEST_SKIP() << "the parsed query is the server's";
  // The doubled quote in the outer literal stands for one quote, so the password is outer's.
  // Masking that stopped at the first quote of the pair would leave the rest of it in the text.
  ASSERT_EQ(Prepare("SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH 'inner') "
                    "ENCRYPTED WITH 'outer''s'")
                .Code,
            0);
  EXPECT_EQ(Query().Parsed().Options.Password, "outer's");
  EXPECT_EQ(Query().Parsed().SubQueries[0]->Parsed().Options.Password, "inner");
  // Both literals become eight stars although they have 5 and 7 characters, so the length does not
  // show either.
  EXPECT_EQ(Query().SafeStatementText(),
            "SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH '********') "
            "ENCRYPTED WITH '********'");
  // The predicate keeps the sub-query's text for plans and messages: stars there too.
  const TExpToken& in = *Query().Prepared.WhereCondition;
  ASSERT_EQ(in.ArgumentCount(), 2u);
  EXPECT_EQ(in.GetArgument(1)->Text, "SELECT b FROM u ENCRYPTED WITH '********'");
  // Only prepared, not run: t already exists from SetUp, and Prepare accepts the text all the
  // same. Here the password stands inside the column list.
  ASSERT_EQ(Prepare("CREATE TABLE t (a INTEGER ENCRYPTED WITH 'pw')").Code, 0);
  EXPECT_EQ(Query().SafeStatementText(), "CREATE TABLE t (a INTEGER ENCRYPTED WITH '********')");
}

// Preparation splits the WHERE between the tables on a copy of its own; the tree as
// written stays as parsed, and the parameters are bound into the copy on each run.
TEST_F(QueryStatementTest, PreparationWorksOnItsOwnCopyOfTheWrittenWhere) {
  if (Remote()) GTEST_SKIP() << "the parsed query is the server's";
  for (const char* text :
       {"INSERT INTO t (a, b) VALUES (1, 10)", "INSERT INTO t (a, b) VALUES (2, 20)",
        "INSERT INTO u (b, c) VALUES (10, 100)", "INSERT INTO u (b, c) VALUES (20, 200)"}) {
    MustRun(text);
  }
  // One condition links both tables and one concerns t alone. Preparation takes t.b = u.b out of
  // its copy and leaves the one with the parameter, which is what the two text searches below tell
  // apart.
  ASSERT_EQ(Prepare("SELECT t.a, u.c FROM t, u WHERE t.b = u.b AND t.a = ?").Code, 0);
  const TDataQuery& query = Query();
  ASSERT_NE(query.Parsed().WhereCondition, nullptr);
  ASSERT_NE(query.Prepared.WhereCondition, nullptr);
  ASSERT_NE(query.Prepared.ResidualCondition, nullptr);
  const std::string written = ExpressionToText(query.Parsed().WhereCondition.get());
  const std::string kept = ExpressionToText(query.Prepared.WhereCondition.get());
  EXPECT_NE(written.find("u.b"), std::string::npos) << written;
  EXPECT_EQ(kept.find("u.b"), std::string::npos) << kept;
  // Looks for a node by address, since copy and original can read alike. It is a std::function
  // captured by reference so that it can call itself, and it has to follow Left, Right and
  // Arguments, or a token held in one of them would be missed.
  std::function<bool(const TExpToken*, const TExpToken*)> holds =
      [&holds](const TExpToken* tree, const TExpToken* token) {
        if (tree == nullptr) return false;
        if (tree == token || holds(tree->Left.get(), token) || holds(tree->Right.get(), token)) {
          return true;
        }
        for (const auto& argument : tree->Arguments) {
          if (holds(argument.get(), token)) return true;
        }
        return false;
      };
  ASSERT_EQ(Statement->Params.size(), 1u);
  EXPECT_TRUE(holds(query.Prepared.WhereCondition.get(), Statement->Params[0]));
  EXPECT_FALSE(holds(query.Parsed().WhereCondition.get(), Statement->Params[0]));
  // One Prepare serves all three runs: 2 finds the row (2, 20) with its partner in u, 3 finds
  // nothing, and 1 must find its row again after the empty run.
  for (const auto& [a, rows] : std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {3, 0}, {1, 1}}) {
    const IntegerParams value({a});
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Execute(cursor, value.Params(), false, plan);
    EXPECT_EQ(Statement->RowsAffected, rows) << a;
  }
  // Compared after the runs, because binding values is another moment at which the written tree
  // could change.
  EXPECT_EQ(ExpressionToText(query.Parsed().WhereCondition.get()), written);
}

// A RIGHT OUTER join is read as a LEFT OUTER join with its table moved first, on the
// prepared copies of the tables and the joins: the tables and the JOIN clause as
// written stay as parsed, the ON tree unbound, and each Prepare of the text starts
// from them again.
TEST_F(QueryStatementTest, TheRightJoinRewriteWorksOnPreparedCopiesOfTheWrittenJoin) {
  if (Remote()) GTEST_SKIP() << "the parsed query is the server's";
  for (const char* text :
       {"INSERT INTO t (a, b) VALUES (1, 10)", "INSERT INTO t (a, b) VALUES (2, 20)",
        "INSERT INTO u (b, c) VALUES (10, 100)", "INSERT INTO u (b, c) VALUES (20, 200)",
        "INSERT INTO u (b, c) VALUES (30, 300)"}) {
    MustRun(text);
  }
  const std::string text =
      "SELECT u.c, t.a FROM t RIGHT OUTER JOIN u ON t.b = u.b AND t.a = ? ORDER BY u.c";
  std::function<void(const TExpToken*, const std::function<void(const TExpToken&)>&)> visit =
      [&visit](const TExpToken* tree, const std::function<void(const TExpToken&)>& each) {
        if (tree == nullptr) return;
        each(*tree);
        visit(tree->Left.get(), each);
        visit(tree->Right.get(), each);
        for (const auto& argument : tree->Arguments) visit(argument.get(), each);
      };
  // The second pass prepares the same text again, so a rewrite carried over from the first would
  // show as wrong tables or a wrong join kind.
  for (int prepare = 0; prepare < 2; ++prepare) {
    ASSERT_EQ(Prepare(text).Code, 0);
    const TDataQuery& query = Query();
    const TParsedStatement& parsed = query.Parsed();
    ASSERT_EQ(parsed.SourceTables.size(), 2u);
    ASSERT_EQ(parsed.JoinExpressions.size(), 1u);
    const TJoinExpression& written = *parsed.JoinExpressions[0];
    const std::string writtenOn = ExpressionToText(written.Condition.get());
    ASSERT_EQ(query.Prepared.SourceTables.size(), 2u);
    EXPECT_EQ(query.Prepared.SourceTables[0]->Alias, "u");
    EXPECT_EQ(query.Prepared.SourceTables[1]->Alias, "t");
    ASSERT_EQ(query.Prepared.JoinExpressions.size(), 1u);
    const TJoinExpression& read = *query.Prepared.JoinExpressions[0];
    EXPECT_EQ(read.Kind, kJoinLeftOuter);
    EXPECT_EQ(read.Span, 1);
    // The join now brings in t, while Written points to u, the table the JOIN clause named, which
    // has moved to the front.
    EXPECT_EQ(read.Table, query.Prepared.SourceTables[1].get());
    EXPECT_EQ(read.Written, query.Prepared.SourceTables[0].get());
    // The copy keeps where each token stands, for the errors raised on it.
    EXPECT_EQ(read.Condition->Line, written.Condition->Line);
    EXPECT_EQ(read.Condition->Column, written.Condition->Column);
    ASSERT_EQ(Statement->Params.size(), 1u);
    // u leads, so its three rows appear in each run, and the parameter in the ON condition decides
    // only which of them finds a partner: 1 pairs 100 through b = 10, 2 pairs 200 through b = 20,
    // and 3 pairs none.
    for (const auto& [a, rows] : std::vector<std::pair<int32_t, std::vector<std::string>>>{
             {1, {"100|1", "200|NULL", "300|NULL"}},
             {2, {"100|NULL", "200|2", "300|NULL"}},
             {3, {"100|NULL", "200|NULL", "300|NULL"}}}) {
      const IntegerParams value({a});
      TDataCursor* cursor = nullptr;
      std::string plan;
      Statement->Execute(cursor, value.Params(), false, plan);
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(ReadRows(*cursor), rows) << a;
    }
    // As written: FROM order, the RIGHT OUTER join on its own table, nothing opened,
    // nothing of the ON tree bound and the parameter in the copy alone.
    EXPECT_EQ(parsed.SourceTables[0]->Alias, "t");
    EXPECT_EQ(parsed.SourceTables[1]->Alias, "u");
    for (const auto& table : parsed.SourceTables) EXPECT_FALSE(table->IsOpen());
    EXPECT_EQ(written.Kind, kJoinRightOuter);
    EXPECT_EQ(written.Table, parsed.SourceTables[1].get());
    EXPECT_EQ(written.Written, nullptr);
    EXPECT_EQ(written.Span, 1);
    EXPECT_EQ(ExpressionToText(written.Condition.get()), writtenOn);
    bool parameterWritten = false;
    visit(written.Condition.get(), [&](const TExpToken& token) {
      EXPECT_EQ(token.SourceTable, nullptr) << token.Text;
      parameterWritten = parameterWritten || &token == Statement->Params[0];
    });
    EXPECT_FALSE(parameterWritten);
    bool parameterCopied = false;
    visit(read.Condition.get(), [&](const TExpToken& token) {
      parameterCopied = parameterCopied || &token == Statement->Params[0];
    });
    EXPECT_TRUE(parameterCopied);
  }
}

// Preparation finds the tables LASTAUTOINC and IDENT_CURRENT name and opens them in a
// list of its own, and a nested query prepares and runs in stages that the outer
// query's preparation makes over it: nothing of either reaches the parse, so each
// Prepare of the same text starts from the text as written.
TEST_F(QueryStatementTest, EachPrepareOfATextStartsFromTheParseAsWritten) {
  if (Remote()) GTEST_SKIP() << "the parsed query is the server's";
  // The two rows inserted next get the ids 1 and 2, with v 10 and 20; the expected results further
  // down count on these numbers.
  MustRun("CREATE TABLE ai (id AUTOINC, v INTEGER)");
  for (const char* text : {"INSERT INTO ai (v) VALUES (10)", "INSERT INTO ai (v) VALUES (20)",
                           "INSERT INTO t (a, b) VALUES (1, 10)",
                           "INSERT INTO t (a, b) VALUES (2, 20)"}) {
    MustRun(text);
  }
  const std::string text =
      "SELECT a, LASTAUTOINC('ai') + 0 FROM t WHERE IDENT_CURRENT('ai') = ? AND "
      "b IN (SELECT v FROM ai WHERE id >= ?) ORDER BY a";
  std::function<void(const TExpToken*, const std::function<void(const TExpToken&)>&)> visit =
      [&visit](const TExpToken* tree, const std::function<void(const TExpToken&)>& each) {
        if (tree == nullptr) return;
        each(*tree);
        visit(tree->Left.get(), each);
        visit(tree->Right.get(), each);
        for (const auto& argument : tree->Arguments) visit(argument.get(), each);
      };
  // True only when no token of the WHERE or the select list has a source table and no FROM table
  // is open. The flag is raised but not lowered, so a later unbound token cannot hide an earlier
  // bound one.
  auto unbound = [&visit](const TParsedStatement& parsed) {
    bool bound = false;
    auto check = [&bound](const TExpToken& token) { bound = bound || token.SourceTable != nullptr; };
    visit(parsed.WhereCondition.get(), check);
    for (const auto& column : parsed.ResultFields) visit(column->Expression.get(), check);
    for (const auto& table : parsed.SourceTables) bound = bound || table->IsOpen();
    return !bound;
  };
  for (int prepare = 0; prepare < 2; ++prepare) {
    ASSERT_EQ(Prepare(text).Code, 0);
    const TDataQuery& query = Query();
    const TParsedStatement& parsed = query.Parsed();
    ASSERT_EQ(parsed.SubQueries.size(), 1u);
    const TDataQuery& written = *parsed.SubQueries[0];
    ASSERT_EQ(query.Prepared.SubQueries.size(), 1u);
    const TDataQuery& nested = *query.Prepared.SubQueries[0];
    // The nested query that runs is a separate object. It points back to the written one and
    // shares its parse by address, while its prepared stage and run state are its own.
    EXPECT_EQ(&nested.WrittenQuery(), &written);
    EXPECT_EQ(&nested.Parsed(), &written.Parsed());
    const std::string writtenWhere = ExpressionToText(parsed.WhereCondition.get());
    const std::string writtenNested = ExpressionToText(written.Parsed().WhereCondition.get());
    // One table for each call, the query's own, opened by preparation.
    ASSERT_EQ(query.Prepared.AutoIncTables.size(), 2u);
    // Both calls name the same table, yet each has its own entry. The nested query makes neither
    // call, so its list stays empty.
    for (const auto& table : query.Prepared.AutoIncTables) {
      EXPECT_EQ(table->TableName, "ai");
      EXPECT_TRUE(table->IsOpen());
    }
    EXPECT_TRUE(nested.Prepared.AutoIncTables.empty());
    ASSERT_EQ(nested.Prepared.SourceTables.size(), 1u);
    EXPECT_TRUE(nested.Prepared.SourceTables[0]->IsOpen());
    ASSERT_EQ(Statement->Params.size(), 2u);
    // The first value is compared with IDENT_CURRENT, which is 2; the second is the lowest id the
    // nested query takes. (2, 1) lets in v 10 and 20 and so both rows of t, (2, 2) only 20, (1, 1)
    // fails the first comparison, and (2, 3) finds no id.
    for (const auto& [last, from, rows] :
         std::vector<std::tuple<int32_t, int32_t, std::vector<std::string>>>{
             {2, 1, {"1|2", "2|2"}}, {2, 2, {"2|2"}}, {1, 1, {}}, {2, 3, {}}}) {
      const IntegerParams values({last, from});
      TDataCursor* cursor = nullptr;
      std::string plan;
      Statement->Execute(cursor, values.Params(), false, plan);
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(ReadRows(*cursor), rows) << last << " " << from;
    }
    EXPECT_TRUE(unbound(parsed));
    EXPECT_TRUE(unbound(written.Parsed()));
    EXPECT_EQ(ExpressionToText(parsed.WhereCondition.get()), writtenWhere);
    EXPECT_EQ(ExpressionToText(written.Parsed().WhereCondition.get()), writtenNested);
    // The nested query as written holds nothing of a stage: neither prepared nor run.
    EXPECT_TRUE(written.Prepared.SourceTables.empty());
    EXPECT_TRUE(written.Prepared.ResultFields.empty());
    EXPECT_EQ(written.ResultCursor, nullptr);
    EXPECT_FALSE(written.Executed);
    // Set on the prepared nested query while the written one stays false, so the runs went through
    // the prepared object.
    EXPECT_TRUE(nested.Executed);
  }
}

TEST_F(QueryStatementTest, TheContextNameKeepsTheKeywordsAsWrittenCutToAShortString) {
  if (Remote()) GTEST_SKIP() << "the parser is the server's";
  const std::string comment = "/*" + std::string(300, 'x') + "*/";
  // Column b has no type, so the parse fails, but only after the opening words have been recorded
  // for the error context.
  PrepareOutcome outcome = Prepare("create " + comment + " table t (a INTEGER, b)");
  EXPECT_EQ(outcome.Code, VIZARA_SQLPARSE);
  ASSERT_EQ(outcome.Context.size(), 255u);
  // The word CREATE, a space and the comment's opening take 9 characters, which leaves room for
  // 246 of the 300 letters. They come back in upper case, even inside the comment.
  EXPECT_EQ(outcome.Context, ("CREATE /*" + std::string(300, 'X')).substr(0, 255));
}

TEST_F(QueryStatementTest, EachKindAsksForItsRight) {
  if (Remote()) GTEST_SKIP() << "the right checks are the server's, not the client session's";
  std::vector<int32_t> rights;
  Session->SetRightCheckHandler(nullptr, [&](void*, TDataDirectory&, int32_t right) {
    rights.push_back(right);
  });
  for (const char* text : {"SELECT a FROM t", "EMPTY TABLE t", "EXPORT TABLE t TO x",
                           "RENAME TABLE t TO u", "DROP INDEX t.i", "COMMIT"}) {
    ASSERT_EQ(Prepare(text).Code, 0) << text;
    // The right is asked for here and not by Prepare, which would otherwise add entries of its own
    // to the list.
    Query().CheckRight(*Directory);
  }
  // Six texts but five entries: COMMIT asks for nothing, and EXPORT TABLE asks for the same right
  // as SELECT.
  EXPECT_EQ(rights, (std::vector<int32_t>{kRightRead, kRightDelete, kRightRead, kRightRename,
                                          kRightDrop}));
}

TEST_F(QueryStatementTest, TheTargetTableIsNamedWithoutPathOrExtension) {
  // The bracketed name splits at the backslash: x is the target, and Memory becomes the source
  // table's DatabaseName.
  ASSERT_EQ(Prepare("UPDATE [Memory\\x] SET a = 1").Code, 0);
  EXPECT_EQ(Statement->TargetTableName, "x");
  if (!Remote()) {
    EXPECT_EQ(Query().Prepared.SourceTables[0]->DatabaseName, "Memory");
  }
  // A server takes databases by name, never by folder.
  const std::string folder = Remote() ? FolderDatabase() : "c:\\d";
  ASSERT_EQ(Prepare("CREATE TABLE [" + folder + "\\y.dat] (a INTEGER)").Code, 0);
  EXPECT_EQ(Statement->TargetTableName, "y");
  ASSERT_EQ(Prepare("SELECT a FROM t").Code, 0);
  EXPECT_EQ(Statement->TargetTableName, "");
}

TEST_F(QueryStatementTest, ADatabaseFreesTheStatementsLeftOnIt) {
  // A bare pointer, because the directory lists the statement and frees it on closing; nothing
  // here may use or delete it after that.
  auto* left = new TQueryStatement(*Directory);
  left->Prepare("SELECT a FROM t WHERE b IN (SELECT c FROM u)");
  // The fixture's statement and this one; the nested query adds no entry of its own.
  EXPECT_EQ(Directory->Statements.size(), 2u);
  Statement.reset();
  // Destroying a statement takes it off the list, so the directory does not free it a second time.
  EXPECT_EQ(Directory->Statements.size(), 1u);
  Session->CloseAllDirectories();  // frees the one left
}

TEST_F(QueryStatementTest, OnlyASuccessfulPrepareMakesTheStatementExecutable) {
  // Both lambdas return uint16_t(0) on success because the return type is deduced, and each return
  // must then have exactly the type of ErrorCode.
  auto executeCode = [&] {
    TDataCursor* cursor = nullptr;
    std::string plan;
    try {
      Statement->Execute(cursor, TStatementParams{}, false, plan);
    } catch (const EVIZARAEngineError& error) {
      return error.ErrorCode;
    }
    return uint16_t(0);
  };
  auto saveCode = [&] {
    try {
      Statement->SaveResult("", "saved");
    } catch (const EVIZARAEngineError& error) {
      return error.ErrorCode;
    }
    return uint16_t(0);
  };
  // A fresh handle has nothing to run.
  Statement = std::make_unique<TQueryStatement>(*Directory);
  EXPECT_EQ(executeCode(), VIZARA_SQLEXEC);
  for (const char* refused : {"SELECT * FROM nosuch", "INSERT INTO nosuch (a) VALUES (1)",
                              "SELECT nocol FROM t", "UPDATE t SET nocol = 1"}) {
    // Each round first prepares and runs a good SELECT, so there is an earlier statement and
    // result that the handle could wrongly run or save after the refusal.
    ASSERT_EQ(Prepare("SELECT a FROM t").Code, 0);
    ASSERT_EQ(executeCode(), 0);
    EXPECT_NE(Prepare(refused).Code, 0) << refused;
    EXPECT_FALSE(Statement->IsPrepared()) << refused;
    EXPECT_EQ(executeCode(), VIZARA_SQLEXEC) << refused;
    EXPECT_EQ(saveCode(), VIZARA_SQLEXEC) << refused;
  }
  // The handle takes a new text as if nothing had happened.
  ASSERT_EQ(Prepare("INSERT INTO t (a) VALUES (7)").Code, 0);
  EXPECT_EQ(executeCode(), 0);
  // The SELECTs above found t empty, so a count of 1 can come only from this INSERT.
  EXPECT_EQ(Statement->RowsAffected, 1);
}

}  // namespace
}  // namespace vizara::test
