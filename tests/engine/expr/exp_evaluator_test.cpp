/*
 * Checks the expression evaluator by its results: most tests compile a short expression, evaluate
 * it over a row of named cells and compare the root's value, written as tagged text such as i5,
 * f3.5 or NULL. Cells missing from the row read as NULL, so an empty row is the usual way to get
 * NULL operands. Where text is not enough, a test keeps the compiled tree, changes its tokens or
 * reads the raw value bytes, and evaluates it again. Other tests build tokens by hand or call the
 * comparison and conversion routines directly. Clock, random source, source table, sub-query and
 * custom function hooks are replaced by fakes, which have to be in place before the evaluation
 * that uses them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/convert_error.h"
#include "engine/core/data_engine.h"
#include "engine/core/date_time.h"
#include "engine/expr/exp_evaluator.h"
#include "tests/engine/expr/exp_eval_support.h"

namespace vizara {
namespace {

using test::Cell;
using test::Eval;
using test::Row;

// Day number of a calendar date.
int32_t Day(int y, int m, int d) {
  // The encoded date counts days from another origin than the engine's dates do, so kDateDelta is
  // added to get the number a date cell holds. The clock test subtracts the same constant to go
  // the other way. EXPECT_TRUE reports a date that cannot be encoded but does not stop the test.
  TDateTime value = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, value));
  return static_cast<int32_t>(value) + kDateDelta;
}

// Expected is in the notation of test::ValueText, so it pins the result type as well as the value:
// i5 and L5 are the same number in different types, and a mismatch in either fails the case.
struct Case {
  const char* Text;
  const char* Expected;
};

// Every operator with NULL operands: QTY, BIG, SMALL, NAME and ACTIVE are NULL.
TEST(ExpEvaluatorTest, NullRulesOverEveryOperator) {
  // An empty row is enough: FillColumn reads a column it does not find in the row as NULL.
  const Row nulls;
  // Only QTY has a value here, which separates a NULL in the list from a NULL on the left side.
  const Row five{{"QTY", Cell::I(5)}};
  const Case withNulls[] = {
      // = <> and ordering of two NULLs.
      {"QTY = BIG", "T"},      {"QTY <> BIG", "F"},      {"QTY >= BIG", "T"},
      {"QTY <= BIG", "T"},     {"QTY > BIG", "F"},       {"QTY < BIG", "F"},
      {"NULL = NULL", "T"},    {"NULL <> NULL", "F"},    {"NULL >= NULL", "T"},
      {"NULL > NULL", "F"},
      // One NULL.
      {"QTY = 5", "F"},        {"QTY <> 5", "T"},        {"QTY >= 5", "F"},
      {"QTY <= 5", "F"},       {"QTY > 5", "F"},         {"QTY < 5", "F"},
      {"5 = QTY", "F"},        {"5 <> QTY", "T"},        {"5 <= QTY", "F"},
      {"5 = NULL", "F"},       {"5 <> NULL", "T"},       {"5 <= NULL", "F"},
      // Strings: a NULL orders as the empty text.
      {"NAME > 'a'", "F"},     {"'a' > NAME", "T"},      {"NAME = 'a'", "F"},
      {"NAME <> 'a'", "T"},    {"NAME < 'a'", "T"},      {"NAME = ''", "T"},
      // AND, OR, NOT.
      {"NOT ACTIVE", "T"},     {"TRUE AND ACTIVE", "F"}, {"ACTIVE AND TRUE", "F"},
      {"ACTIVE OR TRUE", "T"}, {"ACTIVE OR FALSE", "F"}, {"NOT (QTY = 5)", "T"},
      // IN and NOT IN.
      {"3 IN (1, NULL, 3)", "T"},   {"QTY IN (1, 2)", "F"}, {"QTY NOT IN (1, 2)", "T"},
      {"QTY IN (NULL)", "T"},       {"QTY IN (1, NULL)", "T"}, {"QTY NOT IN (NULL, 1)", "F"},
      // BETWEEN.
      {"5 BETWEEN 1 AND NULL", "F"},      {"QTY BETWEEN BIG AND SMALL", "T"},
      {"QTY BETWEEN 1 AND 10", "F"},      {"QTY NOT BETWEEN 1 AND 10", "T"},
      {"NAME BETWEEN NULL AND 'b'", "T"},
      // LIKE.
      {"NAME LIKE 'a%'", "F"},  {"NAME NOT LIKE 'a%'", "T"}, {"'abc' LIKE NAME", "F"},
      // Arithmetic: NULL in, NULL out; concatenation treats NULL as empty.
      {"QTY + 1", "NULL"},      {"QTY - 1", "NULL"},  {"QTY * 2", "NULL"},
      {"QTY / 2", "NULL"},      {"QTY MOD 2", "NULL"}, {"-QTY", "NULL"},
      {"1 + QTY", "NULL"},      {"RATE * 2", "NULL"},  {"BORN + 1", "NULL"},
      {"NAME + 'x'", "'x'"},    {"'ab' + NAME", "'ab'"},
  };
  for (const Case& c : withNulls) EXPECT_EQ(Eval(c.Text, nulls), c.Expected) << c.Text;
  EXPECT_EQ(Eval("QTY = 5", five), "T");
  EXPECT_EQ(Eval("QTY IN (1, NULL, 5)", five), "T");
  // The counterpart of the table above: NULL IN (NULL) is true because two NULLs are equal, but 5
  // matches no NULL. The answer is a plain F or T, not NULL as in standard SQL.
  EXPECT_EQ(Eval("QTY IN (NULL)", five), "F");
  EXPECT_EQ(Eval("QTY NOT IN (NULL)", five), "T");
}

TEST(ExpEvaluatorTest, NullConcatenationIsEmptyTextNotNull) {
  auto tree = test::Compile("NAME + CODE");
  ASSERT_TRUE(tree);
  test::Evaluate(tree.get());
  // The flag and the text are checked apart, because code that reads only one of them would
  // otherwise not notice a result that is empty but also marked NULL.
  EXPECT_EQ(tree->IsNull, 0);
  EXPECT_EQ(tree->StringValue(), "");
}

// Pins the number rules: dividing two integers gives a float, MOD takes the sign of the left
// operand (-7 MOD 2 is -1, 7 MOD -2 is 1), and a zero divisor gives NULL instead of an error.
// Integer results wrap at 32 bits, so 65536 * 65536, which is 2 to the 32nd, leaves 0.
TEST(ExpEvaluatorTest, ArithmeticCases) {
  const Case cases[] = {
      {"7 / 2", "f3.5"},
      {"7 MOD -2", "i1"},
      {"-7 MOD 2", "i-1"},
      {"5 / 0", "NULL"},
      {"5 MOD 0", "NULL"},
      {"5.0 / 0.0", "NULL"},
      {"5.5 / 0", "NULL"},
      {"2147483647 + 1", "i-2147483648"},
      {"-2147483647 - 1", "i-2147483648"},
      {"65536 * 65536", "i0"},
      {"2 * 3 + 4", "i10"},
      {"1.5 + 2", "f3.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.Text), c.Expected) << c.Text;
  // The smallest integer MOD -1 needs its own case: the quotient 2147483648 does not fit in 32
  // bits, and the plain C++ % is undefined there and traps on common processors. The mathematical
  // remainder, 0, is expected. Subtracting 1 from the same value wraps to the largest integer.
  Row intMin{{"QTY", Cell::I(INT32_MIN)}};
  EXPECT_EQ(Eval("QTY MOD -1", intMin), "i0");
  EXPECT_EQ(Eval("QTY - 1", intMin), "i2147483647");
  // 64-bit wrap and INT64_MIN MOD -1.
  Row big{{"BIG", Cell::I(INT64_MAX)}};
  EXPECT_EQ(Eval("BIG + 1", big), "L-9223372036854775808");
  Row min{{"BIG", Cell::I(INT64_MIN)}};
  EXPECT_EQ(Eval("BIG MOD -1", min), "L0");
  EXPECT_EQ(Eval("BIG / 0", min), "NULL");
}

// Unlike division by zero, a float result beyond the range of a double (about 1.8e308) raises
// EMathError. It is tried once with constants and once with a column, 1e308 + 1e308. Compiling
// happens outside EXPECT_THROW, so the error has to come from evaluation.
TEST(ExpEvaluatorTest, FloatOverflowRaises) {
  auto tree = test::Compile("1e308 * 10");
  ASSERT_TRUE(tree);
  EXPECT_THROW(test::Evaluate(tree.get()), EMathError);
  Row rate{{"RATE", Cell::F(1e308)}};
  auto column = test::Compile("RATE + RATE");
  ASSERT_TRUE(column);
  EXPECT_THROW(test::Evaluate(column.get(), rate), EMathError);
}

// BCD cells and the c results count ten-thousandths: 12500 is 1.25. The number of places kept
// depends on the Scale of the tokens, so several cases change Scale between compiling and
// evaluating.
TEST(ExpEvaluatorTest, BcdArithmetic) {
  // AMOUNT is a BCD of scale 2.
  Row amount{{"AMOUNT", Cell::I(12500)}};  // 1.25
  EXPECT_EQ(Eval("AMOUNT * 3", amount), "c37500");
  Row one{{"AMOUNT", Cell::I(10000)}};  // 1.00
  auto tree = test::Compile("AMOUNT / 3");
  ASSERT_TRUE(tree);
  tree->Scale = 4;  // keep every digit of the quotient
  // FillColumn builds the BCD with the column's own Scale, so the operand's scale is raised along
  // with the root's. 1.00 / 3 then gives 0.3333, where scale 2 gives 0.33.
  tree->Left->Scale = 4;
  test::Evaluate(tree.get(), one);
  EXPECT_EQ(test::ValueText(*tree), "c3333");
  // Stored with the operand's scale 2 the quotient keeps two places.
  EXPECT_EQ(Eval("AMOUNT / 3", one), "c3300");
  Row three{{"AMOUNT", Cell::I(30000)}};
  auto quotient = test::Compile("2 / AMOUNT");
  ASSERT_TRUE(quotient);
  // Here the BCD operand stands on the right, so its scale is the one raised. 2 / 3 is 0.66666...,
  // and the expected 0.6667 shows that the last place is rounded; 0.3333 above could not tell
  // rounding from cutting.
  quotient->Right->Scale = 4;
  test::Evaluate(quotient.get(), three);
  EXPECT_EQ(test::ValueText(*quotient), "c6667");
  EXPECT_EQ(Eval("AMOUNT / 0", one), "NULL");
  EXPECT_EQ(Eval("AMOUNT + 1", one), "c20000");
  EXPECT_EQ(Eval("AMOUNT - AMOUNT", one), "c0");
  EXPECT_EQ(Eval("AMOUNT * AMOUNT", amount), "c15600");  // 1.5625 at scale 2
  // A float operand turns the whole product into a float, so 0.625 keeps its third place even
  // though AMOUNT has scale 2.
  EXPECT_EQ(Eval("AMOUNT * 0.5", amount), "f0.625");
  EXPECT_EQ(Eval("AMOUNT = 1.25", amount), "T");
  EXPECT_EQ(Eval("AMOUNT > 1", amount), "T");
  EXPECT_EQ(Eval("-AMOUNT", amount), "c-12500");
  // A BCD meets a float as the float it converts to: the float 0.01 lies a little above
  // a hundredth, and still equals the DECIMAL 0.01; a float near zero is no zero.
  Row cent{{"AMOUNT", Cell::I(100)}};
  EXPECT_EQ(Eval("AMOUNT = 0.01", cent), "T");
  EXPECT_EQ(Eval("0.01 = AMOUNT", cent), "T");
  EXPECT_EQ(Eval("AMOUNT <= 0.01", cent), "T");
  EXPECT_EQ(Eval("AMOUNT > 0.01", cent), "F");
  // The float must not be cut to the column's two places first: 0.0151 would become 0.01 and the
  // comparison would turn false. The 99999999.991 case below guards the same rule for a large
  // amount.
  EXPECT_EQ(Eval("AMOUNT < 0.0151", cent), "T");
  Row zero{{"AMOUNT", Cell::I(0)}};
  EXPECT_EQ(Eval("AMOUNT = 1.5e-300", zero), "F");
  EXPECT_EQ(Eval("AMOUNT < 1.5e-300", zero), "T");
  EXPECT_EQ(Eval("AMOUNT = -0.0", zero), "T");
  Row large{{"AMOUNT", Cell::I(999999999900)}};  // 99999999.99
  EXPECT_EQ(Eval("AMOUNT = 99999999.99", large), "T");
  EXPECT_EQ(Eval("AMOUNT < 99999999.991", large), "T");
  // 1e300 is far outside what a 64-bit count of ten-thousandths can hold, so these two cases fail
  // if the float is converted to a currency count before the comparison.
  EXPECT_EQ(Eval("AMOUNT < 1e300", large), "T");
  EXPECT_EQ(Eval("AMOUNT > -1e300", large), "T");
}

TEST(ExpEvaluatorTest, DateTimeArithmetic) {
  // Dates are day numbers, times are milliseconds of the day, and timestamps are milliseconds in a
  // float: the day number times 86400000 plus the time. STAMP is thus five seconds past the
  // midnight of BORN, and AT is one o'clock.
  const int32_t day = Day(2020, 2, 28);
  Row row{{"BORN", Cell::I(day)},
          {"AT", Cell::I(3600000)},
          {"STAMP", Cell::F(static_cast<double>(day) * 86400000.0 + 5000)}};
  EXPECT_EQ(Eval("BORN + 1", row), "d" + std::to_string(day + 1));
  EXPECT_EQ(Eval("1 + BORN", row), "d" + std::to_string(day + 1));
  EXPECT_EQ(Eval("BORN - 1", row), "d" + std::to_string(day - 1));
  // The difference of two dates or two times is a plain integer, not a date or time. With a
  // timestamp on the left the difference is a float in milliseconds: the date counts as its
  // midnight, so STAMP - BORN leaves 5000.
  EXPECT_EQ(Eval("BORN - BORN", row), "i0");
  EXPECT_EQ(Eval("AT + 1000", row), "t3601000");
  EXPECT_EQ(Eval("AT - AT", row), "i0");
  EXPECT_EQ(Eval("STAMP - STAMP", row), "f0");
  EXPECT_EQ(Eval("STAMP - BORN", row), "f5000");
  // The expected text is computed in 64-bit integers because std::to_string of a double would add
  // six decimals, while ValueText prints a whole float without any.
  EXPECT_EQ(Eval("STAMP - AT", row), "f" + std::to_string(static_cast<int64_t>(day) * 86400000 + 5000 - 3600000));
  EXPECT_EQ(Eval("STAMP + 1", row), "ts" + std::to_string(static_cast<int64_t>(day) * 86400000 + 5001));
  EXPECT_EQ(Eval("BORN = STAMP", row), "F");
  EXPECT_EQ(Eval("BORN < STAMP", row), "T");
  Row stamps{{"STAMP", Cell::F(static_cast<double>(day) * 86400000.0 + 5000)},
             {"BORN", Cell::I(day)}};
  auto tree = test::Compile("STAMP - STAMP");
  ASSERT_TRUE(tree);
  test::Evaluate(tree.get(), stamps);
  EXPECT_EQ(tree->DataType, kTypeFloat);
  // A date before day 1 cannot meet a timestamp.
  Row early{{"BORN", Cell::I(0)}, {"STAMP", Cell::F(1000)}};
  auto compare = test::Compile("BORN < STAMP");
  ASSERT_TRUE(compare);
  // As plain numbers 0 < 1000 would simply be true. The exception shows that the date is converted
  // to a timestamp first and that day 0 is rejected on the way.
  EXPECT_THROW(test::Evaluate(compare.get(), early), EConvertError);
}

TEST(ExpEvaluatorTest, ComparisonPairs) {
  // -1 and 65535 have the same low 16 bits, so a comparison that ignores the sign or works on raw
  // 16-bit patterns would call them equal. The other cells repeat 65535 so that different numeric
  // types meet at the same value.
  Row row{{"SMALL", Cell::I(-1)}, {"W", Cell::I(65535)}, {"QTY", Cell::I(65535)},
          {"BIG", Cell::I(65535)}, {"RATE", Cell::F(65535.0)}, {"ACTIVE", Cell::I(1)},
          {"NAME", Cell::S("abc")}, {"CODE", Cell::S("abd")}};
  EXPECT_EQ(Eval("W = QTY", row), "T");
  EXPECT_EQ(Eval("SMALL < W", row), "T");
  EXPECT_EQ(Eval("BIG = RATE", row), "T");
  EXPECT_EQ(Eval("RATE >= QTY", row), "T");
  EXPECT_EQ(Eval("ACTIVE = TRUE", row), "T");
  EXPECT_EQ(Eval("NAME < CODE", row), "T");
  EXPECT_EQ(Eval("NAME >= CODE", row), "F");
  EXPECT_EQ(Eval("NAME = 'abc'", row), "T");
  EXPECT_EQ(Eval("NAME <> 'abc'", row), "F");
}

// Calls the string comparison without a tree. The second argument is the number of characters to
// compare, and the third makes the comparison ignore case when it is 1.
TEST(ExpEvaluatorTest, PreparedStringEquality) {
  TExpToken left, right, result;
  left.DataType = right.DataType = kTypeString;
  left.SetStringValue("ABCdef");
  right.SetStringValue("abc");
  result.DataType = kTypeBoolean;
  // A boolean is stored as a 16-bit integer, so the result token needs two bytes before the
  // comparison writes to it.
  result.SetDataSize(2);
  // Only the first three characters count: ABC and abc are equal when case is ignored and, in the
  // next call, different when it is not.
  EvaluateStringEquality(kCodeEqual, 3, 1, left, right, result, 0);
  EXPECT_EQ(GetI16(result.Value()), 1);
  EvaluateStringEquality(kCodeEqual, 3, 0, left, right, result, 0);
  EXPECT_EQ(GetI16(result.Value()), 0);
  // A length of 0 means the whole texts, not an empty prefix. ABCdef and abc therefore differ and
  // <> is true; two empty prefixes would be equal and give 0.
  EvaluateStringEquality(kCodeNotEqual, 0, 1, left, right, result, 0);
  EXPECT_EQ(GetI16(result.Value()), 1);
  // The tokens still hold their different texts, so the expected 1 shows that the NULL flags are
  // tested before the characters.
  left.IsNull = 1;
  right.IsNull = 1;
  EvaluateStringEquality(kCodeEqual, 0, 0, left, right, result, 0);
  EXPECT_EQ(GetI16(result.Value()), 1);
}

// A compare length beyond both texts compares the whole texts and reads nothing past
// their terminators.
TEST(ExpEvaluatorTest, PreparedComparisonWithLongCompareLength) {
  TExpToken left, right, result;
  left.DataType = right.DataType = kTypeString;
  left.SetStringValue(std::string(3000, 'a'));
  right.SetStringValue(std::string(3000, 'a'));
  result.DataType = kTypeBoolean;
  result.SetDataSize(2);
  EvaluateStringEquality(kCodeEqual, INT32_MAX, 0, left, right, result, 0);
  EXPECT_EQ(GetI16(result.Value()), 1);
  EvaluateStringEquality(kCodeEqual, INT32_MAX, 1, left, right, result, 0);
  EXPECT_EQ(GetI16(result.Value()), 1);
  // With 5000 as the limit the shorter text ends first, and the difference in length makes the
  // texts unequal. With a limit of 2 both prefixes are aa and the rest is not looked at.
  right.SetStringValue("aa");
  EvaluateStringEquality(kCodeEqual, 5000, 0, left, right, result, 0);
  EXPECT_EQ(GetI16(result.Value()), 0);
  EvaluateStringEquality(kCodeEqual, 2, 0, left, right, result, 0);
  EXPECT_EQ(GetI16(result.Value()), 1);
}

// Converts raw values between types. Numbers outside the target's range stop at its nearest limit
// instead of wrapping: 40000 becomes 32767 as a small integer, and -5 becomes 0 as a word. The
// fourth argument is the scale, which matters for the BCD target.
TEST(ExpEvaluatorTest, ConvertTokenValueSaturates) {
  uint8_t source[34] = {};
  uint8_t dest[34] = {};
  PutI32(source, 40000);
  ConvertTokenValue(kTypeInteger, source, kTypeSmallInt, 0, dest);
  EXPECT_EQ(GetI16(dest), 32767);
  // Fractions are dropped toward zero: -1.9 gives -1, where rounding or flooring would give -2.
  PutF64(source, -1.9);
  ConvertTokenValue(kTypeFloat, source, kTypeInteger, 0, dest);
  EXPECT_EQ(GetI32(dest), -1);
  PutI16(source, -5);
  ConvertTokenValue(kTypeSmallInt, source, kTypeWord, 0, dest);
  EXPECT_EQ(GetU16(dest), 0);
  PutI64(source, 5000000000LL);
  ConvertTokenValue(kTypeLargeInt, source, kTypeInteger, 0, dest);
  EXPECT_EQ(GetI32(dest), 2147483647);
  // The word is written with PutU16: 40000 has its top bit set, and reading it as a signed value
  // would give -25536 instead of the upper limit.
  PutU16(source, 40000);
  ConvertTokenValue(kTypeWord, source, kTypeSmallInt, 0, dest);
  EXPECT_EQ(GetI16(dest), 32767);
  PutF64(source, 2.5);
  ConvertTokenValue(kTypeFloat, source, kTypeBCD, 2, dest);
  EXPECT_EQ(BCDValueToCurr(dest), 25000);
  PutI32(source, 7);
  ConvertTokenValue(kTypeInteger, source, kTypeFloat, 0, dest);
  EXPECT_EQ(GetF64(dest), 7.0);
  // Day 100 at noon. Converting to a date drops the half day, and converting the date back in the
  // next step gives the midnight of day 100, so the round trip loses the time.
  PutF64(source, 100.0 * 86400000.0 + 43200000.0);
  ConvertTokenValue(kTypeTimestamp, source, kTypeDate, 0, dest);
  EXPECT_EQ(GetI32(dest), 100);
  PutI32(source, 100);
  ConvertTokenValue(kTypeDate, source, kTypeTimestamp, 0, dest);
  EXPECT_EQ(GetF64(dest), 100.0 * 86400000.0);
  // A boolean is normalized to 1, so any code that compares the stored value with 1 also works for
  // a source of 3.
  PutI32(source, 3);
  ConvertTokenValue(kTypeInteger, source, kTypeBoolean, 0, dest);
  EXPECT_EQ(GetI16(dest), 1);
}

// The pattern must end in a wildcard and have no other unescaped wildcard before that final run.
// An escaped one counts as an ordinary character: a\%b% qualifies, while a\% does not because its
// only percent sign is escaped.
TEST(ExpEvaluatorTest, MatchTrailingWildcard) {
  for (const char* yes : {"a%", "%", "%%", "a\\%b%", "a%%"}) {
    EXPECT_TRUE(MatchTrailingWildcard(yes, '%', '\\')) << yes;
  }
  for (const char* no : {"%a", "a%b", "a\\%", "\\%", "", "abc"}) {
    EXPECT_FALSE(MatchTrailingWildcard(no, '%', '\\')) << no;
  }
  // The wildcard is a parameter, so the same rules are repeated with an asterisk.
  for (const char* yes : {"abc*", "a**", "a\\*b*"}) EXPECT_TRUE(MatchTrailingWildcard(yes, '*', '\\')) << yes;
  for (const char* no : {"ab*c", "*a", "abc"}) EXPECT_FALSE(MatchTrailingWildcard(no, '*', '\\')) << no;
}

TEST(ExpEvaluatorTest, ShortCircuitLeavesRightUnevaluated) {
  int calls = 0;
  auto tree = test::Compile("(QTY = 1) AND (NAME = 'x')");
  ASSERT_TRUE(tree);
  // QTY = 1 is false for 2, which settles the AND. NAME = 'x' would be true, so the result alone
  // could not show whether the right side was skipped; the number of column reads does.
  Row row{{"QTY", Cell::I(2)}, {"NAME", Cell::S("x")}};
  TColumnCallback counting = [&](IExpressionOwner*, void* record, TExpToken& column) {
    ++calls;
    test::FillColumn(*static_cast<const Row*>(record), column);
  };
  // Called directly because test::Evaluate supplies its own callback. The row travels as an
  // untyped pointer, and the callback casts it back to the same type.
  EvaluateExpression(tree.get(), &row, nullptr, counting, 0);
  EXPECT_EQ(test::ValueText(*tree), "F");
  EXPECT_EQ(calls, 1);
}

TEST(ExpEvaluatorTest, ColumnWithoutCallbackRaises) {
  auto tree = test::Compile("QTY + 1");
  ASSERT_TRUE(tree);
  // The empty braces pass a callback with no target. The evaluator has to test for that and raise
  // its own error with the column's name in it, since calling an empty std::function throws
  // std::bad_function_call.
  auto caught = test::CatchEngineError([&] { EvaluateExpression(tree.get(), nullptr, nullptr, {}, 0); });
  EXPECT_TRUE(caught.Raised);
  EXPECT_EQ(caught.Code, VIZARA_SQLPARSE);
  EXPECT_EQ(caught.Message, "Internal error: Column \"QTY\" specified illegally");
}

TEST(ExpEvaluatorTest, StringFunctions) {
  // Most functions that end up with no characters give NULL, as LEFT with 0, REPEAT with 0 and
  // TRIM of all stars do, but CONCAT of NULLs gives an empty text. Positions count from 1, and a
  // start of 0 acts as 1. OCCURS does not count overlaps, so aa is found twice in aaaa, not three
  // times, and REPLACE does not search the text it has just inserted.
  const Case cases[] = {
      {"SUBSTRING('abcdef' FROM 0 FOR 2)", "'ab'"},
      {"SUBSTRING('abc' FROM 5)", "NULL"},
      {"SUBSTRING('abcdef' FROM 3)", "'cdef'"},
      {"SUBSTRING('abc' FROM 2 FOR -1)", "NULL"},
      {"LEFT('abc', 5)", "'abc'"},
      {"RIGHT('abc', 2)", "'bc'"},
      {"RIGHT('abc', 10)", "'abc'"},
      {"LEFT('abc', 0)", "NULL"},
      {"LEFT('abc', -3)", "NULL"},
      {"REPEAT('ab', 3)", "'ababab'"},
      {"REPEAT('ab', 0)", "NULL"},
      {"POSITION('c' IN 'abcabc')", "i3"},
      {"POSITION('x' IN NULL)", "i0"},
      {"POSITION('' IN 'abc')", "i0"},
      {"OCCURS('aa' IN 'aaaa')", "i2"},
      {"LENGTH(NULL)", "i0"},
      {"LENGTH('abcd')", "i4"},
      {"REPLACE('a' WITH 'bb' IN 'banana')", "'bbbnbbnbb'"},
      {"REPLACE('a' WITH 'a' IN 'banana')", "'banana'"},
      {"TRIM(BOTH '*' FROM '**x**')", "'x'"},
      {"TRIM(LEADING '*' FROM '**x**')", "'x**'"},
      {"TRIM(TRAILING '*' FROM '**x**')", "'**x'"},
      {"TRIM(BOTH '*' FROM '***')", "NULL"},
      {"UPPER(NULL)", "NULL"},
      {"UPPER('abc')", "'ABC'"},
      {"LOWER('ABC')", "'abc'"},
      {"CONCAT(NAME, CODE)", "''"},
      {"CONCAT('ab', 'cd')", "'abcd'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.Text), c.Expected) << c.Text;
  auto concat = test::Compile("CONCAT(NULL, NULL)");
  ASSERT_TRUE(concat);
  test::Evaluate(concat.get());
  EXPECT_EQ(concat->IsNull, 0);
  EXPECT_EQ(concat->StringValue(), "");
  auto left = test::Compile("LEFT('abc', 5)");
  ASSERT_TRUE(left);
  test::Evaluate(left.get());
  // The length asked for exceeds the text, yet the size must still cover the three characters and
  // their terminator.
  EXPECT_GE(left->DataSize, 4);
}

TEST(ExpEvaluatorTest, RepeatIsCapped) {
  // Eight characters repeated 2147483647 times would take about 17 GB, and the length computed in
  // 32 bits would wrap to -8. The request must end in an engine error rather than an allocation.
  auto tree = test::Compile("REPEAT('abcdefgh', 2147483647)");
  ASSERT_TRUE(tree);
  auto caught = test::CatchEngineError([&] { test::Evaluate(tree.get()); });
  EXPECT_TRUE(caught.Raised);
}

TEST(ExpEvaluatorTest, CastAndExtract) {
  // A Sunday counts as day 7 of the week, and 2024 is a leap year: the first five months have 152
  // days, so 2 June is day 154.
  const int32_t sunday = Day(2024, 6, 2);
  // AT is 13:14:15.016 in milliseconds. STAMP is two o'clock on 1 January 2010, a Friday that by
  // ISO rules still belongs to week 53 of 2009, so WEEK must not simply start at 1 with the year.
  Row row{{"BORN", Cell::I(sunday)}, {"AT", Cell::I(((13 * 60 + 14) * 60 + 15) * 1000 + 16)},
          {"STAMP", Cell::F(static_cast<double>(Day(2010, 1, 1)) * 86400000.0 + 7200000.0)}};
  // A text that is not wholly a number casts to NULL rather than to its leading digits, and a cast
  // to a short VARCHAR cuts the text. A part the type does not have, such as the hour of a date or
  // the year of a time, is 0, while any part of NULL is NULL.
  const Case cases[] = {
      {"CAST('12x' AS INTEGER)", "NULL"},
      {"CAST('12' AS INTEGER)", "i12"},
      {"CAST(3.99 AS INTEGER)", "i3"},
      {"CAST(NULL AS INTEGER)", "NULL"},
      {"CAST(12 AS VARCHAR(10))", "'12'"},
      {"CAST(BORN AS VARCHAR(5))", "'2024-'"},
      {"EXTRACT(HOUR FROM BORN)", "i0"},
      {"EXTRACT(DAYOFWEEK FROM BORN)", "i7"},
      {"EXTRACT(YEAR FROM BORN)", "i2024"},
      {"EXTRACT(MONTH FROM BORN)", "i6"},
      {"EXTRACT(DAY FROM BORN)", "i2"},
      {"EXTRACT(DAYOFYEAR FROM BORN)", "i154"},
      {"EXTRACT(HOUR FROM AT)", "i13"},
      {"EXTRACT(MINUTE FROM AT)", "i14"},
      {"EXTRACT(SECOND FROM AT)", "i15"},
      {"EXTRACT(MSECOND FROM AT)", "i16"},
      {"EXTRACT(YEAR FROM AT)", "i0"},
      {"EXTRACT(WEEK FROM STAMP)", "i53"},
      {"EXTRACT(HOUR FROM STAMP)", "i2"},
      {"EXTRACT(YEAR FROM NULL)", "NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.Text, row), c.Expected) << c.Text;
}

// A NULL condition takes the else branch, and a CASE with no matching branch and no ELSE is NULL.
// NULLIF gives NULL for equal arguments, which includes two NULLs.
TEST(ExpEvaluatorTest, ConditionalFunctions) {
  const Case cases[] = {
      {"IF(NULL, 1, 2)", "i2"},
      {"IF(TRUE, 1, 2)", "i1"},
      {"COALESCE(NULL, QTY)", "NULL"},
      {"COALESCE(NULL, 3, 4)", "i3"},
      {"NULLIF(3, 3)", "NULL"},
      {"NULLIF(3, 4)", "i3"},
      {"NULLIF(QTY, BIG)", "NULL"},
      {"NULLIF(QTY, 1)", "NULL"},
      // The value comes in the type of the larger argument, as the operators read it.
      {"NULLIF(22, 5000000000)", "L22"},
      {"-NULLIF(22, 5000000000)", "L-22"},
      {"NULLIF(3, 2.5) + 1", "f4"},
      {"IFNULL(NULL, 1, 2)", "i1"},
      {"CASE WHEN 1 = 2 THEN 5 END", "NULL"},
      {"CASE WHEN 1 = 2 THEN 5 ELSE 6 END", "i6"},
      {"CASE WHEN 1 = 1 THEN 5 ELSE 6 END", "i5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.Text), c.Expected) << c.Text;
  // A condition tests its whole integer: 65536 is true.
  Row row{{"QTY", Cell::I(65536)}};
  auto tree = test::Compile("IF(QTY = QTY, 1, 2)");
  ASSERT_TRUE(tree);
  TExpToken* condition = tree->GetArgument(0);
  ASSERT_NE(condition, nullptr);
  // The comparison is turned into an integer constant in place, and its operands are released so
  // that only the stored value is left. The low 16 bits of 65536 are all zero, so reading the
  // condition as a 16-bit boolean would give false and the result i2.
  condition->Kind = kKindConstant;
  condition->Left.reset();
  condition->Right.reset();
  condition->DataType = kTypeInteger;
  condition->SetInt32Value(65536);
  test::Evaluate(tree.get(), row);
  EXPECT_EQ(test::ValueText(*tree), "i1");
}

TEST(ExpEvaluatorTest, NumericFunctions) {
  Row row{{"SMALL", Cell::I(-32768)}, {"QTY", Cell::I(-5)}, {"AMOUNT", Cell::I(-12345)}};
  // ROUND moves halves away from zero. Arguments outside a function's domain, and the overflow of
  // EXP(1000), give NULL. ABS(SMALL) stays -32768 because 32768 does not fit in 16 bits, and
  // AMOUNT is cut to its scale of 2 when the cell is filled, so -1.2345 comes out as 1.23.
  const Case cases[] = {
      {"ROUND(2.5)", "f3"},
      {"ROUND(-2.5)", "f-3"},
      {"TRUNCATE(2.789, 2)", "f2.7799999999999998"},
      {"ROUND(7)", "i7"},
      {"ROUND(2.345, 2)", "f2.3500000000000001"},
      {"ABS(SMALL)", "i-32768"},
      {"ABS(QTY)", "i5"},
      {"ABS(AMOUNT)", "c12300"},
      {"ABS(-2.5)", "f2.5"},
      {"SIGN(-3.5)", "i-1"},
      {"SIGN(0)", "i0"},
      {"LOG(0)", "NULL"},
      {"LOG(-1)", "NULL"},
      {"ACOS(2)", "NULL"},
      {"COT(0)", "NULL"},
      {"EXP(1000)", "NULL"},
      {"SQRT(4)", "f2"},
      {"POWER(2, 10)", "f1024"},
      {"PI()", "f3.1415926535897931"},
      {"MOD(7, 3)", "i1"},
      {"MOD(7, 0)", "NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.Text, row), c.Expected) << c.Text;
  // SQRT of a negative number is the exception to the NULL rule above: it raises EMathError, so it
  // cannot stand in the table.
  auto sqrt = test::Compile("SQRT(-1)");
  ASSERT_TRUE(sqrt);
  EXPECT_THROW(test::Evaluate(sqrt.get()), EMathError);
}

TEST(ExpEvaluatorTest, CeilingAndFloorUse64Bits) {
  // 5000000000.5 rounds up to a value beyond 32 bits, so the result is read as a 64-bit integer.
  // FLOOR of -2.5 must be -3; dropping the fraction would give -2.
  Row row{{"RATE", Cell::F(5e9 + 0.5)}, {"DISCOUNT", Cell::F(-2.5)}};
  auto ceiling = test::Compile("CEILING(RATE)");
  ASSERT_TRUE(ceiling);
  test::Evaluate(ceiling.get(), row);
  EXPECT_EQ(GetI64(ceiling->Value()), 5000000001LL);
  auto floor = test::Compile("FLOOR(DISCOUNT)");
  ASSERT_TRUE(floor);
  test::Evaluate(floor.get(), row);
  EXPECT_EQ(GetI64(floor->Value()), -3);
}

TEST(ExpEvaluatorTest, ClockAndRandomAreReplaceable) {
  const int32_t day = Day(2021, 3, 4);
  // The clock returns a date-time value with its own day origin, hence the subtraction of
  // kDateDelta. The added half day is noon, 43200000 milliseconds.
  const double now = static_cast<double>(day - kDateDelta) + 0.5;
  // Each setter returns the function it replaces. The replacements also affect evaluations outside
  // this test, so the old functions are kept and put back.
  TExpressionClock previousClock = SetExpressionClock([now] { return now; });
  TExpressionRandom previousRandom = SetExpressionRandom([] { return 0.75; });
  EXPECT_EQ(Eval("CURRENT_DATE"), "d" + std::to_string(day));
  EXPECT_EQ(Eval("CURRENT_TIME"), "t43200000");
  EXPECT_EQ(Eval("CURRENT_TIMESTAMP"),
            "ts" + std::to_string(static_cast<int64_t>(day) * 86400000 + 43200000));
  EXPECT_EQ(Eval("RAND()"), "f0.75");
  // RAND(10) scales the random number and drops the fraction: 0.75 gives 7.5 and then 7, where
  // rounding would give 8.
  EXPECT_EQ(Eval("RAND(10)"), "f7");
  // Restored before the loop below, which would otherwise see the fixed 0.75 a hundred times and
  // say nothing about the real generator.
  SetExpressionClock(previousClock);
  SetExpressionRandom(previousRandom);
  auto random = test::Compile("RAND()");
  ASSERT_TRUE(random);
  for (int i = 0; i < 100; ++i) {
    test::Evaluate(random.get());
    double value = GetF64(random->Value());
    EXPECT_GE(value, 0.0);
    EXPECT_LT(value, 1.0);
  }
  auto guid = test::Compile("CURRENT_GUID");
  ASSERT_TRUE(guid);
  test::Evaluate(guid.get());
  // 38 is the length of a GUID's 36 characters with hyphens plus two enclosing braces.
  EXPECT_EQ(guid->StringValue().size(), 38u);
}

// The source table services of the cursor, stood in for by the test.
class FakeSource : public ISourceTable, public ITextSearchSource, public IAutoIncSource {
 public:
  // A plain, case-sensitive substring test. The field number and the unnamed text are ignored, so
  // the test depends only on the two texts that reach it.
  bool TextSearch(int16_t, const std::string&, const std::string& search,
                  const std::string& text) override {
    return text.find(search) != std::string::npos;
  }
  int32_t TextOccurs(int16_t, const std::string&, const std::string&, const std::string&) override {
    return 4;
  }
  int32_t GetLastAutoIncValue() override { return 77; }
};

// A source table that offers neither text search nor an auto-increment value, for the case where a
// source is present but lacks the service asked for.
class BareSource : public ISourceTable {};

TEST(ExpEvaluatorTest, CursorServicesThroughInterfaces) {
  Row row{{"NAME", Cell::S("hello world")}};
  auto search = test::Compile("TEXTSEARCH('world' IN NAME)");
  ASSERT_TRUE(search);
  // Without a source table the search finds nothing.
  test::Evaluate(search.get(), row);
  EXPECT_EQ(test::ValueText(*search), "F");
  FakeSource source;
  // Argument 0 is the text to find, and argument 1 is the column searched, whose token carries the
  // source table. The same tree is evaluated three times, with only this pointer changed.
  search->GetArgument(1)->SourceTable = &source;
  test::Evaluate(search.get(), row);
  EXPECT_EQ(test::ValueText(*search), "T");
  BareSource bare;
  search->GetArgument(1)->SourceTable = &bare;
  // A source without text search raises an error, while no source at all merely gives F.
  EXPECT_TRUE(test::CatchEngineError([&] { test::Evaluate(search.get(), row); }).Raised);

  // Built by hand and evaluated without row or callback, as it reads no column. Here the source
  // belongs to the function token itself, not to an argument. Without one the value is 0.
  TExpToken lastAutoInc;
  lastAutoInc.Kind = kKindFunction;
  lastAutoInc.Code = kCodeLastAutoInc;
  lastAutoInc.DataType = kTypeInteger;
  lastAutoInc.SetDataSize(4);
  EvaluateExpression(&lastAutoInc, nullptr, nullptr, {}, 0);
  EXPECT_EQ(GetI32(lastAutoInc.Value()), 0);
  lastAutoInc.SourceTable = &source;
  EvaluateExpression(&lastAutoInc, nullptr, nullptr, {}, 0);
  EXPECT_EQ(GetI32(lastAutoInc.Value()), 77);
}

// The sub-query of IN (SELECT ...), stood in for by the test.
class FakeSubQuery : public IExpressionOwner, public ISubQueryFilter {
 public:
  // The evaluator gets from an operand's owner to the sub-query through this call, so one object
  // plays both roles. Count sets the result of the query, and Filtered records how often it was
  // asked to filter.
  ISubQueryFilter* AsSubQueryFilter() override { return this; }
  void FilterSubQuery(TExpToken&) override { ++Filtered; }
  int64_t GetRecordCount() override { return Count; }
  int Filtered = 0;
  int64_t Count = 0;
};

TEST(ExpEvaluatorTest, InSelectAsksTheSubQuery) {
  FakeSubQuery query;
  TExpToken node;
  node.Kind = kKindExtendedBinary;
  node.Code = kCodeInSelect;
  node.DataType = kTypeBoolean;
  node.SetDataSize(2);
  auto value = std::make_unique<TExpToken>();
  value->Kind = kKindConstant;
  auto operand = std::make_unique<TExpToken>();
  operand->Kind = kKindColumn;
  // The second operand has the kind of a column, but no callback is passed below. Reading it as an
  // ordinary column would raise an error, so it has to be reached through its owner.
  operand->Owner = &query;
  node.AddArgument(std::move(value));
  node.AddArgument(std::move(operand));
  EvaluateExpression(&node, nullptr, nullptr, {}, 0);
  EXPECT_EQ(GetI16(node.Value()), 0);
  // Only the record count decides: 0 records make IN false, 2 make it true, and NOT IN reverses
  // that for the same count.
  query.Count = 2;
  EvaluateExpression(&node, nullptr, nullptr, {}, 0);
  EXPECT_EQ(GetI16(node.Value()), 1);
  node.Code = kCodeNotInSelect;
  EvaluateExpression(&node, nullptr, nullptr, {}, 0);
  EXPECT_EQ(GetI16(node.Value()), 0);
  // The filter has to run again for each of the three evaluations; a remembered answer would be
  // wrong as soon as the value on the left changes.
  EXPECT_EQ(query.Filtered, 3);
}

TEST(ExpEvaluatorTest, CustomFunctionThroughTheEngineHook) {
  // The evaluation calls take no engine argument, so this object has to exist while the tree is
  // evaluated for its hooks to be found.
  TStandaloneEngine engine;
  TDataEngine* dataEngine = engine.GetDataEngine();
  // The load hook has to be set before LoadCustomFunctions is called. It declares a function of an
  // integer and a string that returns a boolean.
  dataEngine->SetOnLoadCustomFunctions([](std::vector<TCustomFunctionDescriptor>& list, int32_t) {
    TCustomFunctionDescriptor f;
    f.Name = "MYFN";
    f.ResultType = kTypeBoolean;
    f.ParamCount = 2;
    f.Params[0].DataType = kTypeInteger;
    f.Params[1].DataType = kTypeString;
    list.push_back(f);
  });
  dataEngine->LoadCustomFunctions();
  auto tree = test::Compile("MYFN(QTY, NAME)");
  ASSERT_TRUE(tree);
  Row row{{"QTY", Cell::I(42)}, {"NAME", Cell::S("ab  ")}};
  // Without the evaluation hook the result is NULL.
  test::Evaluate(tree.get(), row);
  EXPECT_EQ(tree->IsNull, 1);
  std::vector<FieldDescriptor> seen;
  std::vector<uint8_t> record;
  std::string calledName;
  dataEngine->SetOnCustomFunction([&](const std::string& name, int32_t count,
                                      const std::vector<FieldDescriptor>& params,
                                      const uint8_t* paramRecord, uint8_t, std::vector<uint8_t>& result,
                                      bool& hasResult) {
    calledName = name;
    seen = params;
    int32_t size = 0;
    // Each parameter takes its size plus one byte, for the flag in front of its value. The record
    // is copied here so that its layout can be checked after the hook has returned.
    for (const auto& p : params) size += p.Size + 1;
    record.assign(paramRecord, paramRecord + size);
    EXPECT_EQ(count, 2);
    // The result is handed back as raw bytes in the function's result type, here the two bytes of
    // a boolean, and counts only with hasResult set.
    result = {1, 0};
    hasResult = true;
  });
  test::Evaluate(tree.get(), row);
  EXPECT_EQ(calledName, "MYFN");
  EXPECT_EQ(test::ValueText(*tree), "T");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Name, "_QTY_1");
  EXPECT_EQ(seen[0].Offset, 0);
  // The integer's flag byte and four value bytes fill offsets 0 to 4, so the string's flag is at 5
  // and its text starts at 6. A flag of 1 marks a value that is not NULL.
  EXPECT_EQ(seen[1].Offset, 5);
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(GetI32(record.data() + 1), 42);
  EXPECT_EQ(record[5], 1);
  // The cell holds two trailing blanks, and the hook receives the text without them, ended by a
  // zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 6)), "ab");
  // A failing hook gives NULL.
  dataEngine->SetOnCustomFunction([](const std::string&, int32_t, const std::vector<FieldDescriptor>&,
                                     const uint8_t*, uint8_t, std::vector<uint8_t>&, bool&) {
    // The exception must not leave the evaluation. The tree still holds T from the previous run,
    // so the NULL flag has to be set anew rather than left as it was.
    throw std::runtime_error("boom");
  });
  test::Evaluate(tree.get(), row);
  EXPECT_EQ(tree->IsNull, 1);
}

TEST(ExpEvaluatorTest, CustomFunctionFromTheParsersCatalog) {
  // The engine declares no functions; the expression was parsed against a catalog of
  // its own, and evaluation finds the function there.
  TStandaloneEngine engine;
  auto tree = test::Compile("MYFN(QTY, NAME)");
  ASSERT_TRUE(tree);
  // -1 is no possible parameter count, so a hook that is never called cannot be mistaken for one
  // called without parameters.
  int32_t calledWith = -1;
  engine.GetDataEngine()->SetOnCustomFunction(
      [&](const std::string&, int32_t count, const std::vector<FieldDescriptor>&, const uint8_t*,
          uint8_t, std::vector<uint8_t>& result, bool& hasResult) {
        calledWith = count;
        result = {1, 0};
        hasResult = true;
      });
  Row row{{"QTY", Cell::I(1)}, {"NAME", Cell::S("x")}};
  test::Evaluate(tree.get(), row);
  EXPECT_EQ(calledWith, 2);
  EXPECT_EQ(test::ValueText(*tree), "T");
}

}  // namespace
}  // namespace vizara
