#include "engine/expr/whole_steps.h"

#include <algorithm>

#include "engine/core/data_types.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_value.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// Where a step takes its right operand (a push: its value): from the stack, from a
// constant, or from a column of an integer type of one of four widths.
enum TForm : int { kFromStack, kFromConstant, kColumn16, kColumnWord, kColumn32, kColumn64 };

// The result's type, as WriteInt64Result cuts a whole number to it.
enum TCut : int { kCut16, kCutWord, kCut32, kCut64 };

using TStep = TWholeSteps::TStep;

template <int Form>
inline int64_t ReadColumnValue(const uint8_t* v) {
  if constexpr (Form == kColumn16) return GetI16(v);
  if constexpr (Form == kColumnWord) return GetU16(v);
  if constexpr (Form == kColumn32) return GetI32(v);
  return GetI64(v);
}

template <int Form>
inline TWhole Operand(const TStep& step, TWhole*& top, const uint8_t* const* images) {
  if constexpr (Form == kFromStack) {
    return *--top;
  } else if constexpr (Form == kFromConstant) {
    return *step.Value;
  } else {
    const uint8_t* at = images[step.Source] + step.Offset;
    TWhole value;
    value.Null = at[0] == 0;
    if (!value.Null) value.I = ReadColumnValue<Form>(at + 1);
    return value;
  }
}

template <int Cut>
inline int64_t CutTo(int64_t value) {
  if constexpr (Cut == kCut16) return static_cast<int16_t>(value);
  if constexpr (Cut == kCutWord) return static_cast<uint16_t>(value);
  if constexpr (Cut == kCut32) return static_cast<int32_t>(value);
  return value;
}

template <int Form>
TWhole* Push(const TStep& step, TWhole* top, const uint8_t* const* images) {
  *top = Operand<Form>(step, top, images);
  return top + 1;
}

template <uint8_t Code, bool Large, int Cut, int Form>
TWhole* Arithmetic(const TStep& step, TWhole* top, const uint8_t* const* images) {
  const TWhole right = Operand<Form>(step, top, images);
  TWhole& left = top[-1];
  if (left.Null || right.Null) {
    left.Null = true;
    return top;
  }
  int64_t value = 0;
  const bool set = Large ? WrapWhole<int64_t>(Code, left.I, right.I, value)
                         : WrapWhole<int32_t>(Code, static_cast<int32_t>(left.I),
                                              static_cast<int32_t>(right.I), value);
  if (!set) {
    left.Null = true;
    return top;
  }
  left.I = CutTo<Cut>(value);
  return top;
}

template <uint8_t Code>
inline bool Meets(int64_t a, int64_t b) {
  if constexpr (Code == kCodeEqual) return a == b;
  if constexpr (Code == kCodeNotEqual) return a != b;
  if constexpr (Code == kCodeGreater) return a > b;
  if constexpr (Code == kCodeLess) return a < b;
  if constexpr (Code == kCodeGreaterEqual) return a >= b;
  return a <= b;
}

template <uint8_t Code, int Form>
TWhole* Compare(const TStep& step, TWhole* top, const uint8_t* const* images) {
  const TWhole right = Operand<Form>(step, top, images);
  TWhole& left = top[-1];
  left.I = left.Null || right.Null ? CompareWithNull(Code, left.Null, right.Null)
                                   : Meets<Code>(left.I, right.I);
  left.Null = false;
  return top;
}

template <int V>
using TInt = std::integral_constant<int, V>;

template <typename Next>
TWholeSteps::TRoutine WithForm(int form, Next next) {
  switch (form) {
    case kFromStack: return next(TInt<kFromStack>{});
    case kFromConstant: return next(TInt<kFromConstant>{});
    case kColumn16: return next(TInt<kColumn16>{});
    case kColumnWord: return next(TInt<kColumnWord>{});
    case kColumn32: return next(TInt<kColumn32>{});
    default: return next(TInt<kColumn64>{});
  }
}

template <typename Next>
TWholeSteps::TRoutine WithCut(int cut, Next next) {
  switch (cut) {
    case kCut16: return next(TInt<kCut16>{});
    case kCutWord: return next(TInt<kCutWord>{});
    case kCut32: return next(TInt<kCut32>{});
    default: return next(TInt<kCut64>{});
  }
}

template <typename Next>
TWholeSteps::TRoutine WithArithmetic(uint8_t code, Next next) {
  switch (code) {
    case kCodeAdd: return next(TInt<kCodeAdd>{});
    case kCodeSubtract: return next(TInt<kCodeSubtract>{});
    case kCodeMultiply: return next(TInt<kCodeMultiply>{});
    default: return next(TInt<kCodeMod>{});
  }
}

