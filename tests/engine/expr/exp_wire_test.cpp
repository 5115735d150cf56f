/*
 * Checks the byte form of expression trees by writing compiled or hand-built trees to a buffer,
 * reading them back and comparing the two. Nodes are written parent first, each as a row of
 * length-prefixed items, with the left subtree directly behind its parent. Other tests pin the
 * exact bytes, translate node kinds for older peers, and feed the reader cut, altered or too deep
 * input, which it must refuse with an engine error and without handing out a tree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_wire.h"
#include "tests/engine/expr/exp_eval_support.h"

namespace vizara {
namespace {

// Picked to cover unary, binary, comparison, list, range, function, cast and CASE nodes. The first
// entry is also the sample that the damage test cuts and alters.
const char* const kExpressions[] = {
    "Qty > 2 * 3 AND Name LIKE 'Sm%'",
    "NOT Active OR Qty IN (1, 2, 3)",
    "Qty BETWEEN 1 AND 5",
    "SUBSTRING(Name FROM 2 FOR 3) = 'bc'",
    "EXTRACT(YEAR FROM Born) = 2020",
    "CAST(Qty AS VARCHAR(10)) + 'x' = '1x'",
    "CASE WHEN Qty = 1 THEN 'a' WHEN Qty = 2 THEN 'b' END = 'a'",
    "-Qty + Rate * 2.5 > 1e10",
    "Amount = 1.25",
    "COALESCE(Name, 'z') <> ''",
};

// Visits the node first, then Left, Right and the arguments in order. Null children are skipped,
// so empty argument slots cause no call.
void ForEachNode(TExpToken* t, const std::function<void(TExpToken&)>& f) {
  if (t == nullptr) return;
  f(*t);
  ForEachNode(t->Left.get(), f);
  ForEachNode(t->Right.get(), f);
  for (auto& argument : t->Arguments) ForEachNode(argument.get(), f);
}

TEST(ExpWireTest, RoundTripKeepsTheTree) {
  for (const char* text : kExpressions) {
    auto tree = test::Compile(text, true);
    ASSERT_TRUE(tree) << text;
    std::vector<uint8_t> buffer;
    const int32_t size = WriteExpression(tree.get(), buffer);
    // The returned size and the bytes in the buffer must agree, and reading must consume exactly
    // that many.
    ASSERT_EQ(static_cast<std::size_t>(size), buffer.size()) << text;
    std::unique_ptr<TExpToken> read;
    EXPECT_EQ(ReadExpression(buffer.data(), buffer.size(), read), size) << text;
    ASSERT_TRUE(read);
    EXPECT_TRUE(SameExpression(tree.get(), read.get())) << text;
    EXPECT_EQ(test::Render(tree.get()), test::Render(read.get())) << text;
    EXPECT_EQ(ExpressionToText(tree.get()), ExpressionToText(read.get())) << text;
    // Source position, table name and source table are not carried over, so a read tree has them
    // empty. SameExpression still holds, which means that it does not compare them.
    ForEachNode(read.get(), [](TExpToken& node) {
      EXPECT_EQ(node.Line, 0);
      EXPECT_EQ(node.Column, 0);
      EXPECT_TRUE(node.TableName.empty());
      EXPECT_EQ(node.SourceTable, nullptr);
    });
    // Writing the read tree must give identical bytes, which shows that nothing the format carries
    // was lost or changed on the way.
    std::vector<uint8_t> again;
    WriteExpression(read.get(), again);
    EXPECT_EQ(again, buffer) << text;
    // The read tree evaluates like the written one.
    test::Row row{{"QTY", test::Cell::I(2)}, {"NAME", test::Cell::S("Smith")}, {"RATE", test::Cell::F(1.5)}};
    test::Evaluate(tree.get(), row);
    test::Evaluate(read.get(), row);
    EXPECT_EQ(test::ValueText(*tree), test::ValueText(*read)) << text;
  }
}

TEST(ExpWireTest, NodeSizesAndLayout) {
  auto tree = test::Compile("Qty + 7");
  ASSERT_TRUE(tree);
  TExpToken& constant = *tree->Right;
  // A node has 19 items with a 4-byte length each, which is 76 bytes, and 35 bytes of fixed-size
  // fields; together 111. The text and the value are added to that, so "7" with a 4-byte integer
  // takes 116.
  EXPECT_EQ(WireNodeSize(constant), 111 + static_cast<int64_t>(constant.Text.size()) + constant.DataSize);
  std::vector<uint8_t> buffer;
  const int32_t size = WriteExpression(tree.get(), buffer);
  int64_t expected = 0;
  ForEachNode(tree.get(), [&](TExpToken& node) { expected += WireNodeSize(node); });
  EXPECT_EQ(size, expected);
  // Root: Text item first, then Kind and Code.
  EXPECT_EQ(GetI32(buffer.data()), 1);
  EXPECT_EQ(buffer[4], '+');
  EXPECT_EQ(GetI32(buffer.data() + 5), 1);
  EXPECT_EQ(buffer[9], kKindBinary);
  EXPECT_EQ(buffer[14], kCodeAdd);
  // The left operand follows the root node directly.
  EXPECT_EQ(tree->LeftOffset, WireNodeSize(*tree));
  EXPECT_EQ(tree->RightOffset, WireNodeSize(*tree) + WireNodeSize(*tree->Left));
  EXPECT_EQ(tree->ArgumentsOffset, 0);
  // An empty tree is valid and takes no bytes. Reading zero bytes is no error either, and leaves
  // the caller's tree as it was.
  EXPECT_EQ(WriteExpression(nullptr, buffer), 0);
  std::unique_ptr<TExpToken> untouched = std::make_unique<TExpToken>();
  TExpToken* before = untouched.get();
  EXPECT_EQ(ReadExpression(nullptr, 0, untouched), 0);
  EXPECT_EQ(untouched.get(), before);
}

// A constant node, byte by byte.
TEST(ExpWireTest, GoldenBytesOfOneNode) {
  TExpToken constant;
  constant.Text = "7";
  constant.Kind = kKindConstant;
  constant.DataType = kTypeInteger;
  constant.SetInt32Value(7);
  std::vector<uint8_t> buffer;
  // Numbers are little-endian. This table fixes the order and width of the items, so a change to
  // either breaks peers that read the present form and must show up here.
  ASSERT_EQ(WriteExpression(&constant, buffer), 116);
  const std::vector<uint8_t> golden = {
      1, 0, 0, 0, '7',          // Text
      1, 0, 0, 0, 6,            // Kind
      1, 0, 0, 0, 0,            // Code
      1, 0, 0, 0, 0,            // OptimizeLevel
      0, 0, 0, 0,               // Name
      2, 0, 0, 0, 0, 0,         // FieldNumber
      4, 0, 0, 0, 4, 0, 0, 0,   // DataSize
      4, 0, 0, 0, 7, 0, 0, 0,   // value
      1, 0, 0, 0, 0,            // IsNull
      4, 0, 0, 0, 0, 0, 0, 0,   // CompareLength
      1, 0, 0, 0, 0,            // NoCase
      1, 0, 0, 0, 0,            // Reserved
      1, 0, 0, 0, 6,            // DataType
      1, 0, 0, 0, 0,            // SubType
      1, 0, 0, 0, 0,            // Scale
      4, 0, 0, 0, 0, 0, 0, 0,   // left position
      4, 0, 0, 0, 0, 0, 0, 0,   // right position
      4, 0, 0, 0, 0, 0, 0, 0,   // argument count
      4, 0, 0, 0, 0, 0, 0, 0,   // first argument position
  };
  EXPECT_EQ(buffer, golden);
  std::unique_ptr<TExpToken> read;
  EXPECT_EQ(ReadExpression(golden.data(), golden.size(), read), 116);
  EXPECT_TRUE(SameExpression(&constant, read.get()));
}

TEST(ExpWireTest, OlderPeersUseTheOldKindNumbers) {
  auto tree = test::Compile("NOT (Qty IN (1, 2)) AND UPPER(Name) = 'A'", true);
  ASSERT_TRUE(tree);
  auto prepared = PrepareExpression(tree.get(), nullptr, test::RowCallback(), 0, true, false);
  ASSERT_TRUE(prepared);
  // The copy is taken first because the downgrade changes the kinds in place.
  auto original = CopyExpression(prepared.get());
  DowngradeTokenKinds(prepared.get());
  std::set<int> kinds;
  ForEachNode(prepared.get(), [&](TExpToken& node) { kinds.insert(node.Kind); });
  // Seven different numbers remain, so no two kinds were merged and the upgrade can restore each
  // one. Constants, for example, are written as 6 in the golden bytes, and 6 is not in this set.
  EXPECT_EQ(kinds, (std::set<int>{1, 2, 3, 12, 4, 5, 10}));
  std::vector<uint8_t> buffer;
  WriteExpression(prepared.get(), buffer);
  std::unique_ptr<TExpToken> read;
  // The last argument tells the reader that the buffer uses the old numbers, and it translates
  // them while reading.
  ReadExpression(buffer.data(), buffer.size(), read, true);
  EXPECT_TRUE(SameExpression(original.get(), read.get()));
  UpgradeTokenKinds(prepared.get());
  EXPECT_TRUE(SameExpression(original.get(), prepared.get()));
  DowngradeTokenKinds(nullptr);
  UpgradeTokenKinds(nullptr);
}

TEST(ExpWireTest, EmptyArgumentSlotsSurvive) {
  TExpToken function;
  function.Kind = kKindFunction;
  function.Code = kCodeCoalesce;
  function.Text = "COALESCE";
  auto a = std::make_unique<TExpToken>();
  a->Kind = kKindConstant;
  a->DataType = kTypeInteger;
  a->SetInt32Value(5);
  // Setting slot 1 on an empty list also creates slot 0, which stays null. The reader must keep
  // that gap, or the value would move to another argument position.
  function.SetArgument(1, std::move(a));
  std::vector<uint8_t> buffer;
  WriteExpression(&function, buffer);
  std::unique_ptr<TExpToken> read;
  ReadExpression(buffer.data(), buffer.size(), read);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->ArgumentCount(), 2u);
  EXPECT_EQ(read->GetArgument(0), nullptr);
  EXPECT_TRUE(SameExpression(&function, read.get()));
}

// Returns the error code, or 0 when reading succeeds. A read that raises must not leave a
// half-built tree behind.
uint16_t ReadError(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<TExpToken> tree;
  auto caught = test::CatchEngineError([&] { ReadExpression(bytes.data(), bytes.size(), tree); });
  EXPECT_FALSE(caught.Raised && tree) << "tree set on failure";
  return caught.Raised ? caught.Code : 0;
}

TEST(ExpWireTest, DamagedBuffersRaise) {
  auto tree = test::Compile(kExpressions[0], true);
  ASSERT_TRUE(tree);
  std::vector<uint8_t> buffer;
  WriteExpression(tree.get(), buffer);
  // Every truncation, and extra bytes at the end.
  for (std::size_t n = 1; n < buffer.size(); ++n) {
    std::vector<uint8_t> cut(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(ReadError(cut), VIZARA_REMOTEINVREQUEST) << n;
  }
  std::vector<uint8_t> longer = buffer;
  longer.push_back(0);
  EXPECT_EQ(ReadError(longer), VIZARA_REMOTEINVREQUEST);
  // An unknown kind, code and data type.
  std::vector<uint8_t> kind = buffer;
  // Bytes 9 and 14 hold the kind and the code of the root, as the layout test shows.
  kind[9] = 7;
  EXPECT_EQ(ReadError(kind), VIZARA_REMOTEINVREQUEST);
  std::vector<uint8_t> code = buffer;
  code[14] = 13;
  EXPECT_EQ(ReadError(code), VIZARA_REMOTEINVREQUEST);
  // A huge item length.
  std::vector<uint8_t> length = buffer;
  // The largest positive length would overflow a 32-bit position once it is added, and -1 would be
  // huge if taken as unsigned, so both ends of the range are tried.
  PutI32(length.data(), 0x7FFFFFFF);
  EXPECT_EQ(ReadError(length), VIZARA_REMOTEINVREQUEST);
  PutI32(length.data(), -1);
  EXPECT_EQ(ReadError(length), VIZARA_REMOTEINVREQUEST);
  // Random damage never crashes; what reads back writes back the same bytes.
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> damaged = buffer;
    for (int k = 0; k < 3; ++k) {
      damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    }
    std::unique_ptr<TExpToken> read;
    auto caught = test::CatchEngineError([&] { ReadExpression(damaged.data(), damaged.size(), read); });
    if (!caught.Raised) {
      std::vector<uint8_t> again;
      WriteExpression(read.get(), again);
      // Damage may hit a harmless byte and still give a readable tree. Writing it must then return
      // the damaged bytes exactly, so the reader may not quietly correct a value; it has to keep
      // it or refuse it.
      EXPECT_EQ(again, damaged);
    }
  }
}

TEST(ExpWireTest, DepthIsBounded) {
  // A chain of unary minus deeper than the reader accepts.
  auto root = std::make_unique<TExpToken>();
  TExpToken* node = root.get();
  // Makes five levels more than the limit, with a constant at the bottom. The writer takes such a
  // tree, so the limit is enforced by the reader, which protects its stack from deep input.
  for (int i = 0; i < kMaxWireDepth + 5; ++i) {
    node->Kind = kKindUnary;
    node->Code = kCodeNegate;
    node->Left = std::make_unique<TExpToken>();
    node = node->Left.get();
  }
  node->Kind = kKindConstant;
  std::vector<uint8_t> buffer;
  WriteExpression(root.get(), buffer);
  EXPECT_EQ(ReadError(buffer), VIZARA_REMOTEINVREQUEST);
}

}  // namespace
}  // namespace vizara
