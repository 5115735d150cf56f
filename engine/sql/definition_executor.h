// TDefinitionExecutor: runs the definition and maintenance statements. Each one comes
// down to a single table operation of the statement's target cursor, which preparation
// has pointed at the table; this class applies IF [NOT] EXISTS, chooses how the table
// is opened, relays the operation's callbacks to the statement and hands over what
// the parser and the definition preparation collected.
//
// Invariant: a cursor this class opens is closed again however the operation ends.
#pragma once

#include <cstdint>

namespace vizara {

class TDataQuery;
class TDataCursor;

class TDefinitionExecutor {
 public:
  explicit TDefinitionExecutor(TDataQuery& query);

  // Runs the statement of the query's kind, one of the definition and maintenance kinds.
  void Execute();

  void ExecuteCreateTable();
  void ExecuteCreateIndex();
  void ExecuteAlterTable();
  void ExecuteEmptyTable();
  void ExecuteOptimizeTable();
  void ExecuteExportTable();
  void ExecuteImportTable();
  void ExecuteVerifyTable();
  void ExecuteRepairTable();
  void ExecuteUpgradeTable();
  void ExecuteDropTable();
  void ExecuteRenameTable();
  void ExecuteDropIndex();

 private:
  // True when IF EXISTS was given and the table is missing: nothing is to be done.
  bool SkipMissingTable() const;
  void SetOpenSettings(bool exclusive);
  void AttachProgress();
  void AttachDataLost();
  void AttachStepProgressAndLog();
  // EXPORT and IMPORT: the listed fields (all of them without COLUMNS) in list order.
  int32_t Transfer(bool exporting);

  TDataQuery& Query;
  TDataCursor& Cursor;
};

}  // namespace vizara
