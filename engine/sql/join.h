// TJoin: one level of the nested loop that walks a query over several tables. A level
// positions its table on each row that satisfies the conditions placed on it (the
// conjuncts that need only this table and the tables of the levels before it), and
// lets the loop know whether any row matched, so that a LEFT OUTER level can stand in
// a row of NULLs when none did.
//
// Comparisons between a column of this table and a value of the outer levels, and the
// conditions on this table alone that an index answers, become filters of the table's
// cursor: the outer values are constants of the filter, set again from the outer rows
// before each pass (RefreshFilterValues), so an index serves every pass and the table
// is never scanned per outer row for them. The conditions stay checked on each row.
//
// An equality between the only key field of a unique index of this table and an
// integer value of the outer rows goes further: each pass looks that value up in the
// index and reads the one row it names, with the cursor kept in that index's order,
// instead of recomputing the join filter over the whole table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/expr/exp_token.h"
#include "engine/sql/kept_read_lock.h"
#include "engine/sql/sought_records.h"
#include "engine/sql/source_table.h"

namespace vizara {

class TDataQuery;
class TPlanWriter;
struct TFilter;

class TJoin {
 public:
  TJoin(TDataQuery& query, TSourceTable& table, uint8_t kind, int16_t level);
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  // Adds a condition checked on each row of this level (not owned).
  void AddCondition(TExpToken* condition) { Conditions.push_back(condition); }
  // Turns what an index answers into filters of the table's cursor; passes is about
  // how many times the level will be walked (the rows of the driver).
  void BuildFilters(int64_t passes);
  // Sets the outer values of the join filter from the current outer rows.
  void RefreshFilterValues();

  // The first and the next row that satisfies this level's conditions.
  bool First();
  bool Next();
  // Whether the current rows satisfy this level's conditions.
  bool Holds();

  // The notes of "Join Execution": each filter of this level with its optimisation,
  // and for a joined table that no index reaches, that it is read for each outer row.
  void WritePlan(TPlanWriter& plan) const;
  // Whether an index answers the comparisons with the outer rows.
  bool IndexServed() const { return JoinFilter != nullptr; }
  // Whether the table's rows are held in memory for the join (see HoldRows).
  bool RowsHeld() const { return HeldColumn != nullptr; }
  // Whether each pass looks its row up in a unique index (see ChooseSeekIndex).
  bool KeySought() const { return SeekColumn != nullptr; }
  const std::vector<TExpToken*>& GetConditions() const { return Conditions; }
  // Whether the passes keep the table's read lock between them (see TKeptReadLock):
  // set by the loop for a level below which only held tables are walked, so that no
  // long walk runs while the lock is kept.
  void KeepReadLock(bool keep) { KeepsReadLock = keep && !Table.Cursor->RemoteSession; }
  void ReleaseKeptLock() { KeptLock.Release(); }
  // Whether the passes of this level may find their records ahead of the walk (see
  // TSoughtRecords): they look a key up in a unique index, read straight from a column
  // of the driver's row.
  bool CanSeekAhead(const TJoin& driver) const;
  // Whether finding them ahead pays for the extra walk over the driver: the driver has
  // many rows, and the passes would take every one of their records.
  bool SeekAheadPays(const TJoin& driver) const;
  // Walks driver for the keys the passes will look up, and finds their records in key
  // order; the passes of this walk then read those records (see FirstSought), each
  // pass those of the driver row whose number (from 0, as the walk meets the rows)
  // driverRow holds.
  void SeekAhead(TJoin& driver, const uint64_t& driverRow);
  // The walk is over: the records found ahead are let go.
  void EndSeekAhead();

  TDataQuery& Query;
  TSourceTable& Table;
  uint8_t Kind;   // kJoinInner (or cartesian) or kJoinLeftOuter
  int16_t Level;  // 1 for the driver

 private:
  // Where an integer field lies in its table's record image, for a read in place (the
  // null flag at Offset, the value after it); Offset -1: read through the cursor.
  struct TFieldPlace {
    int32_t Offset = -1;
    int32_t Size = 0;
  };
  // A constant of the join filter and the outer expression it stands for.
  struct TOuterValue {
    TExpToken* Constant;
    std::unique_ptr<TExpToken> Expression;
  };

