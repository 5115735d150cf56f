// TLocalStatement: a statement handle's work on a database of this process. Parse
// makes a fresh parsed statement from the text, Prepare makes it ready to run, and
// Execute binds the parameter values of one run and runs it. What a caller reads of
// the outcome (kind, result shape, counts, plan text) is left on the handle.
#pragma once

#include "engine/sql/statement_mode.h"

namespace vizara {

class TQueryStatement;

class TLocalStatement final : public TStatementMode {
 public:
  explicit TLocalStatement(TQueryStatement& handle) : Handle(handle) {}

  bool IsRemote() const override { return false; }
  void Prepare(std::string_view text, int32_t startLine, int32_t startColumn) override;
  void Parse(std::string_view text, int32_t startLine, int32_t startColumn) override;
  bool Execute(TDataCursor*& cursor, const TStatementParams& params, bool wantPlan,
               std::string& planText, bool progressWanted, bool dataLossWanted,
               bool logWanted) override;
  void SaveResult(const std::string& databaseName, const std::string& tableName,
                  bool progressWanted) override;
  TDataCursor* GetResultCursor() const override;

 private:
  // Gives each "?" of the parsed statement its value of this run.
  void SetParams(const TStatementParams& params);

  TQueryStatement& Handle;
};

}  // namespace vizara
