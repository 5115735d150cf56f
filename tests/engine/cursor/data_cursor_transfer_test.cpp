// Delimited text import and export, and table streams: the tokenizer's cases, records
// that cross the import's block boundaries, export and import giving back the same
// records for every field type, each stream mode round-tripping, a mode-2 stream
// applied by record number (and refused for records changed since), and the exact
// messages of damaged input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::MakeField;
using test::TableDef;

struct Failure {
  uint16_t Code = 0;
  std::string Message;
  std::string Field;
  int32_t Line = 0;
  int32_t Column = 0;
};

Failure FailureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const EVIZARAEngineError& e) {
    return {e.ErrorCode, e.Context.Message, e.Context.Field, e.Context.Line, e.Context.Column};
  }
  return {};
}

// "Items": Code integer, Name string(40), Amount float.
TableDef ItemsDef() {
  TableDef def;
  def.Fields = {MakeField(1, "Code", kTypeInteger), MakeField(2, "Name", kTypeString, 40),
                MakeField(3, "Amount", kTypeFloat)};
  return def;
}

// A field of every kind the text and the stream carry.
TableDef EveryTypeDef() {
  TableDef def;
  def.Fields = {MakeField(1, "Name", kTypeString, 60),
                MakeField(2, "Day", kTypeDate),
                MakeField(3, "Flag", kTypeBoolean),
                MakeField(4, "Small", kTypeSmallInt),
                MakeField(5, "Whole", kTypeInteger),
                MakeField(6, "Ratio", kTypeFloat),
                MakeField(7, "Price", kTypeBCD, 0),
                MakeField(8, "At", kTypeTime),
                MakeField(9, "Stamp", kTypeTimestamp),
                MakeField(10, "Count", kTypeWord),
                MakeField(11, "Big", kTypeLargeInt),
                MakeField(12, "Notes", kTypeBlob, 0, kSubMemo)};
  def.Fields[6].Decimals = 2;
  return def;
}

class TransferTest : public test::PostingFixture {
 protected:
  TDataCursor& Create(const std::string& name, const TableDef& def) {
    TDataCursor& creator = NewCursor(name);
    test::CreateWith(creator, def);
    TDataCursor& cursor = NewCursor(name);
    cursor.OpenCursor();
    return cursor;
  }
  std::string Path(const std::string& name) { return Folder.file(name); }
  // A file named to an import or export: a server takes names within its database's
  // folder.
  std::string FileName(const std::string& name) {
    return Directory->IsRemote() ? name : Path(name);
  }
  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream out(Path(name), std::ios::binary);
    out << text;
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<const FieldDescriptor*> AllFields(TDataCursor& cursor) {
    std::vector<const FieldDescriptor*> fields;
    for (int32_t i = 1; i <= cursor.FieldCount; ++i) fields.push_back(&cursor.GetFieldDef(i));
    return fields;
  }
  int32_t Import(TDataCursor& cursor, const std::string& text, bool headers = false,
                 char delimiter = ',', const std::string& dateFormat = "yyyy-mm-dd",
                 const std::string& timeFormat = "hh:nn:ss.zzz", char separator = '.') {
    WriteFile("in.txt", text);
    std::vector<const FieldDescriptor*> fields = AllFields(cursor);
    return cursor.ImportTable(FileName("in.txt"), delimiter, headers ? 0 : int32_t(fields.size()),
                              fields.data(), dateFormat, timeFormat, separator, headers,
                              Directory->IsRemote());
  }
  // The count an import or export returns. A server's reply carries none, so a remote
  // call returns 0; the records themselves are checked both ways.
  void ExpectCount(int32_t returned, int32_t expected) {
    EXPECT_EQ(returned, Directory->IsRemote() ? 0 : expected);
  }
  // Physical order; a remote cursor has none and reads the primary index, which here
  // is by RecordID and so in the order the records were appended.
  static void UsePhysicalOrder(TDataCursor& cursor) {
    test::UseIndexSlot(cursor, cursor.IsRemote() ? 0 : kPhysicalOrderSlot);
  }
  std::vector<std::vector<std::string>> Rows(TDataCursor& cursor) {
    std::vector<std::vector<std::string>> rows;
    for (const test::Row& row : test::ReadRows(cursor)) rows.push_back(row.Values);
    return rows;
  }
  // Every field of every record as stored bytes ("<null>" for NULL), BLOBs as text.
  std::vector<std::vector<std::string>> RawRows(TDataCursor& cursor) {
    std::vector<std::vector<std::string>> rows;
    UsePhysicalOrder(cursor);
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      std::vector<std::string> row;
      for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
        const FieldDescriptor& d = cursor.GetFieldDef(f);
        if (d.DataType == kTypeBlob) {
          row.push_back(test::GetBlobText(cursor, *record, f));
          continue;
        }
        std::vector<uint8_t> bytes(std::max<std::size_t>(d.PhysicalSize, 8) + 1, 0);
        bool isNull = true;
        cursor.GetFieldValue(f, *record, bytes.data(), isNull);
        row.push_back(isNull ? "<null>" : std::string(bytes.begin(), bytes.begin() + d.PhysicalSize));
      }
      rows.push_back(row);
    }
    return rows;
  }
};

