// The expression evaluator: walks a verified tree bottom-up against one record and
// leaves every node's result (value and null flag) in that node; the caller reads the
// root. Also the operators with their rules per pair of operand types, the prepared
// string comparison, the saturating constant conversion used by folding and the
// numeric readers shared with the verifier and the SQL engine.
//
// Value conventions: a NULL value is zero bytes (the empty text for strings); every
// boolean produced here is 0 or 1; for strings the empty text and NULL are one value.
// Evaluation keeps no state of its own; one tree is evaluated by one thread at a time.
//
// What the functions need from higher layers (a sub-query's result cursor, the
// full-text index, the last auto-increment value) is reached through the small
// interfaces below, which the cursor and the SQL engine implement. The clock and the
// random generator can be replaced by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/exp_token.h"
#include "platform/locale.h"

namespace vizara {

// Fills the column token's value in its DataType, SubType and DataSize (a string sized
// to its length + 1, a BLOB read whole) and sets IsNull; a NULL value must be zero.
using TColumnCallback = std::function<void(IExpressionOwner* owner, void* record, TExpToken& column)>;

// The sub-query of IN (SELECT ...): implemented by the SQL engine's query object, which
// is the Owner of the operand token.
class ISubQueryFilter {
 public:
  virtual ~ISubQueryFilter() = default;
  // Restricts the result cursor to the rows whose result column equals the value of
  // the current row (the IN token names the tested value as its argument 0).
  virtual void FilterSubQuery(TExpToken& inToken) = 0;
  // Number of visible records of the result cursor after FilterSubQuery.
  virtual int64_t GetRecordCount() = 0;
  // The result's distinct non-NULL integer values in ascending order, when its tests
  // look them up in memory (read by the first call of a run), and whether a row of it
  // holds NULL; nullptr when the tests go through the result.
  virtual const std::vector<int64_t>* HeldIntegerValues(TExpToken& inToken, bool& holdsNull) {
    (void)inToken;
    holdsNull = false;
    return nullptr;
  }
};

// The cursor behind a column's SourceTable, for the full-text functions.
class ITextSearchSource {
 public:
  virtual ~ITextSearchSource() = default;
  virtual bool TextSearch(int16_t fieldNumber, const std::string& fieldName,
                          const std::string& searchText, const std::string& columnText) = 0;
  virtual int32_t TextOccurs(int16_t fieldNumber, const std::string& fieldName,
                             const std::string& searchText, const std::string& columnText) = 0;
};

// The cursor behind an SQL source table, for LASTAUTOINC and IDENT_CURRENT.
class IAutoIncSource {
 public:
  virtual ~IAutoIncSource() = default;
  virtual int32_t GetLastAutoIncValue() = 0;
};

// Now as local date-time (days since 30 December 1899, time as fraction).
using TExpressionClock = std::function<double()>;
// A float in [0, 1).
using TExpressionRandom = std::function<double()>;

// Replace the clock or the generator (tests); an empty callable restores the default.
// Each returns the callable it replaced. Set them while no expression is evaluated.
TExpressionClock SetExpressionClock(TExpressionClock clock);
TExpressionRandom SetExpressionRandom(TExpressionRandom random);
double ExpressionNow();
double ExpressionRandom();

void EvaluateExpression(TExpToken* tree, void* record, IExpressionOwner* owner,
                        const TColumnCallback& callback, LocaleId locale);

// Code 9 NOT, 15 negation, 16 unary plus.
void ApplyUnaryOperator(uint8_t code, const TExpToken& operand, TExpToken& result);
// Codes 3..8, 10, 11, 17..20 and 72 (only the low 7 bits count).
void ApplyOperator(uint8_t code, const TExpToken& left, const TExpToken& right,
                   TExpToken& result, LocaleId locale);
// The prepared string comparison of kind 3 (codes 3 and 4).
void EvaluateStringEquality(uint8_t code, int32_t compareLength, uint8_t noCase,
                            const TExpToken& left, const TExpToken& right, TExpToken& result,
                            LocaleId locale);

double ValueAsFloat(uint8_t dataType, const uint8_t* value);
int32_t ValueAsInteger(uint8_t dataType, const uint8_t* value);
// A 64-bit reading of an integer type (word zero-extended), 0 for other types.
int64_t ValueAsInt64(uint8_t dataType, const uint8_t* value);

// Saturating conversion of a non-NULL value; pairs not handled leave the destination
// unchanged. The destination must hold at least 34 bytes.
void ConvertTokenValue(uint8_t sourceType, const uint8_t* source, uint8_t destType,
                       uint8_t destScale, uint8_t* dest);

// True when the pattern's only unescaped wildcards form one run at its end.
bool MatchTrailingWildcard(const char* pattern, char wildcard, char escape);

// Functions (token kind 8).
void EvaluateFunction(TExpToken& token, void* record, IExpressionOwner* owner,
                      const TColumnCallback& callback, LocaleId locale);
void EvaluateCast(TExpToken& result, const TExpToken& source);
void EvaluateExtract(const TExpToken& source, TExpToken& result);
void EvaluateCustomFunction(TExpToken& token, void* record, IExpressionOwner* owner,
                            const TColumnCallback& callback, LocaleId locale);

// The steps of one node once its operands hold their values, as the walk takes them
// (the tree walk and the expression program share them). A binary node (kind 2): a
// concatenation sizes the node first; a prepared comparison (kind 3); an extended
// node (kind 4), which evaluates the items of an IN list and the operand of IN
// (SELECT ...) itself, as it needs them.
void ApplyBinaryNode(TExpToken& node, const TExpToken& left, const TExpToken& right,
                     LocaleId locale);
void ApplyCompareNode(TExpToken& node, const TExpToken& left, const TExpToken& right,
                      LocaleId locale);
void ApplyExtendedOperator(TExpToken& node, void* record, IExpressionOwner* owner,
                           const TColumnCallback& callback, LocaleId locale);
// A comparison with a NULL side: NULLs are equal to each other and to nothing else.
bool CompareWithNull(uint8_t code, bool leftNull, bool rightNull);
// The LIKE node's matcher, made again when the locale, pattern or escape changed.
TLikeMatcher& PreparedLikeMatcher(TExpToken& node, LocaleId locale, std::string_view pattern,
                                  char escape);

// Internal: marks the token NULL with a zero value of its current DataSize.
void SetNullValue(TExpToken& token);

}  // namespace vizara
