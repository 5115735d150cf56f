/*
 * Turns an expression tree into a postfix list of steps once, then runs that list for a record on
 * a stack of value slots. Compile puts a node's operands before the node itself and gives nodes it
 * cannot handle to EvaluateExpression as one step. A slot keeps a decoded number or a pointer into
 * the record's image, and Materialize writes it to the node's token when something has to read it
 * there, as with the root at the end. Evaluate tries shorter ways first, for a lone column and for
 * expressions of whole numbers, and falls back to the general loop when they decline. Stack_,
 * Images_, Scratch_ and the tokens are reused from record to record, so one program cannot run two
 * evaluations at the same time.
 */
#include "engine/expr/exp_program.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/convert_error.h"
#include "engine/core/data_types.h"
#include "engine/expr/exp_value.h"
#include "engine/expr/like_matcher.h"
#include "platform/byte_codec.h"

namespace vizara {

using namespace expvalue;

namespace {

// Bytes of a value of the type as the evaluator reads it; 0 for the types the program
// does not decode.
int32_t DecodedWidth(uint8_t type) {
  switch (type) {
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord: return 2;
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime: return 4;
    case kTypeLargeInt:
    case kTypeFloat:
    case kTypeTimestamp: return 8;
    // Strings land here too, which is why ReadsInPlace handles them before it asks for a width.
    default: return 0;
  }
}

// Reads a decoded type's value as the evaluator reads it from a token.
void DecodeValue(uint8_t type, const uint8_t* v, int64_t& i, double& f) {
  switch (type) {
    case kTypeBoolean:
    // Signedness matters from here on: the bytes FF FF give -1 as a SmallInt but 65535 as a Word.
    case kTypeSmallInt: i = GetI16(v); break;
    case kTypeWord: i = GetU16(v); break;
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime: i = GetI32(v); break;
    case kTypeLargeInt: i = GetI64(v); break;
    // Whatever is not listed above is read as 8 bytes of floating point, so the type must have a
    // decoded width. SetFromToken tests that; ReadColumn does not, and relies on PlaceColumn to
    // place just strings and decodable types.
    default: f = GetF64(v); break;
  }
}

// Types the quick comparisons take: numbers, dates, times and timestamps.
bool ComparesQuickly(uint8_t type) {
  return IsIntegerType(type) || type == kTypeFloat || type == kTypeDate || type == kTypeTime ||
         type == kTypeTimestamp;
}

// Types the quick arithmetic takes, as operands and as the result's type.
bool CalculatesQuickly(uint8_t type) { return IsIntegerType(type) || type == kTypeFloat; }

// A result of the node's type is written whole (a NULL clears every byte read back).
bool QuickResultType(const TExpToken& node) {
  return CalculatesQuickly(node.DataType) && node.DataSize >= DecodedWidth(node.DataType);
}

// Results that SetBoolean writes and the type reads back whole.
bool QuickConditionType(uint8_t type) {
  return type == kTypeBoolean || type == kTypeSmallInt || type == kTypeWord;
}

// A whole number as WriteInt64Result leaves it in a node of the whole-number type and
// the type reads it back.
int64_t WholeOfType(uint8_t type, int64_t value) {
  switch (type) {
    // Values out of range wrap to the low bits: 40000 becomes -25536 in a SmallInt, and -1 becomes
    // 65535 in a Word.
    case kTypeSmallInt: return static_cast<int16_t>(value);
    case kTypeWord: return static_cast<uint16_t>(value);
    case kTypeInteger: return static_cast<int32_t>(value);
    default: return value;
  }
}

double AsFloat(uint8_t type, int64_t i, double f) {
  return IsIntegerType(type) ? static_cast<double>(i) : f;
}

template <typename T>
int Three(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Whether an order of two values (below, equal to or above 0) meets the comparison.
bool OrderMeets(uint8_t code, int order) {
  switch (code) {
    case kCodeEqual: return order == 0;
    case kCodeNotEqual: return order != 0;
    case kCodeGreater: return order > 0;
    case kCodeLess: return order < 0;
    case kCodeGreaterEqual: return order >= 0;
    // Stands for less-or-equal but would accept any other code as well, so callers check that the
    // code is a comparison before they get here.
    default: return order <= 0;
  }
}

}  // namespace

// A string may have any positive size because its length is measured when it is read. Other types
// need exactly the width DecodeValue reads: an Integer field of 4 bytes passes, one of 8 does not.
bool ReadsInPlace(uint8_t type, int32_t size) {
  return type == kTypeString ? size > 0 : DecodedWidth(type) > 0 && DecodedWidth(type) == size;
}

TExpressionProgram::TExpressionProgram(TExpToken& tree, IColumnImages* images) {
  // The steps keep pointers to the tree's tokens, so the tree must outlive the program and its
  // nodes must not move.
  Compile(tree, images);
  // Sized once to the deepest point Compile found, which is why Evaluate can push slots without
  // testing for room.
  Stack_.resize(MaxDepth_);
  LoneColumn_ = Steps_.size() == 1 && Steps_.front().Op == TOp::Column;
  WholesOnly_ = !LoneColumn_ && TakesWholesOnly();
  if (WholesOnly_) LayOutWholes();
  // A text column LIKE a text constant.
  if (Steps_.size() == 3 && Steps_[0].Op == TOp::Column && Steps_[0].NodeType == kTypeString &&
      Steps_[1].Op == TOp::Constant && Steps_[2].Op == TOp::Like &&
      QuickConditionType(Steps_[2].NodeType)) {
    // TestLike addresses these three steps by index, so it depends on exactly this layout.
    Test_ = TTest::Like;
  }
}

// Replays the steps into Wholes_ in the same postfix order. It must run only after TakesWholesOnly
// has agreed, because the default branch treats whatever is not a constant or a column as an
// operation on two operands.
void TExpressionProgram::LayOutWholes() {
  for (const TStep& step : Steps_) {
    switch (step.Op) {
      case TOp::Constant: Wholes_.PushConstant(*step.Node, step.NodeType); break;
      case TOp::Column:
        Wholes_.PushColumn(step.NodeType, step.Place.Source, step.Place.Offset);
        break;
      default:
        // The third argument asks for 64-bit calculation as soon as one operand is a LargeInt, the
        // same choice IntegerArithmetic makes.
        Wholes_.Operate(step.Code, step.Quick == TQuick::IntegerCompare,
                        step.LeftType == kTypeLargeInt || step.RightType == kTypeLargeInt,
                        step.NodeType);
        break;
    }
  }
  Wholes_.Finish();
  // Needs is read after Finish and is indexed by source number, so WholeImages_ gets a place for
  // every source up to the highest, used or not.
  WholeImages_.assign(Wholes_.Needs().size(), nullptr);
  for (std::size_t source = 0; source < Wholes_.Needs().size(); ++source) {
    const std::size_t need = Wholes_.Needs()[source];
    // Sources without a need are left out, so RunWholes does not ask for their images.
    if (need > 0) WholeSources_.push_back({static_cast<int32_t>(source), need});
  }
  // A comparison at the root yields a truth, which EvaluateWholes has to store as a condition and
  // not as a number.
  if (Steps_.back().Quick == TQuick::IntegerCompare) Test_ = TTest::Wholes;
}

// Whole numbers read in place or from constants, and arithmetic (no division) and
// comparisons of them whose results are whole numbers or truths.
bool TExpressionProgram::TakesWholesOnly() const {
  // A lone value is left in its token by the slots' own way.
  if (Steps_.empty() || Steps_.back().Quick == TQuick::None) return false;
  for (const TStep& step : Steps_) {
    switch (step.Op) {
      case TOp::Constant:
      case TOp::Column:
        if (!IsIntegerType(step.NodeType)) return false;
        break;
      case TOp::Binary:
      case TOp::Compare:
        // Push has already checked the types of both operands and of the result. The result may be
        // Boolean here, so the whole-number test below must not be applied to it.
        if (step.Quick == TQuick::IntegerCompare) break;
        // Push also marks whole-number arithmetic as quick when its node is a Float. Such a node
        // is refused here, since the results in this path have to stay whole numbers.
        if (step.Quick != TQuick::IntegerArithmetic || step.Code == kCodeDivide ||
            !IsIntegerType(step.NodeType)) {
          return false;
        }
        break;
      default: return false;
    }
  }
  return true;
}

// An AND or OR counts twice, once for its test and once for its end.
std::size_t TExpressionProgram::OwnSteps() const { return Steps_.size() - Walked_; }

std::size_t TExpressionProgram::WalkedNodes() const { return Walked_; }

// stackChange is the net effect on the depth: +1 for a value, 0 for a unary operator, -1 for a
// binary one and -2 for BETWEEN, which replaces three slots with one.
void TExpressionProgram::Push(TOp op, TExpToken& node, int stackChange, TColumnPlace place) {
  TStep step;
  step.Op = op;
  step.Node = &node;
  step.Place = place;
  // The top bit is dropped for the binary and comparison rules, which use step.Code. Unary, LIKE,
  // BETWEEN and IN read the unmasked node.Code instead.
  step.Code = node.Code & 0x7F;
  step.NodeType = node.DataType;
  if (op == TOp::Binary || op == TOp::Compare) {
    // Two whole numbers are the common case: laid out for the operands' types as
    // verified, taken on without further tests while the values keep them.
    const uint8_t lt = node.Left->DataType;
    const uint8_t rt = node.Right->DataType;
    // For other operand types Quick stays None and Binary chooses the rule from the slots at run
    // time.
    if (IsIntegerType(lt) && IsIntegerType(rt)) {
      step.LeftType = lt;
      step.RightType = rt;
      // The tests rely on the numeric order of the operator codes, so renumbering them would
      // change which nodes get a quick rule.
      if (step.Code >= kCodeEqual && step.Code <= kCodeLessEqual &&
          QuickConditionType(node.DataType)) {
        step.Quick = TQuick::IntegerCompare;
      } else if (((step.Code >= kCodeAdd && step.Code <= kCodeMultiply) ||
                  step.Code == kCodeMod) &&
                 QuickResultType(node)) {
        step.Quick = TQuick::IntegerArithmetic;
      }
    }
  }
  // The cache is indexed by source number: a column of source 3 makes it at least four entries
  // long.
  if (op == TOp::Column && static_cast<std::size_t>(place.Source) >= Images_.size()) {
    Images_.resize(static_cast<std::size_t>(place.Source) + 1);
  }
  Steps_.push_back(step);
  // Calculated as a signed number because stackChange can be negative.
  Depth_ = static_cast<std::size_t>(static_cast<int64_t>(Depth_) + stackChange);
  // For a + b * c the depth goes 1, 2, 3, then 2 and 1, so three slots are reserved.
  MaxDepth_ = std::max(MaxDepth_, Depth_);
  if (op == TOp::Walk) ++Walked_;
}

// Whatever branch is taken, the steps added for a node leave exactly one more slot on the stack
// than before; the operators above it count on that. A node given to the walk takes its whole
// subtree along, so its operands get no steps of their own.
void TExpressionProgram::Compile(TExpToken& node, IColumnImages* images) {
  // A missing operand is the walk's error, raised when the walk reaches it.
  auto walk = [&] { Push(TOp::Walk, node, 1); };
  switch (node.Kind) {
    case kKindConstant:
      Push(TOp::Constant, node, 1);
      return;
    case kKindColumn: {
      TColumnPlace place;
      // Without images, or when the column has no place in one, the value comes through the walk
      // and its column callback.
      if (images != nullptr && images->PlaceColumn(node, place)) {
        Push(TOp::Column, node, 1, place);
      } else {
        walk();
      }
      return;
    }
    case kKindUnary:
      if (node.Left == nullptr) return walk();
      Compile(*node.Left, images);
      Push(TOp::Unary, node, 0);
      return;
    case kKindBinary:
    case kKindCompare: {
      if (node.Left == nullptr || node.Right == nullptr) return walk();
      const uint8_t code = node.Code & 0x7F;
      if (node.Kind == kKindBinary && (code == kCodeAnd || code == kCodeOr)) {
        Compile(*node.Left, images);
        // Takes the left truth off the stack for the case where the right operand has to be
        // evaluated and leaves its own slot there.
        Push(TOp::AndOrTest, node, -1);
        // An index and not a reference, because compiling the right operand adds steps and can
        // move the existing ones.
        const std::size_t test = Steps_.size() - 1;
        Compile(*node.Right, images);
        Push(TOp::AndOrEnd, node, 0);
        // Set once the end step is in place, so the jump passes both the right operand and the
        // end. For a AND b the steps are a, test, b, end at 0 to 3, and Jump is 4.
        Steps_[test].Jump = Steps_.size();
        return;
      }
      Compile(*node.Left, images);
      Compile(*node.Right, images);
      Push(node.Kind == kKindBinary ? TOp::Binary : TOp::Compare, node, -1);
      return;
    }
    case kKindExtendedBinary:
      switch (node.Code) {
        case kCodeLike:
        case kCodeNotLike:
          // A third argument, the escape character, gets no step: LikeMatcherOf reads it directly
          // from its token.
          if (node.GetArgument(0) == nullptr || node.GetArgument(1) == nullptr) return walk();
          Compile(*node.GetArgument(0), images);
          Compile(*node.GetArgument(1), images);
          Push(TOp::Like, node, -1);
          return;
        case kCodeBetween:
        case kCodeNotBetween:
          if (node.GetArgument(0) == nullptr || node.GetArgument(1) == nullptr ||
              node.GetArgument(2) == nullptr) {
            return walk();
          }
          Compile(*node.GetArgument(0), images);
          Compile(*node.GetArgument(1), images);
          Compile(*node.GetArgument(2), images);
          Push(TOp::Between, node, -2);
          return;
        case kCodeInList:
        case kCodeNotInList:
          // The items are the walk's: it evaluates them one by one until one matches.
          if (node.GetArgument(0) == nullptr) return walk();
          Compile(*node.GetArgument(0), images);
          Push(TOp::Extended, node, 0);
          return;
        case kCodeInSelect:
        case kCodeNotInSelect:
          // The tested value is the program's; the sub-query looks it up in its rows.
          if (node.GetArgument(0) == nullptr || node.GetArgument(1) == nullptr) return walk();
          Compile(*node.GetArgument(0), images);
          Push(TOp::InSelect, node, 0);
          return;
        default:
          return walk();
      }
    default:
      return walk();
  }
}

// ---- slots ------------------------------------------------------------------------

// A slot for the node's value, every field cleared: one store each, where clearing
// the whole slot costs a string instruction on every value.
inline void TExpressionProgram::Reset(TSlot& slot, TExpToken& node) {
  // F is not touched here, so whoever fills a Float or Timestamp slot has to store it afterwards.
  slot.Node = &node;
  slot.Field = nullptr;
  slot.I = 0;
  slot.Length = 0;
  slot.Size = 0;
  slot.Type = node.DataType;
  slot.Null = false;
  slot.Decoded = false;
  slot.InToken = false;
  slot.Condition = false;
}

inline void TExpressionProgram::SetFromToken(TSlot& slot, TExpToken& token) {
  Reset(slot, token);
  slot.Null = token.IsNull != 0;
  // The value is already where Materialize would put it, so a later call has nothing to write.
  slot.InToken = true;
  // One test against 8 bytes, the widest decoded type, covers them all. A token with a smaller
  // buffer stays undecoded and is left to the walk's operators.
  if (DecodedWidth(token.DataType) > 0 && token.ValueCapacity() >= 8) {
    DecodeValue(token.DataType, token.Value(), slot.I, slot.F);
    slot.Decoded = true;
  }
}

inline void TExpressionProgram::SetNull(TSlot& slot, TExpToken& node) {
  Reset(slot, node);
  slot.Null = true;
  // Marked as decoded so that the quick rules accept the slot and answer from Null without going
  // to the token.
  slot.Decoded = true;
}

inline void TExpressionProgram::SetCondition(TSlot& slot, TExpToken& node, bool value) {
  // For other result types SetBoolean decides what is stored, so the truth is written at once and
  // read back as that type.
  if (!QuickConditionType(node.DataType)) {
    SetBoolean(node, value);
    SetFromToken(slot, node);
    return;
  }
  Reset(slot, node);
  slot.I = value ? 1 : 0;
  slot.Decoded = true;
  // Tells Materialize to write the truth through SetBoolean and not as the number 1 or 0.
  slot.Condition = true;
}

// The value as WriteInt64Result leaves it in the node and the node's type reads it.
inline void TExpressionProgram::SetInteger(TSlot& slot, TExpToken& node, int64_t value) {
  Reset(slot, node);
  slot.Decoded = true;
  if (node.DataType == kTypeFloat) {
    slot.F = static_cast<double>(value);
  } else {
    // Wrapped right away, so that a later step sees the same number it would have read back from
    // the token.
    slot.I = WholeOfType(node.DataType, value);
  }
}

// The value as StoreFloat leaves it in the node and the node's type reads it.
void TExpressionProgram::SetFloat(TSlot& slot, TExpToken& node, double value) {
  // The tests come before Reset, so an error leaves the slot as it was.
  if (std::isnan(value)) RaiseInvalidFloatOp();
  if (std::isinf(value)) RaiseFloatOverflow();
  // The bounds are those of a 64-bit integer, with the upper one, 2^63, excluded. Converting a
  // double outside them to int64_t is undefined in C++, so this has to come before the cast below.
  if (node.DataType != kTypeFloat &&
      !(value < 9223372036854775808.0 && value >= -9223372036854775808.0)) {
    RaiseFloatOverflow();
  }
  Reset(slot, node);
  slot.Decoded = true;
  if (node.DataType == kTypeFloat) {
    slot.F = value;
    return;
  }
  // Fractions are cut toward zero, 2.9 to 2 and -2.9 to -2, and narrower types then keep the low
  // bits: 70000.7 ends as 4464 in a SmallInt.
  const int64_t whole = static_cast<int64_t>(std::trunc(value));
  switch (node.DataType) {
    case kTypeSmallInt: slot.I = static_cast<int16_t>(whole); break;
    case kTypeWord: slot.I = static_cast<uint16_t>(static_cast<int16_t>(whole)); break;
    case kTypeInteger: slot.I = static_cast<int32_t>(whole); break;
    default: slot.I = whole; break;
  }
}

// Leaves the slot's value in its node's token, as the walk would have left it there.
void TExpressionProgram::Materialize(TSlot& slot) {
  // Makes repeated calls harmless: the first one writes the token, later ones return here.
  if (slot.InToken) return;
  TExpToken& node = *slot.Node;
  slot.InToken = true;
  if (slot.Field != nullptr) {
    // A column read in place: what the column callback copies from the record.
    if (slot.Type == kTypeString) {
      // The size includes the terminator, so "abc" sets 4, and it is set before the copy so that
      // the buffer has room. A NULL text has length 0 and leaves an empty string.
      node.SetDataSize(static_cast<int32_t>(slot.Length) + 1);
      std::memcpy(node.Value(), slot.Field, slot.Length);
      node.Value()[slot.Length] = 0;
    } else {
      if (node.ValueCapacity() < slot.Size) node.SetBufferSize(slot.Size);
      if (slot.Null) {
        // A NULL field is cleared, so bytes of an earlier record do not remain in the token.
        std::memset(node.Value(), 0, static_cast<std::size_t>(slot.Size));
      } else {
        std::memcpy(node.Value(), slot.Field, static_cast<std::size_t>(slot.Size));
      }
    }
    node.IsNull = slot.Null ? 1 : 0;
    return;
  }
  if (slot.Condition) {
    SetBoolean(node, slot.I != 0);
    return;
  }
  if (slot.Null) {
    SetNullValue(node);
    return;
  }
  node.IsNull = 0;
  node.SetBufferSize(std::max(node.DataSize, 34));
  // Fetched after SetBufferSize so that the pointer belongs to the buffer now in use.
  uint8_t* out = node.Value();
  switch (slot.Type) {
    case kTypeSmallInt:
    // The cast keeps the 16 bits as they are: a Word of 65535 is written as FF FF and reads back
    // as 65535.
    case kTypeWord: PutI16(out, static_cast<int16_t>(slot.I)); break;
    case kTypeInteger: PutI32(out, static_cast<int32_t>(slot.I)); break;
    case kTypeLargeInt: PutI64(out, slot.I); break;
    // Float is what remains here. Calculated slots have a type that passed QuickResultType, and
    // columns, conditions and NULLs have returned above.
    default: PutF64(out, slot.F); break;
  }
}

// ConditionValue of the slot's token.
inline bool TExpressionProgram::ConditionOf(TSlot& slot) {
  // An undecoded value, such as a text, is judged by ConditionValue from its token, and so is one
  // whose token has a buffer under 8 bytes. The rest are tested in the slot without writing the
  // token.
  if (!slot.Decoded || (slot.InToken && slot.Node->ValueCapacity() < 8)) {
    Materialize(slot);
    return ConditionValue(*slot.Node);
  }
  switch (slot.Type) {
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime: return static_cast<int32_t>(slot.I) != 0;
    case kTypeLargeInt: return slot.I != 0;
    case kTypeFloat:
    case kTypeTimestamp: return slot.F != 0;
    default: return static_cast<int16_t>(slot.I) != 0;
  }
}

void TExpressionProgram::WalkInto(TSlot& slot, TExpToken& node, void* record,
                                  IExpressionOwner* owner, const TColumnCallback& callback,
                                  LocaleId locale) {
  EvaluateExpression(&node, record, owner, callback, locale);
  SetFromToken(slot, node);
}

inline void TExpressionProgram::ReadColumn(TSlot& slot, const TStep& step, IColumnImages* images,
                                    void* record, IExpressionOwner* owner,
                                    const TColumnCallback& callback, LocaleId locale) {
  TExpToken& node = *step.Node;
  const TColumnPlace& place = step.Place;
  const std::size_t source = static_cast<std::size_t>(place.Source);
  // A source's row stays where it is while one record is evaluated.
  if (!Images_[source].Read) {
    Images_[source].Image = images != nullptr ? images->SourceImage(place.Source) : TRecordImage{};
    Images_[source].Read = true;
  }
  const TRecordImage& image = Images_[source].Image;
  // A placed column is one flag byte at Offset followed by Size bytes of value. With offset 10 and
  // size 4 the image must hold at least 15 bytes; a shorter or absent image sends the column to
  // the walk.
  if (image.Data == nullptr ||
      static_cast<std::size_t>(place.Offset) + 1 + static_cast<std::size_t>(place.Size) >
          image.Size) {
    WalkInto(slot, node, record, owner, callback, locale);
    return;
  }
  const uint8_t* at = image.Data + place.Offset;
  Reset(slot, node);
  // A flag byte of 0 means NULL.
  slot.Null = at[0] == 0;
  // This points into the record's image and copies nothing, so it is valid only as long as the row
  // stays in place. That is why a result must be in its token before Evaluate returns.
  slot.Field = at + 1;
  slot.Size = place.Size;
  if (node.DataType == kTypeString) {
    // The search stops at the field's size, because a text that fills the field has no terminator:
    // "hello" in a field of 5 gives length 5.
    slot.Length = slot.Null ? 0
                            : static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(at + 1),
                                                            static_cast<std::size_t>(place.Size)));
  } else {
    slot.Decoded = true;
    if (!slot.Null) DecodeValue(node.DataType, at + 1, slot.I, slot.F);
  }
}

