// The optimiser of filter expressions: how much of each condition an index can
// answer (level 0 none, 1 partly, 2 fully), what it is estimated to cover and cost,
// which index serves a column, and the reordering of AND chains so that the cheapest
// condition is evaluated first and the others only over its records.
//
// A condition is given to an index only when the index path gives exactly the records
// that record-by-record evaluation would pass; where the two could differ (a constant
// the column cannot hold, a range over LOWER of a column served by upper-cased keys)
// the condition stays at level 0.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/key_range_list.h"
#include "engine/cursor/navigation_support.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_verifier.h"

namespace vizara {

namespace {

bool IsComparisonCode(uint8_t code) { return code >= kCodeEqual && code <= kCodeLessEqual; }

bool IsConstant(const TExpToken* t) { return t != nullptr && t->Kind == kKindConstant; }

// The column of a condition's tested side: the side itself, or, when the node compares
// case-insensitively, the one column under UPPER or LOWER. caseForm tells which.
const TExpToken* TestedColumn(const TExpToken* side, bool noCase, bool& caseForm) {
  caseForm = false;
  if (side == nullptr) return nullptr;
  if (side->Kind == kKindColumn) return side;
  if (noCase && IsCaseFunctionOfColumn(*side)) {
    caseForm = true;
    return side->GetArgument(0);
  }
  return nullptr;
}

// The current index and its description are put back however the caller leaves.
class TKeepIndex {
 public:
  explicit TKeepIndex(TDataCursor& cursor) : C(cursor), Slot(cursor.IndexSlot) {}
  ~TKeepIndex() {
    try {
      if (C.IndexSlot != Slot) C.SelectIndexSlot(Slot);
    } catch (...) {
    }
  }
  TKeepIndex(const TKeepIndex&) = delete;
  TKeepIndex& operator=(const TKeepIndex&) = delete;

 private:
  TDataCursor& C;
  uint8_t Slot;
};

class TOptimizer {
 public:
  TOptimizer(TDataCursor& cursor, bool estimate)
      : C(cursor),
        Estimate(estimate),
        P(cursor.GetPhysicalRecordCount()),
        R(cursor.GetPhysicalRecordSize()) {}

  uint8_t Evaluate(TExpToken* t) {
    if (t == nullptr) return 0;
    if (!ContainsColumn(t)) {
      t->OptimizeLevel = 2;
      if (Estimate) SetScan(*t);
      return 2;
    }
    TKeepIndex keep(C);
    t->OptimizeLevel = 0;
    if (Estimate) SetScan(*t);
    switch (t->Kind) {
      case kKindUnary: Unary(*t); break;
      case kKindBinary:
        if (IsComparisonCode(t->Code)) {
          Comparison(*t);
        } else if (t->Code == kCodeAnd || t->Code == kCodeOr) {
          AndOr(*t);
        }
        break;
      case kKindCompare: Prepared(*t); break;
      case kKindExtendedBinary: Extended(*t); break;
      default: break;
    }
    return t->OptimizeLevel;
  }

 private:
  int64_t IndexCost(int64_t n) const {
    const int64_t k = C.KeyLength;
    const double f = C.KeyCompression != 0 ? 0.3 : 0.4;
    return n * k + int64_t(double(n * k) * f);
  }
  void SetScan(TExpToken& t) const {
    t.EstimatedCount = P;
    t.EstimatedCost = int64_t(P) * R;
  }
  void SetRange(TExpToken& t, int64_t rows, bool partial) const {
    t.EstimatedCount = int32_t(std::clamp<int64_t>(rows, 0, INT32_MAX));
    t.EstimatedCost = IndexCost(rows) + (partial ? rows * R : 0);
  }

  // The constant can be turned into a key of the column's field.
  bool Serves(const TExpToken& column, const TExpToken& constant) {
    if (constant.IsNull != 0) return true;
    const FieldDescriptor* field = C.GetTableFieldDef(column.FieldNumber);
    if (field == nullptr) return false;
    // Only whether the constant encodes matters: the key is written, never read, so the
    // buffer sized for the longest key is not cleared first.
    std::array<uint8_t, kKeyBufferSize> key;
    return C.EncodeKeyConstant(*field, constant, key.data());
  }

