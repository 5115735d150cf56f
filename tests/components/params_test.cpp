/*
 * Follows statement parameters from SQL text to the engine's packed form and back. ParseStatement
 * cuts one statement at a time from a script, puts a question mark for each marker and adds a
 * named item to the list; the position object carries the place from call to call. SaveToBuffers
 * then packs the items into descriptors, a run of value bytes and separate BLOB texts, and
 * LoadFromBuffers builds a list from them. The last tests read an older stream form and check that
 * untyped, surplus or truncated data raises.
 */
#include "components/params.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/classes/component.h"
#include "platform/db/database_error.h"
#include "platform/exceptions.h"

namespace vizara::components {
namespace {

using fw::Variant;

// GoogleTest makes a new fixture object for each test, so every test starts with an empty list.
// owner is declared before params because members are built in that order and params takes its
// address.
class ParamsTest : public ::testing::Test {
 protected:
  fw::TComponent owner{nullptr};
  TVIZARAParams params{&owner};

  // where goes in and out: the next call resumes from it. line and column report where the
  // returned statement begins, not where parsing stopped.
  std::string Parse(std::string_view script, TStatementPosition& where, int& line, int& column) {
    std::string statement;
    params.ParseStatement(script, where, true, line, column, statement);
    return statement;
  }
};

TEST_F(ParamsTest, MarkersBecomeQuestionMarksAndNamedItems) {
  TStatementPosition where;
  int line = 0, column = 0;
  // Brackets allow a name with a space in it. The colon inside the quoted literal is text, so it
  // adds no item.
  const std::string text =
      Parse("SELECT * FROM t WHERE a = :first AND b = :[second one] AND c = 'x:y'", where, line,
            column);
  EXPECT_EQ(text, "SELECT * FROM t WHERE a = ? AND b = ? AND c = 'x:y'");
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params.Items(0)->Name(), "first");
  EXPECT_EQ(params.Items(1)->Name(), "second one");
}

TEST_F(ParamsTest, QuotedMarkerNamesAndDoubledQuotes) {
  TStatementPosition where;
  int line = 0, column = 0;
  // A doubled quote inside a quoted name stands for one quote in the item's name. In a string
  // literal the doubled quote stays as written, because that text goes on to the engine.
  const std::string text = Parse("UPDATE t SET a = :\"we\"\"ird\", b = 'it''s :x'", where, line,
                                 column);
  EXPECT_EQ(text, "UPDATE t SET a = ?, b = 'it''s :x'");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Items(0)->Name(), "we\"ird");
}

TEST_F(ParamsTest, ScriptSplitsAtSemicolonsWithLinesAndColumns) {
  const std::string_view script = "DELETE FROM a;\r\nDELETE FROM b; SELECT 1";
  TStatementPosition where;
  int line = 0, column = 0;
  EXPECT_EQ(Parse(script, where, line, column), "DELETE FROM a\r\n");
  EXPECT_EQ(line, 1);
  EXPECT_EQ(column, 1);
  EXPECT_EQ(where.Line, 2);
  EXPECT_EQ(where.Column, 1);

  EXPECT_EQ(Parse(script, where, line, column), "DELETE FROM b ");
  EXPECT_EQ(line, 2);
  EXPECT_EQ(column, 1);
  // The third statement starts in the middle of line 2.
  EXPECT_EQ(where.Line, 2);
  // "DELETE FROM b" takes columns 1 to 13, the semicolon 14 and the blank 15, so SELECT starts at
  // 16.
  EXPECT_EQ(where.Column, 16);

  EXPECT_EQ(Parse(script, where, line, column), "SELECT 1");
  EXPECT_EQ(line, 2);
  EXPECT_EQ(column, 16);
  // Positions count from 1, so one past the last character means the script is used up.
  EXPECT_EQ(where.Position, int(script.size()) + 1);
}

TEST_F(ParamsTest, CommentsKeepMarksAndCountLines) {
  TStatementPosition where;
  int line = 0, column = 0;
  const std::string text =
      Parse("SELECT /* one\ntwo :no\nthree */ a -- :none\nFROM t", where, line, column);
  EXPECT_EQ(text, "SELECT /**/ a -- :none\nFROM t");
  EXPECT_EQ(params.Count(), 0);
  EXPECT_EQ(where.Line, 4);
}

TEST_F(ParamsTest, UnterminatedCommentRunsToTheEnd) {
  TStatementPosition where;
  int line = 0, column = 0;
  // The end of the text closes the comment without an error, and no closing mark is added.
  EXPECT_EQ(Parse("SELECT 1 /* open", where, line, column), "SELECT 1 /*");
}

TEST_F(ParamsTest, SameNamedItemsShareOneValueAndType) {
  TStatementPosition where;
  int line = 0, column = 0;
  Parse("SELECT :A, :a", where, line, column);
  // Each marker has its own item, since the question marks are matched by place, even when the
  // names differ only in case.
  ASSERT_EQ(params.Count(), 2);
  // Naming the base class goes past the Items of TVIZARAParams and takes the stored item at that
  // index.
  auto* second = static_cast<TVIZARAParam*>(params.fw::TCollection::Items(1));
  second->SetAsInteger(42);
  auto* first = static_cast<TVIZARAParam*>(params.fw::TCollection::Items(0));
  EXPECT_EQ(first->Value().AsInteger(), 42);
  EXPECT_EQ(first->DataType(), fw::ftInteger);
  EXPECT_EQ(second->Value().AsInteger(), 42);
  // With several items of one name, the look-up returns the first.
  EXPECT_EQ(params.FindParam("a"), first);
}