// ---- quick rules ------------------------------------------------------------------

bool TExpressionProgram::PairComparesQuickly(const TSlot& left, const TSlot& right) {
  return left.Decoded && right.Decoded && ComparesQuickly(left.Type) &&
         ComparesQuickly(right.Type);
}

bool TExpressionProgram::QuickCompare(uint8_t code, const TSlot& left, const TSlot& right) {
  // NULLs are settled first, since the numbers in a NULL slot carry no meaning.
  if (left.Null || right.Null) return CompareWithNull(code, left.Null, right.Null);
  const uint8_t lt = left.Type;
  const uint8_t rt = right.Type;
  const bool li = IsIntegerType(lt);
  const bool ri = IsIntegerType(rt);
  int order = 0;
  // Pairs of the same kind are compared as integers, which keeps two LargeInts exact where doubles
  // could make neighbours equal.
  if ((li && ri) || (lt == kTypeDate && rt == kTypeDate) || (lt == kTypeTime && rt == kTypeTime)) {
    order = Three(left.I, right.I);
  } else if (lt == kTypeDate && rt == kTypeTimestamp) {
    // A date is brought to the timestamp's scale of milliseconds before the two are compared.
    order = Three(DateToMSecs(static_cast<int32_t>(left.I)), right.F);
  } else if (lt == kTypeTimestamp && rt == kTypeDate) {
    order = Three(left.F, DateToMSecs(static_cast<int32_t>(right.I)));
  } else if (lt == kTypeTimestamp && rt == kTypeTimestamp) {
    order = Three(left.F, right.F);
  } else if ((li || lt == kTypeFloat) && (ri || rt == kTypeFloat)) {
    order = Three(AsFloat(lt, left.I, left.F), AsFloat(rt, right.I, right.F));
  } else {
    // A pair without a rule is only unequal.
    return code == kCodeNotEqual;
  }
  return OrderMeets(code, order);
}

