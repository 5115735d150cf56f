// A migration set up as on a user's machine: the version 2.x database that the
// generator makes beside the program, a version 1.x installation with its "Data"
// folder, and the registry file naming it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "components/engine_component.h"
#include "seedwright/main_form.h"
#include "tests/portwell/support/v1_database.h"
#include "tests/seedwright/fake_generator_view.h"
#include "tests/support/temp_dir.h"

namespace vizara::test {

// The version 2.x tables the migration writes.
inline const std::vector<std::string>& NewTables() {
  static const std::vector<std::string> tables = {
      "Staffs",   "Departments", "SpecialRules", "DefaultRules", "SystemInfos",
      "Holidays", "WorkPeriods", "Vacations",    "VacationTypes"};
  return tables;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    components::InitializeEngineComponents();
    ASSERT_NO_FATAL_FAILURE(CreateNewDatabase(ProgramFolder()));
    WriteRegistry("InstallationPath=" + Root.str() + "v1\n");
  }
  void TearDown() override {
    unsetenv("TESSALY_REGISTRY");
    components::FinalizeEngineComponents();
  }

  // The version 2.x database as the generator makes it, in the folder "Data" of the
  // program folder (which ends with "/").
  static void CreateNewDatabase(const std::string& programFolder) {
    std::filesystem::create_directories(programFolder);
    TFakeGeneratorView generatorView;
    seedwright::TMainForm generator(generatorView, programFolder);
    generator.FormCreate();
    ASSERT_TRUE(generator.Completed());
  }

  std::string ProgramFolder() const { return Root.str() + "app/"; }
  std::string NewFolder() const { return Root.str() + "app/Data"; }
  std::string OldFolder(const std::string& installation = "v1") const {
    return Root.str() + installation + "/Data";
  }

  // The registry file holding the installation's section with the given lines.
  void WriteRegistry(const std::string& lines) {
    const std::string file = Root.file("registry.ini");
    std::ofstream(file) << "[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation]\n" << lines;
    setenv("TESSALY_REGISTRY", file.c_str(), 1);
  }

  std::map<std::string, std::vector<TTestRow>> NewRows() const { return NewRowsIn(NewFolder()); }
  static std::map<std::string, std::vector<TTestRow>> NewRowsIn(const std::string& folder) {
    std::map<std::string, std::vector<TTestRow>> rows;
    for (const std::string& table : NewTables()) rows[table] = ReadTestTableRows(folder, table);
    return rows;
  }

  TempDir Root;
};

}  // namespace vizara::test
