#include "engine/sql/join.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/core/data_types.h"
#include "engine/core/kept_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_program.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/exp_value.h"
#include "engine/sql/data_query.h"
#include "engine/sql/key_value.h"
#include "engine/sql/plan_writer.h"

namespace vizara {

namespace {

bool IsComparison(const TExpToken& token) {
  if (token.Kind != kKindBinary) return false;
  const uint8_t code = token.Code & 0x7F;
  return code >= kCodeEqual && code <= kCodeLessEqual;
}

void Collect(const TExpToken* tree, std::vector<TSourceTable*>& tables) {
  if (tree == nullptr) return;
  if (tree->Kind == kKindColumn) {
    auto* table = dynamic_cast<TSourceTable*>(tree->SourceTable);
    if (table != nullptr && std::find(tables.begin(), tables.end(), table) == tables.end()) {
      tables.push_back(table);
    }
  }
  Collect(tree->Left.get(), tables);
  Collect(tree->Right.get(), tables);
  for (const auto& argument : tree->Arguments) Collect(argument.get(), tables);
}

// A constant of the outer expression's type that stands in for it in a filter.
std::unique_ptr<TExpToken> MakeOuterConstant(const TExpToken& outer) {
  auto constant = std::make_unique<TExpToken>();
  constant->Kind = kKindConstant;
  constant->DataType = outer.DataType;
  constant->SubType = outer.SubType;
  constant->Scale = outer.Scale;
  constant->SetDataSize(std::max<int32_t>(outer.DataSize, 1));
  constant->IsNull = 1;
  constant->Line = outer.Line;
  constant->Column = outer.Column;
  return constant;
}

constexpr uint8_t kFullyOptimized = 2;

}  // namespace

// The integer field's place in the records of cursor, when its bytes are the value as
// the cursor reads it.
TJoin::TFieldPlace TJoin::PlaceOf(TDataCursor& cursor, const TExpToken& column) {
  const FieldDescriptor* field = cursor.GetTableFieldDef(column.FieldNumber);
  if (field == nullptr || field->DataType != column.DataType ||
      !expvalue::IsIntegerType(field->DataType) || field->PhysicalSize > 8 ||
      !ReadsInPlace(field->DataType, field->PhysicalSize)) {
    return {};
  }
  return {static_cast<int32_t>(field->Offset), static_cast<int32_t>(field->PhysicalSize)};
}

void TJoin::ReadIntegerField(TDataCursor& cursor, const TRecord& record, const TExpToken& column,
                             const TFieldPlace& place, bool& null, int64_t& value) {
  value = 0;
  alignas(8) uint8_t bytes[9] = {};
  if (place.Offset >= 0 &&
      static_cast<std::size_t>(place.Offset) + 1 + static_cast<std::size_t>(place.Size) <=
          record.Data.size()) {
    const uint8_t* at = record.Data.data() + place.Offset;
    null = at[0] == 0;
    if (null) return;
    std::memcpy(bytes, at + 1, static_cast<std::size_t>(place.Size));
  } else {
    bool isNull = true;
    cursor.GetTableFieldValue(column.FieldNumber, record, bytes, isNull);
    null = isNull;
    if (null) return;
  }
  value = expvalue::ReadIntegerValue(column.DataType, bytes);
}

namespace {

// Bytes of rows a joined table may hold in memory.
constexpr uint64_t kMaxHeldBytes = uint64_t{64} << 20;
// Walks per row above which a table an index serves is held in memory all the same.
constexpr uint64_t kHeldPassesPerRow = 4;
// Held keys spanning fewer values than this per row (plus the floor) are also found
// through a table by value.
constexpr uint64_t kHeldSpanPerRow = 4;
constexpr uint64_t kHeldSpanFloor = 1024;

}  // namespace

void CollectSourceTables(const TExpToken* tree, std::vector<TSourceTable*>& tables) {
  Collect(tree, tables);
}

uint8_t RateJoinedTable(TSourceTable& table,
                        const std::vector<TExpToken*>& conditions,
                        const std::vector<TSourceTable*>& placed) {
  auto self = [&](const std::vector<TSourceTable*>& tables) {
    return !tables.empty() && std::all_of(tables.begin(), tables.end(),
                                          [&](const TSourceTable* t) { return t == &table; });
  };
  auto outer = [&](const std::vector<TSourceTable*>& tables) {
    return !tables.empty() && std::all_of(tables.begin(), tables.end(), [&](TSourceTable* t) {
      return std::find(placed.begin(), placed.end(), t) != placed.end();
    });
  };
  uint8_t best = 0;
  for (TExpToken* condition : conditions) {
    if (best == kFullyOptimized) break;
    if (!IsComparison(*condition)) continue;
    std::vector<TSourceTable*> left;
    std::vector<TSourceTable*> right;
    Collect(condition->Left.get(), left);
    Collect(condition->Right.get(), right);
    const bool selfLeft = self(left) && outer(right);
    if (!selfLeft && !(self(right) && outer(left))) continue;
    // Rated as the join filter of the table would be: the outer side a constant and
    // the column of the table on the left.
    std::unique_ptr<TExpToken> copy = CopyExpression(condition);
    std::unique_ptr<TExpToken>& outerSide = selfLeft ? copy->Right : copy->Left;
    std::unique_ptr<TExpToken> constant = MakeOuterConstant(*outerSide);
    constant->Parent = copy.get();
    outerSide = std::move(constant);
    if (!selfLeft) ReverseComparison(*copy);
    best = std::max(best, table.Cursor->EvaluateFilterToken(copy.get(), false));
  }
  return best;
}

TJoin::TJoin(TDataQuery& query, TSourceTable& table, uint8_t kind, int16_t level)
    : Query(query), Table(table), Kind(kind), Level(level) {}

bool TJoin::RefersOnlyTo(const TExpToken* tree, bool self, bool outer) const {
  std::vector<TSourceTable*> tables;
  Collect(tree, tables);
  return std::all_of(tables.begin(), tables.end(), [&](const TSourceTable* table) {
    if (table == &Table) return self;
    return outer && table->JoinLevel < Level;
  });
}

void TJoin::BuildFilters(int64_t passes) {
  TDataCursor& cursor = *Table.Cursor;
  std::unique_ptr<TExpToken> joinTree;
  PreparedChecks.clear();
  PreparedChecks.resize(Conditions.size());
  for (std::size_t at = 0; at < Conditions.size(); ++at) {
    TExpToken* condition = Conditions[at];
    std::vector<TSourceTable*> tables;
    Collect(condition, tables);
    const bool selfOnly = RefersOnlyTo(condition, true, false);
    if (selfOnly && !tables.empty()) {
      auto prepare = [&] {
        return PrepareExpression(
            condition, &Query,
            [this](IExpressionOwner*, void*, TExpToken& column) {
              Query.ReadSourceColumnValue(column);
            },
            static_cast<LocaleId>(Query.Prepared.Options.LocaleID), false, false);
      };
      PreparedChecks[at] = prepare();
      std::unique_ptr<TExpToken> prepared = prepare();
      if (prepared != nullptr && cursor.EvaluateFilterToken(prepared.get(), false) > 0) {
        TFilter* added = cursor.AddFilter(nullptr, nullptr, prepared.release(), true, nullptr, true,
                                          false, false, false);
        cursor.ActivateFilter(added);
        StaticFilters.emplace_back(ExpressionToText(condition), added);
        continue;
      }
      continue;
    }
    // this.column <op> outer value, either way round.
    if (!IsComparison(*condition)) continue;
    std::vector<TSourceTable*> left;
    std::vector<TSourceTable*> right;
    Collect(condition->Left.get(), left);
    Collect(condition->Right.get(), right);
    const bool leftSelf = !left.empty() && RefersOnlyTo(condition->Left.get(), true, false);
    const bool rightSelf = !right.empty() && RefersOnlyTo(condition->Right.get(), true, false);
    const bool leftOuter = RefersOnlyTo(condition->Left.get(), false, true);
    const bool rightOuter = RefersOnlyTo(condition->Right.get(), false, true);
    if (!((leftSelf && rightOuter) || (rightSelf && leftOuter))) continue;
    std::unique_ptr<TExpToken> copy = CopyExpression(condition);
    std::unique_ptr<TExpToken>& outerSide = leftSelf && rightOuter ? copy->Right : copy->Left;
    std::unique_ptr<TExpToken> expression = std::move(outerSide);
    outerSide = MakeOuterConstant(*expression);
    outerSide->Parent = copy.get();
    TExpToken* constant = outerSide.get();
    // The column of this table goes on the left, where the index optimiser looks.
    if (!(leftSelf && rightOuter)) ReverseComparison(*copy);
    if (cursor.EvaluateFilterToken(copy.get(), false) < kFullyOptimized) continue;
    OuterValues.push_back({constant, std::move(expression)});
    JoinTexts.push_back(ExpressionToText(condition));
    AppendAndCondition(joinTree, std::move(copy));
  }
  if (joinTree != nullptr) {
    JoinFilter = cursor.AddFilter(nullptr, nullptr, joinTree.release(), true, nullptr, true,
                                  Query.Parsed().JoinOptimizeCosts, false, false);
    for (TOuterValue& value : OuterValues) {
      JoinFilter->OuterValues.push_back({value.Constant, std::move(value.Expression)});
    }
    OuterValues.clear();
    JoinFilterActive = false;
  }
  if (Level > 1) ChooseHeldColumn(passes);
  if (Level > 1 && JoinFilter != nullptr && HeldColumn == nullptr) ChooseSeekIndex();
  SetWalkOrder();
}

void TJoin::ChooseSeekIndex() {
  TDataCursor& cursor = *Table.Cursor;
  if (cursor.RemoteSession) return;
  for (TExpToken* condition : Conditions) {
    if (condition->Kind != kKindBinary || (condition->Code & 0x7F) != kCodeEqual) continue;
    for (int side = 0; side < 2; ++side) {
      TExpToken* column = side == 0 ? condition->Left.get() : condition->Right.get();
      TExpToken* outer = side == 0 ? condition->Right.get() : condition->Left.get();
      if (column == nullptr || outer == nullptr || column->Kind != kKindColumn ||
          column->SourceTable != &Table || column->FieldNumber <= 0 ||
          !expvalue::IsIntegerType(column->DataType) || !expvalue::IsIntegerType(outer->DataType)) {
        continue;
      }
      std::vector<TSourceTable*> tables;
      Collect(outer, tables);
      if (tables.empty() || !RefersOnlyTo(outer, false, true)) continue;
      const FieldDescriptor* field = cursor.FindFieldDefByNumber(column->FieldNumber);
      if (field == nullptr || field->DataType != column->DataType) continue;
      for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
        if (!cursor.IsUniqueIndex(slot)) continue;
        const IndexDescriptor& index = cursor.GetIndexDef(slot);
        if (index.GetFieldCount() != 1 || index.GetFieldNumber(0) != column->FieldNumber) continue;
        SeekColumn = column;
        SeekOuter = outer;
        SeekCondition = condition;
        SeekOuterTable = PlainOuterTable(outer);
        if (SeekOuterTable != nullptr) SeekOuterPlace = PlaceOf(*SeekOuterTable->Cursor, *outer);
        SeekColumnPlace = PlaceOf(cursor, *column);
        SeekSlot = slot;
        return;
      }
    }
  }
}