TEST_F(ParamsTest, FindParamNamesTheMissingParameter) {
  try {
    params.FindParam("nothing");
    FAIL() << "no error";
  } catch (const vizara::EDatabaseError& error) {
    EXPECT_NE(std::string(error.what()).find("Parameter 'nothing' not found"), std::string::npos);
  }
}

TEST_F(ParamsTest, ValueGivesTheTypeOnlyWhileUnknown) {
  TVIZARAParam* param = params.AddParam();
  param->SetValue(Variant(std::string("abc")));
  EXPECT_EQ(param->DataType(), fw::ftString);
  EXPECT_TRUE(param->Bound());
  // The type was settled by the first value, so an integer given later leaves it at ftString.
  param->SetValue(Variant(int32_t{5}));
  EXPECT_EQ(param->DataType(), fw::ftString);
  // At run time a type change drops the value.
  param->SetDataType(fw::ftInteger);
  EXPECT_TRUE(param->IsNull());
}

// set is a plain function pointer, which a lambda without captures converts to. size leaves out
// the flag byte that precedes each packed value.
struct PackCase {
  const char* label;
  void (*set)(TVIZARAParam&);
  uint8_t engineType;
  uint16_t size;
  std::vector<uint8_t> bytes;
};

TEST_F(ParamsTest, PackedFormsByType) {
  // Numbers go low byte first, so day 730120, which is 0x0B2408, becomes 08 24 0B 00. The string
  // "ab  " has size 5, for four characters and a zero, but its trailing blanks are packed as
  // zeros.
  const PackCase cases[] = {
      {"integer", [](TVIZARAParam& p) { p.SetAsInteger(0x01020304); }, 6, 4, {4, 3, 2, 1}},
      {"boolean", [](TVIZARAParam& p) { p.SetAsBoolean(true); }, 4, 2, {1, 0}},
      {"date", [](TVIZARAParam& p) { p.SetAsDate(fw::EncodeDate(2000, 1, 1)); }, 2, 4,
       // day 730120
       {0x08, 0x24, 0x0B, 0x00}},
      {"string", [](TVIZARAParam& p) { p.SetValue(Variant(std::string("ab  "))); }, 1, 5,
       {'a', 'b', 0, 0, 0}},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each round needs an empty list, or the count and the field number would no longer be 1.
    params.Clear();
    TVIZARAParam* param = params.AddParam();
    param->SetName("p");
    c.set(*param);
    TParamBuffers buffers;
    ASSERT_EQ(params.SaveToBuffers(buffers), 1);
    const FieldDescriptor& d = buffers.Descriptors[0];
    EXPECT_EQ(d.FieldNumber, 1);
    EXPECT_EQ(d.Name, "p");
    EXPECT_EQ(d.DataType, c.engineType);
    EXPECT_EQ(d.PhysicalSize, c.size);
    ASSERT_EQ(buffers.Values.size(), std::size_t(c.size) + 1);
    // The first byte is 1 when the parameter has a value and 0 when it is null.
    EXPECT_EQ(buffers.Values[0], 1);
    EXPECT_EQ(std::vector<uint8_t>(buffers.Values.begin() + 1, buffers.Values.end()), c.bytes);
  }
}

TEST_F(ParamsTest, BlankStringIsSentAsNull) {
  TVIZARAParam* param = params.AddParam();
  param->SetName("p");
  // Trailing blanks are dropped, which leaves nothing of this text, and empty text is sent as
  // null.
  param->SetValue(Variant(std::string("   ")));
  TParamBuffers buffers;
  params.SaveToBuffers(buffers);
  EXPECT_EQ(buffers.Values[0], 0);
}

TEST_F(ParamsTest, LongTextTravelsAsMemoCopy) {
  TVIZARAParam* param = params.AddParam();
  param->SetName("long");
  // At 600 characters the text is not packed in place. The value is then eight bytes, a length and
  // a reference, and the text itself goes into Blobs.
  const std::string text(600, 'x');
  param->SetValue(Variant(text));
  TParamBuffers buffers;
  params.SaveToBuffers(buffers);
  EXPECT_EQ(buffers.Descriptors[0].DataType, 3);
  EXPECT_EQ(buffers.Descriptors[0].SubType, 22);
  EXPECT_EQ(buffers.Descriptors[0].PhysicalSize, 8);
  ASSERT_EQ(buffers.Blobs.size(), 1u);
  uint32_t length = 0, reference = 0;
  // Byte 0 is the null flag, so the length sits at 1 and the reference at 5. memcpy is used
  // because neither is aligned.
  std::memcpy(&length, &buffers.Values[1], 4);
  std::memcpy(&reference, &buffers.Values[5], 4);
  EXPECT_EQ(length, 600u);
  EXPECT_EQ(buffers.Blob(reference), text);
}

