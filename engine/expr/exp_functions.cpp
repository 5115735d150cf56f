// Evaluation of the built-in functions, CAST, EXTRACT and custom functions.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/convert_error.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/date_time.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_convert.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/rounding.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_value.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/system.h"

namespace vizara {

using namespace expvalue;

namespace {

// Bounds the source bytes a cast reads: 512 bytes of text plus the terminating zero. Longer text
// is cut to fit.
constexpr int32_t kCastWorkSize = 513;

// Sizes the token to the text plus its zero byte, so DataSize follows the value and not the
// declared length. The callers pass strings of their own, which keeps the source valid while the
// token's buffer is resized. With emptyIsNull an empty result becomes NULL; only the GUID function
// turns that off.
void SetText(TExpToken& token, const char* text, std::size_t length, bool emptyIsNull) {
  token.SetDataSize(static_cast<int32_t>(length + 1));
  if (length > 0) std::memmove(token.Value(), text, length);
  token.Value()[length] = 0;
  token.IsNull = (emptyIsNull && length == 0) ? 1 : 0;
}

// For required arguments: a missing one raises an error instead of giving a null pointer. Optional
// arguments are fetched with GetArgument and tested by the caller.
TExpToken& Arg(TExpToken& token, std::size_t index) {
  TExpToken* argument = token.GetArgument(index);
  if (argument == nullptr) {
    RaiseError(VIZARA_SQLPARSE, {.Message = "Internal error: missing function argument"});
  }
  return *argument;
}

int64_t TruncToInt64(double value) {
  if (!std::isfinite(value)) RaiseInvalidFloatOp();
  double t = std::trunc(value);
  // 2^63 is exact as a double but one above the largest int64_t, so the upper test includes it,
  // while -2^63 is itself a valid result. Without the test the cast below would be undefined for
  // such values.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) RaiseFloatOverflow();
  return static_cast<int64_t>(t);
}

// The strict counterpart of StoreGuarded: NaN and infinity raise an error, and the token is
// changed only once the value has passed both tests.
void StoreFloatValue(TExpToken& token, double value) {
  if (std::isnan(value)) RaiseInvalidFloatOp();
  if (std::isinf(value)) RaiseFloatOverflow();
  token.IsNull = 0;
  WriteFloatResult(token, value);
}

// The result of a guarded mathematical function: NULL for a domain error, an
// overflow or a division by zero.
void StoreGuarded(TExpToken& token, double value) {
  // Callers hand in NAN or INFINITY on purpose to ask for NULL, so this one test covers their
  // domain checks as well as a real overflow, such as EXP of a very large number.
  if (!std::isfinite(value)) {
    SetNullValue(token);
    return;
  }
  token.IsNull = 0;
  WriteFloatResult(token, value);
}

// Relies on the order of the codes: the date parts run up to kCodeExtractDayOfYear and the time
// parts start at kCodeExtractHour. A part the source doesn't have, such as the hour of a plain
// date, gives 0 and not NULL.
void Extract(uint8_t code, int32_t day, bool hasDate, int32_t time, bool hasTime, TExpToken& result) {
  int32_t value = 0;
  if (hasDate && code <= kCodeExtractDayOfYear) {
    TTimeStamp stamp;
    stamp.Date = day;
    stamp.Time = 0;
    TDateTime date = TimeStampToDateTime(stamp);
    int32_t year = 0;
    int month = 0, dayOfMonth = 0;
    DecodeDate(date, year, month, dayOfMonth);
    switch (code) {
      case kCodeExtractYear: value = year; break;
      case kCodeExtractMonth: value = month; break;
      case kCodeExtractWeek: value = WeekOfYear(date); break;
      case kCodeExtractDay: value = dayOfMonth; break;
      case kCodeExtractDayOfWeek: value = MondayBasedDayOfWeek(date); break;
      default: value = DayNumberOfYear(date); break;
    }
  } else if (hasTime && code >= kCodeExtractHour) {
    // A negative time would give negative parts, because C++ division and remainder keep the sign.
    if (time < 0) RaiseConvertError("'%s' is not a valid time", std::to_string(time));
    // The time is in milliseconds of the day. For 3723004 the hour is 1, the minute 62 % 60 = 2,
    // the second 3723 % 60 = 3 and the millisecond 4.
    switch (code) {
      case kCodeExtractHour: value = time / 3600000; break;
      case kCodeExtractMinute: value = time / 60000 % 60; break;
      case kCodeExtractSecond: value = time / 1000 % 60; break;
      default: value = time % 1000; break;
    }
  }
  WriteIntegerResult(result, value);
}

}  // namespace

// The part wanted comes from the result token's Code and the way of reading the value from the
// source's DataType, so the caller has to pass a result that already carries its function code.
void EvaluateExtract(const TExpToken& source, TExpToken& result) {
  if (source.IsNull) {
    SetNullValue(result);
    return;
  }
  const uint8_t* v = source.Value();
  switch (source.DataType) {
    case kTypeDate:
      Extract(result.Code, GetI32(v), true, 0, false, result);
      break;
    case kTypeTime:
      Extract(result.Code, 0, false, GetI32(v), true, result);
      break;
    case kTypeTimestamp: {
      // Rounds to whole milliseconds before the day is split off. A stored 86399999.9999 thus
      // becomes day 1 at time 0; without the rounding it would fall into day 0 and be refused
      // below.
      double ms = std::nearbyint(GetF64(v));
      if (!std::isfinite(ms)) RaiseInvalidFloatOp();
      double day = std::floor(ms / kMillisecondsPerDay);
      // Days count from 1. The upper bound keeps the cast to int32_t below within range.
      if (day < 1 || day > INT32_MAX) {
        RaiseConvertError("'%s' is not a valid timestamp", std::to_string(ms));
      }
      // What remains after the whole days is below one day, so it fits an int32_t: 176400000 ms is
      // day 2 and 3600000 ms, which is one o'clock.
      int32_t time = static_cast<int32_t>(ms - day * kMillisecondsPerDay);
      Extract(result.Code, static_cast<int32_t>(day), true, time, true, result);
      break;
    }
    default:
      WriteIntegerResult(result, 0);
      break;
  }
}

// Converts source into the type, size and scale the result token already has; these must be set
// before the call. NULL stays NULL, BLOBs are copied as raw bytes, text to text is only cut, and
// other pairs go through ConvertFieldValue in a work buffer. A value that can't be converted gives
// NULL, not an error. The conditional functions use this too, to bring the chosen value into their
// own type.
void EvaluateCast(TExpToken& result, const TExpToken& source) {
  if (source.IsNull) {
    // A BLOB's size follows its value, so a leftover larger size is dropped first; SetNullValue
    // zeroes as many bytes as DataSize says.
    if (result.DataType == kTypeBlob) result.SetDataSize(1);
    SetNullValue(result);
    return;
  }
  result.IsNull = 0;
  if (source.DataType == kTypeBlob || result.DataType == kTypeBlob) {
    // The declared size can differ from the buffer actually held, so the smaller one limits what
    // is read from the source.
    const int32_t available = std::min(source.DataSize, source.ValueCapacity());
    if (result.DataType == kTypeString) {
      int32_t size = std::max(result.DataSize, 1);
      result.SetBufferSize(size);
      int32_t count = std::min(available, size);
      // Clearing first leaves zeros behind a short value. The last byte is then forced to zero, so
      // a DataSize of 10 keeps at most 9 bytes of the BLOB.
      std::memset(result.Value(), 0, static_cast<std::size_t>(size));
      if (count > 0) std::memcpy(result.Value(), source.Value(), static_cast<std::size_t>(count));
      result.Value()[size - 1] = 0;
    } else if (result.DataType == kTypeBlob) {
      // The buffer gets at least one byte, then DataSize is set back to the true length, so an
      // empty BLOB ends with size 0 but still has a buffer.
      result.SetDataSize(std::max(available, 1));
      if (available > 0) std::memcpy(result.Value(), source.Value(), static_cast<std::size_t>(available));
      result.DataSize = std::max(available, 0);
    }
    return;
  }
  if (source.DataType == kTypeString && result.DataType == kTypeString) {
    // Text to text needs no conversion; the value is cut like any other source.
    const std::size_t limit = static_cast<std::size_t>(
        std::clamp(std::min(result.DataSize - 1, kCastWorkSize - 1), 0, kCastWorkSize - 1));
    // The limit leaves room for the zero byte: a DataSize of 11 keeps up to 10 bytes, and no size
    // keeps more than 512.
    const std::size_t length = std::min(TextLength(source), limit);
    result.SetBufferSize(std::max(result.DataSize, static_cast<int32_t>(length) + 1));
    std::memmove(result.Value(), source.Value(), length);
    result.Value()[length] = 0;
    return;
  }
  // ConvertFieldValue works in place: the source bytes go in and the result is read from the same
  // buffer. It must therefore hold the larger of the two, with a spare byte.
  const int32_t workSize = std::max({kCastWorkSize, result.DataSize + 1, 257});
  std::vector<uint8_t> work(static_cast<std::size_t>(workSize), 0);
  int32_t sourceSize = std::min({source.DataSize, source.ValueCapacity(), kCastWorkSize});
  if (sourceSize > 0) std::memcpy(work.data(), source.Value(), static_cast<std::size_t>(sourceSize));
  // Text that fills the whole source share was cut without its terminator, so one is put at the
  // end of that share.
  if (source.DataType == kTypeString) work[kCastWorkSize - 1] = 0;
  const uint16_t destSize = static_cast<uint16_t>(std::clamp(result.DataSize, 0, 65535));
  bool converted = false;
  try {
    converted = ConvertFieldValue(source.DataType, static_cast<uint16_t>(std::max(sourceSize, 0)),
                                  source.Scale, result.DataType, destSize, result.Scale,
                                  work.data());
  } catch (const EConvertError&) {
    // A conversion or arithmetic error means that this value has no counterpart in the target
    // type, and the cast gives NULL. Other exceptions pass on to the caller.
    converted = false;
  } catch (const EMathError&) {
    converted = false;
  }
  if (!converted) {
    SetNullValue(result);
    return;
  }
  result.SetBufferSize(std::max(result.DataSize, 1));
  if (result.DataType == kTypeString) {
    std::size_t limit = static_cast<std::size_t>(std::max(result.DataSize - 1, 0));
    // The converted text is cut to DataSize - 1 bytes, and the search for its end also stops at
    // the end of the work buffer.
    std::size_t length = strnlen(reinterpret_cast<const char*>(work.data()), std::min(limit, work.size()));
    std::memcpy(result.Value(), work.data(), length);
    result.Value()[length] = 0;
    return;
  }
  std::size_t count = std::min(static_cast<std::size_t>(std::max(result.DataSize, 0)), work.size());
  std::memcpy(result.Value(), work.data(), count);
  // Keeps the rule that a boolean is 0 or 1, whatever non-zero value the conversion left.
  if (result.DataType == kTypeBoolean) PutU16(result.Value(), NormalizeBoolean(GetU16(result.Value())));
}

// Evaluates the arguments, packs them into one parameter record with a field descriptor for each,
// and hands both to the engine. The returned block becomes the token's value. If the engine gives
// no block or the call throws, the result is NULL; an error from evaluating an argument is raised
// before the try block and reaches the caller.
void EvaluateCustomFunction(TExpToken& token, void* record, IExpressionOwner* owner,
                            const TColumnCallback& callback, LocaleId locale) {
  // A catalog attached to the token goes before the engine's own.
  const ICustomFunctionCatalog& catalog =
      token.Functions != nullptr ? *token.Functions : EngineFunctionCatalog();
  const TCustomFunctionDescriptor* definition = catalog.FindCustomFunction(token.Text);
  TDataEngine* engine = DataEngine();
  if (definition == nullptr || engine == nullptr) return;
  // Takes the smaller count, so arguments beyond the declared parameters are neither evaluated nor
  // passed.
  const std::size_t count = std::min<std::size_t>(definition->ParamCount, token.ArgumentCount());
  for (std::size_t i = 0; i < count; ++i) {
    EvaluateExpression(&Arg(token, i), record, owner, callback, locale);
  }
  std::vector<FieldDescriptor> descriptors;
  descriptors.reserve(count);
  int64_t total = 0;
  // The sizes may be added up only after the arguments are evaluated, because evaluation can
  // resize a text value. Each parameter takes one flag byte plus its value: sizes 4 and 11 give
  // slots at offsets 0 and 5 and a total of 17.
  for (std::size_t i = 0; i < count; ++i) total += int64_t{token.GetArgument(i)->GetValueSize()} + 1;
  std::vector<uint8_t> parameters(static_cast<std::size_t>(std::max<int64_t>(total, 1)), 0);
  int64_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const TExpToken& argument = *token.GetArgument(i);
    FieldDescriptor descriptor;
    const std::string number = std::to_string(i + 1);
    descriptor.FieldNumber = static_cast<int16_t>(i + 1);
    // A column argument is named from its table, its name and its position counted from 1; any
    // other argument is named by position alone, such as Param_2.
    std::string name = argument.Kind == kKindColumn
                           ? argument.TableName + "_" + argument.Name + "_" + number
                           : "Param_" + number;
    descriptor.Name = name.substr(0, 60);
    descriptor.DataType = argument.GetValueType();
    descriptor.SubType = argument.GetValueSubType();
    const int32_t size = argument.GetValueSize();
    descriptor.Size = static_cast<uint16_t>(std::clamp(size, 0, 65535));
    descriptor.PhysicalSize = descriptor.Size;
    descriptor.Decimals = argument.Scale;
    descriptor.PhysicalDecimals = argument.Scale;
    descriptor.Offset = static_cast<uint16_t>(std::clamp<int64_t>(offset, 0, 65535));
    uint8_t* slot = parameters.data() + offset;
    // The value starts one byte into the slot; the first byte is the presence flag, set further
    // down.
    if (size > 0) argument.GetValue(slot + 1);
    bool present = argument.IsNull == 0;
    if (present && argument.DataType == kTypeString && argument.GetValueType() == kTypeString &&
        size > 0) {
      char* text = reinterpret_cast<char*>(slot + 1);
      std::size_t length = strnlen(text, static_cast<std::size_t>(size));
      // Trailing blanks are dropped from text unless its subtype is kSubFixed. Text that is empty
      // afterwards is flagged as absent, in line with the rule that empty text and NULL are one
      // value: 'ab  ' is passed as 'ab', while a text of blanks alone is passed as NULL.
      if (argument.SubType != kSubFixed) {
        while (length > 0 && text[length - 1] == ' ') text[--length] = 0;
      }
      present = length > 0;
    }
    slot[0] = present ? 1 : 0;
    descriptors.push_back(std::move(descriptor));
    offset += int64_t{size} + 1;
  }
  std::vector<uint8_t> block;
  bool hasBlock = false;
  try {
    std::string name = token.Text;
    // The name is upper-cased with locale 0 and not the expression's locale, so the engine gets
    // the same name whatever locale the expression runs under.
    LocaleUpperCase(0, name);
    hasBlock = engine->DoCustomFunction(name, static_cast<int32_t>(count), descriptors,
                                        parameters.data(), token.DataType, block);
    if (hasBlock) {
      CheckStringSize(static_cast<int64_t>(block.size()));
      const int32_t size = static_cast<int32_t>(block.size());
      // DataSize is the block's exact length. The buffer gets one more byte for a closing zero
      // that isn't counted in it.
      token.SetDataSize(size);
      token.SetBufferSize(size + 1);
      if (size > 0) std::memcpy(token.Value(), block.data(), block.size());
      token.Value()[size] = 0;
      token.IsNull = 0;
      return;
    }
  } catch (...) {
    // A failure inside the custom function, or a block refused by the size check, ends here and
    // becomes a NULL result instead of stopping the evaluation.
    hasBlock = false;
  }
  SetNullValue(token);
}

