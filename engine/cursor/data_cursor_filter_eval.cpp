// Evaluating a filter into its records bitmap: conditions an index answers are filled
// from key ranges of that index, AND, OR and NOT combine bitmaps (the operands of an
// AND only over the records still set), and everything else is evaluated record by
// record in physical order, releasing the table read lock every so many records.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/key_range_list.h"
#include "engine/cursor/navigation_support.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_program.h"
#include "engine/expr/exp_value.h"
#include "engine/expr/exp_verifier.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// A key of the current index (every index's key fits).
using TKeyBuffer = std::array<uint8_t, kKeyBufferSize>;

// The operands of an AND see only the records still set.
constexpr uint8_t kModeRestricted = 10;

bool IsDeleted(const TRecord& image) {
  return !image.Data.empty() && image.Data[0] == kRecordStateDeleted;
}

bool BooleanResult(const TExpToken& t) {
  if (t.IsNull != 0) return false;
  if (t.DataType == kTypeBoolean || t.DataType == kTypeSmallInt || t.DataType == kTypeWord) {
    return GetI16(t.Value()) != 0;
  }
  if (t.DataType == kTypeInteger) return GetI32(t.Value()) != 0;
  return t.Value()[0] != 0;
}

// The current index is put back however the caller leaves.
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

// The record a scan tests, as a filter's program reads its columns in place: the
// fields whose bytes the cursor's column read would copy unchanged.
class TFilterImages final : public IColumnImages {
 public:
  explicit TFilterImages(TDataCursor& cursor) : C(cursor) {}

  bool PlaceColumn(TExpToken& column, TColumnPlace& place) override {
    if (column.FieldNumber < 1 || C.RemoteSession) return false;
    const FieldDescriptor* field = C.GetTableFieldDef(column.FieldNumber);
    if (field == nullptr || field->DataType != column.DataType ||
        !ReadsInPlace(field->DataType, field->PhysicalSize)) {
      return false;
    }
    // What the column read sets on its first read, for the full-text functions.
    if (column.Owner == nullptr) column.Owner = &C;
    if (column.SourceTable == nullptr) column.SourceTable = &C;
    place.Source = 0;
    place.Offset = field->Offset;
    place.Size = field->PhysicalSize;
    return true;
  }

  TRecordImage SourceImage(int32_t) override {
    if (Record == nullptr) return {};
    return {Record->Data.data(), Record->Data.size()};
  }

  TRecord* Record = nullptr;

 private:
  TDataCursor& C;
};

class TFilterEvaluator {
 public:
  TFilterEvaluator(TDataCursor& cursor, TFilter& filter) : C(cursor), F(filter) {}

