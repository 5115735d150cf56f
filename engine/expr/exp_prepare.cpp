/*
 * Builds from an expression tree a second tree that is cheaper to evaluate for record after
 * record, and supplies the tests and rewrites that work on whole trees. Preparer walks the tree by
 * token kind: each handler copies its node, fills in prepared children and then points their
 * Parent at the copy. Sub-trees that read no column pass through Fold to EvaluateToConstant, which
 * evaluates them without a record and adopts the type they are compared with when the value
 * survives the conversion. Comparisons with trailing wildcards and simple LIKE patterns become
 * kKindCompare tokens that carry a prefix length. The Contains tests share one Search walk and
 * differ in what they match and where they stop descending.
 */
#include "engine/expr/exp_prepare.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/convert_error.h"
#include "engine/core/data_types.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_value.h"
#include "engine/expr/exp_verifier.h"
#include "platform/byte_codec.h"

namespace vizara {

using namespace expvalue;

namespace {

// Relies on the aggregate codes forming one unbroken range from kCodeSum to kCodeStdDev; a code
// placed between them counts as an aggregate everywhere below.
bool IsAggregateCode(uint8_t code) { return code >= kCodeSum && code <= kCodeStdDev; }

// A new token made from T with its operands and arguments left empty.
std::unique_ptr<TExpToken> NodeCopy(const TExpToken& t) {
  auto copy = std::make_unique<TExpToken>();
  copy->Assign(t);
  return copy;
}

// Booleans are two-byte values holding a 16-bit integer, the same form in which EvaluateToConstant
// reads its verdict. The size is set before the value is written through Value().
std::unique_ptr<TExpToken> TrueConstant() {
  auto token = std::make_unique<TExpToken>();
  token->Kind = kKindConstant;
  token->Text = "TRUE";
  token->DataType = kTypeBoolean;
  token->SubType = 0;
  token->SetDataSize(2);
  PutI16(token->Value(), 1);
  token->IsNull = 0;
  return token;
}

void SetParent(std::unique_ptr<TExpToken>& child, TExpToken* parent) {
  if (child) child->Parent = parent;
}

// The comparison becomes TRUE = TRUE (always) or TRUE <> TRUE (never).
void MakeTrueComparison(TExpToken& copy) {
  // Code is left alone, and it alone decides the outcome: kCodeEqual gives TRUE = TRUE,
  // kCodeNotEqual gives TRUE <> TRUE. Assigning Left and Right frees the former operands, so a
  // caller must not use pointers to them afterwards.
  copy.Kind = kKindBinary;
  copy.Left = TrueConstant();
  copy.Right = TrueConstant();
  copy.CompareLength = 0;
  copy.Left->Parent = &copy;
  copy.Right->Parent = &copy;
}

// Length must not exceed the present text. The extra byte holds the terminating zero: cutting
// 'Sm*' to 2 sets a size of 3 and overwrites the star at index 2.
void CutText(TExpToken& constant, std::size_t length) {
  constant.SetDataSize(static_cast<int32_t>(length + 1));
  constant.Value()[length] = 0;
}

class Preparer {
 public:
  Preparer(IExpressionOwner* owner, const TColumnCallback& callback, LocaleId locale, bool ci,
           bool np)
      : Owner_(owner), Callback_(callback), Locale_(locale), CI_(ci), NP_(np) {}

  // The given tree is the caller's to give away: list items move out of it.
  bool Consume_ = false;

  // The comparison codes form one range from kCodeEqual to kCodeLessEqual; every other binary
  // operator goes to Binary. A function or binary token handed in directly keeps its node even
  // when it reads no column, and only its parts are folded; it is folded as a whole when it is
  // reached through Operand or Compared.
  std::unique_ptr<TExpToken> Prepare(const TExpToken* t) {
    if (t == nullptr) return nullptr;
    switch (t->Kind) {
      case kKindUnary: return Unary(*t);
      case kKindBinary:
        if (t->Code >= kCodeEqual && t->Code <= kCodeLessEqual) return Comparison(*t);
        return Binary(*t);
      case kKindCompare: return Prepared(*t);
      case kKindExtendedBinary: return Extended(*t);
      case kKindColumn:
      case kKindConstant: return NodeCopy(*t);
      case kKindFunction: return Function(*t);
      default: return nullptr;
    }
  }