// Computes one function node and leaves the result in the token. The arguments are not evaluated
// beforehand: each case does so for those it needs, and their values stay in the argument tokens.
// A NULL argument holds zero bytes, so cases without a NULL test read it as 0 or as empty text.
void EvaluateFunction(TExpToken& token, void* record, IExpressionOwner* owner,
                      const TColumnCallback& callback, LocaleId locale) {
  auto eval = [&](TExpToken& t) { EvaluateExpression(&t, record, owner, callback, locale); };
  // Evaluating on demand lets the conditional functions skip the branch they don't choose, so an
  // error in that branch isn't raised.
  auto evalArg = [&](std::size_t i) -> TExpToken& {
    TExpToken& t = Arg(token, i);
    eval(t);
    return t;
  };
  // The chosen value of a conditional function, in the function's own type.
  auto take = [&](std::size_t i) { EvaluateCast(token, evalArg(i)); };
  const uint8_t code = token.Code;
  switch (code) {
    // No accumulation happens here: for an aggregate the token just takes its argument's value for
    // the current record.
    case kCodeSum:
    case kCodeRunSum:
    case kCodeCount:
    case kCodeMin:
    case kCodeMax:
    case kCodeAvg:
    case kCodeStdDev: {
      TExpToken* argument = token.GetArgument(0);
      if (argument == nullptr) return;  // COUNT(*)
      eval(*argument);
      token.AssignValue(*argument);
      return;
    }
    case kCodeUpper:
    case kCodeLower: {
      TExpToken& argument = evalArg(0);
      // The text is copied first, so the change of case happens in this token and the argument
      // keeps its own value.
      token.AssignValue(argument);
      std::size_t length = TextLength(token);
      // The locale functions take a zero-terminated pointer. A length that reaches the capacity
      // means there is no terminator, so the text is left as it is.
      if (length >= static_cast<std::size_t>(token.ValueCapacity())) return;
      if (code == kCodeUpper) {
        LocaleUpperCase(locale, reinterpret_cast<char*>(token.Value()));
      } else {
        LocaleLowerCase(locale, reinterpret_cast<char*>(token.Value()));
      }
      return;
    }
    // Positions count from 1, and a start below 1 is moved to 1 without shortening the count. For
    // 'abcdef' from 3 the rest is 6 - 3 + 1 = 4 bytes, and a limit of 2 gives 'cd'. A start of 9
    // makes the count -2, which is set to 0 and gives NULL.
    case kCodeSubstring: {
      TExpToken& text = evalArg(0);
      TExpToken& start = evalArg(1);
      const int64_t length = static_cast<int64_t>(TextLength(text));
      int64_t from = ValueAsInteger(start.DataType, start.Value());
      if (from < 1) from = 1;
      int64_t count = length - from + 1;
      if (TExpToken* limit = token.GetArgument(2); limit != nullptr) {
        eval(*limit);
        count = std::min<int64_t>(count, ValueAsInteger(limit->DataType, limit->Value()));
      }
      if (count < 0) count = 0;
      std::string piece = count > 0 ? TextString(text).substr(static_cast<std::size_t>(from - 1),
                                                              static_cast<std::size_t>(count))
                                    : std::string();
      SetText(token, piece.data(), piece.size(), true);
      return;
    }
    case kCodeReplace: {
      // The argument order is search text, replacement, then the text to work on.
      TExpToken& text = evalArg(2);
      TExpToken& replacement = evalArg(1);
      TExpToken& search = evalArg(0);
      const std::string source = TextString(text);
      const std::string with = TextString(replacement);
      const std::string what = TextString(search);
      std::string out;
      // An empty search text would be found again at the same place without the position ever
      // moving on, so it has to be kept out of the loop.
      if (what.empty() || what == with) {
        out = source;
      } else {
        std::size_t at = 0;
        for (;;) {
          std::size_t found = source.find(what, at);
          if (found == std::string::npos) break;
          // Checked before each replacement is appended, so growth is stopped before the memory is
          // taken.
          CheckStringSize(static_cast<int64_t>(out.size()) + static_cast<int64_t>(found - at) +
                          static_cast<int64_t>(with.size()));
          out.append(source, at, found - at);
          out += with;
          // Goes on behind the match in the source, so inserted text is never searched again:
          // replacing 'a' with 'aa' in 'bab' gives 'baab' and ends.
          at = found + what.size();
        }
        out.append(source, at, std::string::npos);
      }
      SetText(token, out.data(), out.size(), true);
      return;
    }
    case kCodePosition:
    case kCodeOccurs: {
      TExpToken& sought = evalArg(0);
      TExpToken& text = evalArg(1);
      int32_t value = 0;
      const std::string what = TextString(sought);
      // An empty or NULL search text, or a NULL text, gives 0 and not NULL. The test also keeps
      // the counting loop below from standing still on an empty search text.
      if (!text.IsNull && !what.empty()) {
        const std::string in = TextString(text);
        if (code == kCodePosition) {
          std::size_t found = in.find(what);
          // The position counts from 1, which leaves 0 free to mean not found.
          value = found == std::string::npos ? 0 : static_cast<int32_t>(found + 1);
        } else {
          std::size_t at = 0;
          for (;;) {
            std::size_t found = in.find(what, at);
            if (found == std::string::npos) break;
            ++value;
            // Matches don't overlap: 'aa' occurs twice in 'aaaa' but once in 'aaa'.
            at = found + what.size();
          }
        }
      }
      WriteIntegerResult(token, value);
      return;
    }
    case kCodeLTrim:
    case kCodeRTrim:
    case kCodeAllTrim: {
      // The trim character is read without being evaluated, so this argument must already hold its
      // value, as a constant does. Only its first byte counts, and a zero byte means nothing is
      // trimmed.
      const TExpToken& trim = Arg(token, 0);
      const char c = trim.ValueCapacity() > 0 ? static_cast<char>(trim.Value()[0]) : 0;
      TExpToken& text = evalArg(1);
      token.AssignValue(text);
      std::string value = TextString(text);
      if (c != 0) {
        // The range from first to last shrinks from the sides the function trims: for 'xxabxx' and
        // 'x', LTRIM keeps 'abxx' and RTRIM 'xxab'. Text made up of the trim character alone
        // shrinks to nothing and becomes NULL.
        std::size_t first = 0, last = value.size();
        if (code != kCodeRTrim) {
          while (first < last && value[first] == c) ++first;
        }
        if (code != kCodeLTrim) {
          while (last > first && value[last - 1] == c) --last;
        }
        value = value.substr(first, last - first);
      }
      SetText(token, value.data(), value.size(), true);
      return;
    }
    case kCodeLength: {
      TExpToken& text = evalArg(0);
      WriteIntegerResult(token, text.IsNull ? 0 : static_cast<int32_t>(std::min<std::size_t>(TextLength(text), INT32_MAX)));
      return;
    }
    case kCodeLeft:
    case kCodeRight: {
      TExpToken& text = evalArg(0);
      TExpToken& countToken = evalArg(1);
      int64_t count = std::max<int64_t>(ValueAsInteger(countToken.DataType, countToken.Value()), 0);
      const std::size_t length = TextLength(text);
      const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(count, static_cast<int64_t>(length)));
      // The count was limited to 0 up to the text length, so the start stays inside the text: the
      // right 2 bytes of 'abcdef' begin at 6 - 2 = 4 and give 'ef'.
      const char* start = TextOf(text) + (code == kCodeLeft ? 0 : length - n);
      std::string piece(start, n);
      SetText(token, piece.data(), piece.size(), true);
      return;
    }
    case kCodeRepeat: {
      TExpToken& text = evalArg(0);
      TExpToken& countToken = evalArg(1);
      int64_t count = std::max<int64_t>(ValueAsInteger(countToken.DataType, countToken.Value()), 0);
      const std::string piece = TextString(text);
      int64_t total = 0;
      // The size is worked out and checked before anything is reserved. A product beyond 64 bits
      // is passed to the check as -1 and not as a wrapped number that might look valid.
      if (__builtin_mul_overflow(count, static_cast<int64_t>(piece.size()), &total)) total = -1;
      CheckStringSize(total);
      std::string out;
      out.reserve(static_cast<std::size_t>(total));
      // With empty text the total is 0 whatever the count, so the loop must stop at once instead
      // of running through a huge count.
      for (int64_t i = 0; i < count && !piece.empty(); ++i) out += piece;
      SetText(token, out.data(), out.size(), true);
      return;
    }
    case kCodeConcat: {
      TExpToken& a = evalArg(0);
      TExpToken& b = evalArg(1);
      // Both sizes include a zero byte and the result needs only one: 11 + 6 - 1 = 16. This size
      // stays even when the actual text is shorter, and grows below if the text needs more.
      int64_t size = int64_t{a.DataSize} + b.DataSize - 1;
      token.SetDataSize(static_cast<int32_t>(std::clamp<int64_t>(size, 1, INT32_MAX)));
      token.Scale = 0;
      CheckStringSize(static_cast<int64_t>(TextLength(a)) + static_cast<int64_t>(TextLength(b)));
      const std::string text = TextString(a) + TextString(b);
      token.SetDataSize(std::max(token.DataSize, static_cast<int32_t>(text.size() + 1)));
      std::memcpy(token.Value(), text.data(), text.size());
      token.Value()[text.size()] = 0;
      token.IsNull = 0;
      return;
    }
    case kCodeCast:
      EvaluateCast(token, evalArg(0));
      return;
    case kCodeExtractYear:
    case kCodeExtractMonth:
    case kCodeExtractWeek:
    case kCodeExtractDay:
    case kCodeExtractDayOfWeek:
    case kCodeExtractDayOfYear:
    case kCodeExtractHour:
    case kCodeExtractMinute:
    case kCodeExtractSecond:
    case kCodeExtractMSecond:
      EvaluateExtract(evalArg(0), token);
      return;
    case kCodeYearsFromMSecs:
    case kCodeDaysFromMSecs:
    case kCodeHoursFromMSecs:
    case kCodeMinsFromMSecs:
    case kCodeSecsFromMSecs:
    case kCodeMSecsFromMSecs: {
      TExpToken& argument = evalArg(0);
      if (argument.IsNull) {
        SetNullValue(token);
        return;
      }
      // A timestamp is stored as a float of milliseconds and is read directly; other types go
      // through the general numeric reader.
      double value = argument.DataType == kTypeTimestamp ? GetF64(argument.Value())
                                                          : ValueAsFloat(argument.DataType, argument.Value());
      int64_t ms = TruncToInt64(value);
      int64_t part = 0;
      switch (code) {
        case kCodeYearsFromMSecs: part = YearsFromMSecs(ms); break;
        case kCodeDaysFromMSecs: part = DaysFromMSecs(ms); break;
        case kCodeHoursFromMSecs: part = HoursFromMSecs(ms); break;
        case kCodeMinsFromMSecs: part = MinsFromMSecs(ms); break;
        case kCodeSecsFromMSecs: part = SecsFromMSecs(ms); break;
        default: part = MSecsFromMSecs(ms); break;
      }
      WriteIntegerResult(token, static_cast<int32_t>(part));
      return;
    }
    case kCodeIf: {
      TExpToken& condition = evalArg(0);
      // A NULL condition counts as false and selects argument 2. Only the selected argument is
      // evaluated.
      take(!condition.IsNull && ConditionValue(condition) ? 1 : 2);
      return;
    }
    case kCodeCoalesce:
      // Stops at the first argument that isn't NULL; those after it are not evaluated.
      for (std::size_t i = 0; i < token.ArgumentCount(); ++i) {
        TExpToken& argument = evalArg(i);
        if (!argument.IsNull) {
          EvaluateCast(token, argument);
          return;
        }
      }
      SetNullValue(token);
      return;
    case kCodeIfNull: {
      TExpToken& tested = evalArg(0);
      // Argument 0 is only tested. The result is argument 1 when it is NULL and argument 2
      // otherwise.
      take(tested.IsNull ? 1 : 2);
      return;
    }
    case kCodeNullIf: {
      TExpToken& a = evalArg(0);
      TExpToken& b = evalArg(1);
      // The comparison needs a boolean token of its own, because writing it into the function's
      // token would mix it with the result. The optional third argument serves as that token;
      // without one, a local token is set up with the two-byte boolean layout read below.
      TExpToken local;
      TExpToken* work = token.GetArgument(2);
      if (work == nullptr) {
        local.DataType = kTypeBoolean;
        local.DataSize = 2;
        work = &local;
      }
      ApplyOperator(kCodeEqual, a, b, *work, locale);
      if (GetI16(work->Value()) != 0) {
        SetNullValue(token);
      } else {
        // In the function's own type, as the other conditional functions give theirs:
        // the operators above it read the value in the type it was verified with.
        EvaluateCast(token, a);
      }
      return;
    }
    case kCodeCase: {
      // Argument 0 lists the conditions and argument 1 the results. The two lists are fetched but
      // not evaluated as nodes, since that would evaluate every item; this way the conditions run
      // in order and only the matching result is computed.
      TExpToken& whens = Arg(token, 0);
      TExpToken& thens = Arg(token, 1);
      const std::size_t conditions = whens.ArgumentCount();
      for (std::size_t i = 0; i < conditions; ++i) {
        TExpToken& condition = Arg(whens, i);
        eval(condition);
        if (!condition.IsNull && ConditionValue(condition)) {
          TExpToken& chosen = Arg(thens, i);
          eval(chosen);
          EvaluateCast(token, chosen);
          return;
        }
      }
      // One result more than there are conditions means an ELSE: with 2 conditions and 3 results
      // it is the item at index 2. Without it, no match gives NULL.
      if (thens.ArgumentCount() == conditions + 1) {
        TExpToken& otherwise = Arg(thens, conditions);
        eval(otherwise);
        EvaluateCast(token, otherwise);
        return;
      }
      SetNullValue(token);
      return;
    }
    case kCodeWhenList:
    case kCodeThenList:
      for (std::size_t i = 0; i < token.ArgumentCount(); ++i) evalArg(i);
      return;
    case kCodeAbs: {
      TExpToken& argument = evalArg(0);
      if (argument.IsNull) {
        SetNullValue(token);
        return;
      }
      token.AssignValue(argument);
      uint8_t* v = token.Value();
      switch (argument.DataType) {
        case kTypeSmallInt: {
          int16_t x = GetI16(v);
          // The lowest value of an integer type has no positive counterpart in that type, so it is
          // left as it is; the same holds for the two wider types below.
          if (x < 0 && x != INT16_MIN) PutI16(v, static_cast<int16_t>(-x));
          break;
        }
        case kTypeInteger: {
          int32_t x = GetI32(v);
          if (x < 0 && x != INT32_MIN) PutI32(v, -x);
          break;
        }
        case kTypeLargeInt: {
          int64_t x = GetI64(v);
          if (x < 0 && x != INT64_MIN) PutI64(v, -x);
          break;
        }
        case kTypeFloat: PutF64(v, std::fabs(GetF64(v))); break;
        case kTypeBCD: {
          // BCD goes through a 64-bit currency value. Its lowest value can't be negated either,
          // and here that raises an error.
          int64_t c = BCDValueToCurr(v);
          if (c == INT64_MIN) RaiseFloatOverflow();
          CurrToBCDValue(argument.Scale, v, c < 0 ? -c : c);
          break;
        }
        default: break;
      }
      return;
    }
    case kCodeRound:
    case kCodeTruncate: {
      TExpToken& argument = evalArg(0);
      if (argument.IsNull) {
        SetNullValue(token);
        return;
      }
      // Without a second argument the value is rounded or cut to a whole number.
      uint8_t places = 0;
      if (TExpToken* p = token.GetArgument(1); p != nullptr) {
        eval(*p);
        places = static_cast<uint8_t>(ValueAsInteger(p->DataType, p->Value()) & 0xFF);
      }
      const uint8_t* v = argument.Value();
      if (argument.DataType == kTypeFloat) {
        const uint8_t n = std::min<uint8_t>(places, 20);
        double x = GetF64(v);
        double r = code == kCodeRound ? RoundFloat(n, x) : TruncateFloat(n, x);
        token.AssignValue(argument);
        StoreFloatValue(token, r);
      } else if (argument.DataType == kTypeBCD) {
        // The currency value carries four decimals, so more places than that can't change
        // anything.
        const uint8_t n = std::min<uint8_t>(places, 4);
        int64_t c = BCDValueToCurr(v);
        c = code == kCodeRound ? RoundCurr(n, c) : TruncateCurr(n, c);
        // Rounding keeps the scale of the function's token, truncating that of the argument. The
        // scale is picked before AssignValue and set after it, so the assignment can't affect the
        // choice.
        uint8_t scale = code == kCodeRound ? token.Scale : argument.Scale;
        token.AssignValue(argument);
        token.Scale = scale;
        CurrToBCDValue(scale, token.Value(), c);
      } else {
        token.AssignValue(argument);
      }
      return;
    }
    case kCodeMod: {
      TExpToken& a = evalArg(0);
      TExpToken& b = evalArg(1);
      ApplyOperator(kCodeMod, a, b, token, locale);
      return;
    }
    case kCodeSign: {
      TExpToken& argument = evalArg(0);
      if (argument.IsNull) {
        SetNullValue(token);
        return;
      }
      double x = argument.DataType == kTypeLargeInt
                     ? static_cast<double>(GetI64(argument.Value()))
                     : ValueAsFloat(argument.DataType, argument.Value());
      WriteIntegerResult(token, x > 0 ? 1 : (x < 0 ? -1 : 0));
      return;
    }
    case kCodeCeiling:
    case kCodeFloor: {
      TExpToken& argument = evalArg(0);
      if (argument.IsNull) {
        SetNullValue(token);
        return;
      }
      const bool up = code == kCodeCeiling;
      int64_t value = 0;
      if (IsIntegerType(argument.DataType)) {
        value = ValueAsInt64(argument.DataType, argument.Value());
      } else if (argument.DataType == kTypeBCD) {
        int64_t c = BCDValueToCurr(argument.Value());
        // Currency counts ten-thousandths and C++ division cuts toward zero, so the quotient is
        // corrected only on the side away from zero. For -2.5 the value is -25000, with quotient
        // -2 and remainder -5000: the floor becomes -3 and the ceiling stays -2.
        int64_t q = c / 10000;
        int64_t r = c % 10000;
        if (up && r > 0) ++q;
        if (!up && r < 0) --q;
        value = q;
      } else {
        double x = ValueAsFloat(argument.DataType, argument.Value());
        value = TruncToInt64(up ? std::ceil(x) : std::floor(x));
      }
      token.IsNull = 0;
      WriteInt64Result(token, value);
      return;
    }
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
    case kCodePower:
    case kCodeRadians:
    case kCodeSin:
    case kCodeSqrt:
    case kCodeTan: {
      const bool two = code == kCodeATan2 || code == kCodePower;
      TExpToken& a = evalArg(0);
      TExpToken* b = two ? &evalArg(1) : nullptr;
      // A NULL operand gives NULL before any computation, since its zero bytes would otherwise
      // count as the number 0.
      if (a.IsNull || (b != nullptr && b->IsNull)) {
        SetNullValue(token);
        return;
      }
      const double x = ValueAsFloat(a.DataType, a.Value());
      const double y = b != nullptr ? ValueAsFloat(b->DataType, b->Value()) : 0;
      // Two kinds of failure exist here: results stored with StoreGuarded turn into NULL, those
      // stored with StoreFloatValue raise an error. LOG of 0 is NULL, while SQRT of -1 raises.
      switch (code) {
        case kCodeACos: StoreGuarded(token, (x < -1 || x > 1) ? NAN : std::acos(x)); return;
        case kCodeASin: StoreGuarded(token, (x < -1 || x > 1) ? NAN : std::asin(x)); return;
        case kCodeATan: StoreFloatValue(token, std::atan(x)); return;
        // Argument 0 is the ordinate and argument 1 the abscissa, the order std::atan2 expects,
        // despite the local names.
        case kCodeATan2: StoreFloatValue(token, std::atan2(x, y)); return;
        case kCodeCos: StoreFloatValue(token, std::cos(x)); return;
        case kCodeCot: {
          double t = std::tan(x);
          StoreGuarded(token, t == 0 ? INFINITY : 1.0 / t);
          return;
        }
        case kCodeDegrees: StoreFloatValue(token, x * 180.0 / M_PI); return;
        case kCodeExp: StoreGuarded(token, std::exp(x)); return;
        case kCodeLog: StoreGuarded(token, x <= 0 ? NAN : std::log(x)); return;
        case kCodeLog10: StoreGuarded(token, x <= 0 ? NAN : std::log10(x)); return;
        case kCodePower: StoreFloatValue(token, std::pow(x, y)); return;
        case kCodeRadians: StoreFloatValue(token, x * M_PI / 180.0); return;
        case kCodeSin: StoreFloatValue(token, std::sin(x)); return;
        case kCodeSqrt: StoreFloatValue(token, std::sqrt(x)); return;
        default: StoreFloatValue(token, std::tan(x)); return;
      }
    }
    case kCodePi:
      token.IsNull = 0;
      WriteFloatResult(token, 3.141592653589793);
      return;
    case kCodeRand: {
      double value = ExpressionRandom();
      if (TExpToken* range = token.GetArgument(0); range != nullptr) {
        eval(*range);
        if (!range->IsNull) {
          int32_t n = ValueAsInteger(range->DataType, range->Value());
          // Turns the fraction into a whole number from 0 to n - 1: 0.73 with a range of 10 gives
          // 7. A range of 0 or less gives 0, and a NULL range leaves the plain fraction.
          value = n > 0 ? std::floor(value * n) : 0;
          // Guards against a product that rounds up to n itself.
          if (value >= n && n > 0) value = n - 1;
        }
      }
      token.IsNull = 0;
      WriteFloatResult(token, value);
      return;
    }
    case kCodeTextSearch:
    case kCodeTextOccurs: {
      TExpToken& search = evalArg(0);
      TExpToken& column = evalArg(1);
      // A column without a source table has nothing to search, so the answer is false or 0. A
      // table that is there but offers no text search raises an error instead.
      if (column.SourceTable == nullptr) {
        if (code == kCodeTextSearch) {
          SetBoolean(token, false);
        } else {
          WriteIntegerResult(token, 0);
        }
        return;
      }
      auto* source = dynamic_cast<ITextSearchSource*>(column.SourceTable);
      if (source == nullptr) {
        RaiseError(VIZARA_INVALIDFILTER,
                   {.Field = column.Name, .Message = "Full-text search is not available for the column \"" +
                                                         column.Name + "\""});
      }
      if (code == kCodeTextSearch) {
        SetBoolean(token, source->TextSearch(column.FieldNumber, column.Name, TextString(search),
                                             TextString(column)));
      } else {
        WriteIntegerResult(token, source->TextOccurs(column.FieldNumber, column.Name,
                                                     TextString(search), TextString(column)));
      }
      return;
    }
    case kCodeLastAutoInc:
    case kCodeIdentCurrent: {
      int32_t value = 0;
      // Without a source that can report the value, the result is 0 and not NULL.
      if (auto* source = dynamic_cast<IAutoIncSource*>(token.SourceTable); source != nullptr) {
        value = source->GetLastAutoIncValue();
      }
      WriteIntegerResult(token, value);
      return;
    }
    case kCodeUserFunction:
      EvaluateCustomFunction(token, record, owner, callback, locale);
      return;
    case kCodeCurrentDate:
    case kCodeCurrentTime:
    case kCodeCurrentTimestamp: {
      // The clock is read once and then split, so the date and time parts of a timestamp belong to
      // the same instant.
      TTimeStamp now = DateTimeToTimeStamp(ExpressionNow());
      token.IsNull = 0;
      if (code == kCodeCurrentDate) {
        WriteIntegerResult(token, now.Date);
      } else if (code == kCodeCurrentTime) {
        WriteIntegerResult(token, now.Time);
      } else {
        // Day number times the milliseconds of a day plus the time of day, the form
        // EvaluateExtract takes apart again. The product is formed in double because it is far
        // beyond 32 bits.
        WriteFloatResult(token, static_cast<double>(now.Date) * kMillisecondsPerDay + now.Time);
      }
      return;
    }
    case kCodeCurrentGuid: {
      std::string guid = NewGUIDString();
      SetText(token, guid.data(), guid.size(), false);
      return;
    }
    default:
      return;
  }
}

}  // namespace vizara
