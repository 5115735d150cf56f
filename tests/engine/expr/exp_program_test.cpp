// The expression program against the tree walk: every expression of a table, over rows
// with NULLs and edge values of every field type, as verified and as prepared, gives
// the same value, NULL flag and type, or the same error; and again after its constants
// (a statement's parameters) change between runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_program.h"
#include "engine/expr/exp_tree.h"
#include "tests/engine/expr/exp_eval_support.h"

namespace vizara {
namespace {

using test::Cell;
using test::Row;

// The fake table's fields in a record image: a null flag, then the value. Strings,
// numbers, dates, times and booleans lie in the image; the other types are read from
// the row as the fake callback reads them.
struct TField {
  std::string Name;
  uint8_t Type = 0;
  int32_t Offset = 0;
  int32_t Size = 0;
  bool InImage = false;
};

class TRecordTable : public IColumnImages {
 public:
  TRecordTable() {
    test::FakeColumns columns;
    int32_t offset = 1;
    for (const auto& [name, column] : columns.Columns) {
      TField field;
      field.Name = name;
      field.Type = column.DataType;
      switch (column.DataType) {
        case kTypeString: field.Size = column.DataSize - 1; break;
        case kTypeBoolean:
        case kTypeSmallInt:
        case kTypeWord: field.Size = 2; break;
        case kTypeInteger:
        case kTypeDate:
        case kTypeTime: field.Size = 4; break;
        case kTypeLargeInt:
        case kTypeFloat:
        case kTypeTimestamp: field.Size = 8; break;
        default: field.Size = 0; break;
      }
      field.InImage = field.Size > 0;
      field.Offset = offset;
      offset += 1 + field.Size;
      Fields.push_back(field);
    }
    Image.assign(static_cast<std::size_t>(offset), 0);
  }

  void Load(const Row& row) {
    Current = row;
    std::fill(Image.begin(), Image.end(), 0);
    for (const TField& field : Fields) {
      if (!field.InImage) continue;
      auto found = row.find(field.Name);
      if (found == row.end() || found->second.Null) continue;
      const Cell& cell = found->second;
      uint8_t* at = Image.data() + field.Offset;
      at[0] = 1;
      switch (field.Type) {
        case kTypeString:
          std::memcpy(at + 1, cell.Text.data(),
                      std::min<std::size_t>(cell.Text.size(), std::size_t(field.Size)));
          break;
        case kTypeBoolean:
        case kTypeSmallInt:
        case kTypeWord: PutI16(at + 1, static_cast<int16_t>(cell.Int)); break;
        case kTypeInteger:
        case kTypeDate:
        case kTypeTime: PutI32(at + 1, static_cast<int32_t>(cell.Int)); break;
        case kTypeLargeInt: PutI64(at + 1, cell.Int); break;
        default: PutF64(at + 1, cell.Float); break;
      }
    }
  }

  const TField* FieldOf(const TExpToken& column) const {
    if (column.FieldNumber < 1 || std::size_t(column.FieldNumber) > Fields.size()) return nullptr;
    return &Fields[std::size_t(column.FieldNumber - 1)];
  }

  bool PlaceColumn(TExpToken& column, TColumnPlace& place) override {
    const TField* field = FieldOf(column);
    if (field == nullptr || !field->InImage || field->Type != column.DataType) return false;
    place.Source = 0;
    place.Offset = field->Offset;
    place.Size = field->Size;
    ++Placed;
    return true;
  }

  TRecordImage SourceImage(int32_t) override { return {Image.data(), Image.size()}; }

  // What a cursor's column read gives: the field's bytes from the image (a string up
  // to its terminator, a NULL as zero bytes), other types from the row.
  TColumnCallback Callback() {
    return [this](IExpressionOwner*, void*, TExpToken& column) {
      const TField* field = FieldOf(column);
      if (field == nullptr || !field->InImage) {
        test::FillColumn(Current, column);
        return;
      }
      const uint8_t* at = Image.data() + field->Offset;
      const bool isNull = at[0] == 0;
      const std::size_t size = std::size_t(field->Size);
      if (field->Type == kTypeString) {
        const std::size_t length =
            isNull ? 0 : strnlen(reinterpret_cast<const char*>(at + 1), size);
        column.SetDataSize(int32_t(length) + 1);
        std::memcpy(column.Value(), at + 1, length);
        column.Value()[length] = 0;
      } else {
        if (column.ValueCapacity() < int32_t(size)) column.SetBufferSize(int32_t(size));
        if (isNull) {
          std::memset(column.Value(), 0, size);
        } else {
          std::memcpy(column.Value(), at + 1, size);
        }
      }
      column.IsNull = isNull ? 1 : 0;
    };
  }

