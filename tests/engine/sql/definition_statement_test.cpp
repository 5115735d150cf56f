// Definition, maintenance and transaction statements run through the statement
// handle against real table files, checked through a cursor of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/field_descriptor.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

// Tests feed statement text to one shared Statement, and an engine error comes back as a code and
// a message, so success and refusal are checked in the same way. What a statement did is then
// looked at from two sides: in the target descriptors of the prepared query, where QueryReadable()
// allows it, and in the table itself through a newly opened cursor. The descriptors belong to the
// statement prepared last, so they have to be read before the next one is run. Rows are planted
// and read back through cursors on the same Directory, past the SQL layer, which keeps these
// checks independent of INSERT and SELECT.
struct RunOutcome {
  uint16_t Code = 0;
  std::string Message;
};

class DefinitionStatementTest : public SqlFixture {
 protected:
  // Prepare and Execute share one try block, so a refusal at either stage gives the same kind of
  // outcome; code 0 with an empty message means success. Only the engine's own exception is turned
  // into a value, and another type would leave the helper and fail the test. The cursor and the
  // plan are dropped.
  RunOutcome Run(const std::string& text) {
    RunOutcome outcome;
    try {
      Statement->Prepare(text);
      TDataCursor* cursor = nullptr;
      std::string plan;
      Statement->Execute(cursor, TStatementParams{}, false, plan);
    } catch (const EVIZARAEngineError& error) {
      outcome.Code = error.ErrorCode;
      outcome.Message = error.Context.Message;
    }
    return outcome;
  }
  // ASSERT_EQ returns from this helper only, not from the test that called it. After a failure the
  // test goes on with its next line, so the first reported failure is the one to read.
  void MustRun(const std::string& text) {
    const RunOutcome outcome = Run(text);
    ASSERT_EQ(outcome.Code, 0) << text << ": " << outcome.Message;
  }
  // The caller owns the cursor and holds the table open for as long as it lives. Tests that fill a
  // table and then alter, empty or export it keep the cursor in a block of its own, so that it is
  // gone before the statement runs.
  std::unique_ptr<TDataCursor> Open(const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(*Directory, false);
    cursor->SetTableName(name);
    cursor->OpenCursor();
    return cursor;
  }
  bool Exists(const std::string& name) { return Directory->TableExists(name, false, false); }
  // Names come back in column order, counted from 1, so a comparison with a list also checks where
  // a column was placed.
  std::vector<std::string> FieldNames(const std::string& table) {
    auto cursor = Open(table);
    std::vector<std::string> names;
    for (int32_t i = 1; i <= cursor->GetTableFieldCount(); ++i) {
      names.push_back(cursor->GetFieldDefAt(i).Name);
    }
    return names;
  }
  // Appends one row, with values[i] going to column i + 1: {10, 20} puts 10 in the first column
  // and 20 in the second. Each value is written as four bytes, so the columns filled must be
  // INTEGER. Columns past the end of the list keep what InitRecord gave them.
  static void AppendInts(TDataCursor& cursor, std::vector<int32_t> values) {
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.InitRecord(*record);
    for (std::size_t i = 0; i < values.size(); ++i) {
      uint8_t bytes[4];
      PutI32(bytes, values[i]);
      cursor.SetFieldValue(static_cast<int32_t>(i + 1), *record, bytes, false, false);
    }
    cursor.AppendRecord(*record, false, true, false, false, false);
  }
  // Every row's value of the named field, in physical order. A remote cursor's slot is
  // the server's: a table without a primary index reads in physical order there by
  // itself.
  static std::vector<int32_t> Column(TDataCursor& cursor, const std::string& name) {
    // GetFieldValue takes a column's position, while the stored field number stays with the column
    // when the table is altered, so the two can differ. With columns c, a, b numbered 3, 1, 2, the
    // name a gives number 1, and the loop finds that number at position 2.
    const int32_t field = cursor.GetFieldDefByName(name).FieldNumber;
    int32_t position = 1;
    for (; position <= cursor.GetTableFieldCount(); ++position) {
      if (cursor.GetFieldDefAt(position).FieldNumber == field) break;
    }
    std::vector<int32_t> values;
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    if (!cursor.Directory->IsRemote()) cursor.SwitchToIndex(255);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      uint8_t bytes[8]{};
      bool isNull = false;
      cursor.GetFieldValue(position, *record, bytes, isNull);
      // A NULL is returned as -999, so a test that stores that number itself could not tell the
      // two apart. The bytes are read as a 32-bit integer, which limits this helper to INTEGER
      // columns.
      values.push_back(isNull ? -999 : GetI32(bytes));
    }
    return values;
  }
};