// The tokenizer and the line rules, one file each.
TEST_F(TransferTest, ImportCases) {
  struct Case {
    std::string Name;
    std::string Text;
    std::vector<std::vector<std::string>> Rows;  // when it imports
    std::string Message;                        // when it fails (11309)
    int32_t Line = 0;
    int32_t Column = 0;
  };
  const std::vector<Case> cases = {
      {"quoted with doubled quote", "1,'O''Brien',2.5\r\n", {{"1", "O'Brien", "?"}}, "", 0, 0},
      {"unquoted doubled double quote", "1,a\"\"b\r\n", {{"1", "a\"b", "<null>"}}, "", 0, 0},
      {"double-quoted doubled quote", "1,\"a\"\"b\"\r\n", {{"1", "a\"b", "<null>"}}, "", 0, 0},
      {"single quotes keep double quotes", "1,'a\"\"b'\r\n", {{"1", "a\"\"b", "<null>"}}, "", 0, 0},
      {"empty value keeps the default", "1,,3\r\n", {{"1", "<null>", "?"}}, "", 0, 0},
      {"trailing delimiter", "1,2,\r\n", {{"1", "2", "<null>"}}, "", 0, 0},
      {"empty lines skipped, last line without CR LF",
       "\r\n1,a\r\n\r\n2,b",
       {{"1", "a", "<null>"}, {"2", "b", "<null>"}}, "", 0, 0},
      {"blanks around values", "  7,  x y  \r\n", {{"7", "x y", "<null>"}}, "", 0, 0},
      {"line breaks inside quotes", "1,\"two\r\nlines\"\r\n2,'lf\nonly'\r\n",
       {{"1", "two\r\nlines", "<null>"}, {"2", "lf\nonly", "<null>"}}, "", 0, 0},
      {"one value too many", "1,a,2\r\n3,b,4,5\r\n", {}, "Invalid number of fields in import data",
       2, 7},
      {"unclosed quote", "1,'abc", {}, "Expected ' but instead found 'ab in import data", 1, 3},
      {"CR without LF", "1,a\rb\r\n", {}, "Expected \n but instead found b in import data", 1, 5},
      {"text after a closing quote", "1,'a'b\r\n", {}, "Expected , but instead found b in import data",
       1, 6},
      {"bare line feed is a value", "1,a\nb\r\n", {}, "Missing , in import data", 1, 4},
      {"NUL inside the data", std::string("1,a\r\n2,b\0c\r\n", 12), {},
       "Invalid expression  found in import data", 2, 4},
      {"integer that is no number", "x1,a\r\n", {}, "Invalid expression x1 found in import data", 1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataCursor& cursor = Create("Items", ItemsDef());
    const Failure failure = FailureOf([&] {
      ExpectCount(Import(cursor, c.Text), int32_t(c.Rows.size()));
    });
    if (c.Message.empty()) {
      EXPECT_EQ(failure.Code, 0) << failure.Message;
      std::vector<std::vector<std::string>> rows = Rows(cursor);
      EXPECT_EQ(rows, c.Rows);
    } else {
      EXPECT_EQ(failure.Code, VIZARA_IMPORTERROR);
      EXPECT_EQ(failure.Message, c.Message);
      EXPECT_EQ(failure.Line, c.Line);
      EXPECT_EQ(failure.Column, c.Column);
    }
    cursor.CloseCursor(false);
    NewCursor("Items").DeleteTable();
  }
}

TEST_F(TransferTest, ImportedNumbersDatesAndBlanksAsDelimiter) {
  TDataCursor& cursor = Create("Items", ItemsDef());
  ExpectCount(Import(cursor, "1 'O''Brien' 2,5\r\n2  7\r\n", false, ' ', "", "", ','), 2);
  EXPECT_EQ(cursor.GetRecordCount(), 2);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  UsePhysicalOrder(cursor);
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(test::GetText(cursor, *record, 2), "O'Brien");
  uint8_t value[9]{};
  bool isNull = true;
  cursor.GetFieldValue(3, *record, value, isNull);
  EXPECT_DOUBLE_EQ(GetF64(value), 2.5);
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 2);
  EXPECT_EQ(test::GetText(cursor, *record, 2), "<null>") << "two blank delimiters: no value";
  cursor.GetFieldValue(3, *record, value, isNull);
  EXPECT_DOUBLE_EQ(GetF64(value), 7.0);
}

