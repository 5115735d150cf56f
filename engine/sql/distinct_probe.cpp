#include "engine/sql/distinct_probe.h"

#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "engine/sql/source_table.h"

namespace vizara {

TDistinctProbe::TDistinctProbe(TDataQuery& query) {
  Slots.fill(kEmpty);
  const std::vector<TSourceTable*>& copied = query.Plan.CopiedColumns;
  const auto& results = query.Prepared.ResultFields;
  if (results.empty() || copied.size() != results.size()) return;
  std::vector<TColumn> columns;
  std::size_t length = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const TSourceTable* source = copied[i];
    const TResultField& field = *results[i];
    if (source == nullptr || source->Cursor == nullptr || field.Expression == nullptr) return;
    const FieldDescriptor* from = source->Cursor->GetTableFieldDef(field.Expression->FieldNumber);
    if (from == nullptr || from->FieldNumber <= 0 || from->Calculated != 0) return;
    TColumn column;
    column.Source = source;
    column.Offset = from->Offset;
    column.Size = from->PhysicalSize;
    length += 1 + column.Size;
    columns.push_back(column);
  }
  Columns = std::move(columns);
  KeyLength = length;
  Key.assign(KeyLength, 0);
  Remembered.reserve(KeyLength * kMaxRemembered);
}

bool TDistinctProbe::MakeKey() {
  uint8_t* at = Key.data();
  for (const TColumn& column : Columns) {
    const TSourceTable& source = *column.Source;
    // A table standing in a row of NULLs, or without a row, gives the column NULL.
    const TRecord* record = source.NullRow ? nullptr : source.RecordBuffer.get();
    const uint8_t* field = nullptr;
    if (record != nullptr) {
      if (column.Offset + 1 + column.Size > record->Data.size()) return false;
      field = record->Data.data() + column.Offset;
    }
    // A NULL is its flag alone: the bytes behind it do not make the row.
    if (field != nullptr && field[0] != 0) {
      at[0] = 1;
      std::memcpy(at + 1, field + 1, column.Size);
    } else {
      std::memset(at, 0, 1 + column.Size);
    }
    at += 1 + column.Size;
  }
  return true;
}

uint64_t TDistinctProbe::HashOf(const uint8_t* bytes, std::size_t length) {
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ length;
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + at, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes + at, length - at);
  hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return hash ^ (hash >> 29);
}

bool TDistinctProbe::Met() {
  if (Full) return false;
  if (!MakeKey()) {
    // A record too short for its field: its rows are left to the rows held alone.
    Full = true;
    return false;
  }
  std::size_t slot = HashOf(Key.data(), KeyLength) % kSlots;
  for (;; slot = (slot + 1) % kSlots) {
    const int16_t entry = Slots[slot];
    if (entry == kEmpty) break;
    if (std::memcmp(Remembered.data() + std::size_t(entry) * KeyLength, Key.data(), KeyLength) ==
        0) {
      return true;
    }
  }
  if (Count == kMaxRemembered) {
    // Many different rows: the probe would stop no more than a few of them.
    Full = true;
    return false;
  }
  Remembered.insert(Remembered.end(), Key.begin(), Key.end());
  Slots[slot] = int16_t(Count++);
  return false;
}

}  // namespace vizara