// Arithmetic's rules for two numbers; the result replaces the left operand.
bool TExpressionProgram::QuickArithmetic(uint8_t code, TExpToken& node, TSlot& left,
                                         const TSlot& right) {
  // A refusal comes before either slot is changed, so Binary can still hand both operands to the
  // walk's operator.
  if (!left.Decoded || !right.Decoded || !CalculatesQuickly(left.Type) ||
      !CalculatesQuickly(right.Type) || !QuickResultType(node)) {
    return false;
  }
  if (left.Null || right.Null) {
    SetNull(left, node);
    return true;
  }
  const uint8_t lt = left.Type;
  const uint8_t rt = right.Type;
  // Two whole numbers do not go through doubles, except for division, so large values keep all
  // their digits.
  if (IsIntegerType(lt) && IsIntegerType(rt)) {
    IntegerArithmetic(code, node, left, right);
    return true;
  }
  const double a = AsFloat(lt, left.I, left.F);
  const double b = AsFloat(rt, right.I, right.F);
  switch (code) {
    case kCodeAdd: SetFloat(left, node, a + b); return true;
    case kCodeSubtract: SetFloat(left, node, a - b); return true;
    case kCodeMultiply: SetFloat(left, node, a * b); return true;
    case kCodeDivide:
      // Division by zero gives NULL and raises no error.
      if (b == 0) {
        SetNull(left, node);
      } else {
        SetFloat(left, node, a / b);
      }
      return true;
    // Of the codes Binary lets through, only the modulo is left here, and it gives NULL once a
    // Float takes part.
    default: SetNull(left, node); return true;
  }
}

