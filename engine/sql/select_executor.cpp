#include "engine/sql/select_executor.h"

#include <algorithm>
#include <optional>

#include "engine/core/data_file.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/navigation_support.h"
#include "engine/cursor/private_appends.h"
#include "engine/expr/exp_prepare.h"
#include "engine/sql/distinct_probe.h"
#include "engine/sql/distinct_rows.h"
#include "engine/sql/group_memory.h"
#include "engine/sql/identity_value.h"
#include "engine/sql/join.h"
#include "engine/sql/limited_rows.h"
#include "engine/sql/plan_writer.h"
#include "engine/sql/query_planner.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/set_merger.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

constexpr uint8_t kPhysicalOrder = 255;
constexpr uint8_t kPrimarySlot = 0;
constexpr uint8_t kSecondSlot = 1;

}  // namespace

// While a temporary result is only written and its rows do not come in key order, its
// keys wait and go into its indexes in key order (each key then goes to the end of the
// tree's last leaf) instead of one by one at every append: the keys of a "Distinct"
// index are record hashes, which land all over the tree, and rows ordered by columns
// without an index come in the order of the source. (Rows whose keys are their new
// RecordIDs come in key order already, and so do the groups of a source read in group
// order: holding those back only costs.) Finish puts them in before anything reads the
// result through an index; a run that ends on an error puts them in too, so that the
// table stays whole.
class TSelectExecutor::TDeferredResultKeys {
 public:
  TDeferredResultKeys(TSelectExecutor& owner, bool wanted) : Owner(owner) {
    TDataCursor& result = owner.Result;
    if (!wanted || !result.Temporary || result.DeferredKeys != nullptr || result.RemoteSession) {
      return;
    }
    Keys = std::make_unique<TDeferredKeys>(result, TDeferredKeys::kDefaultBatchBytes, true);
    result.DeferredKeys = Keys.get();
    owner.Deferred = this;
  }
  ~TDeferredResultKeys() {
    try {
      Finish();
    } catch (...) {
    }
  }
  TDeferredResultKeys(const TDeferredResultKeys&) = delete;
  TDeferredResultKeys& operator=(const TDeferredResultKeys&) = delete;

  void AfterAppend() {
    if (Keys != nullptr && Keys->Full()) Keys->Flush();
  }
  void Finish() {
    if (Keys == nullptr) return;
    Owner.Result.DeferredKeys = nullptr;
    Owner.Deferred = nullptr;
    const std::unique_ptr<TDeferredKeys> keys = std::move(Keys);
    keys->Flush();
  }

 private:
  TSelectExecutor& Owner;
  std::unique_ptr<TDeferredKeys> Keys;
};

// Rows that are only appended go into the result in one run (TPrivateAppends), when
// wanted and no keys wait (TDeferredResultKeys): AppendRow takes that way while the run
// lasts. End puts the rows in.
class TSelectExecutor::TAppendRun {
 public:
  TAppendRun(TSelectExecutor& owner, bool wanted) : Owner(owner), Appends(owner.Result) {
    if (wanted && owner.Deferred == nullptr) owner.Appends = &Appends;
  }
  ~TAppendRun() { Owner.Appends = nullptr; }
  TAppendRun(const TAppendRun&) = delete;
  TAppendRun& operator=(const TAppendRun&) = delete;

  void End() {
    Appends.End();
    Owner.Appends = nullptr;
  }

 private:
  TSelectExecutor& Owner;
  TPrivateAppends Appends;
};

TSelectExecutor::~TSelectExecutor() = default;

TSelectExecutor::TSelectExecutor(TDataQuery& query)
    : Query(query),
      Result(*query.ResultCursor),
      Driver(query.GetDriverTable()),
      Rows(query),
      Row(query.RunRecords.Row),
      Found(query.RunRecords.Found),
      Progress(query),
      Seek(query) {}