void TJoin::SetWalkOrder() {
  TDataCursor& cursor = *Table.Cursor;
  if (SeekSlot >= 0) {
    if (cursor.IndexSlot != static_cast<uint8_t>(SeekSlot)) {
      cursor.SwitchToIndex(static_cast<uint8_t>(SeekSlot));
    }
    Table.OnSeekIndex = true;
  } else if (Table.OnSeekIndex) {
    // A run before sought in an index of this table; now its rows go in file order.
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    Table.OnSeekIndex = false;
  }
}

bool TJoin::FirstSought() {
  TDataCursor& cursor = *Table.Cursor;
  SeekWalking = false;
  bool null = false;
  bool integer = false;
  int64_t value = 0;
  ReadOuter(SeekOuter, SeekOuterTable, SeekOuterPlace, null, integer, value);
  // The record found ahead for this pass (see SeekAhead), which it takes only if the
  // record holds the value.
  const int32_t ahead = SoughtAhead && !null && integer ? Sought.Record(*AheadRow) : 0;
  if (SeekImage == nullptr) {
    SeekImage = cursor.MakeRecordBuffer();
    std::fill(SeekImage->Data.begin(), SeekImage->Data.end(), uint8_t(0));
  }
  // The key is built from the one field of the index alone, which each pass writes
  // whole (its null flag and its bytes): the rest of the image stays as made.
  TRecord& image = *SeekImage;
  const int32_t number = SeekColumn->FieldNumber;
  if (null) {
    cursor.SetTableFieldValue(number, image, nullptr, false);
  } else if (!integer) {
    // A value of another type than the one verified: every row is checked.
    SeekWalking = true;
    for (bool found = Table.First(); found; found = Table.Next()) {
      if (Holds()) return true;
    }
    return false;
  } else {
    // A value the column cannot hold names no row.
    if (!PutKeyValue(cursor, number, SeekColumn->DataType, value, image)) return false;
  }
  // Without filters, a range or a row condition on the table the row the key names is
  // the one to stand on: it is taken as the find read it, where a second read of the
  // position looked for the nearest visible row.
  if (!cursor.UseFilterBitmap && !cursor.RangeActive && Table.RowCondition == nullptr) {
    // The record goes straight into the row: the cursor needs no position on it.
    TRecord& row = *Table.RecordBuffer;
    // A record found ahead is taken when it still holds the key; else the key is
    // looked up as ever.
    if (ahead > 0) {
      // Held bytes stand for the record while nothing of this process changed it.
      const uint8_t* held = Sought.Held(*AheadRow);
      if (held != nullptr && !cursor.UncachedRecordCurrent(ahead, SoughtGeneration)) held = nullptr;
      if (held != nullptr) PutHeldBytes(held, row);
      if ((held != nullptr ||
           (cursor.ReadRecordAt(ahead, row) && TDataCursor::GetRecordState(row) == 0)) &&
          SoughtKeyRead(false, value)) {
        Table.EOF_ = false;
        return HoldsBesides(SeekCondition);
      }
    }
    if (!cursor.ReadRecordByKey(image, row)) return false;
    Table.EOF_ = false;
    if (TDataCursor::GetRecordState(row) != 0) return false;
  } else {
    if (!cursor.FindRecordByKey(image, nullptr)) return false;
    // The index is unique: the one row with the key, unless the table's filters pass
    // it by, in which case the cursor stands on a row of another key.
    if (!Table.Current()) return false;
  }
  if (!SoughtKeyRead(null, value)) return false;
  // The row has the integer the pass looked up: the equality it was sought by holds.
  return !null ? HoldsBesides(SeekCondition) : Holds();
}