bool TExpressionProgram::WholeArithmetic(uint8_t code, bool large, int64_t a, int64_t b,
                                         int64_t& value) {
  // The operands' types decide the width, not the result's: two Integers are calculated in 32 bits
  // even when the node is a LargeInt. A false return makes the caller store NULL.
  if (large) return WrapWhole<int64_t>(code, a, b, value);
  return WrapWhole<int32_t>(code, static_cast<int32_t>(a), static_cast<int32_t>(b), value);
}

inline bool TExpressionProgram::WholeCompare(uint8_t code, int64_t a, int64_t b) {
  const int order = Three(a, b);
  return OrderMeets(code, order);
}

// Two whole numbers, neither NULL.
inline void TExpressionProgram::IntegerArithmetic(uint8_t code, TExpToken& node, TSlot& left,
                                                  const TSlot& right) {
  const int64_t a = left.I;
  const int64_t b = right.I;
  // Division is done in doubles and then fitted to the node: 7 / 2 is 3.5 in a Float node and 3 in
  // an Integer node.
  if (code == kCodeDivide) {
    if (b == 0) {
      SetNull(left, node);
    } else {
      SetFloat(left, node, static_cast<double>(a) / static_cast<double>(b));
    }
    return;
  }
  int64_t value = 0;
  if (WholeArithmetic(code, left.Type == kTypeLargeInt || right.Type == kTypeLargeInt, a, b,
                      value)) {
    SetInteger(left, node, value);
  } else {
    SetNull(left, node);
  }
}

