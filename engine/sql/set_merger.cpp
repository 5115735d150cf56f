#include "engine/sql/set_merger.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/private_appends.h"
#include "engine/sql/join_loop.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

constexpr uint8_t kPhysicalOrder = 255;

std::vector<const TResultField*> VisibleColumns(const TDataQuery& query) {
  std::vector<const TResultField*> columns;
  for (const auto& column : query.Prepared.ResultFields) {
    if (!column->Hidden) columns.push_back(column.get());
  }
  return columns;
}

// Whether a step keeps a row of the result, met in the runs after metBefore rows of its
// value (the member's rows of the value counted before them): the first row of a value
// for the forms without ALL, the rows of a value one for one against the member's for
// the ALL forms.
bool KeptInRuns(uint8_t operation, const TDigestRuns::TValueSoFar& before, int64_t metBefore) {
  const bool first = !before.Held && metBefore == 0;
  switch (operation) {
    case kSetUnion: return first;
    case kSetIntersect: return first && before.MemberRows > 0;
    case kSetIntersectAll: return metBefore < before.MemberRows;
    case kSetExcept: return first && before.MemberRows == 0;
    case kSetExceptAll: return metBefore >= before.MemberRows;
    default: return true;
  }
}

}  // namespace

bool ReadRowAt(TDataCursor& cursor, int32_t physical, TRecord& record) {
  std::array<uint8_t, kPositionKeySize> bookmark{};
  PutI32(bookmark.data(), physical);
  if (!cursor.SetToBookmark(bookmark.data(), false, false)) return false;
  if (cursor.GetCurRecord(&record, false) != 0) return false;
  return cursor.GetCurRecord(&record, true) == 0;
}

TSetMerger::TSetMerger(TDataQuery& query)
    : Query(query),
      Result(*query.ResultCursor),
      Images(Result),
      Rows(query),
      Bound(TRowImages::Bound()) {
  if (Query.Parsed().SetMembers.empty() || Result.RemoteSession || Query.GetWantPlan()) return;
  if (Query.Plan.Generator != TRowGenerator::kRows || Query.MaxRowCount >= 0) return;
  const TDataQuery& member = *Query.Prepared.SetMembers.front();
  switch (member.Parsed().SetOperation) {
    case kSetUnion:
      Filtering = true;
      break;
    case kSetIntersect:
    case kSetIntersectAll:
    case kSetExcept:
    case kSetExceptAll:
      // The member's rows are needed first; a member that streams runs then.
      Filtering = true;
      break;
    default:
      break;
  }
}

TSetMerger::~TSetMerger() = default;

bool TSetMerger::StreamsRows(const TDataQuery& query, const TDataQuery& member) {
  const TParsedStatement& parsed = member.Parsed();
  if (parsed.SetOperation == kSetNone || parsed.StatementKind != kStatementSelect) return false;
  // A member runs before the first query: its section of the plan comes first, and so
  // do its progress reports (and a stop it asks for ends the run before the first
  // query's rows). A streamed member would run after the first query, so a run that
  // writes a plan or reports its progress keeps the member's table.
  if (query.GetWantPlan() || query.GetStatement().HasQueryProgressCallback()) return false;
  if (member.Prepared.LiveResult || parsed.SelectIdentity || parsed.Distinct || parsed.HasGroupBy ||
      member.Prepared.ImplicitGrouping || parsed.HasHaving || parsed.HasOrderBy ||
      parsed.TopCount >= 0 || member.MaxRowCount >= 0 || member.Prepared.HasBlobColumns ||
      member.Prepared.CalculatedBlob) {
    return false;
  }
  if (member.Prepared.SourceTables.size() != 1 || HasJoins(member)) return false;
  const TSourceTable& driver = *member.Prepared.SourceTables.front();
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
  bool first = true;
  for (auto& member : Query.Prepared.SetMembers) {
    if (!MergeMember(*member, first)) return false;
    first = false;
  }
  return true;
}

bool TSetMerger::PrepareFirstRows() {
  if (!Filtering) return true;
  TDataQuery& member = *Query.Prepared.SetMembers.front();
  const uint8_t operation = member.Parsed().SetOperation;
  if (operation == kSetUnion) {
    Seen = std::make_unique<TRowImages>(Result, false, true);
    return true;
  }
  if (!CountRows(member)) return false;
  FirstCounted = true;
  // Where the member's rows did not fit, the first query's rows are set aside from the
  // first; a row is set aside by its record's bytes, which do not hold its BLOBs, so
  // that rows with BLOBs (the ALL forms only) go to the result, and the step is taken
  // on it afterwards.
  if (Runs != nullptr && Result.GetBlobFieldCount() != 0) Filtering = false;
  // INTERSECT asks whether a row is the first of its value (EXCEPT holds its rows
  // among the member's).
  if (Runs == nullptr && operation == kSetIntersect) {
    Seen = std::make_unique<TRowImages>(Result, false, true);
  }
  return true;
}