void TSelectExecutor::ResetSourceTables(TDataQuery& query) {
  // A join orders its tables by their record counts and walks the inner ones in
  // physical order: their cursors must count and mark every record again, not keep
  // what the last run's filters left. A lone table gets its filters anew before it is
  // read, so it skips that pass over the records.
  const bool joined = HasJoins(query);
  for (auto& table : query.Prepared.SourceTables) {
    TDataCursor* cursor = table->Cursor.get();
    if (cursor == nullptr) continue;
    if (joined && !cursor->Filters.empty()) {
      cursor->DropFilter(nullptr, true);
    } else {
      if (!cursor->Filters.empty()) table->MarksOfFreedFilters = true;
      cursor->FreeAllFilters();
    }
  }
  query.Run.PostJoinCondition.reset();
  query.Run.PreJoinFiltered = false;
  query.Run.PreJoinCost = 0;
}


bool TSelectExecutor::Execute() {
  if (Query.Plan.Generator == TRowGenerator::kIdentityRow) {
    ClearResult();
    const bool done = GenerateIdentityRow();
    Result.Resync();
    Result.SwitchToIndex(kPrimarySlot);
    Result.SetToBegin();
    return done;
  }
  Result.FreeAllFilters();
  ClearResult(MakesLoneRow());
  const bool grouped = Query.Plan.Grouped;
  if (Query.GetWantPlan()) WriteResultPlan(grouped);
  if (Query.Parsed().Distinct || grouped) {
    Result.SwitchToIndex(kSecondSlot);
  } else {
    Result.SwitchToIndex(kPrimarySlot);
  }
  if (HasJoins(Query)) {
    Join = TQueryPlanner(Query).PlanJoins();
  } else if (!Seek.Prepare()) {
    TQueryPlanner(Query).PlaceWhere();
  }
  // A look-up of one row by its key, and a MIN or MAX read from an end of an index,
  // keep the set-up's read lock through that read (which ends it): one lock for the
  // run's whole look at the table. With set members other tables are read first, and
  // a lock held over them could wait on a writer that waits on it.
  const bool oneRead = Seek.Prepared() || (Query.Prepared.AggregateShortcut &&
                                         Query.Plan.Generator == TRowGenerator::kSingleGroupRow);
  if (!oneRead || !Query.Parsed().SetMembers.empty()) Query.EndSetUpReadLock();
  TDataQuery::TRunRecords::Keep(Row, Result);
  // Every use reads a row into it first: the one of the last run will do.
  TDataQuery::TRunRecords::Keep(Found, Result);
  std::unique_ptr<TSetMerger> merger;
  if (!Query.Parsed().SetMembers.empty()) {
    merger = std::make_unique<TSetMerger>(Query);
    if (!merger->PrepareFirstRows()) {
      Result.Resync();
      Result.SwitchToIndex(kPrimarySlot);
      Result.SetToBegin();
      return false;
    }
  }
  Progress.Start((Join != nullptr ? Join->Driver() : *Driver).Cursor->GetRecordCount());
  bool done = true;
  switch (Query.Plan.Generator) {
    case TRowGenerator::kSingleGroupRow: done = GenerateSingleGroupRow(); break;
    case TRowGenerator::kGroupedRows: done = GenerateGroupedRows(); break;
    case TRowGenerator::kDistinctRows: done = GenerateDistinctRows(); break;
    default:
      done = GenerateRows(merger != nullptr && merger->FiltersFirstRows() ? merger.get() : nullptr);
      break;
  }
  // A generator that ended before its seek leaves the lock to here.
  Query.EndSetUpReadLock();
  if (done && merger != nullptr) done = merger->Merge();
  if (done && !Query.Parsed().SetMembers.empty()) {
    Result.SwitchToIndex(kPrimarySlot);
    int32_t limit = Query.Parsed().TopCount;
    if (Query.MaxRowCount >= 0 && (limit < 0 || Query.MaxRowCount < limit)) {
      limit = Query.MaxRowCount;
    }
    TLimitedRows::Trim(Result, *Found, limit);
  }
  if (done) Progress.Finish();
  // The result is set to its beginning below: no need to find its current row again.
  Result.Resync(false);
  Result.SwitchToIndex(kPrimarySlot);
  Result.SetToBegin();
  return done;
}

