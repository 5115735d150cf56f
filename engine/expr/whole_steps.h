// TWholeSteps: a program of whole numbers only (columns read in place from record
// images, constants, + - * MOD and comparisons) run on bare 64-bit values. Each step is
// a routine made for its operation, the form and width of its right operand and the
// type its result is cut to, and it goes on to the next step's routine itself: a step
// costs its own arithmetic and a jump, the choices a general step makes on every record
// being made once, when it is laid out.
//
// Constants are read from their tokens by the steps that take them, on every run (a
// statement's parameters and an outer query's values change between runs); a run that
// meets a constant that no longer has the type it was laid out for stops, its result
// unset, and says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/expr/exp_token.h"

namespace vizara {

// A value of a program of whole numbers.
struct TWhole {
  int64_t I = 0;
  bool Null = false;
};

// Whole-number arithmetic in the operands' width, wrapping as the walk does; false for
// a remainder by zero (a NULL).
template <typename TSigned>
inline bool WrapWhole(uint8_t code, TSigned a, TSigned b, int64_t& value) {
  using TUnsigned = std::make_unsigned_t<TSigned>;
  const TUnsigned x = static_cast<TUnsigned>(a), y = static_cast<TUnsigned>(b);
  TUnsigned v = 0;
  switch (code) {
    case kCodeAdd: v = x + y; break;
    case kCodeSubtract: v = x - y; break;
    case kCodeMultiply: v = x * y; break;
    default:
      if (b == 0) return false;
      v = static_cast<TUnsigned>(b == -1 ? 0 : a % b);
      break;
  }
  value = static_cast<TSigned>(v);
  return true;
}

class TWholeSteps {
 public:
  TWholeSteps() = default;
  TWholeSteps(const TWholeSteps&) = delete;
  TWholeSteps& operator=(const TWholeSteps&) = delete;

  // Laid out in postfix order. A column of an integer type whose null flag lies at
  // offset in the image of source, its value after it.
  void PushColumn(uint8_t type, int32_t source, int32_t offset);
  // A constant, read from its token while it keeps this integer type.
  void PushConstant(const TExpToken& token, uint8_t type);
  // An operation on the two values on top (+ - * MOD in 64 bits when large, else in 32,
  // the result cut to resultType; or a comparison, whose result is 1 or 0 and never
  // NULL). A lone push just before it is taken in as its right operand.
  void Operate(uint8_t code, bool compare, bool large, uint8_t resultType);
  // Ends the lay-out.
  void Finish();

  // Per source, the bytes of its image the steps read (0: none).
  const std::vector<std::size_t>& Needs() const { return Needs_; }

  // Runs the steps over the sources' images (each at least Needs() bytes long): false,
  // result unset, when a constant no longer has the type it was laid out for.
  bool Run(const uint8_t* const* images, TWhole& result) {
    const TWhole* end = Steps_.front().Routine(Steps_.data(), Stack_.data(), images);
    if (end == nullptr) return false;
    result = Stack_.front();
    return true;
  }

  struct TStep;
  // A step's routine takes the top of the stack (past its last value) and runs the
  // steps from its own to the end: the top after the last, or null when a constant's
  // type changed.
  using TRoutine = TWhole* (*)(const TStep*, TWhole*, const uint8_t* const*);
  struct TStep {
    TRoutine Routine = nullptr;
    int32_t Source = 0;
    int32_t Offset = 0;
    // A constant operand, and the integer type it was laid out for.
    const TExpToken* Token = nullptr;
    uint8_t Type = 0;
  };

 private:
  // How a step was pushed, while it may still be taken in by the operation after it.
  struct TPush {
    bool Push = false;
    bool Column = false;
    uint8_t Type = 0;
  };
  std::vector<TStep> Steps_;
  std::vector<TPush> Pushes_;
  std::vector<TWhole> Stack_;
  std::vector<std::size_t> Needs_;
  std::size_t Depth_ = 0;
  std::size_t MaxDepth_ = 0;
};

}  // namespace vizara
