#include "engine/expr/exp_verifier.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "engine/core/data_types.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_support.h"
#include "engine/expr/exp_tree.h"
#include "platform/byte_codec.h"
#include "platform/false_warnings.h"

namespace vizara {

namespace {

bool InSet(DataTypeSet set, uint8_t type) { return type < 32 && (set >> type) & 1u; }
bool InSubSet(SubTypeSet set, uint8_t subType) { return subType < 64 && (set >> subType) & 1u; }

bool IsIntegerType(uint8_t type) { return InSet(kIntegerTypes, type); }
bool IsNumberType(uint8_t type) { return InSet(kNumberTypes, type); }
bool IsMemo(const TExpToken& token) {
  return token.DataType == kTypeBlob && token.SubType == kSubMemo;
}
bool IsNullConstant(const TExpToken* token) {
  return token != nullptr && token->Kind == kKindConstant && token->IsNull != 0;
}

// DataSize of a verified token is the size its values will have; it is set without
// growing the value buffer, which the evaluator sizes when it writes a value.
void SetResultSize(TExpToken& token, int64_t size) {
  token.DataSize = static_cast<int32_t>(
      std::clamp<int64_t>(size, 0, std::numeric_limits<int32_t>::max()));
}

void SetResult(TExpToken& token, uint8_t type, uint8_t subType, int64_t size, uint8_t scale = 0) {
  token.DataType = type;
  token.SubType = subType;
  SetResultSize(token, size);
  token.Scale = scale;
}

void TakeResultOf(TExpToken& token, const TExpToken& from) {
  SetResult(token, from.DataType, from.SubType, from.DataSize, from.Scale);
}

// The value of an integer-typed constant as a 32-bit integer; 0 for other types.
int32_t IntegerValueOf(const TExpToken& token) {
  const uint8_t* value = token.Value();
  if (token.ValueCapacity() < 8) return 0;
  switch (token.DataType) {
    case kTypeSmallInt:
      return GetI16(value);
    case kTypeInteger:
      return GetI32(value);
    case kTypeWord:
      return GetU16(value);
    case kTypeLargeInt:
      return static_cast<int32_t>(static_cast<uint32_t>(GetI64(value)));
    default:
      return 0;
  }
}

int32_t FixedTypeSize(uint8_t type) {
  switch (type) {
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      return 4;
    case kTypeBlob:
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt:
      return 8;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord:
      return 2;
    case kTypeBCD:
      return 34;
    default:
      return -1;
  }
}

struct TypeName {
  uint8_t Type;
  int16_t SubType;  // -1: the type has no subtypes
  const char* Name;
};

constexpr TypeName kTypeNames[] = {
    {1, 31, "FixedChar"}, {1, 50, "GUID"},     {1, 0, "String"},   {9, -1, "Bytes"},
    {15, -1, "VarBytes"}, {4, -1, "Boolean"},  {5, -1, "SmallInt"}, {12, -1, "Word"},
    {6, 29, "AutoInc"},   {6, 0, "Integer"},   {18, -1, "LargeInt"}, {7, 21, "Currency"},
    {7, 0, "Float"},      {8, -1, "BCD"},      {2, -1, "Date"},    {10, -1, "Time"},
    {11, -1, "Timestamp"}, {3, 22, "Memo"},    {3, 26, "Graphic"}, {3, 0, "BLOB"},
};

const char* const kKindNames[] = {"",           "unary operator", "binary operator",
                                  "compare operator", "extended binary operator",
                                  "column name", "constant value", "", "function name"};

}  // namespace

bool IsCaseFunctionToken(const TExpToken& token) {
  return token.Kind == kKindFunction && (token.Code == kCodeUpper || token.Code == kCodeLower);
}

bool IsCaseFunctionOfColumn(const TExpToken& token) {
  return IsCaseFunctionToken(token) && token.Arguments.size() == 1 && token.Arguments[0] &&
         token.Arguments[0]->Kind == kKindColumn;
}

bool IsTextSearchToken(const TExpToken& token) {
  return token.Kind == kKindFunction && token.Code == kCodeTextSearch;
}

TExpressionVerifier::TExpressionVerifier(IExpressionOwner* owner) : Owner_(owner) {}

void TExpressionVerifier::SetColumnResolver(IExpressionOwner* userData, TColumnResolver resolver) {
  ResolverData_ = userData;
  Resolver_ = std::move(resolver);
}

// ---- texts and errors ----

std::string TExpressionVerifier::DataTypeSetText(DataTypeSet types, SubTypeSet subTypes) {
  std::string text = "NULL";
  int count = 0;
  for (const TypeName& entry : kTypeNames) {
    if (!InSet(types, entry.Type)) continue;
    if (entry.SubType >= 0 && !InSubSet(subTypes, static_cast<uint8_t>(entry.SubType))) continue;
    text += ", ";
    text += entry.Name;
    ++count;
  }
  if (count > 1) {
    std::size_t blank = text.rfind(' ');
    text.replace(blank, 1, " or ");
  }
  return text + " expression";
}

std::string TExpressionVerifier::TokenKindSetText(TokenKindSet kinds) {
  std::vector<std::string> names;
  for (uint8_t kind = 1; kind <= 8; ++kind) {
    if ((kinds >> kind) & 1u && kKindNames[kind][0] != '\0') names.emplace_back(kKindNames[kind]);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += (i + 1 == names.size()) ? ", or " : ", ";
    text += names[i];
  }
  return text;
}

void TExpressionVerifier::RaiseErrorAt(int32_t line, int32_t column, const std::string& message) {
  RaiseSyntaxError(ErrorCode, DatabaseName, TableName, message + " in " + ContextName, line,
                   column);
}

void TExpressionVerifier::RaiseTokenError(const TExpToken& token, const std::string& message) {
  const TExpToken* last = LastTokenPosition(&token);
  if (last == nullptr) last = &token;
  RaiseErrorAt(last->Line, last->Column, message);
}

void TExpressionVerifier::ExpectedError(const TExpToken& token, std::string_view what) {
  RaiseErrorAt(token.Line, token.Column,
               "Expected " + std::string(what) + " but instead found " + token.Text);
}

void TExpressionVerifier::DataTypeError(const TExpToken& token, DataTypeSet types,
                                        SubTypeSet subTypes) {
  ExpectedError(token, DataTypeSetText(types, subTypes));
}

void TExpressionVerifier::TokenKindError(const TExpToken& token, TokenKindSet kinds) {
  ExpectedError(token, TokenKindSetText(kinds));
}

// ---- operand checks ----

void TExpressionVerifier::CheckDataType(const TExpToken& token, DataTypeSet types,
                                        SubTypeSet subTypes, bool allowUndetermined) {
  if (token.DataType == kTypeUnknown && allowUndetermined) return;
  if (!InSet(types, token.DataType) || !InSubSet(subTypes, token.SubType)) {
    DataTypeError(token, types, subTypes);
  }
}

void TExpressionVerifier::CheckStringOperand(const TExpToken& token, bool allowUndetermined) {
  if (IsMemo(token)) return;
  CheckDataType(token, MakeTypeSet({1}), kStringSubTypes, allowUndetermined);
}

void TExpressionVerifier::CheckBlobOperand(const TExpToken& token, bool allowUndetermined) {
  CheckDataType(token, MakeTypeSet({3}), MakeSubTypeSet({0, 22, 26}), allowUndetermined);
}

void TExpressionVerifier::CheckOrderableOperand(const TExpToken& token, bool allowUndetermined) {
  CheckDataType(token, MakeTypeSet({1, 2, 5, 6, 7, 8, 12, 18, 10, 11}),
                MakeSubTypeSet({0, 21, 29, 31, 50}), allowUndetermined);
}

void TExpressionVerifier::CheckBooleanOrIntegerOperand(const TExpToken& token,
                                                       bool allowUndetermined) {
  CheckDataType(token, MakeTypeSet({4, 5, 6, 12, 18}), MakeSubTypeSet({0, 29}), allowUndetermined);
}

void TExpressionVerifier::CheckNumericOperand(const TExpToken& token, bool allowUndetermined) {
  CheckDataType(token, kNumberTypes, kNumberSubTypes, allowUndetermined);
}

void TExpressionVerifier::CheckNumericOrDateTimeOperand(const TExpToken& token,
                                                        bool allowUndetermined) {
  CheckDataType(token, kNumberTypes | MakeTypeSet({2, 10, 11}), kNumberSubTypes,
                allowUndetermined);
}

void TExpressionVerifier::CheckIntegerOperand(const TExpToken& token, bool allowUndetermined) {
  CheckDataType(token, kIntegerTypes, MakeSubTypeSet({0, 29}), allowUndetermined);
}

void TExpressionVerifier::CheckDateTimeOperand(const TExpToken& token, bool allowUndetermined) {
  CheckDataType(token, MakeTypeSet({2, 10, 11}), MakeSubTypeSet({0}), allowUndetermined);
}

void TExpressionVerifier::CheckUnaryOperand(const TExpToken& token, const TExpToken& operand,
                                            bool allowUndetermined) {
  if (token.Code == kCodeNot) {
    CheckDataType(operand, MakeTypeSet({4}), MakeSubTypeSet({0}), allowUndetermined);
  } else {
    CheckNumericOperand(operand, allowUndetermined);
  }
}

void TExpressionVerifier::CheckBinaryOperands(uint8_t code, const TExpToken& left,
                                              const TExpToken& right, bool allowUndetermined) {
  const bool u = allowUndetermined;
  const uint8_t type = left.DataType;
  // The right operand of "=" by the left operand's type.
  auto equalRule = [&] {
    if (type == kTypeDate || type == kTypeTimestamp) {
      CheckDataType(right, MakeTypeSet({2, 11}), MakeSubTypeSet({0}), u);
    } else if (type == kTypeString || IsMemo(left)) {
      if (right.DataType == kTypeString) {
        CheckDataType(right, MakeTypeSet({1}), kStringSubTypes, u);
      } else {
        CheckDataType(right, MakeTypeSet({1, 3}), MakeSubTypeSet({0, 22, 31, 50}), u);
      }
    } else if (type == kTypeBlob) {
      CheckDataType(right, 0, 0, u);
    } else if (type == kTypeBoolean) {
      CheckDataType(right, MakeTypeSet({4, 5, 6, 12, 18}), MakeSubTypeSet({0, 29}), u);
    } else if (IsIntegerType(type)) {
      CheckDataType(right, MakeTypeSet({4}) | kNumberTypes, kNumberSubTypes, u);
    } else if (type == kTypeFloat || type == kTypeBCD) {
      CheckDataType(right, kNumberTypes, kNumberSubTypes, u);
    } else if (type == kTypeBytes || type == kTypeVarBytes) {
      CheckDataType(right, MakeTypeSet({9, 15}), MakeSubTypeSet({0}), u);
    } else if (type == kTypeTime) {
      CheckDataType(right, MakeTypeSet({10}), MakeSubTypeSet({0}), u);
    }
  };
  switch (code) {
    case kCodeEqual:
    case kCodeNotEqual:
      CheckDataType(left, kAnyTypes, kAnySubTypes, u);
      equalRule();
      break;
    case kCodeGreater:
    case kCodeLess:
    case kCodeGreaterEqual:
    case kCodeLessEqual:
      CheckDataType(left, kAnyTypes & ~MakeTypeSet({4}), MakeSubTypeSet({0, 21, 22, 29, 31, 50}), u);
      if (IsNumberType(type)) {
        CheckDataType(right, kNumberTypes, kNumberSubTypes, u);
      } else if (type == kTypeDate || type == kTypeTimestamp || type == kTypeString ||
                 type == kTypeBlob || type == kTypeTime) {
        equalRule();
      }
      break;
    case kCodeAnd:
    case kCodeOr:
      CheckDataType(left, MakeTypeSet({4}), MakeSubTypeSet({0}), u);
      if (type == kTypeBoolean) CheckDataType(right, MakeTypeSet({4}), MakeSubTypeSet({0}), u);
      break;
    case kCodeAdd:
      CheckDataType(left, MakeTypeSet({1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 18}),
                    MakeSubTypeSet({0, 21, 22, 29, 31, 50}), u);
      if (type == kTypeDate || type == kTypeTime || type == kTypeTimestamp) {
        CheckDataType(right, kIntegerTypes, MakeSubTypeSet({0, 29}), u);
      } else if (type == kTypeString || type == kTypeBlob) {
        equalRule();
      } else if (IsIntegerType(type)) {
        CheckDataType(right, kNumberTypes | MakeTypeSet({2, 10, 11}), kNumberSubTypes, u);
      } else if (type == kTypeFloat || type == kTypeBCD) {
        CheckDataType(right, kNumberTypes, kNumberSubTypes, u);
      }
      break;
    case kCodeSubtract:
      CheckDataType(left, kNumberTypes | MakeTypeSet({2, 10, 11}), kNumberSubTypes, u);
      if (type == kTypeDate) {
        CheckDataType(right, kIntegerTypes | MakeTypeSet({2}), MakeSubTypeSet({0, 29}), u);
      } else if (IsNumberType(type)) {
        CheckDataType(right, kNumberTypes, kNumberSubTypes, u);
      } else if (type == kTypeTime) {
        CheckDataType(right, kIntegerTypes | MakeTypeSet({10}), MakeSubTypeSet({0, 29}), u);
      } else if (type == kTypeTimestamp) {
        CheckDataType(right, kIntegerTypes | MakeTypeSet({2, 10, 11}), MakeSubTypeSet({0, 29}), u);
      }
      break;
    case kCodeMultiply:
    case kCodeDivide:
      CheckDataType(left, kNumberTypes, kNumberSubTypes, u);
      if (IsNumberType(type)) CheckDataType(right, kNumberTypes, kNumberSubTypes, u);
      break;
    case kCodeMod:
      CheckDataType(left, kIntegerTypes, MakeSubTypeSet({0, 29}), u);
      if (IsIntegerType(type)) CheckDataType(right, kIntegerTypes, MakeSubTypeSet({0, 29}), u);
      break;
    default:
      break;
  }
}

void TExpressionVerifier::CheckCompatibleTypes(const TExpToken& left, const TExpToken& right,
                                               bool allowUndetermined) {
  const bool u = allowUndetermined;
  const uint8_t type = left.DataType;
  if (type == kTypeString) {
    if (right.DataType == kTypeString) {
      CheckDataType(right, MakeTypeSet({1}), kStringSubTypes, u);
    } else {
      CheckDataType(right, MakeTypeSet({1, 3}), MakeSubTypeSet({0, 22, 31, 50}), u);
    }
  } else if (type == kTypeDate || type == kTypeTimestamp) {
    CheckDataType(right, MakeTypeSet({2, 11}), MakeSubTypeSet({0}), u);
  } else if (type == kTypeBlob && left.SubType != kSubMemo) {
    CheckDataType(right, MakeTypeSet({3}), MakeSubTypeSet({0, 22, 26}), u);
  } else if (type == kTypeBlob) {
    if (right.DataType == kTypeString) {
      CheckDataType(right, MakeTypeSet({1}), kStringSubTypes, u);
    } else {
      CheckDataType(right, MakeTypeSet({3}), MakeSubTypeSet({22}), u);
    }
  } else if (type == kTypeBoolean) {
    CheckDataType(right, MakeTypeSet({4}) | kIntegerTypes, MakeSubTypeSet({0, 29}), u);
  } else if (IsIntegerType(type)) {
    CheckDataType(right, MakeTypeSet({4}) | kNumberTypes, kNumberSubTypes, u);
  } else if (type == kTypeFloat || type == kTypeBCD) {
    CheckDataType(right, kNumberTypes, kNumberSubTypes, u);
  } else if (type == kTypeBytes || type == kTypeVarBytes) {
    CheckDataType(right, MakeTypeSet({9, 15}), MakeSubTypeSet({0}), u);
  } else if (type == kTypeTime) {
    CheckDataType(right, MakeTypeSet({10}), MakeSubTypeSet({0}), u);
  }
}

void TExpressionVerifier::CheckCastOperand(const TExpToken& operand, const TExpToken& cast) {
  const uint8_t type = cast.DataType;
  if (type == kTypeDate) {
    CheckDataType(operand, MakeTypeSet({1, 2, 9, 11, 15}), MakeSubTypeSet({0, 31}), false);
  } else if (type == kTypeBoolean || IsNumberType(type)) {
    CheckDataType(operand, MakeTypeSet({1, 4, 9, 15}) | kNumberTypes,
                  MakeSubTypeSet({0, 21, 29, 31}), false);
  } else if (type == kTypeTime) {
    CheckDataType(operand, MakeTypeSet({1, 9, 10, 11, 15}), MakeSubTypeSet({0, 31}), false);
  } else if (type == kTypeTimestamp) {
    CheckDataType(operand, MakeTypeSet({1, 2, 9, 10, 11, 15}), MakeSubTypeSet({0, 31}), false);
  }
}

void TExpressionVerifier::CheckColumnToken(const TExpToken& token) {
  if (token.Kind != kKindColumn) TokenKindError(token, MakeKindSet({kKindColumn}));
}

void TExpressionVerifier::CheckConstantToken(const TExpToken& token) {
  if (token.Kind != kKindConstant) TokenKindError(token, MakeKindSet({kKindConstant}));
}

void TExpressionVerifier::CheckColumnOrConstantToken(const TExpToken& token) {
  if (token.Kind != kKindColumn && token.Kind != kKindConstant) {
    TokenKindError(token, MakeKindSet({kKindColumn, kKindConstant}));
  }
}

// ---- result types ----

uint8_t TExpressionVerifier::BinaryResultType(uint8_t code, uint8_t leftType, uint8_t rightType) {
  auto lookup = [code](uint8_t l, uint8_t r) -> uint8_t {
    const bool lSmall = l == kTypeSmallInt || l == kTypeInteger || l == kTypeWord;
    const bool rSmall = r == kTypeSmallInt || r == kTypeInteger || r == kTypeWord;
    const bool rInteger = IsIntegerType(r);
    const bool rNumber = IsNumberType(r);
    switch (code) {
      case kCodeEqual:
      case kCodeNotEqual:
      case kCodeGreater:
      case kCodeLess:
      case kCodeGreaterEqual:
      case kCodeLessEqual:
      case kCodeAnd:
      case kCodeOr:
        return kTypeBoolean;
      case kCodeAdd:
        if (l == kTypeString && r == kTypeString) return kTypeString;
        if (l == kTypeString && r == kTypeBlob) return kTypeBlob;
        if (l == kTypeBlob && (r == kTypeString || r == kTypeBlob)) return kTypeBlob;
        if (l == kTypeDate && rInteger) return kTypeDate;
        if (lSmall || l == kTypeLargeInt) {
          if (r == kTypeDate) return kTypeDate;
          if (rSmall) return l == kTypeLargeInt ? kTypeLargeInt : kTypeInteger;
          if (r == kTypeFloat) return kTypeFloat;
          if (r == kTypeBCD) return kTypeBCD;
          if (r == kTypeTime) return kTypeTime;
          if (r == kTypeTimestamp) return kTypeTimestamp;
          if (r == kTypeLargeInt) return kTypeLargeInt;
          return 0;
        }
        if (l == kTypeFloat && rNumber) return kTypeFloat;
        if (l == kTypeBCD) {
          if (rInteger || r == kTypeBCD) return kTypeBCD;
          if (r == kTypeFloat) return kTypeFloat;
          return 0;
        }
        if (l == kTypeTime && rInteger) return kTypeTime;
        if (l == kTypeTimestamp && rInteger) return kTypeTimestamp;
        return 0;
      case kCodeSubtract:
      case kCodeMultiply:
        if (code == kCodeSubtract) {
          if (l == kTypeDate && r == kTypeDate) return kTypeInteger;
          if (l == kTypeDate && rInteger) return kTypeDate;
          if (l == kTypeTime && rInteger) return kTypeTime;
          if (l == kTypeTime && r == kTypeTime) return kTypeInteger;
          if (l == kTypeTimestamp &&
              (r == kTypeDate || r == kTypeTime || r == kTypeTimestamp)) {
            return kTypeFloat;
          }
          if (l == kTypeTimestamp && rInteger) return kTypeTimestamp;
        }
        if (lSmall) {
          if (rSmall) return kTypeInteger;
          if (r == kTypeFloat) return kTypeFloat;
          if (r == kTypeBCD) return kTypeBCD;
          if (r == kTypeLargeInt) return kTypeLargeInt;
          return 0;
        }
        if (l == kTypeLargeInt) {
          if (rInteger) return kTypeLargeInt;
          if (r == kTypeFloat) return kTypeFloat;
          if (r == kTypeBCD) return kTypeBCD;
          return 0;
        }
        if (l == kTypeFloat && rNumber) return kTypeFloat;
        if (l == kTypeBCD) {
          if (rInteger || r == kTypeBCD) return kTypeBCD;
          if (r == kTypeFloat) return kTypeFloat;
        }
        return 0;
      case kCodeDivide:
        if (IsIntegerType(l)) {
          if (rInteger || r == kTypeFloat) return kTypeFloat;
          if (r == kTypeBCD) return kTypeBCD;
          return 0;
        }
        if (l == kTypeFloat && rNumber) return kTypeFloat;
        if (l == kTypeBCD) {
          if (rInteger || r == kTypeBCD) return kTypeBCD;
          if (r == kTypeFloat) return kTypeFloat;
        }
        return 0;
      case kCodeMod:
        if (lSmall) {
          if (rSmall) return kTypeInteger;
          if (r == kTypeLargeInt) return kTypeLargeInt;
          return 0;
        }
        if (l == kTypeLargeInt && rInteger) return kTypeLargeInt;
        return 0;
      default:
        return 0;
    }
  };
  uint8_t type = lookup(leftType, rightType);
  if (type == 0) type = lookup(rightType, leftType);
  return type;
}

uint8_t TExpressionVerifier::BinaryResultSubType(uint8_t code, uint8_t leftType,
                                                 uint8_t leftSubType, uint8_t rightType,
                                                 uint8_t rightSubType) {
  if (code == kCodeAdd &&
      ((leftType == kTypeString && rightType == kTypeBlob) || leftType == kTypeBlob)) {
    return kSubMemo;
  }
  if ((code == kCodeAdd || code == kCodeSubtract || code == kCodeMultiply ||
       code == kCodeDivide) &&
      (leftSubType == kSubMoney || rightSubType == kSubMoney)) {
    return kSubMoney;
  }
  return 0;
}

// ---- conversions and rewrites ----

void TExpressionVerifier::ConvertDateTimeConstant(const TExpToken& reference, TExpToken& constant) {
  const uint8_t type = reference.DataType;
  if (type != kTypeDate && type != kTypeTime && type != kTypeTimestamp) return;
  if (constant.Kind != kKindConstant || constant.DataType != kTypeString) return;
  if (constant.ValueCapacity() < 8) constant.SetBufferSize(8);
  if (!expsupport::ConvertDateTimeLiteral(constant.Value(),
                                          static_cast<std::size_t>(constant.ValueCapacity()),
                                          type)) {
    DataTypeError(constant, MakeTypeSet({2, 10, 11}), MakeSubTypeSet({0}));
  }
  constant.DataType = reference.DataType;
  SetResultSize(constant, reference.DataSize);
  constant.Scale = reference.Scale;
}

void TExpressionVerifier::MakeBooleanCondition(TExpToken& token, bool makeConditions) {
  if (!makeConditions) return;
  const uint8_t type = token.DataType;
  if (type != kTypeBoolean && !IsIntegerType(type)) return;
  if (token.Parent != nullptr && token.Parent->Code != kCodeNot &&
      token.Parent->Code != kCodeAnd && token.Parent->Code != kCodeOr) {
    return;
  }
  auto copy = std::make_unique<TExpToken>();
  copy->Assign(token);
  copy->Line = token.Line;
  copy->Column = token.Column;
  copy->Left = std::move(token.Left);
  copy->Right = std::move(token.Right);
  copy->Arguments = std::move(token.Arguments);
  token.Arguments.clear();
  for (TExpToken* child : {copy->Left.get(), copy->Right.get()}) {
    if (child != nullptr) child->Parent = copy.get();
  }
  for (auto& argument : copy->Arguments) {
    if (argument) argument->Parent = copy.get();
  }
  copy->Parent = &token;

  auto trueToken = std::make_unique<TExpToken>();
  trueToken->Kind = kKindConstant;
  trueToken->Text = "TRUE";
  trueToken->DataType = kTypeBoolean;
  trueToken->SetInt16Value(1);
  trueToken->Line = token.Line;
  trueToken->Column = token.Column;
  trueToken->Owner = token.Owner;
  trueToken->Parent = &token;

  VZ_FALSE_WARNING_BEGIN("-Wrestrict")
  token.Text = "=";
  VZ_FALSE_WARNING_END
  token.Kind = kKindBinary;
  token.Code = kCodeEqual;
  token.DataType = kTypeBoolean;
  token.SubType = 0;
  token.Scale = 0;
  SetResultSize(token, 2);
  token.Left = std::move(copy);
  token.Right = std::move(trueToken);
}

void TExpressionVerifier::CommonArgumentType(std::string_view name, std::size_t first,
                                             TExpToken& token, bool makeConditions,
                                             bool /*allowUndetermined*/) {
  CommonArgumentRange(name, first, token.Arguments.size(), token, makeConditions);
}

void TExpressionVerifier::CommonArgumentRange(std::string_view name, std::size_t first,
                                              std::size_t end, TExpToken& token,
                                              bool makeConditions) {
  end = std::min(end, token.Arguments.size());
  bool found = false;
  for (std::size_t i = first; i < end; ++i) {
    TExpToken* argument = token.Arguments[i].get();
    if (argument != nullptr && !IsNullConstant(argument)) {
      found = true;
      break;
    }
  }
  if (!found) {
    const TExpToken* at = token.GetArgument(first);
    RaiseTokenError(at != nullptr ? *at : token,
                    "At least one of the " + std::string(name) +
                        " expression arguments must be a non-NULL value");
  }
  for (std::size_t i = first; i + 1 < end; ++i) {
    TExpToken* earlier = token.Arguments[i].get();
    TExpToken* later = token.Arguments[i + 1].get();
    if (earlier == nullptr || later == nullptr) continue;
    ConvertDateTimeConstant(*earlier, *later);
    ConvertDateTimeConstant(*later, *earlier);
    CheckCompatibleTypes(*earlier, *later, true);
  }
  const TExpToken* firstArgument = token.GetArgument(first);
  if (firstArgument != nullptr) TakeResultOf(token, *firstArgument);
  for (std::size_t i = first; i < end; ++i) {
    const TExpToken* argument = token.Arguments[i].get();
    if (argument == nullptr) continue;
    if (argument->DataSize > token.DataSize || argument->Scale > token.Scale) {
      TakeResultOf(token, *argument);
    }
  }
  MakeBooleanCondition(token, makeConditions);
}

void TExpressionVerifier::ResolveTypeSize(TExpToken& token) {
  const TExpToken* operand = token.GetArgument(0);
  const TExpToken* length = token.GetArgument(1);
  const TExpToken* scale = token.GetArgument(2);
  const std::string lengthError =
      "Length argument must be greater than 0 and less than or equal to 512";
  switch (token.DataType) {
    case kTypeString:
      if (token.SubType == kSubGUID) {
        SetResultSize(token, 39);
      } else if (length != nullptr) {
        CheckIntegerOperand(*length, false);
        const int64_t count = IntegerValueOf(*length);
        const int64_t bytes = token.SubType == kSubWide ? count * 2 : count;
        if (bytes < 1 || bytes > 512) RaiseTokenError(*length, lengthError);
        SetResultSize(token, count + 1);
      } else {
        SetResultSize(token, operand != nullptr ? operand->DataSize : 10);
      }
      break;
    case kTypeBytes:
    case kTypeVarBytes: {
      int64_t size = 10;
      if (length != nullptr) {
        CheckIntegerOperand(*length, false);
        size = IntegerValueOf(*length);
      } else if (operand != nullptr) {
        size = operand->DataSize;
      }
      if (size < 1 || size > 512) RaiseTokenError(length != nullptr ? *length : token, lengthError);
      SetResultSize(token, size);
      break;
    }
    case kTypeBCD:
      SetResultSize(token, 34);
      if (length != nullptr && scale != nullptr) {
        CheckIntegerOperand(*scale, false);
        token.Scale = static_cast<uint8_t>(IntegerValueOf(*scale));
        if (token.Scale > 4) {
          RaiseTokenError(*scale,
                          "Scale argument must be an integer less than or equal to 4 but "
                          "greater than or equal to 0");
        }
      }
      break;
    case kTypeBlob:
      if (operand != nullptr) SetResultSize(token, operand->DataSize);
      break;
    default:
      if (int32_t size = FixedTypeSize(token.DataType); size > 0) SetResultSize(token, size);
      break;
  }
}

// ---- the walk ----

void TExpressionVerifier::Verify(TExpToken& root, bool makeConditions, bool allowUndetermined) {
  VerifyToken(root, nullptr, makeConditions, allowUndetermined);
}

void TExpressionVerifier::VerifyChild(TExpToken* child, TExpToken& parent, bool makeConditions,
                                      bool allowUndetermined) {
  if (child != nullptr) VerifyToken(*child, &parent, makeConditions, allowUndetermined);
}

void TExpressionVerifier::VerifyToken(TExpToken& token, TExpToken* parent, bool makeConditions,
                                      bool allowUndetermined) {
  const bool m = makeConditions;
  const bool u = allowUndetermined;
  token.Parent = parent;
  switch (token.Kind) {
    case kKindUnary: {
      if (!token.Left) ExpectedError(token, "expression");
      VerifyChild(token.Left.get(), token, m, u);
      const TExpToken& operand = *token.Left;
      CheckUnaryOperand(token, operand, u);
      if (token.Code == kCodeNot) {
        SetResult(token, kTypeBoolean, 0, operand.DataSize, operand.Scale);
      } else {
        SetResult(token, operand.DataType, operand.SubType, operand.DataSize, operand.Scale);
      }
      break;
    }
    case kKindBinary:
      VerifyBinary(token, m, u);
      break;
    case kKindCompare:
      break;
    case kKindExtendedBinary:
      VerifyExtended(token, m, u);
      break;
    case kKindColumn:
      if (token.Name != "*" && Resolver_) {
        if (!Resolver_(ResolverData_, token)) TokenKindError(token, MakeKindSet({kKindColumn}));
      }
      MakeBooleanCondition(token, m);
      break;
    case kKindConstant:
      MakeBooleanCondition(token, m);
      break;
    case kKindFunction:
      VerifyFunction(token, m, u);
      break;
    default:
      break;
  }
}

void TExpressionVerifier::VerifyBinary(TExpToken& token, bool m, bool u) {
  if (!token.Left || !token.Right) ExpectedError(token, "expression");
  VerifyChild(token.Left.get(), token, m, u);
  VerifyChild(token.Right.get(), token, m, u);
  TExpToken& left = *token.Left;
  TExpToken& right = *token.Right;
  ConvertDateTimeConstant(left, right);
  ConvertDateTimeConstant(right, left);
  CheckBinaryOperands(token.Code, left, right, u);
  token.DataType = BinaryResultType(token.Code, left.DataType, right.DataType);
  token.SubType = BinaryResultSubType(token.Code, left.DataType, left.SubType, right.DataType,
                                      right.SubType);
  token.Scale = 0;
  const bool textLeft = left.DataType == kTypeString || left.DataType == kTypeBlob;
  const bool textRight = right.DataType == kTypeString || right.DataType == kTypeBlob;
  if (token.Code == kCodeAdd && textLeft && textRight) {
    SetResultSize(token, int64_t{left.DataSize} + right.DataSize - 1);
    return;
  }
  if (token.DataType == kTypeString) {
    SetResultSize(token, std::max(left.DataSize, right.DataSize));
  } else if (token.DataType == kTypeBCD) {
    SetResultSize(token, 34);
    token.Scale = std::max(left.Scale, right.Scale);
  } else if (int32_t size = FixedTypeSize(token.DataType); size > 0) {
    SetResultSize(token, size);
  }
}

void TExpressionVerifier::VerifyExtended(TExpToken& token, bool m, bool u) {
  TExpToken* value = token.GetArgument(0);
  if (value == nullptr) ExpectedError(token, "expression");
  switch (token.Code) {
    case kCodeLike:
    case kCodeNotLike:
      for (auto& argument : token.Arguments) VerifyChild(argument.get(), token, m, u);
      for (auto& argument : token.Arguments) {
        if (argument) CheckStringOperand(*argument, u);
      }
      break;
    default:
      VerifyChild(value, token, m, u);
      for (std::size_t i = 1; i < token.Arguments.size(); ++i) {
        TExpToken* argument = token.Arguments[i].get();
        if (argument == nullptr) continue;
        VerifyChild(argument, token, m, u);
        ConvertDateTimeConstant(*argument, *value);
        ConvertDateTimeConstant(*value, *argument);
        CheckBinaryOperands(kCodeEqual, *value, *argument, u);
      }
      break;
  }
  SetResult(token, kTypeBoolean, 0, 2);
}

void TExpressionVerifier::VerifyFunction(TExpToken& token, bool m, bool u) {
  auto verify = [&](std::size_t i) -> TExpToken* {
    TExpToken* argument = token.GetArgument(i);
    VerifyChild(argument, token, m, u);
    return argument;
  };
  // A required argument: its absence (only possible in a tree not made by the parser)
  // is reported rather than dereferenced.
  auto need = [&](std::size_t i) -> TExpToken& {
    TExpToken* argument = verify(i);
    if (argument == nullptr) ExpectedError(token, "expression");
    return *argument;
  };
  // UPPER-style result: the argument's type and subtype, any BLOB as memo.
  auto textResultOf = [&](const TExpToken& argument) {
    if (argument.DataType == kTypeBlob) {
      SetResult(token, kTypeBlob, kSubMemo, argument.DataSize);
    } else {
      SetResult(token, argument.DataType, argument.SubType, argument.DataSize);
    }
  };
  const uint8_t code = token.Code;
  switch (code) {
    case kCodeCount:
      verify(0);
      SetResult(token, kTypeInteger, 0, 4);
      break;
    case kCodeMin:
    case kCodeMax: {
      TExpToken& argument = need(0);
      CheckOrderableOperand(argument, u);
      if (argument.DataType == kTypeUnknown) {
        SetResult(token, kTypeFloat, 0, 8);
      } else {
        SetResult(token, argument.DataType,
                  argument.SubType == kSubAutoInc ? uint8_t{0} : argument.SubType,
                  argument.DataSize, argument.Scale);
      }
      break;
    }
    case kCodeSum:
    case kCodeRunSum:
    case kCodeAvg: {
      TExpToken& argument = need(0);
      if (code == kCodeAvg) {
        CheckNumericOrDateTimeOperand(argument, u);
      } else {
        CheckNumericOperand(argument, u);
      }
      const uint8_t type = argument.DataType;
      if (type == kTypeSmallInt || type == kTypeWord) {
        SetResult(token, kTypeInteger, 0, 4);
      } else if (type == kTypeInteger) {
        SetResult(token, kTypeLargeInt, 0, 8);
      } else if (type == kTypeUnknown) {
        SetResult(token, kTypeFloat, 0, 8);
      } else {
        TakeResultOf(token, argument);
      }
      break;
    }
    case kCodeStdDev:
      CheckNumericOperand(need(0), u);
      SetResult(token, kTypeFloat, 0, 8);
      break;
    case kCodeUpper:
    case kCodeLower: {
      TExpToken& argument = need(0);
      CheckStringOperand(argument, u);
      textResultOf(argument);
      break;
    }
    case kCodeSubstring: {
      TExpToken& text = need(0);
      TExpToken* start = verify(1);
      TExpToken* count = verify(2);
      CheckStringOperand(text, u);
      if (start != nullptr) CheckIntegerOperand(*start, u);
      if (count != nullptr) CheckIntegerOperand(*count, u);
      textResultOf(text);
      break;
    }
    case kCodeReplace: {
      TExpToken& search = need(0);
      TExpToken& replacement = need(1);
      TExpToken& text = need(2);
      CheckStringOperand(search, u);
      CheckStringOperand(replacement, u);
      CheckStringOperand(text, u);
      textResultOf(text);
      break;
    }
    case kCodePosition:
    case kCodeOccurs: {
      TExpToken& sought = need(0);
      TExpToken& text = need(1);
      CheckStringOperand(sought, u);
      CheckStringOperand(text, u);
      SetResult(token, kTypeInteger, 0, 4);
      break;
    }
    case kCodeLTrim:
    case kCodeRTrim:
    case kCodeAllTrim: {
      TExpToken& character = need(0);
      TExpToken& text = need(1);
      CheckStringOperand(character, u);
      CheckStringOperand(text, u);
      textResultOf(text);
      break;
    }
    case kCodeLength:
      CheckStringOperand(need(0), u);
      SetResult(token, kTypeInteger, 0, 4);
      break;
    case kCodeLeft:
    case kCodeRight:
    case kCodeRepeat: {
      TExpToken& text = need(0);
      TExpToken& count = need(1);
      CheckStringOperand(text, u);
      CheckIntegerOperand(count, u);
      textResultOf(text);
      if (code == kCodeRepeat && count.Kind == kKindConstant) {
        const int64_t times = std::max<int64_t>(IntegerValueOf(count), 0);
        SetResultSize(token, (int64_t{text.DataSize} - 1) * times + 1);
      }
      break;
    }
    case kCodeConcat: {
      TExpToken& first = need(0);
      TExpToken& second = need(1);
      CheckStringOperand(first, u);
      CheckStringOperand(second, u);
      SetResult(token, BinaryResultType(kCodeAdd, first.DataType, second.DataType),
                BinaryResultSubType(kCodeAdd, first.DataType, first.SubType, second.DataType,
                                    second.SubType),
                int64_t{first.DataSize} + second.DataSize - 1);
      break;
    }
    case kCodeCast: {
      TExpToken& operand = need(0);
      if (!IsNullConstant(&operand)) CheckCastOperand(operand, token);
      ResolveTypeSize(token);
      MakeBooleanCondition(token, m);
      break;
    }
    case kCodeYearsFromMSecs:
    case kCodeDaysFromMSecs:
    case kCodeHoursFromMSecs:
    case kCodeMinsFromMSecs:
    case kCodeSecsFromMSecs:
    case kCodeMSecsFromMSecs:
      CheckNumericOperand(need(0), u);
      SetResult(token, kTypeInteger, 0, 4);
      break;
    case kCodeIf:
      need(0);
      verify(1);
      verify(2);
      CheckBooleanOrIntegerOperand(*token.Arguments[0], u);
      CommonArgumentType("IF", 1, token, m, u);
      break;
    case kCodeCoalesce:
      for (std::size_t i = 0; i < token.Arguments.size(); ++i) verify(i);
      CommonArgumentType("COALESCE", 0, token, m, u);
      break;
    case kCodeIfNull:
      verify(0);
      verify(1);
      verify(2);
      CommonArgumentType("IFNULL", 1, token, m, u);
      break;
    case kCodeAbs:
    case kCodeRound:
    case kCodeTruncate: {
      TExpToken& value = need(0);
      TExpToken* places = code == kCodeAbs ? nullptr : verify(1);
      CheckNumericOperand(value, u);
      if (places != nullptr) CheckIntegerOperand(*places, u);
      TakeResultOf(token, value);
      break;
    }
    case kCodeMod: {
      TExpToken& left = need(0);
      TExpToken& right = need(1);
      CheckIntegerOperand(left, u);
      CheckIntegerOperand(right, u);
      const uint8_t type = BinaryResultType(kCodeMod, left.DataType, right.DataType);
      SetResult(token, type,
                BinaryResultSubType(kCodeMod, left.DataType, left.SubType, right.DataType,
                                    right.SubType),
                std::max(FixedTypeSize(type), 0));
      break;
    }
    case kCodeACos:
    case kCodeASin:
    case kCodeATan:
    case kCodeCos:
    case kCodeCot:
    case kCodeDegrees:
    case kCodeExp:
    case kCodeLog:
    case kCodeLog10:
    case kCodeRadians:
    case kCodeSin:
    case kCodeSqrt:
    case kCodeTan:
      CheckNumericOperand(need(0), u);
      SetResult(token, kTypeFloat, 0, 8);
      break;
    case kCodeATan2:
    case kCodePower: {
      TExpToken& first = need(0);
      TExpToken& second = need(1);
      CheckNumericOperand(first, u);
      CheckNumericOperand(second, u);
      SetResult(token, kTypeFloat, 0, 8);
      break;
    }
    case kCodeCeiling:
    case kCodeFloor:
      CheckNumericOperand(need(0), u);
      SetResult(token, kTypeLargeInt, 0, 8);
      break;
    case kCodePi:
      SetResult(token, kTypeFloat, 0, 8);
      break;
    case kCodeRand:
      if (TExpToken* range = verify(0)) CheckIntegerOperand(*range, u);
      SetResult(token, kTypeFloat, 0, 8);
      break;
    case kCodeSign:
      CheckNumericOperand(need(0), u);
      SetResult(token, kTypeInteger, 0, 4);
      break;
    case kCodeTextSearch:
    case kCodeTextOccurs: {
      TExpToken& search = need(0);
      TExpToken& column = need(1);
      CheckStringOperand(search, u);
      CheckStringOperand(column, u);
      CheckColumnToken(column);
      if (code == kCodeTextSearch) {
        SetResult(token, kTypeBoolean, 0, 2);
        MakeBooleanCondition(token, m);
      } else {
        SetResult(token, kTypeInteger, 0, 4);
      }
      break;
    }
    case kCodeLastAutoInc:
    case kCodeIdentCurrent: {
      TExpToken& table = need(0);
      CheckStringOperand(table, u);
      CheckConstantToken(table);
      if (token.SourceTable == nullptr) {
        if (auto* query = dynamic_cast<ISqlQuery*>(ResolverData_)) {
          token.SourceTable = query->AddAutoIncSourceTable(table.StringValue());
        }
      }
      SetResult(token, kTypeInteger, 0, 4);
      break;
    }
    case kCodeUserFunction: {
      const TCustomFunctionDescriptor* descriptor =
          Functions != nullptr ? Functions->FindCustomFunction(token.Text) : nullptr;
      if (descriptor != nullptr) {
        const std::size_t count =
            std::min<std::size_t>(descriptor->ParamCount, descriptor->Params.size());
        for (std::size_t i = 0; i < count; ++i) {
          TExpToken* argument = verify(i);
          if (argument == nullptr) continue;
          TExpToken declared;
          declared.DataType = descriptor->Params[i].DataType;
          declared.SubType = descriptor->Params[i].SubType;
          declared.Line = argument->Line;
          declared.Column = argument->Column;
          CheckCompatibleTypes(declared, *argument, u);
        }
      }
      MakeBooleanCondition(token, m);
      break;
    }
    case kCodeNullIf: {
      verify(0);
      verify(1);
      CommonArgumentRange("NULLIF", 0, 2, token, false);
      auto work = std::make_unique<TExpToken>();
      work->DataType = kTypeBoolean;
      work->SetDataSize(2);
      work->Owner = token.Owner;
      work->Parent = &token;
      token.SetArgument(2, std::move(work));
      break;
    }
    case kCodeCase: {
      TExpToken& whenList = need(0);
      TExpToken& thenList = need(1);
      (void)whenList;
      TakeResultOf(token, thenList);
      break;
    }
    case kCodeWhenList:
      for (std::size_t i = 0; i < token.Arguments.size(); ++i) {
        if (TExpToken* condition = verify(i)) CheckBooleanOrIntegerOperand(*condition, u);
      }
      break;
    case kCodeThenList:
      for (std::size_t i = 0; i < token.Arguments.size(); ++i) verify(i);
      CommonArgumentType("CASE..THEN", 0, token, m, u);
      break;
    default:
      if (code >= kCodeExtractYear && code <= kCodeExtractMSecond) {
        TExpToken& operand = need(0);
        if (operand.Kind == kKindConstant && operand.DataType == kTypeString) {
          const std::string text = operand.StringValue();
          static constexpr uint8_t kTargets[] = {kTypeDate, kTypeTime, kTypeTimestamp};
          bool converted = false;
          for (uint8_t target : kTargets) {
            std::vector<uint8_t> buffer(std::max<std::size_t>(text.size() + 1, 8), 0);
            std::memcpy(buffer.data(), text.data(), text.size());
            if (expsupport::ConvertDateTimeLiteral(buffer.data(), buffer.size(), target)) {
              operand.SetBufferSize(8);
              std::memcpy(operand.Value(), buffer.data(), 8);
              SetResult(operand, target, 0, target == kTypeTimestamp ? 8 : 4);
              converted = true;
              break;
            }
          }
          if (!converted) DataTypeError(operand, MakeTypeSet({2, 10, 11}), MakeSubTypeSet({0}));
        }
        CheckDateTimeOperand(operand, u);
        SetResult(token, kTypeInteger, 0, 4);
      }
      break;
  }
}

}  // namespace vizara