TEST_F(TransferTest, HeaderLineNamesTheFieldsAndLeavesTheCallersListAlone) {
  TDataCursor& cursor = Create("Items", ItemsDef());
  WriteFile("in.txt", "Amount,code\r\n1.5,10\r\n2.5,20\r\n");
  std::vector<const FieldDescriptor*> mine = {&cursor.GetFieldDef(2)};
  const std::vector<const FieldDescriptor*> before = mine;
  ExpectCount(cursor.ImportTable(FileName("in.txt"), ',', 1, mine.data(), "", "", '.', true, false),
              2);
  EXPECT_EQ(mine, before);
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"10", "<null>", "?"},
                                                                  {"20", "<null>", "?"}}));
  // An unknown name, an empty first line, no list at all.
  WriteFile("bad.txt", "Code,Nope\r\n1,2\r\n");
  EXPECT_EQ(FailureOf([&] {
              cursor.ImportTable(FileName("bad.txt"), ',', 0, nullptr, "", "", '.', true, false);
            }).Code,
            VIZARA_OUTOFRANGE);
  WriteFile("empty.txt", "\r\n1,2\r\n");
  EXPECT_EQ(FailureOf([&] {
              cursor.ImportTable(FileName("empty.txt"), ',', 0, nullptr, "", "", '.', true, false);
            }).Message,
            "No fields specified in import data");
  EXPECT_EQ(FailureOf([&] {
              cursor.ImportTable(FileName("in.txt"), ',', 0, nullptr, "", "", '.', false, false);
            }).Message,
            "No fields specified in import data");
  WriteFile("zero.txt", "");
  std::vector<const FieldDescriptor*> all = AllFields(cursor);
  EXPECT_EQ(cursor.ImportTable(FileName("zero.txt"), ',', 3, all.data(), "", "", '.', false, false), 0);
  EXPECT_EQ(cursor.GetRecordCount(), 2);
  EXPECT_EQ(FailureOf([&] {
              cursor.ImportTable(FileName("missing.txt"), ',', 3, all.data(), "", "", '.', false, false);
            }).Code,
            VIZARA_OSENOENT);
}

// Records cross the 65,528-byte blocks anywhere: in a value, between CR and LF, inside
// quotes holding a line break. A line longer than a block is refused.
TEST_F(TransferTest, RecordsCrossBlockBoundaries) {
  TDataCursor& cursor = Create("Items", ItemsDef());
  std::string text;
  int32_t rows = 0;
  while (text.size() < 150 * 1024) {
    const std::string name = rows % 7 == 0 ? "\"quoted\r\nname " + std::to_string(rows) + "\""
                                           : "name" + std::string(std::size_t(rows % 31), 'x');
    text += std::to_string(rows) + "," + name + "," + std::to_string(rows) + ".25\r\n";
    ++rows;
  }
  std::vector<int32_t> progress;
  cursor.SetProgressCallback(nullptr, [&](void*, int16_t p) { progress.push_back(p); });
  ExpectCount(Import(cursor, text), rows);
  EXPECT_EQ(cursor.GetRecordCount(), rows);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  int32_t expected = 0;
  for (const std::vector<std::string>& row : Rows(cursor)) {
    EXPECT_EQ(row[0], std::to_string(expected));
    if (expected % 7 == 0) {
      EXPECT_EQ(row[1], "quoted\r\nname " + std::to_string(expected));
    }
    ++expected;
  }
  EXPECT_EQ(expected, rows);

  const std::string longLine = "1," + std::string(70000, 'y') + ",2\r\n";
  const Failure failure = FailureOf([&] { Import(cursor, "5,a,1\r\n" + longLine); });
  EXPECT_EQ(failure.Code, VIZARA_IMPORTERROR);
  EXPECT_EQ(failure.Line, 2) << "lines count from the start of the file";
}

// A line holding every field type is cut by the first block's end after each of its
// bytes in turn: the value cut there is converted only once whole, so the import
// gives every record exactly as the same line imported alone.
TEST_F(TransferTest, EveryFieldTypeCutAtEveryOffsetOfABlockEnd) {
  constexpr std::size_t kBlockSize = 65528;
  const std::string line =
      "\"Mary \"\"M\"\", n\",2024-03-15,True,-1234,-100000,12345.678,9876.54,12:34:56.789,"
      "2024-03-15 12:34:56.789,60000,-9000000000000,'memo ''text'''\r\n";
  TDataCursor& single = Create("Every", EveryTypeDef());
  ExpectCount(Import(single, line), 1);
  const std::vector<std::vector<std::string>> reference = RawRows(single);
  ASSERT_EQ(reference.size(), 1u);
  for (std::size_t f = 0; f + 1 < reference[0].size(); ++f) {
    EXPECT_NE(reference[0][f], "<null>") << "field " << f + 1;
  }
  single.CloseCursor(false);
  NewCursor("Every").DeleteTable();

  // A first line fills the block up to the cut with its BLOB value (imported as NULL).
  const std::string head = line.substr(0, line.rfind(",'") + 1);
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes: " + line.substr(0, cut));
    std::string text = head + std::string(kBlockSize - cut - head.size() - 2, 'p') + "\r\n";
    ASSERT_EQ(text.size(), kBlockSize - cut);
    text += line + line;
    const int32_t lines = 3;

    TDataCursor& cursor = Create("Every", EveryTypeDef());
    const Failure failure = FailureOf([&] { ExpectCount(Import(cursor, text), lines); });
    EXPECT_EQ(failure.Code, 0) << failure.Message << " at line " << failure.Line;
    const std::vector<std::vector<std::string>> rows = RawRows(cursor);
    EXPECT_EQ(rows.size(), std::size_t(lines));
    EXPECT_TRUE(rows == std::vector<std::vector<std::string>>(rows.size(), reference[0]));
    cursor.CloseCursor(false);
    NewCursor("Every").DeleteTable();
  }
}

