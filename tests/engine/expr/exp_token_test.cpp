/*
 * Checks how expression text is split into tokens and how the TExpToken nodes of an expression
 * tree hold values and own their children. The tokenizer tests load a text with SetExpression,
 * giving its starting line and column, and step through it with NextToken, reading type, text and
 * position of the current token after each step. Error tests run the parser inside
 * CatchEngineError and compare the fields of what was raised. The node tests need no parser: they
 * build TExpToken objects by hand and look at buffers, long strings, arguments, comparison and
 * destruction.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_token.h"
#include "tests/engine/expr/expr_test_support.h"

namespace vizara {
namespace {

using test::CatchEngineError;

struct Lexeme {
  // Holds a small number for words, quoted texts and numbers, and the character's own code for a
  // single symbol such as '+'.
  int32_t Type;
  // The slice as written, with quotes or brackets; Value has them removed and doubled quotes
  // reduced to one.
  std::string Raw;
  std::string Value;
  bool operator==(const Lexeme&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Lexeme& l) {
  return out << "{" << l.Type << ", \"" << l.Raw << "\", \"" << l.Value << "\"}";
}

// Collects tokens up to the end marker, which is not part of the result.
std::vector<Lexeme> Tokenize(const std::string& text) {
  TExpressionParser parser(nullptr);
  parser.SetExpression(text, 1, 1);
  std::vector<Lexeme> result;
  while (parser.NextToken() != kTokenEnd) {
    result.push_back({parser.TokenType(), parser.RawTokenText(), parser.TokenString()});
  }
  return result;
}

struct TokenizerCase {
  std::string Text;
  std::vector<Lexeme> Expected;
};

TEST(ExpTokenizerTest, TableOfTokens) {
  // The numbers show where a token ends. A sign belongs to a number only right after the exponent
  // letter, so 1e-5-2 splits before the second minus. A number that starts with a digit takes in
  // further points, as in 12.5.3, while .5.6 becomes two tokens. The byte \xff must come out as
  // 255, not as a negative char.
  const std::vector<TokenizerCase> cases = {
      {"1.5e+3", {{7, "1.5e+3", "1.5e+3"}}},
      {"1.5+3", {{7, "1.5", "1.5"}, {'+', "+", "+"}, {6, "3", "3"}}},
      {".5", {{7, ".5", ".5"}}},
      {"5.", {{7, "5.", "5."}}},
      {"12.5.3", {{7, "12.5.3", "12.5.3"}}},
      {"12+3", {{6, "12", "12"}, {'+', "+", "+"}, {6, "3", "3"}}},
      {"1E", {{7, "1E", "1E"}}},
      {"1e-5-2", {{7, "1e-5", "1e-5"}, {'-', "-", "-"}, {6, "2", "2"}}},
      {".5.6", {{7, ".5", ".5"}, {7, ".6", ".6"}}},
      {"[order id]", {{2, "[order id]", "order id"}}},
      {"'it''s'", {{3, "'it''s'", "it's"}}},
      {"''", {{3, "''", ""}}},
      {"\"a\"\"b\"", {{4, "\"a\"\"b\"", "a\"b"}}},
      {"x$1 _a@b", {{1, "x$1", "x$1"}, {1, "_a@b", "_a@b"}}},
      {"#65 #", {{5, "#65", "#65"}, {5, "#", "#"}}},
      {"\xff", {{255, "\xff", "\xff"}}},
      {"\xe9t\xe9", {{1, "\xe9t\xe9", "\xe9t\xe9"}}},
      {"a -- note\n= 1", {{1, "a", "a"}, {'=', "=", "="}, {6, "1", "1"}}},
      {"a /* x\n y */ b", {{1, "a", "a"}, {1, "b", "b"}}},
      {"a < > b", {{1, "a", "a"}, {'<', "<", "<"}, {'>', ">", ">"}, {1, "b", "b"}}},
      {"a||b", {{1, "a", "a"}, {'|', "|", "|"}, {'|', "|", "|"}, {1, "b", "b"}}},
      {"x.y", {{1, "x", "x"}, {'.', ".", "."}, {1, "y", "y"}}},
      {"(?,*)", {{'(', "(", "("}, {'?', "?", "?"}, {',', ",", ","}, {'*', "*", "*"},
                 {')', ")", ")"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tokenize(c.Text), c.Expected) << "text: " << c.Text;
  }
}

