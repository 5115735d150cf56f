// TStatementMode: how a statement handle does its work. A handle on a local database
// parses, prepares and runs the statement in this process (TLocalStatement); a handle
// on a remote session is a thin client of the statement its server keeps
// (TRemoteStatement). The handle picks one when it is made and hands every operation
// to it, so neither side asks which one it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizara {

class TDataCursor;
struct TStatementParams;

class TStatementMode {
 public:
  virtual ~TStatementMode() = default;

  virtual bool IsRemote() const = 0;
  virtual void Prepare(std::string_view text, int32_t startLine, int32_t startColumn) = 0;
  virtual void Parse(std::string_view text, int32_t startLine, int32_t startColumn) = 0;
  virtual bool Execute(TDataCursor*& cursor, const TStatementParams& params, bool wantPlan,
                       std::string& planText, bool progressWanted, bool dataLossWanted,
                       bool logWanted) = 0;
  virtual void SaveResult(const std::string& databaseName, const std::string& tableName,
                          bool progressWanted) = 0;
  virtual TDataCursor* GetResultCursor() const = 0;

  // Whether the last Prepare succeeded: only then may the statement run or save a
  // result.
  bool IsPrepared() const { return Prepared; }

 protected:
  bool Prepared = false;
};

}  // namespace vizara
