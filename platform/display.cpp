/*
 * Tests three environment variables and sets one when none has a value.
 */
#include "platform/display.h"

#include <cstdlib>

namespace vizara {
namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool UseOffscreenPlatformWithoutDisplay() {
  if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")) return false;
  // Overwriting matters: the variable may exist but be empty.
  return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;
}

}  // namespace vizara