  void Evaluate(TRecordsBitmap& bitmap, TExpToken* t, uint8_t mode) {
    if (bitmap.GetBitCount() == 0 || t == nullptr) return;
    if (!ContainsColumn(t)) {
      EvaluateExpression(t, nullptr, &C, Columns(), C.LocaleID);
      if (!BooleanResult(*t)) {
        bitmap.ClearAllBits();
      } else if (mode != kModeRestricted) {
        bitmap.SetAllBits();
        C.RemoveDeletedRecords(bitmap);
      }
      return;
    }
    const uint8_t level = t->OptimizeLevel;
    switch (t->Kind) {
      case kKindUnary:
        if (level == 0 || t->Left == nullptr) break;
        if (t->Code == kCodeNot) {
          TRecordsBitmap copy;
          copy.Assign(bitmap);
          Evaluate(copy, t->Left.get(), kCodeNot);
          bitmap.Assign(copy);
          bitmap.InvertBits();
          C.RemoveDeletedRecords(bitmap);
          return;
        }
        if (t->Code == kCodeNegate || t->Code == kCodePlusSign) {
          TRecordsBitmap copy;
          copy.Assign(bitmap);
          Evaluate(copy, t->Left.get(), t->Code);
          bitmap.Assign(copy);
          return;
        }
        break;
      case kKindBinary:
        if (level == 0) break;
        if (t->Left != nullptr && IsTextSearchToken(*t->Left)) {
          if (!C.TextSearchUsesIndex(*t)) break;
          const TExpToken* search = t->Left->GetArgument(0);
          const TExpToken* column = t->Left->GetArgument(1);
          C.EvaluateTextSearch(bitmap, column->FieldNumber, column->Name,
                               search->IsNull != 0 ? std::string() : search->StringValue());
          return;
        }
        if (t->Code >= kCodeEqual && t->Code <= kCodeLessEqual) {
          bool caseForm = false;
          const TExpToken* column = TestedColumn(t->Left.get(), t->NoCase != 0, caseForm);
          if (column == nullptr || t->Right == nullptr) break;
          TKeepIndex keep(C);
          if (!C.FindIndexForField(column->FieldNumber, caseForm, false)) break;
          if (!Comparison(bitmap, t->Code, *column, t->Right.get(), 0)) break;
          return;
        }
        if (t->Code == kCodeAnd && t->Left != nullptr && t->Right != nullptr) {
          if (SharedRange(bitmap, t->Left.get(), t->Right.get())) return;
          TRecordsBitmap first;
          first.Assign(bitmap);
          Evaluate(first, t->Left.get(), kCodeAnd);
          first.AndWith(bitmap);
          TRecordsBitmap second;
          second.Assign(first);
          Evaluate(second, t->Right.get(), kCodeAnd);
          second.AndWith(first);
          bitmap.Assign(second);
          return;
        }
        if (t->Code == kCodeOr && level == 2 && t->Left != nullptr && t->Right != nullptr) {
          TRecordsBitmap first;
          first.Assign(bitmap);
          Evaluate(first, t->Left.get(), kCodeOr);
          TRecordsBitmap second;
          second.Assign(first);
          second.SetAllBits();
          Evaluate(second, t->Right.get(), kCodeOr);
          second.OrWith(first);
          bitmap.Assign(second);
          return;
        }
        break;
      case kKindCompare: {
        if (level == 0) break;
        bool caseForm = false;
        const TExpToken* column = TestedColumn(t->Left.get(), t->NoCase != 0, caseForm);
        if (column == nullptr || t->Right == nullptr) break;
        const bool insensitive = t->Left->Kind == kKindColumn ? t->NoCase != 0 : true;
        TKeepIndex keep(C);
        if (!C.FindIndexForField(column->FieldNumber, insensitive, false)) break;
        if (!Comparison(bitmap, t->Code, *column, t->Right.get(), t->CompareLength)) break;
        return;
      }
      case kKindExtendedBinary: {
        if (level == 0) break;
        const bool in = t->Code == kCodeInList || t->Code == kCodeNotInList;
        const bool between = t->Code == kCodeBetween || t->Code == kCodeNotBetween;
        if (!in && !between) break;
        bool caseForm = false;
        const TExpToken* column = TestedColumn(t->GetArgument(0), t->NoCase != 0, caseForm);
        if (column == nullptr) break;
        TKeepIndex keep(C);
        if (!C.FindIndexForField(column->FieldNumber, caseForm, false)) break;
        if (between) {
          if (!Between(bitmap, t->Code, *column, t->GetArgument(1), t->GetArgument(2))) break;
          return;
        }
        if (t->Code == kCodeInList) {
          // The items' ranges in key order, in one walk over the leaves.
          std::vector<uint8_t> ranges;
          if (BuildEqualityRanges(C, *column, *t, ranges)) {
            FillBitmapFromRanges(C, ranges, bitmap);
            return;
          }
        }
        bool served = true;
        for (std::size_t i = 1; i < t->ArgumentCount() && served; ++i) {
          served = ServesKey(*column, t->GetArgument(i));
        }
        if (!served) break;
        const uint8_t op = t->Code == kCodeInList ? kCodeEqual : kCodeNotEqual;
        // Each comparison replaces every bit of its work bitmap: a work bitmap of the
        // start's size gives what a copy of the start would, without copying it for
        // every item of the list.
        const int32_t startBits = bitmap.GetBitCount();
        TReadLockScope scope(C);
        for (std::size_t i = 1; i < t->ArgumentCount(); ++i) {
          TRecordsBitmap item;
          item.SetBitCount(startBits);
          Comparison(item, op, *column, t->GetArgument(i), 0);
          if (i == 1) {
            bitmap.Assign(item);
          } else if (op == kCodeEqual) {
            bitmap.OrWith(item);
          } else {
            bitmap.AndWith(item);
          }
        }
        return;
      }
      default: break;
    }
    if (HeldValuesFromIndex(bitmap, *t, mode)) return;
    PerRecord(bitmap, t, mode);
  }

