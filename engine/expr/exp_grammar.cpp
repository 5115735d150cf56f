// Grammar of TExpressionParser: recursive descent from the OR level down to primaries.
// Every level holds the node it builds in a unique_ptr, so an error passing through
// frees the partial tree.
#include <algorithm>
#include <exception>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_support.h"
#include "engine/expr/exp_tree.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/false_warnings.h"

namespace vizara {

namespace {

// Clears the bit that lets `*` stand as an operand. Operands that follow an operator are parsed
// with it, and CheckNotStar guards the left side, so between them a star is kept out of OR, AND,
// comparisons and arithmetic. The cast is needed because the bit operation yields an integer.
constexpr ParseFlags NoStar(ParseFlags flags) {
  return static_cast<ParseFlags>(flags & ~kParseStar);
}

// One spelling of a built-in function and the code it stands for. Several spellings may share a
// code, as LOWER and LCASE do, so the code alone does not tell which word was written.
struct FunctionName {
  std::string_view Name;
  uint8_t Code;
};

// Built-in names in the order they are tried.
constexpr FunctionName kFunctionNames[] = {
    {"LOWER", kCodeLower},
    {"LCASE", kCodeLower},
    {"UPPER", kCodeUpper},
    {"UCASE", kCodeUpper},
    {"LEFT", kCodeLeft},
    {"RIGHT", kCodeRight},
    {"REPEAT", kCodeRepeat},
    {"CONCAT", kCodeConcat},
    {"LENGTH", kCodeLength},
    {"SUBSTRING", kCodeSubstring},
    {"REPLACE", kCodeReplace},
    {"POS", kCodePosition},
    {"POSITION", kCodePosition},
    {"OCCURS", kCodeOccurs},
    {"CAST", kCodeCast},
    {"TRIM", kCodeAllTrim},
    {"ALLTRIM", kCodeAllTrim},
    {"LTRIM", kCodeLTrim},
    {"RTRIM", kCodeRTrim},
    {"EXTRACT", kCodeExtractYear},
    {"YEARSFROMMSECS", kCodeYearsFromMSecs},
    {"DAYSFROMMSECS", kCodeDaysFromMSecs},
    {"HOURSFROMMSECS", kCodeHoursFromMSecs},
    {"MINSFROMMSECS", kCodeMinsFromMSecs},
    {"SECSFROMMSECS", kCodeSecsFromMSecs},
    {"MSECSFROMMSECS", kCodeMSecsFromMSecs},
    {"ABS", kCodeAbs},
    {"ROUND", kCodeRound},
    {"MOD", kCodeMod},
    {"ACOS", kCodeACos},
    {"ASIN", kCodeASin},
    {"ATAN", kCodeATan},
    {"ATAN2", kCodeATan2},
    {"CEILING", kCodeCeiling},
    {"CEIL", kCodeCeiling},
    {"COS", kCodeCos},
    {"COT", kCodeCot},
    {"DEGREES", kCodeDegrees},
    {"EXP", kCodeExp},
    {"FLOOR", kCodeFloor},
    {"LOG", kCodeLog},
    {"LOG10", kCodeLog10},
    {"PI", kCodePi},
    {"POWER", kCodePower},
    {"RADIANS", kCodeRadians},
    {"RAND", kCodeRand},
    {"SIGN", kCodeSign},
    {"SIN", kCodeSin},
    {"SQRT", kCodeSqrt},
    {"TAN", kCodeTan},
    {"TRUNCATE", kCodeTruncate},
    {"TRUNC", kCodeTruncate},
    {"IF", kCodeIf},
    {"IFNULL", kCodeIfNull},
    {"NULLIF", kCodeNullIf},
    {"CASE", kCodeCase},
    {"COALESCE", kCodeCoalesce},
    {"TEXTSEARCH", kCodeTextSearch},
    {"TEXTOCCURS", kCodeTextOccurs},
    {"LASTAUTOINC", kCodeLastAutoInc},
    {"IDENT_CURRENT", kCodeIdentCurrent},
    {"CURRENT_DATE", kCodeCurrentDate},
    {"CURRENT_TIME", kCodeCurrentTime},
    {"CURRENT_TIMESTAMP", kCodeCurrentTimestamp},
    {"CURRENT_GUID", kCodeCurrentGuid},
};

// The index in this array is added to kCodeExtractYear to get the code of the part, so the order
// here must match the order of the extract codes. DAY, at index 3, becomes kCodeExtractYear + 3.
constexpr std::string_view kExtractParts[] = {"YEAR",      "MONTH",     "WEEK",  "DAY",
                                              "DAYOFWEEK", "DAYOFYEAR", "HOUR",  "MINUTE",
                                              "SECOND",    "MSECOND"};

// The result type and size the parser gives a function token; 0 where the verifier
// decides.
void SetFunctionResult(TExpToken& token) {
  uint8_t type = 0;
  int32_t size = 0;
  switch (token.Code) {
    case kCodeUpper:
    case kCodeLower:
    case kCodeSubstring:
    case kCodeReplace:
    case kCodeLTrim:
    case kCodeRTrim:
    case kCodeAllTrim:
    case kCodeLeft:
    case kCodeRight:
    case kCodeRepeat:
    // The string functions get a type but keep size 0, so no data size is set for them here.
    case kCodeConcat:
      type = kTypeString;
      break;
    case kCodePosition:
    case kCodeOccurs:
    case kCodeLength:
    case kCodeYearsFromMSecs:
    case kCodeDaysFromMSecs:
    case kCodeHoursFromMSecs:
    case kCodeMinsFromMSecs:
    case kCodeSecsFromMSecs:
    case kCodeMSecsFromMSecs:
    case kCodeSign:
    case kCodeLastAutoInc:
    case kCodeIdentCurrent:
      type = kTypeInteger;
      size = 4;
      break;
    case kCodeACos:
    case kCodeASin:
    case kCodeATan:
    case kCodeATan2:
    case kCodeCos:
    case kCodeCot:
    case kCodeDegrees:
    case kCodeExp:
    case kCodeLog:
    case kCodeLog10:
    case kCodePi:
    case kCodePower:
    case kCodeRadians:
    case kCodeRand:
    case kCodeSin:
    case kCodeSqrt:
    case kCodeTan:
      type = kTypeFloat;
      size = 8;
      break;
    case kCodeCeiling:
    case kCodeFloor:
      type = kTypeLargeInt;
      size = 8;
      break;
    case kCodeTextSearch:
      type = kTypeBoolean;
      size = 2;
      break;
    case kCodeTextOccurs:
      type = kTypeWord;
      size = 2;
      break;
    case kCodeCurrentDate:
      type = kTypeDate;
      size = 4;
      break;
    case kCodeCurrentTime:
      type = kTypeTime;
      size = 4;
      break;
    case kCodeCurrentTimestamp:
      type = kTypeTimestamp;
      size = 8;
      break;
    case kCodeCurrentGuid:
      type = kTypeString;
      size = 39;
      break;
    default:
      // EXTRACT arrives here with kCodeExtractYear, since the part has not been read yet.
      // ParseFunction changes the code later without calling this again, which works because the
      // whole range has the same integer result.
      if (token.Code >= kCodeExtractYear && token.Code <= kCodeExtractMSecond) {
        type = kTypeInteger;
        size = 4;
      }
      break;
  }
  // The type is written even when it is 0, while the size is set only when known. ABS, ROUND, IF
  // and CASE-like functions leave with type 0; CAST also does, until ParseDataType fills it in.
  token.DataType = type;
  if (size > 0) token.SetDataSize(size);
}

}  // namespace

// Counts the depth of recursion of the grammar and, around the outermost call, takes
// back the parameters a failed parse registered.
class TExpressionParser::NestingGuard {
 public:
  // The guard that finds the depth at zero is the outermost one and resets the per-expression
  // state. Nested guards leave it alone, so the parameter list and the count of copied tokens run
  // across the whole expression, including parentheses and function arguments.
  explicit NestingGuard(TExpressionParser& parser)
      : Parser_(parser), Outermost_(parser.Nesting_ == 0), Exceptions_(std::uncaught_exceptions()) {
    if (Outermost_) {
      Parser_.NewParameters_.clear();
      Parser_.CopiedTokens_ = 0;
    }
    // Checked before counting: a constructor that throws runs no destructor.
    if (Parser_.Nesting_ >= kMaxNesting) Parser_.InvalidExpressionError(false);
    ++Parser_.Nesting_;
  }
  ~NestingGuard() {
    --Parser_.Nesting_;
    if (!Outermost_) return;
    // Comparing the counts, rather than testing for any exception in flight, keeps a parse that
    // succeeds during the unwinding of some other exception from being taken for a failed one.
    if (std::uncaught_exceptions() > Exceptions_) {
      // Owners that are not query statements never had parameters registered by ParsePrimary, so
      // there is nothing to take back for them.
      if (auto* statement = dynamic_cast<IQueryStatement*>(Parser_.Owner_)) {
        for (TExpToken* parameter : Parser_.NewParameters_) statement->RemoveParameter(parameter);
      }
    }
    Parser_.NewParameters_.clear();
  }
  // A copy would run the destructor twice and lower the depth once too often.
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  TExpressionParser& Parser_;
  bool Outermost_;
  // Number of exceptions in flight when the guard was made; the destructor treats a higher number
  // as a failure of this parse.
  int Exceptions_;
};

// Sets the token's height to one more than its tallest child, so children must have theirs before
// the parent is checked: children of 3 and 5 give 6. Null children are skipped. The limit is
// separate from kMaxNesting because a chain like a + b + c is built by a loop, which makes the
// tree taller without making the recursion deeper.
void TExpressionParser::CheckHeight(TExpToken& token) {
  int32_t height = 0;
  if (token.Left) height = std::max(height, token.Left->Height);
  if (token.Right) height = std::max(height, token.Right->Height);
  for (const auto& argument : token.Arguments) {
    if (argument) height = std::max(height, argument->Height);
  }
  token.Height = height + 1;
  if (token.Height > kMaxTreeHeight) {
    RaiseMessage("Invalid expression " + token.Text + " found in " + ContextName, token.Line,
                 token.Column);
  }
}

// Called on the left operand once an operator is seen. A star is a column node named `*`, and
// `t.*` gets the same name, so both are refused here.
void TExpressionParser::CheckNotStar(const TExpToken& token) {
  if (token.Kind == kKindColumn && token.Name == "*") InvalidExpressionError(true);
}

// NextToken must follow SetExpression, because the parse methods expect the first token of their
// construct to be current already. On return they leave the first token after it current, which is
// what makes the end test below meaningful.
std::unique_ptr<TExpToken> TExpressionParser::ParseFilter(std::string_view text, ParseFlags flags) {
  SetExpression(text, 1, 1);
  NextToken();
  std::unique_ptr<TExpToken> tree = ParseExpression(flags);
  // Text after a complete expression is refused rather than ignored, so a filter never
  // silently tests less than was written.
  if (!IsTokenType(kTokenEnd)) InvalidExpressionError(false);
  return tree;
}

// Lowest level of precedence. The loop folds to the left, so a OR b OR c becomes (a OR b) OR c,
// and since each side comes from ParseAnd, a OR b AND c becomes a OR (b AND c).
std::unique_ptr<TExpToken> TExpressionParser::ParseExpression(ParseFlags flags) {
  NestingGuard guard(*this);
  std::unique_ptr<TExpToken> left = ParseAnd(flags);
  while (IsKeyword("OR")) {
    CheckNotStar(*left);
    SavePosition();
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindBinary;
    token->Code = kCodeOr;
    token->DataType = kTypeBoolean;
    // The tree built so far becomes the left child before the right side is parsed. If that side
    // fails, the new token owns and frees both.
    token->Left = std::move(left);
    NextToken();
    token->Right = ParseAnd(NoStar(flags));
    CheckHeight(*token);
    left = std::move(token);
  }
  return left;
}

// Works like ParseExpression one level down. It takes its operands from ParseNot, so NOT a AND b
// negates only a.
std::unique_ptr<TExpToken> TExpressionParser::ParseAnd(ParseFlags flags) {
  NestingGuard guard(*this);
  std::unique_ptr<TExpToken> left = ParseNot(flags);
  while (IsKeyword("AND")) {
    CheckNotStar(*left);
    SavePosition();
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindBinary;
    token->Code = kCodeAnd;
    token->DataType = kTypeBoolean;
    token->Left = std::move(left);
    NextToken();
    token->Right = ParseNot(NoStar(flags));
    CheckHeight(*token);
    left = std::move(token);
  }
  return left;
}

// Takes a single NOT and applies it to a whole comparison: NOT a = b is NOT (a = b). A NOT that
// follows an operand, as in a NOT IN (...), is handled by ParseComparison instead.
std::unique_ptr<TExpToken> TExpressionParser::ParseNot(ParseFlags flags) {
  NestingGuard guard(*this);
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  SavePosition();
  std::unique_ptr<TExpToken> token = NewToken();
  token->Kind = kKindUnary;
  token->Code = kCodeNot;
  token->DataType = kTypeBoolean;
  NextToken();
  token->Left = ParseComparison(NoStar(flags));
  CheckHeight(*token);
  return token;
}

// Reads one comparison at most and does not loop, so in a = b = c the second `=` is left for the
// caller, and ParseFilter then refuses it. Without an operator the operand is returned unchanged,
// which is how plain values pass through this level.
std::unique_ptr<TExpToken> TExpressionParser::ParseComparison(ParseFlags flags) {
  NestingGuard guard(*this);
  std::unique_ptr<TExpToken> left = ParseSimpleExpression(flags);
  // Kept because NextToken moves past the operator before the code is chosen. Operators of two
  // characters arrive as two tokens and are joined below.
  int32_t type = TokenType_;
  if (type == '=' || type == '<' || type == '>') {
    CheckNotStar(*left);
    SavePosition();
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindBinary;
    token->DataType = kTypeBoolean;
    NextToken();
    if (type == '=') {
      token->Code = kCodeEqual;
    } else if (type == '<' && (IsTokenType('>') || IsTokenType('='))) {
      // `<>` and `><` both give kCodeNotEqual. An `=` first is never joined with what follows, so
      // `=<` fails when the right operand is read.
      token->Code = IsTokenType('>') ? kCodeNotEqual : kCodeLessEqual;
      // The text is read while the second character is still the current token, so this must come
      // before NextToken.
      token->Text = SavedText();
      NextToken();
    } else if (type == '>' && (IsTokenType('<') || IsTokenType('='))) {
      token->Code = IsTokenType('<') ? kCodeNotEqual : kCodeGreaterEqual;
      token->Text = SavedText();
      NextToken();
    } else {
      token->Code = type == '<' ? kCodeLess : kCodeGreater;
    }
    token->Left = std::move(left);
    token->Right = ParseSimpleExpression(NoStar(flags));
    CheckHeight(*token);
    return token;
  }
  // NOT after an operand can only start a negated predicate. It is skipped here, and
  // ParsePredicate refuses anything but BETWEEN, LIKE or IN after it.
  if (IsKeyword("NOT")) {
    CheckNotStar(*left);
    SavePosition();
    NextToken();
    return ParsePredicate(std::move(left), flags, true);
  }
  if (IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN")) {
    CheckNotStar(*left);
    SavePosition();
    return ParsePredicate(std::move(left), flags, false);
  }
  // IS NULL has no node type of its own: it becomes kCodeEqual against a null constant, and IS NOT
  // NULL becomes kCodeNotEqual. Unlike the ordinary comparisons above, it needs kParsePredicates.
  if (IsKeyword("IS")) {
    CheckNotStar(*left);
    SavePosition();
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindBinary;
    token->DataType = kTypeBoolean;
    token->Left = std::move(left);
    NextToken();
    if (IsKeyword("NULL")) {
      token->Code = kCodeEqual;
    } else if (IsKeyword("NOT")) {
      NextToken();
      if (!IsKeyword("NULL")) ExpectedError("NULL");
      token->Code = kCodeNotEqual;
    } else {
      ExpectedError("NULL or NOT");
    }
    if ((flags & kParsePredicates) == 0) InvalidExpressionError(true);
    token->Text = SavedText();
    NextToken();
    // Built by hand instead of through NewToken because the current token is already the one after
    // NULL. Position and owner are filled in so the constant can be reported like a parsed one.
    auto nullToken = std::make_unique<TExpToken>();
    nullToken->Kind = kKindConstant;
    nullToken->IsNull = 1;
    nullToken->Line = token->Line;
    nullToken->Column = token->Column;
    nullToken->Owner = Query;
    token->Right = std::move(nullToken);
    CheckHeight(*token);
    return token;
  }
  return left;
}

// The position is saved at NOT (negated) or at the keyword; for NOT the keyword is
// the current token.
std::unique_ptr<TExpToken> TExpressionParser::ParsePredicate(std::unique_ptr<TExpToken> left,
                                                             ParseFlags flags, bool negated) {
  // The keyword is remembered in these three values because the NextToken below replaces the
  // current token before the branches are chosen.
  bool isBetween = IsKeyword("BETWEEN");
  bool isLike = IsKeyword("LIKE");
  bool isIn = IsKeyword("IN");
  if (!isBetween && !isLike && !isIn) ExpectedError("expression");
  if ((flags & kParsePredicates) == 0) InvalidExpressionError(true);
  std::unique_ptr<TExpToken> token = NewToken();
  token->Kind = kKindExtendedBinary;
  token->DataType = kTypeBoolean;
  // The tested value is argument 0 in every predicate, and the operands read after the keyword
  // follow it.
  token->AddArgument(std::move(left));
  NextToken();
  ParseFlags operandFlags = NoStar(flags);
  if (isBetween) {
    token->Code = negated ? kCodeNotBetween : kCodeBetween;
    // The bounds are read below the AND level, so the AND between them is not swallowed. In a
    // BETWEEN 1 AND 5 AND b = 2, the bounds are 1 and 5 and the second AND goes back to ParseAnd.
    token->AddArgument(ParseSimpleExpression(operandFlags));
    CheckKeyword("AND");
    NextToken();
    token->AddArgument(ParseSimpleExpression(operandFlags));
  } else if (isLike) {
    token->Code = negated ? kCodeNotLike : kCodeLike;
    token->AddArgument(ParseSimpleExpression(operandFlags));
    // The escape operand is stored only when written, so LIKE has two arguments without ESCAPE and
    // three with it.
    if (IsKeyword("ESCAPE")) {
      NextToken();
      token->AddArgument(ParsePrimary(operandFlags));
    }
  } else {
    ParseInOperand(*token, flags, negated);
  }
  CheckHeight(*token);
  return token;
}

// Adds the right side of IN to a token that already holds the tested value as argument 0. A list
// adds one argument per item, so x IN (1, 2, 3) ends with four; a SELECT adds one column node that
// points to the sub-query. An empty list fails because an item is expected before the closing
// parenthesis.
void TExpressionParser::ParseInOperand(TExpToken& token, ParseFlags flags, bool negated) {
  ExpectTokenType('(');
  if (!IsKeyword("SELECT")) {
    token.Code = negated ? kCodeNotInList : kCodeInList;
    for (;;) {
      token.AddArgument(ParseSimpleExpression(NoStar(flags)));
      if (!AcceptTokenType(',')) break;
    }
    ExpectTokenType(')');
    return;
  }
  SavePosition();
  auto* statement = dynamic_cast<IQueryStatement*>(Owner_);
  auto* parent = dynamic_cast<ISqlQuery*>(Query);
  // A dynamic_cast of a null pointer gives null, so a parser with no statement or no enclosing
  // query refuses the SELECT here, even when the flag allows sub-queries.
  if ((flags & kParseSubQueries) == 0 || statement == nullptr || parent == nullptr) {
    InvalidExpressionError(true);
  }
  token.Code = negated ? kCodeNotInSelect : kCodeInSelect;
  std::unique_ptr<TExpToken> column = NewToken();
  column->Kind = kKindColumn;
  std::unique_ptr<ISqlQuery> subQuery = statement->CreateQuery();
  subQuery->SetSubQuerySettings(1, 2);
  {
    // The sub-query is the parser's query only while its SELECT is read.
    struct QueryRestore {
      TExpressionParser& Parser;
      IExpressionOwner* Previous;
      // Restored in a destructor so that an exception from the sub-query's parse does not leave
      // Query pointing at an object that is about to be freed.
      ~QueryRestore() { Parser.Query = Previous; }
    } restore{*this, Query};
    // Tokens built by hand in this parser take their owner from Query, so it has to be switched
    // before the SELECT is read.
    Query = subQuery.get();
    subQuery->Parse(parent, *this);
  }
  // This raw pointer stays valid when the unique_ptr moves into the parent below, because only
  // ownership moves and not the object. From then on the parent query must outlive this tree.
  column->Owner = subQuery.get();
  column->Text = subQuery->StatementText();
  CheckTokenType(')');
  // Registered only once the sub-query is complete, so a failed SELECT leaves nothing
  // behind in the parent query.
  parent->AddSubQuery(std::move(subQuery));
  token.AddArgument(std::move(column));
  NextToken();
}

// Handles addition, subtraction and `||`, folding to the left: 10 - 4 - 3 is (10 - 4) - 3, which
// is 3. `||` gets the same code as `+`, so code that reads the tree must tell the two apart by
// operand types or text. AND, OR and comparisons end the expression unless they are in
// parentheses.
std::unique_ptr<TExpToken> TExpressionParser::ParseSimpleExpression(ParseFlags flags) {
  NestingGuard guard(*this);
  std::unique_ptr<TExpToken> left = ParseTerm(flags);
  for (;;) {
    uint8_t code;
    if (IsTokenType('+')) {
      code = kCodeAdd;
    } else if (IsTokenType('-')) {
      code = kCodeSubtract;
    } else if (IsTokenType('|')) {
      code = kCodeAdd;
    } else {
      return left;
    }
    CheckNotStar(*left);
    SavePosition();
    // `||` arrives as two tokens. The second must follow, so a single `|` is an error; it then
    // stays current until the NextToken below.
    if (IsTokenType('|')) {
      NextToken();
      CheckTokenType('|');
    }
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindBinary;
    token->Code = code;
    // Only the left operand is looked at, so 1 + 2.5 is marked as integer at this point.
    token->DataType = left->DataType;
    token->Left = std::move(left);
    NextToken();
    token->Right = ParseTerm(NoStar(flags));
    CheckHeight(*token);
    left = std::move(token);
  }
}

// A `*` after an operand is multiplication, while one where an operand should start reaches
// ParsePrimary as a star. The infix form a MOD b shares its code with MOD(a, b) but is a binary
// node with Left and Right, whereas the call is a function node with Arguments.
std::unique_ptr<TExpToken> TExpressionParser::ParseTerm(ParseFlags flags) {
  NestingGuard guard(*this);
  std::unique_ptr<TExpToken> left = ParseUnary(flags);
  for (;;) {
    uint8_t code;
    if (IsTokenType('*')) {
      code = kCodeMultiply;
    } else if (IsTokenType('/')) {
      code = kCodeDivide;
    } else if (IsKeyword("MOD")) {
      code = kCodeMod;
    } else {
      return left;
    }
    CheckNotStar(*left);
    SavePosition();
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindBinary;
    token->Code = code;
    token->DataType = left->DataType;
    token->Left = std::move(left);
    NextToken();
    token->Right = ParseUnary(NoStar(flags));
    CheckHeight(*token);
    left = std::move(token);
  }
}

// Takes one sign and then a primary, so a second sign needs parentheses. The sign stays a node of
// its own over the constant: -2147483648 is read as 2147483648, which does not fit 32 bits and
// becomes a large integer, and is then negated.
std::unique_ptr<TExpToken> TExpressionParser::ParseUnary(ParseFlags flags) {
  NestingGuard guard(*this);
  if (!IsTokenType('+') && !IsTokenType('-')) return ParsePrimary(flags);
  SavePosition();
  std::unique_ptr<TExpToken> token = NewToken();
  token->Kind = kKindUnary;
  token->Code = IsTokenType('-') ? kCodeNegate : kCodePlusSign;
  NextToken();
  token->Left = ParsePrimary(NoStar(flags));
  token->DataType = token->Left->DataType;
  // Joins the sign and its operand, so -5 has a text of its own. The binary operators do not
  // collect text in this way.
  token->Text += token->Left->Text;
  CheckHeight(*token);
  return token;
}

// Picks the narrowest type that holds the number. 2147483647 is an integer and 3000000000 a large
// integer, while an integer too long for 64 bits falls through to the float branch, which does not
// test the token type, and may lose digits there.
std::unique_ptr<TExpToken> TExpressionParser::ParseNumber() {
  SavePosition();
  std::unique_ptr<TExpToken> token = NewToken();
  token->Kind = kKindConstant;
  std::string text = RawTokenText();
  int32_t value32 = 0;
  int64_t value64 = 0;
  double valueFloat = 0;
  if (TokenType_ == kTokenInteger && expsupport::ParseInt32Text(text, value32)) {
    token->DataType = kTypeInteger;
    token->SetInt32Value(value32);
  } else if (TokenType_ == kTokenInteger && expsupport::ParseInt64Text(text, value64)) {
    token->DataType = kTypeLargeInt;
    token->SetInt64Value(value64);
  } else if (expsupport::ParseFloatText(text, valueFloat)) {
    token->DataType = kTypeFloat;
    token->SetFloatValue(valueFloat);
  } else {
    ExpectedError("numeric expression");
  }
  NextToken();
  return token;
}

// Reads one operand with no operator around it. It is the bottom of the precedence chain but calls
// back into ParseExpression for parentheses and function arguments; the guard bounds that
// recursion.
std::unique_ptr<TExpToken> TExpressionParser::ParsePrimary(ParseFlags flags) {
  NestingGuard guard(*this);
  switch (TokenType_) {
    case kTokenInteger:
    case kTokenFloat:
      return ParseNumber();
    case kTokenString: {
      SavePosition();
      std::unique_ptr<TExpToken> token = NewToken();
      token->Kind = kKindConstant;
      token->DataType = kTypeString;
      token->SetStringValue(TokenString());
      // Sizes count a closing zero byte, as the character constant below shows with 2 for one
      // character. A size of 1 therefore means a literal without characters, which is treated as
      // NULL.
      if (token->DataSize == 1) token->IsNull = 1;
      NextToken();
      return token;
    }
    case kTokenCharacter: {
      SavePosition();
      // The first character of the token is its marker, and the rest must be a decimal code from 0
      // to 255. Digits 65 give the bytes 65 and 0. The explicit test for `+` refuses a sign that
      // number parsing could accept, and the range test refuses negative codes.
      std::string digits = RawTokenText().substr(1);
      int32_t code = -1;
      if (!expsupport::ParseInt32Text(digits, code) || digits.empty() || digits[0] == '+' ||
          code < 0 || code > 255) {
        ExpectedError("character constant");
      }
      std::unique_ptr<TExpToken> token = NewToken();
      token->Kind = kKindConstant;
      token->DataType = kTypeString;
      // The size is set first because the two bytes are written straight into the value.
      token->SetDataSize(2);
      token->Value()[0] = static_cast<uint8_t>(code);
      token->Value()[1] = 0;
      NextToken();
      return token;
    }
    // Parentheses leave no node behind; they matter only through the shape of the tree that is
    // returned. A star directly inside them is refused because its flag is cleared.
    case '(': {
      NextToken();
      std::unique_ptr<TExpToken> tree = ParseExpression(NoStar(flags));
      ExpectTokenType(')');
      return tree;
    }
    case '*': {
      SavePosition();
      if ((flags & kParseStar) == 0) InvalidExpressionError(true);
      std::unique_ptr<TExpToken> token = NewToken();
      token->Kind = kKindColumn;
      VZ_FALSE_WARNING_BEGIN("-Wrestrict")
      token->Name = "*";
      VZ_FALSE_WARNING_END
      NextToken();
      return token;
    }
    case '?': {
      SavePosition();
      if ((flags & kParseParameters) == 0) InvalidExpressionError(true);
      std::unique_ptr<TExpToken> token = NewToken();
      // A parameter is a null constant with no type yet. The statement gets a raw pointer to it
      // while the tree keeps ownership, and the pointer is also noted in NewParameters_ so that
      // NestingGuard can withdraw it if the parse fails later. With any other kind of owner it is
      // just a null constant.
      token->Kind = kKindConstant;
      token->IsNull = 1;
      if (auto* statement = dynamic_cast<IQueryStatement*>(Owner_)) {
        statement->AddParameter(token.get());
        NewParameters_.push_back(token.get());
      }
      NextToken();
      return token;
    }
    case kTokenBracketName:
    case kTokenQuotedName:
      // Quoted and bracketed names skip ParseIdentifier, so they are never taken for a function or
      // keyword. This is how a column called LEFT can be named. The position is saved here because
      // ParseColumn relies on it.
      SavePosition();
      return ParseColumn(flags);
    case kTokenIdentifier:
      return ParseIdentifier(flags);
    default:
      ExpectedError("expression");
  }
}

// Reads a column name with at most one qualifier. The caller must have saved the position, since
// SavedText is used for the full name.
std::unique_ptr<TExpToken> TExpressionParser::ParseColumn(ParseFlags flags) {
  std::unique_ptr<TExpToken> token = NewToken();
  token->Kind = kKindColumn;
  // Until the next token is seen, the first name may be the column or its table, so it is kept.
  // Orders.Id sets Name to Orders at first and then replaces it with Id.
  std::string first = TokenString();
  token->Name = CutShort(TrimText(first));
  NextToken();
  if (IsTokenType('.')) {
    if ((flags & kParseQualifiedNames) == 0) InvalidExpressionError(false);
    NextToken();
    if (IsTokenType('*')) {
      if ((flags & kParseStar) == 0) InvalidExpressionError(false);
      VZ_FALSE_WARNING_BEGIN("-Wrestrict")
      token->Name = "*";
      VZ_FALSE_WARNING_END
    } else if (IsNameToken()) {
      // The name after the dot is not looked up as a function or keyword, so a table prefix also
      // lets a column share a built-in name.
      token->Name = CutShort(TrimText(TokenString()));
    } else {
      ExpectedError("identifier");
    }
    token->Text = SavedText();
    // A qualifier may be written as a table's file name, so it is reduced to its base name before
    // it is stored.
    token->TableName = CutShort(ExtractFileBaseName(first, TableDataExtension));
    NextToken();
  }
  return token;
}

// Decides what an unquoted word means, in a fixed order: aggregate, built-in function, TRUE or
// FALSE, NULL, custom function, and column last. A custom function therefore cannot replace a
// built-in one, and an unquoted column with a built-in name is parsed as the function.
std::unique_ptr<TExpToken> TExpressionParser::ParseIdentifier(ParseFlags flags) {
  SavePosition();
  std::string name = TokenString();
  if (uint8_t code = AggregateCode(name); code != 0) {
    if ((flags & kParseAggregates) == 0) InvalidExpressionError(true);
    return ParseFunction(code, flags);
  }
  for (const FunctionName& function : kFunctionNames) {
    if (expsupport::SameKeyword(name, function.Name)) {
      // CASE has its own syntax without parentheses, so it cannot go through ParseFunction.
      if (function.Code == kCodeCase) return ParseCase(flags);
      return ParseFunction(function.Code, flags);
    }
  }
  if (expsupport::SameKeyword(name, "TRUE") || expsupport::SameKeyword(name, "FALSE")) {
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindConstant;
    token->DataType = kTypeBoolean;
    // A boolean is stored as a 16-bit 1 or 0, in line with the size of 2 that SetFunctionResult
    // gives to boolean results.
    token->SetInt16Value(expsupport::SameKeyword(name, "TRUE") ? 1 : 0);
    NextToken();
    return token;
  }
  if (expsupport::SameKeyword(name, "NULL")) {
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindConstant;
    token->IsNull = 1;
    NextToken();
    return token;
  }
  const TCustomFunctionDescriptor* info =
      Functions != nullptr ? Functions->FindCustomFunction(name) : nullptr;
  if (info != nullptr) {
    std::unique_ptr<TExpToken> token = NewToken();
    token->Kind = kKindFunction;
    token->Code = kCodeUserFunction;
    token->Functions = Functions;
    token->DataType = info->ResultType;
    token->SubType = info->ResultSubType;
    token->SetDataSize(GetTypeValueSize(info->ResultType, info->ResultSubType));
    const std::size_t paramCount = info->ParamCount;
    NextToken();
    ExpectTokenType('(');
    // The descriptor fixes the number of arguments. With two parameters, f(a) fails at the missing
    // comma and f(a, b, c) at the closing parenthesis. A function without parameters still needs
    // its empty parentheses.
    for (std::size_t i = 0; i < paramCount; ++i) {
      if (i > 0) ExpectTokenType(',');
      token->AddArgument(ParseExpression(NoStar(flags)));
    }
    ExpectTokenType(')');
    CheckHeight(*token);
    return token;
  }
  return ParseColumn(flags);
}

// Built-in functions accept either a keyword or a comma between arguments, so LEFT(s FOR 3) and
// LEFT(s, 3) build the same tree. The separator is consumed.
void TExpressionParser::ExpectKeywordOrComma(std::string_view keyword) {
  if (!AcceptKeywordOrComma(keyword)) ExpectedError(std::string(keyword) + " or ,");
}

// Returns false without moving when neither separator is there, so optional arguments can be tried
// and the closing parenthesis is still current afterwards.
bool TExpressionParser::AcceptKeywordOrComma(std::string_view keyword) {
  if (IsKeyword(keyword) || IsTokenType(',')) {
    NextToken();
    return true;
  }
  return false;
}

// Builds the node for any built-in or aggregate except CASE. The name must be the current token on
// entry, as NewToken and the TRIM test read it. Arguments are stored in written order, whichever
// separator was used, so code that reads the tree depends on their positions.
std::unique_ptr<TExpToken> TExpressionParser::ParseFunction(uint8_t code, ParseFlags flags) {
  std::unique_ptr<TExpToken> token = NewToken();
  token->Kind = kKindFunction;
  token->Code = code;
  SetFunctionResult(*token);
  const ParseFlags s = NoStar(flags);
  // The three helpers differ in how much they accept: `simple` stops before comparisons and AND or
  // OR, `whole` takes a full expression, and `primary` takes one operand without operators or a
  // sign.
  auto simple = [&] { token->AddArgument(ParseSimpleExpression(s)); };
  auto whole = [&](ParseFlags f) { token->AddArgument(ParseExpression(f)); };
  auto primary = [&] { token->AddArgument(ParsePrimary(s)); };

  // Names that may stand without parentheses.
  switch (code) {
    case kCodePi:
    case kCodeCurrentDate:
    case kCodeCurrentTime:
    case kCodeCurrentTimestamp:
    case kCodeCurrentGuid:
      NextToken();
      // The parentheses are optional, but once opened they must be closed at once.
      if (AcceptTokenType('(')) ExpectTokenType(')');
      return token;
    case kCodeRand:
      NextToken();
      if (AcceptTokenType('(')) {
        // RANGE is only a word to skip: RAND(RANGE 10) and RAND(10) both give one argument, while
        // RAND and RAND() give none.
        if (IsKeyword("RANGE")) {
          NextToken();
          simple();
        } else if (!IsTokenType(')')) {
          simple();
        }
        ExpectTokenType(')');
      }
      CheckHeight(*token);
      return token;
    case kCodeLTrim:
    case kCodeRTrim:
    case kCodeAllTrim:
      // TRIM and ALLTRIM share kCodeAllTrim, so only the word itself tells them apart, and it must
      // be tested before NextToken. TRIM goes on to the long form below, while the others use the
      // short form with one argument.
      if (IsKeyword("TRIM")) break;
      {
        // The short form supplies a blank as argument 0, so LTRIM(s) has the same code and
        // arguments as TRIM(LEADING ' ' FROM s), and the string is argument 1 in both.
        auto blank = std::make_unique<TExpToken>();
        blank->Kind = kKindConstant;
        VZ_FALSE_WARNING_BEGIN("-Wrestrict")
        blank->Text = " ";
        VZ_FALSE_WARNING_END
        blank->DataType = kTypeString;
        blank->SetStringValue(" ");
        blank->Line = token->Line;
        blank->Column = token->Column;
        blank->Owner = Query;
        token->AddArgument(std::move(blank));
      }
      NextToken();
      ExpectTokenType('(');
      simple();
      ExpectTokenType(')');
      CheckHeight(*token);
      return token;
    default:
      break;
  }

  NextToken();
  ExpectTokenType('(');
  switch (code) {
    case kCodeSum:
    case kCodeRunSum:
    case kCodeMin:
    case kCodeMax:
    case kCodeAvg:
    case kCodeStdDev:
      simple();
      break;
    case kCodeCount:
      // The star is switched back on because the flag may have been cleared on the way here, as in
      // a + COUNT(*). It is allowed only as the whole argument: COUNT(* + 1) is stopped by
      // CheckNotStar.
      token->AddArgument(ParseSimpleExpression(static_cast<ParseFlags>(flags | kParseStar)));
      break;
    case kCodeUpper:
    case kCodeLower:
    case kCodeLength:
    case kCodeYearsFromMSecs:
    case kCodeDaysFromMSecs:
    case kCodeHoursFromMSecs:
    case kCodeMinsFromMSecs:
    case kCodeSecsFromMSecs:
    case kCodeMSecsFromMSecs:
    case kCodeAbs:
    case kCodeACos:
    case kCodeASin:
    case kCodeATan:
    case kCodeCeiling:
    case kCodeCos:
    case kCodeCot:
    case kCodeDegrees:
    case kCodeExp:
    case kCodeFloor:
    case kCodeLog:
    case kCodeLog10:
    case kCodeRadians:
    case kCodeSign:
    case kCodeSin:
    case kCodeSqrt:
    case kCodeTan:
      simple();
      break;
    case kCodeLeft:
    case kCodeRight:
    case kCodeRepeat:
      simple();
      ExpectKeywordOrComma("FOR");
      simple();
      break;
    case kCodeConcat:
      simple();
      ExpectKeywordOrComma("WITH");
      simple();
      break;
    case kCodeSubstring:
      simple();
      ExpectKeywordOrComma("FROM");
      simple();
      // The length is optional: SUBSTRING(s FROM 2) has two arguments, and SUBSTRING(s FROM 2 FOR
      // 3) has three.
      if (AcceptKeywordOrComma("FOR")) simple();
      break;
    case kCodeReplace:
      // The text to work on comes last here, as argument 2, and the same holds for POSITION and
      // OCCURS, where it is argument 1. SUBSTRING, LEFT and RIGHT have it first.
      simple();
      ExpectKeywordOrComma("WITH");
      simple();
      ExpectKeywordOrComma("IN");
      simple();
      break;
    case kCodePosition:
    case kCodeOccurs:
      simple();
      ExpectKeywordOrComma("IN");
      simple();
      break;
    case kCodeCast:
      whole(s);
      ExpectKeywordOrComma("AS");
      // The target type is written over the function token itself. Argument 0 is the value, and a
      // length or precision and scale follow as arguments 1 and 2.
      ParseDataType(*token, flags, false);
      break;
    case kCodeLTrim:
    case kCodeRTrim:
    case kCodeAllTrim:
      // TRIM(LEADING | TRAILING | BOTH p FROM s)
      if (IsKeyword("LEADING")) {
        token->Code = kCodeLTrim;
      } else if (IsKeyword("TRAILING")) {
        token->Code = kCodeRTrim;
      } else if (IsKeyword("BOTH")) {
        token->Code = kCodeAllTrim;
      } else {
        ExpectedError("LEADING, TRAILING, or BOTH");
      }
      NextToken();
      primary();
      ExpectKeywordOrComma("FROM");
      simple();
      break;
    // The word inside the parentheses selects the final code and is not stored as an argument, so
    // the date or time value is argument 0. In EXTRACT(HOUR FROM t), index 6 gives
    // kCodeExtractYear + 6.
    case kCodeExtractYear: {
      bool found = false;
      for (std::size_t i = 0; i < std::size(kExtractParts); ++i) {
        if (IsKeyword(kExtractParts[i])) {
          token->Code = static_cast<uint8_t>(kCodeExtractYear + i);
          found = true;
          break;
        }
      }
      if (!found) {
        ExpectedError(
            "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
      }
      NextToken();
      ExpectKeywordOrComma("FROM");
      simple();
      break;
    }
    case kCodeRound:
    case kCodeTruncate:
      simple();
      // The number of places is optional and is read as a primary, so a negative one has to be put
      // in parentheses: ROUND(x, (-2)).
      if (AcceptKeywordOrComma("TO")) primary();
      break;
    case kCodeMod:
    case kCodeATan2:
      // These two take only a comma as separator, with no keyword form.
      simple();
      ExpectTokenType(',');
      simple();
      break;
    case kCodePower:
      simple();
      ExpectKeywordOrComma("TO");
      simple();
      break;
    case kCodeIf:
    case kCodeIfNull: {
      ParseFlags partFlags =
          code == kCodeIf ? static_cast<ParseFlags>(flags | kParsePredicates) : s;
      whole(partFlags);
      ExpectKeywordOrComma("THEN");
      whole(partFlags);
      ExpectKeywordOrComma("ELSE");
      whole(partFlags);
      break;
    }
    case kCodeNullIf:
      whole(s);
      if (!AcceptTokenType(',')) ExpectedError(",");
      whole(s);
      break;
    case kCodeCoalesce:
      // One argument is enough and there is no upper count here; kMaxTreeHeight does not limit it
      // either, since arguments lie side by side.
      whole(s);
      while (AcceptTokenType(',')) whole(s);
      break;
    case kCodeTextSearch:
    case kCodeTextOccurs:
      simple();
      ExpectKeywordOrComma("IN");
      primary();
      break;
    case kCodeLastAutoInc:
    case kCodeIdentCurrent:
      primary();
      break;
    default:
      break;
  }
  ExpectTokenType(')');
  CheckHeight(*token);
  return token;
}

// Builds a function node with two arguments: a list of conditions and a list of results. The
// result list is always one longer, its last entry being the ELSE value or a null constant. CASE x
// WHEN 1 THEN 'a' WHEN 2 THEN 'b' END gives the conditions x = 1 and x = 2, and the results 'a',
// 'b' and NULL.
std::unique_ptr<TExpToken> TExpressionParser::ParseCase(ParseFlags flags) {
  const ParseFlags s = NoStar(flags);
  std::unique_ptr<TExpToken> token = NewToken();
  token->Kind = kKindFunction;
  token->Code = kCodeCase;
  // Both lists are created while CASE is still the current token, so they report its position.
  std::unique_ptr<TExpToken> whenList = NewToken();
  whenList->Kind = kKindFunction;
  whenList->Code = kCodeWhenList;
  std::unique_ptr<TExpToken> thenList = NewToken();
  thenList->Kind = kKindFunction;
  thenList->Code = kCodeThenList;
  NextToken();
  std::unique_ptr<TExpToken> operand;
  int64_t operandTokens = 0;
  if (!IsKeyword("WHEN")) {
    operand = ParseExpression(s);
    // Counts the nodes of the operand once, with a stack of its own instead of recursion. An
    // operand a + b counts as 3.
    std::vector<const TExpToken*> walk{operand.get()};
    while (!walk.empty()) {
      const TExpToken* t = walk.back();
      walk.pop_back();
      ++operandTokens;
      if (t->Left) walk.push_back(t->Left.get());
      if (t->Right) walk.push_back(t->Right.get());
      for (const auto& a : t->Arguments) {
        if (a) walk.push_back(a.get());
      }
    }
  }
  // Demands at least one WHEN, so the condition list is never empty.
  CheckKeyword("WHEN");
  while (IsKeyword("WHEN")) {
    SavePosition();
    NextToken();
    std::unique_ptr<TExpToken> condition = ParseExpression(s);
    if (operand) {
      // Each WHEN compares its own copy; the copies are bounded so nested CASE
      // operands cannot multiply into an enormous tree.
      CopiedTokens_ += operandTokens;
      if (CopiedTokens_ > kMaxCopiedTokens) {
        RaiseMessage("Invalid expression " + token->Text + " found in " + ContextName,
                     token->Line, token->Column);
      }
      auto comparison = std::make_unique<TExpToken>();
      comparison->Kind = kKindBinary;
      comparison->Code = kCodeEqual;
      VZ_FALSE_WARNING_BEGIN("-Wrestrict")
      comparison->Text = "=";
      VZ_FALSE_WARNING_END
      comparison->DataType = kTypeBoolean;
      comparison->Line = condition->Line;
      comparison->Column = condition->Column;
      comparison->Owner = Query;
      comparison->Left = CopyExpression(operand.get());
      comparison->Right = std::move(condition);
      CheckHeight(*comparison);
      condition = std::move(comparison);
    }
    whenList->AddArgument(std::move(condition));
    CheckKeyword("THEN");
    NextToken();
    thenList->AddArgument(ParseExpression(s));
  }
  if (IsKeyword("ELSE")) {
    NextToken();
    thenList->AddArgument(ParseExpression(s));
  } else {
    // A missing ELSE is written into the tree as NULL, so readers of the result list need no
    // special case for it.
    auto nullToken = std::make_unique<TExpToken>();
    nullToken->Kind = kKindConstant;
    nullToken->Text = "NULL";
    nullToken->IsNull = 1;
    nullToken->Line = token->Line;
    nullToken->Column = token->Column;
    nullToken->Owner = Query;
    thenList->AddArgument(std::move(nullToken));
  }
  CheckKeyword("END");
  NextToken();
  // The two lists must get their heights before they are moved into the CASE token, whose own
  // height is computed from theirs.
  CheckHeight(*whenList);
  CheckHeight(*thenList);
  token->AddArgument(std::move(whenList));
  token->AddArgument(std::move(thenList));
  CheckHeight(*token);
  return token;
}

// Stores the sizes as arguments 1 and 2 because argument 0 is the value being cast. They are kept
// as parsed operands and not evaluated here. When scale is expected both numbers are needed:
// DECIMAL and DECIMAL(10, 2) are accepted, DECIMAL(10) is not.
void TExpressionParser::ReadTypeSize(TExpToken& token, ParseFlags flags, bool required,
                                     bool withScale) {
  if (!required && !IsTokenType('(')) return;
  ExpectTokenType('(');
  token.SetArgument(1, ParsePrimary(NoStar(flags)));
  if (withScale) {
    ExpectTokenType(',');
    token.SetArgument(2, ParsePrimary(NoStar(flags)));
  }
  ExpectTokenType(')');
}

// Reads a type name and its size into the token. With `optional`, a word that is not a type
// returns false with the token unchanged and nothing consumed, so the caller can read it as
// something else; otherwise it is an error.
bool TExpressionParser::ParseDataType(TExpToken& token, ParseFlags flags, bool optional) {
  NestingGuard guard(*this);
  struct TypeName {
    std::string_view Name;
    uint8_t DataType;
    int16_t SubType;  // -1: untouched
    int8_t Size;      // 0 none, 1 required length, 2 optional precision and scale
  };
  static constexpr TypeName kTypes[] = {
      {"SMALLINT", kTypeSmallInt, -1, 0}, {"WORD", kTypeWord, -1, 0},
      {"INTEGER", kTypeInteger, -1, 0},   {"INT", kTypeInteger, -1, 0},
      {"LARGEINT", kTypeLargeInt, -1, 0}, {"AUTOINC", kTypeInteger, kSubAutoInc, 0},
      {"DECIMAL", kTypeBCD, -1, 2},       {"NUMERIC", kTypeBCD, -1, 2},
      {"FLOAT", kTypeFloat, -1, 2},       {"MONEY", kTypeFloat, kSubMoney, 0},
      {"CHARACTER", kTypeString, kSubFixed, 1}, {"CHAR", kTypeString, kSubFixed, 1},
      {"VARCHAR", kTypeString, kSubNone, 1},    {"WIDECHAR", kTypeString, kSubWide, 1},
      {"GUID", kTypeString, kSubGUID, 0},       {"BYTES", kTypeBytes, -1, 1},
      {"BINARY", kTypeBytes, -1, 1},            {"VARBYTES", kTypeVarBytes, -1, 1},
      {"VARBINARY", kTypeVarBytes, -1, 1},      {"DATE", kTypeDate, -1, 0},
      {"TIME", kTypeTime, -1, 0},               {"TIMESTAMP", kTypeTimestamp, -1, 0},
      {"BOOLEAN", kTypeBoolean, -1, 0},         {"BOOL", kTypeBoolean, -1, 0},
      {"BIT", kTypeBoolean, -1, 0},             {"BLOB", kTypeBlob, kSubNone, 0},
      {"LONGVARBINARY", kTypeBlob, kSubNone, 0}, {"LONGVARCHAR", kTypeBlob, kSubMemo, 0},
      {"MEMO", kTypeBlob, kSubMemo, 0},         {"GRAPHIC", kTypeBlob, kSubGraphic, 0},
  };
  const TypeName* found = nullptr;
  // Only a plain identifier can be a type, so a quoted name that spells one is not matched.
  if (IsTokenType(kTokenIdentifier)) {
    for (const TypeName& type : kTypes) {
      if (IsKeyword(type.Name)) {
        found = &type;
        break;
      }
    }
  }
  if (found == nullptr) {
    if (optional) return false;
    ExpectedError("SQL data type");
  }
  token.DataType = found->DataType;
  // A negative subtype in the table leaves the token's present subtype alone, which matters when
  // the caller has already set one.
  if (found->SubType >= 0) token.SubType = static_cast<uint8_t>(found->SubType);
  NextToken();
  // INTEGER IDENTITY and INT IDENTITY end up the same as AUTOINC. The subtype test keeps AUTOINC
  // itself from taking a second marker.
  if (found->DataType == kTypeInteger && found->SubType < 0 && IsKeyword("IDENTITY")) {
    token.SubType = kSubAutoInc;
    NextToken();
  }
  // Character and byte types must state a length, so CHAR alone is refused, while the decimal and
  // float types may leave their sizes out.
  if (found->Size == 1) ReadTypeSize(token, flags, true, false);
  if (found->Size == 2) ReadTypeSize(token, flags, false, true);
  return true;
}

}  // namespace vizara
