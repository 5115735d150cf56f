// The engine side of the storage benchmark: the plan's workloads through a table
// cursor of a local session, the way the dataset layer drives one (field access
// through the cursor, posts through AppendRecord, ModifyRecord and DeleteRecord,
// navigation through SeekKey, SetRange and GetNextRecord, transactions through the
// directory).
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"

namespace vizara::bench {

namespace {

// Creation and every later cursor use this one name, so the connections of the appending processes
// reach the table that the suite's own process filled.
const char* kTableName = "Bench";

// Field numbers start at 1 and are the ones Table passes to SetFieldValue and GetFieldValue, so
// renumbering here means changing Fill and ReadFields too. Only the string gives a size; the other
// types leave it 0.
FieldDescriptor Field(int16_t number, const char* name, uint8_t type, uint16_t size = 0) {
  FieldDescriptor field;
  field.FieldNumber = number;
  field.Name = name;
  field.DataType = type;
  field.Size = size;
  return field;
}

// Describes an index on a single field: position 0 holds the field number and the field count is
// 1.
IndexDescriptor Index(const char* name, int16_t fieldNumber, bool unique) {
  IndexDescriptor index;
  index.SetName(name);
  index.SetUnique(unique);
  index.SetFieldNumber(0, fieldNumber);
  index.SetFieldCount(1);
  return index;
}

// The index with the empty name is the unique one on Id, and UseIndex("") selects it; the two
// secondary indexes allow duplicates. Arrays go in with their last position as well: four fields
// give 4 and 3.
void CreateBenchTable(TDataDirectory& directory) {
  std::vector<FieldDescriptor> fields = {
      Field(1, "Id", kTypeInteger), Field(2, "Name", kTypeString, kNameLength),
      Field(3, "Value", kTypeFloat), Field(4, "Day", kTypeDate)};
  std::array<IndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0] = Index("", 1, true);
  indexes[1] = Index("ByName", 2, false);
  indexes[2] = Index("ByValue", 3, false);
  TDataCursor creator(directory, false);
  creator.SetTableName(kTableName);
  // The exclusive cursor lives only in this function, so it is gone before the caller opens its
  // own cursor on the table.
  creator.Exclusive = true;
  creator.ReadOnly = false;
  const TCharSet none{};
  creator.CreateTable(0, 1, 0, false, "", "bench", 4096, 1024, -1, nullptr, none, none, true,
                      int32_t(fields.size()), fields.data(), int32_t(fields.size()) - 1, 2,
                      indexes.data(), kIndexSlotCount - 1);
}

// One open cursor on the bench table with a record buffer, an image for search keys
// and a key buffer.
struct Table {
  // The name has to be set before the cursor opens, and both buffers are made by the cursor once
  // it is open.
  explicit Table(TDataDirectory& directory) : Cursor(directory, false) {
    Cursor.SetTableName(kTableName);
    Cursor.OpenCursor();
    Record = Cursor.MakeRecordBuffer();
    Image = Cursor.MakeRecordBuffer();
  }

  // InitRecord comes first because the same buffer serves row after row; the four fields are then
  // set under the numbers given in CreateBenchTable.
  void Fill(TRecord& record, const Row& row) {
    Cursor.InitRecord(record);
    Cursor.SetFieldValue(1, record, &row.Id, false, false);
    Cursor.SetFieldValue(2, record, row.Name, false, false);
    Cursor.SetFieldValue(3, record, &row.Value, false, false);
    Cursor.SetFieldValue(4, record, &row.Day, false, false);
  }

  // Builds the row in Record, so whatever record was last read there is overwritten.
  void Append(const Row& row) {
    Fill(*Record, row);
    Cursor.AppendRecord(*Record, false, true, false, false, false);
  }

  // Reads every field of the record; the check sums what was read.
  int64_t ReadFields(const TRecord& record, Row& row) {
    bool isNull = false;
    Cursor.GetFieldValue(1, record, &row.Id, isNull);
    Cursor.GetFieldValue(2, record, row.Name, isNull);
    Cursor.GetFieldValue(3, record, &row.Value, isNull);
    Cursor.GetFieldValue(4, record, &row.Day, isNull);
    // Draws on all four fields: Id 7, a name starting with 'b' (98), Value 0.75 and Day 730121
    // give 7 + 98 + 1 + 1 = 107. The figures' check counts are numbers of rows, not this sum.
    return int64_t(row.Id) + row.Name[0] + int64_t(row.Value > 0.5) + (row.Day & 1);
  }

