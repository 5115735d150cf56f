// The migration utility: copies a version 1.x database into the version 2.x database
// in the folder "Data" beside this program, through its dialog.
#include <QApplication>
#include <QString>
#include <cstdio>
#include <exception>

#include "components/engine_component.h"
#include "platform/display.h"
#include "platform/locale.h"
#include "platform/program_folder.h"
#include "platform/rtl/application.h"
#include "portwell/main_form.h"
#include "portwell/qt/transfer_window.h"

int main(int argc, char** argv) {
  using namespace vizara;
  // The dialog waits for its user: on a machine without a display nobody could ever
  // answer it. A platform chosen explicitly (QT_QPA_PLATFORM) is the caller's choice.
  if (UseOffscreenPlatformWithoutDisplay()) {
    std::fputs("portwell needs a display (DISPLAY or WAYLAND_DISPLAY): its dialog waits "
               "for its user.\n",
               stderr);
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(
      QString::fromStdString(AnsiToUTF8(portwell::kApplicationTitle)));
  components::InitializeEngineComponents();
  int result = 0;
  {
    portwell::TTransferWindow window;
    framework::SetApplicationExceptionHandler([&window](const std::exception& error) {
      window.ShowError(error.what());
    });
    portwell::TMainForm form(window, ExecutableFolder());
    form.FormCreate();
    window.Widget().show();
    result = application.exec();
    framework::SetApplicationExceptionHandler(nullptr);
  }
  components::FinalizeEngineComponents();
  return result;
}
