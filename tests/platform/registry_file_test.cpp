/*
 * Covers the way from an INI-style text to a usable folder. FindIniValue picks a value out of a
 * text, ReadRegistryString does so for a file, and ReadRegistryFolder also demands an absolute,
 * existing folder and returns it as engine text. RegistryFileName chooses the file from
 * environment variables, which the tests change through ScopedVariable so that later tests see the
 * old values. A value that cannot be used comes back as std::nullopt.
 */
#include "platform/registry_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

constexpr std::string_view kKey = "HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation";
constexpr std::string_view kName = "InstallationPath";

// Sets or clears an environment variable for one test and puts it back afterwards.
class ScopedVariable {
 public:
  // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
  // not survive the change. A null value removes the variable, which differs from setting it to an
  // empty text. The environment belongs to the whole process, so no other thread may use it
  // meanwhile.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedVariable() {
    // An empty old_ means the variable did not exist, so it is removed again and not left behind
    // as an empty one.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after someone else had changed it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

void WriteFile(const std::string& name, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(name).parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // caller reads it. An existing file is replaced.
  std::ofstream(name, std::ios::binary) << text;
}

struct IniCase {
  const char* Text;
  std::optional<std::string> Expected;
};

TEST(RegistryFileTest, FindsTheValueOfItsSection) {
  // The rules behind the cases: section and value names ignore case and surrounding blanks, the
  // first of several equal names wins, and the value starts after the first "=", so "a=b" stays
  // whole. A blank value, a name outside its section and a section line without "]" all count as
  // not found. The last line needs no line break.
  const std::vector<IniCase> cases = {
      {"[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation]\nInstallationPath=/srv/t1\n",
       "/srv/t1"},
      {"[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation]\r\nInstallationPath=/srv/t1\r\n",
       "/srv/t1"},
      {"  [ hkey_local_machine\\SOFTWARE\\tessaly\\installation ]  \n"
       "  installationpath  =  /srv/with blank  \n",
       "/srv/with blank"},
      {"; comment\n# comment\n\n[Other]\nInstallationPath=/wrong\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation]\nX=1\nInstallationPath=/right\n"
       "InstallationPath=/second\n",
       "/right"},
      {"[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation]\nInstallationPath=a=b", "a=b"},
      {"[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation]\nInstallationPath=", std::nullopt},
      {"[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation]\nInstallationPath=   \n",
       std::nullopt},
      {"[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation]\nOtherPath=/srv\n", std::nullopt},
      {"[HKEY_LOCAL_MACHINE\\Software\\Tessaly]\nInstallationPath=/srv\n", std::nullopt},
      {"InstallationPath=/srv\n", std::nullopt},
      {"[HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation\nInstallationPath=/srv\n",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const IniCase& c : cases) {
    EXPECT_EQ(FindIniValue(c.Text, kKey, kName), c.Expected) << c.Text;
  }
}

TEST(RegistryFileTest, ReadsAFolderOnlyWhenItIsAnAbsoluteExistingFolder) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("install"));
  std::filesystem::create_directory(dir.file("inst\xC3\xA4ll"));        // "inställ"
  std::filesystem::create_directory(dir.file("inst\xE6\x97\xA5"));      // a CJK character
  WriteFile(dir.file("plain-file"), "x");
  const std::string ini = dir.file("registry.ini");
  // Each call rewrites the same INI file with one value and reads it back, so the checks below do
  // not affect one another.
  const auto folderFor = [&](const std::string& value) {
    WriteFile(ini, std::string("[") + std::string(kKey) + "]\nInstallationPath=" + value + "\n");
    return ReadRegistryFolder(ini, kKey, kName);
  };
  EXPECT_EQ(folderFor(dir.file("install")), dir.file("install"));
  EXPECT_EQ(folderFor(dir.file("inst\xC3\xA4ll")), dir.file("inst\xE4ll"))
      << "engine text is Windows-1252";
  // This folder was created above, so the result is due to its name having no engine form and not
  // to a missing folder.
  EXPECT_EQ(folderFor(dir.file("inst\xE6\x97\xA5")), std::nullopt) << "no Windows-1252 form";
  EXPECT_EQ(folderFor(dir.file("missing")), std::nullopt);
  EXPECT_EQ(folderFor(dir.file("plain-file")), std::nullopt);
  EXPECT_EQ(folderFor("install"), std::nullopt) << "relative";
  EXPECT_EQ(folderFor(""), std::nullopt);
  EXPECT_EQ(ReadRegistryFolder(dir.file("no-such.ini"), kKey, kName), std::nullopt);
  EXPECT_EQ(ReadRegistryFolder(dir.str(), kKey, kName), std::nullopt) << "a folder is no file";
  EXPECT_EQ(ReadRegistryFolder("", kKey, kName), std::nullopt);
}

