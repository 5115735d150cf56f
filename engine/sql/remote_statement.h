// TRemoteStatement: a statement handle on a remote session, a thin client of the
// statement the server keeps. Each operation is one request; a SELECT's result is a
// client cursor on the cursor the server opened for it, read with the cursor requests.
// The server's callbacks during a request are answered through the handle's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/sql/statement_mode.h"

namespace vizara {

class TDataDirectory;
class TQueryStatement;
class TSessionChannel;

class TRemoteStatement final : public TStatementMode {
 public:
  // Makes the server's statement; the destructor frees it.
  explicit TRemoteStatement(TQueryStatement& handle);
  ~TRemoteStatement() override;
  TRemoteStatement(const TRemoteStatement&) = delete;
  TRemoteStatement& operator=(const TRemoteStatement&) = delete;

  bool IsRemote() const override { return true; }
  void Prepare(std::string_view text, int32_t startLine, int32_t startColumn) override;
  // A remote statement is parsed by its server only.
  void Parse(std::string_view text, int32_t startLine, int32_t startColumn) override;
  bool Execute(TDataCursor*& cursor, const TStatementParams& params, bool wantPlan,
               std::string& planText, bool progressWanted, bool dataLossWanted,
               bool logWanted) override;
  void SaveResult(const std::string& databaseName, const std::string& tableName,
                  bool progressWanted) override;
  // Every result cursor, canned or live, stays the statement's.
  TDataCursor* GetResultCursor() const override { return Result.get(); }

 private:
  TSessionChannel& Channel() const;
  int32_t ServerVersion() const;
  void AddInt32(int32_t value);
  void AddByte(uint8_t value);
  // Sends the request (one resend after a lost connection), answers the server's
  // callbacks until the reply comes and raises the error it reports.
  void Exchange(uint16_t code, const std::function<void()>& items);
  void PumpCallbacks();
  void CloseResult();
  void WriteParams(const TStatementParams& params);

  TQueryStatement& Handle;
  // A SELECT's result on the client and the database it is registered under.
  std::unique_ptr<TDataCursor> Result;
  TDataDirectory* ResultDirectory = nullptr;
  // Set when this client answered a query-progress callback with "stop".
  bool Stopped = false;
};

}  // namespace vizara