  // x IN (SELECT ...) over an integer column x with an index, the sub-query holding its
  // integer values in memory: the records are those of the values' keys, found in one
  // walk over the index, where the test of each record read it and looked its value
  // up. Not for more values than candidate records, nor for a result that holds NULL
  // (which a NULL x is in).
  bool HeldValuesFromIndex(TRecordsBitmap& bitmap, TExpToken& t, uint8_t mode) {
    if (t.Kind != kKindExtendedBinary || t.Code != kCodeInSelect || F.IsCallback) return false;
    const TExpToken* query = t.GetArgument(1);
    ISubQueryFilter* subQuery = query != nullptr && query->Owner != nullptr
                                    ? query->Owner->AsSubQueryFilter()
                                    : nullptr;
    const TExpToken* column = t.GetArgument(0);
    if (subQuery == nullptr || column == nullptr || column->Kind != kKindColumn ||
        !expvalue::IsIntegerType(column->DataType) || C.RemoteSession) {
      return false;
    }
    const FieldDescriptor* field = C.GetTableFieldDef(column->FieldNumber);
    if (field == nullptr || field->DataType != column->DataType) return false;
    TKeepIndex keep(C);
    if (!C.FindIndexForField(column->FieldNumber, false, false)) return false;
    const bool restricted = mode == kModeRestricted;
    const int64_t candidates = restricted ? bitmap.CountSetBits() : C.GetTotalRecordCount();
    // Without a record to test the sub-query is not asked, as the test of each asks it.
    if (candidates == 0) return false;
    bool holdsNull = false;
    const std::vector<int64_t>* values = subQuery->HeldIntegerValues(t, holdsNull);
    if (values == nullptr || holdsNull || static_cast<int64_t>(values->size()) > candidates) {
      return false;
    }
    std::vector<uint8_t> ranges;
    if (!BuildIntegerEqualityRanges(C, *column, *values, ranges)) return false;
    if (ranges.empty()) {
      bitmap.SetBitCount(C.GetPhysicalRecordCount());
      bitmap.ClearAllBits();
      return true;
    }
    if (!restricted) {
      FillBitmapFromRanges(C, ranges, bitmap);
      return true;
    }
    TRecordsBitmap found;
    FillBitmapFromRanges(C, ranges, found);
    found.AndWith(bitmap);
    bitmap.Assign(found);
    return true;
  }