bool TSelectExecutor::MakesLoneRow() const {
  const TParsedStatement& parsed = Query.Parsed();
  if (!parsed.SetMembers.empty()) return false;
  // A lone MIN, MAX or COUNT read from the table without a walk makes exactly one row,
  // with no callback on the way.
  if (Query.Prepared.AggregateShortcut && Query.Plan.Generator == TRowGenerator::kSingleGroupRow) {
    return true;
  }
  // A WHERE that names one row by a unique key makes at most one, appended as it comes.
  return Query.Plan.Generator == TRowGenerator::kRows && Query.Plan.KeySeek.Planned() &&
         !Query.GetWantPlan() && !Query.RowSink && !parsed.HasOrderBy && !HasJoins(Query);
}

void TSelectExecutor::ClearResult(bool loneRow) {
  LoneRowKept = false;
  const int32_t count = Result.GetTotalRecordCount();
  if (Result.RemoteSession || !Result.Temporary || Result.RangeActive || count < 0) {
    Result.EmptyTable();
    return;
  }
  // The row of the last run is written over by this run's (StoreLoneRow): the result
  // keeps its files, pages and index entry instead of starting them anew.
  if (loneRow && count == 1 && Result.GetPhysicalRecordCount() == 1 && Result.Table != nullptr &&
      Result.Table->IsPrivate() && !Result.InTransaction()) {
    LoneRowKept = true;
    return;
  }
  // A result that never held a record since it was made or last emptied has nothing
  // to clear: emptying it again would only cut its index file back to the header, a
  // system call (and the end of the roots its indexes have) on the first run.
  if (count == 0 && Result.GetPhysicalRecordCount() == 0) return;
  // A private result outside a transaction is emptied whole: its files go back to
  // their headers in the cache, with no record read or deleted and no key taken out
  // of an index, whatever the number of its rows.
  // The rows of another small result are deleted one by one: its files keep their
  // pages (the roots of its indexes among them) for the rows of this run, where an
  // emptied table made every index start anew on each run of the statement.
  constexpr int32_t kRowsDeletedAlone = 4;
  const bool whole =
      Result.Table != nullptr && Result.Table->IsPrivate() && !Result.InTransaction();
  if (whole || count > kRowsDeletedAlone) {
    Result.EmptyTable();
    return;
  }
  Result.SwitchToIndex(kPrimarySlot);
  TDataQuery::TRunRecords::Keep(Found, Result);
  for (int32_t left = count; left > 0; --left) {
    if (ReadIndexEnd(Result, true, *Found) != 0) break;
    Result.DeleteRecord(*Found, false);
  }
  if (Result.GetTotalRecordCount() != 0) Result.EmptyTable();
}

void TSelectExecutor::WriteResultPlan(bool grouped) {
  TPlanWriter plan(Query);
  plan.Section("Result Set Generation");
  plan.Paragraph("Result set will be canned");
  if (Query.Prepared.ImplicitGrouping) {
    plan.Paragraph("Result set will consist of one grouped row");
  } else if (grouped) {
    plan.Paragraph("Result set will consist of one or more grouped rows");
  } else if (Query.Parsed().Distinct) {
    plan.Paragraph("Result set will consist of one or more distinct rows");
    plan.Paragraph(
        "Duplicate result set rows will be removed using a temporary index on all of the result "
        "set columns");
  } else {
    plan.Paragraph("Result set will consist of one or more rows");
  }
  if (!Query.Parsed().SetMembers.empty()) {
    plan.Paragraph(
        "Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT "
        "operations, and any distinct merging will use a temporary index");
  }
}

std::vector<int32_t> TSelectExecutor::RowsInOrder() {
  std::vector<int32_t> order;
  Result.SetToBegin();
  while (Result.GetNextRecord(Found.get()) == 0) order.push_back(Result.GetPhysicalRecordNumber());
  return order;
}

bool TSelectExecutor::ReadPhysical(int32_t physical, TRecord& record) {
  return ReadRowAt(Result, physical, record);
}

