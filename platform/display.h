// The choice of the window system's platform for the programs' windows.
#pragma once

namespace vizara {

// Without a display (DISPLAY and WAYLAND_DISPLAY unset or empty) and without a
// platform chosen by the user (QT_QPA_PLATFORM), selects the offscreen platform, so
// that a program runs on a machine without a screen. True when it did. Changes the
// environment: call it first thing in main, before any thread starts.
bool UseOffscreenPlatformWithoutDisplay();

}  // namespace vizara