  static TFieldPlace PlaceOf(TDataCursor& cursor, const TExpToken& column);
  // An integer field of record, as the cursor reads it (in place when placed).
  static void ReadIntegerField(TDataCursor& cursor, const TRecord& record, const TExpToken& column,
                               const TFieldPlace& place, bool& null, int64_t& value);
  // Holds, with the condition known to hold left unchecked.
  bool HoldsBesides(const TExpToken* known);
  bool RefersOnlyTo(const TExpToken* tree, bool self, bool outer) const;
  // When no index serves the join, or one does but the level will be walked many
  // more times than the table has rows (each walk through the index costs a filter
  // refresh and a read), an equality between an integer column of this table and an
  // integer value of the outer rows lets the table be read once: its rows (those its
  // filters leave) are held in memory, ordered by that column, and each pass visits
  // only the rows whose column equals the outer value.
  void ChooseHeldColumn(int64_t passes);
  void HoldRows();
  // The parts of the record image that the statement's conditions and columns read of
  // this table; the whole image where a sub-query might read the row as well.
  std::vector<std::pair<uint32_t, uint32_t>> ReadSpans() const;
  // HeldSpans and HeldRowSize from ReadSpans.
  void TakeReadSpans();
  // The HeldRowSize bytes of the record's HeldSpans, into held; and back into row (the
  // rest of row as it was).
  void TakeHeldBytes(const TRecord& record, uint8_t* held) const;
  void PutHeldBytes(const uint8_t* held, TRecord& row) const;
  bool NextHeld();
  // A unique index with the column of an equality with an integer value of the
  // outer rows as its only key field, which each pass then looks that value up in.
  void ChooseSeekIndex();
  // The cursor walks in physical order, or in the order of the index passes seek in.
  void SetWalkOrder();
  // The outer side of an equality, when it is a bare integer column of an outer
  // table, whose value is then read straight from that table's row (see ReadOuter).
  TSourceTable* PlainOuterTable(const TExpToken* outer) const;
  // The value of the outer side for this pass: read from the row when plain names its
  // table, evaluated otherwise (then left in the token). integer: the value is of an
  // integer type (only then is number set).
  void ReadOuter(TExpToken* outer, TSourceTable* plain, const TFieldPlace& place, bool& null,
                 bool& integer, int64_t& number);
  bool FirstSought();
  // For look-ups found ahead in a table far larger than its cache: the bytes of the
  // records found that the statement reads (HeldSpans) are held, read in file order,
  // several records in one read, where each pass read its record alone. A pass takes
  // them while nothing of this process changed the record since; another process's
  // change made meanwhile is seen by the next run, as a held table's rows are.
  void HoldSought();
  // The row read last has the key the pass looked up (NULL, or the integer value).
  bool SoughtKeyRead(bool null, int64_t value);

  std::vector<TExpToken*> Conditions;
  // A condition on this table alone is checked on each row in its prepared form, the
  // form its filter answers (a pattern of "%" alone holds for a NULL there, as in the
  // WHERE): the run's prepared copies, by the condition's place in Conditions.
  std::vector<std::unique_ptr<TExpToken>> PreparedChecks;
  std::vector<TOuterValue> OuterValues;
  TFilter* JoinFilter = nullptr;
  bool JoinFilterActive = false;
  // The conditions a filter of this level answers, as text, and the filter.
  std::vector<std::pair<std::string, TFilter*>> StaticFilters;
  std::vector<std::string> JoinTexts;
  TExpToken* HeldColumn = nullptr;  // the column of this table in the equality
  TExpToken* HeldOuter = nullptr;   // the outer side of the equality
  TExpToken* HeldCondition = nullptr;  // the equality
  TSourceTable* HeldOuterTable = nullptr;  // see PlainOuterTable
  TFieldPlace HeldOuterPlace;
  bool HeldKnown = false;  // the pass's rows have the outer value: the equality holds
  bool HeldBuilt = false;
  // The parts of the table's record image the statement reads, as (offset, length) in
  // the order of the image (see ReadSpans): a held row keeps only these, HeldRowSize
  // bytes of HeldImages, and so does a record held by the look-ups (HoldSought).
  std::vector<std::pair<uint32_t, uint32_t>> HeldSpans;
  std::size_t HeldRowSize = 0;
  std::vector<uint8_t> HeldImages;
  // A held row's column value; the rows go in the order NULL (which equals NULL),
  // value, row.
  struct THeldKey {
    int64_t Value = 0;
    uint32_t Row = 0;
    bool Null = false;
    bool operator<(const THeldKey& other) const {
      return std::tie(Null, Value, Row) < std::tie(other.Null, other.Value, other.Row);
    }
  };
  std::vector<THeldKey> HeldKeys;
  // Where the keys close together allow it (see HoldRows): by value from HeldLowest
  // on, the position in HeldKeys of the first row of that value or a greater one, and
  // the end of the non-NULL keys last; empty otherwise.
  std::vector<uint32_t> HeldStarts;
  int64_t HeldLowest = 0;
  std::size_t HeldAt = 0;
  std::size_t HeldEnd = 0;
  TExpToken* SeekColumn = nullptr;  // the column of this table in the equality
  TExpToken* SeekOuter = nullptr;   // the outer side of the equality
  TExpToken* SeekCondition = nullptr;  // the equality
  TSourceTable* SeekOuterTable = nullptr;  // see PlainOuterTable
  TFieldPlace SeekOuterPlace;
  TFieldPlace SeekColumnPlace;
  int32_t SeekSlot = -1;
  // The record whose key a pass looks up, and whether a pass walks all rows instead
  // (an outer value of another type than the one verified).
  std::unique_ptr<TRecord> SeekImage;
  bool SeekWalking = false;
  // The records of this walk's keys, found ahead of it (while SoughtAhead).
  TSoughtRecords Sought;
  // The mark of the table's records under which the held ones were read (see
  // TDataCursor::UncachedRecordCurrent).
  uint64_t SoughtGeneration = 0;
  bool SoughtAhead = false;
  const uint64_t* AheadRow = nullptr;
  bool KeepsReadLock = false;
  TKeptReadLock KeptLock;
};

// Adds to tables every source table a column of the tree reads (each once).
void CollectSourceTables(const TExpToken* tree, std::vector<TSourceTable*>& tables);

// How well an index of table answers its comparisons with the tables of placed, were
// it joined after them: 2 when one comparison is fully optimised (the table is then
// reached through the index for each outer row), 1 when one is partially optimised,
// 0 when none is (the table is read in full for each outer row).
uint8_t RateJoinedTable(TSourceTable& table,
                        const std::vector<TExpToken*>& conditions,
                        const std::vector<TSourceTable*>& placed);

}  // namespace vizara
