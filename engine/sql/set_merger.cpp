#include "engine/sql/set_merger.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/data_file.h"
#include "engine/core/md5.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

constexpr uint8_t kPhysicalOrder = 255;

std::vector<const TResultField*> VisibleColumns(const TDataQuery& query) {
  std::vector<const TResultField*> columns;
  for (const auto& column : query.ResultFields) {
    if (!column->Hidden) columns.push_back(column.get());
  }
  return columns;
}

// A record hash is spread evenly: its first bytes serve as the table's hash.
struct THashOfDigest {
  std::size_t operator()(const TMD5Digest& digest) const {
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof(value));
    return value;
  }
};

}  // namespace

bool ReadRowAt(TDataCursor& cursor, int32_t physical, TRecord& record) {
  std::array<uint8_t, kPositionKeySize> bookmark{};
  PutI32(bookmark.data(), physical);
  if (!cursor.SetToBookmark(bookmark.data(), false, false)) return false;
  if (cursor.GetCurRecord(&record, false) != 0) return false;
  return cursor.GetCurRecord(&record, true) == 0;
}

TSetMerger::TSetMerger(TDataQuery& query)
    : Query(query), Result(*query.ResultCursor), Rows(query) {}

void TSetMerger::Merge() {
  Buffer = Result.MakeRecordBuffer();
  for (auto& member : Query.SetMembers) MergeMember(*member);
}

void TSetMerger::ConvertRows(
    TDataQuery& member, const std::function<void(TRecord& row, const TMD5Digest& hash)>& each) {
  const std::vector<const TResultField*> ours = VisibleColumns(Query);
  const std::vector<const TResultField*> theirs = VisibleColumns(member);
  if (ours.size() != theirs.size()) {
    Query.RaiseExecutionError(
        "The number of columns in a UNION, INTERSECT or EXCEPT member must match the first query");
  }
  TDataCursor& source = *member.ResultCursor;
  std::unique_ptr<TRecord> read = source.MakeRecordBuffer();
  std::unique_ptr<TRecord> row = Result.MakeRecordBuffer();
  std::vector<TExpToken> values(ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    TExpToken& value = values[i];
    value.Kind = kKindColumn;
    value.FieldNumber = static_cast<int16_t>(theirs[i]->ResultNumber);
  }
  source.SetToBegin();
  while (source.GetNextRecord(read.get()) == 0) {
    if (TDataCursor::GetRecordState(*read) != 0) continue;
    Result.InitRecord(*row);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      TExpToken& value = values[i];
      value.DataType = theirs[i]->ResultType.DataType;
      value.SubType = theirs[i]->ResultType.SubType;
      value.SetDataSize(std::max<int32_t>(theirs[i]->ResultType.Size, 1));
      value.Scale = theirs[i]->ResultType.Scale;
      member.ReadResultColumnValue(*read, value);
      if (value.IsNull != 0) continue;  // the row starts with NULL everywhere
      Rows.StoreValue(*row, ours[i]->ResultNumber, ours[i]->ResultType, value);
    }
    TMD5Digest hash;
    Result.ComputeRecordHash(*row, hash);
    TDataCursor::SetRecordHash(*row, hash);
    each(*row, hash);
  }
}

std::vector<TSetMerger::TRowKey> TSetMerger::ResultKeys() {
  std::vector<TRowKey> keys;
  const uint8_t slot = Result.IndexSlot;
  Result.SwitchToIndex(kPhysicalOrder);
  Result.SetToBegin();
  while (Result.GetNextRecord(Buffer.get()) == 0) {
    if (TDataCursor::GetRecordState(*Buffer) != 0) continue;
    keys.push_back({Result.GetPhysicalRecordNumber(), TDataCursor::GetRecordHash(*Buffer)});
  }
  Result.SwitchToIndex(slot);
  return keys;
}

void TSetMerger::DeleteRows(const std::vector<int32_t>& physicals) {
  if (physicals.empty()) return;
  const uint8_t slot = Result.IndexSlot;
  Result.SwitchToIndex(kPhysicalOrder);
  for (const int32_t physical : physicals) {
    if (ReadRowAt(Result, physical, *Buffer)) Result.DeleteRecord(*Buffer, false);
  }
  Result.SwitchToIndex(slot);
}

void TSetMerger::MergeMember(TDataQuery& member) {
  const uint8_t operation = member.SetOperation;
  // Every record of the result holds its hash, the member's rows included: the
  // hash is computed once per row.
  auto append = [this](TRecord& row) {
    Result.AppendRecord(row, false, false, false, true, false);
  };
  if (operation == kSetUnionAll) {
    ConvertRows(member, [&](TRecord& row, const TMD5Digest&) { append(row); });
    return;
  }
  std::unordered_set<TMD5Digest, THashOfDigest> seen;
  std::vector<int32_t> drop;
  if (operation == kSetUnion) {
    // The result keeps the first row of each value; the member adds the values the
    // result lacks.
    for (const TRowKey& key : ResultKeys()) {
      if (!seen.insert(key.Hash).second) drop.push_back(key.Physical);
    }
    ConvertRows(member, [&](TRecord& row, const TMD5Digest& hash) {
      if (seen.insert(hash).second) append(row);
    });
    DeleteRows(drop);
    return;
  }
  std::unordered_map<TMD5Digest, int64_t, THashOfDigest> counts;
  ConvertRows(member, [&](TRecord&, const TMD5Digest& hash) { ++counts[hash]; });
  for (const TRowKey& key : ResultKeys()) {
    bool keep = true;
    auto found = counts.find(key.Hash);
    const bool inMember = found != counts.end() && found->second > 0;
    const bool first = seen.insert(key.Hash).second;
    switch (operation) {
      case kSetIntersect:
        keep = inMember && first;
        break;
      case kSetIntersectAll:
        keep = inMember;
        if (inMember) --found->second;
        break;
      case kSetExcept:
        keep = !inMember && first;
        break;
      case kSetExceptAll:
        keep = !inMember;
        if (inMember) --found->second;
        break;
      default:
        break;
    }
    if (!keep) drop.push_back(key.Physical);
  }
  DeleteRows(drop);
}

}  // namespace vizara