  // LOWER of a column orders differently from the upper-cased keys of a
  // case-insensitive index; only equality can use them.
  static bool CaseFormOrders(const TExpToken* side, bool caseForm) {
    return caseForm && side != nullptr && side->Code == kCodeLower;
  }

  void Unary(TExpToken& t) {
    const uint8_t level = Evaluate(t.Left.get());
    if (t.Code == kCodeNot) {
      if (level != 0) {
        t.OptimizeLevel = 1;
        if (Estimate) {
          t.EstimatedCount = t.Left->EstimatedCount;
          t.EstimatedCost = t.Left->EstimatedCost + int64_t(t.Left->EstimatedCount) * R;
        }
      }
    } else if (t.Code == kCodeNegate || t.Code == kCodePlusSign) {
      t.OptimizeLevel = level;
      if (Estimate && t.Left != nullptr) {
        t.EstimatedCount = t.Left->EstimatedCount;
        t.EstimatedCost = t.Left->EstimatedCost;
      }
    }
  }

  void Comparison(TExpToken& t) {
    const TExpToken* left = t.Left.get();
    const TExpToken* constant = t.Right.get();
    if (left != nullptr && left->Kind == kKindFunction && left->Code == kCodeTextSearch) {
      if (!C.TextSearchUsesIndex(t)) return;
      t.OptimizeLevel = 2;
      if (!Estimate) return;
      // The full-text index keeps no subtree counts as this engine makes it: nothing
      // to count its ranges by.
      C.SelectIndexSlot(uint8_t(kTextIndexSlot));
      const TExpToken* search = left->GetArgument(0);
      const TExpToken* column = left->GetArgument(1);
      const int64_t rows =
          C.KeyNoCounts ? 0
                        : C.EstimateTextSearchCount(column->FieldNumber, column->Name,
                                                    search->IsNull != 0 ? std::string()
                                                                        : search->StringValue());
      SetRange(t, rows, false);
      return;
    }
    bool caseForm = false;
    const TExpToken* column = TestedColumn(left, t.NoCase != 0, caseForm);
    if (column == nullptr || !IsConstant(constant)) return;
    if (CaseFormOrders(left, caseForm) && t.Code != kCodeEqual && t.Code != kCodeNotEqual) return;
    if (!C.FindIndexForField(column->FieldNumber, caseForm, false)) return;
    if (!Serves(*column, *constant)) return;
    t.OptimizeLevel = 2;
    if (Estimate) SetRange(t, C.EstimateRangeCount(t.Code, *column, constant, 0), false);
  }

  void Prepared(TExpToken& t) {
    const TExpToken* left = t.Left.get();
    const TExpToken* constant = t.Right.get();
    bool caseForm = false;
    const TExpToken* column = TestedColumn(left, t.NoCase != 0, caseForm);
    if (column == nullptr || !IsConstant(constant)) return;
    if (left->Kind == kKindColumn) caseForm = false;
    // Under a collation the keys that begin with a prefix are not one range (case and
    // accent variants interleave with them): only whole values use the index there.
    if (t.CompareLength != 0 && C.LocaleID != 0) return;
    const bool insensitive = caseForm || t.NoCase != 0;
    if (!C.FindIndexForField(column->FieldNumber, insensitive, false)) return;
    if (!Serves(*column, *constant)) return;
    const bool partial = t.Code == kCodeNotEqual && t.CompareLength != 0;
    t.OptimizeLevel = partial ? 1 : 2;
    if (Estimate) {
      SetRange(t, C.EstimateRangeCount(t.Code, *column, constant, t.CompareLength), partial);
    }
  }