// ---- The walk over the candidate rows ----

bool TSelectExecutor::RowLimitReached(int64_t candidates) const {
  const TParsedStatement& parsed = Query.Parsed();
  if (Query.MaxRowCount >= 0 && candidates >= Query.MaxRowCount) return true;
  return parsed.TopCount >= 0 && parsed.SetMembers.empty() &&
         (!parsed.HasOrderBy || Query.Prepared.OrderByIndexFound) && candidates >= parsed.TopCount;
}

void TSelectExecutor::ReleaseBlobs() {
  if (!Query.Prepared.HasBlobColumns) return;
  for (auto& table : Query.Prepared.SourceTables) {
    if (table->NullRow || table->RecordBuffer == nullptr) continue;
    table->Cursor->StoreBlobReferences(*table->RecordBuffer, true);
    table->Cursor->FreeAllBlobs(false, false);
  }
}

bool TSelectExecutor::ForEachSourceRow(const std::function<bool()>& source) {
  TDataCursor& cursor = *Driver->Cursor;
  if (Join != nullptr) {
    TDataCursor& driver = *Join->Driver().Cursor;
    return Join->Run(source, [&] { return Progress.Reach(driver.GetPhysicalRecordNumber()); });
  }
  if (Seek.Prepared()) {
    const bool found = Seek.Read();
    Query.EndSetUpReadLock();
    if (!found) return true;
    if (!Progress.Reach(Driver->RecordBuffer->BufferNumber)) return false;
    source();
    return true;
  }
  for (bool found = Driver->First(); found; found = Driver->Next()) {
    if (!Progress.Reach(cursor.GetPhysicalRecordNumber())) return false;
    if (!Query.SourceConditionHolds(Query.Run.PostJoinCondition.get())) continue;
    if (!source()) break;
  }
  return true;
}

bool TSelectExecutor::WalkRows(const TRowHandler& handler, bool limitCandidates,
                               const std::function<bool()>& passOver) {
  int64_t candidates = 0;
  if (limitCandidates && RowLimitReached(0)) return true;
  return ForEachSourceRow([&] {
    if (passOver && passOver()) {
      ReleaseBlobs();
      return true;
    }
    Result.InitRecord(*Row);
    Rows.BuildRow(*Row);
    const bool go = handler(*Row);
    ++candidates;
    ReleaseBlobs();
    return go && !(limitCandidates && RowLimitReached(candidates));
  });
}

int32_t TSelectExecutor::ResultLimit() const {
  int32_t limit = -1;
  if (Query.Parsed().TopCount >= 0 && Query.Parsed().SetMembers.empty()) {
    limit = Query.Parsed().TopCount;
  }
  if (Query.MaxRowCount >= 0 && (limit < 0 || Query.MaxRowCount < limit)) {
    limit = Query.MaxRowCount;
  }
  return limit;
}

void TSelectExecutor::AppendRow(TRecord& row, bool keepRecordID, bool hashed) {
  if (keepRecordID) TDataCursor::SetRecordID(row, TDataCursor::GetRecordID(*Driver->RecordBuffer));
  // The result's primary key ends with the record ID: a new one, or that of the one
  // source row the result row comes from. No row can have the key already, so the
  // unique checks are skipped.
  if (Appends != nullptr) {
    Appends->Append(row, !hashed);
  } else {
    Result.AppendRecord(row, false, !hashed, true, true, false);
  }
  if (Deferred != nullptr) Deferred->AfterAppend();
}

void TSelectExecutor::PassOverRow(TRecord& row, bool keepRecordID) {
  // The counters move on as the append of the row would have moved them, so that the
  // rows kept and those added later get the record IDs (and counter values) they get
  // when this row is added and deleted again.
  if (keepRecordID) TDataCursor::SetRecordID(row, TDataCursor::GetRecordID(*Driver->RecordBuffer));
  // The row's BLOBs were written for an append that does not come: they are let go,
  // as the append and the delete would have let them go.
  if (Query.Prepared.HasBlobColumns) Result.FreeRecordBlobs(row, true);
  Result.AssignRecordID(row, false);
  Result.AssignRecordID(row, true);
  Result.AssignAutoIncValues(row, true);
}