// The same key is checked in the query's descriptors and again in the opened table, so a
// difference between what was parsed and what was stored shows up.
TEST_F(DefinitionStatementTest, CreateTableBuildsTheDescriptorsTheTableKeeps) {
  MustRun("CREATE TABLE t (a INTEGER, b VARCHAR(20) NOT NULL DEFAULT 'x', c DECIMAL(10,2), "
          "PRIMARY KEY (b DESC, a))");
  if (QueryReadable()) {
    const TDataQuery& query = Query();
    ASSERT_EQ(query.Target.FieldDescriptors.size(), 3u);
    EXPECT_EQ(query.Target.FieldDescriptors[1].FieldNumber, 2);
    EXPECT_EQ(query.Target.FieldDescriptors[1].Size, 20);
    EXPECT_EQ(query.Target.FieldDescriptors[1].Required, 1);
    EXPECT_EQ(query.Target.FieldDescriptors[1].DefaultValue, "x");
    EXPECT_EQ(query.Target.FieldDescriptors[2].Decimals, 2);
  }
  // Key parts are counted from 0 but name their columns by field number, in the order the key was
  // written. PRIMARY KEY (b DESC, a) therefore gives 2 and then 1. The index as a whole counts as
  // descending although only its first part is.
  auto check = [](const IndexDescriptor& primary) {
    EXPECT_EQ(primary.GetFieldCount(), 2);
    EXPECT_EQ(primary.GetFieldNumber(0), 2);
    EXPECT_EQ(primary.GetFieldNumber(1), 1);
    EXPECT_TRUE(primary.GetDescending());
    EXPECT_TRUE(primary.GetFieldDescending(0));
    EXPECT_FALSE(primary.GetFieldDescending(1));
  };
  if (QueryReadable()) check(Query().Target.IndexDescriptors[0]);

  auto cursor = Open("t");
  ASSERT_EQ(cursor->GetTableFieldCount(), 3);
  EXPECT_EQ(cursor->GetFieldDefAt(2).Name, "b");
  EXPECT_EQ(cursor->GetFieldDefAt(2).DefaultValue, "x");
  EXPECT_EQ(cursor->GetFieldDefAt(2).Size, 20);
  EXPECT_EQ(cursor->GetFieldDefAt(2).Required, 1);
  EXPECT_EQ(cursor->GetFieldDefAt(3).Decimals, 2);
  check(cursor->GetIndexDef(0));
  EXPECT_FALSE(cursor->HasDefaultPrimaryIndex());
}

TEST_F(DefinitionStatementTest, TheSameTableMadeByStatementOrByCursorHasTheSameDefinitions) {
  if (!QueryReadable()) GTEST_SKIP() << "the statement's descriptors stay on the server";
  MustRun("CREATE TABLE bysql (a INTEGER, b VARCHAR(20) DESCRIPTION 'bee', PRIMARY KEY (a))");
  // These are copies, taken while the query still describes the CREATE TABLE above, and
  // CreateTable below gets pointers into them.
  std::vector<FieldDescriptor> fields = Query().Target.FieldDescriptors;
  auto slots = Query().Target.IndexDescriptors;
  // The query keeps the text index apart from its other index descriptors, while CreateTable takes
  // a single array, so the text index is put into its slot first.
  slots[kTextIndexSlot] = Query().Target.TextIndexDescriptor;
  {
    // The creating cursor is exclusive and ends with this block, which frees the table before Open
    // asks for it below.
    TDataCursor creator(*Directory, false);
    creator.SetTableName("bycursor");
    creator.Exclusive = true;
    creator.CreateTable(0, 1, 0, false, "", "", 4096, 512, -1, nullptr, TCharSet{}, TCharSet{},
                        false, 2, fields.data(), 1, 0, slots.data(), kIndexSlotCount - 1);
  }
  auto bySql = Open("bysql");
  auto byCursor = Open("bycursor");
  for (int32_t i = 1; i <= 2; ++i) {
    // The origin names the table the cursor reads, so it is the one part that differs.
    FieldDescriptor a = bySql->GetFieldDefAt(i);
    FieldDescriptor b = byCursor->GetFieldDefAt(i);
    a.Origin.clear();
    b.Origin.clear();
    // Comparing the encoded forms covers every property that the encoding holds, with no list of
    // properties to maintain here.
    EXPECT_EQ(EncodeFieldDescriptor(a), EncodeFieldDescriptor(b)) << "field " << i;
  }
  for (int32_t slot : {0, kTextIndexSlot}) {
    EXPECT_EQ(bySql->GetIndexDef(slot), byCursor->GetIndexDef(slot));
  }
}