  // The workloads share one cursor, which keeps the index of the workload before, so each one that
  // depends on an order selects its index itself.
  void UseIndex(const char* name) { Cursor.SetIndexName(name); }

  // The key of the current index for an image that holds only the given field (the
  // RecordID suffix of a non-unique index is 0, the lowest).
  const uint8_t* KeyOf(int32_t fieldNumber, const void* value) {
    // The image is separate from Record, so building a key leaves the last record read untouched.
    // The field must be the one the current index is on: 1 with "", 2 with "ByName". The returned
    // pointer is to Key and holds this value only until the next call.
    Cursor.InitRecord(*Image);
    Cursor.SetFieldValue(fieldNumber, *Image, value, false, false);
    Cursor.BuildKey(Image->Data.data(), Key.data());
    return Key.data();
  }

  // Needs the primary index to be current, because KeyOf builds the key for whichever index is
  // selected. It only positions the cursor; the callers then read with GetCurRecord.
  bool SeekId(int32_t id) { return Cursor.SeekKey(KeyOf(1, &id), false, false); }

  // Declared first and so destroyed last: the record buffers it made are freed before the cursor
  // goes.
  TDataCursor Cursor;
  std::unique_ptr<TRecord> Record;
  std::unique_ptr<TRecord> Image;
  std::array<uint8_t, kKeyBufferSize> Key{};
};

// Keeps the engine started for as long as the object lives. Settings of 0 are skipped, the others
// are applied before Startup, and BufferCount sets both the data and the index buffer count.
struct Engine {
  explicit Engine(const EngineSettings& settings) {
    if (settings.DataBufferBytes > 0) Standalone->MaxTableDataBufferSize = settings.DataBufferBytes;
    if (settings.IndexBufferBytes > 0) {
      Standalone->MaxTableIndexBufferSize = settings.IndexBufferBytes;
    }
    if (settings.BufferCount > 0) {
      Standalone->MaxTableDataBufferCount = settings.BufferCount;
      Standalone->MaxTableIndexBufferCount = settings.BufferCount;
    }
    Standalone->Startup("vizara.lck");
  }
  ~Engine() { Standalone->Shutdown(); }
  TStandaloneEngine Standalone;
};

// A session on the process's engine with the folder open as its directory. An Engine must exist
// before it and outlive it, which RunSuite ensures by declaring the engine first.
struct Connection {
  explicit Connection(const std::string& folder) : Session(*DataEngine()) {
    Directory = Session.OpenDirectory("", folder, false, false, false);
  }
  ~Connection() {
    // An exception leaving a destructor would end the process, and with it the figures gathered so
    // far, so a failure to close is swallowed.
    try {
      Session.CloseAllDirectories();
    } catch (...) {
    }
  }
  TDataSession Session;
  TDataDirectory* Directory = nullptr;
};

// Puts the engine's error code before the message when the exception is the engine's own; any
// other exception gives its message alone. The text becomes the suite's Error.
std::string Describe(const std::exception& error) {
  if (const auto* engine = dynamic_cast<const EVIZARAEngineError*>(&error)) {
    return "engine error " + std::to_string(engine->ErrorCode) + ": " + error.what();
  }
  return error.what();
}

// Each workload is a function of its own (never inlined), so that a profiler can
// collect one workload at a time (callgrind --toggle-collect='*WorkloadBulkAppend*').
#define VIZARA_WORKLOAD __attribute__((noinline))

// BulkLoad calls the begin and commit steps again for each batch if the time limit cuts the first
// transaction short: stopped at 40,000 of 100,000 rows, with batches of 10,000, it commits once
// and then six times more. Making the rows is part of the measured time.
VIZARA_WORKLOAD void WorkloadBulkAppend(const Plan& plan, TDataDirectory& directory, Table& table,
                                        std::vector<Figure>& figures) {
  BulkLoad(
      plan, [&] { directory.StartTransaction(false, nullptr); },
      [&](int32_t id) { table.Append(MakeRow(id)); },
      [&] { directory.Commit(false, true, false); }, figures);
}

VIZARA_WORKLOAD Figure WorkloadLookupByKey(const Plan& plan, Table& table) {
  table.UseIndex("");
  // Each workload with random choices adds its own offset to the seed, so its sequence stays the
  // same whichever other workloads the plan leaves out.
  Random random(plan.Seed + 1);
  Row row;
  int64_t found = 0;
  Stopwatch watch;
  for (int32_t i = 0; i < plan.Lookups; ++i) {
    if (i % 256 == 0) watch.Share();
    // The ids lie in 1..Rows and nothing has been deleted yet, so the found count should equal
    // Lookups.
    if (table.SeekId(1 + random.Below(plan.Rows)) &&
        table.Cursor.GetCurRecord(table.Record.get(), false) == 0) {
      table.ReadFields(*table.Record, row);
      ++found;
    }
  }
  return {"3a look-up by primary key", plan.Lookups, watch.Seconds(), found};
}

VIZARA_WORKLOAD Figure WorkloadLookupByName(const Plan& plan, Table& table) {
  table.UseIndex("ByName");
  Random random(plan.Seed + 2);
  Row row;
  int64_t found = 0;
  Stopwatch watch;
  for (int32_t i = 0; i < plan.Lookups; ++i) {
    if (i % 256 == 0) watch.Share();
    const Row wanted = MakeRow(1 + random.Below(plan.Rows));
    // The result of the seek is not used: the key ends in RecordID 0 and so need not equal an
    // entry. What counts is the record the cursor stands on afterwards, whose 30 characters are
    // compared with the wanted name.
    table.Cursor.SeekKey(table.KeyOf(2, wanted.Name), true, false);
    if (table.Cursor.GetCurRecord(table.Record.get(), false) == 0) {
      table.ReadFields(*table.Record, row);
      if (std::memcmp(row.Name, wanted.Name, kNameLength) == 0) ++found;
    }
  }
  return {"3b look-up by secondary (string)", plan.Lookups, watch.Seconds(), found};
}

VIZARA_WORKLOAD Figure WorkloadFullScan(const Plan& plan, Table& table) {
  Row row;
  Stopwatch watch;
  table.UseIndex("");
  int64_t rows = 0;
  for (int32_t scan = 0; scan < plan.Scans; ++scan) {
    table.Cursor.SetToBegin();
    while (table.Cursor.GetNextRecord(table.Record.get()) == 0) {
      table.ReadFields(*table.Record, row);
      // The row counter runs on across scans, so the other stores get their chance every 65,536
      // rows however small the table is.
      if (++rows % 65536 == 0) watch.Share();
    }
  }
  return {"4 full scan in key order (per row)", rows, watch.Seconds(), rows};
}

VIZARA_WORKLOAD Figure WorkloadRanges(const Plan& plan, Table& table) {
  table.UseIndex("ByValue");
  std::unique_ptr<TRecord> low = table.Cursor.MakeRecordBuffer();
  std::unique_ptr<TRecord> high = table.Cursor.MakeRecordBuffer();
  Random random(plan.Seed + 4);
  Row row;
  int64_t rows = 0;
  Stopwatch watch;
  for (int32_t i = 0; i < plan.Ranges; ++i) {
    watch.Share();
    // The start is scaled so that the range always fits its full width below 1: a draw of 0.5 with
    // a width of 0.01 gives 0.495 to 0.505, about 1,000 rows of 100,000.
    const double from = random.Unit() * (1.0 - plan.RangeWidth);
    const double to = from + plan.RangeWidth;
    table.Cursor.InitRecord(*low);
    table.Cursor.SetFieldValue(3, *low, &from, false, false);
    table.Cursor.InitRecord(*high);
    table.Cursor.SetFieldValue(3, *high, &to, false, false);
    table.Cursor.SetRange(false, low->Data.data(), 1, high->Data.data(), 1);
    table.Cursor.SetToBegin();
    while (table.Cursor.GetNextRecord(table.Record.get()) == 0) {
      table.ReadFields(*table.Record, row);
      ++rows;
    }
  }
  // The later workloads use the same cursor, so the last range must not stay on it.
  table.Cursor.ResetRange();
  return {"5 range 1% by secondary (float)", plan.Ranges, watch.Seconds(), rows};
}

// Opens the filter, walks its records in primary key order reading every field, and
// drops it again.
VIZARA_WORKLOAD Figure WorkloadFilter(const FilterWorkload& workload, Table& table) {
  table.UseIndex("");
  Row row;
  int64_t rows = 0;
  Stopwatch watch;
  for (const std::string& text : workload.EngineTexts) {
    watch.Share();
    TFilter* filter = table.Cursor.AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false,
                                             true, false, false);
    table.Cursor.ActivateFilter(filter);
    table.Cursor.SetToBegin();
    while (table.Cursor.GetNextRecord(table.Record.get()) == 0) {
      table.ReadFields(*table.Record, row);
      ++rows;
    }
    // Dropped before the next text is added, so that each open is measured with its own condition
    // alone. The operation count is the number of opens; the rows go into the check.
    table.Cursor.DropFilter(filter);
  }
  return {workload.Name, int64_t(workload.EngineTexts.size()), watch.Seconds(), rows};
}