bool TExpressionProgram::QuickLike(TExpToken& node, TSlot& value, TSlot& pattern,
                                   LocaleId locale, bool& match) {
  // False means the rule does not apply and the caller must use the general operator; the outcome
  // of the comparison itself is in match.
  if (value.Type != kTypeString || pattern.Type != kTypeString) return false;
  match = false;
  // A NULL on either side is no match, which the callers turn into true for NOT LIKE.
  if (value.Null || pattern.Null) return true;
  // LikeMatcherOf reads the pattern from its token, so it has to be written there first.
  Materialize(pattern);
  const TLikeMatcher& matcher = LikeMatcherOf(node, *pattern.Node, locale);
  if (value.InToken) {
    // The matcher reads up to the terminator, which a text that fills its buffer lacks.
    const TExpToken& token = *value.Node;
    const std::size_t length = TextLength(token);
    if (length < static_cast<std::size_t>(token.ValueCapacity())) {
      match = matcher.Matches(TextOf(token), length);
    } else {
      const TextView text(token);
      match = matcher.Matches(text.c_str(), text.size());
    }
    return true;
  }
  // The text is still in the record's image and is matched there, without filling the column's
  // token.
  match = MatchesField(matcher, value.Field, value.Length, static_cast<std::size_t>(value.Size));
  return true;
}