namespace {

// Fewer driver rows than this are looked up as they come.
constexpr int64_t kMinRowsSoughtAhead = 256;

}  // namespace

bool TJoin::CanSeekAhead(const TJoin& driver) const {
  return SeekColumn != nullptr && SeekOuterTable != nullptr && SeekOuterTable == &driver.Table &&
         !Table.Cursor->RemoteSession && driver.Level == 1 && Level > 1;
}

bool TJoin::SeekAheadPays(const TJoin& driver) const {
  const TDataCursor& cursor = *Table.Cursor;
  const int64_t rows = driver.Table.Cursor->GetRecordCount();
  // How many records the cache holds says nothing of which: a table that stays open
  // (or a cursor that read other parts of it) has a full cache of records no pass
  // asks for. The look-ups in key order cost no more than those of the passes even
  // where every record is cached.
  return rows >= kMinRowsSoughtAhead && static_cast<uint64_t>(rows) <= TSoughtRecords::kMaxRows &&
         !cursor.UseFilterBitmap && !cursor.RangeActive && Table.RowCondition == nullptr;
}

void TJoin::SeekAhead(TJoin& driver, const uint64_t& driverRow) {
  EndSeekAhead();
  TDataCursor& cursor = *Table.Cursor;
  for (bool found = driver.First(); found; found = driver.Next()) {
    bool null = false;
    bool integer = false;
    int64_t value = 0;
    ReadOuter(SeekOuter, SeekOuterTable, SeekOuterPlace, null, integer, value);
    // Rows beyond the bound (added since the count) leave every pass to its own look-up.
    if (!Sought.Add(value, !null && integer)) {
      EndSeekAhead();
      return;
    }
  }
  if (SeekImage == nullptr) {
    SeekImage = cursor.MakeRecordBuffer();
    std::fill(SeekImage->Data.begin(), SeekImage->Data.end(), uint8_t(0));
  }
  TRecord& image = *SeekImage;
  const int32_t number = SeekColumn->FieldNumber;
  // The kept lock's span is checked every so many look-ups, each a few leaves at most.
  constexpr uint32_t kLookUpsPerLockCheck = 32;
  uint32_t lookUps = 0;
  Sought.Resolve([&](int64_t key) {
    if (KeepsReadLock && lookUps++ % kLookUpsPerLockCheck == 0) KeptLock.Pass(cursor);
    // A value the column cannot hold names no record.
    if (!PutKeyValue(cursor, number, SeekColumn->DataType, key, image)) return 0;
    return cursor.RecordNumberByKey(image);
  });
  // Records that fit in the cache are read into it now, in file order, several in one
  // read, where the passes read each on its own; a table far larger than the cache
  // has its records read uncached, and those of a query are held (see HoldSought).
  if (!cursor.LooksUpUncached()) {
    cursor.PrefetchRecords(Sought.FoundRecords());
  } else if (Query.Parsed().StatementKind == kStatementSelect) {
    HoldSought();
  }
  AheadRow = &driverRow;
  SoughtAhead = true;
}