VIZARA_WORKLOAD Figure WorkloadSingleAppends(const Plan& plan, Table& table) {
  table.UseIndex("");
  Stopwatch watch;
  for (int32_t i = 1; i <= plan.SingleAppends; ++i) {
    if (i % 64 == 0) watch.Share();
    table.Append(MakeRow(plan.Rows + i));
  }
  // The check comes from the table's own record count, which is right only while the table held
  // exactly Rows records before, so this workload must run before the deletions. Braced arguments
  // are evaluated left to right, so the clock is read before the count is taken.
  return {"2 append, each post on its own", plan.SingleAppends, watch.Seconds(),
          table.Cursor.GetTotalRecordCount() - int64_t(plan.Rows)};
}

// Record locks left behind by a workload that should have released them all.
std::string LockNote(Table& table) {
  // Called as the last argument of a figure, after the clock has been read. The empty text means
  // no locks are left, or that the cursor has no table.
  const TDataTable* shared = table.Cursor.Table;
  const int32_t locked = shared != nullptr ? shared->LockedRecords.CountSetBits() : 0;
  const int32_t deferred = shared != nullptr ? shared->DeferredUnlocks.CountSetBits() : 0;
  if (locked == 0 && deferred == 0) return {};
  return std::to_string(locked) + " record locks and " + std::to_string(deferred) +
         " deferred unlocks still held afterwards";
}