TEST(ExpTokenizerTest, LineCommentCountsOneLine) {
  TExpressionParser parser(nullptr);
  parser.SetExpression("a -- comment\r\n= 1", 1, 1);
  parser.NextToken();
  // Reading "a" does not move the line count past the comment that follows it; that happens with
  // the next token.
  EXPECT_EQ(parser.CurrentLine(), 1);
  parser.NextToken();
  EXPECT_EQ(parser.RawTokenText(), "=");
  // The \r\n pair that ends the comment counts as one line end, so the line is 2, not 3.
  EXPECT_EQ(parser.CurrentLine(), 2);
  EXPECT_EQ(parser.TokenColumn(), 1);
}

TEST(ExpTokenizerTest, StartColumnAppliesToFirstLineOnly) {
  TExpressionParser parser(nullptr);
  parser.SetExpression("ab\ncd", 3, 7);
  parser.NextToken();
  EXPECT_EQ(parser.CurrentLine(), 3);
  EXPECT_EQ(parser.TokenColumn(), 7);
  parser.NextToken();
  EXPECT_EQ(parser.CurrentLine(), 4);
  EXPECT_EQ(parser.TokenColumn(), 1);
}

TEST(ExpTokenizerTest, TextAfterNulIsNotRead) {
  TExpressionParser parser(nullptr);
  // The explicit length is needed to get the zero byte and the "b" into the string at all. Reading
  // on past the end must keep giving the end token.
  parser.SetExpression(std::string("a\0b", 3), 1, 1);
  EXPECT_EQ(parser.NextToken(), kTokenIdentifier);
  EXPECT_EQ(parser.NextToken(), kTokenEnd);
  EXPECT_EQ(parser.NextToken(), kTokenEnd);
}

TEST(ExpTokenizerTest, MarkedAndStatementTexts) {
  TExpressionParser parser(nullptr);
  parser.SetExpression("x + \r\n y  z", 1, 1);
  parser.NextToken();
  // Marks are set while x is the current token, and x is part of both texts. When the texts are
  // fetched z is current, and it is left out together with the blanks before it.
  parser.MarkStatementStart();
  parser.MarkExpressionStart();
  parser.NextToken();  // +
  parser.NextToken();  // y
  parser.NextToken();  // z
  EXPECT_EQ(parser.GetStatementText(), "x + \r\n y");
  // The statement text keeps the line break; the marked text drops it but keeps the blanks on both
  // sides, hence two spaces before y.
  EXPECT_EQ(parser.GetMarkedText(), "x +  y");
}

struct ErrorCase {
  std::string Text;
  std::string Message;
  int32_t Line;
  int32_t Column;
};

TEST(ExpTokenizerTest, ErrorTextsWithPositions) {
  // A quoted text may not run over a line end, so the quote on the second line of the second case
  // does not close it, and the error points to the opening quote at column 5. An unclosed comment
  // is reported at column 1 even where it opens at column 3.
  const std::vector<ErrorCase> cases = {
      {"'abc", "Expected ' but instead found 'ab in filter expression", 1, 1},
      {"x = 'abc\n'", "Expected ' but instead found 'ab in filter expression", 1, 5},
      {"[abc", "Expected ] but instead found [ab in filter expression", 1, 1},
      {"\"abc", "Expected \" but instead found \"ab in filter expression", 1, 1},
      {"a /* never closed", "Expected / but instead found a /* never closed in filter expression",
       1, 1},
      {"/* never", "Expected / but instead found /* never in filter expression", 1, 1},
  };
  for (const auto& c : cases) {
    TExpressionParser parser(nullptr);
    // These names are not used for reading tokens; they must come back in the Table and Database
    // fields of the error.
    parser.DatabaseName = "Db";
    parser.TableName = "Orders";
    auto error = CatchEngineError([&] {
      parser.SetExpression(c.Text, 1, 1);
      while (parser.NextToken() != kTokenEnd) {
      }
    });
    ASSERT_TRUE(error.Raised) << c.Text;
    EXPECT_EQ(error.Code, VIZARA_INVALIDFILTER);
    EXPECT_EQ(error.Message, c.Message) << c.Text;
    EXPECT_EQ(error.Line, c.Line) << c.Text;
    EXPECT_EQ(error.Column, c.Column) << c.Text;
    EXPECT_EQ(error.Table, "Orders");
    EXPECT_EQ(error.Database, "Db");
  }
}