void TJoin::HoldSought() {
  // The records are read now: no lock of another level may be kept meanwhile.
  TKeptLocks::ReleaseBeforeWait();
  TakeReadSpans();
  TDataCursor& cursor = *Table.Cursor;
  // Marked before the reads: a change they meet leaves every record read unheld.
  SoughtGeneration = cursor.RecordsGeneration();
  Sought.Hold(HeldRowSize, kMaxHeldBytes,
              [&](const std::vector<int32_t>& found, const TSoughtRecords::TPlace& place) {
                cursor.ReadRecordsUncached(found, [&](int32_t n, const TRecord& record) {
                  if (TDataCursor::GetRecordState(record) != 0) return;
                  if (uint8_t* held = place(n)) TakeHeldBytes(record, held);
                });
              });
}

void TJoin::EndSeekAhead() {
  SoughtAhead = false;
  AheadRow = nullptr;
  Sought.Clear();
}

TSourceTable* TJoin::PlainOuterTable(const TExpToken* outer) const {
  if (outer->Kind != kKindColumn || outer->FieldNumber <= 0 ||
      !expvalue::IsIntegerType(outer->DataType)) {
    return nullptr;
  }
  for (const auto& table : Query.Prepared.SourceTables) {
    if (static_cast<const ISourceTable*>(table.get()) != outer->SourceTable) continue;
    if (table->JoinLevel >= Level || table->Cursor == nullptr || table->Cursor->RemoteSession) {
      return nullptr;
    }
    const FieldDescriptor* field = table->Cursor->GetTableFieldDef(outer->FieldNumber);
    return field != nullptr && field->DataType == outer->DataType ? table.get() : nullptr;
  }
  return nullptr;
}