TEST_F(DefinitionStatementTest, IndexSlotsFollowTheTextAndPseudoFieldsResolve) {
  if (!QueryReadable()) GTEST_SKIP() << "the statement's descriptors stay on the server";
  MustRun("CREATE TABLE plain (a INTEGER)");
  EXPECT_EQ(Query().Target.IndexDescriptors[0].GetFieldCount(), 1);
  // With no PRIMARY KEY in the text, slot 0 is still filled with one part, whose number is
  // negative and so matches no column.
  EXPECT_EQ(Query().Target.IndexDescriptors[0].GetFieldNumber(0), -1);

  // Only prepared: the primary key then lands in a secondary slot without a name.
  Statement->Prepare("CREATE TABLE t (a INTEGER UNIQUE, b INTEGER, PRIMARY KEY (b))");
  // Slots are filled in the order of the text: UNIQUE on a takes slot 0 and is named after its
  // column, and the key on b takes slot 1. SecondaryIndexCount is 1 although two slots are in use.
  EXPECT_EQ(Query().Target.IndexDescriptors[0].GetName(), "a");
  EXPECT_EQ(Query().Target.IndexDescriptors[0].GetFieldNumber(0), 1);
  EXPECT_EQ(Query().Target.IndexDescriptors[1].GetFieldNumber(0), 2);
  EXPECT_EQ(Query().Target.SecondaryIndexCount, 1);

  MustRun("CREATE INDEX ix ON plain (RecordHash)");
  // RecordHash is not a column of the table, whose only column is a, yet it resolves to a number
  // of its own, -2. The new index is described in slot 0 of the query's descriptors.
  EXPECT_EQ(Query().Target.IndexDescriptors[0].GetFieldNumber(0), -2);
  auto cursor = Open("plain");
  EXPECT_TRUE(cursor->IndexExists("ix"));
}

TEST_F(DefinitionStatementTest, UnknownColumnsFailAtPreparationWithTheirPlace) {
  struct Case {
    std::string Text;
    std::string Message;
  };
  // The table has to exist before the cases run, because the CREATE INDEX and ALTER TABLE cases
  // are checked against its columns.
  MustRun("CREATE TABLE t (a INTEGER)");
  const std::vector<Case> cases = {
      {"CREATE TABLE u (a INTEGER, PRIMARY KEY (z))",
       "Expected column name but instead found z in CREATE TABLE SQL statement"},
      {"CREATE INDEX ix ON t (z)",
       "Expected column name but instead found z in CREATE INDEX SQL statement"},
      {"ALTER TABLE t ADD a INTEGER",
       "Duplicate a column not allowed in ALTER TABLE SQL statement"},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = Run(c.Text);
    EXPECT_EQ(outcome.Code, 11949) << c.Text;
    EXPECT_EQ(outcome.Message, c.Message) << c.Text;
  }
  EXPECT_FALSE(Exists("u"));
}

