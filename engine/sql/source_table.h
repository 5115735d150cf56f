// TSourceTable: one table a statement reads or changes (a FROM-list entry, a joined
// table, the target of INSERT, UPDATE or DELETE, or the table named by LASTAUTOINC or
// IDENT_CURRENT), and TJoinExpression, the parse record of one JOIN clause.
//
// The table name as the statement writes it (with "\" between path parts, "/" taken
// as "\", and ":" after a drive) is split here and only here into the database that
// holds the table and the bare table name; every later stage works with those two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_services.h"
#include "engine/expr/exp_token.h"

namespace vizara {

class TDataQuery;
class TDataCursor;
class TDataDirectory;
class TRecord;
struct FieldDescriptor;

// The database name of the in-memory database.
inline constexpr std::string_view kMemoryDatabaseName = "Memory";

// A source table is what a column token bound to it names as its SourceTable, so the
// full-text functions and LASTAUTOINC reach the table's cursor through it.
class TSourceTable : public ISourceTable, public ITextSearchSource, public IAutoIncSource {
 public:
  explicit TSourceTable(TDataQuery* query);
  ~TSourceTable() override;
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  // The name as written: sets TableName and DatabaseName, and Alias while it is empty.
  void SetTableName(std::string_view name);
  void SetAlias(std::string_view alias);

  // Opens the table's database and a cursor on the table, in physical order; read-only
  // unless live. Close gives both back (nothing here raises).
  void Open(bool live);
  void Close();
  bool IsOpen() const { return Cursor != nullptr; }
  // A record buffer of the cursor's record size, replacing the former one.
  TRecord& AllocRecordBuffer();
  void FreeRecordBuffer();

  // The table's field number of the column (1..N, -1 RecordID, -2 RecordHash, 0 none).
  int32_t GetFieldNumber(std::string_view column) const;
  // The descriptor of a field number GetFieldNumber gave; null for none.
  const FieldDescriptor* GetField(int32_t number) const;
  // Number and name of the table's field 1.
  void GetFirstField(int32_t& number, std::string& name) const;

  // Row movement over the cursor's current order and filters: each reads the row into
  // RecordBuffer, skips rows that are not active records and rows that fail the row
  // condition, and returns False (with EOF set) past the last row.
  bool First();
  bool Next();
  // The row that now stands at the cursor's position, after the row read last was
  // deleted (False at the end).
  bool Current();

  // ITextSearchSource, IAutoIncSource: answered by the table's cursor.
  bool TextSearch(int16_t fieldNumber, const std::string& fieldName,
                  const std::string& searchText, const std::string& columnText) override;
  int32_t TextOccurs(int16_t fieldNumber, const std::string& fieldName,
                     const std::string& searchText, const std::string& columnText) override;
  int32_t GetLastAutoIncValue() override;

  TDataQuery* Query;
  int16_t Number = 0;         // position in its query, in the order written
  std::string DatabaseName;   // a path, "Memory", or a server's database name
  std::string TableName;      // without path and data-file extension
  std::string Alias;          // the correlation name; the table name when none
  // The cursor was put in the order of an index a join seeks its rows in.
  bool OnSeekIndex = false;
  // The cursor's record marks and range are still those of filters a reset freed
  // without recounting (TSelectExecutor::ResetSourceTables): the next filter put on
  // it recounts them, or the WHERE placement does when none comes (TWhereApplier).
  bool MarksOfFreedFilters = false;
  bool Exclusive = false;
  int32_t Line = 0;           // where the reference stands (not kept for DELETE)
  int32_t Column = 0;
  int16_t JoinLevel = 0;      // place in the join order, the driver 1

  // Open state: the database (owned by the session; given back at close when this
  // table opened it), the cursor and the current row.
  TDataDirectory* Directory = nullptr;
  bool DirectoryOpened = false;
  std::unique_ptr<TDataCursor> Cursor;
  std::unique_ptr<TRecord> RecordBuffer;
  bool EOF_ = false;
  // Set while a LEFT OUTER join stands in a row of NULLs for this table: every column
  // of the table then reads NULL.
  bool NullRow = false;
  // Evaluated on each row during navigation; null when none.
  std::unique_ptr<TExpToken> RowCondition;

 private:
  bool Advance(bool fromCurrent);
};

// Join kinds of a JOIN clause.
enum TJoinKind : uint8_t {
  kJoinCartesian = 0,
  kJoinInner = 1,
  kJoinLeftOuter = 2,
  kJoinRightOuter = 3,
};

class TJoinExpression {
 public:
  TJoinExpression(TDataQuery* query, uint8_t kind, TSourceTable* table,
                  std::unique_ptr<TExpToken> condition)
      : Query(query), Kind(kind), Table(table), Condition(std::move(condition)) {}
  virtual ~TJoinExpression() = default;
  TJoinExpression(const TJoinExpression&) = delete;
  TJoinExpression& operator=(const TJoinExpression&) = delete;

  TDataQuery* Query;
  uint8_t Kind;
  TSourceTable* Table;  // one of the source tables of the same stage as this record
  std::unique_ptr<TExpToken> Condition;
  // A LEFT OUTER join stands for the tables from Table on, this many of them in the
  // order of the prepared source tables: a RIGHT OUTER join, read as a LEFT OUTER join
  // from its table to everything joined before it, covers more than one table.
  int16_t Span = 1;
  // The table written after RIGHT [OUTER] JOIN, once the join reads as LEFT OUTER.
  TSourceTable* Written = nullptr;
};

}  // namespace vizara