bool TSelectExecutor::InsertLimitedRow(TLimitedRows& kept, TRecord& row, bool keepRecordID,
                                       const std::function<void(const TRecord& row)>& trimmed) {
  if (!kept.Admits(row)) return false;
  AppendRow(row, keepRecordID);
  kept.Appended(trimmed);
  return true;
}

// ---- The generators ----

bool TSelectExecutor::GenerateRows(TSetMerger* merger) {
  const bool keepRecordID = Result.HasDefaultPrimaryIndex() && Query.Prepared.SourceTables.size() == 1;
  Result.KeepRecordIDs = keepRecordID;
  if (Query.Prepared.OrderByIndexFound) Driver->Cursor->SwitchToIndex(Query.Prepared.OrderByIndex);
  const int32_t limit = ResultLimit();
  if (Query.RowSink) Query.RowsAffected = 0;
  // Rows that come in result order stop at the limit; others are kept in order.
  const bool sorted = Query.Parsed().HasOrderBy && !Query.Prepared.OrderByIndexFound && limit >= 0;
  TDeferredResultKeys deferred(
      *this, Query.Parsed().HasOrderBy && !Query.Prepared.OrderByIndexFound && !sorted);
  std::optional<TLimitedRows> kept;
  if (sorted) kept.emplace(Query, Rows, *Found, limit, !Query.RowSink);
  // A run that finds no row leaves the result empty.
  TKeptRowScope keptRow(*this);
  // Rows that are only appended (and passed over) go into the result in one run: nothing
  // reads or changes the result until they and the rows set aside are in.
  TAppendRun appends(*this, !Query.RowSink && !sorted);
  const bool done = WalkRows(
      [&](TRecord& row) {
        if (Query.RowSink) {
          Query.RowSink(row);
          ++Query.RowsAffected;
        } else if (kept) {
          InsertLimitedRow(*kept, row, keepRecordID);
        } else if (merger != nullptr) {
          // A row set aside carries the record ID it would get now.
          if (keepRecordID) {
            TDataCursor::SetRecordID(row, TDataCursor::GetRecordID(*Driver->RecordBuffer));
          }
          const TSetMerger::TFirstRow verdict = merger->TakeFirstRow(row);
          if (verdict == TSetMerger::kKeepRow) AppendRow(row, false);
          if (verdict == TSetMerger::kDropRow) PassOverRow(row, false);
        } else if (LoneRowKept) {
          if (keepRecordID) {
            TDataCursor::SetRecordID(row, TDataCursor::GetRecordID(*Driver->RecordBuffer));
          }
          if (!ReplaceKeptRow(row)) AppendRow(row, false);
        } else {
          AppendRow(row, keepRecordID);
        }
        return true;
      },
      !sorted, kept ? std::function<bool()>([&kept] { return kept->PassesOver(); }) : nullptr);
  if (merger != nullptr) {
    merger->FinishFirstRows(*Found, [this](TRecord& row, bool keep) {
      if (keep) {
        AppendRow(row, false);
      } else {
        PassOverRow(row, false);
      }
    });
  }
  appends.End();
  deferred.Finish();
  Result.KeepRecordIDs = false;
  if (Query.Prepared.OrderByIndexFound) Driver->Cursor->SwitchToIndex(kPhysicalOrder);
  return done;
}

