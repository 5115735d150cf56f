// The one QApplication of a window test, on the offscreen platform whatever the
// environment says, so that no test ever reaches a real display.
#pragma once

#include <QApplication>
#include <cstdlib>

namespace vizara::test {

inline QApplication& OffscreenApplication() {
  static QApplication* application = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "window-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // lives to the end of the process
  }();
  return *application;
}

}  // namespace vizara::test
