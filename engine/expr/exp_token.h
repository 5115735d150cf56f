// TExpToken: one node of a parsed expression tree, built by TExpressionParser, typed
// by TExpressionVerifier and evaluated in place against one record.
//
// Ownership: a token owns its operands (Left, Right and every entry of Arguments) and
// its value buffer; destroying the root frees the whole tree. Owner, SourceTable and
// Parent are plain references. The value buffer is never smaller than 1016 bytes unless
// it was freed with SetBufferSize(0), and DataSize never exceeds its capacity after
// SetDataSize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expr/exp_services.h"

namespace vizara {

class TLikeMatcher;
class TExpressionProgram;

// Node kinds.
enum ExpTokenKind : uint8_t {
  kKindNone = 0,
  kKindUnary = 1,
  kKindBinary = 2,
  kKindCompare = 3,
  kKindExtendedBinary = 4,
  kKindColumn = 5,
  kKindConstant = 6,
  kKindFunction = 8,
};

// Operator and function codes.
enum ExpTokenCode : uint8_t {
  kCodeNone = 0,
  kCodeEqual = 3,
  kCodeNotEqual = 4,
  kCodeGreater = 5,
  kCodeLess = 6,
  kCodeGreaterEqual = 7,
  kCodeLessEqual = 8,
  kCodeNot = 9,
  kCodeAnd = 10,
  kCodeOr = 11,
  kCodeNegate = 15,
  kCodePlusSign = 16,
  kCodeAdd = 17,
  kCodeSubtract = 18,
  kCodeMultiply = 19,
  kCodeDivide = 20,
  kCodeSum = 21,
  kCodeRunSum = 22,
  kCodeCount = 23,
  kCodeMin = 24,
  kCodeMax = 25,
  kCodeAvg = 26,
  kCodeStdDev = 27,
  kCodeLike = 28,
  kCodeInList = 29,
  kCodeInSelect = 30,
  kCodeUpper = 31,
  kCodeLower = 32,
  kCodeBetween = 33,
  kCodeNotBetween = 34,
  kCodeNotLike = 35,
  kCodeNotInList = 36,
  kCodeNotInSelect = 37,
  kCodeSubstring = 38,
  kCodeReplace = 39,
  kCodePosition = 40,
  kCodeOccurs = 41,
  kCodeLTrim = 42,
  kCodeRTrim = 43,
  kCodeAllTrim = 44,
  kCodeLength = 45,
  kCodeLeft = 46,
  kCodeRight = 47,
  kCodeRepeat = 48,
  kCodeConcat = 49,
  kCodeCast = 50,
  kCodeExtractYear = 51,
  kCodeExtractMonth = 52,
  kCodeExtractWeek = 53,
  kCodeExtractDay = 54,
  kCodeExtractDayOfWeek = 55,
  kCodeExtractDayOfYear = 56,
  kCodeExtractHour = 57,
  kCodeExtractMinute = 58,
  kCodeExtractSecond = 59,
  kCodeExtractMSecond = 60,
  kCodeYearsFromMSecs = 61,
  kCodeDaysFromMSecs = 62,
  kCodeHoursFromMSecs = 63,
  kCodeMinsFromMSecs = 64,
  kCodeSecsFromMSecs = 65,
  kCodeMSecsFromMSecs = 66,
  kCodeIf = 67,
  kCodeCoalesce = 68,
  kCodeIfNull = 69,
  kCodeAbs = 70,
  kCodeRound = 71,
  kCodeMod = 72,
  kCodeACos = 73,
  kCodeASin = 74,
  kCodeATan = 75,
  kCodeATan2 = 76,
  kCodeCeiling = 77,
  kCodeCos = 78,
  kCodeCot = 79,
  kCodeDegrees = 80,
  kCodeExp = 81,
  kCodeFloor = 82,
  kCodeLog = 83,
  kCodeLog10 = 84,
  kCodePi = 85,
  kCodePower = 86,
  kCodeRadians = 87,
  kCodeRand = 88,
  kCodeSign = 89,
  kCodeSin = 90,
  kCodeSqrt = 91,
  kCodeTan = 92,
  kCodeTruncate = 93,
  kCodeTextSearch = 94,
  kCodeTextOccurs = 95,
  kCodeLastAutoInc = 96,
  kCodeIdentCurrent = 97,
  kCodeUserFunction = 98,
  kCodeCurrentDate = 99,
  kCodeCurrentTime = 100,
  kCodeCurrentTimestamp = 101,
  kCodeCurrentGuid = 102,
  kCodeNullIf = 105,
  kCodeCase = 106,
  kCodeWhenList = 107,
  kCodeThenList = 108,
};

class TExpToken {
 public:
  static constexpr int32_t kMinBufferSize = 1016;
  // Strings longer than this are handed to record fields as memo BLOB values.
  static constexpr int32_t kMaxInlineStringLength = 512;