TEST_F(ParamsTest, BuffersRoundTrip) {
  params.AddParam()->SetName("i");
  params.Items(0)->SetAsInteger(-7);
  params.AddParam()->SetName("d");
  params.Items(1)->SetAsDateTime(fw::EncodeDate(2024, 2, 29) + fw::EncodeTime(13, 14, 15, 16));
  params.AddParam()->SetName("c");
  params.Items(2)->SetAsBCD(fw::Currency::FromScaled(1234567));
  params.AddParam()->SetName("m");
  params.Items(3)->SetAsMemo("memo text");
  params.AddParam()->SetName("n");
  // A parameter without a value still needs a type, or packing would raise. It travels as null.
  params.Items(4)->SetDataType(fw::ftFloat);
  TParamBuffers buffers;
  ASSERT_EQ(params.SaveToBuffers(buffers), 5);

  TVIZARAParams copy(&owner);
  // The buffers are passed as well because the memo's value holds only a reference into them.
  copy.LoadFromBuffers(buffers.Descriptors, buffers.Values.data(), &buffers);
  ASSERT_EQ(copy.Count(), 5);
  EXPECT_EQ(copy.Items(0)->AsInteger(), -7);
  EXPECT_EQ(copy.Items(1)->DataType(), fw::ftDateTime);
  EXPECT_DOUBLE_EQ(copy.Items(1)->AsDateTime(), params.Items(1)->AsDateTime());
  EXPECT_EQ(copy.Items(2)->AsCurrency(), fw::Currency::FromScaled(1234567));
  // The memo comes back as ftBlob, so its exact type doesn't survive the trip, but its text does.
  EXPECT_EQ(copy.Items(3)->DataType(), fw::ftBlob);
  EXPECT_EQ(copy.Items(3)->AsString(), "memo text");
  EXPECT_TRUE(copy.Items(4)->IsNull());
  EXPECT_EQ(copy.Items(4)->Name(), "n");
}

TEST_F(ParamsTest, UntypedParameterCannotBePacked) {
  params.AddParam()->SetName("x");
  TParamBuffers buffers;
  EXPECT_THROW(params.SaveToBuffers(buffers), vizara::EDatabaseError);
}

TEST_F(ParamsTest, TooManyParametersAreRefused) {
  for (int i = 0; i < 3; ++i) params.AddParam()->SetAsInteger(i);
  TParamBuffers buffers;
  // The second argument is the highest count allowed, and three parameters exceed it.
  EXPECT_THROW(params.SaveToBuffers(buffers, 2), vizara::EDatabaseError);
}

TEST_F(ParamsTest, DataSizeOfUnknownAndUnsupportedTypes) {
  TVIZARAParam* param = params.AddParam();
  param->SetName("q");
  // The size depends on the type, so an unknown type raises, and so does a known one that has no
  // packed form, such as ftCursor.
  EXPECT_THROW(param->GetDataSize(), vizara::EDatabaseError);
  param->SetDataType(fw::ftCursor);
  EXPECT_THROW(param->GetDataSize(), vizara::EDatabaseError);
}

TEST_F(ParamsTest, ReadsTheOlderBinaryForm) {
  fw::TMemoryStream stream;
  auto putInt = [&](int32_t v) { stream.WriteBuffer(&v, 4); };
  auto putByte = [&](uint8_t v) { stream.WriteBuffer(&v, 1); };
  // The stream starts with the number of parameters. Each then has a name length, the name, a type
  // byte, a value size, the value, a null flag and a bound flag.
  putInt(2);
  putInt(3);
  stream.WriteBuffer("Num", 3);
  putByte(fw::ftInteger);
  putInt(4);
  putInt(99);
  putByte(0);
  putByte(1);
  putInt(4);
  stream.WriteBuffer("Void", 4);
  putByte(fw::ftString);
  putInt(2);
  stream.WriteBuffer("z", 2);
  // The null flag wins over the value bytes before it: they are read past, and the parameter ends
  // up null but keeps its type.
  putByte(1);  // null
  putByte(0);
  // Writing left the position at the end, so without this ReadData would find nothing to read.
  stream.SetPosition(0);
  params.ReadData(stream);
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params.Items(0)->AsInteger(), 99);
  EXPECT_TRUE(params.Items(0)->Bound());
  EXPECT_EQ(params.Items(1)->DataType(), fw::ftString);
  EXPECT_TRUE(params.Items(1)->IsNull());
}

TEST_F(ParamsTest, TruncatedBinaryFormRaises) {
  fw::TMemoryStream stream;
  // The stream promises a name of 1000 bytes and ends right there. The reader must raise instead
  // of accepting a short name.
  const int32_t count = 1, nameLength = 1000;
  stream.WriteBuffer(&count, 4);
  stream.WriteBuffer(&nameLength, 4);
  stream.SetPosition(0);
  EXPECT_THROW(params.ReadData(stream), vizara::Exception);
}

}  // namespace
}  // namespace vizara::components