TEST(ExpTokenizerTest, ContextNamesAndCodes) {
  struct Form {
    uint16_t Code;
    std::string_view Context;
  };
  // The same fault is raised under three settings, to show that code and wording come from the
  // parser's fields.
  for (Form form : {Form{VIZARA_INVALIDFILTER, kFilterContextName},
                    Form{VIZARA_SQLPARSE, kSqlContextName},
                    Form{VIZARA_IMPORTERROR, kImportContextName}}) {
    TExpressionParser parser(nullptr);
    parser.ErrorCode = form.Code;
    parser.ContextName = std::string(form.Context);
    parser.SetExpression("(", 2, 4);
    parser.NextToken();
    parser.NextToken();
    auto error = CatchEngineError([&] { parser.ExpectTokenType(')'); });
    EXPECT_EQ(error.Code, form.Code);
    EXPECT_EQ(error.Message, "Missing ) in " + std::string(form.Context));
    EXPECT_EQ(error.Line, 2);
    // The text starts at column 4 with the parenthesis, so the end, where the missing one is
    // noticed, is column 5.
    EXPECT_EQ(error.Column, 5);
  }
}

TEST(ExpTokenizerTest, LongMessageIsCutTo255) {
  TExpressionParser parser(nullptr);
  std::string name(400, 'n');
  parser.SetExpression(name, 1, 1);
  parser.NextToken();
  auto error = CatchEngineError([&] { parser.ExpectedError("x"); });
  EXPECT_EQ(error.Message.size(), 255u);
  // The fixed words take 29 characters, which leaves four letters of the name in the first 33.
  EXPECT_EQ(error.Message.substr(0, 33), "Expected x but instead found nnnn");
}

TEST(ExpTokenTest, BufferSizes) {
  TExpToken token;
  EXPECT_EQ(token.ValueCapacity(), 1016);
  // A request below 1016 leaves that size. A larger buffer is kept for a smaller request, as 1500
  // after 2000 shows, but asking for exactly 1016 goes back to it, and 0 frees the buffer.
  token.SetBufferSize(1);
  EXPECT_EQ(token.ValueCapacity(), 1016);
  token.SetBufferSize(2000);
  EXPECT_EQ(token.ValueCapacity(), 2000);
  token.SetBufferSize(1500);
  EXPECT_EQ(token.ValueCapacity(), 2000);
  token.SetBufferSize(1016);
  EXPECT_EQ(token.ValueCapacity(), 1016);
  token.SetBufferSize(0);
  EXPECT_EQ(token.ValueCapacity(), 0);
  token.SetDataSize(4);
  EXPECT_EQ(token.DataSize, 4);
  EXPECT_EQ(token.ValueCapacity(), 1016);
  // The buffer was freed just before, so this byte shows that the new data area is zeroed.
  EXPECT_EQ(token.Value()[3], 0);
  // A zero data size keeps the buffer, and brings a freed one back.
  token.SetDataSize(0);
  EXPECT_EQ(token.DataSize, 0);
  EXPECT_EQ(token.ValueCapacity(), 1016);
  token.SetBufferSize(0);
  token.SetDataSize(0);
  EXPECT_EQ(token.ValueCapacity(), 1016);
}