// What export writes imports back equal: every type, NULLs, quotes, delimiters and
// line breaks inside strings (BLOBs are exported empty and come back NULL).
TEST_F(TransferTest, ExportThenImportGivesTheSameRecords) {
  TDataCursor& source = Create("Every", EveryTypeDef());
  const std::vector<std::string> names = {"plain", "with \"quotes\" and 'single'", "a,b;c",
                                          "two\r\nlines", "lf\nonly", "", " lead"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::unique_ptr<TRecord> record = test::NewRecord(source);
    if (!names[i].empty()) test::SetText(source, *record, 1, names[i]);
    if (i % 3 != 1) {
      uint8_t v[34]{};
      PutI32(v, 739000 + int32_t(i));
      source.SetFieldValue(2, *record, v, false, false);
      PutU16(v, uint16_t(i % 2));
      source.SetFieldValue(3, *record, v, false, false);
      PutU16(v, uint16_t(int16_t(-3 * int(i))));
      source.SetFieldValue(4, *record, v, false, false);
      PutI32(v, -100000 * int32_t(i));
      source.SetFieldValue(5, *record, v, false, false);
      PutF64(v, 1.0 / 3.0 * double(i + 1) * 1e5);
      source.SetFieldValue(6, *record, v, false, false);
      CurrToBCDValue(2, v, int64_t(i) * 12345 * 100);
      source.SetFieldValue(7, *record, v, false, false);
      PutI32(v, 3600000 * int32_t(i) + 61001);
      source.SetFieldValue(8, *record, v, false, false);
      PutF64(v, (739000.0 + double(i)) * 86400000.0 + 45296789.0);
      source.SetFieldValue(9, *record, v, false, false);
      PutU16(v, uint16_t(60000 + i));
      source.SetFieldValue(10, *record, v, false, false);
      PutI64(v, -9000000000000LL * int64_t(i));
      source.SetFieldValue(11, *record, v, false, false);
    }
    test::Append(source, *record);
  }
  std::vector<const FieldDescriptor*> fields = AllFields(source);
  for (const char delimiter : {',', ';', '\t'}) {
    SCOPED_TRACE(std::string(1, delimiter));
    const int32_t written = source.ExportTable(FileName("out.txt"), delimiter, int32_t(fields.size()),
                                               fields.data(), "yyyy-mm-dd", "hh:mm:ss.zzz", ',',
                                               true, false);
    ExpectCount(written, int32_t(names.size()));
    TDataCursor& target = Create("Copy", EveryTypeDef());
    ExpectCount(target.ImportTable(FileName("out.txt"), delimiter, 0, nullptr, "yyyy-mm-dd",
                                   "hh:mm:ss.zzz", ',', true, false),
                int32_t(names.size()));
    EXPECT_TRUE(RawRows(target) == RawRows(source)) << ReadFile("out.txt");
    target.CloseCursor(false);
    NewCursor("Copy").DeleteTable();
  }
}

TEST_F(TransferTest, ExportForm) {
  TDataCursor& cursor = Create("Items", ItemsDef());
  std::vector<const FieldDescriptor*> fields = AllFields(cursor);
  EXPECT_EQ(cursor.ExportTable(FileName("out.txt"), ',', 3, fields.data(), "", "", '.', true, false), 0);
  EXPECT_EQ(ReadFile("out.txt"), "Code,Name,Amount\r\n");
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  test::SetInt(cursor, *record, 1, 7);
  test::SetText(cursor, *record, 2, "a\"b");
  uint8_t v[8]{};
  PutF64(v, 2.5);
  cursor.SetFieldValue(3, *record, v, false, false);
  test::Append(cursor, *record);
  record = test::NewRecord(cursor);
  test::Append(cursor, *record);
  ExpectCount(cursor.ExportTable(FileName("out.txt"), ',', 3, fields.data(), "", "", ',', false, false),
              2);
  EXPECT_EQ(ReadFile("out.txt"), "7,\"a\"\"b\",\"2,5\"\r\n,,\r\n");
  EXPECT_EQ(FailureOf([&] {
              cursor.ExportTable(FileName("out.txt"), ',', 0, nullptr, "", "", '.', false, false);
            }).Message,
            "No fields specified for export data");
}

// ---------------------------------------------------------------------------------
// Streams

