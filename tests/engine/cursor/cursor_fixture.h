// Shared set-up of the cursor tests: an engine, a local session, a directory in a
// temporary folder, and tables made directly by the table-file layer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_definitions.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "tests/support/temp_dir.h"
#ifdef VIZARA_REMOTE_SUITE_BUILD
#include "tests/support/remote_suite.h"
#endif

namespace vizara::test {

// Two fields: an auto-increment "ID" and a required "Name" with a default.
inline std::vector<FieldDescriptor> CustomerFields() {
  std::vector<FieldDescriptor> fields(2);
  fields[0].FieldNumber = 1;
  fields[0].Name = "ID";
  fields[0].DataType = kTypeInteger;
  fields[0].SubType = kSubAutoInc;
  SetPhysicalFieldSize(fields[0]);
  fields[0].Offset = 25;
  fields[1].FieldNumber = 2;
  fields[1].Name = "Name";
  fields[1].DataType = kTypeString;
  fields[1].Size = 20;
  fields[1].Required = 1;
  fields[1].DefaultValue = "'nobody'";
  SetPhysicalFieldSize(fields[1]);
  fields[1].Offset = uint16_t(fields[0].Offset + 1 + fields[0].PhysicalSize);
  return fields;
}

// Short lock retries, so that a lock failure shows at once instead of after minutes.
inline void StartTestEngine(TDataEngine& engine) {
  engine.TableReadLockRetryCount = 4;
  engine.TableReadLockWaitTime = 2;
  engine.TableWriteLockRetryCount = 4;
  engine.TableWriteLockWaitTime = 2;
  engine.TableTransLockRetryCount = 4;
  engine.TableTransLockWaitTime = 2;
  engine.Startup("vizara.lck");
}

inline std::array<IndexDescriptor, 32> DefaultIndexes() {
  std::array<IndexDescriptor, 32> indexes{};
  indexes[0] = TIndexDefinitions::DefaultPrimaryDescriptor();
  IndexDescriptor& text = indexes[kTextIndexSlot];
  text.SetName(kTextIndexName);
  text.SetKeySize(uint16_t(kTextIndexKeySize));
  text.SetCompression(kCompressBoth);
  text.SetNoCounts(true);
  return indexes;
}

// In a remote run: the local directory on the folder the server serves, where the
// table-file layer writes its tables.
inline TDataDirectory*& LocalTwinDirectory() {
  static TDataDirectory* twin = nullptr;
  return twin;
}

// Made by the shared table directly, the way the table-file layer writes a table.
inline void CreateTableFiles(TDataDirectory& directory, const std::string& name,
                             const std::string& description = "customers") {
  std::vector<FieldDescriptor> fields = CustomerFields();
  const std::array<IndexDescriptor, 32> indexes = DefaultIndexes();
  TDataDirectory* twin = LocalTwinDirectory();
  TDataTable table(directory.IsRemote() && twin != nullptr ? twin : &directory);
  table.TableName = name;
  table.Exclusive = true;
  table.CreateTable(0, 1, 2, false, "", description, 4096, 1024, -1, uint16_t(fields.size()),
                    fields.data(), 0, indexes.data());
  table.Close(false, false);
}

class CursorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestEngine(*Engine);
#ifdef VIZARA_REMOTE_SUITE_BUILD
    if (RemoteSuiteWanted()) {
      RemoteServer = std::make_unique<TRemoteSuiteServer>(*Engine, Folder.str());
      RemoteServer->Startup();
      LocalSession = std::make_unique<TDataSession>(*Engine);
      LocalTwinDirectory() = LocalSession->OpenDirectory("", Folder.str(), false, false, false);
      Session = RemoteServer->NewSession();
      Directory = RemoteServer->OpenDirectory(*Session);
      return;
    }
#endif
    Session = std::make_unique<TDataSession>(*Engine);
    Directory = Session->OpenDirectory("", Folder.str(), false, false, false);
  }
  void TearDown() override {
    Cursors.clear();
    Session->CloseAllDirectories();
    Session.reset();
#ifdef VIZARA_REMOTE_SUITE_BUILD
    LocalTwinDirectory() = nullptr;
    if (LocalSession) LocalSession->CloseAllDirectories();
    LocalSession.reset();
#endif
    Engine->Shutdown();
#ifdef VIZARA_REMOTE_SUITE_BUILD
    RemoteServer.reset();
    // A test may start the engine again, then without the server.
    Engine->IsServer = false;
#endif
  }
  TDataCursor& NewCursor(const std::string& tableName) {
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory, false));
    Cursors.back()->SetTableName(tableName);
    return *Cursors.back();
  }

  TStandaloneEngine Engine;
  TempDir Folder;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> Cursors;
#ifdef VIZARA_REMOTE_SUITE_BUILD
  std::unique_ptr<TRemoteSuiteServer> RemoteServer;
  std::unique_ptr<TDataSession> LocalSession;
#endif
};

inline uint16_t ErrorCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const EVIZARAEngineError& error) {
    return error.ErrorCode;
  }
  return 0;
}

}  // namespace vizara::test
