// A server program with a database of its own for the load and fault tests: the
// configuration file is written beforehand, the process runs on it, and after the
// process has gone the database's tables are read and verified locally.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/engine_services.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/server/server_process.h"
#include "tests/server/site_config.h"
#include "tests/support/temp_dir.h"

namespace vizara::test {

class TServerSite {
 public:
  TServerSite(TDataEngine& engine, TSiteSettings settings = {}) : Engine(engine) {
    WriteSiteConfig(Engine, ConfigFile(), DatabaseFolder(), settings);
  }

  std::string ConfigFile() const { return Folder.file("site.scf"); }
  std::string DatabaseFolder() const { return (Folder.path() / "db").string() + "/"; }

  // Starts (or, after a stop or a kill, starts again) the server on this site.
  // extra: further options; descriptorLimit and environment as TServerProcess takes
  // them.
  TServerProcess& Start(std::vector<std::string> extra = {}, rlim_t descriptorLimit = 0,
                        std::vector<std::string> environment = {}) {
    Server.reset();
    std::vector<std::string> options{"--config", ConfigFile()};
    options.insert(options.end(), extra.begin(), extra.end());
    Server = std::make_unique<TServerProcess>(options, environment, descriptorLimit);
    return *Server;
  }

  // The server's resident memory in KiB, 0 when it cannot be read.
  int64_t ServerResidentKiB() const {
    if (!Server || Server->Pid <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(Server->Pid) + "/status");
    std::string word;
    while (status >> word) {
      if (word == "VmRSS:") {
        int64_t kib = 0;
        status >> kib;
        return kib;
      }
    }
    return 0;
  }

  TDataEngine& Engine;
  TempDir Folder;
  std::unique_ptr<TServerProcess> Server;
};

// The integer columns of every record of a table of the site's database, read
// locally, after the table's files were verified and every index was checked
// against the records.
inline std::vector<std::vector<int32_t>> ReadVerifiedTable(TDataEngine& engine,
                                                            const std::string& folder,
                                                            const std::string& table) {
  std::vector<std::vector<int32_t>> rows;
  TDataSession session(engine);
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  {
    TDataCursor verifier(*directory, false);
    verifier.SetTableName(table);
    verifier.Exclusive = true;
    EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false)) << table;
    TDataCursor cursor(*directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    ExpectIndexesMatchData(cursor);
    for (const Row& row : ReadRows(cursor, "*")) {
      std::vector<int32_t> values;
      for (const std::string& text : row.Values) values.push_back(std::stoi(text));
      rows.push_back(values);
    }
    cursor.CloseCursor(false);
  }
  session.CloseAllDirectories();
  return rows;
}

}  // namespace vizara::test
