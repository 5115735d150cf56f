/*
 * Checks expression verification from source text to typed tree. The fixture parses a text, lets
 * the verifier work in place on the resulting tokens with fake columns and a fake function
 * catalog, and hands back the tree together with any engine error. The tests then read the tree's
 * shape, types, sizes, parents and source tables, or the message and column of the error. A parse
 * error counts as a test failure of its own, so it cannot pass for the verifier error a case
 * expects. Some static lookup and text helpers of the verifier are called directly, without a
 * tree.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_verifier.h"
#include "tests/engine/expr/expr_test_support.h"

namespace vizara {
namespace {

using test::CatchEngineError;
using test::Render;

// Passed instead of the default filter flags by the tests whose texts hold aggregates, COUNT(*), a
// ? parameter or a last-autoinc function.
constexpr ParseFlags kSqlFlags = kParseAggregates | kParseStar | kParsePredicates |
                                 kParseParameters | kParseQualifiedNames;

// Outcome of one run. Tree stays set when verification raises, but it may then be only partly
// typed, so tests check Error before they read types from it.
struct Verified {
  std::unique_ptr<TExpToken> Tree;
  test::CaughtError Error;
};

class ExpVerifierTest : public ::testing::Test {
 protected:
  // Parses and verifies one text. The defaults match a filter: makeConditions turns bare values
  // into comparisons with TRUE, and undetermined lets untyped parameters pass. Tests that look at
  // the root's own type or arguments pass false for makeConditions, since the rewrite would put an
  // "=" node on top.
  Verified Run(const std::string& text, bool makeConditions = true, bool undetermined = true,
               ParseFlags flags = kFilterParseFlags, IExpressionOwner* userData = nullptr) {
    Verified result;
    TExpressionParser parser(nullptr);
    parser.Functions = &Catalog;
    // The parser and the verifier get the same catalog, so a custom function such as MYFN that the
    // parser accepts is also known when its arguments are checked.
    result.Error = CatchEngineError([&] { result.Tree = parser.ParseFilter(text, flags); });
    // Returns before verification because Tree has no usable root after a failed parse, and
    // dereferencing it below would be undefined.
    if (result.Error.Raised) {
      ADD_FAILURE() << "parse failed: " << text << ": " << result.Error.Message;
      return result;
    }
    TExpressionVerifier verifier(nullptr);
    verifier.Functions = &Catalog;
    verifier.DatabaseName = "Db";
    verifier.TableName = "Items";
    // The owner given here is also what the verifier asks for autoinc source tables, so a test can
    // pass a query object. FakeColumns::Resolve casts its owner to FakeColumns, which a query is
    // not; the lambda therefore ignores the owner it receives and passes the fixture's Columns.
    if (userData != nullptr) {
      verifier.SetColumnResolver(userData, [this](IExpressionOwner*, TExpToken& column) {
        return test::FakeColumns::Resolve(&Columns, column);
      });
    } else {
      verifier.SetColumnResolver(&Columns, test::FakeColumns::Resolve);
    }
    // Replaces the empty error left by the successful parse, so from here on Error describes
    // verification alone.
    result.Error = CatchEngineError(
        [&] { verifier.Verify(*result.Tree, makeConditions, undetermined); });
    return result;
  }
  std::string Message(const std::string& text) {
    auto result = Run(text);
    EXPECT_TRUE(result.Error.Raised) << text;
    EXPECT_EQ(result.Error.Code, VIZARA_INVALIDFILTER);
    EXPECT_EQ(result.Error.Table, "Items");
    return result.Error.Message;
  }

  test::FakeColumns Columns;
  test::FakeCatalog Catalog;
};

// A bare column, constant or function in condition position becomes a comparison with TRUE. AND,
// OR and NOT hand the condition position down to their operands, so "Active OR Qty > 1" wraps only
// Active. Arithmetic such as "Qty + 1" is left as it is, and so is a comparison.
TEST_F(ExpVerifierTest, ConditionRewrites) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Active", "(= Active TRUE)"},
      {"NOT Active", "(NOT (= Active TRUE))"},
      {"Active AND Qty", "(AND (= Active TRUE) (= Qty TRUE))"},
      {"Active OR Qty > 1", "(OR (= Active TRUE) (> Qty 1:i))"},
      {"TRUE", "(= TRUE TRUE)"},
      {"Qty + 1", "(+ Qty 1:i)"},
      {"Active = FALSE", "(= Active FALSE)"},
      {"MYFN(Qty, Name)", "(= F98(Qty, Name) TRUE)"},
      {"CAST(Name AS BOOLEAN)", "(= F50(Name) TRUE)"},
      {"TEXTSEARCH('a' IN Notes)", "(= F94('a', Notes) TRUE)"},
      {"IF(Active THEN Qty ELSE 2)", "(= F67(Active, Qty, 2:i) TRUE)"},  // IF is no condition parent
  };
  for (const auto& [text, shape] : cases) {
    auto result = Run(text);
    EXPECT_FALSE(result.Error.Raised) << text << ": " << result.Error.Message;
    EXPECT_EQ(Render(result.Tree.get()), shape) << text;
  }
  auto bare = Run("Active");
  // Verify takes the token by reference, so the owning pointer still points at the same node: that
  // node has become the "=" and the column now sits below it as Left. Code that kept a pointer to
  // the old root would now see the comparison.
  EXPECT_EQ(bare.Tree->Text, "=");
  EXPECT_EQ(bare.Tree->DataSize, 2);
  EXPECT_EQ(bare.Tree->Left->Parent, bare.Tree.get());
  // Shows that the moved column kept its binding. The fake columns are numbered in alphabetical
  // order from 1, and ACTIVE comes first.
  EXPECT_EQ(bare.Tree->Left->FieldNumber, 1);
  EXPECT_EQ(bare.Tree->Right->Text, "TRUE");
  // Without the flag nothing is rewritten.
  EXPECT_EQ(Render(Run("Active", false).Tree.get()), "Active");
}

// Expected type of the root after verification. Scale defaults to 0, so only the BCD rows, such as
// "Qty + Amount" with scale 2, need to give it.
struct TypeCase {
  std::string Text;
  uint8_t Type;
  uint8_t SubType;
  int32_t Size;
  uint8_t Scale = 0;
};

// Pins type, subtype, size and scale of the root. String sizes count one terminator: 'ab' + 'cde'
// is 3 + 4 - 1 = 6, Name + 'x' is 21 + 2 - 1 = 22, and REPEAT('ab', 3) is 2 * 3 + 1 = 7. If the
// repeat count is not a constant, the size of the operand is kept. CAST to VARCHAR(5) gives 6 for
// the same reason, while BYTES(4) stays 4 because bytes have no terminator.
TEST_F(ExpVerifierTest, ResultTypes) {
  const std::vector<TypeCase> cases = {
      // Comparisons and logic.
      {"Qty = 1", 4, 0, 2},
      {"Name < 'x'", 4, 0, 2},
      {"Name LIKE 'x%'", 4, 0, 2},
      {"Qty BETWEEN 1 AND 2", 4, 0, 2},
      {"Qty IN (1, 2)", 4, 0, 2},
      {"Qty IS NULL", 4, 0, 2},
      // "+"
      {"'ab' + 'cde'", 1, 0, 6},
      {"Name + 'x'", 1, 0, 22},
      {"Name + Notes", 3, 22, 28},
      {"Notes + Name", 3, 22, 28},
      {"Born + 1", 2, 0, 4},
      {"1 + Born", 2, 0, 4},
      {"Small + W", 6, 0, 4},
      {"Qty + Rate", 7, 0, 8},
      {"Qty + Amount", 8, 0, 34, 2},
      {"Qty + At", 10, 0, 4},
      {"Qty + Stamp", 11, 0, 8},
      {"Qty + Big", 18, 0, 8},
      {"Big + Small", 18, 0, 8},
      {"Rate + Amount", 7, 0, 8},
      {"Amount + Amount", 8, 0, 34, 2},
      {"At + 1", 10, 0, 4},
      {"Stamp + 1", 11, 0, 8},
      {"Price + 1", 7, 21, 8},
      // "-"
      {"Born - Born", 6, 0, 4},
      {"Born - 1", 2, 0, 4},
      {"Qty - W", 6, 0, 4},
      {"Qty - Big", 18, 0, 8},
      {"Big - Rate", 7, 0, 8},
      {"Big - Amount", 8, 0, 34, 2},
      {"Price - Discount", 7, 21, 8},
      {"Price - Price", 7, 21, 8},
      {"At - 5", 10, 0, 4},
      {"At - At", 6, 0, 4},
      {"Stamp - Born", 7, 0, 8},
      {"Stamp - At", 7, 0, 8},
      {"Stamp - Stamp", 7, 0, 8},
      {"Stamp - 1", 11, 0, 8},
      // "*", "/", MOD
      {"Qty * Small", 6, 0, 4},
      {"Qty * Rate", 7, 0, 8},
      {"Price * 2", 7, 21, 8},
      {"Qty / 2", 7, 0, 8},
      {"Qty / Amount", 8, 0, 34, 2},
      {"Amount / 2", 8, 0, 34, 2},
      {"Rate / Qty", 7, 0, 8},
      {"Qty MOD 2", 6, 0, 4},
      {"Big MOD 2", 18, 0, 8},
      {"MOD(Small, Big)", 18, 0, 8},
      {"MOD(Small, 2)", 6, 0, 4},
      // Unary operators.
      {"-Price", 7, 21, 8},
      {"-Amount", 8, 0, 34, 2},
      {"NOT Qty = 1", 4, 0, 2},
      // Aggregates.
      {"COUNT(*)", 6, 0, 4},
      {"SUM(Small)", 6, 0, 4},
      {"SUM(Qty)", 18, 0, 8},
      {"SUM(Price)", 7, 21, 8},
      {"SUM(Amount)", 8, 0, 34, 2},
      {"AVG(Born)", 2, 0, 4},
      {"AVG(W)", 6, 0, 4},
      {"STDDEV(Qty)", 7, 0, 8},
      {"MIN(Id)", 6, 0, 4},
      {"MAX(Name)", 1, 0, 21},
      {"MAX(NULL)", 7, 0, 8},
      // Text functions.
      {"UPPER(Code)", 1, 31, 11},
      {"LOWER(Notes)", 3, 22, 8},
      {"SUBSTRING(Name FROM 2 FOR 3)", 1, 0, 21},
      {"REPLACE('a' WITH 'b' IN Code)", 1, 31, 11},
      {"POSITION('a' IN Name)", 6, 0, 4},
      {"ALLTRIM(Name)", 1, 0, 21},
      {"LENGTH(Name)", 6, 0, 4},
      {"LEFT(Name, 3)", 1, 0, 21},
      {"REPEAT('ab', 3)", 1, 0, 7},
      {"REPEAT('ab', -3)", 1, 0, 3},  // -3 is an operator, not a constant
      {"REPEAT(Name, Qty)", 1, 0, 21},
      {"CONCAT('ab' WITH 'cde')", 1, 0, 6},
      {"CONCAT(Name, Notes)", 3, 22, 28},
      // CAST.
      {"CAST(Qty AS CHAR(512))", 1, 31, 513},
      {"CAST(Qty AS VARCHAR(5))", 1, 0, 6},
      {"CAST(Name AS GUID)", 1, 50, 39},
      {"CAST(Name AS INTEGER)", 6, 0, 4},
      {"CAST(Name AS DECIMAL(10, 4))", 8, 0, 34, 4},
      {"CAST(Name AS BYTES(4))", 9, 0, 4},
      {"CAST(Bin AS BLOB)", 3, 0, 16},
      {"CAST(Name AS DATE)", 2, 0, 4},
      {"CAST(Name AS TIMESTAMP)", 11, 0, 8},
      {"CAST(NULL AS SMALLINT)", 5, 0, 2},
      {"CAST(Notes AS MEMO)", 3, 22, 8},
      // Date and time.
      {"EXTRACT(YEAR FROM Born)", 6, 0, 4},
      {"YEARSFROMMSECS(Big)", 6, 0, 4},
      // Conditional typing.
      {"IF(Qty > 1 THEN Name ELSE 'x')", 1, 0, 21},
      {"IFNULL(Qty THEN 1 ELSE Big)", 18, 0, 8},
      {"COALESCE(NULL, Qty)", 6, 0, 4},
      {"COALESCE(Qty, Amount)", 8, 0, 34, 2},
      {"NULLIF(Qty, 1)", 6, 0, 4},
      {"CASE WHEN Qty > 1 THEN 'x' ELSE Name END", 1, 0, 21},
      // Numbers.
      {"ABS(Price)", 7, 21, 8},
      {"ROUND(Amount, 2)", 8, 0, 34, 2},
      {"SQRT(Qty)", 7, 0, 8},
      {"POWER(2, Qty)", 7, 0, 8},
      {"CEILING(Rate)", 18, 0, 8},
      {"PI", 7, 0, 8},
      {"RAND(10)", 7, 0, 8},
      {"SIGN(Rate)", 6, 0, 4},
      {"TEXTOCCURS('a' IN Notes)", 6, 0, 4},
      {"MYFN(1, 'x') = TRUE", 4, 0, 2},
      {"CURRENT_DATE", 2, 0, 4},
  };
  for (const auto& c : cases) {
    // Conditions are off so that the root keeps its own type. With them on, a root such as IF(...)
    // would be wrapped in "= TRUE" and the row would see a Boolean of 2 bytes.
    auto result = Run(c.Text, false, true, kSqlFlags);
    // Stops at the first text that raises, because the types of a tree whose verification broke
    // off say nothing.
    ASSERT_FALSE(result.Error.Raised) << c.Text << ": " << result.Error.Message;
    const TExpToken& root = *result.Tree;
    EXPECT_EQ(root.DataType, c.Type) << c.Text;
    EXPECT_EQ(root.SubType, c.SubType) << c.Text;
    EXPECT_EQ(root.DataSize, c.Size) << c.Text;
    EXPECT_EQ(root.Scale, c.Scale) << c.Text;
  }
}

// Asks the lookup tables directly by type number. A result of 0 means the operator has no result
// for that pair, as for two Bytes operands of "+" or an Integer MOD a Float.
TEST_F(ExpVerifierTest, BinaryResultTypeTable) {
  using V = TExpressionVerifier;
  EXPECT_EQ(V::BinaryResultType(kCodeAdd, 1, 3), 3);
  EXPECT_EQ(V::BinaryResultType(kCodeAdd, 9, 9), 0);
  EXPECT_EQ(V::BinaryResultType(kCodeSubtract, 6, 2), 2);  // looked up again exchanged
  // Division of two integer types gives Float, here SmallInt by LargeInt, so the fraction is not
  // lost.
  EXPECT_EQ(V::BinaryResultType(kCodeDivide, 5, 18), 7);
  EXPECT_EQ(V::BinaryResultType(kCodeMod, 6, 7), 0);
  // AND is Boolean whatever the operand types are, even when both are still undetermined (0).
  EXPECT_EQ(V::BinaryResultType(kCodeAnd, 0, 0), 4);
  // The arguments are the operator, then type and subtype of the left side, then of the right
  // side. String plus a plain BLOB becomes a memo, and money on one side of "*" is enough to make
  // the product money.
  EXPECT_EQ(V::BinaryResultSubType(kCodeAdd, 1, 0, 3, 0), kSubMemo);
  EXPECT_EQ(V::BinaryResultSubType(kCodeMultiply, 7, 0, 7, 21), kSubMoney);
  EXPECT_EQ(V::BinaryResultSubType(kCodeMod, 7, 21, 7, 21), 0);
}

// A string literal next to a date or time operand is converted in place: the token takes the new
// type and a 4-byte binary value, and no cast node is added.
TEST_F(ExpVerifierTest, DateAndTimeLiterals) {
  auto date = Run("Born = '2020-01-05'");
  ASSERT_FALSE(date.Error.Raised) << date.Error.Message;
  const TExpToken& constant = *date.Tree->Right;
  EXPECT_EQ(constant.DataType, kTypeDate);
  EXPECT_EQ(constant.DataSize, 4);
  // Days are counted with 1 January of year 1 as day 1: 2019 full years give 737424 days, and the
  // fifth day of 2020 makes 737429.
  EXPECT_EQ(GetI32(constant.Value()), 737429);  // day number of 5 January 2020
  // The column may stand on either side. Times are milliseconds since midnight, so 10:30 is 10.5 *
  // 3600 * 1000 = 37800000.
  auto flipped = Run("'10:30' < At");
  ASSERT_FALSE(flipped.Error.Raised) << flipped.Error.Message;
  EXPECT_EQ(GetI32(flipped.Tree->Left->Value()), 37800000);
  auto list = Run("Born IN ('2020-01-05', '2021-02-03')");
  ASSERT_FALSE(list.Error.Raised) << list.Error.Message;
  // Argument 0 is the tested column, so index 2 is the second list entry. Checking it shows that
  // the conversion goes on past the first literal.
  EXPECT_EQ(list.Tree->Arguments[2]->DataType, kTypeDate);

  struct ExtractCase {
    std::string Text;
    uint8_t Type;
  };
  // No column gives the type here, so the form of the literal decides: date, time, or both
  // together for a timestamp.
  for (const ExtractCase& c : {ExtractCase{"EXTRACT(YEAR FROM '2020-01-05')", kTypeDate},
                               ExtractCase{"EXTRACT(HOUR FROM '10:30')", kTypeTime},
                               ExtractCase{"EXTRACT(DAY FROM '2020-01-05 10:30')", kTypeTimestamp}}) {
    // Keeps EXTRACT as the root; a rewritten condition would move it to Left, and Arguments[0]
    // would not be the literal.
    auto result = Run(c.Text, false);
    ASSERT_FALSE(result.Error.Raised) << c.Text << ": " << result.Error.Message;
    EXPECT_EQ(result.Tree->Arguments[0]->DataType, c.Type) << c.Text;
    EXPECT_EQ(result.Tree->DataType, kTypeInteger);
  }
}

// Column is the 1-based character position of the token that the message names, not of the
// operator. In "Name = 5" the constant stands at 8.
struct MessageCase {
  std::string Text;
  std::string Message;
  int32_t Column;
};

// Pins the full wording, since the list of expected types shows which types the verifier would
// have taken at that place. The left operand is checked on its own and the right one against it:
// "Active > TRUE" fails at column 1, while "Born + Born" fails at column 8. When all results are
// NULL, the position is that of the first one, such as 10 in COALESCE(NULL, NULL).
TEST_F(ExpVerifierTest, Messages) {
  // The length cases sit just outside the limits: 0 and 513 fail for CHAR, while CHAR(512) passes
  // in ResultTypes. WIDECHAR already fails at 257, so a wide length has a lower limit than a
  // narrow one.
  const std::vector<MessageCase> cases = {
      {"Name = 5",
       "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 in "
       "filter expression",
       8},
      {"Born = 'yesterday'",
       "Expected NULL, Date, Time, or Timestamp expression but instead found 'yesterday' in "
       "filter expression",
       8},
      {"Nosuch = 1", "Expected column name but instead found Nosuch in filter expression", 1},
      {"Pic = Pic", "Expected NULL expression but instead found Pic in filter expression", 7},
      {"Active AND 'x'", "Expected NULL, Boolean expression but instead found 'x' in filter expression", 12},
      {"NOT 'x'", "Expected NULL, Boolean expression but instead found 'x' in filter expression", 5},
      {"-Name > 1",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD "
       "expression but instead found Name in filter expression",
       2},
      {"Active > TRUE",
       "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, "
       "Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression "
       "but instead found Active in filter expression",
       1},
      {"Wide = 'x'",
       "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, "
       "AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, "
       "or BLOB expression but instead found Wide in filter expression",
       1},
      {"Qty MOD Rate = 1",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead "
       "found Rate in filter expression",
       9},
      {"Born + Born = 1",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead "
       "found Born in filter expression",
       8},
      {"Bin = 1", "Expected NULL, Bytes, or VarBytes expression but instead found 1 in filter expression", 7},
      {"At = Born", "Expected NULL, Time expression but instead found Born in filter expression", 6},
      {"Name LIKE 5", "Expected NULL, FixedChar, GUID, or String expression but instead found 5 in filter expression", 11},
      {"COALESCE(NULL, NULL) = 1",
       "At least one of the COALESCE expression arguments must be a non-NULL value in filter "
       "expression",
       10},
      {"IF(Qty > 1 THEN NULL ELSE NULL) = 1",
       "At least one of the IF expression arguments must be a non-NULL value in filter "
       "expression",
       17},
      {"CASE WHEN Qty > 1 THEN NULL END = 1",
       "At least one of the CASE..THEN expression arguments must be a non-NULL value in filter "
       "expression",
       24},
      {"CAST(Qty AS CHAR(0)) = 'x'",
       "Length argument must be greater than 0 and less than or equal to 512 in filter "
       "expression",
       18},
      {"CAST(Qty AS CHAR(513)) = 'x'",
       "Length argument must be greater than 0 and less than or equal to 512 in filter "
       "expression",
       18},
      {"CAST(Qty AS WIDECHAR(257)) = 'x'",
       "Length argument must be greater than 0 and less than or equal to 512 in filter "
       "expression",
       22},
      {"CAST(Qty AS CHAR('a')) = 'x'",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead "
       "found 'a' in filter expression",
       18},
      {"CAST(Qty AS BYTES(600)) = 'x'",
       "Length argument must be greater than 0 and less than or equal to 512 in filter "
       "expression",
       19},
      {"CAST(Qty AS DECIMAL(10, 5)) = 1",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to "
       "0 in filter expression",
       25},
      {"CAST(Active AS DATE) = Born",
       "Expected NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression but instead "
       "found Active in filter expression",
       6},
      {"EXTRACT(YEAR FROM 'never') = 1",
       "Expected NULL, Date, Time, or Timestamp expression but instead found 'never' in filter "
       "expression",
       19},
      {"EXTRACT(YEAR FROM Qty) = 1",
       "Expected NULL, Date, Time, or Timestamp expression but instead found Qty in filter "
       "expression",
       19},
      {"TEXTSEARCH('a' IN 'b')",
       "Expected column name but instead found 'b' in filter expression", 19},
      {"LASTAUTOINC(Name) = 1",
       "Expected constant value but instead found Name in filter expression", 13},
      {"MYFN('x', 'y')",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or "
       "BCD expression but instead found 'x' in filter expression",
       6},
      {"CASE WHEN Name THEN 1 ELSE 2 END = 1",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression but "
       "instead found Name in filter expression",
       11},
  };
  for (const auto& c : cases) {
    auto result = Run(c.Text);
    // A text that passes leaves Error empty, so the comparisons below would only add noise; the
    // test ends here instead.
    ASSERT_TRUE(result.Error.Raised) << c.Text;
    EXPECT_EQ(result.Error.Message, c.Message) << c.Text;
    EXPECT_EQ(result.Error.Column, c.Column) << c.Text;
    EXPECT_EQ(result.Error.Database, "Db");
  }
}

// The two list styles differ. A type list starts with NULL and has "or" only from three entries
// on, so {4} gives "NULL, Boolean". A kind list has ", or" already with two entries.
TEST_F(ExpVerifierTest, SetTexts) {
  using V = TExpressionVerifier;
  EXPECT_EQ(V::DataTypeSetText(0, 0), "NULL expression");
  EXPECT_EQ(V::DataTypeSetText(MakeTypeSet({4}), MakeSubTypeSet({0})), "NULL, Boolean expression");
  // Only subtype 0 is in the set, so Integer appears without AutoInc; the messages above name
  // AutoInc because their sets hold that subtype too.
  EXPECT_EQ(V::DataTypeSetText(MakeTypeSet({5, 6}), MakeSubTypeSet({0})),
            "NULL, SmallInt, or Integer expression");
  EXPECT_EQ(V::TokenKindSetText(MakeKindSet({5})), "column name");
  EXPECT_EQ(V::TokenKindSetText(MakeKindSet({5, 6})), "column name, or constant value");
  EXPECT_EQ(V::TokenKindSetText(MakeKindSet({1, 2, 8})),
            "unary operator, binary operator, or function name");
}

TEST_F(ExpVerifierTest, UndeterminedTypes) {
  // A parameter compared with a column passes only when undetermined types are allowed.
  EXPECT_FALSE(Run("Qty = ?", false, true, kSqlFlags).Error.Raised);
  // With undetermined types refused, the parameter is reported like a wrong operand, and the
  // message lists what can be compared with the integer column.
  auto refused = Run("Qty = ?", false, false, kSqlFlags);
  EXPECT_EQ(refused.Error.Message,
            "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, "
            "or BCD expression but instead found ? in filter expression");
}

// Parent links must lead from each checked node to the node that holds it, both through Left and
// through the argument list, and end in null at the root.
TEST_F(ExpVerifierTest, ParentsAndWorkTokens) {
  auto result = Run("NULLIF(Qty, 1) = 2 AND Qty > 1", false);
  ASSERT_FALSE(result.Error.Raised) << result.Error.Message;
  const TExpToken& root = *result.Tree;
  EXPECT_EQ(root.Parent, nullptr);
  EXPECT_EQ(root.Left->Parent, &root);
  const TExpToken& nullIf = *root.Left->Left;
  EXPECT_EQ(nullIf.Parent, root.Left.get());
  // The text gives NULLIF two arguments, but the verified node has three. The extra one at index 2
  // is a Boolean token of 2 bytes, so code that walks or counts arguments must expect it.
  ASSERT_EQ(nullIf.ArgumentCount(), 3u);
  EXPECT_EQ(nullIf.GetArgument(2)->DataType, kTypeBoolean);
  EXPECT_EQ(nullIf.GetArgument(2)->DataSize, 2);
  EXPECT_EQ(nullIf.GetArgument(0)->Parent, &nullIf);
}

// OR takes two operands, so 1991 terms need 1990 OR nodes, nested in one another. Verification has
// to get through that depth without raising or running out of stack.
TEST_F(ExpVerifierTest, TallestParsedTreeVerifies) {
  std::string text = "Active";
  for (int i = 0; i < 1990; ++i) text += " OR Qty + 1 > 2";
  auto result = Run(text);
  EXPECT_FALSE(result.Error.Raised) << result.Error.Message;
  EXPECT_EQ(result.Tree->DataType, kTypeBoolean);
}

// Stands in for the query that owns an expression. It records the requested names in call order
// and does nothing for the rest of the interface.
class FakeSqlQuery : public ISqlQuery {
 public:
  void SetSubQuerySettings(int32_t, int32_t) override {}
  void Parse(ISqlQuery*, TExpressionParser&) override {}
  void AddSubQuery(std::unique_ptr<ISqlQuery>) override {}
  std::string StatementText() const override { return {}; }
  ISourceTable* AddAutoIncSourceTable(const std::string& name) override {
    Names.push_back(name);
    // Held by unique_ptr so that the raw pointers handed out stay valid when the vector grows on
    // the next call.
    Tables.push_back(std::make_unique<ISourceTable>());
    return Tables.back().get();
  }
  std::vector<std::string> Names;
  std::vector<std::unique_ptr<ISourceTable>> Tables;
};

TEST_F(ExpVerifierTest, LastAutoIncGetsASourceTableOfTheQuery) {
  // Declared before the result because the tokens keep plain pointers to its tables; it is
  // destroyed after the tree.
  FakeSqlQuery query;
  auto result = Run("LASTAUTOINC('orders') + IDENT_CURRENT('lines')", false, true, kSqlFlags, &query);
  ASSERT_FALSE(result.Error.Raised) << result.Error.Message;
  ASSERT_EQ(query.Names.size(), 2u);
  EXPECT_EQ(query.Names[0], "orders");
  // The left function is verified first, so it gets the first table. Both function names ask the
  // owner for a table of their own, and the token keeps exactly the pointer that was returned.
  EXPECT_EQ(result.Tree->Left->SourceTable, query.Tables[0].get());
  EXPECT_EQ(result.Tree->Right->SourceTable, query.Tables[1].get());
}

}  // namespace
}  // namespace vizara