TEST_F(DefinitionStatementTest, IfExistsAndIfNotExistsSkipQuietly) {
  MustRun("CREATE TABLE t (a INTEGER)");
  struct Case {
    std::string Text;
    bool Fails;
  };
  // The cases share one table and depend on their order. The first CREATE INDEX makes ix, so the
  // IF NOT EXISTS form after it has something to skip and the plain form after that has something
  // to fail on. A case put in between must leave both t and ix in place.
  const std::vector<Case> cases = {
      {"CREATE TABLE IF NOT EXISTS t (a INTEGER)", false},
      {"CREATE TABLE t (a INTEGER)", true},
      {"DROP TABLE IF EXISTS missing", false},
      {"DROP TABLE missing", true},
      {"EMPTY TABLE IF EXISTS missing", false},
      {"OPTIMIZE TABLE IF EXISTS missing", false},
      {"VERIFY TABLE IF EXISTS missing", false},
      {"REPAIR TABLE IF EXISTS missing", false},
      {"UPGRADE TABLE IF EXISTS missing", false},
      {"RENAME TABLE IF EXISTS missing TO other", false},
      {"ALTER TABLE IF EXISTS missing ADD b INTEGER", false},
      {"ALTER TABLE t ADD IF NOT EXISTS a INTEGER", false},
      {"ALTER TABLE t DROP IF EXISTS z", false},
      {"CREATE INDEX ix ON t (a)", false},
      {"CREATE INDEX IF NOT EXISTS ix ON t (a)", false},
      {"CREATE INDEX ix ON t (a)", true},
      {"DROP INDEX IF EXISTS t.nothing", false},
      {"DROP INDEX t.nothing", true},
      {"DROP INDEX IF EXISTS t.PRIMARY", false},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = Run(c.Text);
    EXPECT_EQ(outcome.Code != 0, c.Fails) << c.Text << ": " << outcome.Message;
  }
  // A statement that skips must also change nothing: t still has its one column, and the skipped
  // RENAME left no table called other.
  EXPECT_EQ(FieldNames("t"), std::vector<std::string>{"a"});
  EXPECT_FALSE(Exists("other"));
}

TEST_F(DefinitionStatementTest, DropIndexPrimaryAndDropTableAndRename) {
  MustRun("CREATE TABLE t (a INTEGER, PRIMARY KEY (a))");
  MustRun("DROP INDEX t.PRIMARY");
  // Dropping the declared key puts the default primary index back in its place. The unnamed cursor
  // is destroyed at the end of this line, so it does not hold the table during the RENAME.
  EXPECT_TRUE(Open("t")->HasDefaultPrimaryIndex());
  MustRun("RENAME TABLE t TO u");
  EXPECT_FALSE(Exists("t"));
  EXPECT_TRUE(Exists("u"));
  MustRun("DROP TABLE u");
  EXPECT_FALSE(Exists("u"));
}

TEST_F(DefinitionStatementTest, AlterTableKeepsRowsAndStoredNumbers) {
  struct Case {
    std::string Alter;
    std::vector<std::string> Names;
    std::vector<int16_t> Numbers;
  };
  // Names are listed in their new column order, each with its stored number. A new column takes
  // the next unused number wherever it is placed: c gets 3 at position 1, and also 3 after b is
  // dropped, so number 2 is not given out again. Positions 0 and 99 both append at the end, and
  // renaming a to x keeps number 1.
  const std::vector<Case> cases = {
      {"ALTER TABLE t ADD c INTEGER AT 1", {"c", "a", "b"}, {3, 1, 2}},
      {"ALTER TABLE t ADD c INTEGER AT 0", {"a", "b", "c"}, {1, 2, 3}},
      {"ALTER TABLE t ADD c INTEGER AT 99", {"a", "b", "c"}, {1, 2, 3}},
      {"ALTER TABLE t REDEFINE a x INTEGER", {"x", "b"}, {1, 2}},
      {"ALTER TABLE t REDEFINE b AT 1", {"b", "a"}, {2, 1}},
      {"ALTER TABLE t DROP b, ADD c INTEGER", {"a", "c"}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Alter);
    // Each case needs the two original columns numbered 1 and 2, so the table altered by the
    // previous case is dropped first.
    MustRun("DROP TABLE IF EXISTS t");
    MustRun("CREATE TABLE t (a INTEGER, b INTEGER)");
    {
      auto cursor = Open("t");
      AppendInts(*cursor, {10, 20});
      AppendInts(*cursor, {11, 21});
    }
    MustRun(c.Alter);
    if (QueryReadable()) {
      EXPECT_TRUE(Query().Target.StructureChanged);
      ASSERT_EQ(Query().Target.FieldDescriptors.size(), c.Names.size());
      for (std::size_t i = 0; i < c.Names.size(); ++i) {
        EXPECT_EQ(Query().Target.FieldDescriptors[i].Name, c.Names[i]);
        EXPECT_EQ(Query().Target.FieldDescriptors[i].FieldNumber, c.Numbers[i]);
      }
    }
    EXPECT_EQ(FieldNames("t"), c.Names);
    auto cursor = Open("t");
    // The values 10 and 11 were stored in a, which goes by x only in the renaming case. Looking
    // the column up by name shows that the data followed it: after ADD c AT 1 it is read from
    // position 2.
    const std::string first = c.Names[0] == "x" ? "x" : "a";
    EXPECT_EQ(Column(*cursor, first), (std::vector<int32_t>{10, 11}));
  }
}