// Find and read; for an edit also lock (GetCurRecord with lock), as the dataset layer
// does. A delete takes its own record lock.
bool ReadForChange(Table& table, int32_t id, bool lock) {
  // Leaves the record in table.Record for the caller to change or delete. A missing id or a failed
  // read or lock returns false, and the workload then skips that id, which shows as a lower check
  // count.
  if (!table.SeekId(id)) return false;
  if (table.Cursor.GetCurRecord(table.Record.get(), false) != 0) return false;
  return !lock || table.Cursor.GetCurRecord(table.Record.get(), true) == 0;
}

VIZARA_WORKLOAD Figure WorkloadModify(Table& table, const std::vector<int32_t>& ids) {
  table.UseIndex("");
  int64_t changed = 0;
  Stopwatch watch;
  int32_t done = 0;
  for (const int32_t id : ids) {
    if (++done % 64 == 0) watch.Share();
    if (!ReadForChange(table, id, true)) continue;
    // Salt 1 gives a new Value while the other fields of the row stay the same, so of the indexed
    // fields only the one under ByValue changes.
    const double value = MakeRow(id, 1).Value;
    table.Cursor.SetFieldValue(3, *table.Record, &value, false, false);
    table.Cursor.ModifyRecord(*table.Record, true, false, false);
    ++changed;
  }
  return {"6a modify 10% at random", int64_t(ids.size()), watch.Seconds(), changed,
          LockNote(table)};
}

VIZARA_WORKLOAD Figure WorkloadDelete(Table& table, const std::vector<int32_t>& ids) {
  table.UseIndex("");
  int64_t deleted = 0;
  Stopwatch watch;
  int32_t done = 0;
  for (const int32_t id : ids) {
    if (++done % 64 == 0) watch.Share();
    if (!ReadForChange(table, id, false)) continue;
    table.Cursor.DeleteRecord(*table.Record, false);
    ++deleted;
  }
  return {"6b delete 10% at random", int64_t(ids.size()), watch.Seconds(), deleted,
          LockNote(table)};
}

// Nothing of the table may be open in the calling process while this runs.
// The body of each of workload 7's two appending processes.
bool AppendInRounds(const std::string& folder, ProcessRounds& rounds) {
  // Runs in the forked process, which opens its own connection and cursor before the first Next,
  // so the opening falls outside the rounds. Both stay open from round to round.
  Connection connection(folder);
  Table table(*connection.Directory);
  int32_t firstId = 0;
  int32_t count = 0;
  while (rounds.Next(firstId, count)) {
    for (int32_t id = firstId; id < firstId + count; ++id) table.Append(MakeRow(id));
    rounds.Done();
  }
  return true;
}

