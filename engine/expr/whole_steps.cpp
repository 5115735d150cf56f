/*
 * Turns an integer expression into a row of steps, each holding a pointer to a routine specialised
 * for its operator, operand source and widths. The builder is called in postfix order, operands
 * before their operator, and Finish closes the row. At run time each routine works on a stack of
 * TWhole values and calls the routine of the following step, until End hands back the stack top. A
 * null pointer returned instead means that a constant no longer fits the type it was built for.
 */
#include "engine/expr/whole_steps.h"

#include <algorithm>

#include "engine/core/data_types.h"
#include "engine/expr/exp_evaluator.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// Where a step takes its right operand (a push: its value): from the stack, or from a
// column or a constant of an integer type of one of four widths.
enum TForm : int {
  kFromStack,
  kColumn16,
  kColumnWord,
  kColumn32,
  kColumn64,
  kConstant16,
  kConstantWord,
  kConstant32,
  kConstant64,
};

// Relies on the constant forms standing last in TForm.
constexpr bool IsConstantForm(int form) { return form >= kConstant16; }

// The result's type, as WriteInt64Result cuts a whole number to it.
enum TCut : int { kCut16, kCutWord, kCut32, kCut64 };

using TStep = TWholeSteps::TStep;

// Word is read unsigned and the other widths signed: the bytes FF FF give 65535 as a word and -1
// as a 16-bit integer.
template <int Form>
inline int64_t ReadValue(const uint8_t* v) {
  if constexpr (Form == kColumn16 || Form == kConstant16) return GetI16(v);
  if constexpr (Form == kColumnWord || Form == kConstantWord) return GetU16(v);
  if constexpr (Form == kColumn32 || Form == kConstant32) return GetI32(v);
  return GetI64(v);
}

// The right operand of the step; false when it is a constant whose type changed.
template <int Form>
inline bool Operand(const TStep* step, TWhole*& top, const uint8_t* const* images,
                    TWhole& value) {
  if constexpr (Form == kFromStack) {
    value = *--top;
  } else if constexpr (IsConstantForm(Form)) {
    const TExpToken& token = *step->Token;
    // The token is read anew on each run, so a changed value is picked up, but the routine was
    // chosen for one type. Another type, or storage under 8 bytes, ends the whole run with a null
    // pointer.
    if (token.DataType != step->Type || token.ValueCapacity() < 8) return false;
    value.Null = token.IsNull != 0;
    value.I = ReadValue<Form>(token.Value());
  } else {
    // A column's image starts with a flag byte, zero for null, and the value follows it. Offset
    // points at the flag.
    const uint8_t* at = images[step->Source] + step->Offset;
    value.Null = at[0] == 0;
    value.I = value.Null ? 0 : ReadValue<Form>(at + 1);
  }
  return true;
}

// The steps after this one.
inline TWhole* Next(const TStep* step, TWhole* top, const uint8_t* const* images) {
  // Steps lie next to each other in one array and each routine leads to its neighbour, so only the
  // End step appended by Finish stops the run.
  return step[1].Routine(step + 1, top, images);
}

TWhole* End(const TStep*, TWhole* top, const uint8_t* const*) { return top; }

// Keeps the low bits of the result's type: 70000 cut to 16 bits is 4464, and -1 cut to a word is
// 65535.
template <int Cut>
inline int64_t CutTo(int64_t value) {
  if constexpr (Cut == kCut16) return static_cast<int16_t>(value);
  if constexpr (Cut == kCutWord) return static_cast<uint16_t>(value);
  if constexpr (Cut == kCut32) return static_cast<int32_t>(value);
  return value;
}

template <int Form>
TWhole* Push(const TStep* step, TWhole* top, const uint8_t* const* images) {
  if (!Operand<Form>(step, top, images, *top)) return nullptr;
  return Next(step, top + 1, images);
}