  std::vector<TField> Fields;
  std::vector<uint8_t> Image;
  Row Current;
  int32_t Placed = 0;
};

// Rows that mix NULLs with ordinary and edge values of every field.
std::vector<Row> MakeRows() {
  const std::map<std::string, std::vector<Cell>> values = {
      {"QTY", {Cell::I(0), Cell::I(1), Cell::I(-1), Cell::I(5), Cell::I(INT32_MAX),
               Cell::I(INT32_MIN), Cell::I(737000)}},
      {"ID", {Cell::I(1), Cell::I(2)}},
      {"BIG", {Cell::I(0), Cell::I(7), Cell::I(-1), Cell::I(INT64_MAX), Cell::I(INT64_MIN),
               Cell::I(5000000000)}},
      {"SMALL", {Cell::I(0), Cell::I(3), Cell::I(-1), Cell::I(32767), Cell::I(-32768)}},
      {"W", {Cell::I(0), Cell::I(2), Cell::I(65535), Cell::I(40000)}},
      {"ACTIVE", {Cell::I(0), Cell::I(1)}},
      {"RATE", {Cell::F(0), Cell::F(1.5), Cell::F(-2.25), Cell::F(1e308), Cell::F(5),
                Cell::F(3e9)}},
      {"PRICE", {Cell::F(0), Cell::F(2.5), Cell::F(-1e300)}},
      {"DISCOUNT", {Cell::F(0.25), Cell::F(-0.5)}},
      {"BORN", {Cell::I(0), Cell::I(1), Cell::I(738000), Cell::I(-5)}},
      {"AT", {Cell::I(0), Cell::I(3600000), Cell::I(86399999)}},
      {"STAMP", {Cell::F(0), Cell::F(738000.0 * 86400000.0), Cell::F(738000.0 * 86400000.0 + 5),
                 Cell::F(-1)}},
      {"NAME", {Cell::S("abc"), Cell::S("xaby"), Cell::S("AB"), Cell::S("abcdefghijklmnopqrab"),
                Cell::S("a%b"), Cell::S("Smith")}},
      {"CODE", {Cell::S("abc"), Cell::S("%ab%"), Cell::S("x"), Cell::S("0123456789")}},
      {"WIDE", {Cell::S("wide text"), Cell::S("a")}},
      {"G", {Cell::S("{guid}")}},
      {"AMOUNT", {Cell::I(0), Cell::I(12500), Cell::I(-30000), Cell::I(INT64_MAX / 2)}},
      {"NOTES", {Cell::S("memo ab"), Cell::S("z")}},
  };
  std::mt19937 random(72);
  std::vector<Row> rows;
  for (int n = 0; n < 80; ++n) {
    Row row;
    for (const auto& [name, cells] : values) {
      // Every fourth value on average is NULL; the first rows are all NULL or all set.
      const bool null = n == 0 || (n > 1 && random() % 4 == 0);
      row[name] = null ? Cell::Nul() : cells[random() % cells.size()];
    }
    rows.push_back(row);
  }
  return rows;
}

const char* const kExpressions[] = {
    // Arithmetic over every pair of number types, and its overflow and division rules.
    "QTY * 2 - SMALL > 1474000", "QTY + BIG", "QTY * QTY", "SMALL * SMALL", "W * W", "W - 70000",
    "BIG * BIG", "BIG + QTY", "BIG MOD QTY", "QTY MOD SMALL", "QTY MOD -1", "BIG MOD -1",
    "QTY / SMALL", "BIG / QTY", "QTY / 0", "RATE * QTY", "RATE / QTY", "QTY / RATE",
    "RATE * 1e308", "RATE + PRICE", "RATE MOD 2", "RATE - W", "SMALL + W", "SMALL - BIG",
    "W * SMALL", "-QTY", "-SMALL", "-W", "-BIG", "-RATE", "+QTY", "-(QTY * 2)", "QTY - -QTY",
    "-(RATE / 0)", "QTY * 2 - SMALL", "(QTY + 1) * (BIG - 1) > 0", "RATE * RATE > 1",
    // Comparisons of every kind of pair, NULL on either side.
    "QTY = SMALL", "QTY <> BIG", "QTY < RATE", "QTY >= W", "BIG > RATE", "BIG <= SMALL",
    "RATE = PRICE", "RATE <> DISCOUNT", "W < SMALL", "SMALL >= W", "BORN = BORN", "BORN < STAMP",
    "STAMP >= BORN", "STAMP <> STAMP", "AT > AT", "AT <= AT", "ACTIVE = TRUE", "ACTIVE <> ACTIVE",
    "QTY = NULL", "QTY <> NULL", "NULL = QTY", "QTY >= NULL", "RATE < NULL", "QTY + NULL > 1",
    "NULL + QTY", "QTY > 3", "BIG = 7", "RATE >= 1.5", "SMALL = 3.0", "W > -1",
    "(QTY > 1) = (RATE > 1)", "AMOUNT > RATE", "AMOUNT = QTY", "AMOUNT * QTY > 10",
    "AMOUNT + 1", "-AMOUNT", "BORN + 1 > BORN", "STAMP - BORN", "AT + 1000 = AT", "BORN - BORN",
    "BORN + 1", "STAMP + 1 > STAMP",
    // Whole numbers only, through wrapping, remainders and NULLs of columns and constants.
    "(QTY * 2 - SMALL) MOD W", "BIG * 3 - QTY * QTY >= SMALL", "W * W * W", "SMALL * 1000 + W",
    "QTY MOD 0", "BIG MOD 0 = 1", "(QTY - BIG) * -1 < W", "SMALL * SMALL * SMALL * SMALL",
    "QTY * QTY + QTY > QTY", "(W + 1) * 65536 <> 0", "(QTY > 1) + SMALL", "BIG - 1 > BIG + 1",
    "QTY + 2147483647 < QTY", "(QTY + NULL) * 2", "QTY * 3 MOD 7 = SMALL MOD 7",
    // A right operand that is a lone column or constant, and one that is not, in turn.
    "2 * QTY - SMALL > 10", "1474000 < QTY * 2 - SMALL", "SMALL - QTY * 3 <= BIG",
    "W * 2 + SMALL * 3 <> QTY", "NULL - QTY < BIG", "BIG - (QTY - W) MOD SMALL",
    // Conditions.
    "QTY > 1 AND RATE < 2", "QTY > 1 OR NAME = 'abc'", "NOT (QTY > 1)",
    "NOT QTY > 1 AND NOT RATE < 0", "(QTY > 1 OR BIG < 0) AND (SMALL = 3 OR W = 2)", "ACTIVE",
    "ACTIVE AND QTY > 0", "NOT ACTIVE", "ACTIVE OR RATE > 1", "QTY > 0 AND BORN < STAMP",
    "QTY > 0 OR BORN < STAMP", "QTY AND RATE", "NOT QTY", "NOT RATE", "NOT BIG",
    // Texts.
    "NAME LIKE '%ab%'", "NAME LIKE 'ab%'", "NAME NOT LIKE '%b'", "NAME LIKE CODE",
    "CODE LIKE '%'", "NAME LIKE '%rab'", "NAME LIKE 'a!%b' ESCAPE '!'", "NOTES LIKE '%ab%'",
    "WIDE LIKE '%a%'", "NAME = 'abc'", "NAME <> CODE", "NAME < CODE", "NAME >= CODE",
    "NAME + CODE = 'abcx'", "NAME + CODE", "UPPER(NAME) = 'ABC'", "NAME = ''", "G = '{guid}'",
    "NAME = 'Smi*'", "NAME > 'b' AND QTY < 3", "NAME",
    // Ranges and lists.
    "QTY BETWEEN SMALL AND BIG", "QTY BETWEEN 1 AND 10", "RATE NOT BETWEEN 0 AND 2",
    "BORN BETWEEN STAMP AND STAMP", "STAMP BETWEEN BORN AND BORN", "QTY BETWEEN NULL AND 3",
    "NAME BETWEEN 'a' AND 'b'", "QTY IN (1, 5, SMALL)", "QTY NOT IN (1, NULL)",
    "NAME IN ('abc', CODE)", "RATE IN (1.5, QTY)",
    // Functions beside the program's own steps.
    "ABS(QTY) > 3", "LENGTH(NAME) + QTY > 4", "COALESCE(QTY, SMALL) = 3", "UPPER(NAME) LIKE 'A%'",
    "ABS(RATE) * QTY", "LOWER(NAME) + CODE", "SUBSTRING(NAME FROM 1 FOR 2) = 'ab' AND QTY > 0",
    // A column alone, as an aggregate's argument or a select-list column is.
    "QTY", "SMALL", "W", "BIG", "RATE", "PRICE", "AMOUNT", "BORN", "STAMP", "AT", "CODE", "WIDE",
    "NOTES", "G",
};

struct TOutcome {
  std::string Value;
  uint8_t Type = 0;
  bool Raised = false;
  uint16_t Code = 0;
  std::string Message;