bool TSelectExecutor::GenerateDistinctRows() {
  const bool keepRecordID = Result.HasDefaultPrimaryIndex() && Query.Prepared.SourceTables.size() == 1;
  Result.KeepRecordIDs = keepRecordID;
  if (Query.Prepared.OrderByIndexFound) Driver->Cursor->SwitchToIndex(Query.Prepared.OrderByIndex);
  const int32_t limit = ResultLimit();
  // Rows that come in result order end the walk once the limit is reached.
  const bool inOrder = !Query.Parsed().HasOrderBy || Query.Prepared.OrderByIndexFound;
  if (limit == 0) {
    Result.KeepRecordIDs = false;
    if (Query.Prepared.OrderByIndexFound) Driver->Cursor->SwitchToIndex(kPhysicalOrder);
    return true;
  }
  // The rows kept so far are held in memory, and set aside in runs beyond a bound
  // (TDistinctRows). Where a limit trims rows that come out of order, a row trimmed from
  // the result no longer counts as met: the rows in the result are held
  // (TRowsInResult), and where those alone pass the bound the "Distinct" index is
  // searched.
  TDistinctRows held(Result);
  // A lone table's rows come at most as many as it holds.
  if (Join == nullptr) held.Expect(Progress.RecordCount());
  const bool limited = limit >= 0 && !inOrder;
  std::optional<TLimitedRows> kept;
  if (limited) kept.emplace(Query, Rows, *Found, limit, false);
  const bool holding = !Result.RemoteSession && !limited;
  TRowsInResult present(Result);
  bool searching = Result.RemoteSession;
  // A private result holds its keys itself until an index is used, each index's apart:
  // the "Distinct" index is built only if something reads through it.
  const bool ownKeys = Result.Table != nullptr && Result.Table->IsPrivate();
  TDeferredResultKeys deferred(*this, holding && !ownKeys);
  // Rows met before are passed over unbuilt while the rows are held in memory.
  std::optional<TDistinctProbe> seen;
  if (holding) {
    seen.emplace(Query);
    if (!seen->Usable()) seen.reset();
  }
  // Rows held (or set aside) and not counted against a limit are only appended: nothing
  // reads or changes the result until they and the rows set aside are in, so they go
  // in one run.
  TAppendRun appends(*this, holding && limit < 0);
  const bool done = WalkRows(
      [&](TRecord& row) {
        bool fresh = false;
        if (holding) {
          // A row set aside carries the record ID it would get now.
          if (keepRecordID) {
            TDataCursor::SetRecordID(row, TDataCursor::GetRecordID(*Driver->RecordBuffer));
          }
          fresh = held.Add(row);
        } else if (limited && !searching) {
          if (present.Holds(row)) return true;
          TMD5Digest hash;
          Result.ComputeRecordHash(row, hash);
          TDataCursor::SetRecordHash(row, hash);
          // Counted in before it goes in: the trim may take it out again at once.
          present.Entered(row);
          const auto trimmed = [&present](const TRecord& gone) { present.Left(gone); };
          if (!InsertLimitedRow(*kept, row, keepRecordID, trimmed)) present.Left(row);
          searching = present.Full();
          return true;
        } else {
          TMD5Digest hash;
          Result.ComputeRecordHash(row, hash);
          TDataCursor::SetRecordHash(row, hash);
          fresh = !Result.FindRecordByKey(row, Found.get());
        }
        if (fresh) {
          if (kept) {
            InsertLimitedRow(*kept, row, keepRecordID);
          } else {
            AppendRow(row, keepRecordID, true);
          }
        }
        return !(limit >= 0 && inOrder && Result.GetRecordCount() >= limit);
      },
      false, seen ? std::function<bool()>([&seen] { return seen->Met(); }) : nullptr);
  seen.reset();
  held.Finish(*Found, [&](TRecord& row) {
    if (limit >= 0 && Result.GetRecordCount() >= limit) return false;
    AppendRow(row, false, true);
    return true;
  });
  appends.End();
  deferred.Finish();
  Result.KeepRecordIDs = false;
  if (Query.Prepared.OrderByIndexFound) Driver->Cursor->SwitchToIndex(kPhysicalOrder);
  return done;
}