  // Every candidate record (the set bits in restricted mode, else every slot) is read
  // and tested; the failing ones and the deleted slots are cleared.
  void PerRecord(TRecordsBitmap& candidates, TExpToken* t, uint8_t mode) {
    // The scan borrows the position: a change found meanwhile waits for its end.
    TRenewalScope renewal(C);
    TKeepIndex keep(C);
    C.SelectIndexSlot(kPhysicalOrderSlot);
    const int32_t slots = C.GetPhysicalRecordCount();
    const bool restricted = mode == kModeRestricted;
    if (!restricted) {
      candidates.SetBitCount(slots);
      candidates.SetAllBits();
    }
    // In physical order the record cache reads ahead over the set bits of the cursor's
    // bitmap: for the scan that is the candidate set.
    struct TSwapBitmap {
      TRecordsBitmap& A;
      TRecordsBitmap& B;
      TSwapBitmap(TRecordsBitmap& a, TRecordsBitmap& b) : A(a), B(b) { std::swap(A, B); }
      ~TSwapBitmap() { std::swap(A, B); }
    } swap(candidates, *C.FilterBitmap);
    TRecordsBitmap& bitmap = *C.FilterBitmap;
    // The cache counts its read-ahead from the cursor's physical position; a scan of
    // every slot moves that position along with it, so that each read takes in the
    // slots that follow instead of counting from wherever the cursor stood. The
    // cursor's own position is put back afterwards.
    struct TScanPosition {
      TDataCursor& Cursor;
      int32_t Saved;
      ~TScanPosition() { Cursor.PhysicalRecordNumber = Saved; }
    } position{C, C.PhysicalRecordNumber};
    const int32_t count = restricted ? bitmap.CountSetBits() : slots;
    const uint16_t maxLocks = DataEngine() != nullptr ? DataEngine()->TableMaxReadLockCount : 100;
    const int32_t every = std::max<int32_t>(1, count / std::max<int32_t>(maxLocks, 1));
    std::unique_ptr<TRecord> scratch = C.MakeRecordBuffer();
    // The condition laid out once for every record of the scan.
    TFilterImages images(C);
    images.Record = scratch.get();
    std::unique_ptr<TExpressionProgram> program;
    if (t != nullptr && !F.IsCallback) program = std::make_unique<TExpressionProgram>(*t, &images);
    // The records are copied out of the read-ahead blocks, which the walk keeps,
    // instead of passing through a buffer of the cache each.
    TDataFile& file = *C.Table->DataFile;
    TReadBlock block;
    int32_t n = 0;
    int32_t counter = 0;
    // Candidates of restricted mode that lie in runs (the other side of an AND that
    // covers a stretch of the table) are read as a scan reads every slot, through
    // blocks read ahead from them: a record loaded into the cache costs several times
    // its copy out of a block. Candidates on their own are read into the cache a few
    // at a time, where a block would read mostly records nobody wants.
    const int32_t bits = bitmap.GetBitCount();
    int32_t prefetched = 0;
    int32_t lastInRun = -1;
    for (;;) {
      if (restricted) {
        if (!bitmap.FindNextSetBit(n)) break;
        const bool inRun = n == lastInRun + 1 || (n < bits && bitmap.GetBit(n + 1));
        if (inRun) {
          lastInRun = n;
          C.PhysicalRecordNumber = n;
        } else if (n > prefetched) {
          prefetched = C.PrefetchBitmapRecords(bitmap, n);
        }
      } else if (++n > slots) {
        break;
      } else {
        C.PhysicalRecordNumber = n;
      }
      // A fetch that found the table changed is repeated once, as a record fetch is.
      const bool read = file.CopyItem(&C, 0, n, block, *scratch) ||
                        file.CopyItem(&C, 0, n, block, *scratch);
      if (!read) {
        bitmap.ClearBit(n);
      } else {
        scratch->BufferNumber = n;
        if (IsDeleted(*scratch) || !Passes(*scratch, n, t, program.get(), &images)) {
          bitmap.ClearBit(n);
        }
      }
      if (++counter >= every) {
        C.ReadUnlockTable();
        counter = 0;
      }
    }
    C.ReadUnlockTable();
  }

  bool Passes(TRecord& image, int32_t n, TExpToken* t, TExpressionProgram* program = nullptr,
              IColumnImages* images = nullptr) {
    try {
      if (F.IsCallback) {
        return F.Callback(F.CallbackData, C.RecordSize, image.Data.data(), n);
      }
      if (program != nullptr) {
        // A comparison of whole numbers answers without its root's token, and the
        // other ways without the column callback are tried before one is made.
        bool truth = false;
        if (program->TestInPlace(images, C.LocaleID, truth)) return truth;
        if (!program->EvaluateInPlace(images)) {
          program->Evaluate(images, &image, &C, Columns(), C.LocaleID);
        }
      } else {
        EvaluateExpression(t, &image, &C, Columns(), C.LocaleID);
      }
      return BooleanResult(*t);
    } catch (const EVIZARAEngineError& error) {
      if (error.ErrorCode == VIZARA_KEYORRECDELETED) return false;
      throw;
    }
  }

 private:
  TColumnCallback Columns() {
    return [this](IExpressionOwner*, void* record, TExpToken& column) {
      C.GetFilterColumnValue(record, column);
    };
  }

  // Keys are read only as far as the current index's key length: clearing that much,
  // not the whole buffer sized for the longest key, keeps a one-record condition cheap.
  void ClearKey(TKeyBuffer& key) const {
    std::memset(key.data(), 0, std::min<std::size_t>(C.GetKeyLength(), key.size()));
  }