const TLikeMatcher& TExpressionProgram::LikeMatcherOf(TExpToken& node, const TExpToken& pattern,
                                                      LocaleId locale) {
  // Stays 0 when the node has no escape argument or that argument has an empty buffer.
  char escape = 0;
  if (const TExpToken* e = node.GetArgument(2); e != nullptr && e->ValueCapacity() > 0) {
    escape = static_cast<char>(e->Value()[0]);
  }
  // The matcher made for the last record serves while pattern, escape and locale stay.
  if (node.LikeMatcher != nullptr &&
      node.LikeMatcher->PreparedForBuffer(locale, TextOf(pattern),
                                          static_cast<std::size_t>(pattern.ValueCapacity()),
                                          escape)) {
    return *node.LikeMatcher;
  }
  return PreparedLikeMatcher(node, locale, std::string_view(TextOf(pattern), TextLength(pattern)),
                             escape);
}

bool TExpressionProgram::MatchesField(const TLikeMatcher& matcher, const uint8_t* field,
                                      std::size_t length, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(field);
  // The matcher needs a terminator after the text. "abc" in a field of 10 has one and is read in
  // place; ten characters in the same field are copied to Scratch_, which the next such call
  // overwrites.
  if (length >= size) {
    // A text that fills its field has no terminator there.
    Scratch_.assign(text, length);
    text = Scratch_.c_str();
  }
  return matcher.Matches(text, length);
}

// QuickLike of the placed column and the constant, read straight from the image and
// the pattern's token.
bool TExpressionProgram::TestLike(IColumnImages* images, LocaleId locale, bool& truth) {
  const TStep& column = Steps_[0];
  TExpToken& pattern = *Steps_[1].Node;
  TExpToken& node = *Steps_[2].Node;
  // The constructor did not look at the constant's type, so it is tested here; on false the caller
  // has to evaluate the expression another way.
  if (pattern.DataType != kTypeString) return false;
  const TColumnPlace& place = column.Place;
  const TRecordImage image = images != nullptr ? images->SourceImage(place.Source) : TRecordImage{};
  const auto size = static_cast<std::size_t>(place.Size);
  if (image.Data == nullptr || static_cast<std::size_t>(place.Offset) + 1 + size > image.Size) {
    return false;
  }
  const uint8_t* at = image.Data + place.Offset;
  bool match = false;
  // With a NULL column or pattern match stays false and no matcher is prepared.
  if (at[0] != 0 && pattern.IsNull == 0) {
    const std::size_t length = strnlen(reinterpret_cast<const char*>(at + 1), size);
    match = MatchesField(LikeMatcherOf(node, pattern, locale), at + 1, length, size);
  }
  truth = node.Code == kCodeLike ? match : !match;
  return true;
}

// ---- evaluation -------------------------------------------------------------------

// As ReadColumn and Materialize leave the column's token, without the slot between them.
bool TExpressionProgram::CopyLoneColumn(IColumnImages* images) {
  const TStep& step = Steps_.front();
  const TColumnPlace& place = step.Place;
  const TRecordImage image = images != nullptr ? images->SourceImage(place.Source) : TRecordImage{};
  const auto size = static_cast<std::size_t>(place.Size);
  // The same bounds as in ReadColumn, tested before the token is touched, so that the caller can
  // still read the column another way.
  if (image.Data == nullptr || static_cast<std::size_t>(place.Offset) + 1 + size > image.Size) {
    return false;
  }
  TExpToken& node = *step.Node;
  const uint8_t* at = image.Data + place.Offset;
  const bool null = at[0] == 0;
  if (node.DataType == kTypeString) {
    const std::size_t length =
        null ? 0 : strnlen(reinterpret_cast<const char*>(at + 1), size);
    node.SetDataSize(static_cast<int32_t>(length) + 1);
    std::memcpy(node.Value(), at + 1, length);
    node.Value()[length] = 0;
  } else {
    if (node.ValueCapacity() < place.Size) node.SetBufferSize(place.Size);
    if (null) {
      std::memset(node.Value(), 0, size);
    } else {
      std::memcpy(node.Value(), at + 1, size);
    }
  }
  node.IsNull = null ? 1 : 0;
  return true;
}

