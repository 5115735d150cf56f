// The built program, run as a user runs it: from a folder of its own, without a
// display, twice, and once where "Data" cannot be a folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/portwell/support/v1_database.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

namespace fs = std::filesystem;

class SeedwrightProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(SEEDWRIGHT_PROGRAM, Program());
  }
  std::string Program() const { return Folder.file("seedwright"); }
  fs::path Data() const { return Folder.path() / "Data"; }

  // The exit code; the error output goes to Errors.
  int RunProgram() {
    const std::string errors = Folder.file("errors.txt");
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
                                Program() + "' >/dev/null 2>'" + errors + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(errors);
    Errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::TempDir Folder;
  std::string Errors;
};

TEST_F(SeedwrightProgramTest, CreatesTheDatabaseBesideItselfAndEnds) {
  ASSERT_EQ(RunProgram(), 0) << Errors;
  int tables = 0;
  for (const auto& entry : fs::directory_iterator(Data())) {
    if (entry.path().extension() == ".dat") ++tables;
  }
  EXPECT_EQ(tables, 15);
  EXPECT_EQ(test::ReadTestTableRows(Data().string(), "Departments").size(), 5u);
  ASSERT_EQ(RunProgram(), 0) << Errors;
  EXPECT_EQ(test::ReadTestTableRows(Data().string(), "Departments").size(), 5u);
}

TEST_F(SeedwrightProgramTest, AFailedOpenIsReportedAndTheProgramFails) {
  std::ofstream(Data()) << "not a folder";
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_NE(Errors.find("Error occurred."), std::string::npos) << Errors;
  EXPECT_NE(Errors.find("Error Code:"), std::string::npos) << Errors;
}

}  // namespace
}  // namespace vizara