bool TSelectExecutor::GenerateGroupedRows() {
  // The groups are held in memory up to a bound; beyond it they go to the result
  // table and the rest of the rows find their groups through its "GroupBy" index.
  TGroupMemory held(Result);
  bool holding = TGroupMemory::CanHoldGroups(Query, Result);
  const bool done = WalkRows(
      [&](TRecord& row) {
        if (holding) {
          if (TRecord* group = held.FindOrAdd(row)) {
            Rows.AccumulateGroupRow(row, *group);
          } else if (held.Full()) {
            held.WriteGroups();
            holding = false;
          }
          return true;
        }
        if (Result.FindRecordByKey(row, Found.get())) {
          Result.GetCurRecord(Found.get(), true);
          Rows.AccumulateGroupRow(row, *Found);
          Result.ModifyRecord(*Found, true, false, false);
        } else {
          Result.AppendRecord(row, false, true, false, true, false);
        }
        return true;
      },
      false);
  const bool finishing = TResultRows::HasFinishingWork(Query);
  bool finished = false;
  if (holding) {
    // Every group is still held: the finishing work that needs no result order and
    // drops no group is done before the groups are written, which spares a pass that
    // reads and changes each group's record.
    if (finishing && !Query.Parsed().HasRunSum && !Query.Parsed().HasHaving) {
      held.WriteGroups([this](TRecord& group) {
        Rows.FinishGroupRow(group);
        Rows.FillAggregateExpressions(group);
      });
      finished = true;
    } else {
      held.WriteGroups();
    }
  }
  if ((finishing && !finished) || Query.Parsed().HasHaving) {
    // The groups are visited in result order by their places in the file, since a
    // finished value may move a group within an order over aggregates.
    Result.SwitchToIndex(kPrimarySlot);
    const std::vector<int32_t> order = RowsInOrder();
    Result.SwitchToIndex(kPhysicalOrder);
    for (const int32_t physical : order) {
      if (!ReadPhysical(physical, *Found)) continue;
      if (finishing) {
        Rows.FinishGroupRow(*Found);
        if (Query.Parsed().HasRunSum) Rows.AddRunningSums(*Found);
        Rows.FillAggregateExpressions(*Found);
      }
      if (Query.Parsed().HasHaving &&
          !Query.ResultConditionHolds(Query.Prepared.HavingCondition.get(), *Found)) {
        Result.DeleteRecord(*Found, false);
      } else if (finishing) {
        Result.ModifyRecord(*Found, true, false, false);
      } else {
        Result.CancelRecord();
      }
    }
  }
  Result.SwitchToIndex(kPrimarySlot);
  TLimitedRows::Trim(Result, *Found, ResultLimit());
  return done;
}

uint16_t TSelectExecutor::ReadIndexEnd(TDataCursor& cursor, bool first, TRecord& record) {
  TReadFrame frame(cursor);
  if (first) {
    cursor.GoFirst();
  } else {
    cursor.GoLast();
  }
  cursor.ReadCurrentRecord(0);
  // A record the filters pass by moves the position on in the walk's direction.
  cursor.SettleVisible(first ? 1 : 2);
  if (first ? cursor.EOF_ : cursor.BOF) return 1;
  const TRecord& current = *cursor.CurrentRecord;
  const std::size_t count =
      std::min({std::size_t(cursor.RecordSize), record.Data.size(), current.Data.size()});
  std::copy_n(current.Data.begin(), count, record.Data.begin());
  std::fill(record.Data.begin() + std::ptrdiff_t(count), record.Data.end(), uint8_t(0));
  return 0;
}