TSetMerger::TFirstRow TSetMerger::TakeFirstRow(TRecord& row) {
  if (!Filtering) return kKeepRow;
  const uint8_t operation = Query.Prepared.SetMembers.front()->Parsed().SetOperation;
  if (Runs != nullptr) {
    Runs->AddCandidate(row, RunKey(row));
    return kSetAside;
  }
  bool keep = false;
  if (operation == kSetUnion) {
    Seen->FindOrAdd(row, keep);
  } else {
    keep = Keeps(operation, row);
  }
  if (OverBound()) Spill();
  return keep ? kKeepRow : kDropRow;
}

void TSetMerger::FinishFirstRows(TRecord& row,
                                 const std::function<void(TRecord& row, bool keep)>& each) {
  if (!Filtering || Runs == nullptr) return;
  const uint8_t operation = Query.Prepared.SetMembers.front()->Parsed().SetOperation;
  // Value by value: how many rows the member has (less those the rows before the
  // bound took), then the rows set aside in the order they came, as Keeps meets them.
  // A UNION goes on to the member's rows with each value of the result held once.
  std::unique_ptr<TDigestRuns> values;
  if (operation == kSetUnion) values = std::make_unique<TDigestRuns>(Result, Bound / 2);
  std::vector<bool> kept(Runs->CandidateCount(), false);
  Runs->Merge([&](const TMD5Digest& key, const TDigestRuns::TValueSoFar& before,
                  TDigestRuns::TKind kind, uint64_t number) {
    if (kind == TDigestRuns::kHeld && !before.Held && values != nullptr) {
      values->Add(key, TDigestRuns::kHeld, 0);
    }
    if (kind != TDigestRuns::kCandidate) return;
    const bool keep = KeptInRuns(operation, before, before.Candidates);
    kept[number] = keep;
    if (keep && values != nullptr) values->Add(key, TDigestRuns::kHeld, 0);
  });
  Runs->ForEachCandidate(kept, true, row, [&each](TRecord& candidate, bool keep) {
    each(candidate, keep);
    return true;
  });
  Runs = std::move(values);
}

const TMD5Digest& TSetMerger::RunKey(const TRecord& row) {
  std::size_t length = 0;
  const uint8_t* image = Images.Of(row, length);
  TDigestRuns::KeyOf(image, length, Key);
  return Key;
}

bool TSetMerger::OverBound() const {
  return (Seen != nullptr ? Seen->Bytes() : 0) + (Counted != nullptr ? Counted->Bytes() : 0) >
         Bound;
}

void TSetMerger::Spill() {
  // Half the bound a batch: a UNION holds a batch of its values while it reads the
  // runs of the first query's rows.
  Runs = std::make_unique<TDigestRuns>(Result, Bound / 2);
  if (Seen != nullptr) {
    Seen->Drain([this](const TMD5Digest& key, int64_t) { Runs->Add(key, TDigestRuns::kHeld, 0); });
    Seen.reset();
  }
  if (Counted != nullptr) {
    // A value held without a count is one the member has.
    Counted->Drain([this](const TMD5Digest& key, int64_t count) {
      if (!Counting) count = 1;
      if (count > 0) Runs->Add(key, TDigestRuns::kMemberRows, uint64_t(count));
    });
    Counted.reset();
  }
}

void TSetMerger::AppendRow(TPrivateAppends& appends, TRecord& row) {
  // A new record ID ends the result's primary key: no row can have the key already, so
  // the unique checks are skipped. The append works out the row's hash where the
  // result keeps it in the record. The rows of a step are appended in one run: nothing
  // else uses the result until the step's deletes.
  appends.Append(row, true);
}

