/*
 * Checks how the running program's folder is found and how one folder level is created, using the
 * real file system. The tests that create something do so in their own TempDir. Its str() ends in
 * a delimiter, so a name can be appended directly.
 */
#include "platform/program_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

bool IsFolder(const std::filesystem::path& path) { return std::filesystem::is_directory(path); }

TEST(ProgramFolderTest, ExecutableFolderIsTheTestProgramsFolder) {
  // Linux links this path to the running binary. parent_path() drops the final slash, so the
  // comparison adds it again.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder, exe.parent_path().string() + "/");
  EXPECT_EQ(DataFolderBesideExecutable(), folder + "Data");
}

TEST(ProgramFolderTest, CreatesOneMissingLevel) {
  test::TempDir dir;
  const std::string data = dir.str() + "Data";
  EXPECT_TRUE(CreateFolderIfMissing(data));
  EXPECT_TRUE(IsFolder(data));
  EXPECT_TRUE(CreateFolderIfMissing(data)) << "an existing folder is left as it is";
  // Only one level: a missing parent is not made.
  EXPECT_FALSE(CreateFolderIfMissing(dir.str() + "a/b"));
  EXPECT_FALSE(IsFolder(dir.file("a")));
  EXPECT_FALSE(CreateFolderIfMissing(""));
}

TEST(ProgramFolderTest, AFileInThePlaceIsNoFolder) {
  test::TempDir dir;
  std::ofstream(dir.file("Data")) << "x";
  EXPECT_FALSE(CreateFolderIfMissing(dir.str() + "Data"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("Data")));
}

TEST(ProgramFolderTest, EngineTextNamesReachTheSystemAsUTF8) {
  test::TempDir dir;
  // "Daten\xE4" is Windows-1252; "\" is the engine's delimiter.
  std::string name = dir.str();
  // Overwrites the final "/" of the folder, so the call fails unless the backslash is translated:
  // Linux takes it as an ordinary character of a name.
  name.back() = '\\';
  EXPECT_TRUE(CreateFolderIfMissing(name + "Daten\xE4"));
  EXPECT_TRUE(IsFolder(dir.file("Daten\xC3\xA4")));
}

}  // namespace
}  // namespace vizara