  // A constant the current index cannot hold as a key of the column's field (a
  // fraction for an integer field, a number beyond its range, a text too long) leaves
  // its test to the records. A filter's values are set again after it was optimized,
  // and may then be of another type than its column.
  bool ServesKey(const TExpToken& column, const TExpToken* constant) {
    if (constant == nullptr || constant->IsNull != 0) return true;
    const FieldDescriptor* field = C.GetTableFieldDef(column.FieldNumber);
    if (field == nullptr) C.RaiseCursorError(VIZARA_INDEXCORRUPT);
    TKeyBuffer key;
    return C.EncodeKeyConstant(*field, *constant, key.data());
  }

  // A comparison of a column with a constant that one range of keys of the column's
  // index answers: what Comparison fills from a single range.
  struct TRangeTest {
    const TExpToken* Column = nullptr;
    const TExpToken* Constant = nullptr;
    uint8_t Op = 0;
    bool Insensitive = false;
    int32_t Prefix = 0;
  };

  static bool AsRangeTest(const TExpToken* t, TRangeTest& test) {
    if (t == nullptr || t->OptimizeLevel == 0 || t->Left == nullptr || t->Right == nullptr ||
        t->Right->IsNull != 0 || t->Code < kCodeEqual || t->Code > kCodeLessEqual ||
        t->Code == kCodeNotEqual) {
      return false;
    }
    bool caseForm = false;
    if (t->Kind == kKindBinary) {
      if (IsTextSearchToken(*t->Left)) return false;
      test.Column = TestedColumn(t->Left.get(), t->NoCase != 0, caseForm);
      test.Insensitive = caseForm;
      test.Prefix = 0;
    } else if (t->Kind == kKindCompare) {
      test.Column = TestedColumn(t->Left.get(), t->NoCase != 0, caseForm);
      test.Insensitive = t->Left->Kind == kKindColumn ? t->NoCase != 0 : true;
      test.Prefix = t->CompareLength;
    } else {
      return false;
    }
    test.Constant = t->Right.get();
    test.Op = t->Code;
    return test.Column != nullptr;
  }

  // The range of keys Comparison would fill for the test, on the current index. False
  // where it would fill something else (a strict comparison under a collation) or the
  // constant serves no key.
  bool RangeKeys(const TRangeTest& test, const FieldDescriptor& field, TKeyBuffer& low,
                 TKeyBuffer& high) {
    const bool text = field.DataType == kTypeString;
    if (text && C.LocaleID != 0 && test.Prefix == 0 &&
        (test.Op == kCodeGreater || test.Op == kCodeLess)) {
      return false;
    }
    // Comparison takes this one, with the NULL keys it stands for.
    if (EmptyTextBound(test.Op, field, *test.Constant)) return false;
    ClearKey(low);
    ClearKey(high);
    if (!C.EncodeKeyConstant(field, *test.Constant, low.data())) return false;
    C.BuildRangeKeys(test.Op, field.DataType, GetKeyFieldSize(field), test.Prefix, low.data(),
                     high.data(), false, false);
    return true;
  }

  // Two range tests of one column joined by AND (x > a AND x <= b): the records of the
  // keys both ranges hold, from one walk over those keys. Filling each side on its own
  // would walk every key above a. False, with the bitmap untouched, where the sides are
  // not two such tests of one index.
  bool SharedRange(TRecordsBitmap& bitmap, const TExpToken* left, const TExpToken* right) {
    TRangeTest first, second;
    if (!AsRangeTest(left, first) || !AsRangeTest(right, second) ||
        first.Column->FieldNumber != second.Column->FieldNumber ||
        first.Insensitive != second.Insensitive) {
      return false;
    }
    const FieldDescriptor* field = C.GetTableFieldDef(first.Column->FieldNumber);
    if (field == nullptr) C.RaiseCursorError(VIZARA_INDEXCORRUPT);
    TKeepIndex keep(C);
    if (!C.FindIndexForField(first.Column->FieldNumber, first.Insensitive, false)) return false;
    TKeyBuffer low1, high1, low2, high2;
    if (!RangeKeys(first, *field, low1, high1) || !RangeKeys(second, *field, low2, high2)) {
      return false;
    }
    TNavigator nav(C);
    const uint8_t* low = nav.Compare(low1.data(), low2.data()) >= 0 ? low1.data() : low2.data();
    const uint8_t* high =
        nav.Compare(high1.data(), high2.data()) <= 0 ? high1.data() : high2.data();
    TRecordsBitmap both;
    C.FillBitmapFromRange(low, high, both);
    both.AndWith(bitmap);
    bitmap.Assign(both);
    return true;
  }