 private:
  std::unique_ptr<TExpToken> Fold(const TExpToken& reference, const TExpToken& source) {
    std::unique_ptr<TExpToken> constant;
    if (source.Kind == kKindConstant) {
      // The evaluation leaves a constant as it is: it needs no working copy (an IN
      // list's items are all such).
      constant = EvaluateToConstant(reference, const_cast<TExpToken&>(source), nullptr, Owner_,
                                    Callback_, Locale_);
    } else {
      // Evaluation stores its result in the token it is given, so a sub-tree is evaluated on a
      // copy to leave the caller's tree unchanged. The null record is enough because the callers
      // fold only what reads no column.
      std::unique_ptr<TExpToken> work = CopyExpression(&source);
      constant = EvaluateToConstant(reference, *work, nullptr, Owner_, Callback_, Locale_);
    }
    // This still points into the given tree. Handlers that hang the constant under a copied node
    // replace it through SetParent; a constant that becomes the root of the result keeps it.
    constant->Parent = source.Parent;
    return constant;
  }

  // Item i of a list in a tree being given away, when it is a constant that folding
  // against `against` would copy unchanged: a number of the tested value's type. It
  // leaves the tree as the fold's copy would be made, its value and text kept and
  // every other field at its default; null for every other item.
  static std::unique_ptr<TExpToken> TakeConstant(TExpToken& list, std::size_t i,
                                                 const TExpToken* against) {
    const TExpToken* item = list.GetArgument(i);
    // With equal types EvaluateToConstant returns straight after copying value and text, so moving
    // the token gives the same result. An integer item tested against a column of that same
    // integer type moves; against a float column it must go through the conversion and is refused
    // here.
    if (item == nullptr || against == nullptr || item->Kind != kKindConstant ||
        item->Left != nullptr || item->Right != nullptr || !item->Arguments.empty() ||
        item->DataType == kTypeString || item->DataType == kTypeUnknown ||
        item->DataType != against->DataType ||
        item->ValueCapacity() < TExpToken::kMinBufferSize) {
      return nullptr;
    }
    // Leaves a null slot in the given list. The tested value is argument 0 and the caller starts
    // at 1, so the value stays in place for the items that follow. Parent is set later by the loop
    // at the end of Extended.
    std::unique_ptr<TExpToken> token = std::move(list.Arguments[i]);
    token->Code = kCodeNone;
    token->OptimizeLevel = 0;
    token->EstimatedCount = 0;
    token->EstimatedCost = 0;
    token->TreeDepth = 0;
    token->Name.clear();
    token->FieldNumber = 0;
    token->TableName.clear();
    token->SourceTable = nullptr;
    token->Owner = nullptr;
    token->Functions = nullptr;
    token->CompareLength = 0;
    token->NoCase = 0;
    token->Reserved = 0;
    token->Line = 0;
    token->Column = 0;
    token->LeftOffset = 0;
    token->RightOffset = 0;
    token->ArgumentsOffset = 0;
    token->WritePosition = 0;
    token->ReadPosition = 0;
    token->Height = 1;
    return token;
  }

  // An operand: prepared when it reads a column, else folded against itself.
  std::unique_ptr<TExpToken> Operand(const TExpToken* t) {
    // For Price * (2 + 3), Binary keeps the multiplication, the left operand is prepared because
    // it reads a column, and the right one is evaluated once and becomes the constant 5.
    if (t == nullptr) return nullptr;
    return ContainsColumn(t) ? Prepare(t) : Fold(*t, *t);
  }

  // An operand compared with `against`: folded to its type when column-free.
  std::unique_ptr<TExpToken> Compared(const TExpToken* t, const TExpToken* against) {
    if (t == nullptr) return nullptr;
    // Without a token to compare with there is no type to convert to, so the operand is only
    // prepared.
    if (ContainsColumn(t) || against == nullptr) return Prepare(t);
    return Fold(*against, *t);
  }

  std::unique_ptr<TExpToken> Unary(const TExpToken& t) {
    // An operator over a column-free operand is evaluated together with it, so a negated literal
    // becomes one constant instead of a node over a constant.
    if (!ContainsColumn(t.Left.get())) return Fold(t, t);
    auto copy = NodeCopy(t);
    copy->Left = Prepare(t.Left.get());
    SetParent(copy->Left, copy.get());
    return copy;
  }

