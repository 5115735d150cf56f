/*
 * Creates and opens the table that receives a query's result: a temporary one in the session's
 * private directory, or the named target of SELECT INTO. CreateResultTable drives the work: it
 * opens the target, describes the columns, adds the hidden columns of AVG and STDDEV, lays out the
 * indexes, and then creates and opens the table. The field list, the index slots and the secondary
 * index count are members that these steps fill in turn. The primary index carries the result's
 * order, taken from ORDER BY, else GROUP BY, else the driver table's own key. The open cursor is
 * finally published as the query's ResultCursor, on which row building depends.
 */
#include "engine/sql/result_table.h"

#include <algorithm>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "platform/strings.h"

namespace vizara {

namespace {

// Longer names and origins are cut to these lengths in bytes; they raise no error.
constexpr std::size_t kMaxNameText = 60;
constexpr std::size_t kMaxOriginText = 100;
constexpr uint8_t kCompressFull = 3;
constexpr uint8_t kCompressDupBytes = 1;

std::string Cut(std::string text, std::size_t size) {
  if (text.size() > size) text.resize(size);
  return text;
}

// Cleared for every result field: a result takes its values as they come.
void ClearRules(FieldDescriptor& field) {
  field.Calculated = 0;
  field.Expression = 0;
  field.CharCase = 0;
  field.Required = 0;
  field.DefaultValue.clear();
  field.MinValue.clear();
  field.MaxValue.clear();
  field.Compression = 0;
  field.Description.clear();
  field.Origin.clear();
  field.OriginDatabase.clear();
  field.SourceField = 0;
}

}  // namespace

TResultTable::TResultTable(TDataQuery& query) : Query(query) {}

// Prepares the directory and a cursor for the table but creates no file yet.
void TResultTable::OpenResultTarget() {
  if (!Query.Parsed().TargetTable.empty()) {
    Query.OpenTargetTable();
    // SELECT INTO makes a table, and replaces one that is there.
    TDataSession& session = Query.GetSession();
    // Rights are checked before anything is created. The right to drop is asked for only when a
    // table of that name exists, since only then is one replaced.
    if (session.ServesRemoteClient()) {
      session.CheckDatabaseRight(*Query.Target.Directory, kRightCreate);
      if (Query.Target.Directory->TableExists(Query.Target.Cursor->TableName, false, false)) {
        session.CheckDatabaseRight(*Query.Target.Directory, kRightDrop);
      }
    }
    return;
  }
  // Lets go of an earlier target first, before its directory and cursor are overwritten below.
  Query.ReleaseTargetTable();
  TDataSession& session = Query.GetSession();
  Query.Target.Directory = session.OpenDirectory("", session.GetPrivateDir(), false, false, false);
  Query.Target.DirectoryOpened = true;
  const TDataEngine* engine = DataEngine();
  // The extension is needed only to strip it from the temporary file name; .dat stands in when
  // there is no engine object.
  const std::string extension =
      engine != nullptr ? engine->TableDataExtension : std::string(".dat");
  const std::string name =
      ExtractFileBaseName(Query.Target.Directory->MakeTempTableName(), extension);
  Query.Target.Cursor = std::make_unique<TDataCursor>(*Query.Target.Directory, false);
  Query.Target.Cursor->SetTableName(name);
  std::string display = "query (";
  display.append(name);
  display.append(")");
  Query.Target.Cursor->SetDisplayName(display);
}

void TResultTable::CreateResultTable() {
  const TParsedStatement& parsed = Query.Parsed();
  OpenResultTarget();
  if (parsed.SelectIdentity) {
    // An identity query has a single integer column and no select list to work from, so its
    // primary index is the record ID alone.
    FieldDescriptor field;
    field.FieldNumber = 1;
    field.Name = "Identity";
    field.DataType = kTypeInteger;
    Fields.push_back(field);
    Indexes[0].SetFieldCount(1);
    Indexes[0].SetFieldNumber(0, kRecordIDFieldNumber);
    Indexes[0].SetCompression(kCompressFull);
  } else {
    // The hidden columns are numbered from the end of the field list, so they must come after the
    // visible ones.
    BuildFields();
    AddHiddenColumns();
    BuildIndexes();
  }
  TDataCursor& cursor = *Query.Target.Cursor;
  cursor.Exclusive = true;
  cursor.Temporary = parsed.TargetTable.empty();
  cursor.QueryResult = true;
  const TTableOptions& options = Query.Prepared.Options;
  // The password is lent only when the session lacks it. Otherwise the removal below would take
  // away one the session already had.
  const bool lendPassword =
      options.Encrypted && !Query.GetSession().HasPassword(options.Password);
  if (lendPassword) Query.GetSession().AddPassword(options.Password);
  try {
    const auto count = static_cast<int32_t>(Fields.size());
    // The configured page size is a minimum; it grows when the keys of these indexes need larger
    // pages.
    const int32_t pageSize = std::max(
        options.IndexPageSize, cursor.CalcIndexPageSize(count, Fields.data(), SecondaryCount,
                                                      Indexes.data()));
    // The field and index arrays are each passed with their highest position, not their length: 5
    // fields pass 4.
    cursor.CreateTable(static_cast<uint32_t>(options.LocaleID), options.UserMajorVersion,
                       options.UserMinorVersion, options.Encrypted, options.Password,
                       options.Description,
                       pageSize, BlobBlockSize(), -1, nullptr, parsed.SpaceChars,
                       parsed.IncludeChars, !parsed.TargetTable.empty(), count, Fields.data(),
                       count - 1, SecondaryCount, Indexes.data(), kIndexSlotCount - 1);
    cursor.OpenCursor();
    // Hidden columns and origins are the cursor's own: the table files keep neither.
    for (const FieldDescriptor& field : Fields) {
      FieldDescriptor* opened = cursor.FindFieldDefByNumber(field.FieldNumber);
      if (opened == nullptr) continue;
      opened->Hidden = field.Hidden;
      opened->Origin = field.Origin;
      opened->OriginDatabase = field.OriginDatabase;
    }
  } catch (...) {
    // The lent password is withdrawn on failure too, and the error goes on to the caller
    // unchanged.
    if (lendPassword) Query.GetSession().RemovePassword(options.Password);
    throw;
  }
  if (lendPassword) Query.GetSession().RemovePassword(options.Password);
  // Set only once the table is open and its descriptors are complete; a failure above leaves the
  // previous pointer as it was.
  Query.ResultCursor = &cursor;
}

// Takes the largest block size among the options and the source tables behind the result columns:
// an option of 512 with a source of 1024 gives 1024.
int32_t TResultTable::BlobBlockSize() const {
  int32_t size = Query.Prepared.Options.BlobBlockSize;
  for (const auto& column : Query.Prepared.ResultFields) {
    if (column->SourceTable != nullptr && column->SourceTable->Cursor != nullptr) {
      size = std::max(size, column->SourceTable->Cursor->GetBlobBlockSize());
    }
  }
  return size;
}

void TResultTable::BuildFields() {
  const bool servesClient = Query.GetSession().ServesRemoteClient();
  for (const auto& column : Query.Prepared.ResultFields) {
    FieldDescriptor field;
    const bool plain = !column->Calculated && column->AggregateKind == kAggregateNone;
    if (plain) {
      // A plain column starts as a full copy of its source field, which keeps type, size and
      // decimals exact; the parts that must not carry over are reset below.
      field = *column->SourceTable->GetField(column->SourceFieldNumber);
    } else {
      field.DataType = column->ResultType.DataType;
      field.SubType = column->ResultType.SubType;
      if (field.DataType == kTypeString) {
        // The result type counts one byte more than the field's text, so a size of 21 makes a
        // field of 20. The minimum of 1 keeps a column of empty strings valid.
        field.Size = static_cast<uint16_t>(std::max(column->ResultType.Size - 1, 1));
      } else if (field.DataType == kTypeBytes || field.DataType == kTypeVarBytes) {
        field.Size = static_cast<uint16_t>(std::max(column->ResultType.Size, 1));
      }
      if (field.DataType == kTypeBCD) field.Decimals = column->ResultType.Scale;
    }
    // Must follow the copy of the source field: a required or range rule left in place could
    // otherwise apply to result rows, for instance to the NULLs of an outer join.
    ClearRules(field);
    // A result column counts on from 1 and never hands out numbers by itself.
    if (field.DataType == kTypeInteger && field.SubType == kSubAutoInc) field.SubType = 0;
    field.FieldNumber = static_cast<int16_t>(column->ResultNumber);
    field.Name = Cut(column->ResultName, kMaxNameText);
    field.Hidden = column->Hidden ? 1 : 0;
    // An aggregate taken straight from a source column gets an origin as well; only calculated
    // columns go without.
    if (!column->Calculated && column->SourceTable != nullptr) {
      std::string origin = column->SourceTable->TableName;
      origin.append(".");
      origin.append(column->Name);
      field.Origin = Cut(origin, kMaxOriginText);
      // A remote client is given the database name, a local one the directory path.
      field.OriginDatabase =
          Cut(servesClient ? column->SourceTable->DatabaseName
                           : column->SourceTable->Directory->GetPath(),
              kMaxOriginText);
    }
    Fields.push_back(std::move(field));
  }
}

void TResultTable::AddHiddenColumns() {
  auto add = [&](const char* prefix, uint8_t type) {
    FieldDescriptor field;
    // The number is the position the field is about to take, and it also ends the name, which
    // keeps the names of several hidden columns apart. After 3 visible columns an AVG gets
    // Sys__Avg__Count4 and stores 4 as its CountColumn.
    field.FieldNumber = static_cast<int16_t>(Fields.size() + 1);
    field.Name = prefix;
    field.Name.append(std::to_string(field.FieldNumber));
    field.DataType = type;
    field.Hidden = 1;
    Fields.push_back(std::move(field));
    return static_cast<uint16_t>(Fields.size());
  };
  for (auto& column : Query.Prepared.ResultFields) {
    if (column->AggregateKind == kAggregateAvg) {
      column->CountColumn = add("Sys__Avg__Count", kTypeInteger);
    }
  }
  // A second pass puts the STDDEV columns after those of every AVG; each takes two numbers in a
  // row, count and then sum.
  for (auto& column : Query.Prepared.ResultFields) {
    if (column->AggregateKind != kAggregateStdDev) continue;
    column->CountColumn = add("Sys__StdDev__Count", kTypeInteger);
    column->SumColumn = add("Sys__StdDev__Sum", kTypeFloat);
  }
}

// Rebuilds the driver table's primary key from the result columns that show its fields. With a
// driver key of A, B, C and a select list of C, A, the key becomes result columns 2, 1. Key fields
// that are not selected are skipped, and if none is selected the count stays 0.
void TResultTable::BuildPrimaryFromDriver(IndexDescriptor& primary) {
  const TSourceTable* driver = Query.GetDriverTable();
  const IndexDescriptor& source = driver->Cursor->GetIndexDef(0);
  int count = 0;
  // One key position is held back for the record ID that BuildIndexes appends.
  for (int i = 0; i < source.GetFieldCount() && count < kMaxIndexKeyFields - 1; ++i) {
    for (const auto& column : Query.Prepared.ResultFields) {
      if (count >= kMaxIndexKeyFields - 1) break;
      if (column->SourceTable != driver || column->Calculated ||
          column->SourceFieldNumber != source.GetFieldNumber(i)) {
        continue;
      }
      primary.SetFieldNumber(count, static_cast<int16_t>(column->ResultNumber));
      primary.SetFieldDescending(count, source.GetFieldDescending(i));
      // One descending field is enough to mark the whole index as descending.
      if (source.GetFieldDescending(i)) primary.SetDescending(true);
      ++count;
    }
  }
  primary.SetCaseInsensitive(source.GetCaseInsensitive());
  primary.SetFieldCount(static_cast<uint8_t>(count));
}

void TResultTable::BuildIndexes() {
  IndexDescriptor& primary = Indexes[0];
  // Uniqueness comes from the record ID added at the end, so rows with equal sort values are all
  // accepted.
  primary.SetUnique(true);
  primary.SetCompression(kCompressFull);
  const bool grouped = Query.Parsed().HasGroupBy;
  if (Query.Parsed().HasOrderBy) {
    // Sort items beyond the key limit, less the place for the record ID, are left out of the key.
    const int count = static_cast<int>(std::min<std::size_t>(Query.Parsed().OrderByItems.size(),
                                                             kMaxIndexKeyFields - 1));
    bool descending = false;
    for (int i = 0; i < count; ++i) {
      const TOrderByField& item = *Query.Parsed().OrderByItems[static_cast<std::size_t>(i)];
      primary.SetFieldNumber(
          i, static_cast<int16_t>(Query.Prepared.OrderByColumns[static_cast<std::size_t>(i)]));
      primary.SetFieldDescending(i, item.Descending);
      descending = descending || item.Descending;
    }
    primary.SetFieldCount(static_cast<uint8_t>(count));
    primary.SetDescending(descending);
    primary.SetCaseInsensitive(Query.Parsed().OrderByNoCase);
  } else if (!grouped) {
    BuildPrimaryFromDriver(primary);
  }
  if (grouped) {
    IndexDescriptor& group = Indexes[1];
    group.SetName("GroupBy");
    group.SetCompression(kCompressFull);
    // This index gets no record ID, so it may use every key position.
    const int count = static_cast<int>(std::min<std::size_t>(Query.Parsed().GroupByItems.size(),
                                                             kMaxIndexKeyFields));
    for (int i = 0; i < count; ++i) {
      group.SetFieldNumber(
          i, static_cast<int16_t>(Query.Prepared.GroupByColumns[static_cast<std::size_t>(i)]));
    }
    group.SetFieldCount(static_cast<uint8_t>(count));
    SecondaryCount = 1;
    if (!Query.Parsed().HasOrderBy) {
      // Without ORDER BY the groups come out in GROUP BY order. The copy overwrites the whole
      // descriptor, so uniqueness has to be set again, and a full key gives up its last field to
      // make room for the record ID.
      primary = group;
      primary.SetUnique(true);
      primary.SetFieldCount(static_cast<uint8_t>(std::min(count, kMaxIndexKeyFields - 1)));
    }
  } else if (Query.Parsed().Distinct) {
    // Keyed on the record's hash, a single field however many columns are selected. A grouped
    // query never gets this index, even with DISTINCT, because grouping is tested first.
    IndexDescriptor& distinct = Indexes[1];
    distinct.SetName("Distinct");
    distinct.SetCompression(kCompressDupBytes);
    distinct.SetFieldCount(1);
    distinct.SetFieldNumber(0, kRecordHashFieldNumber);
    SecondaryCount = 1;
  }
  // The record ID closes the key in ascending order: two sort fields make a key of three, and rows
  // that tie follow their record IDs. A key that is still empty becomes the record ID alone.
  const int count = primary.GetFieldCount();
  primary.SetFieldNumber(count, kRecordIDFieldNumber);
  primary.SetFieldDescending(count, false);
  primary.SetFieldCount(static_cast<uint8_t>(count + 1));
}

}  // namespace vizara