  // False, with the bitmap untouched, when the constant serves no key.
  bool Comparison(TRecordsBitmap& bitmap, uint8_t op, const TExpToken& column,
                  const TExpToken* constant, int32_t prefix) {
    const FieldDescriptor* field = C.GetTableFieldDef(column.FieldNumber);
    if (field == nullptr) C.RaiseCursorError(VIZARA_INDEXCORRUPT);
    const bool text = field->DataType == kTypeString;
    const bool isNull = constant == nullptr || constant->IsNull != 0 ||
                        EmptyTextBound(op, *field, *constant);
    if (isNull && NullBoundPassesNothing(op, *field, constant)) {
      bitmap.ClearAllBits();
      return true;
    }
    TKeyBuffer k1, k2;
    ClearKey(k1);
    ClearKey(k2);
    if (!isNull && !C.EncodeKeyConstant(*field, *constant, k1.data())) return false;
    const int32_t size = GetKeyFieldSize(*field);
    if (text && C.LocaleID != 0 && !isNull && prefix == 0 &&
        (op == kCodeGreater || op == kCodeLess || op == kCodeNotEqual)) {
      CollatedComparison(bitmap, op, *field, k1);
      return true;
    }
    if (op != kCodeNotEqual || isNull) {
      C.BuildRangeKeys(op, field->DataType, size, prefix, k1.data(), k2.data(), isNull, false);
      C.FillBitmapFromRange(k1.data(), k2.data(), bitmap);
      return true;
    }
    if (prefix > 0) {
      C.BuildRangeKeys(op, field->DataType, size, prefix, k1.data(), k2.data(), false, false);
      C.FillBitmapFromRange(k1.data(), k2.data(), bitmap);
      bitmap.InvertBits();
      C.RemoveDeletedRecords(bitmap);
      return true;
    }
    TKeyBuffer k3(k1), k4{};
    C.BuildRangeKeys(kCodeLess, field->DataType, size, 0, k1.data(), k2.data(), false, true);
    C.BuildRangeKeys(kCodeGreater, field->DataType, size, 0, k3.data(), k4.data(), false, true);
    C.FillBitmapFromRange(k1.data(), k2.data(), bitmap);
    TRecordsBitmap above;
    C.FillBitmapFromRange(k3.data(), k4.data(), above);
    bitmap.OrWith(above);
    return true;
  }

  // A strict comparison of a string under a collation: every key from the value on
  // (up to it, or all keys) less the keys that collate equal to it. Stepping a key to
  // its collating neighbour could pass over keys that differ only in ways the
  // collation weighs lightly.
  void CollatedComparison(TRecordsBitmap& bitmap, uint8_t op, const FieldDescriptor& field,
                          const TKeyBuffer& value) {
    const int32_t size = GetKeyFieldSize(field);
    TKeyBuffer low(value), high{};
    if (op == kCodeNotEqual) {
      C.SetKeyLowest(low.data());
      C.SetKeyHighest(high.data());
    } else {
      C.BuildRangeKeys(op == kCodeGreater ? kCodeGreaterEqual : kCodeLessEqual, kTypeString, size,
                       0, low.data(), high.data(), false, false);
    }
    C.FillBitmapFromRange(low.data(), high.data(), bitmap);
    TKeyBuffer equalLow(value), equalHigh{};
    C.BuildRangeKeys(kCodeEqual, kTypeString, size, 0, equalLow.data(), equalHigh.data(), false,
                     false);
    TRecordsBitmap equal;
    C.FillBitmapFromRange(equalLow.data(), equalHigh.data(), equal);
    equal.InvertBits();
    bitmap.AndWith(equal);
  }