  std::unique_ptr<TExpToken> Binary(const TExpToken& t) {
    auto copy = NodeCopy(t);
    copy->Left = Operand(t.Left.get());
    copy->Right = Operand(t.Right.get());
    SetParent(copy->Left, copy.get());
    SetParent(copy->Right, copy.get());
    return copy;
  }

  static bool SameCaseFunction(const TExpToken* column, const TExpToken* other) {
    // The first operand must apply a case function to a column, while the other may apply it to
    // something else. The codes must agree: two different case functions do not make the
    // comparison ignore case.
    return column != nullptr && other != nullptr && IsCaseFunctionOfColumn(*column) &&
           IsCaseFunctionToken(*other) && column->Code == other->Code;
  }

  std::unique_ptr<TExpToken> Comparison(const TExpToken& t) {
    auto copy = NodeCopy(t);
    if (SameCaseFunction(t.Left.get(), t.Right.get())) copy->NoCase = 1;
    copy->Left = Prepare(t.Left.get());
    // The type comes from the left operand of the given tree, not from its prepared copy. The left
    // side itself is prepared and not converted to the type of the right.
    copy->Right = Compared(t.Right.get(), t.Left.get());
    SetParent(copy->Left, copy.get());
    SetParent(copy->Right, copy.get());
    TExpToken* right = copy->Right.get();
    // Only equality and inequality with a string constant give the star a meaning; for the
    // ordering operators it remains an ordinary character. The test runs on the prepared right
    // side, so a column-free expression that yields a string is treated like a literal.
    if (right != nullptr && right->Kind == kKindConstant && right->DataType == kTypeString &&
        (t.Code == kCodeEqual || t.Code == kCodeNotEqual)) {
      std::string text = TextString(*right);
      const bool wildcard = MatchTrailingWildcard(text.c_str(), '*', 0);
      if (wildcard || CI_) {
        copy->Kind = kKindCompare;
        copy->NoCase = CI_ ? 1 : 0;
      }
      // For Name = 'Sm**' the loop takes n from 4 to 2, CompareLength becomes 2 and the constant
      // is cut to 'Sm'. A text of stars alone ends at n = 0 and the comparison no longer depends
      // on the column. With NP_ set the stars stay in the constant and no prefix length is used.
      if (wildcard && !NP_) {
        std::size_t n = text.size();
        while (n > 0 && text[n - 1] == '*') --n;
        if (n == 0) {
          // Frees the token that right points to; nothing below may read it.
          MakeTrueComparison(*copy);
        } else {
          copy->CompareLength = static_cast<int32_t>(n);
          CutText(*right, n);
        }
      } else {
        copy->CompareLength = 0;
      }
    }
    return copy;
  }

  // A comparison prepared before: its operands are prepared again, its partial
  // length, case flag and constant stay as they are.
  std::unique_ptr<TExpToken> Prepared(const TExpToken& t) {
    auto copy = NodeCopy(t);
    copy->Left = Prepare(t.Left.get());
    // A constant already cut to its prefix is copied and not examined for wildcards again, so
    // preparing a prepared tree keeps the same prefix and length.
    copy->Right = ContainsColumn(t.Right.get()) ? Prepare(t.Right.get()) : CopyExpression(t.Right.get());
    SetParent(copy->Left, copy.get());
    SetParent(copy->Right, copy.get());
    return copy;
  }

  // The literal prefix of a LIKE pattern whose only wildcards are the trailing run of
  // "%", with every escape removed; false when the pattern cannot be used so.
  static bool LikePrefix(const std::string& pattern, char escape, std::string& prefix) {
    if (!MatchTrailingWildcard(pattern.c_str(), '%', escape)) return false;
    // Even an escaped underscore rules the pattern out. That costs only the shortcut, since the
    // caller then keeps the LIKE as an ordinary extended token.
    if (pattern.find('_') != std::string::npos) return false;
    if (escape == '%' || escape == '_') return false;
    std::size_t end = pattern.size();
    // A percent sign right after the escape is literal and ends the run. With escape '!' and
    // pattern '10!%%', end goes from 5 to 4 and stops there; the copy below then drops the '!' and
    // yields the prefix '10%'.
    while (end > 0 && pattern[end - 1] == '%') {
      if (escape != 0 && end >= 2 && pattern[end - 2] == escape) break;
      --end;
    }
    prefix.clear();
    for (std::size_t i = 0; i < end; ++i) {
      if (escape != 0 && pattern[i] == escape && i + 1 < end) ++i;
      prefix += pattern[i];
    }
    return true;
  }