// "Stock" with its Name and Memo text-indexed.
TableDef TextStockDef() {
  TableDef def = test::StockDef();
  IndexDescriptor& text = def.Indexes[kTextIndexSlot];
  text.SetFieldNumber(0, 3);
  text.SetFieldNumber(1, 5);
  text.SetFieldCount(2);
  return def;
}

// The records for which a filter holds, by their Code.
std::vector<std::string> CodesWhere(TDataCursor& cursor, const char* filter) {
  TFilter* f = cursor.AddFilter(nullptr, filter, nullptr, true, nullptr, false, true, false, false);
  cursor.ActivateFilter(f);
  std::vector<std::string> codes;
  for (const test::Row& row : test::ReadRows(cursor)) codes.push_back(row.Values[1]);
  cursor.DropFilter(f);
  return codes;
}

class StreamTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    TDataCursor& cursor = Create("Stock", TextStockDef());
    for (int i = 0; i < 8; ++i) {
      test::AppendStock(cursor, test::Numbered("c", i), test::Numbered("n", i % 3), i,
                        i % 2 == 0 ? "memo " + std::to_string(i) : "");
    }
    // A gap in the physical order, so that record numbers and RecordIDs differ.
    if (cursor.IsRemote()) {
      // The third record appended, found by its RecordID (a server's cursor reads its
      // own record buffers).
      std::unique_ptr<TRecord> edit = cursor.MakeRecordBuffer();
      cursor.SetToBegin();
      while (cursor.GetNextRecord(edit.get()) == 0 && TDataCursor::GetRecordID(*edit) != 3) {
      }
      ASSERT_EQ(TDataCursor::GetRecordID(*edit), 3);
      ASSERT_EQ(cursor.GetCurRecord(edit.get(), true), 0);
      cursor.DeleteRecord(*edit, false);
    } else {
      test::ReadForEdit(cursor, 3);
      std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
      cursor.DeleteRecord(*edit, false);
    }
    cursor.CloseCursor(false);
  }
  TDataCursor& Stock() {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.OpenCursor();
    return cursor;
  }
  std::vector<uint8_t> Save(TDataCursor& cursor, uint8_t mode) {
    std::vector<uint8_t> stream;
    cursor.SaveToStream(stream, mode, false);
    return stream;
  }
  void Load(TDataCursor& cursor, const std::vector<uint8_t>& stream, uint8_t mode) {
    // A server relays progress and record errors only when asked to.
    cursor.LoadFromStream(stream.data(), int32_t(stream.size()), mode, Directory->IsRemote(),
                          Directory->IsRemote());
  }
  Failure LoadFailure(TDataCursor& cursor, const std::vector<uint8_t>& stream, uint8_t mode = 0) {
    return FailureOf([&] { Load(cursor, stream, mode); });
  }
  // Where the records begin in a stream of the Stock table.
  std::size_t RecordsStart(const std::vector<uint8_t>& stream) {
    std::size_t pos = 26;
    for (int f = 0; f < GetU16(stream.data() + 24); ++f) pos += 4 + stream[pos + 4] + 1;
    return pos;
  }
};

TEST_F(StreamTest, LayoutOfTheHeader) {
  TDataCursor& cursor = Stock();
  const std::vector<uint8_t> stream = Save(cursor, 0);
  TMD5Digest digest{};
  MD5DigestString(kDefaultEngineSignature, digest);
  ASSERT_GT(stream.size(), 26u);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), stream.begin()));
  EXPECT_EQ(GetI64(stream.data() + 16), 42500);
  EXPECT_EQ(GetU16(stream.data() + 24), 5);
  // Field 1: integer, stored size 4, no decimals, "ID".
  EXPECT_EQ(stream[26], kTypeInteger);
  EXPECT_EQ(GetU16(stream.data() + 27), 4);
  EXPECT_EQ(stream[29], 0);
  EXPECT_EQ(stream[30], 2);
  EXPECT_EQ(std::string(stream.begin() + 31, stream.begin() + 33), "ID");
}