  // False, with the bitmap untouched, when a bound serves no key.
  bool Between(TRecordsBitmap& bitmap, uint8_t op, const TExpToken& column,
               const TExpToken* lower, const TExpToken* upper) {
    const FieldDescriptor* field = C.GetTableFieldDef(column.FieldNumber);
    if (field == nullptr) C.RaiseCursorError(VIZARA_INDEXCORRUPT);
    const bool text = field->DataType == kTypeString;
    const bool lowNull = lower == nullptr || lower->IsNull != 0 ||
                         EmptyTextBound(op, *field, *lower);
    const bool highNull = upper == nullptr || upper->IsNull != 0;
    TKeyBuffer k1, k2;
    ClearKey(k1);
    ClearKey(k2);
    if (!lowNull && !C.EncodeKeyConstant(*field, *lower, k1.data())) return false;
    if (!highNull && !C.EncodeKeyConstant(*field, *upper, k2.data())) return false;
    if (!text && lowNull != highNull) {
      bitmap.ClearAllBits();
      return true;
    }
    const int32_t size = GetKeyFieldSize(*field);
    if (op == kCodeNotBetween) {
      TKeyBuffer k3(k2), k4{};
      C.BuildRangeKeys(kCodeGreater, field->DataType, size, 0, k3.data(), k4.data(), highNull, true);
      // No text orders below the empty one, nor a NULL, which counts as it.
      if (text && (lowNull || EmptyTextBound(kCodeLess, *field, *lower))) {
        C.FillBitmapFromRange(k3.data(), k4.data(), bitmap);
        return true;
      }
      C.BuildRangeKeys(kCodeLess, field->DataType, size, 0, k1.data(), k2.data(), lowNull, true);
      C.FillBitmapFromRange(k1.data(), k2.data(), bitmap);
      TRecordsBitmap above;
      C.FillBitmapFromRange(k3.data(), k4.data(), above);
      bitmap.OrWith(above);
      return true;
    }
    C.BuildRangeKeys(kCodeBetween, field->DataType, size, 0, k1.data(), k2.data(),
                     lowNull && highNull, false);
    C.FillBitmapFromRange(k1.data(), k2.data(), bitmap);
    return true;
  }

  TDataCursor& C;
  TFilter& F;
};

}  // namespace

void TDataCursor::RefreshFilter(TFilter& filter, uint8_t mode) {
  TFilterEvaluator evaluator(*this, filter);
  if (filter.IsCallback) {
    filter.OptimizeLevel = 0;
    evaluator.PerRecord(filter.Bitmap, nullptr, mode);
  } else {
    evaluator.Evaluate(filter.Bitmap, filter.Expression, mode);
  }
  // The index paths fill only the slots the index knew; the bitmap always covers
  // every slot.
  filter.Bitmap.SetBitCount(GetPhysicalRecordCount());
}

bool TDataCursor::CheckFilterRecord(TFilter& filter, int32_t recordNumber, const TRecord& image) {
  const int32_t slots = GetPhysicalRecordCount();
  filter.Bitmap.SetBitCount(slots);
  if (recordNumber < 1 || recordNumber > slots) return false;
  filter.Bitmap.SetBit(recordNumber);
  std::unique_ptr<TRecord> copy = MakeRecordBuffer();
  std::memcpy(copy->Data.data(), image.Data.data(), std::min(copy->Data.size(), image.Data.size()));
  copy->BufferNumber = recordNumber;
  TFilterEvaluator evaluator(*this, filter);
  const bool passes =
      !IsDeleted(*copy) && (filter.IsCallback || filter.Expression != nullptr) &&
      evaluator.Passes(*copy, recordNumber, filter.Expression);
  if (!passes) filter.Bitmap.ClearBit(recordNumber);
  return passes;
}

void TDataCursor::RemoveDeletedRecords(TRecordsBitmap& bitmap) {
  if (Table == nullptr) return;
  // Every live record has its key in the primary index: its entries give the live
  // slots without reading the records.
  TKeepIndex keep(*this);
  SelectIndexSlot(kPrimaryIndexSlot);
  TKeyBuffer low{}, high{};
  SetKeyLowest(low.data());
  SetKeyHighest(high.data());
  TRecordsBitmap live;
  FillBitmapFromRange(low.data(), high.data(), live);
  const int32_t slots = GetPhysicalRecordCount();
  bitmap.SetBitCount(slots);
  live.SetBitCount(slots);
  bitmap.AndWith(live);
}

}  // namespace vizara