void TJoin::ReadOuter(TExpToken* outer, TSourceTable* plain, const TFieldPlace& place,
                      bool& null, bool& integer, int64_t& number) {
  number = 0;
  if (plain != nullptr) {
    // As the column would read: NULL on a row of NULLs of an OUTER join.
    null = true;
    integer = false;
    if (plain->NullRow || plain->RecordBuffer == nullptr) return;
    ReadIntegerField(*plain->Cursor, *plain->RecordBuffer, *outer, place, null, number);
    integer = !null;
    return;
  }
  Query.EvaluateOverSource(outer);
  null = outer->IsNull != 0;
  integer = !null && expvalue::IsIntegerType(outer->DataType);
  if (integer) number = expvalue::ReadIntegerValue(outer->DataType, outer->Value());
}

bool TJoin::SoughtKeyRead(bool null, int64_t value) {
  bool readNull = true;
  int64_t read = 0;
  ReadIntegerField(*Table.Cursor, *Table.RecordBuffer, *SeekColumn, SeekColumnPlace, readNull,
                   read);
  if (readNull || null) return readNull && null;
  return read == value;
}

void TJoin::ChooseHeldColumn(int64_t passes) {
  for (TExpToken* condition : Conditions) {
    if (condition->Kind != kKindBinary || (condition->Code & 0x7F) != kCodeEqual) continue;
    for (int side = 0; side < 2; ++side) {
      TExpToken* column = side == 0 ? condition->Left.get() : condition->Right.get();
      TExpToken* outer = side == 0 ? condition->Right.get() : condition->Left.get();
      if (column == nullptr || outer == nullptr || column->Kind != kKindColumn ||
          column->SourceTable != &Table || !expvalue::IsIntegerType(column->DataType) ||
          !expvalue::IsIntegerType(outer->DataType)) {
        continue;
      }
      std::vector<TSourceTable*> tables;
      Collect(outer, tables);
      if (tables.empty() || !RefersOnlyTo(outer, false, true)) continue;
      const uint64_t rows =
          static_cast<uint64_t>(std::max<int64_t>(Table.Cursor->GetRecordCount(), 0));
      const uint64_t size = Table.RecordBuffer != nullptr ? Table.RecordBuffer->Data.size() : 0;
      if (size == 0 || rows * (size + 16) > kMaxHeldBytes) return;
      if (JoinFilter != nullptr && rows * kHeldPassesPerRow > static_cast<uint64_t>(passes)) return;
      HeldColumn = column;
      HeldOuter = outer;
      HeldCondition = condition;
      HeldOuterTable = PlainOuterTable(outer);
      if (HeldOuterTable != nullptr) HeldOuterPlace = PlaceOf(*HeldOuterTable->Cursor, *outer);
      return;
    }
  }
}