  void Extended(TExpToken& t) {
    const bool in = t.Code == kCodeInList || t.Code == kCodeNotInList;
    const bool between = t.Code == kCodeBetween || t.Code == kCodeNotBetween;
    if (!in && !between) return;
    const TExpToken* value = t.GetArgument(0);
    bool caseForm = false;
    const TExpToken* column = TestedColumn(value, t.NoCase != 0, caseForm);
    if (column == nullptr || t.ArgumentCount() < 2) return;
    if (between && (t.ArgumentCount() != 3 || CaseFormOrders(value, caseForm))) return;
    // Booleans are only ever equal or not: no boolean lies between two others, which
    // the record-by-record rule says and a range of the index's keys would not.
    if (between && column->DataType == kTypeBoolean) return;
    for (std::size_t i = 1; i < t.ArgumentCount(); ++i) {
      // A NULL item or bound is left to the record-by-record rule, which the key
      // ranges of NULLs do not follow for these operators.
      if (!IsConstant(t.GetArgument(i)) || t.GetArgument(i)->IsNull != 0) return;
    }
    if (!C.FindIndexForField(column->FieldNumber, caseForm, false)) return;
    // The keys of an IN list's items are built once for the test that each can be a
    // key and for the count of their ranges, which one walk over the leaves makes.
    std::vector<uint8_t> ranges;
    if (t.Code == kCodeInList) {
      if (!BuildEqualityRanges(C, *column, t, ranges)) return;
    } else {
      for (std::size_t i = 1; i < t.ArgumentCount(); ++i) {
        if (!Serves(*column, *t.GetArgument(i))) return;
      }
    }
    t.OptimizeLevel = 2;
    if (!Estimate) return;
    int64_t rows = 0;
    if (t.Code == kCodeInList) {
      rows = CountKeysInRanges(C, ranges);
    } else if (in) {
      for (std::size_t i = 1; i < t.ArgumentCount(); ++i) {
        rows += C.EstimateRangeCount(kCodeNotEqual, *column, t.GetArgument(i), 0);
      }
    } else {
      rows = std::min(C.EstimateRangeCount(kCodeLessEqual, *column, t.GetArgument(2), 0),
                      C.EstimateRangeCount(kCodeGreaterEqual, *column, t.GetArgument(1), 0));
    }
    SetRange(t, rows, false);
  }

  void AndOr(TExpToken& t) {
    TExpToken* a = t.Left.get();
    TExpToken* b = t.Right.get();
    const uint8_t la = Evaluate(a);
    const uint8_t lb = Evaluate(b);
    if (a == nullptr || b == nullptr) return;
    if (t.Code == kCodeOr) {
      t.OptimizeLevel = TDataCursor::OrOptimizationLevel(la, lb);
      if (Estimate && t.OptimizeLevel != 0) {
        t.EstimatedCount = int32_t(std::min<int64_t>(int64_t(a->EstimatedCount) + b->EstimatedCount, INT32_MAX));
        t.EstimatedCost = a->EstimatedCost + b->EstimatedCost;
      }
      return;
    }
    if (!Estimate) {
      t.OptimizeLevel = TDataCursor::AndOptimizationLevel(la, lb);
      return;
    }
    const bool equal = a->EstimatedCost == b->EstimatedCost;
    auto demote = [this](TExpToken& driver, TExpToken& other) {
      if (int64_t(driver.EstimatedCount) * R < other.EstimatedCost) {
        other.OptimizeLevel = 0;
        other.EstimatedCount = driver.EstimatedCount;
        other.EstimatedCost = int64_t(driver.EstimatedCount) * R;
      }
    };
    if (a->EstimatedCost < b->EstimatedCost) {
      demote(*a, *b);
    } else if (b->EstimatedCost < a->EstimatedCost) {
      demote(*b, *a);
    }
    t.EstimatedCount = std::min(a->EstimatedCount, b->EstimatedCount);
    t.EstimatedCost = equal ? a->EstimatedCost : a->EstimatedCost + b->EstimatedCost;
    t.OptimizeLevel = TDataCursor::AndOptimizationLevel(a->OptimizeLevel, b->OptimizeLevel);
  }

