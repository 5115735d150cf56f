// TVIZARADBDataSet: the data set that belongs to a database. It names its session and
// database components (SessionName, DatabaseName) and holds that database only while
// it needs it: a set of reasons (an open cursor, a table operation, reading field or
// index definitions, a provider transaction) opens the database on the first reason
// and hands it back to its session with the last, which closes it, or frees a
// temporary one, when nothing else uses it and it does not keep its connection.
#pragma once

#include <cstdint>
#include <string>

#include "components/data_set.h"

namespace vizara::components {

class TVIZARADatabase;
class TVIZARAParams;
class TVIZARAQuery;

class TVIZARADBDataSet : public TVIZARADataSet {
 public:
  // The reasons for holding the database (bit numbers).
  enum : int {
    kReasonOpenCursor = 0,
    kReasonTableOperation = 3,
    kReasonFieldDefs = 4,
    kReasonIndexDefs = 5,
    kReasonProvider = 6,
  };

  explicit TVIZARADBDataSet(fw::TComponent* owner);
  ~TVIZARADBDataSet() override;

  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& value);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& value);
  // An auto-session gives its name to a data set that joins its owner, stored without
  // the setter's checks (an open data set keeps the database it holds).
  void BindToSessionName(const std::string& value) { FSessionName = value; }
  // The database held for the current reasons (none while there is no reason).
  TVIZARADatabase* Database() const { return FDatabase; }
  uint16_t Reasons() const { return FReasons; }

  virtual void CloseDataSet() { Close(); }
  // Sets or clears a reason; returns whether it was set before.
  virtual bool UseDatabase(int bit, bool on);

  // ---- provider support ----
  bool PSIsSQLBased() const { return false; }
  std::string PSGetQuoteChar() const { return "\""; }
  bool PSInTransaction();
  void PSStartTransaction();
  void PSEndTransaction(bool commit);
  // Runs an SQL text on the held database with copies of the parameters (none when
  // the list is empty); with result set, a new query without owner that holds the
  // result is handed over. Returns the rows affected.
  int32_t PSExecuteStatement(const std::string& sql, const TVIZARAParams* params,
                             TVIZARAQuery** result = nullptr);
  // OnUpdateRecord first; then the update object's statement for the kind, with its
  // parameters taken from the delta's old and new values.
  bool PSUpdateRecord(fw::TUpdateKind kind, fw::TDataSet* delta) override;

 protected:
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  TVIZARADatabase* OpenDatabase();
  void ResolveDatabaseSession();
  // A query drops its prepared statement before its database or session changes.
  virtual void DatabaseChanging() {}
  // A new cursor on the held database's directory for the table, with the open
  // settings given, opened when asked; the caller owns it. Needs a reason held.
  TDataCursor* NewTableCursor(const std::string& tableName, bool exclusive, bool readOnly,
                              bool open);

 private:
  void ReleaseDatabase();

  uint16_t FReasons = 0;
  TVIZARADatabase* FDatabase = nullptr;
  std::string FDatabaseName;
  std::string FSessionName;
};

// Holds one reason of a data set for the length of a scope; the reason's earlier state
// comes back at the end.
class TDatabaseUse {
 public:
  TDatabaseUse(TVIZARADBDataSet& dataSet, int bit)
      : FDataSet(dataSet), FBit(bit), FWasSet(dataSet.UseDatabase(bit, true)) {}
  ~TDatabaseUse() {
    if (FWasSet) return;
    try {
      FDataSet.UseDatabase(FBit, false);
    } catch (...) {
    }
  }
  TDatabaseUse(const TDatabaseUse&) = delete;
  TDatabaseUse& operator=(const TDatabaseUse&) = delete;

 private:
  TVIZARADBDataSet& FDataSet;
  int FBit;
  bool FWasSet;
};

}  // namespace vizara::components
