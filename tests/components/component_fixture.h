// Each test starts with a fresh engine component and default session, as a program's
// main makes them, and finalises them afterwards.
//
// In the remote run (see tests/support/remote_suite.h) the engine is also a database
// server, the default session is a remote session of it, and UseFolder
// serves a test's folder as a database of that server instead of naming it by path.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#ifdef VIZARA_REMOTE_SUITE_BUILD
#include "tests/support/remote_suite.h"
#include "tests/support/temp_dir.h"
#endif

namespace vizara::components {

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeEngineComponents();
#ifdef VIZARA_REMOTE_SUITE_BUILD
    if (test::RemoteSuiteWanted()) {
      RemoteServer = std::make_unique<test::TRemoteSuiteServer>(*Engine()->GetDataEngine(),
                                                                ServerFolder.str());
      RemoteServer->Startup();
      UseServer(*Session());
    }
#endif
  }

  // Makes a session component of the test a client of the test's server in the remote
  // run, as the default session is; locally it stays as it is.
  void UseServer([[maybe_unused]] TVIZARASession& session) {
#ifdef VIZARA_REMOTE_SUITE_BUILD
    if (!RemoteServer) return;
    session.SetSessionType(stRemote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(RemoteServer->GetPort());
    session.SetRemoteUser(test::kRemoteSuiteUser);
    session.SetRemotePassword(test::kRemoteSuitePassword);
#endif
  }
  void TearDown() override {
    if (LocalTwin) LocalTwin->CloseAllDirectories();
    LocalTwin.reset();
    FinalizeEngineComponents();
#ifdef VIZARA_REMOTE_SUITE_BUILD
    RemoteServer.reset();
#endif
  }

  // Whether the test runs through a database server.
  bool Remote() const {
#ifdef VIZARA_REMOTE_SUITE_BUILD
    return RemoteServer != nullptr;
#else
    return false;
#endif
  }

  // Points the database component at the folder: by its path locally, remotely as a
  // database the server serves from it.
  void UseFolder(TVIZARADatabase& database, const std::string& folder) {
    if (Remote()) {
      database.SetRemoteDatabase(ServedFolder(folder));
      return;
    }
    database.SetDirectory(folder);
  }

  // The name a session opens the folder by, as a temporary database: its path locally;
  // remotely the database the server serves it as (served from the first call on).
  std::string ServedFolder(const std::string& folder) {
#ifdef VIZARA_REMOTE_SUITE_BUILD
    if (RemoteServer) {
      if (auto it = ServedNames.find(folder); it != ServedNames.end()) return it->second;
      std::string name = "Folder";
      name += std::to_string(++ServedFolders);
      RemoteServer->ServeFolder(name, folder);
      ServedNames[folder] = name;
      return name;
    }
#endif
    return folder;
  }

  // The name by which statements and saved results reach a folder given to UseFolder:
  // its path locally, remotely the database the server serves it as.
  std::string FolderDatabase(const std::string& folder) const {
#ifdef VIZARA_REMOTE_SUITE_BUILD
    if (auto it = ServedNames.find(folder); it != ServedNames.end()) return it->second;
#endif
    return folder;
  }

  // The name an import or export of the database is given for a file of its folder:
  // the full path locally; remotely the name alone, which the server takes inside the
  // database's folder.
  std::string TransferName(const std::string& folder, const std::string& name) const {
    return Remote() ? name : folder + name;
  }

  // The database's folder as a directory of this process: the database's own handle
  // locally, remotely a directory of a local session of the test's engine (the
  // server's), for checks that read a table's files and index pages themselves.
  TDataDirectory& LocalDirectory(TVIZARADatabase& database, const std::string& folder) {
    if (!Remote()) return *database.Handle();
    if (!LocalTwin) LocalTwin = std::make_unique<TDataSession>(*Engine()->GetDataEngine());
    return *LocalTwin->OpenDirectory("", folder, false, false, false);
  }

  std::unique_ptr<TDataSession> LocalTwin;
#ifdef VIZARA_REMOTE_SUITE_BUILD
  test::TempDir ServerFolder;
  std::unique_ptr<test::TRemoteSuiteServer> RemoteServer;
  int32_t ServedFolders = 0;
  std::map<std::string, std::string> ServedNames;
#endif
};

// The message of the exception the action raises ("" when it raises none).
template <typename Action>
std::string MessageOf(Action action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace vizara::components
