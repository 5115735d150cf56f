// TStatementPreparer: makes a parsed SELECT, INSERT, UPDATE or DELETE ready to run. It
// opens the tables the statement reads, binds and types its columns and expressions,
// decides whether a SELECT hands back the driver table's own cursor (a live result) or
// a table of its own (a canned result, made by TResultTable), and binds the target
// columns and values of INSERT and UPDATE.
//
// Preparation reads no rows. It works on its query and keeps nothing of its own.
#pragma once

#include "engine/sql/data_query.h"

namespace vizara {

class TStatementPreparer {
 public:
  explicit TStatementPreparer(TDataQuery& query);

  void PrepareSelect();
  void PrepareInsert();
  void PrepareUpdate();
  void PrepareDelete();

  // The eight conditions of a live result, with a row limit as a ninth: a limited
  // result is made as a table of its own, which can hold only the rows asked for.
  bool CanReturnLiveResult() const;

  // With the parameter values of a run bound, the conditions and the new values are
  // typed again.
  void VerifyForParameters();

 private:
  void OpenSourceTables();
  void OpenAutoIncTables();
  void AllocSourceRecords();
  void VerifyWhere();
  void VerifyJoinConditions();
  // The join tree (join_preparer.cpp): RIGHT OUTER joins read as LEFT OUTER joins
  // with the tables reordered, each JOIN clause checked against the tables before it,
  // the WHERE parts over several tables taken out as join conditions, and the join
  // targets checked.
  void RewriteRightJoins();
  void CheckJoinClauses();
  void ExtractJoinConditions();
  void CheckJoinTargets();
  void VerifyResidualCondition();
  void PrepareJoins();
  void SetUpLiveResult();
  bool ReadsInsertTarget() const;
  void PrepareChange(bool updateColumns);
  void AddSubQueryValues();
  void ResolveUpdateColumns(bool allowStar);
  void VerifyUpdateValues();

  TDataQuery& Query;
};

}  // namespace vizara