  std::unique_ptr<TExpToken> Extended(const TExpToken& t) {
    auto copy = NodeCopy(t);
    copy->Arguments.clear();
    const TExpToken* value = t.GetArgument(0);
    switch (t.Code) {
      case kCodeLike:
      case kCodeNotLike: {
        copy->NoCase = SameCaseFunction(value, t.GetArgument(1)) ? 1 : 0;
        copy->SetArgument(0, Prepare(value));
        copy->SetArgument(1, Compared(t.GetArgument(1), value));
        char escape = 0;
        if (t.ArgumentCount() > 2) {
          copy->SetArgument(2, Prepare(t.GetArgument(2)));
          // The escape is the first byte of the prepared argument's value. It stays 0, meaning no
          // escape, when the argument is absent or has no buffer.
          if (const TExpToken* e = copy->GetArgument(2); e != nullptr && e->ValueCapacity() > 0) {
            escape = static_cast<char>(e->Value()[0]);
          }
        }
        for (std::size_t i = 3; i < t.ArgumentCount(); ++i) copy->SetArgument(i, Prepare(t.GetArgument(i)));
        // Must come before the rewrite below: the operands then move from Arguments to Left and
        // Right of the same token, so their Parent stays right and this case can return without
        // the common loop at the end.
        for (auto& argument : copy->Arguments) SetParent(argument, copy.get());
        TExpToken* pattern = copy->GetArgument(1);
        std::string prefix;
        if (copy->GetArgument(0) != nullptr && pattern != nullptr && pattern->Kind == kKindConstant &&
            pattern->DataType == kTypeString && !pattern->IsNull &&
            LikePrefix(TextString(*pattern), escape, prefix)) {
          // Name LIKE 'Sm%' becomes an equality with CompareLength 2 and the constant 'Sm', and
          // NOT LIKE becomes the matching inequality. A NULL pattern or one that is not a string
          // constant keeps its LIKE form.
          copy->Kind = kKindCompare;
          copy->Code = t.Code == kCodeLike ? kCodeEqual : kCodeNotEqual;
          copy->Left = std::move(copy->Arguments[0]);
          copy->Right = std::move(copy->Arguments[1]);
          // Drops the escape argument, which the finished prefix no longer needs. The pattern
          // pointer stays valid because its token now lives in Right.
          copy->Arguments.clear();
          if (prefix.empty()) {
            MakeTrueComparison(*copy);
          } else {
            copy->CompareLength = static_cast<int32_t>(prefix.size());
            // The value is replaced, not cut as in Comparison, because removing escapes can change
            // characters inside the prefix as well as its length.
            copy->Right->SetStringValue(prefix);
          }
        }
        return copy;
      }
      case kCodeInList:
      case kCodeNotInList:
      case kCodeBetween:
      case kCodeNotBetween: {
        // Case is ignored only when the tested value and every item apply the same case function;
        // one plain literal or null item clears the flag. The count test keeps a list without
        // items from setting it.
        bool noCase = value != nullptr && IsCaseFunctionOfColumn(*value) && t.ArgumentCount() > 1;
        for (std::size_t i = 1; i < t.ArgumentCount() && noCase; ++i) {
          const TExpToken* item = t.GetArgument(i);
          noCase = item != nullptr && IsCaseFunctionToken(*item) && item->Code == value->Code;
        }
        copy->NoCase = noCase ? 1 : 0;
        copy->SetArgument(0, Prepare(value));
        const bool list = t.Code == kCodeInList || t.Code == kCodeNotInList;
        for (std::size_t i = 1; i < t.ArgumentCount(); ++i) {
          // Only IN lists give up their items; the bounds of BETWEEN are always folded or
          // prepared. Casting away const is allowed because Consume_ is set only by the overload
          // that owns the tree.
          std::unique_ptr<TExpToken> taken =
              Consume_ && list ? TakeConstant(const_cast<TExpToken&>(t), i, value) : nullptr;
          copy->SetArgument(i, taken ? std::move(taken) : Compared(t.GetArgument(i), value));
        }
        break;
      }
      default:
        // These arguments go through Prepare and not Operand, so a column-free binary argument
        // keeps its node and has only its operands folded.
        for (std::size_t i = 0; i < t.ArgumentCount(); ++i) copy->SetArgument(i, Prepare(t.GetArgument(i)));
        break;
    }
    for (auto& argument : copy->Arguments) SetParent(argument, copy.get());
    return copy;
  }

