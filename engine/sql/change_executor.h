// TChangeExecutor: runs a prepared INSERT, UPDATE or DELETE against its target table
// (the statement's first source table).
//
// The run's commits are its TChangeBatch's: outside a transaction of the caller the
// statement runs in one of its own and commits it every interval rows. A run that
// fails or is stopped by the query-progress callback rolls its own transaction back to
// the last commit and counts in RowsAffected only the rows that stayed committed; a
// stopped run reports False.
//
// UPDATE and DELETE first gather the qualifying rows, then change them one by one, so
// that a changed row is never met again by the same run. Each gathered row is locked
// and read again: another process may have changed or deleted it in between. A row
// that reads as it was gathered is changed; one that reads otherwise only when it
// still meets the WHERE as it stands then. Over several tables a row of the target
// (the first table) qualifies when it takes part in a joined row, and is changed
// once: an UPDATE takes its new values from the first such joined row (for a row that
// changed meanwhile, as the row is joined again after its lock).
//
// The rows' locks are taken ahead of their turn, as many as go into the batch up to
// the next commit, with a few calls to the system (the system's cost of a lock grows
// with the locks the file has, so one by one the locks of a batch cost the square of
// its size). Another process sees no difference: the changes of the batch are seen
// only at its commit, and by then each of its rows was locked either way; a row that
// is not locked after all (gone meanwhile) is released at its turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/data_query.h"

namespace vizara {

class TChangeBatch;
class TJoinLoop;

class TChangeExecutor {
 public:
  explicit TChangeExecutor(TDataQuery& query);
  ~TChangeExecutor();
  TChangeExecutor(const TChangeExecutor&) = delete;
  TChangeExecutor& operator=(const TChangeExecutor&) = delete;

  // False when the query-progress callback stopped the run.
  bool Execute();

 private:
  bool ExecuteInsertValues();
  bool ExecuteInsertSelect();
  bool ExecuteChange(bool update);
  std::vector<int32_t> QualifyingRows();
  bool ReadRow(int32_t physical);
  // Locks the bytes of the gathered rows from `from` on, as far as the next commit,
  // ahead of their turn (see TDataTable::LockRecordsAhead); the index after them.
  std::size_t LockRowsAhead(const std::vector<int32_t>& rows, std::size_t from,
                            const TChangeBatch& batch);
  // Whether the row just locked and read meets the WHERE; over several tables an
  // UPDATE takes the new values of its first joined row into RejoinedValues.
  bool StillQualifies(bool update);
  // The new values of an UPDATE over the current joined row.
  void TakeJoinedValues(std::vector<std::unique_ptr<TExpToken>>& values);
  // The value into the target record's field (the statement's name for messages).
  void StoreValue(TRecord& record, const TUpdateField& field, const TUpdateValue& source,
                  const TExpToken& value, bool update);
  void RememberIdentity();

  // Reports the share of the rows done, each time it has grown by the query's step;
  // False when the callback stopped the run.
  bool Progress(int64_t done, int64_t total);

  TDataQuery& Query;
  TSourceTable& Target;
  TDataCursor& Cursor;
  int32_t LastPercent = -1;
  // A digest of each gathered row's image, in the order gathered; over several tables
  // the new values of each gathered row too.
  std::vector<uint64_t> Images;
  std::vector<std::vector<std::unique_ptr<TExpToken>>> JoinedValues;
  std::vector<std::unique_ptr<TExpToken>> RejoinedValues;
  // The WHERE parts a row that changed since it was gathered is checked against, and
  // over several tables the joins it must still take part in.
  std::vector<TExpToken*> TargetConditions;
  std::unique_ptr<TJoinLoop> Joins;
  // StoreValue's buffer, and how much of it the last value may have written.
  std::vector<uint8_t> ValueBuffer;
  std::size_t ValueBufferUsed = 0;
};

}  // namespace vizara