bool TExpressionProgram::RunWholes(IColumnImages* images, TWhole& result) {
  // Each source's image is taken and measured once for all the columns read from it.
  for (const TWholeSource& source : WholeSources_) {
    const TRecordImage image =
        images != nullptr ? images->SourceImage(source.Source) : TRecordImage{};
    // Need covers the columns laid out for this source, so this one test replaces a bounds test
    // per column. A source that falls short makes the whole run decline.
    if (image.Data == nullptr || source.Need > image.Size) return false;
    // Stored anew on each run, because the row may lie elsewhere for the next record.
    WholeImages_[static_cast<std::size_t>(source.Source)] = image.Data;
  }
  return Wholes_.Run(WholeImages_.data(), result);
}

bool TExpressionProgram::EvaluateWholes(IColumnImages* images) {
  TWhole result;
  // Nothing has been written to the slots or tokens yet, so Evaluate can go on with the general
  // loop.
  if (!RunWholes(images, result)) return false;
  // The root's value goes into its token as the slots leave it there.
  const TStep& last = Steps_.back();
  // The first slot is borrowed just to carry the result through the same setters and Materialize,
  // which keeps the token identical to what the general loop leaves.
  TSlot& root = Stack_.front();
  if (Test_ == TTest::Wholes) {
    SetCondition(root, *last.Node, result.I != 0);
  } else if (result.Null) {
    SetNull(root, *last.Node);
  } else {
    SetInteger(root, *last.Node, result.I);
  }
  Materialize(root);
  return true;
}

void TExpressionProgram::Evaluate(IColumnImages* images, void* record, IExpressionOwner* owner,
                                  const TColumnCallback& callback, LocaleId locale) {
  // The short ways come first; when one declines, for example because an image is missing, the
  // steps below still give the result.
  if (ReadLoneColumn(images)) return;
  if (WholesOnly_ && EvaluateWholes(images)) return;
  // Without this, ReadColumn would go on using the image pointers of the previous record.
  for (TImageCache& cache : Images_) cache.Read = false;
  TSlot* const stack = Stack_.data();
  std::size_t top = 0;
  const std::size_t count = Steps_.size();
  for (std::size_t at = 0; at < count; ++at) {
    const TStep& step = Steps_[at];
    TExpToken& node = *step.Node;
    switch (step.Op) {
      case TOp::Constant:
        SetFromToken(stack[top++], node);
        break;
      case TOp::Column:
        ReadColumn(stack[top++], step, images, record, owner, callback, locale);
        break;
      case TOp::Walk:
        WalkInto(stack[top++], node, record, owner, callback, locale);
        break;
      case TOp::Unary:
        Unary(node, stack[top - 1]);
        break;
      case TOp::Binary:
      case TOp::Compare: {
        TSlot& left = stack[top - 2];
        TSlot& right = stack[top - 1];
        // The right slot is off the stack but stays readable until the next push, and the result
        // takes the left slot's place.
        --top;
        // Two whole numbers of the types the node was laid out for.
        if (step.Quick != TQuick::None && left.Type == step.LeftType &&
            right.Type == step.RightType && left.Decoded && right.Decoded) {
          if (step.Quick == TQuick::IntegerCompare) {
            if (left.Null || right.Null) {
              // QuickCompare is called here for its NULL rule, since WholeCompare looks at the
              // numbers alone.
              SetCondition(left, node, QuickCompare(step.Code, left, right));
            } else {
              SetCondition(left, node, WholeCompare(step.Code, left.I, right.I));
            }
          } else if (left.Null || right.Null) {
            SetNull(left, node);
          } else {
            IntegerArithmetic(step.Code, node, left, right);
          }
          break;
        }
        // Reached when the node has no quick rule, or when an operand came out with another type
        // than at compile time or undecoded.
        Binary(step, node, left, right, locale);
        break;
      }
      case TOp::AndOrTest: {
        const bool value = ConditionOf(stack[top - 1]);
        const bool isAnd = step.Code == kCodeAnd;
        // The left operand settles the result when it is false under AND or true under OR.
        if (isAnd != value) {
          // The right operand is not evaluated.
          SetCondition(stack[top - 1], node, value);
          // One less than the target, because the loop adds one: with Jump 4, at becomes 3 and the
          // next step run is 4.
          at = step.Jump - 1;
        } else {
          // The left truth no longer matters, so it is dropped and the right operand takes its
          // slot.
          --top;
        }
        break;
      }
      case TOp::AndOrEnd: {
        TSlot& right = stack[top - 1];
        // The left operand did not settle the result, so it equals the right operand's truth,
        // stored in the type of the AND or OR node.
        SetCondition(right, node, ConditionOf(right));
        break;
      }
      case TOp::Like: {
        TSlot& value = stack[top - 2];
        TSlot& pattern = stack[top - 1];
        --top;
        bool match = false;
        if (QuickConditionType(node.DataType) && QuickLike(node, value, pattern, locale, match)) {
          SetCondition(value, node, node.Code == kCodeLike ? match : !match);
          break;
        }
        // ApplyExtendedOperator receives the node and not the slots, so the operands must be in
        // their tokens.
        Materialize(value);
        Materialize(pattern);
        // Clears a NULL mark that the previous record may have left on the node.
        node.IsNull = 0;
        ApplyExtendedOperator(node, record, owner, callback, locale);
        SetFromToken(value, node);
        break;
      }
      case TOp::Between: {
        TSlot& value = stack[top - 3];
        TSlot& low = stack[top - 2];
        TSlot& high = stack[top - 1];
        top -= 2;
        if (QuickConditionType(node.DataType) && PairComparesQuickly(value, low) &&
            PairComparesQuickly(value, high)) {
          // Both bounds belong to the range: 5 BETWEEN 5 AND 9 is true. NOT BETWEEN is the plain
          // opposite of this result.
          const bool inside = QuickCompare(kCodeGreaterEqual, value, low) &&
                              QuickCompare(kCodeLessEqual, value, high);
          SetCondition(value, node, node.Code == kCodeBetween ? inside : !inside);
          break;
        }
        Materialize(value);
        Materialize(low);
        Materialize(high);
        node.IsNull = 0;
        ApplyExtendedOperator(node, record, owner, callback, locale);
        SetFromToken(value, node);
        break;
      }
      case TOp::Extended: {
        TSlot& value = stack[top - 1];
        Materialize(value);
        node.IsNull = 0;
        ApplyExtendedOperator(node, record, owner, callback, locale);
        SetFromToken(value, node);
        break;
      }
      case TOp::InSelect: {
        TSlot& value = stack[top - 1];
        // The sub-query reads the tested value from its token.
        Materialize(value);
        const TExpToken& query = *node.GetArgument(1);
        ISubQueryFilter* subQuery =
            query.Owner != nullptr ? query.Owner->AsSubQueryFilter() : nullptr;
        // Without a sub-query filter as owner the node goes to the general operator.
        if (subQuery == nullptr) {
          node.IsNull = 0;
          ApplyExtendedOperator(node, record, owner, callback, locale);
          SetFromToken(value, node);
          break;
        }
        // The filter has to be applied before the count is taken: rows left after it mean that the
        // value was found.
        subQuery->FilterSubQuery(node);
        const bool found = subQuery->GetRecordCount() > 0;
        node.IsNull = 0;
        SetCondition(value, node, node.Code == kCodeInSelect ? found : !found);
        break;
      }
    }
  }
  // The root's slot is the one left on the stack, and callers find the result in its token.
  if (top > 0) Materialize(stack[top - 1]);
}

