// TQueryStatement: the one door into the SQL engine. A handle lives on one open
// database; its users prepare it with the text of one statement, bind callbacks,
// execute it with parameter values, read the result and free it.
//
// Behind the handle, each collaborator is an object of its own: its mode (the work
// done in this process, or the requests to the server of a remote session), the
// expression tokenizer and parser and the verifier shared by everything the statement
// parses, the parsed statement (TDataQuery) and the grammar objects that fill it.
//
// Invariants:
// - Params lists the "?" tokens of the current Query in the order the parser met them;
//   it refers to them without owning them and is emptied before a new Query is made.
// - Query is never null; every Prepare replaces it with a fresh one.
// - Only a statement whose last Prepare succeeded executes or saves a result; a failed
//   Prepare leaves a half-built query that nothing may run, but the handle may be
//   prepared again.
// REQUIRES: used by the thread of its database's session only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/field_descriptor.h"
#include "engine/core/safe_object.h"
#include "engine/core/sql_services.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_services.h"
#include "engine/expr/exp_verifier.h"
#include "engine/sql/data_query.h"
#include "engine/sql/statement_mode.h"

namespace vizara {

class TDataDirectory;
class TDataSession;
class TDataCursor;

// Callbacks: a procedure and the data handed to it as its first argument; an empty
// procedure is unbound.
using TQueryProgressProc = std::function<void(void* data, uint16_t percent, bool& abort)>;
using TProgressProc = std::function<void(void* data, uint16_t percent)>;
using TStepProgressProc =
    std::function<void(void* data, const std::string& step, uint16_t percent)>;
using TDataLostProc = std::function<void(void* data, uint8_t cause, const std::string& context,
                                         bool& goOn, bool& stopAsking)>;
using TLogProc = std::function<void(void* data, const std::string& message)>;

// The bytes of a long parameter value (memo or BLOB). The parameter record carries
// such a value as a 32-bit length and a 32-bit reference into the caller's side table
// of values, never as an address; the resolver answers a reference with its bytes
// (at most length of them) and with no bytes for a reference it does not know.
using TParamBlobResolver = std::function<std::string(uint32_t reference, uint32_t length)>;

// The parameter values of one execution: per "?" in order, a descriptor whose type,
// subtype, PhysicalSize, PhysicalDecimals and Offset locate its value in Record, where
// a null-flag byte (1: a value is present) stands before the value.
struct TStatementParams {
  std::span<const FieldDescriptor> Descriptors;
  std::span<const uint8_t> Record;
  TParamBlobResolver Blobs;
};

class TQueryStatement : public TSafeObject, public TStatementHandle, public IQueryStatement {
 public:
  explicit TQueryStatement(TDataDirectory& directory);
  ~TQueryStatement() override;

  void SetMaxRowCount(int32_t count);
  // startLine and startColumn: where the statement begins in its script; every
  // position an error reports counts from there.
  void Prepare(std::string_view text, int32_t startLine = 1, int32_t startColumn = 1);
  // The first half of Prepare: a fresh query parsed from the text, with no table opened
  // and nothing bound (the grammar's own checks only).
  void Parse(std::string_view text, int32_t startLine = 1, int32_t startColumn = 1);
  // False when the query-progress callback stopped the run (a canned result then
  // holds the rows made so far; a change keeps only the rows it committed).
  bool Execute(TDataCursor*& cursor, const TStatementParams& params, bool wantPlan,
               std::string& planText, bool progressWanted = false, bool dataLossWanted = false,
               bool logWanted = false);
  void SaveResult(const std::string& databaseName, const std::string& tableName,
                  bool progressWanted = false);
  TDataCursor* GetResultCursor() const;
  bool IsPrepared() const { return Mode->IsPrepared(); }
  // Over a remote session every result cursor, canned or live, stays the statement's.
  bool IsRemote() const;

  void SetQueryProgressCallback(void* data, TQueryProgressProc procedure);
  void SetProgressCallback(void* data, TProgressProc procedure);
  void SetStepProgressCallback(void* data, TStepProgressProc procedure);
  void SetDataLostCallback(void* data, TDataLostProc procedure);
  void SetLogCallback(void* data, TLogProc procedure);
  void DoQueryProgress(uint16_t percent, bool& abort);
  bool HasQueryProgressCallback() const { return bool(QueryProgress_.Procedure_); }
  void DoProgress(uint16_t percent);
  void DoStepProgress(const std::string& step, uint16_t percent);
  void DoDataLost(uint8_t cause, const std::string& context, bool& goOn, bool& stopAsking);
  void DoLog(const std::string& message);
  // Whether callbacks are bound: a remote run asks its server for the ones bound here.
  bool HasProgressCallback() const;
  bool HasDataLostCallback() const { return bool(DataLost_.Procedure_); }
  bool HasLogCallback() const { return bool(Log_.Procedure_); }

  // TStatementHandle.
  void SetCallbackThread(void* thread) override;

  // Services for the parsed statement.
  [[noreturn]] void RaiseExecutionError(const std::string& message) const;
  TDataSession& GetSession() const;
  std::string GetDatabaseName() const;
  uint16_t GetProgressStep() const;

  // IQueryStatement: the expression parser's view of the handle.
  std::unique_ptr<ISqlQuery> CreateQuery() override;
  void AddParameter(TExpToken* parameter) override;
  void RemoveParameter(TExpToken* parameter) override;

  TDataDirectory& Directory;
  int32_t ServerHandle = 0;  // the server's statement (remote)
  std::unique_ptr<TExpressionParser> Parser;
  std::unique_ptr<TExpressionVerifier> Verifier;
  std::unique_ptr<TDataQuery> Query;
  int32_t ParamCount = 0;
  std::vector<TExpToken*> Params;
  uint8_t StatementKind = kStatementNone;
  double ExecutionTime = 0;
  bool RequestLive = false;
  int32_t MaxRowCount = -1;
  bool LiveResult = false;
  bool ResultIsSourceCursor = false;
  bool SelectStar = false;
  std::string TargetTableName;
  int32_t RowsAffected = 0;
  bool WantPlan = false;
  std::vector<std::string> PlanText;

 private:
  template <typename Procedure>
  struct Callback {
    void* Data = nullptr;
    Procedure Procedure_;
  };

  // Raises the execution error of a statement whose last Prepare did not succeed.
  void CheckPrepared() const;

  // Local or remote, chosen with the handle and never null.
  std::unique_ptr<TStatementMode> Mode;
  Callback<TQueryProgressProc> QueryProgress_;
  Callback<TProgressProc> Progress_;
  Callback<TStepProgressProc> StepProgress_;
  Callback<TDataLostProc> DataLost_;
  Callback<TLogProc> Log_;
};

}  // namespace vizara