  TExpToken();
  ~TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  std::string Text;
  uint8_t Kind = kKindNone;
  uint8_t Code = kCodeNone;
  uint8_t OptimizeLevel = 0;
  int32_t EstimatedCount = 0;
  int64_t EstimatedCost = 0;
  int32_t TreeDepth = 0;
  std::string Name;       // short string
  int16_t FieldNumber = 0;
  std::string TableName;  // short string
  ISourceTable* SourceTable = nullptr;
  IExpressionOwner* Owner = nullptr;
  // A custom function's catalog, as the parser found it there (not on the wire; a
  // token without one calls the engine's).
  const ICustomFunctionCatalog* Functions = nullptr;
  uint8_t IsNull = 0;
  int32_t CompareLength = 0;
  uint8_t NoCase = 0;
  uint8_t Reserved = 0;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  int32_t DataSize = 0;
  uint8_t Scale = 0;
  int32_t Line = 0;
  int32_t Column = 0;
  TExpToken* Parent = nullptr;
  std::unique_ptr<TExpToken> Left;
  std::unique_ptr<TExpToken> Right;
  std::vector<std::unique_ptr<TExpToken>> Arguments;
  int32_t LeftOffset = 0;
  int32_t RightOffset = 0;
  int32_t ArgumentsOffset = 0;
  int32_t WritePosition = 0;
  int32_t ReadPosition = 0;
  // Height of the sub-tree as the parser built it (1 for a leaf); only the parser's
  // nesting bound reads it.
  int32_t Height = 1;
  // A LIKE node's pattern as prepared for the texts of many records; the matcher knows
  // the pattern, escape and locale it was made for and is made again when they change.
  // Not copied with the token, not on the wire.
  std::unique_ptr<TLikeMatcher> LikeMatcher;
  // The tree from this root laid out for evaluation over many records (exp_program.h),
  // made by the caller that evaluates it so; a root that is assigned or taken over
  // drops it. Not copied with the token, not on the wire.
  std::unique_ptr<TExpressionProgram> Program;

  // Value buffer.
  uint8_t* Value() { return Buffer_.data(); }
  const uint8_t* Value() const { return Buffer_.data(); }
  int32_t ValueCapacity() const { return static_cast<int32_t>(Buffer_.size()); }
  void SetBufferSize(int32_t size) {
    // Evaluation asks for a size the buffer already has on every record: answered here.
    const std::size_t have = Buffer_.size();
    if (size > 0 && (size <= kMinBufferSize ? have == static_cast<std::size_t>(kMinBufferSize)
                                            : static_cast<std::size_t>(size) <= have)) {
      return;
    }
    ResizeBuffer(size);
  }
  // A size of 0 never frees the buffer (a freed one comes back at its minimum).
  void SetDataSize(int32_t size);

  // Copies every field except Line, Column and the operands: the references as they
  // are and the value buffer at the other token's capacity.
  void Assign(const TExpToken& other);
  // Replaces this token by the given one: its fields as Assign, and its operands,
  // which move over; this token's former operands are freed (after the source was
  // taken over, so the source may be one of them).
  void TakeOver(std::unique_ptr<TExpToken> source);
  // Copies the value bytes, IsNull, DataType, SubType, DataSize and Scale.
  void AssignValue(const TExpToken& other);

  // The value as a record field sees it: a string longer than 512 characters reads as
  // a memo BLOB of 8 bytes (int32 length, int32 value handle), others as they are.
  uint8_t GetValueType() const;
  uint8_t GetValueSubType() const;
  int32_t GetValueSize() const;
  void GetValue(uint8_t* destination) const;
  // The token whose long string value the handle names, or null for a stale or
  // unknown handle.
  static const TExpToken* FindValueHandle(uint32_t handle);

  // One node of the wire form (exp_wire.h): its size in bytes, and its 19 items
  // written or read at a position; each returns the position after the node.
  int32_t NodeSize() const;
  int32_t WriteToStream(std::vector<uint8_t>& buffer, int32_t position);
  int32_t ReadFromStream(const uint8_t* buffer, std::size_t size, int32_t position,
                         bool olderNumbering = false);

  // Node-level equality (operands are not compared).
  static bool SameToken(const TExpToken& a, const TExpToken& b);

  TExpToken* GetArgument(std::size_t index) const {
    return index < Arguments.size() ? Arguments[index].get() : nullptr;
  }
  // Stores the token at the index (freeing one held there), growing the list with
  // empty entries when the index is past its end.
  void SetArgument(std::size_t index, std::unique_ptr<TExpToken> token);
  void AddArgument(std::unique_ptr<TExpToken> token);
  std::size_t ArgumentCount() const { return Arguments.size(); }

  // Helpers over the value buffer.
  void SetStringValue(const std::string& text);
  std::string StringValue() const;
  void SetInt16Value(int16_t value);
  void SetInt32Value(int32_t value);
  void SetInt64Value(int64_t value);
  void SetFloatValue(double value);

 private:
  void ResizeBuffer(int32_t size);
  bool IsLongString() const;
  uint32_t ValueHandle() const;

  std::vector<uint8_t> Buffer_;
  mutable uint32_t Handle_ = 0;
};

}  // namespace vizara