TEST(ExpTokenTest, LongStringReadsAsMemoWithHandle) {
  auto token = std::make_unique<TExpToken>();
  token->DataType = kTypeString;
  token->SetStringValue(std::string(512, 'a'));
  EXPECT_EQ(token->GetValueType(), kTypeString);
  // 512 characters and the terminating zero.
  EXPECT_EQ(token->GetValueSize(), 513);
  token->SetStringValue(std::string(600, 'b'));
  EXPECT_EQ(token->GetValueType(), kTypeBlob);
  EXPECT_EQ(token->GetValueSubType(), kSubMemo);
  // A string of 600 is no longer returned inline: the eight bytes are its length as a 32-bit
  // integer, then a 32-bit handle that leads back to the token.
  ASSERT_EQ(token->GetValueSize(), 8);
  uint8_t value[8];
  token->GetValue(value);
  EXPECT_EQ(GetI32(value), 600);
  const uint32_t handle = GetU32(value + 4);
  EXPECT_EQ(TExpToken::FindValueHandle(handle), token.get());
  // The token lives on the heap so that it can be destroyed here; its handle must stop resolving
  // from then on.
  token.reset();
  EXPECT_EQ(TExpToken::FindValueHandle(handle), nullptr);
}

TEST(ExpTokenTest, SetArgumentGrowsWithEmptyEntries) {
  TExpToken token;
  token.SetArgument(2, std::make_unique<TExpToken>());
  ASSERT_EQ(token.ArgumentCount(), 3u);
  EXPECT_EQ(token.GetArgument(0), nullptr);
  EXPECT_NE(token.GetArgument(2), nullptr);
  // An index past the end gives null, the same answer as for an entry that was never set.
  EXPECT_EQ(token.GetArgument(7), nullptr);
}

TEST(ExpTokenTest, SameTokenComparesConstantBytes) {
  TExpToken a, b;
  a.Kind = b.Kind = kKindConstant;
  a.DataType = b.DataType = kTypeInteger;
  a.SetInt32Value(5);
  b.SetInt32Value(5);
  // The names differ only in case, which must not make the constants unequal; the value bytes
  // decide.
  a.Name = "x";
  b.Name = "X";
  EXPECT_TRUE(TExpToken::SameToken(a, b));
  b.SetInt32Value(6);
  EXPECT_FALSE(TExpToken::SameToken(a, b));
}

TEST(ExpTokenTest, TakeOverReplacesNodeByItsChild) {
  auto root = std::make_unique<TExpToken>();
  root->Kind = kKindUnary;
  root->Code = kCodeNot;
  root->Left = std::make_unique<TExpToken>();
  root->Left->Kind = kKindBinary;
  root->Left->Code = kCodeAnd;
  root->Left->Left = std::make_unique<TExpToken>();
  root->Left->Left->Name = "a";
  root->Left->Right = std::make_unique<TExpToken>();
  root->Left->Right->Name = "b";
  root->Line = 3;
  // The child is moved out first, so that root no longer owns it while its own fields are being
  // replaced.
  std::unique_ptr<TExpToken> child = std::move(root->Left);
  root->TakeOver(std::move(child));
  EXPECT_EQ(root->Code, kCodeAnd);
  EXPECT_EQ(root->Left->Name, "a");
  EXPECT_EQ(root->Right->Name, "b");
  // Position stays with the node that was there: the line set on the NOT survives.
  EXPECT_EQ(root->Line, 3);
}

TEST(ExpTokenTest, DeepChainIsFreedWithoutRecursion) {
  auto root = std::make_unique<TExpToken>();
  TExpToken* last = root.get();
  // Freeing such a chain through nested destructors would use stack for each of the 200000 nodes
  // and could exhaust it. Returning from the reset is the whole check.
  for (int i = 0; i < 200000; ++i) {
    last->Left = std::make_unique<TExpToken>();
    last = last->Left.get();
  }
  root.reset();
  SUCCEED();
}

}  // namespace
}  // namespace vizara