TEST(RegistryFileTest, AnOversizedFileReadsAsMissing) {
  test::TempDir dir;
  std::string text = "[" + std::string(kKey) + "]\nInstallationPath=/srv\n";
  WriteFile(dir.file("ok.ini"), text);
  // The value stands before the padding and is the same as in ok.ini, so only the size can make
  // the second read fail. The "#" run alone reaches the limit, and the text before it goes past
  // it.
  text += std::string(kMaxRegistryFileSize, '#');
  WriteFile(dir.file("big.ini"), text);
  EXPECT_EQ(ReadRegistryString(dir.file("ok.ini"), kKey, kName), "/srv");
  EXPECT_EQ(ReadRegistryString(dir.file("big.ini"), kKey, kName), std::nullopt);
}

TEST(RegistryFileTest, FileNameFromTheEnvironment) {
  test::TempDir dir;
  const std::string system = dir.file("etc/registry.ini");
  {
    ScopedVariable registry("TESSALY_REGISTRY", "/somewhere/reg.ini");
    EXPECT_EQ(RegistryFileName(system), "/somewhere/reg.ini") << "named even when missing";
  }
  // Keeps a TESSALY_REGISTRY set outside the test from winning over the variables checked below.
  ScopedVariable registry("TESSALY_REGISTRY", nullptr);
  {
    // The folder does not exist yet, so the first check falls through to the system file. The same
    // call finds the user file once it is written.
    ScopedVariable config("XDG_CONFIG_HOME", dir.file("config").c_str());
    EXPECT_EQ(RegistryFileName(system), system) << "no user file: the system file";
    WriteFile(dir.file("config/tessaly/registry.ini"), "");
    EXPECT_EQ(RegistryFileName(system), dir.file("config/tessaly/registry.ini"));
  }
  ScopedVariable home("HOME", dir.file("home").c_str());
  // An unset, an empty and a relative XDG_CONFIG_HOME are treated alike: the search goes on in
  // .config under HOME.
  for (const char* config : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    ScopedVariable variable("XDG_CONFIG_HOME", config);
    EXPECT_EQ(RegistryFileName(system), system);
    WriteFile(dir.file("home/.config/tessaly/registry.ini"), "");
    EXPECT_EQ(RegistryFileName(system), dir.file("home/.config/tessaly/registry.ini"));
    // Without this the next round would find the user file at once and its first check would fail.
    std::filesystem::remove(dir.file("home/.config/tessaly/registry.ini"));
  }
  // HOME still points into the temporary folder, where the user file is gone by now, so the
  // default argument decides the result.
  ScopedVariable noConfig("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(RegistryFileName(), std::string(kSystemRegistryFile));
}

TEST(RegistryFileTest, NeverWritesTheFile) {
  test::TempDir dir;
  const std::string ini = dir.file("registry.ini");
  ScopedVariable registry("TESSALY_REGISTRY", ini.c_str());
  // The overload without a file name gets it from the environment, here the variable set just
  // above.
  EXPECT_EQ(ReadRegistryFolder(kKey, kName), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(ini)) << "a missing file is not created";
  WriteFile(ini, "[" + std::string(kKey) + "]\nInstallationPath=" + dir.str() + "\n");
  const auto before = std::filesystem::last_write_time(ini);
  EXPECT_EQ(ReadRegistryFolder(kKey, kName), dir.str());
  EXPECT_EQ(std::filesystem::last_write_time(ini), before);
}

}  // namespace
}  // namespace vizara
