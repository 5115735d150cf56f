/*
 * Evaluates expression trees: the operands of a node are evaluated first, then the node's own
 * token receives the result, so the tree is also the storage of its intermediate values.
 * EvaluateExpression enters Walk, which reads columns through the callback, passes functions to
 * EvaluateFunction and hands operators to the Apply routines, where types are paired and NULLs
 * settled. Since results live in the nodes, two threads must not evaluate the same tree at once.
 * The clock and the random source are shared by the whole process under one mutex.
 */
#include "engine/expr/exp_evaluator.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>

#include "engine/core/bcd.h"
#include "engine/core/convert_error.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_convert.h"
#include "engine/core/local_clock.h"
#include "engine/core/pattern_match.h"
#include "engine/expr/exp_value.h"
#include "engine/expr/like_matcher.h"
#include "platform/byte_codec.h"

namespace vizara {

using namespace expvalue;

// ---- clock and generator ----------------------------------------------------------

namespace {

// Lock guards the other three members. An empty Clock or Random selects the built-in source; the
// Generator is seeded once, when the environment is built.
struct Environment {
  std::mutex Lock;
  TExpressionClock Clock;
  TExpressionRandom Random;
  std::mt19937_64 Generator{std::random_device{}()};
};

// A function-local static is built on the first call, and C++ makes that initialization
// thread-safe, so the environment is ready whichever caller comes first.
Environment& Env() {
  static Environment environment;
  return environment;
}

}  // namespace

// Hands back the routine that was set before, so that a caller can restore it afterwards. Setting
// an empty clock sends ExpressionNow back to LocalNow.
TExpressionClock SetExpressionClock(TExpressionClock clock) {
  Environment& env = Env();
  std::lock_guard<std::mutex> guard(env.Lock);
  TExpressionClock previous = std::move(env.Clock);
  env.Clock = std::move(clock);
  return previous;
}

TExpressionRandom SetExpressionRandom(TExpressionRandom random) {
  Environment& env = Env();
  std::lock_guard<std::mutex> guard(env.Lock);
  TExpressionRandom previous = std::move(env.Random);
  env.Random = std::move(random);
  return previous;
}

// The clock is copied under the lock and called outside it. A clock routine that itself called
// SetExpressionClock would otherwise block on the mutex its own thread holds.
double ExpressionNow() {
  Environment& env = Env();
  TExpressionClock clock;
  {
    std::lock_guard<std::mutex> guard(env.Lock);
    clock = env.Clock;
  }
  return clock ? clock() : LocalNow();
}

// An injected routine is copied and called after the unlock, as with the clock. The built-in
// generator is drawn from with the lock held, because each draw changes its state; its numbers
// start at 0 and stay below 1.
double ExpressionRandom() {
  Environment& env = Env();
  std::unique_lock<std::mutex> guard(env.Lock);
  if (env.Random) {
    TExpressionRandom random = env.Random;
    guard.unlock();
    return random();
  }
  return std::uniform_real_distribution<double>(0.0, 1.0)(env.Generator);
}

namespace expvalue {

void CheckStringSize(int64_t length) {
  // The length excludes the terminating zero while the limit includes it, so a text of
  // kMaxStringResult - 1 characters is the longest that passes.
  if (length < 0 || length + 1 > kMaxStringResult) {
    RaiseError(VIZARA_OSENOMEM, {.Message = "String result too long"});
  }
}

int CompareTexts(LocaleId locale, const TExpToken& left, const TExpToken& right,
                 std::size_t compareLength, bool ignoreCase) {
  const TextView a(left);
  const TextView b(right);
  std::size_t length = compareLength;
  // For locale 0 the length is cut to one more than the shorter text, which takes in that text's
  // terminating zero: 'ab' against 'abc' gives 3. A compareLength of 0 asks for the whole texts;
  // for other locales it is passed on unchanged.
  if (locale == 0) {
    const std::size_t shorter = std::min(a.size(), b.size()) + 1;
    length = length == 0 ? shorter : std::min(length, shorter);
  }
  return LocaleCompareStr(locale, a.c_str(), b.c_str(), length, ignoreCase);
}

}  // namespace expvalue

// ---- numeric readers ------------------------------------------------------------

double ValueAsFloat(uint8_t dataType, const uint8_t* value) {
  // A BCD is read through its currency value, a whole number of ten-thousandths: 1.25 arrives as
  // 12500 and is divided back to 1.25. Large integers beyond 2^53 may be rounded, since a double
  // holds no more digits.
  switch (dataType) {
    case kTypeSmallInt: return GetI16(value);
    case kTypeInteger: return GetI32(value);
    case kTypeWord: return GetU16(value);
    case kTypeLargeInt: return static_cast<double>(GetI64(value));
    case kTypeFloat: return GetF64(value);
    case kTypeBCD: return static_cast<double>(BCDValueToCurr(value)) / 10000.0;
    default: return 0;
  }
}

int32_t ValueAsInteger(uint8_t dataType, const uint8_t* value) {
  switch (dataType) {
    case kTypeSmallInt: return GetI16(value);
    case kTypeInteger: return GetI32(value);
    case kTypeWord: return GetU16(value);
    // Keeps the low 32 bits instead of saturating: 4294967301, which is 2^32 + 5, reads as 5.
    case kTypeLargeInt: return static_cast<int32_t>(static_cast<uint32_t>(GetI64(value)));
    default: return 0;
  }
}

// Reads whole-number types only. Floats, BCDs and Booleans give 0 here, which is why SourceAsInt64
// handles those three itself.
int64_t ValueAsInt64(uint8_t dataType, const uint8_t* value) {
  switch (dataType) {
    case kTypeSmallInt: return GetI16(value);
    case kTypeInteger: return GetI32(value);
    case kTypeWord: return GetU16(value);
    case kTypeLargeInt: return GetI64(value);
    default: return 0;
  }
}

// Besides setting the flag this clears the value bytes, so that no earlier result stays in them. A
// DataSize of 0 still asks for one byte, and the clearing stops at the real capacity.
void SetNullValue(TExpToken& token) {
  token.IsNull = 1;
  int32_t size = std::max(token.DataSize, 1);
  token.SetBufferSize(size);
  std::memset(token.Value(), 0, static_cast<std::size_t>(std::min(size, token.ValueCapacity())));
}

// ---- saturating conversion ----------------------------------------------------------

namespace {

int64_t Saturate(int64_t value, int64_t low, int64_t high) {
  return value < low ? low : (value > high ? high : value);
}

// Truncation toward zero of a float that must fit in 64 bits.
int64_t TruncateToInt64(double value) {
  if (!std::isfinite(value)) RaiseInvalidFloatOp();
  double t = std::trunc(value);
  // The bounds differ in strictness because 2^63 does not fit in int64_t while -2^63 does. The
  // check must precede the cast, as casting a double that is out of range is undefined in C++.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) RaiseFloatOverflow();
  return static_cast<int64_t>(t);
}

// A float or BCD source read as a truncated 64-bit value, else the integer reading.
bool SourceAsInt64(uint8_t type, const uint8_t* source, int64_t& value) {
  // False means that the type has no numeric reading; value is then left alone, and
  // ConvertTokenValue leaves its destination unwritten.
  switch (type) {
    case kTypeBoolean: value = GetI16(source) != 0 ? 1 : 0; return true;
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt: value = ValueAsInt64(type, source); return true;
    case kTypeFloat: value = TruncateToInt64(GetF64(source)); return true;
    // Integer division drops the fraction toward zero, in line with the float case: -1.75 is
    // -17500 ten-thousandths and gives -1.
    case kTypeBCD: value = BCDValueToCurr(source) / 10000; return true;
    default: return false;
  }
}

}  // namespace

// Writes the source value in the destination's type; dest must have room for that type. A pair
// without a rule returns without writing, so dest keeps its old bytes. The narrower integer
// targets saturate: 70000 becomes 32767 as a small integer, and -5 becomes 0 as a word. A float
// that is not finite, or does not fit in 64 bits, raises an error instead.
void ConvertTokenValue(uint8_t sourceType, const uint8_t* source, uint8_t destType,
                       uint8_t destScale, uint8_t* dest) {
  int64_t whole = 0;
  switch (destType) {
    case kTypeBoolean:
      if (IsIntegerType(sourceType)) PutI16(dest, ValueAsInt64(sourceType, source) != 0 ? 1 : 0);
      return;
    case kTypeSmallInt:
      if (SourceAsInt64(sourceType, source, whole)) {
        PutI16(dest, static_cast<int16_t>(Saturate(whole, -32768, 32767)));
      }
      return;
    case kTypeInteger:
      if (SourceAsInt64(sourceType, source, whole)) {
        PutI32(dest, static_cast<int32_t>(Saturate(whole, INT32_MIN, INT32_MAX)));
      }
      return;
    case kTypeWord:
      if (SourceAsInt64(sourceType, source, whole)) {
        PutU16(dest, static_cast<uint16_t>(Saturate(whole, 0, 65535)));
      }
      return;
    case kTypeLargeInt:
      if (SourceAsInt64(sourceType, source, whole)) PutI64(dest, whole);
      return;
    case kTypeFloat:
      if (IsIntegerType(sourceType) || sourceType == kTypeBCD) {
        PutF64(dest, ValueAsFloat(sourceType, source));
      }
      return;
    case kTypeBCD:
      if (IsIntegerType(sourceType)) {
        int64_t value = ValueAsInt64(sourceType, source);
        int64_t currency = 0;
        // Currency values are ten-thousandths in 64 bits, so whole numbers beyond roughly 922
        // trillion have no such form and raise an error instead of wrapping.
        if (__builtin_mul_overflow(value, int64_t{10000}, &currency)) RaiseFloatOverflow();
        CurrToBCDValue(destScale, dest, currency);
      } else if (sourceType == kTypeFloat) {
        // Scaling before rounding makes the fourth decimal the rounded one: 1.23456 becomes
        // 12345.6 and then 12346, that is 1.2346.
        double scaled = std::nearbyint(GetF64(source) * 10000.0);
        CurrToBCDValue(destScale, dest, TruncateToInt64(scaled));
      }
      return;
    case kTypeDate:
      if (sourceType == kTypeTimestamp) {
        double ms = std::nearbyint(GetF64(source));
        // floor is needed for timestamps before day 0: -1 millisecond belongs to day -1, where
        // truncation toward zero would give day 0.
        PutI32(dest, static_cast<int32_t>(TruncateToInt64(std::floor(ms / kMillisecondsPerDay))));
      }
      return;
    case kTypeTimestamp:
      if (sourceType == kTypeDate) PutF64(dest, DateToMSecs(GetI32(source)));
      return;
    default:
      return;
  }
}

// ---- prefix patterns -------------------------------------------------------------

bool MatchTrailingWildcard(const char* pattern, char wildcard, char escape) {
  // Tells whether a pattern is fixed text closed by a wildcard. With the wildcard % and the escape
  // !, abc% and abc%% pass and a%c% fails at its inner wildcard. ab!%c% passes because the inner
  // one is escaped, and abc!% fails because the last one is.
  if (pattern == nullptr) return false;
  const std::size_t n = std::strlen(pattern);
  if (n == 0) return false;
  // A pattern that opens with a wildcard has no fixed text in front, so it passes only when it
  // consists of wildcards: %% is accepted, %a% is not.
  if (pattern[0] == wildcard && escape != wildcard) {
    for (std::size_t i = 0; i < n; ++i) {
      if (pattern[i] != wildcard) return false;
    }
    return true;
  }
  const char* found = std::strchr(pattern, wildcard);
  if (found == nullptr) return false;
  std::size_t p = static_cast<std::size_t>(found - pattern);
  auto escaped = [&](std::size_t at) { return escape != 0 && at >= 1 && pattern[at - 1] == escape; };
  if (p == n - 1) return !escaped(p);
  for (;;) {
    // A wildcard before the end must be followed directly by another or be escaped. Each turn
    // moves p forward to the next wildcard, so the loop ends at the last character or at one of
    // the failing returns.
    bool acceptable = pattern[p + 1] == wildcard || (p >= 2 && escaped(p));
    if (!acceptable) return false;
    const char* next = std::strchr(pattern + p + 1, wildcard);
    if (next == nullptr) return false;
    p = static_cast<std::size_t>(next - pattern);
    if (p == n - 1) return p >= 2 && !escaped(p);
  }
}

// ---- operators ---------------------------------------------------------------------

void ApplyUnaryOperator(uint8_t code, const TExpToken& operand, TExpToken& result) {
  // NOT is settled before the NULL check, so its result is a Boolean even for a NULL operand. A
  // sign in front of NULL gives NULL.
  if (code == kCodeNot) {
    SetBoolean(result, !ConditionValue(operand));
    return;
  }
  if (code != kCodeNegate && code != kCodePlusSign) return;
  if (operand.IsNull) {
    SetNullValue(result);
    return;
  }
  const bool negate = code == kCodeNegate;
  const uint8_t* v = operand.Value();
  result.IsNull = 0;
  result.SetBufferSize(std::max(result.DataSize, 34));
  uint8_t* out = result.Value();
  switch (operand.DataType) {
    case kTypeSmallInt:
    case kTypeWord: {
      uint16_t x = GetU16(v);
      // Unsigned subtraction wraps where signed negation could overflow: the small integer -32768
      // is 0x8000, and 0 - 0x8000 gives 0x8000 again. The 32-bit and 64-bit cases below work the
      // same way.
      PutU16(out, negate ? static_cast<uint16_t>(0u - x) : x);
      break;
    }
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime: {
      uint32_t x = GetU32(v);
      PutU32(out, negate ? 0u - x : x);
      break;
    }
    case kTypeLargeInt: {
      uint64_t x = static_cast<uint64_t>(GetI64(v));
      PutI64(out, static_cast<int64_t>(negate ? 0u - x : x));
      break;
    }
    case kTypeFloat:
    case kTypeTimestamp: {
      double x = GetF64(v);
      PutF64(out, negate ? -x : x);
      break;
    }
    case kTypeBCD: {
      int64_t c = BCDValueToCurr(v);
      if (negate) {
        // The smallest 64-bit value has no positive counterpart, so a BCD raises here, unlike the
        // integer cases, which wrap.
        if (c == INT64_MIN) RaiseFloatOverflow();
        c = -c;
      }
      CurrToBCDValue(operand.Scale, out, c);
      break;
    }
    default:
      break;
  }
}

namespace {

// How a pair of operand values compares: Defined when the pair has a rule, Ordered
// when <, >, <= and >= apply to it (else only = and <>).
struct Comparison {
  bool Defined = false;
  bool Ordered = false;
  int Result = 0;
};

template <typename T>
int Three(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

Comparison CompareValues(const TExpToken& left, const TExpToken& right, LocaleId locale) {
  Comparison c;
  const uint8_t lt = left.DataType;
  const uint8_t rt = right.DataType;
  const uint8_t* l = left.Value();
  const uint8_t* r = right.Value();
  if (IsTextType(lt) && IsTextType(rt)) {
    c.Defined = true;
    // Only equal or different is reported for two texts, and Ordered stays false. CompareOperator
    // does the ordering of two texts itself before it would call this.
    c.Result = CompareTexts(locale, left, right, 0, false) == 0 ? 0 : 1;
    return c;
  }
  c.Defined = true;
  c.Ordered = true;
  // Two whole numbers are the common case of a condition; no rule below takes them.
  if (IsIntegerType(lt) && IsIntegerType(rt)) {
    c.Result = Three(ReadIntegerValue(lt, l), ReadIntegerValue(rt, r));
    return c;
  }
  if (lt == kTypeDate && rt == kTypeDate) {
    c.Result = Three(GetI32(l), GetI32(r));
  } else if (lt == kTypeDate && rt == kTypeTimestamp) {
    // DateToMSecs turns the day number into milliseconds, the unit of the timestamp, so both sides
    // are compared on one scale.
    c.Result = Three(DateToMSecs(GetI32(l)), GetF64(r));
  } else if (lt == kTypeTimestamp && rt == kTypeDate) {
    c.Result = Three(GetF64(l), DateToMSecs(GetI32(r)));
  } else if (lt == kTypeTimestamp && rt == kTypeTimestamp) {
    c.Result = Three(GetF64(l), GetF64(r));
  } else if (lt == kTypeTime && rt == kTypeTime) {
    c.Result = Three(GetI32(l), GetI32(r));
  } else if ((lt == kTypeBoolean && (rt == kTypeBoolean || IsIntegerType(rt))) ||
             (IsIntegerType(lt) && rt == kTypeBoolean)) {
    // Whole numbers count as truth values next to a Boolean: 5 equals TRUE because both are
    // non-zero. Such a pair has no order, so CompareOperator answers false to < and > on it.
    bool a = lt == kTypeBoolean ? GetI16(l) != 0 : ValueAsInt64(lt, l) != 0;
    bool b = rt == kTypeBoolean ? GetI16(r) != 0 : ValueAsInt64(rt, r) != 0;
    c.Ordered = false;
    c.Result = a == b ? 0 : 1;
  } else if (IsIntegerType(lt) && IsIntegerType(rt)) {
    c.Result = Three(ValueAsInt64(lt, l), ValueAsInt64(rt, r));
  } else if ((IsIntegerType(lt) || lt == kTypeFloat) && (IsIntegerType(rt) || rt == kTypeFloat)) {
    c.Result = Three(ValueAsFloat(lt, l), ValueAsFloat(rt, r));
  } else if (lt == kTypeBCD || rt == kTypeBCD) {
    const bool leftBCD = lt == kTypeBCD;
    const uint8_t otherType = leftBCD ? rt : lt;
    const uint8_t* bcd = leftBCD ? l : r;
    const uint8_t* other = leftBCD ? r : l;
    const int64_t currency = BCDValueToCurr(bcd);
    int result = 0;
    if (otherType == kTypeBCD) {
      result = Three(currency, BCDValueToCurr(other));
    } else if (IsIntegerType(otherType)) {
      // 128 bits hold every 64-bit integer times 10,000, so the comparison stays exact for
      // integers that would overflow in currency form.
      result = Three(static_cast<__int128>(currency),
                     static_cast<__int128>(ValueAsInt64(otherType, other)) * 10000);
    } else if (otherType == kTypeFloat) {
      // The BCD as the float it converts to (its currency value divided by 10,000), as
      // an index meets a float with a BCD and a BCD with a float: the DECIMAL 0.01 equals
      // the float 0.01 (whose binary value lies a little above a hundredth), and the
      // DECIMAL 0 does not equal the float 1e-300.
      result = Three(static_cast<double>(currency) / 10000.0, GetF64(other));
    } else {
      c.Defined = false;
      return c;
    }
    // The result so far is the BCD against the other side, so it is turned round when the BCD
    // stood on the right. For 3 against the BCD 2.5, 25000 is below 30000 and gives -1, which
    // becomes 1: the left side is greater.
    c.Result = leftBCD ? result : -result;
  } else if ((lt == kTypeBytes || lt == kTypeVarBytes) && (rt == kTypeBytes || rt == kTypeVarBytes)) {
    c.Ordered = false;
    // The capacities bound the size so that neither buffer is read past its end.
    int32_t size = std::min({left.DataSize, left.ValueCapacity(), right.ValueCapacity()});
    c.Result = size > 0 && CompareBytes(l, r, static_cast<std::size_t>(size), false) != 0 ? 1 : 0;
  } else {
    c.Defined = false;
  }
  return c;
}

bool CompareOperator(uint8_t code, const TExpToken& left, const TExpToken& right, LocaleId locale) {
  const bool leftText = IsTextType(left.DataType);
  const bool rightText = IsTextType(right.DataType);
  // Two texts are ordered before the NULL check, so a NULL text takes part through CompareTexts
  // and does not reach CompareWithNull. Equality of texts goes on to the code below. Only >= and
  // <= also accept an untyped right side.
  if (((code == kCodeGreater || code == kCodeLess) && leftText && rightText) ||
      ((code == kCodeGreaterEqual || code == kCodeLessEqual) && leftText &&
       (rightText || right.DataType == kTypeUnknown))) {
    int order = CompareTexts(locale, left, right, 0, false);
    switch (code) {
      // These tests rely on CompareTexts returning exactly -1, 0 or 1; another positive or
      // negative value would satisfy none of them.
      case kCodeGreater: return order == 1;
      case kCodeLess: return order == -1;
      case kCodeGreaterEqual: return order == 0 || order == 1;
      default: return order == 0 || order == -1;
    }
  }
  if (left.IsNull || right.IsNull) return CompareWithNull(code, left.IsNull, right.IsNull);
  Comparison c = CompareValues(left, right, locale);
  // Operands of types that have no common rule count as different, so <> is true for them and
  // every other comparison false.
  if (!c.Defined) return code == kCodeNotEqual;
  switch (code) {
    case kCodeEqual: return c.Result == 0;
    case kCodeNotEqual: return c.Result != 0;
    default: break;
  }
  if (!c.Ordered) return false;
  switch (code) {
    case kCodeGreater: return c.Result > 0;
    case kCodeLess: return c.Result < 0;
    case kCodeGreaterEqual: return c.Result >= 0;
    default: return c.Result <= 0;
  }
}

// A currency value divided by another, rounded to ten-thousandths, ties to even.
int64_t CurrencyQuotient(__int128 numerator, __int128 denominator) {
  // Moving the sign to the numerator leaves the denominator positive, so the sign of the remainder
  // alone tells which way to round. The denominator must not be 0; Arithmetic checks that before
  // it divides.
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  __int128 q = numerator / denominator;
  __int128 rem = numerator % denominator;
  __int128 twice = (rem < 0 ? -rem : rem) * 2;
  // Twice the remainder is compared with the denominator to find the half without fractions. 25000
  // / 10000 leaves 2 and a tie, and 2 is even, so it stays; 35000 / 10000 leaves 3 and a tie and
  // goes to 4; -35000 / 10000 goes to -4.
  if (twice > denominator || (twice == denominator && (q % 2) != 0)) q += rem < 0 ? -1 : 1;
  if (q > INT64_MAX || q < INT64_MIN) RaiseFloatOverflow();
  return static_cast<int64_t>(q);
}

void StoreCurrency(TExpToken& result, uint8_t scale, int64_t currency) {
  result.IsNull = 0;
  // The size is set before Value is asked for, so that the pointer belongs to the buffer as it is
  // after resizing.
  result.SetDataSize(kBCDValueSize);
  CurrToBCDValue(scale, result.Value(), currency);
}

// Arithmetic stores its float results through here, so an overflow such as 1e308 * 10 raises an
// error and no infinity or NaN reaches a token.
void StoreFloat(TExpToken& result, double value) {
  if (std::isnan(value)) RaiseInvalidFloatOp();
  if (std::isinf(value)) RaiseFloatOverflow();
  result.IsNull = 0;
  WriteFloatResult(result, value);
}

void Concatenate(const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const std::size_t ll = TextLength(left);
  const std::size_t rl = TextLength(right);
  CheckStringSize(static_cast<int64_t>(ll) + static_cast<int64_t>(rl));
  // Copy first: the operands are other tokens, but keep it safe against aliasing.
  std::string text;
  text.reserve(ll + rl);
  text.append(TextOf(left), ll);
  text.append(TextOf(right), rl);
  // Room is kept for the terminating zero, and a larger declared size is not reduced: 'ab' and
  // 'cde' need 6 bytes, while a result declared with 20 keeps 20.
  int64_t size = std::max<int64_t>(result.DataSize, static_cast<int64_t>(text.size()) + 1);
  result.SetDataSize(static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
  std::memcpy(result.Value(), text.data(), text.size());
  result.Value()[text.size()] = 0;
  result.IsNull = 0;
  if (result.DataType == kTypeUnknown) result.DataType = kTypeString;
}

void Arithmetic(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const uint8_t lt = left.DataType;
  const uint8_t rt = right.DataType;
  // An untyped NULL next to a text is the empty text ('ab' + NULL gives 'ab').
  const bool textLeft = IsTextType(lt) || (lt == kTypeUnknown && left.IsNull && IsTextType(rt));
  const bool textRight = IsTextType(rt) || (rt == kTypeUnknown && right.IsNull && IsTextType(lt));
  // This must stay ahead of the NULL check below, which would otherwise turn a text joined with
  // NULL into NULL.
  if (code == kCodeAdd && textLeft && textRight) {
    Concatenate(left, right, result);
    return;
  }
  if (left.IsNull || right.IsNull) {
    SetNullValue(result);
    return;
  }
  const uint8_t* l = left.Value();
  const uint8_t* r = right.Value();
  const bool li = IsIntegerType(lt);
  const bool ri = IsIntegerType(rt);
  result.SetBufferSize(std::max(result.DataSize, 34));

  // Integers (no date rule below takes two of them).
  if (li && ri) {
    // One large integer operand is enough to make the whole operation 64 bits wide; otherwise the
    // result is cut to 32 bits, although a and b are read as 64-bit values.
    const bool wide = lt == kTypeLargeInt || rt == kTypeLargeInt;
    const int64_t a = ValueAsInt64(lt, l);
    const int64_t b = ValueAsInt64(rt, r);
    if (code == kCodeDivide) {
      if (b == 0) {
        SetNullValue(result);
        return;
      }
      // Division of whole numbers gives a float, so 7 / 2 is 3.5 and not 3.
      StoreFloat(result, static_cast<double>(a) / static_cast<double>(b));
      return;
    }
    if (wide) {
      // The sums and products are formed unsigned because signed overflow is undefined in C++,
      // whereas unsigned values wrap in a defined way.
      uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b), v = 0;
      switch (code) {
        case kCodeAdd: v = x + y; break;
        case kCodeSubtract: v = x - y; break;
        case kCodeMultiply: v = x * y; break;
        case kCodeMod:
          if (b == 0) {
            SetNullValue(result);
            return;
          }
          // Dividing the smallest 64-bit value by -1 overflows even when only the remainder is
          // wanted. A remainder by -1 is 0 in every case, so the division is skipped.
          v = static_cast<uint64_t>(b == -1 ? 0 : a % b);
          break;
        default: SetNullValue(result); return;
      }
      result.IsNull = 0;
      WriteInt64Result(result, static_cast<int64_t>(v));
      return;
    }
    const int32_t a32 = static_cast<int32_t>(a);
    const int32_t b32 = static_cast<int32_t>(b);
    // Without a large integer the arithmetic wraps at 32 bits: 2147483647 + 1 gives -2147483648.
    // Only that finished result is widened for WriteInt64Result.
    uint32_t x = static_cast<uint32_t>(a32), y = static_cast<uint32_t>(b32), v = 0;
    switch (code) {
      case kCodeAdd: v = x + y; break;
      case kCodeSubtract: v = x - y; break;
      case kCodeMultiply: v = x * y; break;
      case kCodeMod:
        if (b32 == 0) {
          SetNullValue(result);
          return;
        }
        v = static_cast<uint32_t>(b32 == -1 ? 0 : a32 % b32);
        break;
      default: SetNullValue(result); return;
    }
    result.IsNull = 0;
    WriteInt64Result(result, static_cast<int32_t>(v));
    return;
  }

  // Dates, times and timestamps.
  if (code == kCodeAdd || code == kCodeSubtract) {
    const bool add = code == kCodeAdd;
    // Dates and times are 32-bit counts, and the number is added in the operand's own unit, so a
    // date moves by days. The delta is reduced to its low 32 bits, which also carries negative
    // numbers correctly.
    auto dayOrTime = [&](uint32_t base, int64_t delta) {
      uint32_t d = static_cast<uint32_t>(delta);
      WriteIntegerResult(result, static_cast<int32_t>(add ? base + d : base - d));
    };
    if ((lt == kTypeDate || lt == kTypeTime) && ri) {
      dayOrTime(GetU32(l), ValueAsInt64(rt, r));
      return;
    }
    // Only addition works with the number in front. A number minus a date matches no rule and ends
    // at the NULL at the bottom.
    if (add && li && (rt == kTypeDate || rt == kTypeTime)) {
      dayOrTime(GetU32(r), ValueAsInt64(lt, l));
      return;
    }
    if (lt == kTypeTimestamp && ri) {
      // Here the number counts milliseconds, the unit of timestamps: adding 1 moves a timestamp by
      // one millisecond, but a date by one day.
      double delta = static_cast<double>(ValueAsInt64(rt, r));
      StoreFloat(result, add ? GetF64(l) + delta : GetF64(l) - delta);
      return;
    }
    if (add && li && rt == kTypeTimestamp) {
      StoreFloat(result, GetF64(r) + static_cast<double>(ValueAsInt64(lt, l)));
      return;
    }
    if (!add) {
      if ((lt == kTypeDate && rt == kTypeDate) || (lt == kTypeTime && rt == kTypeTime)) {
        // The difference of two dates is a plain number of days. It is formed unsigned and read
        // back as signed, so day 10 minus day 12 gives -2.
        WriteIntegerResult(result, static_cast<int32_t>(GetU32(l) - GetU32(r)));
        return;
      }
      if (lt == kTypeTimestamp && rt == kTypeDate) {
        StoreFloat(result, GetF64(l) - DateToMSecs(GetI32(r)));
        return;
      }
      if (lt == kTypeTimestamp && rt == kTypeTime) {
        StoreFloat(result, GetF64(l) - GetI32(r));
        return;
      }
      if (lt == kTypeTimestamp && rt == kTypeTimestamp) {
        StoreFloat(result, GetF64(l) - GetF64(r));
        return;
      }
    }
  }

  // BCD with integers or BCD: currency arithmetic.
  if ((lt == kTypeBCD && (ri || rt == kTypeBCD)) || (li && rt == kTypeBCD)) {
    // The result takes the scale of the left BCD; the right one's scale counts only when the left
    // operand is a whole number.
    const uint8_t scale = lt == kTypeBCD ? left.Scale : right.Scale;
    const bool lc = lt == kTypeBCD;
    const bool rc = rt == kTypeBCD;
    // Both sides are brought to ten-thousandths in 128 bits, so the products below cannot overflow
    // before the range check at the end.
    const __int128 a = lc ? BCDValueToCurr(l) : static_cast<__int128>(ValueAsInt64(lt, l)) * 10000;
    const __int128 b = rc ? BCDValueToCurr(r) : static_cast<__int128>(ValueAsInt64(rt, r)) * 10000;
    __int128 v = 0;
    switch (code) {
      case kCodeAdd: v = a + b; break;
      case kCodeSubtract: v = a - b; break;
      case kCodeMultiply:
        // The product of two currency values contains the factor 10,000 twice, so one is divided
        // out: 1.5 * 2 is 15000 * 20000 = 300000000, which becomes 30000, that is 3. With a whole
        // number the plain integer is the factor, so nothing has to be divided or rounded.
        if (lc && rc) {
          v = CurrencyQuotient(a * b, 10000);
        } else {
          v = (lc ? a * ValueAsInt64(rt, r) : ValueAsInt64(lt, l) * b);
        }
        break;
      case kCodeDivide:
        if (b == 0) {
          SetNullValue(result);
          return;
        }
        // The additional factor of 10,000 keeps the quotient in ten-thousandths: 1 / 3 is
        // 100000000 / 30000, rounded to 3333, that is 0.3333.
        v = CurrencyQuotient(a * 10000, b);
        break;
      default: SetNullValue(result); return;
    }
    if (v > INT64_MAX || v < INT64_MIN) RaiseFloatOverflow();
    StoreCurrency(result, scale, static_cast<int64_t>(v));
    return;
  }

  // Floats (with integers, floats or BCD).
  const bool lf = li || lt == kTypeFloat || lt == kTypeBCD;
  const bool rf = ri || rt == kTypeFloat || rt == kTypeBCD;
  // At least one side must be a float here. A BCD next to a float is therefore calculated in
  // floating point, not in exact currency arithmetic.
  if (lf && rf && (lt == kTypeFloat || rt == kTypeFloat)) {
    const double a = ValueAsFloat(lt, l);
    const double b = ValueAsFloat(rt, r);
    switch (code) {
      case kCodeAdd: StoreFloat(result, a + b); return;
      case kCodeSubtract: StoreFloat(result, a - b); return;
      case kCodeMultiply: StoreFloat(result, a * b); return;
      case kCodeDivide:
        // A zero divisor gives NULL, as in the integer and BCD branches, and is tested before
        // StoreFloat could raise an error for the infinity.
        if (b == 0) {
          SetNullValue(result);
          return;
        }
        StoreFloat(result, a / b);
        return;
      default: break;
    }
  }
  // A pair without a rule gives NULL.
  SetNullValue(result);
}

}  // namespace

void ApplyOperator(uint8_t code, const TExpToken& left, const TExpToken& right,
                   TExpToken& result, LocaleId locale) {
  code &= 0x7F;
  switch (code) {
    case kCodeEqual:
    case kCodeNotEqual:
    case kCodeGreater:
    case kCodeLess:
    case kCodeGreaterEqual:
    case kCodeLessEqual:
      SetBoolean(result, CompareOperator(code, left, right, locale));
      return;
    case kCodeAnd:
      // Both operands must already hold their values. Walk does not come here when the left side
      // alone decides, so the right token is current whenever it does.
      SetBoolean(result, ConditionValue(left) && ConditionValue(right));
      return;
    case kCodeOr:
      SetBoolean(result, ConditionValue(left) || ConditionValue(right));
      return;
    case kCodeAdd:
    case kCodeSubtract:
    case kCodeMultiply:
    case kCodeDivide:
    case kCodeMod:
      Arithmetic(code, left, right, result);
      return;
    default:
      return;
  }
}

// Compares two texts for = or <>, optionally ignoring case and limited to compareLength
// characters; 0 or less sets no limit. Two NULLs are equal, and a NULL differs from everything
// else. For other codes, or when a non-NULL operand is not a text, result is left as it was.
void EvaluateStringEquality(uint8_t code, int32_t compareLength, uint8_t noCase,
                            const TExpToken& left, const TExpToken& right, TExpToken& result,
                            LocaleId locale) {
  if (code != kCodeEqual && code != kCodeNotEqual) return;
  const bool equalCode = code == kCodeEqual;
  if (left.IsNull || right.IsNull) {
    const bool both = left.IsNull && right.IsNull;
    SetBoolean(result, equalCode ? both : !both);
    return;
  }
  if (!IsTextType(left.DataType) || !IsTextType(right.DataType)) return;
  const std::size_t length = compareLength > 0 ? static_cast<std::size_t>(compareLength) : 0;
  const bool same = CompareTexts(locale, left, right, length, noCase != 0) == 0;
  SetBoolean(result, equalCode ? same : !same);
}

// ---- node steps shared by the walk and the program --------------------------------

namespace {

[[noreturn, gnu::noinline]] void RaiseIncomplete() {
  RaiseError(VIZARA_SQLPARSE, {.Message = "Internal error: incomplete expression"});
}

// Turns a missing child into an engine error where dereferencing it would be undefined.
inline TExpToken& Need(TExpToken* token) {
  if (token == nullptr) RaiseIncomplete();
  return *token;
}

// Declared ahead because ApplyExtendedOperator evaluates list items and the value of a sub-query
// test itself.
void Walk(TExpToken& node, void* record, IExpressionOwner* owner, const TColumnCallback& callback,
          LocaleId locale);

}  // namespace

void ApplyBinaryNode(TExpToken& node, const TExpToken& left, const TExpToken& right,
                     LocaleId locale) {
  const uint8_t code = node.Code & 0x7F;
  if (code == kCodeAdd && IsTextType(left.DataType) && IsTextType(right.DataType)) {
    // Both sizes count a terminating zero and the joined text needs one, so one is taken off: 3
    // for 'ab' and 4 for 'abc' give 6. The sum is formed in 64 bits and clamped, as two large
    // sizes could exceed int32_t.
    int64_t size = int64_t{left.DataSize} + right.DataSize - 1;
    node.SetDataSize(static_cast<int32_t>(std::clamp<int64_t>(size, 1, INT32_MAX)));
    node.Scale = 0;
  }
  ApplyOperator(node.Code, left, right, node, locale);
}

void ApplyCompareNode(TExpToken& node, const TExpToken& left, const TExpToken& right,
                      LocaleId locale) {
  // A text on the left takes the route that honours the node's CompareLength and NoCase, settings
  // that ApplyOperator does not receive.
  if (IsTextType(left.DataType)) {
    EvaluateStringEquality(node.Code, node.CompareLength, node.NoCase, left, right, node, locale);
  } else {
    ApplyOperator(node.Code, left, right, node, locale);
  }
}

// Finishes a node whose arguments are partly evaluated. LIKE and BETWEEN expect their value,
// pattern and bounds to be current, and the list form of IN expects argument 0. The list items and
// the value for a sub-query are evaluated here.
void ApplyExtendedOperator(TExpToken& node, void* record, IExpressionOwner* owner,
                           const TColumnCallback& callback, LocaleId locale) {
  switch (node.Code) {
    case kCodeLike:
    case kCodeNotLike: {
      TExpToken& value = Need(node.GetArgument(0));
      TExpToken& pattern = Need(node.GetArgument(1));
      char escape = 0;
      // The optional third argument supplies the escape as its first byte. Its token is read as it
      // stands, since EvaluateExtended does not evaluate it; without it the escape is 0.
      if (const TExpToken* e = node.GetArgument(2); e != nullptr && e->ValueCapacity() > 0) {
        escape = static_cast<char>(e->Value()[0]);
      }
      bool match = false;
      // A NULL value or pattern counts as no match, so LIKE gives false and NOT LIKE gives true.
      if (!value.IsNull && !pattern.IsNull) {
        const TextView text(value);
        const TextView like(pattern);
        match = PreparedLikeMatcher(node, locale, std::string_view(like.c_str(), like.size()),
                                    escape)
                    .Matches(text.c_str(), text.size());
      }
      SetBoolean(node, node.Code == kCodeLike ? match : !match);
      return;
    }
    case kCodeInList:
    case kCodeNotInList: {
      TExpToken& value = Need(node.GetArgument(0));
      SetBoolean(node, false);
      // The node itself receives each comparison, starting from false so that an empty list finds
      // nothing. Items are evaluated one by one, and those after the first match are not evaluated
      // at all.
      for (std::size_t i = 1; i < node.ArgumentCount(); ++i) {
        TExpToken& item = Need(node.GetArgument(i));
        Walk(item, record, owner, callback, locale);
        ApplyOperator(kCodeEqual, value, item, node, locale);
        if (GetI16(node.Value()) != 0) break;
      }
      bool found = GetI16(node.Value()) != 0;
      SetBoolean(node, node.Code == kCodeInList ? found : !found);
      return;
    }
    case kCodeInSelect:
    case kCodeNotInSelect: {
      TExpToken& query = Need(node.GetArgument(1));
      auto* subQuery = query.Owner != nullptr ? query.Owner->AsSubQueryFilter() : nullptr;
      if (subQuery == nullptr) {
        RaiseError(VIZARA_SQLPARSE, {.Message = "Internal error: sub-query of IN is not available"});
      }
      // The order matters: argument 0 must hold the current value before the sub-query is filtered
      // for this node, and the record count is read only after that filter.
      Walk(Need(node.GetArgument(0)), record, owner, callback, locale);
      subQuery->FilterSubQuery(node);
      bool found = subQuery->GetRecordCount() > 0;
      SetBoolean(node, node.Code == kCodeInSelect ? found : !found);
      return;
    }
    case kCodeBetween:
    case kCodeNotBetween: {
      TExpToken& value = Need(node.GetArgument(0));
      TExpToken& low = Need(node.GetArgument(1));
      TExpToken& high = Need(node.GetArgument(2));
      // Both bounds are inclusive. A NULL bound makes the test false, so for the number 5 with a
      // NULL low bound BETWEEN is false and NOT BETWEEN is true.
      bool inside = CompareOperator(kCodeGreaterEqual, value, low, locale) &&
                    CompareOperator(kCodeLessEqual, value, high, locale);
      SetBoolean(node, node.Code == kCodeBetween ? inside : !inside);
      return;
    }
    default:
      return;
  }
}

// The answer is plain true or false, not NULL. Two NULLs satisfy =, >= and <=; a single NULL
// satisfies only <>.
bool CompareWithNull(uint8_t code, bool leftNull, bool rightNull) {
  const bool both = leftNull && rightNull;
  switch (code) {
    case kCodeEqual: return both;
    case kCodeNotEqual: return !both;
    case kCodeGreaterEqual:
    case kCodeLessEqual: return both;
    default: return false;
  }
}

TLikeMatcher& PreparedLikeMatcher(TExpToken& node, LocaleId locale, std::string_view pattern,
                                  char escape) {
  // The matcher stays with the node, so an unchanged pattern is prepared once and reused for later
  // records. A different locale, pattern or escape prepares it again. The returned reference is
  // valid only as long as the node keeps its matcher.
  if (node.LikeMatcher == nullptr) node.LikeMatcher = std::make_unique<TLikeMatcher>();
  if (!node.LikeMatcher->PreparedFor(locale, pattern, escape)) {
    node.LikeMatcher->Prepare(locale, pattern, escape);
  }
  return *node.LikeMatcher;
}

// ---- the walk ----------------------------------------------------------------------

namespace {

[[noreturn, gnu::noinline]] void RaiseUnreadableColumn(const TExpToken& column) {
  RaiseError(VIZARA_SQLPARSE,
             {.Message = "Internal error: Column \"" + column.Name + "\" specified illegally"});
}

// Kept out of the walk, so that the common nodes do not pay for its frame.
[[gnu::noinline]] void EvaluateExtended(TExpToken& node, void* record, IExpressionOwner* owner,
                                        const TColumnCallback& callback, LocaleId locale) {
  auto eval = [&](TExpToken* t) { Walk(Need(t), record, owner, callback, locale); };
  switch (node.Code) {
    case kCodeLike:
    case kCodeNotLike:
      // Both arguments are checked before either is evaluated, so an incomplete node raises before
      // a column callback or function has run. BETWEEN does the same with its three.
      Need(node.GetArgument(0));
      Need(node.GetArgument(1));
      eval(node.GetArgument(0));
      eval(node.GetArgument(1));
      break;
    case kCodeInList:
    case kCodeNotInList:
      eval(node.GetArgument(0));
      break;
    case kCodeInSelect:
    case kCodeNotInSelect:
      // Nothing is evaluated yet: ApplyExtendedOperator first makes sure that the sub-query is
      // available and then evaluates the value itself.
      break;
    case kCodeBetween:
    case kCodeNotBetween:
      Need(node.GetArgument(0));
      Need(node.GetArgument(1));
      Need(node.GetArgument(2));
      eval(node.GetArgument(0));
      eval(node.GetArgument(1));
      eval(node.GetArgument(2));
      break;
    default:
      return;
  }
  ApplyExtendedOperator(node, record, owner, callback, locale);
}

// Dispatches on the kind of node and leaves the result in the node's token. A kind not listed
// returns at once, so such a node keeps the value it already holds.
void Walk(TExpToken& node, void* record, IExpressionOwner* owner, const TColumnCallback& callback,
          LocaleId locale) {
  switch (node.Kind) {
    case kKindUnary: {
      // The token may still carry the NULL flag of the previous evaluation, which would make a new
      // value look like NULL.
      node.IsNull = 0;
      TExpToken& operand = Need(node.Left.get());
      Walk(operand, record, owner, callback, locale);
      ApplyUnaryOperator(node.Code, operand, node);
      return;
    }
    case kKindBinary: {
      node.IsNull = 0;
      TExpToken& left = Need(node.Left.get());
      TExpToken& right = Need(node.Right.get());
      Walk(left, record, owner, callback, locale);
      const uint8_t code = node.Code & 0x7F;
      if (code == kCodeAnd || code == kCodeOr) {
        const bool value = ConditionValue(left);
        // False AND anything is false, and true OR anything is true, so the right side is not
        // evaluated and neither its callbacks nor its errors occur.
        if ((code == kCodeAnd && !value) || (code == kCodeOr && value)) {
          SetBoolean(node, value);
          return;
        }
      }
      Walk(right, record, owner, callback, locale);
      ApplyBinaryNode(node, left, right, locale);
      return;
    }
    case kKindCompare: {
      node.IsNull = 0;
      TExpToken& left = Need(node.Left.get());
      TExpToken& right = Need(node.Right.get());
      Walk(left, record, owner, callback, locale);
      Walk(right, record, owner, callback, locale);
      ApplyCompareNode(node, left, right, locale);
      return;
    }
    case kKindExtendedBinary:
      node.IsNull = 0;
      EvaluateExtended(node, record, owner, callback, locale);
      return;
    case kKindColumn:
      node.IsNull = 0;
      // Calling an empty std::function would throw std::bad_function_call; this check raises an
      // engine error that names the column.
      if (!callback) RaiseUnreadableColumn(node);
      callback(owner, record, node);
      return;
    case kKindFunction:
      node.IsNull = 0;
      EvaluateFunction(node, record, owner, callback, locale);
      return;
    default:
      return;
  }
}

}  // namespace

// The result is found in the root token afterwards. A null tree is accepted and does nothing.
void EvaluateExpression(TExpToken* tree, void* record, IExpressionOwner* owner,
                        const TColumnCallback& callback, LocaleId locale) {
  if (tree == nullptr) return;
  Walk(*tree, record, owner, callback, locale);
}

}  // namespace vizara