TEST_F(DefinitionStatementTest, AddPrimaryKeyNeedsTheOldOneDroppedFirst) {
  MustRun("CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a))");
  const RunOutcome refused = Run("ALTER TABLE t ADD PRIMARY KEY (b)");
  EXPECT_EQ(refused.Code, 11949);
  EXPECT_EQ(refused.Message,
            "Cannot REDEFINE an existing primary index using the ADD keyword in ALTER TABLE SQL "
            "statement");
  // The clauses take effect from left to right, so the key on a is already gone when ADD is
  // reached. The same ADD on its own is refused above.
  MustRun("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (b)");
  EXPECT_EQ(Open("t")->GetIndexDef(0).GetFieldNumber(0), 2);
}

TEST_F(DefinitionStatementTest, AlterWithoutChangesDoesNothing) {
  MustRun("CREATE TABLE t (a INTEGER)");
  MustRun("ALTER TABLE t ADD IF NOT EXISTS a INTEGER");
  EXPECT_EQ(FieldNames("t"), std::vector<std::string>{"a"});
  if (QueryReadable()) {
    // A skipped clause leaves this flag unset, whereas each ALTER that changes the columns in the
    // test above sets it.
    EXPECT_FALSE(Query().Target.StructureChanged);
  }
}

TEST_F(DefinitionStatementTest, EmptyTableReportsTheRowsItHad) {
  MustRun("CREATE TABLE t (a INTEGER)");
  {
    auto cursor = Open("t");
    for (int32_t i = 0; i < 3; ++i) AppendInts(*cursor, {i});
  }
  MustRun("EMPTY TABLE t");
  // The count is that of the rows removed, and it is read before another statement runs on the
  // same handle.
  EXPECT_EQ(Statement->RowsAffected, 3);
  EXPECT_EQ(Open("t")->GetRecordCount(), 0);
}

TEST_F(DefinitionStatementTest, ExportThenImportGivesTheSameRows) {
  MustRun("CREATE TABLE t (a INTEGER, b INTEGER)");
  MustRun("CREATE TABLE u (a INTEGER, b INTEGER)");
  {
    auto cursor = Open("t");
    AppendInts(*cursor, {1, 2});
    AppendInts(*cursor, {3, 4});
  }
  const std::string file = FolderFile("t.csv");
  MustRun("EXPORT TABLE t TO \"" + file + "\" WITH HEADERS");
  // Both directions report 2, so the header line is not counted as a row.
  EXPECT_EQ(Statement->RowsAffected, 2);
  MustRun("IMPORT TABLE u FROM \"" + file + "\" WITH HEADERS");
  EXPECT_EQ(Statement->RowsAffected, 2);
  auto cursor = Open("u");
  EXPECT_EQ(Column(*cursor, "a"), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Column(*cursor, "b"), (std::vector<int32_t>{2, 4}));
}

TEST_F(DefinitionStatementTest, VerifyAndRepairReportThroughTheCallbacks) {
  MustRun("CREATE TABLE t (a INTEGER)");
  // A table of the current format needs no upgrade, so only that the statement runs.
  MustRun("UPGRADE TABLE t");
  for (const std::string text : {"VERIFY TABLE t", "REPAIR TABLE t"}) {
    std::vector<std::string> steps;
    std::vector<std::string> logs;
    // The callbacks hold references to this pass's vectors, so both are set again in each pass,
    // before its statement runs.
    Statement->SetStepProgressCallback(
        nullptr, [&steps](void*, const std::string& step, uint16_t) { steps.push_back(step); });
    Statement->SetLogCallback(nullptr,
                              [&logs](void*, const std::string& line) { logs.push_back(line); });
    MustRun(text);
    EXPECT_FALSE(steps.empty()) << text;
    EXPECT_FALSE(logs.empty()) << text;
  }
}