bool TSetMerger::SameLayout(TDataCursor& theirs, const std::vector<const FieldDescriptor*>& copied,
                            const std::vector<const FieldDescriptor*>& from) {
  if (Result.RemoteSession || theirs.RemoteSession ||
      Result.GetPhysicalRecordSize() != theirs.GetPhysicalRecordSize() ||
      Result.FieldDefs.size() != theirs.FieldDefs.size()) {
    return false;
  }
  for (std::size_t k = 0; k < Result.FieldDefs.size(); ++k) {
    const FieldDescriptor& mine = *Result.FieldDefs[k];
    const FieldDescriptor& their = *theirs.FieldDefs[k];
    if (mine.Hidden != 0 || their.Hidden != 0 || mine.Calculated != 0 || their.Calculated != 0 ||
        mine.Offset != their.Offset || mine.PhysicalSize != their.PhysicalSize ||
        mine.DataType != their.DataType || mine.SubType != their.SubType ||
        mine.PhysicalDecimals != their.PhysicalDecimals || mine.CharCase != their.CharCase) {
      return false;
    }
  }
  for (std::size_t i = 0; i < copied.size(); ++i) {
    if (copied[i] == nullptr || copied[i]->Offset != from[i]->Offset) return false;
  }
  return !copied.empty() && copied.size() == Result.FieldDefs.size();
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
  // A column whose field is laid out as the member's (same type, size and scale) takes
  // the member's bytes as they are: reading the value and storing it again would write
  // the same bytes.
  TDataCursor& theirCursor = *member.ResultCursor;
  std::vector<const FieldDescriptor*> copied(ours.size(), nullptr);
  std::vector<const FieldDescriptor*> from(ours.size(), nullptr);
  if (!Result.RemoteSession && !theirCursor.RemoteSession) {
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const FieldDescriptor& mine = Result.GetFieldDef(ours[i]->ResultNumber);
      const FieldDescriptor& their = theirCursor.GetFieldDef(theirs[i]->ResultNumber);
      if (mine.FieldNumber <= 0 || their.FieldNumber <= 0 || mine.DataType == kTypeBlob ||
          mine.DataType != their.DataType ||
          mine.SubType != their.SubType || mine.PhysicalSize != their.PhysicalSize ||
          mine.PhysicalDecimals != their.PhysicalDecimals || mine.CharCase != their.CharCase) {
        continue;
      }
      copied[i] = &mine;
      from[i] = &their;
    }
  }
  const bool blobs = Result.GetBlobFieldCount() != 0;
  // A streamed member's row laid out as the result's, every column copied to its own
  // place, is the converted row already: it goes on as it came.
  const bool asItCame = member.StreamedMember && !blobs && SameLayout(theirCursor, copied, from);
  auto convert = [&](TRecord& read) {
    if (asItCame) {
      each(read);
      return;
    }
    Result.InitRecord(*row);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (copied[i] != nullptr) {
        const std::size_t size = std::size_t(copied[i]->PhysicalSize) + 1;
        const std::size_t at = copied[i]->Offset;
        const std::size_t source = from[i]->Offset;
        if (at + size <= row->Data.size() && source + size <= read.Data.size()) {
          std::memcpy(row->Data.data() + at, read.Data.data() + source, size);
          continue;
        }
      }
      TExpToken& value = values[i];
      value.DataType = theirs[i]->ResultType.DataType;
      value.SubType = theirs[i]->ResultType.SubType;
      value.SetDataSize(std::max<int32_t>(theirs[i]->ResultType.Size, 1));
      value.Scale = theirs[i]->ResultType.Scale;
      member.ReadResultColumnValue(read, value);
      if (value.IsNull != 0) continue;  // the row starts with NULL everywhere
      Rows.StoreValue(*row, ours[i]->ResultNumber, ours[i]->ResultType, value);
    }
    each(*row);
    // A row only counted or compared is never written: its BLOBs are let go.
    if (blobs) Result.FreeRecordBlobs(*row, true);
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

bool TSetMerger::CountRows(TDataQuery& member) {
  Runs.reset();
  Seen.reset();
  // The forms without ALL ask only whether the member has a row of a value.
  const uint8_t operation = member.Parsed().SetOperation;
  Counting = operation == kSetIntersectAll || operation == kSetExceptAll;
  Counted = std::make_unique<TRowImages>(Result, Counting, true);
  return ConvertRows(member, [&](TRecord& row) {
    if (Runs != nullptr) {
      Runs->Add(RunKey(row), TDigestRuns::kMemberRows, 1);
      return;
    }
    bool added = false;
    const std::size_t entry = Counted->FindOrAdd(row, added);
    if (Counting) Counted->SetCount(entry, Counted->Count(entry) + 1);
    if (OverBound()) Spill();
  });
}

bool TSetMerger::Keeps(uint8_t operation, const TRecord& row) {
  if (operation == kSetExcept) {
    // A row kept joins the member's values: a later row of its value goes as a row of
    // the member's would, and one look-up answers both.
    bool added = false;
    Counted->FindOrAdd(row, added);
    return added;
  }
  const std::size_t found = Counted->Find(row);
  const bool inMember =
      found != TRowImages::kNone && (!Counting || Counted->Count(found) > 0);
  // Only the forms without ALL ask whether a row is the first of its value, and only
  // of a row that stays if it is: the rows met that go anyway need not be held, as a
  // later row of their value goes too.
  bool first = false;
  switch (operation) {
    case kSetIntersect:
      if (inMember && Seen != nullptr) Seen->FindOrAdd(row, first);
      return inMember && first;
    case kSetIntersectAll:
      if (inMember) Counted->SetCount(found, Counted->Count(found) - 1);
      return inMember;
    case kSetExceptAll:
      if (inMember) Counted->SetCount(found, Counted->Count(found) - 1);
      return !inMember;
    default:
      return true;
  }
}

