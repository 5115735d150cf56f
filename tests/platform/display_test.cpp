/*
 * Checks what UseOffscreenPlatformWithoutDisplay returns and what it leaves in QT_QPA_PLATFORM,
 * for five settings of DISPLAY, WAYLAND_DISPLAY and that variable itself. The environment belongs
 * to the whole process, so the three values are saved first and put back at the end. The checks in
 * the loop are non-fatal, so a failed one still reaches the restore.
 */
#include "platform/display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vizara {
namespace {

struct DisplayCase {
  // Null stands for an unset variable, which is a different case from one set to an empty string.
  const char* Display;
  const char* Wayland;
  const char* Platform;
  bool ChoosesOffscreen;
  const char* PlatformAfter;
};

void Set(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

std::optional<std::string> Get(const char* name) {
  // Copied by the return below, because a later setenv or unsetenv may invalidate this pointer.
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

TEST(DisplayTest, OffscreenOnlyWithoutAnyDisplayOrChoice) {
  const auto display = Get("DISPLAY");
  const auto wayland = Get("WAYLAND_DISPLAY");
  const auto platform = Get("QT_QPA_PLATFORM");
  const DisplayCase cases[] = {
      {nullptr, nullptr, nullptr, true, "offscreen"},
      {"", "", "", true, "offscreen"},
      {":0", nullptr, nullptr, false, nullptr},
      {nullptr, "wayland-0", nullptr, false, nullptr},
      {nullptr, nullptr, "minimal", false, "minimal"},
  };
  for (const DisplayCase& c : cases) {
    Set("DISPLAY", c.Display);
    Set("WAYLAND_DISPLAY", c.Wayland);
    Set("QT_QPA_PLATFORM", c.Platform);
    EXPECT_EQ(UseOffscreenPlatformWithoutDisplay(), c.ChoosesOffscreen);
    const auto after = Get("QT_QPA_PLATFORM");
    if (c.PlatformAfter == nullptr) {
      EXPECT_EQ(after, std::nullopt);
    } else {
      EXPECT_EQ(after, std::string(c.PlatformAfter));
    }
  }
  Set("DISPLAY", display ? display->c_str() : nullptr);
  Set("WAYLAND_DISPLAY", wayland ? wayland->c_str() : nullptr);
  Set("QT_QPA_PLATFORM", platform ? platform->c_str() : nullptr);
}

}  // namespace
}  // namespace vizara