void TExpressionProgram::Unary(TExpToken& node, TSlot& operand) {
  if (node.Code == kCodeNot) {
    SetCondition(operand, node, !ConditionOf(operand));
    return;
  }
  // The operand must already have the node's type, since the cases below calculate in that width;
  // other combinations go to ApplyUnaryOperator.
  if ((node.Code == kCodeNegate || node.Code == kCodePlusSign) && operand.Decoded &&
      operand.Type == node.DataType && QuickResultType(node)) {
    if (operand.Null) {
      SetNull(operand, node);
      return;
    }
    const bool negate = node.Code == kCodeNegate;
    switch (node.DataType) {
      case kTypeSmallInt:
      case kTypeWord: {
        // Negated as unsigned, where wrapping is defined: -32768 has no positive counterpart in 16
        // bits and comes out as -32768 again. The wider types below work the same way.
        const uint16_t x = static_cast<uint16_t>(operand.I);
        SetInteger(operand, node, static_cast<int16_t>(negate ? 0u - x : x));
        return;
      }
      case kTypeInteger: {
        const uint32_t x = static_cast<uint32_t>(operand.I);
        SetInteger(operand, node, static_cast<int32_t>(negate ? 0u - x : x));
        return;
      }
      case kTypeLargeInt: {
        const uint64_t x = static_cast<uint64_t>(operand.I);
        SetInteger(operand, node, static_cast<int64_t>(negate ? 0u - x : x));
        return;
      }
      default: {
        // Copied first because SetInteger resets the slot and stores 0 in F; the real result is
        // put in afterwards.
        const double x = operand.F;
        SetInteger(operand, node, 0);
        operand.F = negate ? -x : x;
        return;
      }
    }
  }
  Materialize(operand);
  node.IsNull = 0;
  ApplyUnaryOperator(node.Code, *operand.Node, node);
  SetFromToken(operand, node);
}

// A binary or prepared comparison node by the rules above, else by the walk's step.
void TExpressionProgram::Binary(const TStep& step, TExpToken& node, TSlot& left, TSlot& right,
                                LocaleId locale) {
  const uint8_t code = step.Code;
  // A prepared comparison of a text takes the walk's own step.
  const bool quick = !(step.Op == TOp::Compare && IsTextType(left.Type));
  // Comparisons are tried before arithmetic, and both need decoded operands. Texts and other pairs
  // fall through to the walk's operators below.
  if (quick && code >= kCodeEqual && code <= kCodeLessEqual &&
      QuickConditionType(node.DataType) && PairComparesQuickly(left, right)) {
    SetCondition(left, node, QuickCompare(code, left, right));
    return;
  }
  if (quick && ((code >= kCodeAdd && code <= kCodeDivide) || code == kCodeMod) &&
      QuickArithmetic(code, node, left, right)) {
    return;
  }
  // The Apply functions read their operands from the tokens, so both slots are written out before
  // the call.
  Materialize(left);
  Materialize(right);
  node.IsNull = 0;
  if (step.Op == TOp::Binary) {
    ApplyBinaryNode(node, *left.Node, *right.Node, locale);
  } else {
    ApplyCompareNode(node, *left.Node, *right.Node, locale);
  }
  // The result is read back into the left slot, where the next step expects it.
  SetFromToken(left, node);
}

}  // namespace vizara