  bool operator==(const TOutcome&) const = default;
};

std::string Describe(const TOutcome& o) {
  if (o.Raised) return "error " + std::to_string(o.Code) + " " + o.Message;
  return o.Value + " type " + std::to_string(o.Type);
}

TOutcome Outcome(const TExpToken& root, const test::CaughtError& error) {
  TOutcome outcome;
  outcome.Raised = error.Raised;
  outcome.Code = error.Code;
  outcome.Message = error.Message;
  if (!error.Raised) {
    outcome.Value = test::ValueText(root);
    outcome.Type = root.DataType;
  }
  return outcome;
}

// An engine error or a conversion error (overflow, invalid operation) as its class,
// code and text.
template <typename F>
test::CaughtError Caught(F&& action) {
  test::CaughtError caught;
  try {
    caught = test::CatchEngineError(action);
  } catch (const std::exception& error) {
    caught.Raised = true;
    caught.Code = 0xFFFF;
    caught.Message = std::string(typeid(error).name()) + ": " + error.what();
  }
  return caught;
}

// Parses and verifies as a filter; null when the text is not one.
std::unique_ptr<TExpToken> Verified(const std::string& text) {
  static test::FakeColumns columns;
  static test::FakeCatalog catalog;
  std::unique_ptr<TExpToken> tree;
  TExpressionParser parser(nullptr);
  parser.Functions = &catalog;
  if (test::CatchEngineError([&] { tree = parser.ParseFilter(text, test::kEvalFlags); }).Raised) {
    return nullptr;
  }
  TExpressionVerifier verifier(nullptr);
  verifier.Functions = &catalog;
  verifier.SetColumnResolver(&columns, test::FakeColumns::Resolve);
  if (test::CatchEngineError([&] { verifier.Verify(*tree, false, true); }).Raised) return nullptr;
  return tree;
}

void Constants(TExpToken* t, std::vector<TExpToken*>& found) {
  if (t == nullptr) return;
  if (t->Kind == kKindConstant) found.push_back(t);
  Constants(t->Left.get(), found);
  Constants(t->Right.get(), found);
  for (auto& a : t->Arguments) Constants(a.get(), found);
}

// A new run's parameters: every number constant moves on, the first turns NULL, and
// a whole number becomes a float.
void NextParameters(TExpToken* tree, int run) {
  std::vector<TExpToken*> constants;
  Constants(tree, constants);
  for (std::size_t i = 0; i < constants.size(); ++i) {
    TExpToken& c = *constants[i];
    if (i == 0 && run == 1) {
      SetNullValue(c);
      continue;
    }
    switch (c.DataType) {
      case kTypeInteger:
        if (run == 2) {
          const double v = GetI32(c.Value()) + 0.5;
          c.DataType = kTypeFloat;
          c.DataSize = 8;
          c.IsNull = 0;
          PutF64(c.Value(), v);
        } else {
          c.IsNull = 0;
          PutI32(c.Value(), GetI32(c.Value()) + 1);
        }
        break;
      case kTypeFloat:
        c.IsNull = 0;
        PutF64(c.Value(), GetF64(c.Value()) * -2);
        break;
      case kTypeString:
        if (run == 2) c.SetStringValue("%a%");
        break;
      default: break;
    }
  }
}

// Every row through the walk of one tree and the program of an equal tree.
int CompareOverRows(const std::string& text, TExpToken& walked, TExpToken& programmed,
                    TRecordTable& table, const std::vector<Row>& rows, TExpressionProgram& program) {
  int differences = 0;
  const TColumnCallback callback = table.Callback();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    table.Load(rows[r]);
    const test::CaughtError walkError = Caught(
        [&] { EvaluateExpression(&walked, nullptr, nullptr, callback, 0); });
    const TOutcome expected = Outcome(walked, walkError);
    const test::CaughtError programError = Caught(
        [&] { program.Evaluate(&table, nullptr, nullptr, callback, 0); });
    const TOutcome got = Outcome(programmed, programError);
    if (!(expected == got) && ++differences <= 3) {
      ADD_FAILURE() << text << " row " << r << ": walk " << Describe(expected) << ", program "
                    << Describe(got);
    }
  }
  return differences;
}

void CompareTrees(const std::string& text, std::unique_ptr<TExpToken> walked,
                  std::unique_ptr<TExpToken> programmed, const std::vector<Row>& rows) {
  TRecordTable table;
  TExpressionProgram program(*programmed, &table);
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      NextParameters(walked.get(), run);
      NextParameters(programmed.get(), run);
    }
    CompareOverRows(text + " (run " + std::to_string(run) + ")", *walked, *programmed, table, rows,
                    program);
  }
}

