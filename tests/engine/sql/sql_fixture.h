// Shared set-up of the SQL tests: an engine, a local session, a database in a
// temporary folder and one statement handle on it, with a helper that prepares a
// text and reports how the parse ended.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/engine_error.h"
#include "engine/sql/query_statement.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"
#ifdef VIZARA_REMOTE_SUITE_BUILD
#include "tests/support/remote_suite.h"
#endif

namespace vizara::test {

// How a Prepare ended: the error's code, message text and position (code 0 when the
// text parsed), and the kind and context name the statement got.
struct PrepareOutcome {
  uint16_t Code = 0;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
  uint8_t Kind = 0;
  std::string Context;
};

class SqlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VIZARA_REMOTE_SUITE_BUILD
    if (RemoteSuiteWanted()) {
      RemoteServer = std::make_unique<TRemoteSuiteServer>(*Engine, Folder.str());
      RemoteServer->Startup();
      Session = RemoteServer->NewSession();
      Directory = RemoteServer->OpenDirectory(*Session);
      Statement = std::make_unique<TQueryStatement>(*Directory);
      return;
    }
#endif
    Engine->Startup("vizara.lck");
    Session = std::make_unique<TDataSession>(*Engine);
    Directory = Session->OpenDirectory("", Folder.str(), false, false, false);
    Statement = std::make_unique<TQueryStatement>(*Directory);
  }
  void TearDown() override {
    Statement.reset();
    Session->CloseAllDirectories();
    Session.reset();
    if (LocalTwin) LocalTwin->CloseAllDirectories();
    LocalTwin.reset();
    Engine->Shutdown();
#ifdef VIZARA_REMOTE_SUITE_BUILD
    RemoteServer.reset();
#endif
  }

  PrepareOutcome Prepare(const std::string& text, int32_t line = 1, int32_t column = 1,
                         bool parseOnly = false) {
    PrepareOutcome outcome;
    try {
      if (parseOnly) {
        Statement->Parse(text, line, column);
      } else {
        Statement->Prepare(text, line, column);
      }
    } catch (const EVIZARAEngineError& error) {
      outcome.Code = error.ErrorCode;
      outcome.Message = error.Context.Message;
      outcome.Line = error.Context.Line;
      outcome.Column = error.Context.Column;
    }
    // The parsed query and the parser are the server's in a remote session.
    if (Remote()) {
      outcome.Kind = Statement->StatementKind;
      return outcome;
    }
    outcome.Kind = Statement->Query->Parsed().StatementKind;
    outcome.Context = Statement->Parser->ContextName;
    return outcome;
  }

  // Parsing only: no table is opened, so the texts need no tables.
  PrepareOutcome Parse(const std::string& text, int32_t line = 1, int32_t column = 1) {
    return Prepare(text, line, column, true);
  }

  // Runs the text on the fixture's statement, expecting it to succeed.
  RunResult MustRun(const std::string& text) {
    RunResult result = RunStatement(*Statement, text);
    EXPECT_EQ(result.Code, 0) << text << ": " << result.Message;
    return result;
  }
  // The rows of the text's result in its order; none when it has no result. (The
  // cursor tests' ReadRows with an index name may be in scope too.)
  std::vector<std::string> Rows(const std::string& text) {
    RunResult result = MustRun(text);
    if (result.Cursor == nullptr) return {};
    std::vector<std::string> (*read)(TDataCursor&) = ReadRows;
    return read(*result.Cursor);
  }

  TDataQuery& Query() { return *Statement->Query; }
  // Whether Query() is the statement's parsed query: in a remote session that query,
  // with its descriptors and the ways it chose, is the server's, so checks that read it
  // run locally only while the rows and tables they lead to are checked both ways.
  bool QueryReadable() const { return !Remote(); }

  // The name by which statements reach the test's folder as a database: its path
  // locally, the name the server serves it under remotely.
  std::string FolderDatabase() const {
#ifdef VIZARA_REMOTE_SUITE_BUILD
    if (Remote()) return kRemoteSuiteDatabase;
#endif
    return Folder.str();
  }

  // The name EXPORT and IMPORT are given for a file of the test's folder: its full
  // path locally; remotely the name alone, which the server takes inside the folder.
  std::string FolderFile(const std::string& name) const {
    return Remote() ? name : Folder.str() + name;
  }

  // A local session of the test's engine, for folders the test reads or makes beside
  // its database (the fixture's own session when that is local).
  TDataSession& LocalSession() {
    if (!Remote()) return *Session;
    if (!LocalTwin) LocalTwin = std::make_unique<TDataSession>(*Engine);
    return *LocalTwin;
  }

  // Whether the statements run through a database server.
  bool Remote() const { return Directory->IsRemote(); }

  TStandaloneEngine Engine;
  TempDir Folder;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TQueryStatement> Statement;
  std::unique_ptr<TDataSession> LocalTwin;
#ifdef VIZARA_REMOTE_SUITE_BUILD
  std::unique_ptr<TRemoteSuiteServer> RemoteServer;
#endif
};

}  // namespace vizara::test