template <typename Next>
TWholeSteps::TRoutine WithComparison(uint8_t code, Next next) {
  switch (code) {
    case kCodeEqual: return next(TInt<kCodeEqual>{});
    case kCodeNotEqual: return next(TInt<kCodeNotEqual>{});
    case kCodeGreater: return next(TInt<kCodeGreater>{});
    case kCodeLess: return next(TInt<kCodeLess>{});
    case kCodeGreaterEqual: return next(TInt<kCodeGreaterEqual>{});
    default: return next(TInt<kCodeLessEqual>{});
  }
}

int ColumnForm(uint8_t type) {
  switch (type) {
    case kTypeSmallInt: return kColumn16;
    case kTypeWord: return kColumnWord;
    case kTypeInteger: return kColumn32;
    default: return kColumn64;
  }
}

int CutOf(uint8_t type) {
  switch (type) {
    case kTypeSmallInt: return kCut16;
    case kTypeWord: return kCutWord;
    case kTypeInteger: return kCut32;
    default: return kCut64;
  }
}

}  // namespace

void TWholeSteps::PushColumn(uint8_t type, int32_t source, int32_t offset) {
  TStep step;
  step.Source = source;
  step.Offset = offset;
  step.Routine = WithForm(ColumnForm(type),
                          [](auto form) -> TRoutine { return &Push<decltype(form)::value>; });
  Steps_.push_back(step);
  Pushes_.push_back({true, true, type});
  const auto at = static_cast<std::size_t>(source);
  if (at >= Needs_.size()) Needs_.resize(at + 1, 0);
  Needs_[at] = std::max(Needs_[at], static_cast<std::size_t>(offset) + 1 +
                                        (type == kTypeLargeInt ? 8u
                                         : type == kTypeInteger ? 4u
                                                                : 2u));
  MaxDepth_ = std::max(MaxDepth_, ++Depth_);
}

void TWholeSteps::PushConstant(const TExpToken& token, uint8_t type) {
  TStep step;
  step.Constant = Constants_.size();
  step.Routine = &Push<kFromConstant>;
  Constants_.push_back({&token, type, {}});
  Steps_.push_back(step);
  Pushes_.push_back({true, false, type});
  MaxDepth_ = std::max(MaxDepth_, ++Depth_);
}

void TWholeSteps::Operate(uint8_t code, bool compare, bool large, uint8_t resultType) {
  int form = kFromStack;
  TStep step;
  if (!Pushes_.empty() && Pushes_.back().Push) {
    // The push ends the right operand: the operation reads it itself.
    step = Steps_.back();
    const TPush push = Pushes_.back();
    Steps_.pop_back();
    Pushes_.pop_back();
    form = push.Column ? ColumnForm(push.Type) : kFromConstant;
  }
  --Depth_;
  if (compare) {
    step.Routine = WithComparison(code, [form](auto c) {
      return WithForm(form, [](auto f) -> TRoutine {
        return &Compare<decltype(c)::value, decltype(f)::value>;
      });
    });
  } else {
    const int cut = CutOf(resultType);
    step.Routine = WithArithmetic(code, [form, cut, large](auto c) {
      return WithCut(cut, [form, large](auto t) {
        return WithForm(form, [large](auto f) -> TRoutine {
          constexpr int code = decltype(c)::value, cutTo = decltype(t)::value,
                        operand = decltype(f)::value;
          return large ? &Arithmetic<code, true, cutTo, operand>
                       : &Arithmetic<code, false, cutTo, operand>;
        });
      });
    });
  }
  Steps_.push_back(step);
  Pushes_.push_back({false, false, 0});
}

void TWholeSteps::Finish() {
  for (TStep& step : Steps_) {
    if (step.Constant != kNoConstant) step.Value = &Constants_[step.Constant].Value;
  }
  Stack_.assign(std::max<std::size_t>(MaxDepth_, 1), TWhole{});
  Pushes_.clear();
}

bool TWholeSteps::Run(const uint8_t* const* images, TWhole& result) {
  for (TConstant& constant : Constants_) {
    const TExpToken& token = *constant.Token;
    if (token.DataType != constant.Type || token.ValueCapacity() < 8) return false;
    constant.Value.Null = token.IsNull != 0;
    constant.Value.I = expvalue::ReadIntegerValue(constant.Type, token.Value());
  }
  TWhole* top = Stack_.data();
  for (const TStep& step : Steps_) top = step.Routine(step, top, images);
  result = Stack_.front();
  return true;
}

}  // namespace vizara