template <uint8_t Code, bool Large, int Cut, int Form>
TWhole* Arithmetic(const TStep* step, TWhole* top, const uint8_t* const* images) {
  TWhole right;
  if (!Operand<Form>(step, top, images, right)) return nullptr;
  // After Operand, top stands just above the left operand, whether or not the right one came from
  // the stack. The result overwrites the left operand, so top needs no further change.
  TWhole& left = top[-1];
  int64_t value = 0;
  if (left.Null || right.Null) {
    left.Null = true;
  } else if (Large ? WrapWhole<int64_t>(Code, left.I, right.I, value)
                   : WrapWhole<int32_t>(Code, static_cast<int32_t>(left.I),
                                        static_cast<int32_t>(right.I), value)) {
    left.I = CutTo<Cut>(value);
  } else {
    left.Null = true;
  }
  return Next(step, top, images);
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
TWhole* Compare(const TStep* step, TWhole* top, const uint8_t* const* images) {
  TWhole right;
  if (!Operand<Form>(step, top, images, right)) return nullptr;
  TWhole& left = top[-1];
  // CompareWithNull settles the cases with a null operand, so a comparison yields a plain number
  // and is never null itself. The flag may be cleared only after it has been read here.
  left.I = left.Null || right.Null ? CompareWithNull(Code, left.Null, right.Null)
                                   : Meets<Code>(left.I, right.I);
  left.Null = false;
  return Next(step, top, images);
}

template <int V>
using TInt = std::integral_constant<int, V>;

// Turns a number known at run time into a template argument: next receives an object whose type
// carries the value. Nesting these helpers lets Operate choose among 4 operators, 4 cuts, 9 forms
// and 2 widths, 288 arithmetic routines, once while building instead of on each run.
template <typename Next>
TWholeSteps::TRoutine WithForm(int form, Next next) {
  switch (form) {
    case kFromStack: return next(TInt<kFromStack>{});
    case kColumn16: return next(TInt<kColumn16>{});
    case kColumnWord: return next(TInt<kColumnWord>{});
    case kColumn32: return next(TInt<kColumn32>{});
    case kColumn64: return next(TInt<kColumn64>{});
    case kConstant16: return next(TInt<kConstant16>{});
    case kConstantWord: return next(TInt<kConstantWord>{});
    case kConstant32: return next(TInt<kConstant32>{});
    default: return next(TInt<kConstant64>{});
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

// Any code other than the first three is taken as kCodeMod, so the caller must pass one of these
// four.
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

// The form of a column or constant of the integer type.
int FormOf(bool column, uint8_t type) {
  switch (type) {
    case kTypeSmallInt: return column ? kColumn16 : kConstant16;
    case kTypeWord: return column ? kColumnWord : kConstantWord;
    case kTypeInteger: return column ? kColumn32 : kConstant32;
    default: return column ? kColumn64 : kConstant64;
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
  step.Routine = WithForm(FormOf(true, type),
                          [](auto form) -> TRoutine { return &Push<decltype(form)::value>; });
  Steps_.push_back(step);
  // Pushes_ runs parallel to Steps_, one entry per step, so that Operate can tell whether the
  // latest step is a push it may absorb.
  Pushes_.push_back({true, true, type});
  const auto at = static_cast<std::size_t>(source);
  if (at >= Needs_.size()) Needs_.resize(at + 1, 0);
  // Keeps the largest number of bytes a step reads from this source's image: a 32-bit column at
  // offset 10 needs 10 + 1 flag byte + 4 = 15.
  Needs_[at] = std::max(Needs_[at], static_cast<std::size_t>(offset) + 1 +
                                        (type == kTypeLargeInt ? 8u
                                         : type == kTypeInteger ? 4u
                                                                : 2u));
  MaxDepth_ = std::max(MaxDepth_, ++Depth_);
}

void TWholeSteps::PushConstant(const TExpToken& token, uint8_t type) {
  // Only the token's address is kept, so the token has to outlive the steps.
  TStep step;
  step.Token = &token;
  step.Type = type;
  step.Routine = WithForm(FormOf(false, type),
                          [](auto form) -> TRoutine { return &Push<decltype(form)::value>; });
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
    form = FormOf(push.Column, push.Type);
  }
  // Two operands become one result. MaxDepth_ still counts an absorbed push, so the stack may be a
  // little larger than needed.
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

// Has to be the last building call: a step added later would stand behind End and not be reached.
// The stack is sized here because the greatest depth is known only now.
void TWholeSteps::Finish() {
  TStep end;
  end.Routine = &End;
  Steps_.push_back(end);
  Stack_.assign(std::max<std::size_t>(MaxDepth_, 1), TWhole{});
  Pushes_.clear();
}

}  // namespace vizara