TEST(ExpProgramTest, GivesTheWalksValuesAndErrors) {
  const std::vector<Row> rows = MakeRows();
  int compiled = 0;
  for (const char* text : kExpressions) {
    auto walked = Verified(text);
    auto programmed = Verified(text);
    if (!walked || !programmed) continue;
    ++compiled;
    CompareTrees(text, std::move(walked), std::move(programmed), rows);
  }
  // Nearly every expression of the table is one the filter language takes.
  EXPECT_GE(compiled, int(std::size(kExpressions)) - 12);
}

TEST(ExpProgramTest, GivesThePreparedWalksValuesAndErrors) {
  const std::vector<Row> rows = MakeRows();
  TRecordTable reader;
  int compiled = 0;
  for (const char* text : kExpressions) {
    auto tree = Verified(text);
    if (!tree || tree->DataType != kTypeBoolean) continue;
    auto prepare = [&] {
      std::unique_ptr<TExpToken> prepared;
      Caught([&] {
        prepared = PrepareExpression(tree.get(), nullptr, reader.Callback(), 0, false, false);
      });
      return prepared;
    };
    auto walked = prepare();
    auto programmed = prepare();
    if (!walked || !programmed) continue;
    ++compiled;
    CompareTrees(std::string(text) + " prepared", std::move(walked), std::move(programmed), rows);
  }
  EXPECT_GE(compiled, 60);
}