TEST_F(DefinitionStatementTest, RollbackUndoesRowsOfTheSameSession) {
  MustRun("CREATE TABLE t (a INTEGER)");
  // The cursor is opened on the same Directory the statements use, so its appends fall inside the
  // transaction that a statement starts, and ROLLBACK can take them back.
  auto cursor = Open("t");
  AppendInts(*cursor, {1});
  MustRun("START TRANSACTION");
  AppendInts(*cursor, {2});
  AppendInts(*cursor, {3});
  MustRun("ROLLBACK");
  // The cursor was open while two of its rows were undone, so it is refreshed before it is
  // counted: one row before the transaction, three during it, one again after.
  cursor->Refresh();
  EXPECT_EQ(cursor->GetRecordCount(), 1);
  EXPECT_EQ(Column(*cursor, "a"), std::vector<int32_t>{1});

  MustRun("START TRANSACTION WITH t");
  AppendInts(*cursor, {4});
  MustRun("COMMIT WORK FLUSH");
  // One row survived the rollback and one was committed, which makes two.
  EXPECT_EQ(cursor->GetRecordCount(), 2);
}

TEST_F(DefinitionStatementTest, TransactionStatementsOutOfPlaceGiveTheirMessages) {
  const std::string database = Directory->GetDisplayName();
  const std::string none = "No transaction in progress for " + database + " database";
  struct Case {
    std::string Text;
    std::string Message;
  };
  // The cases pass the transaction state along. The first two find none, the third starts one, the
  // fourth is refused because of it, and the last ends it, so the test leaves nothing in progress.
  // An empty message marks a statement that must succeed.
  const std::vector<Case> cases = {
      {"ROLLBACK", none},
      {"COMMIT", none},
      {"START TRANSACTION", ""},
      {"START TRANSACTION", "Transaction already in progress for " + database + " database"},
      {"ROLLBACK WORK", ""},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = Run(c.Text);
    EXPECT_EQ(outcome.Code, c.Message.empty() ? 0 : 11950) << c.Text;
    EXPECT_EQ(outcome.Message, c.Message) << c.Text;
  }
}

}  // namespace
}  // namespace vizara::test

namespace vizara::test {
namespace {

// Columns(2, " INTEGER") gives "c1 INTEGER, c2 INTEGER", a list of definitions, and an empty
// suffix gives the bare names that a key needs.
std::string Columns(int32_t count, const std::string& suffix) {
  std::string text;
  for (int32_t i = 1; i <= count; ++i) {
    if (i > 1) text += ", ";
    text += 'c';
    text += std::to_string(i);
    text += suffix;
  }
  return text;
}

TEST_F(DefinitionStatementTest, DefinitionsPastTheDescriptorLimitsAreRefusedFirst) {
  struct Case {
    std::string Text;
    std::string Message;
  };
  // Each text is exactly one past its limit: 1025 columns, 32 indexes, 129 key columns. In the
  // last one only c1 exists, yet the message is about the length of the key and not about an
  // unknown c2, so the length is checked first.
  const std::vector<Case> cases = {
      {"CREATE TABLE t (" + Columns(1025, " INTEGER") + ")",
       "A table cannot have more than 1024 columns in CREATE TABLE SQL statement"},
      {"CREATE TABLE t (" + Columns(32, " INTEGER UNIQUE") + ")",
       "A table cannot have more than 31 indexes in CREATE TABLE SQL statement"},
      {"CREATE TABLE t (c1 INTEGER, PRIMARY KEY (" + Columns(129, "") + "))",
       "An index cannot have more than 128 columns in CREATE TABLE SQL statement"},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = Run(c.Text);
    EXPECT_EQ(outcome.Code, 11949);
    EXPECT_EQ(outcome.Message, c.Message);
    EXPECT_FALSE(Exists("t"));
  }
}

TEST_F(DefinitionStatementTest, ChangesPastTheDescriptorLimitsAreRefusedFirst) {
  MustRun("CREATE TABLE t (" + Columns(1024, " INTEGER") + ")");
  struct Case {
    std::string Text;
    std::string Message;
  };
  // The second case shows that the clauses are counted together: dropping c1 leaves 1023 columns,
  // adding one gives 1024, which still fits, and adding two gives 1025.
  const std::vector<Case> cases = {
      {"ALTER TABLE t ADD extra INTEGER",
       "A table cannot have more than 1024 columns in ALTER TABLE SQL statement"},
      {"ALTER TABLE t DROP c1, ADD one INTEGER, ADD two INTEGER",
       "A table cannot have more than 1024 columns in ALTER TABLE SQL statement"},
      {"ALTER TABLE t ADD PRIMARY KEY (" + Columns(129, "") + ")",
       "An index cannot have more than 128 columns in ALTER TABLE SQL statement"},
      {"CREATE INDEX wide ON t (" + Columns(129, "") + ")",
       "An index cannot have more than 128 columns in CREATE INDEX SQL statement"},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = Run(c.Text);
    EXPECT_EQ(outcome.Code, 11949) << c.Text;
    EXPECT_EQ(outcome.Message, c.Message) << c.Text;
    // The table is opened again after each refusal to show that nothing was applied in part, not
    // even the DROP c1. The cases can share it for the same reason. The default primary index is
    // not included in GetIndexCount.
    auto cursor = Open("t");
    EXPECT_EQ(cursor->GetTableFieldCount(), 1024) << c.Text;
    EXPECT_EQ(cursor->GetIndexCount(), 0) << c.Text;
    EXPECT_TRUE(cursor->HasDefaultPrimaryIndex()) << c.Text;
  }
}

TEST_F(DefinitionStatementTest, TheTextIndexTakesTheLastSlot) {
  MustRun("CREATE TABLE t (a INTEGER, b MEMO, TEXT INDEX (b) STOP WORDS 'and or')");
  if (QueryReadable()) {
    // In the query the text index has a descriptor of its own, while the opened table has it at
    // kTextIndexSlot. Its name is given by the engine, since the statement names none.
    const IndexDescriptor& text = Query().Target.TextIndexDescriptor;
    EXPECT_EQ(text.GetName(), "Sys Text");
    EXPECT_EQ(text.GetCompression(), 3);
    EXPECT_TRUE(text.GetNoCounts());
    EXPECT_EQ(text.GetFieldCount(), 1);
    EXPECT_EQ(text.GetFieldNumber(0), 2);
  }
  auto cursor = Open("t");
  EXPECT_EQ(cursor->GetIndexDef(kTextIndexSlot).GetFieldNumber(0), 2);
  EXPECT_EQ(cursor->GetIndexDef(kTextIndexSlot).GetName(), "Sys Text");
}

}  // namespace
}  // namespace vizara::test

