// A generator run in a folder of its own: the engine components as the program makes
// them, a temporary program folder, and helpers that read the tables back through the
// table cursor, apart from the components the generator writes with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/engine_component.h"
#include "seedwright/main_form.h"
#include "tests/portwell/support/v1_database.h"
#include "tests/seedwright/fake_generator_view.h"
#include "tests/support/temp_dir.h"

namespace vizara::test {

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override { components::InitializeEngineComponents(); }
  void TearDown() override { components::FinalizeEngineComponents(); }

  std::string ProgramFolder() const { return Folder.str(); }
  std::string DataFolder() const { return Folder.str() + "Data"; }

  // One run of the generator, as the program makes it; the view records what it did.
  TFakeGeneratorView Run() {
    TFakeGeneratorView view;
    seedwright::TMainForm form(view, ProgramFolder());
    form.FormCreate();
    EXPECT_EQ(form.Completed(), view.Errors.empty());
    return view;
  }

  std::vector<TTestRow> Rows(const std::string& table) const {
    return ReadTestTableRows(DataFolder(), table);
  }
  bool TableExists(const std::string& table) const {
    return std::filesystem::exists(std::filesystem::path(DataFolder()) / (table + ".dat"));
  }
  void DeleteTableFiles(const std::string& table) const {
    for (const char* extension : {".dat", ".idx", ".blb"}) {
      std::filesystem::remove(std::filesystem::path(DataFolder()) / (table + extension));
    }
  }
  // Every table file of the folder with its bytes.
  std::map<std::string, std::string> TableFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(DataFolder())) {
      if (entry.path().filename() == "vizara.lck") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

  TempDir Folder;
};

}  // namespace vizara::test