void TJoin::HoldRows() {
  HeldBuilt = true;
  // The whole table is read now: no lock of another level may be kept meanwhile.
  TKeptLocks::ReleaseBeforeWait();
  TakeReadSpans();
  // Sized once for the rows the table counts: grown by doubling, the held rows took up
  // to twice their bytes.
  const auto expected =
      static_cast<std::size_t>(std::max<int64_t>(Table.Cursor->GetRecordCount(), 0));
  if (expected * (HeldRowSize + 16) <= kMaxHeldBytes) {
    HeldKeys.reserve(expected);
    HeldImages.reserve(expected * HeldRowSize);
  }
  for (bool found = Table.First(); found; found = Table.Next()) {
    Query.ReadSourceColumnValue(*HeldColumn);
    const auto row = static_cast<uint32_t>(HeldKeys.size());
    if (HeldColumn->IsNull != 0) {
      HeldKeys.push_back({0, row, true});
    } else {
      HeldKeys.push_back(
          {expvalue::ReadIntegerValue(HeldColumn->DataType, HeldColumn->Value()), row, false});
    }
    HeldImages.resize(HeldImages.size() + HeldRowSize);
    TakeHeldBytes(*Table.RecordBuffer, HeldImages.data() + HeldImages.size() - HeldRowSize);
  }
  // The bytes no held part covers read as an active record whose other fields are
  // NULL; nothing the statement reads lies there.
  std::fill(Table.RecordBuffer->Data.begin(), Table.RecordBuffer->Data.end(), uint8_t(0));
  // Rows of one value stay in the order the table gave them.
  std::sort(HeldKeys.begin(), HeldKeys.end());
  // The non-NULL keys come first. When their values lie close together, a table by
  // value finds each pass's rows where a search of the keys took a dozen steps.
  const std::size_t present = static_cast<std::size_t>(
      std::find_if(HeldKeys.begin(), HeldKeys.end(), [](const THeldKey& key) { return key.Null; }) -
      HeldKeys.begin());
  HeldStarts.clear();
  if (present == 0) return;
  HeldLowest = HeldKeys.front().Value;
  const uint64_t span =
      static_cast<uint64_t>(HeldKeys[present - 1].Value) - static_cast<uint64_t>(HeldLowest);
  if (span >= present * kHeldSpanPerRow + kHeldSpanFloor) return;
  HeldStarts.resize(static_cast<std::size_t>(span) + 2);
  std::size_t at = 0;
  for (std::size_t offset = 0; offset <= span; ++offset) {
    while (at < present && static_cast<uint64_t>(HeldKeys[at].Value) -
                                   static_cast<uint64_t>(HeldLowest) <
                               offset) {
      ++at;
    }
    HeldStarts[offset] = static_cast<uint32_t>(at);
  }
  HeldStarts[static_cast<std::size_t>(span) + 1] = static_cast<uint32_t>(present);
}

void TJoin::TakeReadSpans() {
  HeldSpans = ReadSpans();
  HeldRowSize = 0;
  for (const auto& [offset, length] : HeldSpans) HeldRowSize += length;
}

void TJoin::TakeHeldBytes(const TRecord& record, uint8_t* held) const {
  const uint8_t* image = record.Data.data();
  for (const auto& [offset, length] : HeldSpans) {
    std::memcpy(held, image + offset, length);
    held += length;
  }
}

void TJoin::PutHeldBytes(const uint8_t* held, TRecord& row) const {
  uint8_t* image = row.Data.data();
  for (const auto& [offset, length] : HeldSpans) {
    std::memcpy(image + offset, held, length);
    held += length;
  }
}