void TSetMerger::ForEachResultRow(
    const std::function<void(int32_t physical, const TRecord& row)>& each) {
  const uint8_t slot = Result.IndexSlot;
  Result.SwitchToIndex(kPhysicalOrder);
  Result.SetToBegin();
  while (Result.GetNextRecord(Buffer.get()) == 0) {
    if (TDataCursor::GetRecordState(*Buffer) != 0) continue;
    each(Result.GetPhysicalRecordNumber(), *Buffer);
  }
  Result.SwitchToIndex(slot);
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

bool TSetMerger::MergeMember(TDataQuery& member, bool first) {
  const uint8_t operation = member.Parsed().SetOperation;
  const bool filtered = first && Filtering;
  if (operation == kSetUnionAll) {
    TPrivateAppends appends(Result);
    const bool done = ConvertRows(member, [&](TRecord& row) { AppendRow(appends, row); });
    appends.End();
    return done;
  }
  std::vector<int32_t> drop;
  if (operation == kSetUnion) {
    // The result keeps the first row of each value; the member adds the values the
    // result lacks. Rows the first query dropped as they came are known already.
    if (!filtered) {
      Runs.reset();
      Seen = std::make_unique<TRowImages>(Result, false, true);
      ForEachResultRow([&](int32_t physical, const TRecord& row) {
        if (Runs != nullptr) {
          Runs->Add(RunKey(row), TDigestRuns::kResultRow, uint64_t(physical));
          return;
        }
        bool added = false;
        Seen->FindOrAdd(row, added);
        if (!added) drop.push_back(physical);
        if (OverBound()) Spill();
      });
    }
    TPrivateAppends appends(Result);
    const bool done = ConvertRows(member, [&](TRecord& row) {
      if (Runs != nullptr) {
        Runs->AddCandidate(row, RunKey(row));
        return;
      }
      bool added = false;
      Seen->FindOrAdd(row, added);
      if (added) AppendRow(appends, row);
      if (OverBound()) Spill();
    });
    if (Runs != nullptr) {
      std::vector<bool> added(Runs->CandidateCount(), false);
      Runs->Merge([&](const TMD5Digest&, const TDigestRuns::TValueSoFar& before,
                      TDigestRuns::TKind kind, uint64_t number) {
        if (kind == TDigestRuns::kResultRow) {
          if (!KeptInRuns(operation, before, before.ResultRows)) drop.push_back(int32_t(number));
        } else if (kind == TDigestRuns::kCandidate) {
          added[number] = !before.Held && before.ResultRows == 0 && before.Candidates == 0;
        }
      });
      // The member's rows that go are added in the order they came, after those added
      // before the bound was reached.
      std::unique_ptr<TRecord> row = Result.MakeRecordBuffer();
      Runs->ForEachCandidate(added, false, *row, [&](TRecord& candidate, bool) {
        AppendRow(appends, candidate);
        return true;
      });
      Runs.reset();
      std::sort(drop.begin(), drop.end());
    }
    appends.End();
    DeleteRows(drop);
    Seen.reset();
    return done;
  }
  // The first query's rows met the member's as they came.
  if (filtered) {
    Counted.reset();
    Seen.reset();
    Runs.reset();
    return true;
  }
  if (!(first && FirstCounted) && !CountRows(member)) return false;
  if (operation == kSetIntersect && Runs == nullptr) {
    Seen = std::make_unique<TRowImages>(Result, false, true);
  }
  ForEachResultRow([&](int32_t physical, const TRecord& row) {
    if (Runs != nullptr) {
      Runs->Add(RunKey(row), TDigestRuns::kResultRow, uint64_t(physical));
      return;
    }
    if (!Keeps(operation, row)) drop.push_back(physical);
    if (OverBound()) Spill();
  });
  if (Runs != nullptr) {
    // Value by value: how many rows the member has, then the result's rows in the
    // order of their places, as Keeps meets them.
    Runs->Merge([&](const TMD5Digest&, const TDigestRuns::TValueSoFar& before,
                    TDigestRuns::TKind kind, uint64_t number) {
      if (kind == TDigestRuns::kResultRow && !KeptInRuns(operation, before, before.ResultRows)) {
        drop.push_back(int32_t(number));
      }
    });
    Runs.reset();
    std::sort(drop.begin(), drop.end());
  }
  Counted.reset();
  Seen.reset();
  DeleteRows(drop);
  return true;
}

}  // namespace vizara