  std::unique_ptr<TExpToken> Function(const TExpToken& t) {
    auto copy = NodeCopy(t);
    copy->Arguments.clear();
    // The WHEN and THEN lists of CASE and the branches of the conditional functions
    // are kept as lists: folding a list would lose its entries.
    for (std::size_t i = 0; i < t.ArgumentCount(); ++i) {
      const TExpToken* argument = t.GetArgument(i);
      if (argument == nullptr) {
        // An omitted argument keeps its index, so those after it do not shift.
        copy->SetArgument(i, nullptr);
      } else if (argument->Kind == kKindFunction &&
                 (argument->Code == kCodeWhenList || argument->Code == kCodeThenList)) {
        // The recursion treats the list as a function token, so each entry is folded or prepared
        // separately and the list keeps its length and order.
        copy->SetArgument(i, Function(*argument));
      } else {
        copy->SetArgument(i, Operand(argument));
      }
    }
    for (auto& argument : copy->Arguments) SetParent(argument, copy.get());
    return copy;
  }

  IExpressionOwner* Owner_;
  // Held by reference, so a Preparer must not outlive the call that supplied the callback; both
  // entry points keep it as a local.
  const TColumnCallback& Callback_;
  LocaleId Locale_;
  bool CI_;
  bool NP_;
};

}  // namespace

std::unique_ptr<TExpToken> PrepareExpression(const TExpToken* tree, IExpressionOwner* owner,
                                             const TColumnCallback& callback, LocaleId locale,
                                             bool caseInsensitive, bool noPartialCompare) {
  Preparer preparer(owner, callback, locale, caseInsensitive, noPartialCompare);
  return preparer.Prepare(tree);
}

std::unique_ptr<TExpToken> PrepareExpression(std::unique_ptr<TExpToken> tree,
                                             IExpressionOwner* owner,
                                             const TColumnCallback& callback, LocaleId locale,
                                             bool caseInsensitive, bool noPartialCompare) {
  // The given tree is freed when this call returns, with null slots where list items were taken,
  // so the caller must hold no pointers into it.
  Preparer preparer(owner, callback, locale, caseInsensitive, noPartialCompare);
  preparer.Consume_ = true;
  return preparer.Prepare(tree.get());
}

std::unique_ptr<TExpToken> EvaluateToConstant(const TExpToken& reference, TExpToken& source,
                                              void* record, IExpressionOwner* owner,
                                              const TColumnCallback& callback, LocaleId locale) {
  auto constant = std::make_unique<TExpToken>();
  constant->Kind = kKindConstant;
  // Overwrites the value held in source, so callers pass a tree they can let change. Errors raised
  // here reach the caller; only the conversion further down is guarded.
  EvaluateExpression(&source, record, owner, callback, locale);
  constant->AssignValue(source);
  // For a computed value the text is that of the expression, not of the result: a folded 2 + 3
  // holds the value 5 but still reads as the sum.
  constant->Text = source.Kind == kKindConstant ? source.Text : ExpressionToText(&source);
  // String results are not converted, whatever the type of the reference.
  if (constant->DataType == kTypeString || constant->DataType == reference.DataType) return constant;
  // An untyped NULL stays untyped: typed as a string it would start to order as the
  // empty text, and the prepared tree would answer differently from the given one.
  if (constant->IsNull && constant->DataType == kTypeUnknown) return constant;
  if (constant->IsNull) {
    constant->DataType = reference.DataType;
    constant->SubType = reference.SubType;
    // At least one byte is requested so that there is a buffer to clear; DataSize is then set back
    // to the reference's own size, which may be 0.
    constant->SetDataSize(std::max(reference.DataSize, 1));
    constant->DataSize = reference.DataSize;
    constant->Scale = reference.Scale;
    std::memset(constant->Value(), 0, static_cast<std::size_t>(constant->ValueCapacity()));
    return constant;
  }
  // Converted into a separate token, adopted only when it holds the same value.
  TExpToken converted;
  converted.Kind = kKindConstant;
  converted.DataType = reference.DataType;
  converted.SubType = reference.SubType;
  converted.Scale = reference.Scale;
  converted.SetBufferSize(std::max(reference.DataSize, 34));
  converted.DataSize = reference.DataSize;
  TExpToken verdict;
  verdict.DataType = kTypeBoolean;
  verdict.DataSize = 2;
  try {
    ConvertTokenValue(constant->DataType, constant->Value(), reference.DataType, reference.Scale,
                      converted.Value());
    // Comparing back detects a lossy conversion. Against an integer reference 2.0 converts to 2,
    // compares equal and is adopted; 2.5 cannot equal any integer, so it stays as it was. Constant
    // has not been touched yet, which lets both handlers return it unchanged.
    ApplyOperator(kCodeEqual, converted, *constant, verdict, locale);
  } catch (const EConvertError&) {
    return constant;
  } catch (const EMathError&) {
    return constant;
  }
  const bool changesType = (IsIntegerType(reference.DataType) || reference.DataType == kTypeFloat ||
                            reference.DataType == kTypeBCD || reference.DataType == kTypeBoolean ||
                            reference.DataType == kTypeDate || reference.DataType == kTypeTimestamp);
  // For a reference of any other type, a string for instance, the constant keeps its own type even
  // when the converted value compared equal.
  if (!changesType || GetI16(verdict.Value()) == 0) return constant;
  constant->DataType = reference.DataType;
  constant->SubType = reference.SubType;
  constant->Scale = reference.Scale;
  // The buffer is resized before the copy, and the copy is limited to the smaller of the two
  // capacities.
  constant->SetBufferSize(std::max(reference.DataSize, 34));
  constant->DataSize = reference.DataSize;
  std::memcpy(constant->Value(), converted.Value(),
              static_cast<std::size_t>(std::min(converted.ValueCapacity(), constant->ValueCapacity())));
  return constant;
}

bool SameExpression(const TExpToken* a, const TExpToken* b) {
  // Two null trees are the same, a null and a token are not. The comparison follows position, so A
  // AND B differs from B AND A.
  if (a == nullptr || b == nullptr) return a == b;
  if (!SameExpression(a->Left.get(), b->Left.get())) return false;
  if (!SameExpression(a->Right.get(), b->Right.get())) return false;
  if (a->ArgumentCount() != b->ArgumentCount()) return false;
  for (std::size_t i = 0; i < a->ArgumentCount(); ++i) {
    if (!SameExpression(a->GetArgument(i), b->GetArgument(i))) return false;
  }
  return TExpToken::SameToken(*a, *b);
}

// Searches depth first from left to right and returns a pointer into the tree, which keeps
// ownership; null when no column is read.
TExpToken* FindFirstColumn(TExpToken* tree) {
  if (tree == nullptr) return nullptr;
  switch (tree->Kind) {
    case kKindUnary: return FindFirstColumn(tree->Left.get());
    case kKindBinary:
    case kKindCompare: {
      TExpToken* found = FindFirstColumn(tree->Left.get());
      return found != nullptr ? found : FindFirstColumn(tree->Right.get());
    }
    case kKindExtendedBinary:
    case kKindFunction:
      for (auto& argument : tree->Arguments) {
        if (TExpToken* found = FindFirstColumn(argument.get()); found != nullptr) return found;
      }
      return nullptr;
    case kKindColumn: return tree;
    default: return nullptr;
  }
}

namespace {

// Walks operands and arguments; `stop` decides per token whether its children are
// searched.
template <typename Match, typename Descend>
bool Search(const TExpToken* t, const Match& match, const Descend& descend) {
  if (t == nullptr) return false;
  // The match is tested before descend, so a token whose children are skipped can still be found
  // itself. ContainsNot and ContainsAggregate depend on this order.
  if (match(*t)) return true;
  if (!descend(*t)) return false;
  switch (t->Kind) {
    case kKindUnary:
    case kKindBinary:
    case kKindCompare:
      return Search(t->Left.get(), match, descend) || Search(t->Right.get(), match, descend);
    case kKindExtendedBinary:
    case kKindFunction:
      for (const auto& argument : t->Arguments) {
        if (Search(argument.get(), match, descend)) return true;
      }
      return false;
    default:
      return false;
  }
}

constexpr auto kAlways = [](const TExpToken&) { return true; };

}  // namespace

bool ContainsColumn(const TExpToken* tree) {
  return Search(tree, [](const TExpToken& t) { return t.Kind == kKindColumn; }, kAlways);
}

// Columns inside an aggregate's arguments do not count: Sum(A) + 1 gives false, Sum(A) + B gives
// true because of B.
bool ContainsNonAggregateColumn(const TExpToken* tree) {
  return Search(
      tree, [](const TExpToken& t) { return t.Kind == kKindColumn; },
      [](const TExpToken& t) { return !(t.Kind == kKindFunction && IsAggregateCode(t.Code)); });
}

bool ContainsConstant(const TExpToken* tree) {
  return Search(tree, [](const TExpToken& t) { return t.Kind == kKindConstant; }, kAlways);
}

// The walk does not go below a unary token, so a NOT under another unary operator is not reported.
bool ContainsNot(const TExpToken* tree) {
  return Search(
      tree, [](const TExpToken& t) { return t.Kind == kKindUnary && t.Code == kCodeNot; },
      [](const TExpToken& t) { return t.Kind != kKindUnary; });
}

bool ContainsTextSearch(const TExpToken* tree) {
  return Search(
      tree, [](const TExpToken& t) { return t.Kind == kKindFunction && t.Code == kCodeTextSearch; },
      kAlways);
}

// The operands of kKindCompare tokens are not searched, so a tree and its prepared form can give
// different answers.
bool ContainsAggregate(const TExpToken* tree) {
  return Search(
      tree, [](const TExpToken& t) { return t.Kind == kKindFunction && IsAggregateCode(t.Code); },
      [](const TExpToken& t) { return t.Kind != kKindCompare; });
}

void MirrorCompareOperator(TExpToken& token) {
  switch (token.Code) {
    case kCodeGreater: token.Code = kCodeLess; break;
    case kCodeLess: token.Code = kCodeGreater; break;
    case kCodeGreaterEqual: token.Code = kCodeLessEqual; break;
    case kCodeLessEqual: token.Code = kCodeGreaterEqual; break;
    default: break;
  }
}

TExpToken& SwapOperands(TExpToken& token) {
  std::swap(token.Left, token.Right);
  return token;
}

// Both steps are needed to keep the meaning: 5 < A becomes A > 5. Equality and inequality keep
// their code because they are symmetric, and the operands' Parent stays right because they remain
// under the same token.
TExpToken& ReverseComparison(TExpToken& token) {
  MirrorCompareOperator(token);
  return SwapOperands(token);
}

namespace {

// Finds the pointer that owns the child, so that ownership can be exchanged in place; null when
// the child's Parent link does not match the tree.
std::unique_ptr<TExpToken>* SlotOf(TExpToken& parent, const TExpToken& child) {
  if (parent.Left.get() == &child) return &parent.Left;
  if (parent.Right.get() == &child) return &parent.Right;
  for (auto& argument : parent.Arguments) {
    if (argument.get() == &child) return &argument;
  }
  return nullptr;
}

}  // namespace

void SwapTokensInTree(TExpToken& a, TExpToken& b) {
  TExpToken* pa = a.Parent;
  TExpToken* pb = b.Parent;
  // Tokens under one parent are left where they are; SwapOperands exchanges the two sides of a
  // single token. Neither token may lie below the other, because after the swap one would own
  // itself.
  if (pa == nullptr || pb == nullptr || pa == pb) return;
  std::unique_ptr<TExpToken>* slotA = SlotOf(*pa, a);
  std::unique_ptr<TExpToken>* slotB = SlotOf(*pb, b);
  // Both slots are found before anything changes, so a stale Parent link leaves both trees as they
  // were.
  if (slotA == nullptr || slotB == nullptr) return;
  std::swap(*slotA, *slotB);
  a.Parent = pb;
  b.Parent = pa;
}

void AppendAndCondition(std::unique_ptr<TExpToken>& tree, std::unique_ptr<TExpToken> condition) {
  if (!tree) {
    tree = std::move(condition);
    return;
  }
  auto node = std::make_unique<TExpToken>();
  node->Text = "AND";
  node->Kind = kKindBinary;
  node->Code = kCodeAnd;
  node->DataType = kTypeBoolean;
  node->SetDataSize(2);
  // The old tree becomes the left side, so conditions added one after another nest as ((c1 AND c2)
  // AND c3) and evaluate in the order they were added from left to right. Pointers to the old root
  // stay valid, but it is no longer the root.
  node->Left = std::move(tree);
  node->Right = std::move(condition);
  node->Left->Parent = node.get();
  if (node->Right) node->Right->Parent = node.get();
  tree = std::move(node);
}

}  // namespace vizara