bool TJoin::NextHeld() {
  while (HeldAt < HeldEnd) {
    const uint32_t row = HeldKeys[HeldAt++].Row;
    PutHeldBytes(HeldImages.data() + std::size_t{row} * HeldRowSize, *Table.RecordBuffer);
    if (HeldKnown ? HoldsBesides(HeldCondition) : Holds()) return true;
  }
  return false;
}

namespace {

// Adds the field numbers of the table's columns in the tree. False where the tree
// holds a sub-query: its statement may read the table's row besides.
bool CollectFields(const TExpToken* tree, const TSourceTable& table, std::vector<int32_t>& fields) {
  if (tree == nullptr) return true;
  const uint8_t code = tree->Code & 0x7F;
  if (code == kCodeInSelect || code == kCodeNotInSelect) return false;
  // A column bound to no field reads NULL.
  if (tree->Kind == kKindColumn && tree->FieldNumber != 0 &&
      tree->SourceTable == static_cast<const ISourceTable*>(&table)) {
    fields.push_back(tree->FieldNumber);
  }
  if (!CollectFields(tree->Left.get(), table, fields) ||
      !CollectFields(tree->Right.get(), table, fields)) {
    return false;
  }
  for (const auto& argument : tree->Arguments) {
    if (!CollectFields(argument.get(), table, fields)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> TJoin::ReadSpans() const {
  const auto size = static_cast<uint32_t>(Table.RecordBuffer->Data.size());
  const std::vector<std::pair<uint32_t, uint32_t>> whole{{0, size}};
  const TPreparedQuery& prepared = Query.Prepared;
  // A live result's calculated fields read the cursors' records themselves.
  if (!prepared.LiveExpressions.empty()) return whole;
  std::vector<int32_t> fields;
  bool known = CollectFields(prepared.WhereCondition.get(), Table, fields) &&
               CollectFields(prepared.ResidualCondition.get(), Table, fields) &&
               CollectFields(HeldColumn, Table, fields) &&
               CollectFields(SeekColumn, Table, fields);
  for (const TExpToken* condition : Conditions) {
    known = known && CollectFields(condition, Table, fields);
  }
  for (const auto& join : prepared.JoinExpressions) {
    known = known && CollectFields(join->Condition.get(), Table, fields);
  }
  for (const auto& source : prepared.SourceTables) {
    known = known && CollectFields(source->RowCondition.get(), Table, fields);
  }
  for (const auto& column : prepared.ResultFields) {
    known = known && CollectFields(column->Expression.get(), Table, fields);
    if (column->SourceTable == &Table && column->SourceFieldNumber != 0) {
      fields.push_back(column->SourceFieldNumber);
    }
  }
  for (const auto& value : prepared.UpdateValues) {
    known = known && CollectFields(value->Token.get(), Table, fields);
  }
  if (!known) return whole;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const int32_t number : fields) {
    const FieldDescriptor* field = Table.GetField(number);
    if (field == nullptr) return whole;
    // A field's null flag comes before its bytes; RecordID and RecordHash have none.
    const bool pseudo = number == kRecordIDFieldNumber || number == kRecordHashFieldNumber;
    const uint32_t length = field->PhysicalSize + (pseudo ? 0U : 1U);
    if (uint32_t{field->Offset} + length > size) return whole;
    spans.emplace_back(field->Offset, length);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& [offset, length] : spans) {
    if (!merged.empty() && offset <= merged.back().first + merged.back().second) {
      merged.back().second = std::max(merged.back().second, offset + length - merged.back().first);
    } else {
      merged.emplace_back(offset, length);
    }
  }
  return merged;
}

void TJoin::RefreshFilterValues() {
  if (JoinFilter == nullptr || HeldColumn != nullptr || SeekColumn != nullptr) return;
  TDataCursor& cursor = *Table.Cursor;
  if (!JoinFilterActive) {
    cursor.ActivateFilter(JoinFilter);
    JoinFilterActive = true;
  }
  cursor.RefreshFilterValues(
      JoinFilter, nullptr, &Query,
      [this](IExpressionOwner*, void*, TExpToken& column) { Query.ReadSourceColumnValue(column); },
      static_cast<LocaleId>(Query.Prepared.Options.LocaleID));
}

bool TJoin::Holds() { return HoldsBesides(nullptr); }

bool TJoin::HoldsBesides(const TExpToken* known) {
  for (std::size_t at = 0; at < Conditions.size(); ++at) {
    TExpToken* condition = Conditions[at];
    if (condition == known) continue;
    TExpToken* checked = at < PreparedChecks.size() && PreparedChecks[at] != nullptr
                             ? PreparedChecks[at].get()
                             : condition;
    if (!Query.SourceConditionHolds(checked)) return false;
  }
  return true;
}

bool TJoin::First() {
  if (KeepsReadLock) KeptLock.Pass(*Table.Cursor);
  if (SeekColumn != nullptr) return FirstSought();
  if (HeldColumn != nullptr) {
    if (!HeldBuilt) HoldRows();
    HeldAt = HeldEnd = 0;
    HeldKnown = false;
    bool null = false;
    bool integer = false;
    int64_t key = 0;
    ReadOuter(HeldOuter, HeldOuterTable, HeldOuterPlace, null, integer, key);
    if (!null && !integer) {
      // A value of another type than the one verified: every held row is checked.
      HeldEnd = HeldKeys.size();
      return NextHeld();
    }
    // The rows of a non-NULL integer key equal it: the equality needs no check.
    HeldKnown = !null;
    if (!null && !HeldStarts.empty()) {
      // A key below the lowest wraps round to beyond the table.
      const uint64_t offset = static_cast<uint64_t>(key) - static_cast<uint64_t>(HeldLowest);
      if (offset < HeldStarts.size() - 1) {
        HeldAt = HeldStarts[static_cast<std::size_t>(offset)];
        HeldEnd = HeldStarts[static_cast<std::size_t>(offset) + 1];
      }
      return NextHeld();
    }
    const auto low =
        std::lower_bound(HeldKeys.begin(), HeldKeys.end(), THeldKey{key, 0, null});
    auto high = low;
    while (high != HeldKeys.end() && high->Null == null && high->Value == key) {
      ++high;
    }
    HeldAt = static_cast<std::size_t>(low - HeldKeys.begin());
    HeldEnd = static_cast<std::size_t>(high - HeldKeys.begin());
    return NextHeld();
  }
  for (bool found = Table.First(); found; found = Table.Next()) {
    if (Holds()) return true;
  }
  return false;
}

bool TJoin::Next() {
  if (SeekColumn != nullptr && !SeekWalking) return false;
  if (HeldColumn != nullptr) return NextHeld();
  while (Table.Next()) {
    if (Holds()) return true;
  }
  return false;
}

void TJoin::WritePlan(TPlanWriter& plan) const {
  auto note = [&](const std::string& text, const TFilter& filter) {
    std::string verdict = filter.Rewritten ? "has been rewritten and is " : "is ";
    verdict.append(TPlanWriter::LevelWord(filter.OptimizeLevel));
    if (Query.Parsed().JoinOptimizeCosts && filter.Expression != nullptr) {
      verdict.append(" and is estimated to cost ");
      verdict.append(std::to_string(filter.Expression->EstimatedCost));
      verdict.append(" bytes per candidate row");
    }
    plan.Paragraph("The expression:");
    plan.Paragraph(text);
    plan.Paragraph(verdict);
  };
  for (const auto& [text, filter] : StaticFilters) note(text, *filter);
  if (Level <= 1) return;
  if (HeldColumn != nullptr) {
    const std::string held = "so the table will be read once and its rows held in memory by the "
                             "value of " +
                             ExpressionToText(HeldColumn) +
                             ", which each row of the tables joined before it looks up";
    const std::string table = "the " + Table.TableName + " table (" + Table.Alias + ")";
    if (JoinFilter != nullptr) {
      plan.Paragraph("NOTE: An index serves the join condition of " + table +
                     ", but the table has far fewer rows than the tables joined before it, " +
                     held);
    } else {
      plan.Paragraph("NOTE: No index serves the join condition of " + table + ", " + held);
    }
    return;
  }
  if (JoinFilter != nullptr) {
    std::string text;
    for (const std::string& part : JoinTexts) {
      if (!text.empty()) text.append(" AND ");
      text.append(part);
    }
    note(text, *JoinFilter);
    return;
  }
  plan.Paragraph("NOTE: No index serves the join condition of the " + Table.TableName +
                 " table (" + Table.Alias +
                 "), so the table will be read in full for each row of the tables joined before "
                 "it");
}

}  // namespace vizara
