#include "engine/sql/set_merger.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/core/md5.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/join_loop.h"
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

bool TSetMerger::StreamsRows(const TDataQuery& query, const TDataQuery& member) {
  if (member.Parsed().SetOperation == kSetNone || member.Parsed().StatementKind != kStatementSelect) return false;
  if (member.Prepared.LiveResult || member.Parsed().SelectIdentity || member.Parsed().Distinct || member.Parsed().HasGroupBy ||
      member.Prepared.ImplicitGrouping || member.Parsed().HasHaving || member.Parsed().HasOrderBy || member.Parsed().TopCount >= 0 ||
      member.MaxRowCount >= 0 || member.Prepared.HasBlobColumns || member.Prepared.CalculatedBlob) {
    return false;
  }
  if (member.SourceTables.size() != 1 || HasJoins(member)) return false;
  const TSourceTable& driver = *member.SourceTables.front();
  if (query.ResultCursor == nullptr || member.ResultCursor == nullptr ||
      driver.Cursor == nullptr || query.ResultCursor->RemoteSession ||
      driver.Cursor->RemoteSession) {
    return false;
  }
  const std::vector<const TResultField*> ours = VisibleColumns(query);
  const std::vector<const TResultField*> theirs = VisibleColumns(member);
  if (ours.size() != theirs.size()) return false;
  for (const TResultField* column : theirs) {
    if (column->ResultType.DataType == kTypeBlob) return false;
  }
  // The result is in the order of its primary index, and rows with the same key in the
  // order they came. A member's table would hand its rows over in the order of its own
  // primary index; streamed, they come in the order the member walks its source table.
  // The result is the same when no two rows of the member share a key of the result:
  // when the member's columns at the places of that key hold the whole of its source
  // table's unique primary key, as plain columns of the same types (so the values are
  // carried over unchanged, and compared as the source's index compares them).
  const TDataCursor& source = *driver.Cursor;
  if (source.HasDefaultPrimaryIndex() || !source.IsUniqueIndex(0)) return false;
  const IndexDescriptor& sourceKey = source.GetIndexDef(0);
  const IndexDescriptor& resultKey = query.ResultCursor->GetIndexDef(0);
  std::vector<bool> covered(static_cast<std::size_t>(sourceKey.GetFieldCount()), false);
  for (int i = 0; i < resultKey.GetFieldCount(); ++i) {
    const int16_t number = resultKey.GetFieldNumber(i);
    for (std::size_t at = 0; at < ours.size(); ++at) {
      if (ours[at]->ResultNumber != number) continue;
      const TResultField& mine = *ours[at];
      const TResultField& their = *theirs[at];
      if (their.Calculated || their.AggregateKind != kAggregateNone ||
          their.SourceTable != &driver || their.SourceFieldNumber == 0) {
        break;
      }
      const TColumnType& a = mine.ResultType;
      const TColumnType& b = their.ResultType;
      if (a.DataType != b.DataType || a.SubType != b.SubType || a.Size != b.Size ||
          a.Scale != b.Scale) {
        break;
      }
      if (a.DataType == kTypeString && resultKey.GetCaseInsensitive() &&
          !sourceKey.GetCaseInsensitive()) {
        break;
      }
      for (int k = 0; k < sourceKey.GetFieldCount(); ++k) {
        if (sourceKey.GetFieldNumber(k) == their.SourceFieldNumber) {
          covered[static_cast<std::size_t>(k)] = true;
        }
      }
      break;
    }
  }
  return !covered.empty() && std::all_of(covered.begin(), covered.end(), [](bool c) { return c; });
}

bool TSetMerger::Merge() {
  Buffer = Result.MakeRecordBuffer();
  for (auto& member : Query.Parsed().SetMembers) {
    if (!MergeMember(*member)) return false;
  }
  return true;
}

void TSetMerger::AppendRow(TRecord& row) {
  // The row holds its hash already, and a new record ID ends the result's primary key:
  // no row can have the key already, so the unique checks are skipped.
  Result.AppendRecord(row, false, false, true, true, false);
}

