// TExpressionVerifier: types a parsed expression tree before it is used. It binds
// every column through the caller's resolver, checks each operand against the types
// its operator or function accepts, sets DataType, SubType, DataSize and Scale of
// every operator and function, converts date and time literals written as strings,
// sizes CAST targets and turns bare boolean or integer conditions into "= TRUE".
//
// A walk changes the tree in place and its changes stay when a later token raises.
// Every error goes through the engine's error path with ErrorCode and the context
// names; messages are cut to 255 characters.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/core/error_codes.h"
#include "engine/expr/exp_services.h"
#include "engine/expr/exp_token.h"

namespace vizara {

// A set of engine data types (bit t for type t) and of subtypes (bit s for subtype s).
using DataTypeSet = uint32_t;
using SubTypeSet = uint64_t;
// A set of token kinds (bit k for kind k).
using TokenKindSet = uint16_t;

constexpr DataTypeSet MakeTypeSet(std::initializer_list<uint8_t> types) {
  DataTypeSet set = 0;
  for (uint8_t type : types) set |= DataTypeSet{1} << type;
  return set;
}
constexpr SubTypeSet MakeSubTypeSet(std::initializer_list<uint8_t> subTypes) {
  SubTypeSet set = 0;
  for (uint8_t subType : subTypes) set |= SubTypeSet{1} << subType;
  return set;
}
constexpr TokenKindSet MakeKindSet(std::initializer_list<uint8_t> kinds) {
  TokenKindSet set = 0;
  for (uint8_t kind : kinds) set = static_cast<TokenKindSet>(set | (1u << kind));
  return set;
}

inline constexpr DataTypeSet kAnyTypes = MakeTypeSet({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18});
inline constexpr DataTypeSet kNumberTypes = MakeTypeSet({5, 6, 7, 8, 12, 18});
inline constexpr DataTypeSet kIntegerTypes = MakeTypeSet({5, 6, 12, 18});
inline constexpr SubTypeSet kAnySubTypes = MakeSubTypeSet({0, 21, 22, 26, 29, 31, 50});
inline constexpr SubTypeSet kNumberSubTypes = MakeSubTypeSet({0, 21, 29});
inline constexpr SubTypeSet kStringSubTypes = MakeSubTypeSet({0, 31, 50});

// Reads the column's binding into the token (FieldNumber, DataType, SubType,
// DataSize, Scale; for SQL also SourceTable and TableName); false when the name
// names no column.
using TColumnResolver = std::function<bool(IExpressionOwner* userData, TExpToken& column)>;

class TExpressionVerifier {
 public:
  explicit TExpressionVerifier(IExpressionOwner* owner);
  virtual ~TExpressionVerifier() = default;
  TExpressionVerifier(const TExpressionVerifier&) = delete;
  TExpressionVerifier& operator=(const TExpressionVerifier&) = delete;

  IExpressionOwner* GetOwner() const { return Owner_; }

  uint16_t ErrorCode = VIZARA_INVALIDFILTER;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName = "filter expression";
  // Where custom functions are looked up; none are known when null.
  const ICustomFunctionCatalog* Functions = &EngineFunctionCatalog();

  void SetColumnResolver(IExpressionOwner* userData, TColumnResolver resolver);

  void Verify(TExpToken& root, bool makeConditions, bool allowUndetermined);
  void VerifyToken(TExpToken& token, TExpToken* parent, bool makeConditions,
                   bool allowUndetermined);

  // Operand checks.
  void CheckDataType(const TExpToken& token, DataTypeSet types, SubTypeSet subTypes,
                     bool allowUndetermined);
  void CheckStringOperand(const TExpToken& token, bool allowUndetermined);
  void CheckBlobOperand(const TExpToken& token, bool allowUndetermined);
  void CheckOrderableOperand(const TExpToken& token, bool allowUndetermined);
  void CheckBooleanOrIntegerOperand(const TExpToken& token, bool allowUndetermined);
  void CheckNumericOperand(const TExpToken& token, bool allowUndetermined);
  void CheckNumericOrDateTimeOperand(const TExpToken& token, bool allowUndetermined);
  void CheckIntegerOperand(const TExpToken& token, bool allowUndetermined);
  void CheckDateTimeOperand(const TExpToken& token, bool allowUndetermined);

  void CheckUnaryOperand(const TExpToken& token, const TExpToken& operand, bool allowUndetermined);
  void CheckBinaryOperands(uint8_t code, const TExpToken& left, const TExpToken& right,
                           bool allowUndetermined);
  void CheckCompatibleTypes(const TExpToken& left, const TExpToken& right, bool allowUndetermined);
  void CheckCastOperand(const TExpToken& operand, const TExpToken& cast);

  void CheckColumnToken(const TExpToken& token);
  void CheckConstantToken(const TExpToken& token);
  void CheckColumnOrConstantToken(const TExpToken& token);

  void ConvertDateTimeConstant(const TExpToken& reference, TExpToken& constant);
  void ResolveTypeSize(TExpToken& token);
  void MakeBooleanCondition(TExpToken& token, bool makeConditions);
  void CommonArgumentType(std::string_view name, std::size_t first, TExpToken& token,
                          bool makeConditions, bool allowUndetermined);

  static uint8_t BinaryResultType(uint8_t code, uint8_t leftType, uint8_t rightType);
  static uint8_t BinaryResultSubType(uint8_t code, uint8_t leftType, uint8_t leftSubType,
                                     uint8_t rightType, uint8_t rightSubType);
  static std::string DataTypeSetText(DataTypeSet types, SubTypeSet subTypes);
  static std::string TokenKindSetText(TokenKindSet kinds);

  [[noreturn]] void DataTypeError(const TExpToken& token, DataTypeSet types, SubTypeSet subTypes);
  [[noreturn]] void TokenKindError(const TExpToken& token, TokenKindSet kinds);
  [[noreturn]] void ExpectedError(const TExpToken& token, std::string_view what);
  [[noreturn]] void RaiseErrorAt(int32_t line, int32_t column, const std::string& message);
  [[noreturn]] void RaiseTokenError(const TExpToken& token, const std::string& message);

 private:
  void VerifyChild(TExpToken* child, TExpToken& parent, bool makeConditions,
                   bool allowUndetermined);
  void VerifyBinary(TExpToken& token, bool makeConditions, bool allowUndetermined);
  void VerifyExtended(TExpToken& token, bool makeConditions, bool allowUndetermined);
  void VerifyFunction(TExpToken& token, bool makeConditions, bool allowUndetermined);
  void CommonArgumentRange(std::string_view name, std::size_t first, std::size_t end,
                           TExpToken& token, bool makeConditions);

  IExpressionOwner* Owner_;
  IExpressionOwner* ResolverData_ = nullptr;
  TColumnResolver Resolver_;
};

// UPPER or LOWER.
bool IsCaseFunctionToken(const TExpToken& token);
// UPPER or LOWER of exactly one column.
bool IsCaseFunctionOfColumn(const TExpToken& token);
// TEXTSEARCH.
bool IsTextSearchToken(const TExpToken& token);

}  // namespace vizara
