/*
 * Checks the expression parser by feeding it text and comparing what comes back: a token tree
 * rendered in prefix form, or a caught engine error with its code, message and position. Large
 * tables of cases run through small helpers that build a new parser for each text. ParseFilter
 * takes a whole text in one call, while the lower-level tests call SetExpression, then NextToken
 * to load the first token, and only then ParseExpression or ParseDataType. Fake statement and
 * query classes record what the parser hands them, so sub-selects, parameters and cleanup after a
 * failure can be checked without an SQL engine.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_tree.h"
#include "tests/engine/expr/expr_test_support.h"
#include "platform/false_warnings.h"

namespace vizara {
namespace {

using test::CatchEngineError;
using test::Render;

// Switches on constructs that the default filter flags refuse. For example, "SUM(x) > 1" parses
// with these flags but is an invalid expression at column 1 without them.
constexpr ParseFlags kSqlFlags = kParseAggregates | kParseStar | kParsePredicates |
                                 kParseParameters | kParseSubQueries | kParseQualifiedNames;

// Parses a whole text with the given flags.
std::unique_ptr<TExpToken> Parse(const std::string& text, ParseFlags flags = kFilterParseFlags,
                                 const ICustomFunctionCatalog* functions = nullptr) {
  // No statement stands behind this parser, so a sub-select is refused even under kSqlFlags. The
  // returned tree outlives the parser, which is gone when this function returns.
  TExpressionParser parser(nullptr);
  parser.Functions = functions;
  return parser.ParseFilter(text, flags);
}

std::string Shape(const std::string& text, ParseFlags flags = kFilterParseFlags) {
  // The temporary tree lives until the end of the full expression, so the raw pointer stays valid
  // while Render reads it.
  return Render(Parse(text, flags).get());
}

test::CaughtError ParseError(const std::string& text, ParseFlags flags = kFilterParseFlags,
                             const ICustomFunctionCatalog* functions = nullptr) {
  // The tree is dropped at once, since only the error matters. A successful parse gives Raised ==
  // false, which the nesting test uses to show that a text is accepted.
  return CatchEngineError([&] { Parse(text, flags, functions); });
}

// Flags comes last and has a default, so a row names it only when it needs more than the filter
// flags.
struct ShapeCase {
  std::string Text;
  std::string Shape;
  ParseFlags Flags = kFilterParseFlags;
};

// Expected trees are written operator first, which makes grouping visible: "1 - 2 - 3" becomes (-
// (- 1:i 2:i) 3:i), so the left pair binds first. Functions appear as F and their code, so
// different spellings such as POSITION and POS can be seen to give the same call.
TEST(ExpParserTest, Shapes) {
  // Number suffixes show the chosen type: 2147483647 still fits 32 bits (:i), 2147483648 needs 64
  // (:L), and a value beyond the signed 64-bit range becomes floating point (:f). CASE becomes
  // F106 with a list of conditions and a list of results. "CASE x WHEN 1" is rewritten to the
  // condition (= x 1:i), and a missing ELSE adds NULL as the last result.
  const std::vector<ShapeCase> cases = {
      {"a = 1 OR b = 2 AND c = 3", "(OR (= a 1:i) (AND (= b 2:i) (= c 3:i)))"},
      {"(a = 1 OR b = 2) AND c = 3", "(AND (OR (= a 1:i) (= b 2:i)) (= c 3:i))"},
      {"1 - 2 - 3", "(- (- 1:i 2:i) 3:i)"},
      {"1 + 2 * 3", "(+ 1:i (* 2:i 3:i))"},
      {"a MOD 2 / 3", "(/ (MOD a 2:i) 3:i)"},
      {"NOT a = 1", "(NOT (= a 1:i))"},
      {"NOT a = 1 AND b", "(AND (NOT (= a 1:i)) b)"},
      {"-x * 2", "(* (neg x) 2:i)"},
      {"+x - -1", "(- (pos x) (neg 1:i))"},
      {"a < > b", "(<> a b)"},
      {"a >< b", "(<> a b)"},
      {"a <= b", "(<= a b)"},
      {"a >= b", "(>= a b)"},
      {"a < b", "(< a b)"},
      {"a > b", "(> a b)"},
      {"a || 'x' | | b", "(+ (+ a 'x') b)"},
      {"a IS NULL", "(= a NULL)"},
      {"a IS NOT NULL", "(<> a NULL)"},
      {"a LIKE 'x%' ESCAPE '!'", "(LIKE a 'x%' '!')"},
      {"a NOT LIKE 'x%'", "(NOTLIKE a 'x%')"},
      {"a BETWEEN 1 AND 2", "(BETWEEN a 1:i 2:i)"},
      {"a NOT BETWEEN 1 AND 2 AND b", "(AND (NOTBETWEEN a 1:i 2:i) b)"},
      {"a IN (1, 2, 3)", "(IN a 1:i 2:i 3:i)"},
      {"a NOT IN ('x')", "(NOTIN a 'x')"},
      {"2147483647", "2147483647:i"},
      {"2147483648", "2147483648:L"},
      {"9223372036854775807", "9223372036854775807:L"},
      {"12345678901234567890", "1.23457e+19:f"},
      {"1.5e+3", "1500:f"},
      {".5", "0.5:f"},
      {"''", "NULL"},
      {"#65", "'A'"},
      {"#0", "''"},
      {"TRUE AND false", "(AND TRUE FALSE)"},
      {"null", "NULL"},
      {"[Left] = LEFT(x, 2)", "(= Left F46(x, 2:i))"},
      {"\"a b\" = 1", "(= a b 1:i)"},
      {"CASE x WHEN 1 THEN 'a' END", "F106(F107((= x 1:i)), F108('a', NULL))"},
      {"CASE WHEN a = 1 THEN 'a' WHEN b THEN 'b' ELSE 'c' END",
       "F106(F107((= a 1:i), b), F108('a', 'b', 'c'))"},
      {"TRIM(BOTH ' ' FROM name)", "F44(' ', name)"},
      {"ALLTRIM(name)", "F44(' ', name)"},
      {"LTRIM(name) + RTRIM(name)", "(+ F42(' ', name) F43(' ', name))"},
      {"TRIM(LEADING 'x', name)", "F42('x', name)"},
      {"SUBSTRING(a FROM 2 FOR 3)", "F38(a, 2:i, 3:i)"},
      {"SUBSTRING(a, 2)", "F38(a, 2:i)"},
      {"REPLACE('a' WITH 'b' IN c)", "F39('a', 'b', c)"},
      {"POSITION('a' IN c) + POS('a', c)", "(+ F40('a', c) F40('a', c))"},
      {"EXTRACT(DAYOFWEEK FROM d)", "F55(d)"},
      {"ROUND(x TO 2) + ROUND(x) + TRUNC(x, 1)", "(+ (+ F71(x, 2:i) F71(x)) F93(x, 1:i))"},
      {"MOD(7, 2) + ATAN2(1, 2) + POWER(2 TO 3)", "(+ (+ F72(7:i, 2:i) F76(1:i, 2:i)) F86(2:i, 3:i))"},
      {"PI + PI() + RAND + RAND() + RAND(5) + RAND(RANGE 5)",
       "(+ (+ (+ (+ (+ F85() F85()) F88()) F88()) F88(5:i)) F88(5:i))"},
      {"CURRENT_DATE = CURRENT_DATE()", "(= F99() F99())"},
      {"IF(a > 1 THEN 'x' ELSE 'y')", "F67((> a 1:i), 'x', 'y')"},
      {"IF(a LIKE 'q' , 1, 2)", "F67((LIKE a 'q'), 1:i, 2:i)"},
      {"IFNULL(a THEN 1 ELSE 2)", "F69(a, 1:i, 2:i)"},
      {"NULLIF(a, 1)", "F105(a, 1:i)"},
      {"COALESCE(a, b, 3)", "F68(a, b, 3:i)"},
      {"CAST(a AS CHAR(10))", "F50(a, 10:i)"},
      {"CAST(a AS DECIMAL)", "F50(a)"},
      {"CAST(a, NUMERIC(10, 2))", "F50(a, 10:i, 2:i)"},
      {"TEXTSEARCH('x' IN notes)", "F94('x', notes)"},
      {"LASTAUTOINC('t') + IDENT_CURRENT('t')", "(+ F96('t') F97('t'))"},
      {"CONCAT(a WITH b) + REPEAT(a, 2)", "(+ F49(a, b) F48(a, 2:i))"},
      {"UCASE(a) + LCASE(b) + LENGTH(c)", "(+ (+ F31(a) F32(b)) F45(c))"},
      // Constructs allowed by the SQL flags.
      {"SUM(x) > 1", "(> F21(x) 1:i)", kSqlFlags},
      {"COUNT(*)", "F23(*)", kSqlFlags},
      {"t.c = 1", "(= t.c 1:i)", kSqlFlags},
      {"[c:\\data\\orders.dat].id", "orders.id", kSqlFlags},
      {"t.*", "t.*", kSqlFlags},
      {"*", "*", kSqlFlags},
      {"? = 1", "(= NULL 1:i)", kSqlFlags},
  };
  for (const auto& c : cases) {
    std::string shape;
    // Catching the error here keeps one bad row from ending the test. The shape then stays empty,
    // so the comparison below fails too and names the same text.
    auto error = CatchEngineError([&] { shape = Shape(c.Text, c.Flags); });
    EXPECT_FALSE(error.Raised) << c.Text << ": " << error.Message;
    EXPECT_EQ(shape, c.Shape) << c.Text;
  }
}

// A token's Code is normalized, but its Text keeps the source spelling, including inner spaces.
// Error messages quote that spelling, so it has to survive parsing.
TEST(ExpParserTest, TokenTextsAndPositions) {
  auto tree = Parse("a\n  < > -5");
  ASSERT_EQ(tree->Code, kCodeNotEqual);
  EXPECT_EQ(tree->Text, "< >");
  EXPECT_EQ(tree->Line, 2);
  EXPECT_EQ(tree->Column, 3);
  // The text of a signed operand covers both the sign and the number, although the tree holds a
  // neg node above the 5.
  EXPECT_EQ(tree->Right->Text, "-5");
  EXPECT_EQ(tree->DataType, kTypeBoolean);
  auto isNot = Parse("a IS  NOT NULL");
  EXPECT_EQ(isNot->Text, "IS  NOT NULL");
  auto notLike = Parse("a NOT  LIKE 'x'");
  EXPECT_EQ(notLike->Text, "NOT  LIKE");
  EXPECT_EQ(notLike->Kind, kKindExtendedBinary);
  auto qualified = Parse("t . [c d]", kParseQualifiedNames);
  EXPECT_EQ(qualified->Text, "t . [c d]");
  // Name loses the brackets and the table prefix, while Text above keeps both, with the spaces
  // around the dot.
  EXPECT_EQ(qualified->Name, "c d");
  EXPECT_EQ(qualified->TableName, "t");
  auto sum = Parse("1 + 2.5");
  EXPECT_EQ(sum->DataType, kTypeInteger);  // copied from the left operand at parse time
  auto textOccurs = Parse("TEXTOCCURS('a', b)");
  EXPECT_EQ(textOccurs->DataType, kTypeWord);
  auto length = Parse("LENGTH(b)");
  EXPECT_EQ(length->DataType, kTypeInteger);
  EXPECT_EQ(length->DataSize, 4);
}

// ParseExpression does not require the text to end. Comparisons do not chain, so it returns a = b
// and leaves the second "=" as the current token for the caller. ParseFilter, in contrast, rejects
// leftovers such as the ")" in "a = 1)".
TEST(ExpParserTest, ExpressionStopsAtItsEnd) {
  TExpressionParser parser(nullptr);
  parser.SetExpression("a = b = c", 1, 1);
  parser.NextToken();
  auto tree = parser.ParseExpression(kFilterParseFlags);
  EXPECT_EQ(Render(tree.get()), "(= a b)");
  EXPECT_TRUE(parser.IsTokenType('='));
}

// Types and subtypes are written as plain numbers, so a change to a constant's value shows up
// here. Several spellings may share a pair: INTEGER IDENTITY and AUTOINC both give 6 and 29.
TEST(ExpParserTest, ParseDataTypeNames) {
  struct TypeCase {
    std::string Text;
    uint8_t Type;
    uint8_t SubType;
    std::string Arguments;
  };
  const std::vector<TypeCase> cases = {
      {"SMALLINT", 5, 0, ""},          {"word", 12, 0, ""},
      {"INT", 6, 0, ""},               {"INTEGER IDENTITY", 6, 29, ""},
      {"LARGEINT", 18, 0, ""},         {"AUTOINC", 6, 29, ""},
      {"DECIMAL(10, 2)", 8, 0, "10:i 2:i"}, {"FLOAT", 7, 0, ""},
      {"MONEY", 7, 21, ""},            {"CHARACTER(5)", 1, 31, "5:i"},
      {"VARCHAR(5)", 1, 0, "5:i"},     {"WIDECHAR(5)", 1, 32, "5:i"},
      {"GUID", 1, 50, ""},             {"BINARY(4)", 9, 0, "4:i"},
      {"VARBINARY(4)", 15, 0, "4:i"},  {"DATE", 2, 0, ""},
      {"TIME", 10, 0, ""},             {"TIMESTAMP", 11, 0, ""},
      {"BIT", 4, 0, ""},               {"LONGVARBINARY", 3, 0, ""},
      {"MEMO", 3, 22, ""},             {"GRAPHIC", 3, 26, ""},
  };
  for (const auto& c : cases) {
    TExpressionParser parser(nullptr);
    parser.ErrorCode = VIZARA_SQLPARSE;
    parser.ContextName = "SQL statement";
    parser.SetExpression(c.Text, 1, 1);
    parser.NextToken();
    TExpToken token;
    // The last argument decides what an unknown name does: false raises an error, true returns
    // false. The end-of-text check after it proves that the arguments in parentheses were consumed
    // as well.
    ASSERT_TRUE(parser.ParseDataType(token, kSqlFlags, false)) << c.Text;
    EXPECT_TRUE(parser.IsTokenType(kTokenEnd)) << c.Text;
    EXPECT_EQ(token.DataType, c.Type) << c.Text;
    EXPECT_EQ(token.SubType, c.SubType) << c.Text;
    std::string arguments;
    // Starts at 1 because slot 0 is not a type argument: CAST(a AS CHAR(10)) renders as F50(a,
    // 10:i), with the operand first and the length after it. For a type without arguments the loop
    // does not run and the text stays empty.
    for (std::size_t i = 1; i < token.Arguments.size(); ++i) {
      VZ_FALSE_WARNING_BEGIN("-Wrestrict")
      arguments += (i > 1 ? " " : "") + Render(token.Arguments[i].get());
      VZ_FALSE_WARNING_END
    }
    EXPECT_EQ(arguments, c.Arguments) << c.Text;
  }
  TExpressionParser parser(nullptr);
  parser.SetExpression("NOTATYPE", 1, 1);
  parser.NextToken();
  TExpToken token;
  // With the optional flag set, a failed match must leave the current token in place so that the
  // caller can try another reading. The next two checks rely on this: the same NOTATYPE token is
  // still current and then raises the error.
  EXPECT_FALSE(parser.ParseDataType(token, 0, true));
  EXPECT_TRUE(parser.IsKeyword("NOTATYPE"));
  auto error = CatchEngineError([&] { parser.ParseDataType(token, 0, false); });
  EXPECT_EQ(error.Message, "Expected SQL data type but instead found NOTATYPE in filter expression");
}

// Column counts from 1. At the end of the text it is one past the last character, so "(a = 1", six
// characters long, reports its missing bracket at column 7.
struct ErrorCase {
  std::string Text;
  std::string Message;
  int32_t Column = 0;
  ParseFlags Flags = kFilterParseFlags;
};

TEST(ExpParserTest, ErrorTexts) {
  // The wording depends on the situation: "Invalid expression" for a construct that is not allowed
  // there, "Expected ... but instead found ..." for a wrong token, and "Missing ..." when the text
  // ends too early. Operators of several words are reported whole, from their first word, as with
  // NOT  LIKE at column 3. Flags of 0 turn even LIKE and IS NULL into errors.
  const std::vector<ErrorCase> cases = {
      {"SUM(x) > 1", "Invalid expression SUM found in filter expression", 1},
      {"t.c = 1", "Invalid expression . found in filter expression", 2},
      {"? = 1", "Invalid expression ? found in filter expression", 1},
      {"a IN (SELECT x FROM t)", "Invalid expression SELECT found in filter expression", 7},
      {"a IN (SELECT x FROM t)", "Invalid expression SELECT found in filter expression", 7,
       kSqlFlags},  // no SQL statement owns the parser
      {"* = 1", "Invalid expression * found in filter expression", 1},
      {"* + 1", "Invalid expression * + found in filter expression", 1,
       kSqlFlags},  // "*" as an operand
      {"a LIKE 'x'", "Invalid expression LIKE found in filter expression", 3, 0},
      {"a NOT  LIKE 'x'", "Invalid expression NOT  LIKE found in filter expression", 3, 0},
      {"a IS NULL", "Invalid expression IS NULL found in filter expression", 3, 0},
      {"a IS 5", "Expected NULL or NOT but instead found 5 in filter expression", 6},
      {"a IS NOT 5", "Expected NULL but instead found 5 in filter expression", 10},
      {"a NOT b", "Expected expression but instead found b in filter expression", 7},
      {"a BETWEEN 1 OR 2", "Expected AND but instead found OR in filter expression", 13},
      {"- -x", "Expected expression but instead found - in filter expression", 3},
      {"#256", "Expected character constant but instead found #256 in filter expression", 1},
      {"# = 1", "Expected character constant but instead found # in filter expression", 1},
      {"1E", "Expected numeric expression but instead found 1E in filter expression", 1},
      {"12.5.3", "Expected numeric expression but instead found 12.5.3 in filter expression", 1},
      {"UPPER(a = b)", "Expected ) but instead found = in filter expression", 9},
      {"CAST(x AS CHAR)", "Expected ( but instead found ) in filter expression", 15},
      {"CAST(x AS FOO)", "Expected SQL data type but instead found FOO in filter expression", 11},
      {"LEFT(x 2)", "Expected FOR or , but instead found 2 in filter expression", 8},
      {"TRIM(x)", "Expected LEADING, TRAILING, or BOTH but instead found x in filter expression", 6},
      {"EXTRACT(CENTURY FROM d)",
       "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND "
       "but instead found CENTURY in filter expression",
       9},
      {"NULLIF(a b)", "Expected , but instead found b in filter expression", 10},
      {"CASE x 1 THEN 2 END", "Expected WHEN but instead found 1 in filter expression", 8},
      {"CASE WHEN a 1", "Expected THEN but instead found 1 in filter expression", 13},
      {"CASE WHEN a THEN 1", "Missing END in filter expression", 19},
      {"a |b", "Expected | but instead found b in filter expression", 4},
      {"(a = 1", "Missing ) in filter expression", 7},
      {"a =", "Missing expression in filter expression", 4},
      {"", "Missing expression in filter expression", 1},
      {"Qty > 5 Name = 'x'", "Invalid expression Name found in filter expression", 9},
      {"a = 1)", "Invalid expression ) found in filter expression", 6},
      {"t.'x'", "Expected identifier but instead found 'x' in filter expression", 3,
       kParseQualifiedNames},
      {"t.*", "Invalid expression * found in filter expression", 3, kParseQualifiedNames},
  };
  for (const auto& c : cases) {
    auto error = ParseError(c.Text, c.Flags);
    // A fatal check, because the fields compared below mean something only if an error was raised.
    ASSERT_TRUE(error.Raised) << c.Text;
    // The code belongs to the parser's ErrorCode setting, not to the flags, so the rows with
    // kSqlFlags report an invalid filter as well.
    EXPECT_EQ(error.Code, VIZARA_INVALIDFILTER) << c.Text;
    EXPECT_EQ(error.Message, c.Message) << c.Text;
    EXPECT_EQ(error.Line, 1) << c.Text;
    EXPECT_EQ(error.Column, c.Column) << c.Text;
  }
}

// The catalog supplies the argument count and result type of a custom function, and names match
// regardless of case: myfn and MYFN find the same entry.
TEST(ExpParserTest, CustomFunctions) {
  test::FakeCatalog catalog;
  auto tree = Parse("myfn(1 + 2, 'x') AND NOW2() > 1", kFilterParseFlags, &catalog);
  EXPECT_EQ(Render(tree.get()), "(AND F98((+ 1:i 2:i), 'x') (> F98() 1:i))");
  const TExpToken& call = *tree->Left;
  EXPECT_EQ(call.Text, "myfn");
  EXPECT_EQ(call.DataType, kTypeBoolean);
  EXPECT_EQ(call.DataSize, 2);
  EXPECT_EQ(tree->Right->Left->DataSize, 8);
  // One argument is too few for this function, so the parser asks for a comma where it finds the
  // closing bracket.
  auto error = ParseError("MYFN(1)", kFilterParseFlags, &catalog);
  EXPECT_EQ(error.Message, "Expected , but instead found ) in filter expression");
  // A custom function needs its brackets even without arguments, unlike the built-in PI, which
  // parses with or without them.
  error = ParseError("NOW2", kFilterParseFlags, &catalog);
  EXPECT_EQ(error.Message, "Missing ( in filter expression");
  // Without a catalog the name is a column.
  EXPECT_EQ(Shape("myfn"), "myfn");
}

// Excessive depth must end in an ordinary filter error, not in an exhausted stack. The chain of
// additions counts as well: it has no brackets, but left grouping makes its tree one level deeper
// with each operator.
TEST(ExpParserTest, NestingIsBounded) {
  for (const std::string& text :
       {std::string(5000, '(') + "a" + std::string(5000, ')'), std::string(5000, '-') + "a",
        [] {
          std::string s = "a";
          for (int i = 0; i < 5000; ++i) s += " + a";
          return s;
        }(),
        [] {
          std::string s;
          for (int i = 0; i < 3000; ++i) s += "UPPER(";
          return s + "a" + std::string(3000, ')');
        }()}) {
    auto error = ParseError(text);
    EXPECT_TRUE(error.Raised);
    EXPECT_EQ(error.Code, VIZARA_INVALIDFILTER);
  }
  // Well within the bounds.
  std::string nested = std::string(120, '(') + "a" + std::string(120, ')');
  // Brackets only group and leave no node behind, so 120 pairs around a column render as the bare
  // column.
  EXPECT_EQ(Shape(nested), "a");
  std::string chain = "a";
  // A chain of 1000 operators has to pass, while the 5000 additions above have to fail, so a new
  // limit must stay between the two.
  for (int i = 0; i < 1000; ++i) chain += " OR a";
  EXPECT_FALSE(ParseError(chain).Raised);
}

// The operand of a simple CASE is copied into the comparison of each WHEN. With four WHENs per
// level and twelve levels, the innermost operand would be copied 4^12 = 16777216 times, from a
// text of under 800 characters. The parser has to stop this growth with an error.
TEST(ExpParserTest, CaseOperandCopiesAreBounded) {
  std::string text = "1";
  for (int i = 0; i < 12; ++i) {
    // The text so far becomes the operand of the next CASE, the position that gets copied.
    text = "CASE " + text + " WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 END";
  }
  EXPECT_TRUE(ParseError(text).Raised);
}

// A statement handle and parsed statements that read a sub-select up to its ")".
class FakeQuery : public ISqlQuery {
 public:
  void SetSubQuerySettings(int32_t mode, int32_t role) override {
    ResultMode = mode;
    Role = role;
  }
  // Starts with the first token of the sub-select as the current one and stops at the ")" that
  // closes it, without consuming it, because the outer parser still has to match that bracket.
  void Parse(ISqlQuery* parent, TExpressionParser& parser) override {
    Parent = parent;
    // Recorded during the call, because the parser puts its previous Query back afterwards and the
    // switch could no longer be seen.
    SeenQuery = parser.Query;
    // Has to come before the loop moves on, since GetStatementText returns the source from this
    // mark.
    parser.MarkStatementStart();
    // Counts brackets opened inside the sub-select. In "(y > 1))" the first ")" brings the depth
    // from 1 back to 0, and the second, met at depth 0, ends the loop.
    int depth = 0;
    while (!parser.IsTokenType(kTokenEnd) && !(depth == 0 && parser.IsTokenType(')'))) {
      // Lets a test make the sub-select fail halfway by using the word BROKEN.
      if (parser.IsKeyword("BROKEN")) parser.ExpectedError("FROM");
      if (parser.IsTokenType('(')) ++depth;
      if (parser.IsTokenType(')')) --depth;
      parser.NextToken();
    }
    // The closing bracket is the current token here and is not part of the text.
    Text = parser.GetStatementText();
  }
  // Takes ownership, so a test can inspect the sub-query for as long as the outer fake lives.
  void AddSubQuery(std::unique_ptr<ISqlQuery> subQuery) override {
    SubQueries.push_back(std::move(subQuery));
  }
  std::string StatementText() const override { return Text; }
  ISourceTable* AddAutoIncSourceTable(const std::string& name) override {
    AutoIncNames.push_back(name);
    Tables.push_back(std::make_unique<ISourceTable>());
    // The table is a separate heap object, so the returned pointer stays valid when the vector
    // grows, until this fake is destroyed.
    return Tables.back().get();
  }
  int32_t ResultMode = 0;
  int32_t Role = 0;
  ISqlQuery* Parent = nullptr;
  IExpressionOwner* SeenQuery = nullptr;
  std::string Text;
  std::vector<std::unique_ptr<ISqlQuery>> SubQueries;
  std::vector<std::string> AutoIncNames;
  std::vector<std::unique_ptr<ISourceTable>> Tables;
};

class FakeStatement : public IQueryStatement {
 public:
  std::unique_ptr<ISqlQuery> CreateQuery() override { return std::make_unique<FakeQuery>(); }
  void AddParameter(TExpToken* parameter) override { Parameters.push_back(parameter); }
  // Does nothing if the token is not in the list.
  void RemoveParameter(TExpToken* parameter) override {
    std::erase(Parameters, parameter);
  }
  // Pointers to tokens owned by the tree. An entry left here after its token is destroyed would
  // dangle.
  std::vector<TExpToken*> Parameters;
};

// Follows a sub-select and a parameter through the interfaces. The statement and the outer query
// are declared before the parser and the tree, so they are destroyed last and outlive the tokens
// that refer to them.
TEST(ExpParserTest, SubQueryThroughTheSqlInterface) {
  FakeStatement statement;
  FakeQuery top;
  TExpressionParser parser(&statement);
  parser.ErrorCode = VIZARA_SQLPARSE;
  parser.ContextName = "SQL statement";
  parser.Query = &top;
  auto tree = parser.ParseFilter("a NOT IN (SELECT x FROM t WHERE (y > 1)) AND b = ?", kSqlFlags);
  // The blank after "a" belongs to the second argument, the column that stands for the sub-select
  // and renders as empty text.
  EXPECT_EQ(Render(tree.get()), "(AND (NOTINSELECT a ) (= b NULL))");
  const TExpToken& in = *tree->Left;
  ASSERT_EQ(in.ArgumentCount(), 2u);
  const TExpToken& column = *in.GetArgument(1);
  EXPECT_EQ(column.Kind, kKindColumn);
  EXPECT_EQ(column.Text, "SELECT x FROM t WHERE (y > 1)");
  ASSERT_EQ(top.SubQueries.size(), 1u);
  // The cast holds because FakeStatement::CreateQuery makes nothing but FakeQuery objects.
  auto* sub = static_cast<FakeQuery*>(top.SubQueries[0].get());
  EXPECT_EQ(column.Owner, sub);
  EXPECT_EQ(sub->Parent, &top);
  // While the sub-select is being read, the parser's Query is the sub-query itself, so tokens
  // created there get the right owner. The checks below show the outer query back in place
  // afterwards.
  EXPECT_EQ(sub->SeenQuery, sub);
  EXPECT_EQ(sub->ResultMode, 1);
  EXPECT_EQ(sub->Role, 2);
  EXPECT_EQ(parser.Query, &top);
  EXPECT_EQ(in.Owner, &top);
  ASSERT_EQ(statement.Parameters.size(), 1u);
  // The statement receives the very token that sits in the tree, not a copy, so a value set
  // through the list reaches the expression.
  EXPECT_EQ(statement.Parameters[0], tree->Right->Right.get());
}

// A failed parse must undo what it has already registered. In the first text the "?" comes before
// the broken sub-select, so it has to be taken off the statement's list again, and the unfinished
// sub-query must not reach the outer query.
TEST(ExpParserTest, FailedParseLeavesNothingBehind) {
  FakeStatement statement;
  FakeQuery top;
  TExpressionParser parser(&statement);
  parser.Query = &top;
  auto error = CatchEngineError([&] { parser.ParseFilter("a = ? AND b IN (SELECT BROKEN)", kSqlFlags); });
  EXPECT_EQ(error.Message, "Expected FROM but instead found BROKEN in filter expression");
  EXPECT_TRUE(top.SubQueries.empty());
  EXPECT_TRUE(statement.Parameters.empty());
  EXPECT_EQ(parser.Query, &top);
  // Reuses the parser after the failure. Here the CASE with its three parameters is complete
  // before the open bracket fails, so parameters inside finished subtrees have to be removed too.
  error = CatchEngineError([&] { parser.ParseFilter("CASE ? WHEN ? THEN ? END + (", kSqlFlags); });
  EXPECT_TRUE(error.Raised);
  EXPECT_TRUE(statement.Parameters.empty());
}

TEST(ExpParserTest, SqlStartPositionAndCode) {
  TExpressionParser parser(nullptr);
  parser.ErrorCode = VIZARA_SQLPARSE;
  parser.ContextName = "SQL statement";
  parser.SetExpression("x +\n  )", 5, 20);
  parser.NextToken();
  auto error = CatchEngineError([&] { parser.ParseExpression(kSqlFlags); });
  EXPECT_EQ(error.Code, VIZARA_SQLPARSE);
  EXPECT_EQ(error.Message, "Expected expression but instead found ) in SQL statement");
  EXPECT_EQ(error.Line, 6);
  EXPECT_EQ(error.Column, 3);
}

// The start position comes from the caller (over the wire, from a client): positions
// past the 32-bit range stay at its end instead of overflowing.
TEST(ExpParserTest, StartPositionsAtTheEndOfTheRangeStayThere) {
  TExpressionParser parser(nullptr);
  parser.ErrorCode = VIZARA_SQLPARSE;
  parser.ContextName = "SQL statement";
  // Two line breaks would take the line to INT32_MAX + 1, so it stays at INT32_MAX. The column
  // restarts on the last line, where ")" follows one space, hence 2.
  parser.SetExpression("x +\n\n )", INT32_MAX - 1, INT32_MAX - 2);
  parser.NextToken();
  auto error = CatchEngineError([&] { parser.ParseExpression(kSqlFlags); });
  EXPECT_EQ(error.Line, INT32_MAX);
  EXPECT_EQ(error.Column, 2);
  // On a single line the start column does count: ")" lies eight characters in, and INT32_MAX - 2
  // + 8 would overflow, so the column stays at INT32_MAX.
  parser.SetExpression("x + y + )", 1, INT32_MAX - 2);
  parser.NextToken();
  error = CatchEngineError([&] { parser.ParseExpression(kSqlFlags); });
  EXPECT_EQ(error.Line, 1);
  EXPECT_EQ(error.Column, INT32_MAX);
}

}  // namespace
}  // namespace vizara