bool TSelectExecutor::AnswerByIndex(TRecord& row) {
  const TResultField& column = *Query.Prepared.ResultFields.front();
  TDataCursor& cursor = *Driver->Cursor;
  if (column.CountAll) {
    Rows.StoreCount(row, column, cursor.GetRecordCount());
    return true;
  }
  // Both ways of reading below place the cursor at an end of the index.
  cursor.SwitchToIndex(static_cast<uint8_t>(Query.Prepared.ShortcutIndex), false);
  const IndexDescriptor& index = cursor.GetIndexDef(Query.Prepared.ShortcutIndex);
  const bool fromStart = (column.AggregateKind == kAggregateMin) != index.GetFieldDescending(0);
  TExpToken* argument = column.Expression->GetArgument(0);
  bool found = false;
  // The end of the index names the answer unless its row is deleted or its value
  // NULL: that one record is read alone first, without the read-ahead of a walk (which
  // would bring in the records that follow it on the index page). A walk goes on from
  // it only when the answer lies further in.
  bool edge = !cursor.RemoteSession;
  if (!edge && fromStart) {
    cursor.SetToBegin();
  } else if (!edge) {
    cursor.SetToEnd();
  }
  for (;;) {
    const uint16_t code = edge ? ReadIndexEnd(cursor, fromStart, *Driver->RecordBuffer)
                          : fromStart ? cursor.GetNextRecord(Driver->RecordBuffer.get())
                                      : cursor.GetPriorRecord(Driver->RecordBuffer.get());
    // The set-up's read lock covered the read at the end; a walk on takes its own.
    Query.EndSetUpReadLock();
    edge = false;
    if (code != 0) break;
    if (TDataCursor::GetRecordState(*Driver->RecordBuffer) != 0) continue;
    Query.EvaluateOverSource(argument);
    if (argument->IsNull != 0) continue;
    Rows.StoreValue(row, column.ResultNumber, column.ResultType, *argument);
    found = true;
    break;
  }
  (void)found;
  // The cursor stays on the index: back in physical order it would mark every live
  // record again, a read of the whole table, and the next run wants this index anyway.
  return true;
}

TSelectExecutor::TKeptRowScope::~TKeptRowScope() {
  if (!Owner.LoneRowKept) return;
  Owner.LoneRowKept = false;
  try {
    Owner.Result.EmptyTable();
  } catch (...) {
  }
}

bool TSelectExecutor::ReplaceKeptRow(TRecord& row) {
  if (!LoneRowKept) return false;
  LoneRowKept = false;
  try {
    if (Result.ReplaceLoneRecord(row)) return true;
  } catch (...) {
    // A replace that failed half way leaves no row that its keys may not find.
    try {
      Result.EmptyTable();
    } catch (...) {
    }
    throw;
  }
  // Not so after all (the result's table is not one the replace takes): emptied as
  // any other result.
  Result.EmptyTable();
  return false;
}

void TSelectExecutor::StoreLoneRow(TRecord& row) {
  if (ReplaceKeptRow(row)) return;
  Result.AppendRecord(row, false, true, false, true, false);
}

bool TSelectExecutor::GenerateSingleGroupRow() {
  std::unique_ptr<TRecord>& group = Query.RunRecords.Group;
  // A run that fails before its row is stored leaves the result empty, as it would
  // have been without the kept row.
  TKeptRowScope keptRow(*this);
  TDataQuery::TRunRecords::Keep(group, Result);
  Result.InitRecord(*group);
  bool done = true;
  if (Query.Prepared.AggregateShortcut) {
    AnswerByIndex(*group);
  } else {
    bool first = true;
    done = WalkRows(
        [&](TRecord& row) {
          if (first) {
            std::copy_n(row.Data.begin(), std::min(row.Data.size(), group->Data.size()),
                        group->Data.begin());
            first = false;
          } else {
            Rows.AccumulateGroupRow(row, *group);
          }
          return true;
        },
        false);
    if (first) {
      for (const auto& column : Query.Prepared.ResultFields) {
        if (column->AggregateKind == kAggregateCount) Rows.StoreCount(*group, *column, 0);
      }
    }
  }
  Rows.FinishGroupRow(*group);
  if (Query.Parsed().HasAggregateExpressions) Rows.FillAggregateExpressions(*group);
  StoreLoneRow(*group);
  const int32_t limit = ResultLimit();
  if (limit >= 0) TLimitedRows::Trim(Result, *Found, limit);
  return done;
}

bool TSelectExecutor::GenerateIdentityRow() {
  std::unique_ptr<TRecord> row = Result.MakeRecordBuffer();
  Result.InitRecord(*row);
  uint8_t value[4];
  PutI32(value, LastIdentityValue(Query.GetSession()));
  Result.SetFieldValue(1, *row, value, false, false);
  Result.AppendRecord(*row, false, true, false, true, false);
  return true;
}

}  // namespace vizara