TEST_F(StreamTest, EachModeRoundTrips) {
  TDataCursor& source = Stock();
  const std::vector<test::Row> original = test::ReadRows(source);
  for (const uint8_t mode : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(mode));
    TDataCursor& target = Create("Target", TextStockDef());
    Load(target, Save(source, mode), mode);
    const std::vector<test::Row> copied = test::ReadRows(target);
    ASSERT_EQ(copied.size(), original.size());
    for (std::size_t i = 0; i < copied.size(); ++i) {
      EXPECT_EQ(copied[i].Values, original[i].Values);
      if (mode == 1) {
        EXPECT_EQ(copied[i].RecordID, original[i].RecordID);
        EXPECT_EQ(copied[i].Hash, original[i].Hash);
      }
    }
    test::ExpectIndexesMatchData(target);
    // The records past the source's deleted slot sit one slot lower in the target; the
    // full-text index finds them there.
    for (const char* filter : {"TEXTSEARCH('n1' IN Name)", "TEXTSEARCH('memo 6' IN Memo)"}) {
      EXPECT_EQ(CodesWhere(target, filter), CodesWhere(source, filter)) << filter;
    }
    // Changed and deleted afterwards, loaded records take their words along.
    test::ReadForEdit(target, 5);
    std::unique_ptr<TRecord> edit = test::EditCopy(target);
    test::SetText(target, *edit, 3, "renamed");
    target.ModifyRecord(*edit, true, false, false);
    test::ReadForEdit(target, 6);
    edit = test::EditCopy(target);
    target.DeleteRecord(*edit, false);
    test::ExpectIndexesMatchData(target);
    EXPECT_EQ(CodesWhere(target, "TEXTSEARCH('renamed' IN Name)").size(), 1u);
    target.CloseCursor(false);
    NewCursor("Target").DeleteTable();
  }
  // Mode 2 of a table holds its deleted slot only; loading it back changes nothing.
  const std::vector<uint8_t> physical = Save(source, 2);
  ASSERT_GT(physical.size(), RecordsStart(physical) + 25);
  EXPECT_EQ(physical[RecordsStart(physical) + 24], kRecordStateDeleted);
  Load(source, physical, 2);
  EXPECT_EQ(test::ReadRows(source), original);
}

TEST_F(StreamTest, StructuresThatDiffer) {
  TDataCursor& source = Stock();
  const std::vector<uint8_t> stream = Save(source, 0);
  // One more field gets its default; the name field as an integer cannot take "n0".
  TableDef wider = test::StockDef();
  wider.Fields.push_back(MakeField(6, "Extra", kTypeString, 10));
  wider.Fields.back().DefaultValue = "dflt";
  TDataCursor& target = Create("Wider", wider);
  Load(target, stream, 0);
  for (const test::Row& row : test::ReadRows(target)) EXPECT_EQ(row.Values[5], "dflt");
  // In mode 1 as well; the records keep their RecordIDs, and their hashes are those of
  // the bytes they have in this table.
  TDataCursor& kept = Create("WiderKept", wider);
  Load(kept, Save(source, 1), 1);
  const std::vector<test::Row> keptRows = test::ReadRows(kept);
  ASSERT_EQ(keptRows.size(), 7u);
  for (const test::Row& row : keptRows) {
    std::unique_ptr<TRecord> stored = kept.MakeRecordBuffer();
    const std::vector<uint8_t> image = test::StoredImage(kept, row.Physical);
    std::copy(image.begin(), image.end(), stored->Data.begin());
    TMD5Digest computed{};
    kept.ComputeRecordHash(*stored, computed);
    EXPECT_EQ(row.Hash, computed) << row.Values[1];
    EXPECT_EQ(row.Values[5], "dflt");
  }
  TableDef narrower = test::StockDef();
  narrower.Fields.pop_back();
  TDataCursor& lacking = Create("Lacking", narrower);
  EXPECT_EQ(LoadFailure(lacking, stream).Code, VIZARA_OUTOFRANGE);
  TableDef typed = test::StockDef();
  typed.Fields[2] = MakeField(3, "Name", kTypeInteger);
  typed.Indexes[2] = IndexDescriptor{};
  typed.SecondaryCount = 1;
  TDataCursor& numbers = Create("Numbers", typed);
  const Failure failure = LoadFailure(numbers, stream);
  EXPECT_EQ(failure.Code, VIZARA_LOADSTREAMERROR);
  EXPECT_EQ(failure.Message, "Invalid data value in stream data");
  EXPECT_EQ(failure.Field, "Name");
  // Integers arrive in a string field as their text; a memo arrives as its text.
  TableDef texts = test::StockDef();
  texts.Fields[3] = MakeField(4, "Qty", kTypeString, 10);
  texts.Fields[4] = MakeField(5, "Memo", kTypeString, 20);
  TDataCursor& asText = Create("Texts", texts);
  Load(asText, stream, 0);
  const std::vector<test::Row> rows = test::ReadRows(asText);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].Values[3], "0");
  EXPECT_EQ(rows[0].Values[4], "memo 0");
  EXPECT_EQ(rows[1].Values[4], "<null>");
}