  TDataCursor& C;
  bool Estimate;
  int32_t P;
  int64_t R;
};

// ---- Reordering AND chains ----

TExpToken* BetterAndOperand(TExpToken* x, TExpToken* y, bool estimate) {
  if (estimate && x->EstimatedCost != y->EstimatedCost) {
    return (y->EstimatedCost < x->EstimatedCost && (y->OptimizeLevel != 0 || x->OptimizeLevel == 0))
               ? y
               : x;
  }
  if ((x->OptimizeLevel == 0 && y->OptimizeLevel != 0) ||
      (x->OptimizeLevel == 1 && y->OptimizeLevel == 2)) {
    return y;
  }
  return x;
}

bool IsAnd(const TExpToken* t) {
  return t != nullptr && t->Kind == kKindBinary && t->Code == kCodeAnd;
}

TExpToken* FindBestAndOperand(TExpToken* parent, TExpToken* t, bool estimate) {
  if (IsAnd(t) && t->Left != nullptr && t->Right != nullptr) {
    for (TExpToken* operand : {t->Left.get(), t->Right.get()}) {
      operand->Parent = t;
      operand->TreeDepth = t->TreeDepth + 1;
    }
    TExpToken* l = FindBestAndOperand(t, t->Left.get(), estimate);
    TExpToken* r = FindBestAndOperand(t, t->Right.get(), estimate);
    return BetterAndOperand(l, r, estimate);
  }
  t->Parent = parent;
  return t;
}

bool Reorder(TExpToken* token, bool estimate, int32_t depth) {
  if (token == nullptr) return false;
  if (depth == 1) token->TreeDepth = 1;
  if (!IsAnd(token) || token->Left == nullptr || token->Right == nullptr) return false;
  for (TExpToken* operand : {token->Left.get(), token->Right.get()}) {
    operand->Parent = token;
    operand->TreeDepth = token->TreeDepth + 1;
  }
  TExpToken* l = FindBestAndOperand(token, token->Left.get(), estimate);
  TExpToken* r = FindBestAndOperand(token, token->Right.get(), estimate);
  TExpToken* best = BetterAndOperand(l, r, estimate);
  bool moved = false;
  if (best == l && r->TreeDepth < l->TreeDepth) {
    SwapTokensInTree(*l, *r);
    moved = true;
  } else if (best == r && l != r) {
    if (l->TreeDepth < r->TreeDepth) {
      SwapTokensInTree(*l, *r);
    } else {
      SwapOperands(*token);
    }
    moved = true;
  }
  if (Reorder(token->Left.get(), estimate, depth + 1)) moved = true;
  if (Reorder(token->Right.get(), estimate, depth + 1)) moved = true;
  return moved;
}

}  // namespace

uint8_t TDataCursor::AndOptimizationLevel(uint8_t a, uint8_t b) {
  if (a == 2 && b == 2) return 2;
  if (a == 0 && b == 0) return 0;
  return 1;
}

uint8_t TDataCursor::OrOptimizationLevel(uint8_t a, uint8_t b) {
  if (a == 2 && b == 2) return 2;
  if (a != 0 && b != 0) return 1;
  return 0;
}

uint8_t TDataCursor::EvaluateFilterToken(TExpToken* token, bool estimate) {
  std::optional<TReadLockScope> scope;
  if (estimate) scope.emplace(*this);
  TOptimizer optimizer(*this, estimate);
  return optimizer.Evaluate(token);
}

bool TDataCursor::ReorderAndOperands(TExpToken* token, bool estimate) {
  std::optional<TReadLockScope> scope;
  if (estimate) scope.emplace(*this);
  return Reorder(token, estimate, 1);
}

bool TDataCursor::FindIndexForField(int32_t fieldNumber, bool caseInsensitive, bool anyCase) {
  if (Table == nullptr) return false;
  const FieldDescriptor* field = GetTableFieldDef(fieldNumber);
  const bool text = field != nullptr && field->DataType == kTypeString;
  int32_t best = -1;
  int32_t bestSize = 0;
  const int32_t count = GetIndexCount();
  for (int32_t slot = 0; slot <= count; ++slot) {
    const IndexDescriptor& index = GetIndexDef(slot);
    if (index.GetFieldCount() == 0 || index.GetFieldNumber(0) != fieldNumber) continue;
    if (!anyCase && index.GetCaseInsensitive() != caseInsensitive && text) continue;
    if (best < 0 || index.GetKeySize() < bestSize) {
      best = slot;
      bestSize = index.GetKeySize();
    }
  }
  if (best < 0) return false;
  SelectIndexSlot(uint8_t(best));
  return true;
}

}  // namespace vizara
