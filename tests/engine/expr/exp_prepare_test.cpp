/*
 * Checks that preparing a filter tree rewrites it into cheaper or better typed forms without
 * changing what it evaluates to. Text is compiled to a token tree, PrepareExpression builds a
 * second tree from it, and the tests look at the fields of the result, its rendered shape and its
 * value over sample rows. Other tests cover the tree helpers used around preparation: text output,
 * searches for columns or NOT, condition joining, token swapping and comparison. The last test
 * generates filters and rows from a fixed seed and holds the unprepared tree as the reference for
 * the prepared one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_tree.h"
#include "tests/engine/expr/exp_eval_support.h"

namespace vizara {
namespace {

using test::Cell;
using test::Row;

// Returns null when the text does not compile, so callers assert on the result before reading it.
// The tree is passed as a raw pointer, which leaves it owned here and lets it be compared with its
// earlier copy after preparation.
std::unique_ptr<TExpToken> Prepared(const std::string& text, bool ci = false, bool np = false) {
  auto tree = test::Compile(text, true);
  if (!tree) return nullptr;
  // The copy has to be taken before preparation; afterwards there would be nothing left to show a
  // change in the source tree.
  auto before = CopyExpression(tree.get());
  auto prepared = PrepareExpression(tree.get(), nullptr, test::RowCallback(), 0, ci, np);
  // The given tree stays as it was.
  EXPECT_TRUE(SameExpression(before.get(), tree.get())) << text;
  return prepared;
}

// Evaluation writes its result into the root token, so the tree is not const and the text must be
// read before the next row is evaluated. A boolean result reads as "T" or "F".
std::string Value(TExpToken* tree, const Row& row) {
  test::Evaluate(tree, row);
  return test::ValueText(*tree);
}

TEST(ExpPrepareTest, TrailingStarBecomesPrefixComparison) {
  auto tree = Prepared("Name = 'Smi*'");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Kind, kKindCompare);
  // The star is dropped and three characters are left to compare: "Smith" matches on "Smi", while
  // "Sm" is too short to match.
  EXPECT_EQ(tree->CompareLength, 3);
  EXPECT_EQ(tree->Right->StringValue(), "Smi");
  // Three letters plus the terminating zero byte.
  EXPECT_EQ(tree->Right->DataSize, 4);
  EXPECT_EQ(Value(tree.get(), {{"NAME", Cell::S("Smith")}}), "T");
  EXPECT_EQ(Value(tree.get(), {{"NAME", Cell::S("Sm")}}), "F");
  // With nothing before the star the prefix is empty, and a CompareLength of 0 already means a
  // whole-string comparison. The condition therefore turns into a comparison of two constants,
  // which needs no column and evaluates even over an empty row.
  for (const char* all : {"Name = '*'", "Name = '**'"}) {
    auto every = Prepared(all);
    ASSERT_TRUE(every);
    EXPECT_EQ(every->Kind, kKindBinary) << all;
    EXPECT_EQ(test::Render(every.get()), "(= TRUE TRUE)") << all;
    EXPECT_EQ(Value(every.get(), {}), "T");
  }
  // The operator survives the rewrite, so TRUE <> TRUE gives false whatever the name is.
  auto none = Prepared("Name <> '*'");
  ASSERT_TRUE(none);
  EXPECT_EQ(test::Render(none.get()), "(<> TRUE TRUE)");
  EXPECT_EQ(Value(none.get(), {{"NAME", Cell::S("x")}}), "F");
  // With the last flag set, the star is an ordinary character: CompareLength stays 0, "Smith"
  // fails and the literal text "Smi*" matches.
  auto whole = Prepared("Name = 'Smi*'", false, true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Kind, kKindCompare);
  EXPECT_EQ(whole->CompareLength, 0);
  EXPECT_EQ(Value(whole.get(), {{"NAME", Cell::S("Smith")}}), "F");
  EXPECT_EQ(Value(whole.get(), {{"NAME", Cell::S("Smi*")}}), "T");
}

TEST(ExpPrepareTest, CaseInsensitiveOption) {
  auto tree = Prepared("Name = 'smith'", true, false);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Kind, kKindCompare);
  EXPECT_EQ(tree->NoCase, 1);
  // Ignoring case does not bring in prefix matching: the whole text is still compared, so the
  // extra letter in "SMITHS" makes it fail.
  EXPECT_EQ(tree->CompareLength, 0);
  EXPECT_EQ(Value(tree.get(), {{"NAME", Cell::S("SMITH")}}), "T");
  EXPECT_EQ(Value(tree.get(), {{"NAME", Cell::S("SMITHS")}}), "F");
}

TEST(ExpPrepareTest, LikePrefixRewrite) {
  // A pattern whose one wildcard is a trailing % becomes an equality on its first characters, here
  // 2. The result is an ordinary comparison, so no Arguments may remain on it.
  auto prefix = Prepared("Name LIKE 'Sm%'");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->Kind, kKindCompare);
  EXPECT_EQ(prefix->Code, kCodeEqual);
  EXPECT_EQ(prefix->CompareLength, 2);
  EXPECT_EQ(prefix->Right->StringValue(), "Sm");
  EXPECT_TRUE(prefix->Arguments.empty());
  EXPECT_EQ(Value(prefix.get(), {{"NAME", Cell::S("Smith")}}), "T");
  EXPECT_EQ(Value(prefix.get(), {{"NAME", Cell::S("Jones")}}), "F");
  // The negated form differs just in its operator, NotEqual in place of Equal.
  auto notLike = Prepared("Name NOT LIKE 'Sm%'");
  ASSERT_TRUE(notLike);
  EXPECT_EQ(notLike->Code, kCodeNotEqual);
  // An underscore, a leading % or a % in the middle cannot be expressed as a prefix comparison, so
  // these nodes must remain LIKE.
  for (const char* stays : {"Name LIKE 'S_m%'", "Name LIKE '%mith'", "Name LIKE 'a%b'"}) {
    auto tree = Prepared(stays);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->Kind, kKindExtendedBinary) << stays;
  }
  auto all = Prepared("Name LIKE '%'");
  ASSERT_TRUE(all);
  EXPECT_EQ(test::Render(all.get()), "(= TRUE TRUE)");
  // After C++ unescaping the pattern is a\%%: an escaped, literal % followed by the wildcard. The
  // prefix is "a%" with length 2, so "a%bc" matches and "abc" fails at its second character.
  auto escaped = Prepared("Name LIKE 'a\\%%' ESCAPE '\\'");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->Kind, kKindCompare);
  EXPECT_EQ(escaped->CompareLength, 2);
  EXPECT_EQ(escaped->Right->StringValue(), "a%");
  EXPECT_EQ(Value(escaped.get(), {{"NAME", Cell::S("a%bc")}}), "T");
  EXPECT_EQ(Value(escaped.get(), {{"NAME", Cell::S("abc")}}), "F");
}

// Escapes inside the prefix are removed, so the prefix compares what LIKE matches.
TEST(ExpPrepareTest, LikePrefixStripsEveryEscape) {
  const std::string text = "Name LIKE 'a\\%b%' ESCAPE '\\'";
  auto tree = Prepared(text);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Kind, kKindCompare);
  EXPECT_EQ(tree->Right->StringValue(), "a%b");
  // The unprepared tree supplies the expected answers. If the backslash stayed in the prefix,
  // "a\%bcd" would match and "a%bcd" would not, the reverse of LIKE.
  auto plain = test::Compile(text, true);
  for (const char* name : {"a%bcd", "a\\%bcd", "axbcd", "a%b"}) {
    Row row{{"NAME", Cell::S(name)}};
    EXPECT_EQ(Value(tree.get(), row), Value(plain.get(), row)) << name;
  }
  // An escaped underscore keeps the node as LIKE, even though it stands for a literal character.
  auto underscore = Prepared("Name LIKE 'a\\_b%' ESCAPE '\\'");
  ASSERT_TRUE(underscore);
  EXPECT_EQ(underscore->Kind, kKindExtendedBinary);
}

TEST(ExpPrepareTest, FoldingTakesTheColumnTypeOnlyWhenExact) {
  auto product = Prepared("Qty > 2 * 3");
  ASSERT_TRUE(product);
  EXPECT_EQ(test::Render(product.get()), "(> Qty 6:i)");
  // The whole number 1 is exactly representable as a float, so it takes the type of Price.
  auto price = Prepared("Price = 1");
  ASSERT_TRUE(price);
  EXPECT_EQ(test::Render(price.get()), "(= Price 1:f)");
  // 40000 does not fit 16 bits, where the largest value is 32767, so the constant stays an
  // integer. The row holds 32767 so that a constant clamped to the column's range would show up as
  // a false match.
  auto small = Prepared("Small = 40000");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Right->DataType, kTypeInteger);
  EXPECT_EQ(Value(small.get(), {{"SMALL", Cell::I(32767)}}), "F");
  // Truncating 2.5 to the column's integer type would give 2 and wrongly match the row below.
  auto half = Prepared("Qty = 2.5");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->Right->DataType, kTypeFloat);
  EXPECT_EQ(Value(half.get(), {{"QTY", Cell::I(2)}}), "F");
  // 2.0 loses nothing as a small integer, so it is converted in spite of being written as a float.
  auto exact = Prepared("Small = 2.0");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Right->DataType, kTypeSmallInt);
  EXPECT_EQ(Value(exact.get(), {{"SMALL", Cell::I(2)}}), "T");
  auto negated = Prepared("Qty = -5");
  ASSERT_TRUE(negated);
  EXPECT_EQ(negated->Right->Kind, kKindConstant);
  EXPECT_EQ(Value(negated.get(), {{"QTY", Cell::I(-5)}}), "T");
  // List items are typed one by one, so 1 is narrowed while 40000 beside it is not. The items
  // start at argument 1.
  auto inList = Prepared("Small IN (1, 40000)");
  ASSERT_TRUE(inList);
  EXPECT_EQ(inList->GetArgument(1)->DataType, kTypeSmallInt);
  EXPECT_EQ(inList->GetArgument(2)->DataType, kTypeInteger);
}

// Every field of two prepared trees, node by node: value bytes, the parent links
// within each tree, and the fields that SameExpression leaves aside.
void ExpectIdenticalTrees(const TExpToken* a, const TExpToken* b, const TExpToken* parentA,
                          const TExpToken* parentB, const std::string& where) {
  // Either both nodes are null or the check stops here, so b can be read safely once a is known to
  // be set. An ASSERT leaves just this call; the callers further up go on with the remaining
  // branches.
  ASSERT_EQ(a == nullptr, b == nullptr) << where;
  if (a == nullptr) return;
  EXPECT_EQ(a->Text, b->Text) << where;
  EXPECT_EQ(a->Kind, b->Kind) << where;
  EXPECT_EQ(a->Code, b->Code) << where;
  EXPECT_EQ(a->OptimizeLevel, b->OptimizeLevel) << where;
  EXPECT_EQ(a->EstimatedCount, b->EstimatedCount) << where;
  EXPECT_EQ(a->EstimatedCost, b->EstimatedCost) << where;
  EXPECT_EQ(a->TreeDepth, b->TreeDepth) << where;
  EXPECT_EQ(a->Name, b->Name) << where;
  EXPECT_EQ(a->FieldNumber, b->FieldNumber) << where;
  EXPECT_EQ(a->TableName, b->TableName) << where;
  EXPECT_EQ(a->SourceTable, b->SourceTable) << where;
  EXPECT_EQ(a->Owner, b->Owner) << where;
  EXPECT_EQ(a->Functions, b->Functions) << where;
  EXPECT_EQ(a->IsNull, b->IsNull) << where;
  EXPECT_EQ(a->CompareLength, b->CompareLength) << where;
  EXPECT_EQ(a->NoCase, b->NoCase) << where;
  EXPECT_EQ(a->Reserved, b->Reserved) << where;
  EXPECT_EQ(a->DataType, b->DataType) << where;
  EXPECT_EQ(a->SubType, b->SubType) << where;
  EXPECT_EQ(a->DataSize, b->DataSize) << where;
  EXPECT_EQ(a->Scale, b->Scale) << where;
  EXPECT_EQ(a->Line, b->Line) << where;
  EXPECT_EQ(a->Column, b->Column) << where;
  EXPECT_EQ(a->LeftOffset, b->LeftOffset) << where;
  EXPECT_EQ(a->RightOffset, b->RightOffset) << where;
  EXPECT_EQ(a->ArgumentsOffset, b->ArgumentsOffset) << where;
  EXPECT_EQ(a->WritePosition, b->WritePosition) << where;
  EXPECT_EQ(a->ReadPosition, b->ReadPosition) << where;
  EXPECT_EQ(a->Height, b->Height) << where;
  // Pointers of two separate trees cannot be equal, so what is compared is whether each node links
  // to its own parent. A link missing on both sides passes.
  EXPECT_EQ(a->Parent == parentA, b->Parent == parentB) << where;
  ASSERT_EQ(a->ValueCapacity(), b->ValueCapacity()) << where;
  // The full capacity is compared, including bytes beyond DataSize, so leftovers in the buffer
  // count as a difference too.
  EXPECT_EQ(std::vector<uint8_t>(a->Value(), a->Value() + a->ValueCapacity()),
            std::vector<uint8_t>(b->Value(), b->Value() + b->ValueCapacity()))
      << where;
  // The path grows on the way down, so a failure at "root.L.R" names the right child of the root's
  // left child.
  ExpectIdenticalTrees(a->Left.get(), b->Left.get(), a, b, where + ".L");
  ExpectIdenticalTrees(a->Right.get(), b->Right.get(), a, b, where + ".R");
  ASSERT_EQ(a->ArgumentCount(), b->ArgumentCount()) << where;
  for (std::size_t i = 0; i < a->ArgumentCount(); ++i) {
    ExpectIdenticalTrees(a->GetArgument(i), b->GetArgument(i), a, b,
                         where + "." + std::to_string(i));
  }
}

// A tree given away to preparation (its list items move instead of being copied)
// prepares to exactly the tree that preparing a kept tree gives: items of the tested
// value's type and every other kind, converted or not, NULL, negative, in nested lists.
TEST(ExpPrepareTest, PreparingAGivenAwayTreeGivesTheSameTree) {
  // 2147483647 is the largest 32-bit integer and 5000000000 needs 64 bits, so the lists reach both
  // sides of that limit.
  const char* texts[] = {
      "Qty IN (1, 2, -3, 2, 2147483647)",
      "Qty NOT IN (5, 6)",
      "Small IN (1, 40000, 2.0, -2)",
      "Price IN (1, 2.5, -7, 1e300)",
      "Qty IN (1, 2.5, NULL)",
      "Big IN (1, 5000000000, -1)",
      "Name IN ('a', 'b', '')",
      "Qty IN (1 + 2, -4, Qty) AND Price NOT IN (1.5, Qty)",
      "NOT (Qty IN (3) OR Small IN (4, 5))",
      "UPPER(Name) IN (UPPER('x'), 'Y')",
      "Qty BETWEEN 1 AND 5",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Two equal trees are compiled because the second is handed over by std::move and must not be
    // used after that.
    auto kept = test::Compile(text, true);
    auto given = test::Compile(text, true);
    ASSERT_TRUE(kept && given);
    auto fromKept = PrepareExpression(kept.get(), nullptr, test::RowCallback(), 0, false, false);
    auto fromGiven =
        PrepareExpression(std::move(given), nullptr, test::RowCallback(), 0, false, false);
    ASSERT_TRUE(fromKept && fromGiven);
    EXPECT_TRUE(SameExpression(fromKept.get(), fromGiven.get()));
    ExpectIdenticalTrees(fromKept.get(), fromGiven.get(), nullptr, nullptr, "root");
  }
}

TEST(ExpPrepareTest, CaseFunctionsSetNoCase) {
  auto same = Prepared("UPPER(Name) = UPPER('abc')");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->NoCase, 1);
  // Treating this as case-insensitive would be wrong: UPPER gives "ABC" and LOWER gives "abc",
  // which differ, yet they would compare equal with case ignored. NoCase is set when both sides
  // use the same function.
  auto different = Prepared("UPPER(Name) = LOWER('abc')");
  ASSERT_TRUE(different);
  EXPECT_EQ(different->NoCase, 0);
}

TEST(ExpPrepareTest, PreparingAPreparedTreeKeepsItsComparisons) {
  auto once = Prepared("Name = 'Smi*'", true);
  ASSERT_TRUE(once);
  // The second pass runs with the case option off, so NoCase 1 and CompareLength 3 can come just
  // from the node prepared before. Preparation must carry them over, not reset them.
  auto twice = PrepareExpression(once.get(), nullptr, test::RowCallback(), 0, false, false);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(SameExpression(once.get(), twice.get()));
  EXPECT_EQ(twice->Kind, kKindCompare);
  EXPECT_EQ(twice->CompareLength, 3);
  EXPECT_EQ(twice->NoCase, 1);
}

TEST(ExpPrepareTest, ExpressionToText) {
  auto between = test::Compile("Qty BETWEEN 1 AND 5");
  EXPECT_EQ(ExpressionToText(between.get()), "Qty BETWEEN 1 AND 5");
  auto in = test::Compile("Qty IN (1, 2, 3)");
  EXPECT_EQ(ExpressionToText(in.get()), "Qty IN (1 , 2 , 3)");
  // The keywords between function arguments come out as commas, so the text is not a copy of the
  // source.
  auto extract = test::Compile("EXTRACT(YEAR FROM Born)");
  EXPECT_EQ(ExpressionToText(extract.get()), "EXTRACT(YEAR,Born)");
  auto trim = test::Compile("TRIM(BOTH '*' FROM Name)");
  EXPECT_EQ(ExpressionToText(trim.get()), "TRIM(BOTH '*',Name)");
  auto cast = test::Compile("CAST(Qty AS VARCHAR(10))");
  EXPECT_EQ(ExpressionToText(cast.get()), "CAST(Qty,VARCHAR(10))");
  auto substring = test::Compile("SUBSTRING(Name FROM 2 FOR 3)");
  EXPECT_EQ(ExpressionToText(substring.get()), "SUBSTRING(Name,2,3)");
  // The word ESCAPE is left out and its character simply follows the pattern.
  auto like = test::Compile("Name LIKE 'a%' ESCAPE '\\'");
  EXPECT_EQ(ExpressionToText(like.get()), "Name LIKE 'a%' '\\'");
  // A folded constant keeps the text it was folded from.
  auto folded = PrepareExpression(test::Compile("Qty > 2 * 3").get(), nullptr, {}, 0, false, false);
  // The source tree was a temporary and is already destroyed, so the prepared tree has to own the
  // text it prints.
  EXPECT_EQ(ExpressionToText(folded.get()), "Qty > 2 * 3");
  auto sum = test::Compile("Qty + 2 > 3 AND NOT Active");
  EXPECT_EQ(ExpressionToText(sum.get()), "Qty + 2 > 3 AND NOT Active");
  EXPECT_EQ(ExpressionToText(nullptr), "");
}

TEST(ExpPrepareTest, PredicatesAndRewrites) {
  auto tree = test::Compile("NOT (Qty > 1) OR TEXTSEARCH('a' IN Name)", false, test::kEvalFlags);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(ContainsColumn(tree.get()));
  EXPECT_TRUE(ContainsConstant(tree.get()));
  EXPECT_TRUE(ContainsNot(tree.get()));
  EXPECT_TRUE(ContainsTextSearch(tree.get()));
  EXPECT_FALSE(ContainsAggregate(tree.get()));
  // Both Qty and Name occur in the tree; the search yields the leftmost one.
  EXPECT_EQ(FindFirstColumn(tree.get())->Name, "Qty");
  auto constant = test::Compile("1 + 2");
  EXPECT_FALSE(ContainsColumn(constant.get()));
  EXPECT_FALSE(ContainsNot(constant.get()));
  auto aggregate = test::Compile("SUM(Qty) + 1");
  ASSERT_TRUE(aggregate);
  EXPECT_TRUE(ContainsAggregate(aggregate.get()));
  EXPECT_TRUE(ContainsColumn(aggregate.get()));
  // Qty occurs just inside SUM, so it counts as a column but not as one outside an aggregate.
  EXPECT_FALSE(ContainsNonAggregateColumn(aggregate.get()));

  auto compare = test::Compile("5 < Qty");
  ASSERT_TRUE(compare);
  // Swapping the operands requires mirroring the operator as well, so 5 < Qty becomes Qty > 5.
  ReverseComparison(*compare);
  EXPECT_EQ(test::Render(compare.get()), "(> Qty 5:i)");
  TExpToken mirror;
  for (auto [from, to] : {std::pair{kCodeGreaterEqual, kCodeLessEqual}, std::pair{kCodeEqual, kCodeEqual}}) {
    mirror.Code = from;
    MirrorCompareOperator(mirror);
    EXPECT_EQ(mirror.Code, to);
  }

  std::unique_ptr<TExpToken> conditions;
  // Appending to an empty pointer makes the condition itself the root; the second append puts an
  // AND above it, with the earlier condition on the left.
  AppendAndCondition(conditions, test::Compile("Qty = 1"));
  AppendAndCondition(conditions, test::Compile("Qty = 2"));
  EXPECT_EQ(test::Render(conditions.get()), "(AND (= Qty 1:i) (= Qty 2:i))");
  EXPECT_EQ(conditions->Text, "AND");

  TExpToken* a = conditions->Left->Right.get();
  TExpToken* b = conditions->Right->Right.get();
  // The parent links are set by hand before the swap, which is then expected to keep them right.
  a->Parent = conditions->Left.get();
  b->Parent = conditions->Right.get();
  SwapTokensInTree(*a, *b);
  EXPECT_EQ(test::Render(conditions.get()), "(AND (= Qty 2:i) (= Qty 1:i))");
  // The tokens themselves change places, not their values: a is still the constant 1, now under
  // the right-hand comparison.
  EXPECT_EQ(a->Parent, conditions->Right.get());
}

TEST(ExpPrepareTest, SameExpressionComparesNodeByNode) {
  auto a = test::Compile("Qty + 1 > 2");
  auto b = test::Compile("Qty + 1 > 2");
  auto c = test::Compile("Qty + 1 > 3");
  EXPECT_TRUE(SameExpression(a.get(), b.get()));
  EXPECT_FALSE(SameExpression(a.get(), c.get()));
  EXPECT_TRUE(SameExpression(nullptr, nullptr));
  EXPECT_FALSE(SameExpression(a.get(), nullptr));
}

// Random filters over random rows: the prepared tree gives what the given tree gives.
class FilterGenerator {
 public:
  // The one random state feeds both filters and rows, so an added draw anywhere shifts everything
  // generated after it.
  explicit FilterGenerator(uint32_t seed) : Random_(seed) {}

  // At depth 0 just the six simple conditions can be picked. The three that nest pass depth - 1,
  // which ends the recursion.
  std::string Condition(int depth) {
    switch (depth <= 0 ? Pick(6) : Pick(9)) {
      case 0: return Number(depth) + " " + Compare() + " " + Number(depth);
      case 1: return "Name " + Compare() + " " + Text();
      case 2: return Number(0) + " IN (" + Number(0) + ", " + Number(0) + ", " + Constant() + ")";
      case 3: return Number(0) + (Pick(2) ? " NOT" : "") + " BETWEEN " + Number(0) + " AND " + Number(0);
      case 4: return "Name" + std::string(Pick(2) ? " NOT" : "") + " LIKE " + Pattern();
      case 5: return Pick(2) ? "Active" : "NOT Active";
      case 6: return "(" + Condition(depth - 1) + ") AND (" + Condition(depth - 1) + ")";
      case 7: return "(" + Condition(depth - 1) + ") OR (" + Condition(depth - 1) + ")";
      default: return "NOT (" + Condition(depth - 1) + ")";
    }
  }

  Row MakeRow() {
    Row row;
    auto maybe = [&](const char* name, Cell cell) {
      // About one field in five is left out of the row, which brings NULL handling into the
      // comparison.
      if (Pick(5) != 0) row[name] = cell;
    };
    // The range is -4 to 4, small enough that equal values and zero divisors come up often. The
    // cast to signed comes first because subtracting 4 from an unsigned 0 would wrap.
    maybe("QTY", Cell::I(static_cast<int64_t>(Pick(9)) - 4));
    maybe("SMALL", Cell::I(static_cast<int64_t>(Pick(9)) - 4));
    maybe("BIG", Cell::I(static_cast<int64_t>(Pick(9)) - 4));
    // Gives -4 to 4 in steps of 0.5, so the constants 2.5 and 2.0 can be hit exactly.
    maybe("RATE", Cell::F((static_cast<double>(Pick(17)) - 8) / 2));
    maybe("ACTIVE", Cell::I(Pick(2)));
    static const char* kNames[] = {"", "a", "ab", "abc", "b", "ba", "Ab", "a%"};
    maybe("NAME", Cell::S(kNames[Pick(8)]));
    return row;
  }

 private:
  // Yields 0 to n - 1, so n must be at least 1; for 0 the upper bound would wrap to the largest
  // unsigned value.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(Random_); }
  std::string Compare() {
    static const char* kOps[] = {"=", "<>", ">", "<", ">=", "<="};
    return kOps[Pick(6)];
  }
  std::string Constant() {
    // The values cover the folding cases: a NULL, one too large for a small integer, a fraction,
    // and 2.0, which converts exactly.
    static const char* kConstants[] = {"0", "1", "-2", "2.5", "40000", "3", "NULL", "2.0"};
    return kConstants[Pick(8)];
  }
  std::string Number(int depth) {
    static const char* kColumns[] = {"Qty", "Small", "Big", "Rate"};
    switch (depth <= 0 ? Pick(2) : Pick(4)) {
      case 0: return kColumns[Pick(4)];
      case 1: return Constant();
      case 2: {
        static const char* kArith[] = {"+", "-", "*", "/"};
        return "(" + Number(depth - 1) + " " + kArith[Pick(4)] + " " + Number(depth - 1) + ")";
      }
      // A product of two constants gives preparation something to fold.
      default: return "(" + Constant() + " * " + Constant() + ")";
    }
  }
  std::string Text() {
    static const char* kTexts[] = {"'a'", "'ab'", "'b'", "''", "'abc'", "NULL"};
    return kTexts[Pick(6)];
  }
  std::string Pattern() {
    // Prefix patterns that get rewritten stand beside '%b' and 'a_', which stay LIKE, so both
    // paths are compared.
    static const char* kPatterns[] = {"'a%'", "'ab%'", "'%b'", "'a_'", "'a%%'", "'b%'", "'a\\%%' ESCAPE '\\'"};
    return kPatterns[Pick(7)];
  }

  std::mt19937 Random_;
};

TEST(ExpPrepareTest, PreparedAndUnpreparedAgreeOnRandomRows) {
  FilterGenerator generator(20240601);
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = generator.Condition(3);
    auto tree = test::Compile(text, true);
    ASSERT_TRUE(tree) << text;
    auto prepared = PrepareExpression(tree.get(), nullptr, test::RowCallback(), 0, false, false);
    ASSERT_TRUE(prepared) << text;
    for (int r = 0; r < 20; ++r) {
      Row row = generator.MakeRow();
      std::string expected = Value(tree.get(), row);
      std::string actual = Value(prepared.get(), row);
      // Fields are looked up with count first because indexing the row would insert a missing one.
      // The first mismatch ends the test, with the filter and most of the row's values in the
      // message.
      ASSERT_EQ(actual, expected) << text << " QTY=" << (row.count("QTY") ? std::to_string(row["QTY"].Int) : "null") << " SMALL=" << (row.count("SMALL") ? std::to_string(row["SMALL"].Int) : "null") << " BIG=" << (row.count("BIG") ? std::to_string(row["BIG"].Int) : "null") << " RATE=" << (row.count("RATE") ? std::to_string(row["RATE"].Float) : "null") << " NAME=" << (row.count("NAME") ? row["NAME"].Text : "null");
      ++compared;
    }
  }
  // 400 filters times 20 rows, which confirms that no combination was skipped.
  EXPECT_EQ(compared, 8000);
}

}  // namespace
}  // namespace vizara