TEST_F(StreamTest, DamagedStreamsGiveTheirMessages) {
  TDataCursor& source = Stock();
  const std::vector<uint8_t> good = Save(source, 1);
  TDataCursor& target = Create("Target", test::StockDef());
  auto message = [&](std::vector<uint8_t> stream, uint8_t mode = 1) {
    const Failure failure = LoadFailure(target, stream, mode);
    EXPECT_TRUE(failure.Code == VIZARA_LOADSTREAMERROR || failure.Code == 0) << failure.Code;
    return failure.Message;
  };
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + 10)),
            "Invalid signature in stream data");
  std::vector<uint8_t> wrong = good;
  wrong[3] ^= 0xFF;
  EXPECT_EQ(message(wrong), "Invalid signature in stream data");
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + 20)),
            "Invalid engine version number in stream data");
  std::vector<uint8_t> many = good;
  PutU16(many.data() + 24, 1025);
  EXPECT_EQ(message(many), "Invalid field count in stream data");
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + 30)),
            "Invalid field definitions in stream data");
  const std::size_t records = RecordsStart(good);
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(records) + 10)),
            "Invalid data value in stream data")
      << "a record header cut short";
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(records) + 25)),
            "Invalid NULL byte in stream data");
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(records) + 28)),
            "Invalid data value in stream data");
  // The first record's memo: its size, then its bytes.
  const std::size_t memo = records + 25 + 5 + 22 + 22 + 5;
  ASSERT_EQ(good[memo], 1);
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(memo) + 3)),
            "Invalid BLOB field size in stream data");
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(memo) + 7)),
            "Invalid BLOB data value in stream data");
  std::vector<uint8_t> negative = good;
  PutI32(negative.data() + memo + 1, -5);
  EXPECT_EQ(message(negative), "Invalid BLOB field size in stream data");
  // A kept hash that the record's bytes do not give: the first letter of its name.
  std::vector<uint8_t> altered = good;
  ASSERT_EQ(altered[records + 25 + 5 + 22 + 1], 'n');
  altered[records + 25 + 5 + 22 + 1] = 'm';
  EXPECT_EQ(message(altered), "Invalid data value in stream data");
  // Field definitions alone load nothing and report 100 percent; so does an empty one.
  std::vector<int16_t> progress;
  target.SetProgressCallback(nullptr, [&](void*, int16_t p) { progress.push_back(p); });
  EXPECT_EQ(message(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(records))), "");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  progress.clear();
  target.LoadFromStream(nullptr, 0, 0, Directory->IsRemote(), false);
  EXPECT_EQ(progress, std::vector<int16_t>{100});
  // No fields but further bytes would never end.
  std::vector<uint8_t> none(good.begin(), good.begin() + 26);
  PutU16(none.data() + 24, 0);
  none.push_back(1);
  EXPECT_EQ(message(none), "Invalid field count in stream data");
  EXPECT_EQ(target.GetRecordCount(), 0);
}

// A new record of a mode-2 stream whose bytes were changed after the stream was made
// is stored under the hash of what it holds, never under the stream's stale one.
TEST_F(StreamTest, ModeTwoStoresANewRecordUnderItsOwnHash) {
  TDataCursor& cursor = Stock();
  std::vector<uint8_t> stream = Save(cursor, 1);
  const std::size_t start = RecordsStart(stream);
  // The first record (c0) as a new one, its Code changed to "d0" behind the hash.
  PutI32(stream.data() + start, 0);
  stream[start + 24] = 2;
  ASSERT_EQ(stream[start + 25 + 5 + 1], 'c');
  stream[start + 25 + 5 + 1] = 'd';
  std::size_t end = start + 25 + 5 + 22 + 22 + 5;
  end += stream[end] == 1 ? 1 + 4 + std::size_t(GetI32(stream.data() + end + 1)) : 1;
  Load(cursor, std::vector<uint8_t>(stream.begin(), stream.begin() + std::ptrdiff_t(end)), 2);
  const std::vector<test::Row> rows = test::ReadRows(cursor);
  ASSERT_EQ(rows.size(), 8u);
  bool found = false;
  for (const test::Row& row : rows) {
    std::unique_ptr<TRecord> stored = cursor.MakeRecordBuffer();
    const std::vector<uint8_t> image = test::StoredImage(cursor, row.Physical);
    std::copy(image.begin(), image.end(), stored->Data.begin());
    TMD5Digest computed{};
    cursor.ComputeRecordHash(*stored, computed);
    EXPECT_EQ(row.Hash, computed) << row.Values[1];
    found = found || row.Values[1] == "d0";
  }
  EXPECT_TRUE(found);
}

// Streams with one byte changed anywhere in their records, loaded in every mode into
// one table: whatever each load refuses or stores, every stored record has the hash
// of its own bytes.
TEST_F(StreamTest, DamagedStreamsStoreNoRecordUnderAForeignHash) {
  TDataCursor& source = Stock();
  const std::vector<uint8_t> good = Save(source, 1);
  const std::size_t start = RecordsStart(good);
  // The offset of each record: header, ID, Code, Name, Qty, then the memo's flag.
  std::vector<std::size_t> records;
  for (std::size_t pos = start; pos < good.size();) {
    records.push_back(pos);
    pos += 25 + 5 + 22 + 22 + 5;
    pos += good[pos] == 1 ? 1 + 4 + std::size_t(GetI32(good.data() + pos + 1)) : 1;
  }
  TDataCursor& target = Create("Target", TextStockDef());
  Load(target, good, 1);
  std::mt19937 rng(4242);
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> stream = good;
    const uint8_t mode = uint8_t(round % 3);
    // In mode 2 a record without a number is a new one.
    if (mode == 2) PutI32(stream.data() + records[rng() % records.size()], 0);
    const std::size_t at = start + rng() % (stream.size() - start);
    stream[at] = uint8_t(stream[at] ^ (1 + rng() % 255));
    FailureOf([&] { Load(target, stream, mode); });
  }
  const std::vector<test::Row> rows = test::ReadRows(target);
  ASSERT_FALSE(rows.empty());
  for (const test::Row& row : rows) {
    std::unique_ptr<TRecord> stored = target.MakeRecordBuffer();
    const std::vector<uint8_t> image = test::StoredImage(target, row.Physical);
    std::copy(image.begin(), image.end(), stored->Data.begin());
    TMD5Digest computed{};
    target.ComputeRecordHash(*stored, computed);
    EXPECT_EQ(row.Hash, computed) << row.Values[1];
  }
}

