// The fifteen tables of the version 2.x schema made twice: once through CREATE TABLE
// and CREATE INDEX statements, once from field and index definitions the way the table
// component makes them. Both give the same stored definitions, field by field and
// index slot by index slot, and the same data file headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "components/field_index_defs.h"
#include "components/table_structure.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/seedwright/expected_schema.h"

namespace vizara::test {
namespace {

namespace fw = vizara::framework;
using components::TVIZARAFieldDefs;
using components::TVIZARAIndexDefs;

// Builds each expected table twice, in two folders, and compares the two. FieldTypeOf and
// SqlTypeOf turn the same type names into the field types of one route and the SQL words of the
// other, so they must be changed together. Statements turns a table into SQL for MustRun, while
// CreateByComponent feeds the same table to field and index definitions. The test compares the
// data file headers first, then opens both cursors and compares descriptors, index definitions and
// table settings.
fw::TFieldType FieldTypeOf(const std::string& name) {
  if (name == "ftGuid") return fw::ftGuid;
  if (name == "ftString") return fw::ftString;
  if (name == "ftMemo") return fw::ftMemo;
  if (name == "ftBoolean") return fw::ftBoolean;
  if (name == "ftInteger") return fw::ftInteger;
  if (name == "ftFloat") return fw::ftFloat;
  if (name == "ftDate") return fw::ftDate;
  return fw::ftDateTime;
}

// Runs parallel to FieldTypeOf, down to the fallback: a name not listed here becomes TIMESTAMP, as
// it becomes ftDateTime there. Size is used for strings alone, so a size of 40 gives VARCHAR(40).
std::string SqlTypeOf(const TExpectedField& field) {
  if (field.Type == "ftGuid") return "GUID";
  if (field.Type == "ftString") {
    std::string type = "VARCHAR(";
    type += std::to_string(field.Size);
    type += ')';
    return type;
  }
  if (field.Type == "ftMemo") return "MEMO";
  if (field.Type == "ftBoolean") return "BOOLEAN";
  if (field.Type == "ftInteger") return "INTEGER";
  if (field.Type == "ftFloat") return "FLOAT";
  if (field.Type == "ftDate") return "DATE";
  return "TIMESTAMP";
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// "A;B" as a column list.
std::string ColumnList(const std::string& fields) {
  std::string list;
  std::size_t start = 0;
  for (;;) {
    // Without a further ';' the search gives npos, and the oversized count then makes substr take
    // the rest of the text. For "A;B" the first pass takes one character from 0, the second starts
    // at 2 and returns "A", "B", each name in its own quotes.
    const std::size_t end = fields.find(';', start);
    if (!list.empty()) list += ", ";
    list += Quoted(fields.substr(start, end - start));
    if (end == std::string::npos) return list;
    start = end + 1;
  }
}

// The statements that make the table: the primary key goes with the columns, every
// other index gets a CREATE INDEX of its own, in the order of the definitions.
std::vector<std::string> Statements(const TExpectedTable& table) {
  std::string create = "CREATE TABLE " + Quoted(table.Name) + " (";
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    const TExpectedField& field = table.Fields[i];
    if (i > 0) create += ", ";
    create += Quoted(field.Name) + " " + SqlTypeOf(field);
    // The default goes into the statement as it stands, so the expected schema has to hold it as
    // SQL text. CreateByComponent hands the same text to the field definition.
    if (!field.Default.empty()) create += " DEFAULT " + field.Default;
  }
  // Kept apart because the CREATE TABLE text is still open while the indexes are walked, and a
  // primary key may still have to be added to it.
  std::vector<std::string> indexes;
  for (const TExpectedIndex& index : table.Indexes) {
    // The primary key goes in by its columns alone; its name does not enter the statement.
    if (index.Primary) {
      create += ", PRIMARY KEY (" + ColumnList(index.Fields) + ")";
      continue;
    }
    indexes.push_back(std::string("CREATE ") + (index.CaseInsensitive ? "NOCASE " : "") +
                      "INDEX " + Quoted(index.Name) + " ON " + Quoted(table.Name) + " (" +
                      ColumnList(index.Fields) + ")");
  }
  // The closing bracket waits until here, since the primary key may stand anywhere among the
  // indexes. The table's statement comes first because each CREATE INDEX needs the table to exist.
  std::vector<std::string> statements = {create + ")"};
  statements.insert(statements.end(), indexes.begin(), indexes.end());
  return statements;
}

class DefinitionStructureTest : public SqlFixture {
 protected:
  // Returns nothing because FAIL() needs a void function. It leaves this function only; the caller
  // is not stopped by it.
  void MustRun(const std::string& text) {
    try {
      Statement->Prepare(text);
      TDataCursor* cursor = nullptr;
      std::string plan;
      Statement->Execute(cursor, TStatementParams{}, false, plan);
    } catch (const EVIZARAEngineError& error) {
      FAIL() << text << ": " << error.ErrorCode << " " << error.Context.Message;
    }
  }
  // The table as the table component creates it, in the other folder.
  void CreateByComponent(TDataDirectory& directory, const TExpectedTable& table) {
    TVIZARAFieldDefs fields(nullptr);
    for (const TExpectedField& field : table.Fields) {
      fields.Add(field.Name, FieldTypeOf(field.Type), field.Size, false, field.Default);
    }
    TVIZARAIndexDefs indexes(nullptr);
    for (const TExpectedIndex& index : table.Indexes) {
      components::TIndexOptions options;
      // An index with neither flag keeps the default options. A primary one is given ixUnique
      // along with ixPrimary.
      if (index.Primary) options = {fw::ixPrimary, fw::ixUnique};
      if (index.CaseInsensitive) options = {fw::ixCaseInsensitive};
      indexes.Add(index.Name, index.Fields, options);
    }
    // The cursor is not opened here: it only carries the folder, the table name and exclusive use
    // into CreateTableFromDefs.
    TDataCursor cursor(directory, false);
    cursor.SetTableName(table.Name);
    cursor.Exclusive = true;
    components::TTableParams params;
    params.LastAutoIncValue = 0;
    components::CreateTableFromDefs(cursor, fields, indexes, params);
  }
};

TEST_F(DefinitionStructureTest, TheSchemaMadeByStatementsEqualsTheOneMadeByTheComponent) {
  TempDir other;
  TDataDirectory* byComponent =
      LocalSession().OpenDirectory("", other.str(), false, false, false);
  const std::vector<TExpectedTable> schema = ExpectedSchema();
  // Stops the test on a wrong count, since an empty schema would let the loop below pass without
  // comparing anything.
  ASSERT_EQ(schema.size(), 15u);
  for (const TExpectedTable& table : schema) {
    SCOPED_TRACE(table.Name);
    for (const std::string& text : Statements(table)) MustRun(text);
    CreateByComponent(*byComponent, table);

    TDataCursor bySql(*Directory, false);
    bySql.SetTableName(table.Name);
    TDataCursor made(*byComponent, false);
    made.SetTableName(table.Name);
    // The data file headers, but for what records when and by whom they were written.
    std::array<uint8_t, data_header::kSize> sqlHeader{};
    std::array<uint8_t, data_header::kSize> madeHeader{};
    std::string password;
    bySql.GetDataHeader(sqlHeader.data(), password);
    made.GetDataHeader(madeHeader.data(), password);
    for (auto* header : {&sqlHeader, &madeHeader}) {
      // Zeroing the same ranges in both copies leaves the offsets as they are, so the comparison
      // still covers every other header byte.
      std::fill_n(header->begin() + common_header::kChangeCounter, 4, 0);
      std::fill_n(header->begin() + data_header::kBlobStamp, 4, 0);
      std::fill_n(header->begin() + data_header::kLastUpdate, 8, 0);
    }
    EXPECT_EQ(sqlHeader, madeHeader);
    bySql.OpenCursor();
    made.OpenCursor();
    ASSERT_EQ(bySql.GetTableFieldCount(), made.GetTableFieldCount());
    // Fields are numbered from 1, so the count itself is the last valid number.
    for (int32_t i = 1; i <= made.GetTableFieldCount(); ++i) {
      // The origin names the folder the cursor read the table from; the data file
      // keeps none.
      FieldDescriptor a = bySql.GetFieldDefAt(i);
      FieldDescriptor b = made.GetFieldDefAt(i);
      a.Origin.clear();
      b.Origin.clear();
      a.OriginDatabase.clear();
      b.OriginDatabase.clear();
      const auto left = EncodeFieldDescriptor(a);
      const auto right = EncodeFieldDescriptor(b);
      // Walks to the first differing byte so that a failure names its offset. When all bytes agree
      // the walk ends at the full length, which is what the check expects.
      std::size_t at = 0;
      while (at < left.size() && left[at] == right[at]) ++at;
      EXPECT_EQ(at, left.size()) << a.Name << " differs at byte " << at;
    }
    ASSERT_EQ(bySql.GetIndexCount(), made.GetIndexCount());
    // Slot 0 is compared as well as the slots up to the count: with two indexes the slots are 0, 1
    // and 2.
    for (int32_t slot = 0; slot <= made.GetIndexCount(); ++slot) {
      EXPECT_EQ(bySql.GetIndexDef(slot), made.GetIndexDef(slot)) << "slot " << slot;
    }
    EXPECT_EQ(bySql.GetIndexDef(kTextIndexSlot), made.GetIndexDef(kTextIndexSlot));
    EXPECT_EQ(bySql.HasDefaultPrimaryIndex(), made.HasDefaultPrimaryIndex());
    EXPECT_EQ(bySql.GetLocaleID(), made.GetLocaleID());
    EXPECT_EQ(bySql.GetIndexPageSize(), made.GetIndexPageSize());
    EXPECT_EQ(bySql.GetBlobBlockSize(), made.GetBlobBlockSize());
    EXPECT_EQ(bySql.GetUserMajorVersion(), made.GetUserMajorVersion());
    EXPECT_EQ(bySql.GetUserMinorVersion(), made.GetUserMinorVersion());
    EXPECT_EQ(bySql.GetDescription(), made.GetDescription());
    EXPECT_EQ(bySql.GetEncrypted(), made.GetEncrypted());
  }
  // The folder is closed while its TempDir still exists; that object goes out of scope only after
  // this.
  LocalSession().CloseDirectory(byComponent, false);
}

}  // namespace
}  // namespace vizara::test