namespace vizara::test {
namespace {

// A database that keeps its tables open when their last cursor closes: the statements
// that need a table to themselves close a table kept so, and nothing else holds it.
TEST_F(DefinitionStatementTest, KeptOpenTablesTakeEveryStatement) {
  if (Directory->IsRemote()) GTEST_SKIP() << "the server's database keeps its own tables";
  // This is set before the first statement, so it already applies when t is created.
  Directory->KeepTablesOpen = true;
  // Each statement works on the table left by those before it, so the order matters. Reads and row
  // changes stand between the statements that alter, rename or drop the table, so that those meet
  // a table that was just in use.
  const char* statements[] = {
      "CREATE TABLE t (id INTEGER, name VARCHAR(20), PRIMARY KEY (id))",
      "CREATE INDEX t_name ON t (name)",
      "INSERT INTO t (id, name) VALUES (1, 'one')",
      "INSERT INTO t (id, name) VALUES (2, 'two')",
      "SELECT * FROM t",
      "CREATE INDEX t_name2 ON t (name, id)",
      "UPDATE t SET name = 'zwei' WHERE id = 2",
      "ALTER TABLE t ADD COLUMN more INTEGER",
      "SELECT id, more FROM t WHERE name = 'zwei'",
      "DROP INDEX t.t_name2",
      "OPTIMIZE TABLE t",
      "DELETE FROM t WHERE id = 1",
      "VERIFY TABLE t",
      "REPAIR TABLE t",
      "UPGRADE TABLE t",
      "SELECT * FROM t",
      "EMPTY TABLE t",
      "INSERT INTO t (id, name) VALUES (3, 'drei')",
      "RENAME TABLE t TO u",
      "SELECT * FROM u",
      "DROP TABLE u",
      "CREATE TABLE u (id INTEGER)",
  };
  for (const char* text : statements) MustRun(text);
  MustRun("INSERT INTO u (id) VALUES (4)");
  // The dropped u held a row with id 3. Finding only 4 shows that the new table of that name is
  // read, and not the old one kept open.
  EXPECT_EQ(Column(*Open("u"), "id"), (std::vector<int32_t>{4}));
}

}  // namespace
}  // namespace vizara::test
