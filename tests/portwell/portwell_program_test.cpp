// The built program, run as a user runs it on a machine without a display: it cannot
// wait for its user there, so it says so and ends instead of waiting for ever.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

TEST(PortwellProgramTest, WithoutADisplayItSaysSoAndEnds) {
  test::TempDir folder;
  const std::string program = folder.file("portwell");
  std::filesystem::copy_file(PORTWELL_PROGRAM, program);
  const std::string errors = folder.file("errors.txt");
  // The time-out only keeps a program that waits from holding the suite up.
  const std::string command = "timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
                              program + "' >/dev/null 2>'" + errors + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(errors);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("needs a display"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "Data"));
}

}  // namespace
}  // namespace vizara