// The program takes the common conditions itself, reading their columns in place.
TEST(ExpProgramTest, TakesCommonConditionsWithoutTheWalk) {
  const struct {
    const char* Text;
    std::size_t Walked;
    int Placed;
  } cases[] = {
      {"QTY * 2 - SMALL > 1474000", 0, 2},
      {"NAME LIKE '%ab%'", 0, 1},
      {"QTY BETWEEN 1 AND 10 AND NOT ACTIVE", 0, 2},
      {"RATE / QTY >= 1.5 OR BIG IN (1, 2)", 0, 3},
      {"UPPER(NAME) = 'ABC' AND QTY > 1", 1, 1},
      {"AMOUNT > 1", 1, 0},
  };
  for (const auto& c : cases) {
    auto tree = Verified(c.Text);
    ASSERT_TRUE(tree) << c.Text;
    TRecordTable table;
    TExpressionProgram program(*tree, &table);
    EXPECT_EQ(program.WalkedNodes(), c.Walked) << c.Text;
    EXPECT_EQ(table.Placed, c.Placed) << c.Text;
    EXPECT_GT(program.OwnSteps(), 0u) << c.Text;
  }
}

// Without a place for its columns the program reads them all through the callback.
TEST(ExpProgramTest, WithoutImagesReadsThroughTheCallback) {
  const std::vector<Row> rows = MakeRows();
  for (const char* text : {"QTY * 2 - SMALL > 1474000", "NAME LIKE '%ab%'", "BIG MOD QTY"}) {
    auto walked = Verified(text);
    auto programmed = Verified(text);
    ASSERT_TRUE(walked && programmed) << text;
    TRecordTable table;
    TExpressionProgram program(*programmed, nullptr);
    EXPECT_EQ(table.Placed, 0) << text;
    const TColumnCallback callback = table.Callback();
    for (const Row& row : rows) {
      table.Load(row);
      const auto e1 = Caught(
          [&] { EvaluateExpression(walked.get(), nullptr, nullptr, callback, 0); });
      const auto e2 = Caught(
          [&] { program.Evaluate(nullptr, nullptr, nullptr, callback, 0); });
      EXPECT_EQ(Outcome(*walked, e1), Outcome(*programmed, e2)) << text;
    }
  }
}