bool TSetMerger::ConvertRows(TDataQuery& member, const TRowAction& each) {
  const std::vector<const TResultField*> ours = VisibleColumns(Query);
  const std::vector<const TResultField*> theirs = VisibleColumns(member);
  if (ours.size() != theirs.size()) {
    Query.RaiseExecutionError(
        "The number of columns in a UNION, INTERSECT or EXCEPT member must match the first query");
  }
  std::unique_ptr<TRecord> row = Result.MakeRecordBuffer();
  std::vector<TExpToken> values(ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    TExpToken& value = values[i];
    value.Kind = kKindColumn;
    value.FieldNumber = static_cast<int16_t>(theirs[i]->ResultNumber);
  }
  auto convert = [&](TRecord& read) {
    Result.InitRecord(*row);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      TExpToken& value = values[i];
      value.DataType = theirs[i]->ResultType.DataType;
      value.SubType = theirs[i]->ResultType.SubType;
      value.SetDataSize(std::max<int32_t>(theirs[i]->ResultType.Size, 1));
      value.Scale = theirs[i]->ResultType.Scale;
      member.ReadResultColumnValue(read, value);
      if (value.IsNull != 0) continue;  // the row starts with NULL everywhere
      Rows.StoreValue(*row, ours[i]->ResultNumber, ours[i]->ResultType, value);
    }
    TMD5Digest hash;
    Result.ComputeRecordHash(*row, hash);
    TDataCursor::SetRecordHash(*row, hash);
    each(*row, hash);
  };
  if (member.StreamedMember) {
    // The member runs now and hands over each row it makes, in the layout of its
    // own (unwritten) result table.
    struct TSinkScope {
      TDataQuery& Member;
      ~TSinkScope() { Member.RowSink = nullptr; }
    } scope{member};
    member.RowSink = convert;
    TDataCursor* cursor = nullptr;
    return member.Execute(cursor);
  }
  TDataCursor& source = *member.ResultCursor;
  std::unique_ptr<TRecord> read = source.MakeRecordBuffer();
  source.SetToBegin();
  while (source.GetNextRecord(read.get()) == 0) {
    if (TDataCursor::GetRecordState(*read) != 0) continue;
    convert(*read);
  }
  return true;
}

std::vector<TSetMerger::TRowKey> TSetMerger::ResultKeys() {
  std::vector<TRowKey> keys;
  const uint8_t slot = Result.IndexSlot;
  Result.SwitchToIndex(kPhysicalOrder);
  Result.SetToBegin();
  while (Result.GetNextRecord(Buffer.get()) == 0) {
    if (TDataCursor::GetRecordState(*Buffer) != 0) continue;
    keys.push_back({Result.GetPhysicalRecordNumber(), Result.RecordHashOf(*Buffer)});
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

bool TSetMerger::MergeMember(TDataQuery& member) {
  const uint8_t operation = member.Parsed().SetOperation;
  // Every record of the result holds its hash, the member's rows included: the
  // hash is computed once per row.
  if (operation == kSetUnionAll) {
    return ConvertRows(member, [&](TRecord& row, const TMD5Digest&) { AppendRow(row); });
  }
  std::unordered_set<TMD5Digest, THashOfDigest> seen;
  std::vector<int32_t> drop;
  if (operation == kSetUnion) {
    // The result keeps the first row of each value; the member adds the values the
    // result lacks.
    for (const TRowKey& key : ResultKeys()) {
      if (!seen.insert(key.Hash).second) drop.push_back(key.Physical);
    }
    const bool done = ConvertRows(member, [&](TRecord& row, const TMD5Digest& hash) {
      if (seen.insert(hash).second) AppendRow(row);
    });
    DeleteRows(drop);
    return done;
  }
  std::unordered_map<TMD5Digest, int64_t, THashOfDigest> counts;
  if (!ConvertRows(member, [&](TRecord&, const TMD5Digest& hash) { ++counts[hash]; })) {
    return false;
  }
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
  return true;
}

}  // namespace vizara