VIZARA_WORKLOAD Figure WorkloadTwoProcesses(const Plan& plan, const std::string& folder,
                                            AppendingProcesses& appenders, int32_t baseCount) {
  // The ids follow those of the single appends: 10,000 rows and 1,000 single appends give 11,001.
  // If workload 2 was left out, the ids merely have a gap.
  const int32_t first = plan.Rows + plan.SingleAppends + 1;
  double seconds = 0;
  const bool ok = appenders.Run(first, plan.ProcessAppends, seconds);
  // Stays -1 when a process failed, a value no count of appended rows gives. Otherwise a fresh
  // connection counts the records, and the check should be twice ProcessAppends.
  int64_t rows = -1;
  if (ok) {
    Connection connection(folder);
    Table table(*connection.Directory);
    rows = table.Cursor.GetTotalRecordCount() - int64_t(baseCount);
  }
  return {"7 two processes appending (per row)", 2 * int64_t(plan.ProcessAppends), seconds, rows};
}

// Fills the caller's result as it goes, so an exception partway keeps the figures already pushed.
// The order matters: reads run on the untouched bulk rows, then come the single appends, the
// modifications, the deletions and last the two processes.
void RunSuite(const Plan& plan, const std::string& folder, const EngineSettings& settings,
              SuiteResult& result) {
  result.StartRssKB = PeakRssKB();
  Engine engine(settings);
  // Created after the engine, so the forked processes inherit it started, and before the first
  // connection, so they inherit no open directory or table.
  AppendingProcesses appenders(
      [&folder](ProcessRounds& rounds) { return AppendInRounds(folder, rounds); });
  int32_t baseCount = 0;
  {
    // The block closes the cursor and then the connection at its end, because workload 7 needs
    // this process to have nothing of the table open.
    Connection connection(folder);
    CreateBenchTable(*connection.Directory);
    Table table(*connection.Directory);
    WorkloadBulkAppend(plan, *connection.Directory, table, result.Figures);
    result.FileBytes = FolderBytes(folder, result.FileDetail);
    SettleDisk();
    // Placed between the bulk append and the first read, so that LaterPeakRssKB below covers only
    // what follows.
    RestartPeakRss();
    if (plan.Wants("3a")) result.Figures.push_back(WorkloadLookupByKey(plan, table));
    if (plan.Wants("3b")) result.Figures.push_back(WorkloadLookupByName(plan, table));
    if (plan.Wants("4")) result.Figures.push_back(WorkloadFullScan(plan, table));
    if (plan.Wants("5")) result.Figures.push_back(WorkloadRanges(plan, table));
    for (const FilterWorkload& workload : FilterWorkloads(plan)) {
      if (plan.Wants(workload.Name)) result.Figures.push_back(WorkloadFilter(workload, table));
    }
    if (plan.Wants("2")) result.Figures.push_back(WorkloadSingleAppends(plan, table));
    std::vector<int32_t> modify;
    std::vector<int32_t> remove;
    ChangeKeys(plan, modify, remove);
    SettleDisk();
    if (plan.Wants("6a")) result.Figures.push_back(WorkloadModify(table, modify));
    SettleDisk();
    if (plan.Wants("6b")) result.Figures.push_back(WorkloadDelete(table, remove));
    // Taken after the single appends and deletions, whichever of them ran, so that workload 7 can
    // count just its own rows.
    baseCount = table.Cursor.GetTotalRecordCount();
  }
  SettleDisk();
  if (plan.Wants("7")) result.Figures.push_back(WorkloadTwoProcesses(plan, folder, appenders, baseCount));
  result.PeakRssKB = PeakRssKB();
  result.LaterPeakRssKB = RecentPeakRssKB();
}

}  // namespace

SuiteResult RunEngineSuite(const Plan& plan, const std::string& folder,
                           const EngineSettings& settings) {
  SuiteResult result;
  try {
    RunSuite(plan, folder, settings, result);
  } catch (const std::exception& error) {
    // By now unwinding has closed the connection and shut the engine down. The figures so far
    // remain, the overall peak is still recorded, and LaterPeakRssKB stays 0 if the suite stopped
    // before its end.
    result.Error = Describe(error);
    result.PeakRssKB = PeakRssKB();
  }
  return result;
}

}  // namespace vizara::bench