// A root that is assigned anew drops the program made for it.
TEST(ExpProgramTest, AssignedRootDropsItsProgram) {
  auto tree = Verified("QTY > 1");
  ASSERT_TRUE(tree);
  tree->Program = std::make_unique<TExpressionProgram>(*tree, nullptr);
  auto other = Verified("QTY < 1");
  tree->Assign(*other);
  EXPECT_EQ(tree->Program, nullptr);
}

// A condition answered without its root's token (whole numbers compared, a text column
// LIKE a constant): the answer is the walk's over every row, through wrapping
// arithmetic, remainders by 0 and -1, NULLs of columns and constants, texts that fill
// their field and escapes, while the constants change between evaluations of the same
// program (values, NULL, and a type the program was not laid out for, which it leaves
// to Evaluate).
TEST(ExpProgramTest, ConditionsAnsweredInPlaceAreTheWalks) {
  const char* const texts[] = {
      "QTY * 2 - SMALL > 1474000", "BIG * 3 - QTY * QTY >= SMALL", "QTY + 2147483647 < QTY",
      "BIG - 1 > BIG + 1", "(QTY - BIG) * -1 < W", "QTY * 3 MOD 7 = SMALL MOD 7",
      "BIG MOD 0 = 1", "QTY MOD -1 = 0", "BIG MOD -1 <> 0", "2 * QTY - SMALL > 10",
      "1474000 < QTY * 2 - SMALL", "SMALL - QTY * 3 <= BIG", "W * 2 + SMALL * 3 <> QTY",
      "NULL - QTY < BIG", "QTY = NULL", "W * W * W > 5", "SMALL * SMALL * SMALL * SMALL >= 0",
      "QTY * QTY + QTY > QTY", "(W + 1) * 65536 <> 0", "BIG * BIG = 1", "QTY = 5",
      "SMALL <> W", "-1 >= W - 65536",
      "NAME LIKE '%ab%'", "NAME NOT LIKE '%b'", "NAME LIKE 'a!%b' ESCAPE '!'",
      "NOTES LIKE '%ab%'", "NAME NOT LIKE 'x%'", "NAME LIKE 'abcdefghijklmnopqrab'",
      "NAME LIKE '%rab'", "CODE NOT LIKE '%'", "NAME LIKE 'A_'", "NAME LIKE CODE",
  };
  const std::vector<Row> rows = MakeRows();
  int inPlace = 0;
  for (const char* text : texts) {
    auto walked = Verified(text);
    auto programmed = Verified(text);
    ASSERT_TRUE(walked && programmed) << text;
    TRecordTable table;
    TExpressionProgram program(*programmed, &table);
    const TColumnCallback callback = table.Callback();
    for (int run = 0; run < 3; ++run) {
      if (run > 0) {
        NextParameters(walked.get(), run);
        NextParameters(programmed.get(), run);
      }
      int answered = 0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        table.Load(rows[r]);
        const auto walkError =
            Caught([&] { EvaluateExpression(walked.get(), nullptr, nullptr, callback, 0); });
        const bool expected = walked->IsNull == 0 && GetI16(walked->Value()) != 0;
        bool truth = !expected;
        if (program.TestInPlace(&table, 0, truth)) {
          ++answered;
          EXPECT_FALSE(walkError.Raised) << text << " run " << run << " row " << r;
          EXPECT_EQ(truth, expected) << text << " run " << run << " row " << r;
          continue;
        }
        const auto programError =
            Caught([&] { program.Evaluate(&table, nullptr, nullptr, callback, 0); });
        EXPECT_EQ(Outcome(*programmed, programError), Outcome(*walked, walkError))
            << text << " run " << run << " row " << r;
      }
      // A program laid out for whole numbers answers every row itself, until a constant
      // turns into a float.
      EXPECT_TRUE(answered == 0 || answered == int(rows.size())) << text << " run " << run;
      if (run == 0 && answered > 0) ++inPlace;
      if (run == 2 && std::string(text).find_first_of("0123456789") != std::string::npos) {
        EXPECT_EQ(answered, 0) << text;
      }
    }
  }
  EXPECT_GE(inPlace, 25);
}

}  // namespace
}  // namespace vizara