// Mode 2 applies each record by its record number: a delete, a change, a new record.
// A record changed or deleted since the stream was made, or a slot that now holds
// another record, is refused through the record-error callback.
TEST_F(StreamTest, ModeTwoAppliesChangesByRecordNumber) {
  TDataCursor& cursor = Stock();
  cursor.Exclusive = false;
  std::vector<uint8_t> stream = Save(cursor, 1);
  const std::size_t start = RecordsStart(stream);
  // The offset of each record: header, ID, Code, Name, Qty, then the memo's flag.
  std::vector<std::size_t> at;
  for (std::size_t pos = start; pos < stream.size();) {
    at.push_back(pos);
    pos += 25 + 5 + 22 + 22 + 5;
    pos += stream[pos] == 1 ? 1 + 4 + std::size_t(GetI32(stream.data() + pos + 1)) : 1;
  }
  ASSERT_EQ(at.size(), 7u);
  EXPECT_EQ(GetI32(stream.data() + at[2]), 4) << "the physical record number, past the gap";
  // c0 deleted, c1 given a new name, c3 (past the deleted c2) added again as c2new.
  stream[at[0] + 24] = kRecordStateDeleted;
  stream[at[1] + 24] = 2;
  std::memcpy(stream.data() + at[1] + 25 + 5 + 22 + 1, "renamed", 8);
  PutI32(stream.data() + at[2], 0);
  stream[at[2] + 24] = 2;
  std::memcpy(stream.data() + at[2] + 25 + 5 + 1, "c2new", 6);
  // The rest left out: only the three records go.
  std::vector<uint8_t> changes(stream.begin(), stream.begin() + std::ptrdiff_t(at[3]));
  Load(cursor, changes, 2);
  std::vector<std::string> codes;
  for (const test::Row& row : test::ReadRows(cursor, "ByCode")) codes.push_back(row.Values[1] + "/" + row.Values[2]);
  EXPECT_EQ(codes, (std::vector<std::string>{"c1/renamed", "c2new/n0", "c3/n0", "c4/n1", "c5/n2",
                                             "c6/n0", "c7/n1"}));
  test::ExpectIndexesMatchData(cursor);

  // Loaded again, the same stream is stale: record 0 is gone and record 1 changed.
  std::vector<std::pair<int32_t, uint8_t>> calls;
  cursor.SetRecordErrorCallback(nullptr, [&](void*, int32_t number, uint16_t, const uint8_t*,
                                             const uint8_t*, const std::exception_ptr& error,
                                             uint8_t kind, uint8_t, uint8_t& action) {
    try {
      std::rethrow_exception(error);
    } catch (const EVIZARAEngineError& e) {
      // A server's record-error callback carries the error's texts but not its code.
      if (Directory->IsRemote()) {
        EXPECT_EQ(e.Context.Table, "Stock");
      } else {
        EXPECT_EQ(e.ErrorCode, VIZARA_KEYORRECDELETED);
      }
    }
    calls.push_back({number, kind});
    action = 0;
  });
  std::vector<uint8_t> stale(changes.begin(), changes.begin() + std::ptrdiff_t(at[1]));
  EXPECT_EQ(LoadFailure(cursor, stale, 2).Code, VIZARA_KEYORRECDELETED);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, 2) << "a delete";
  EXPECT_EQ(test::ReadRows(cursor).size(), 7u) << "nothing else was deleted";

  // The change of c1, stale too: tried again once, then the load stops quietly.
  std::vector<uint8_t> retries;
  cursor.SetRecordErrorCallback(nullptr, [&](void*, int32_t, uint16_t, const uint8_t*,
                                             const uint8_t*, const std::exception_ptr&, uint8_t,
                                             uint8_t retry, uint8_t& action) {
    retries.push_back(retry);
    action = retry == 0 ? 2 : 1;
  });
  std::vector<uint8_t> change(changes.begin(), changes.begin() + std::ptrdiff_t(start));
  change.insert(change.end(), changes.begin() + std::ptrdiff_t(at[1]),
                changes.begin() + std::ptrdiff_t(at[2]));
  EXPECT_EQ(LoadFailure(cursor, change, 2).Code, 0);
  EXPECT_EQ(retries, (std::vector<uint8_t>{0, 1}));
  test::ExpectIndexesMatchData(cursor);
}

}  // namespace
}  // namespace vizara
