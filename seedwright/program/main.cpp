// The database generator: creates or brings up to date the version 2.x database in
// the folder "Data" beside this program, while its window is being created, and ends.
#include <QApplication>
#include <QMetaObject>
#include <QString>
#include <cstdio>
#include <exception>

#include "components/engine_component.h"
#include "platform/display.h"
#include "platform/program_folder.h"
#include "platform/rtl/application.h"
#include "seedwright/main_form.h"
#include "seedwright/qt/generator_window.h"

namespace {

void PrintError(const QString& text) {
  std::fprintf(stderr, "seedwright: %s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vizara;
  // Without a screen nobody could close a box or the window: boxes go to the error
  // output and the program ends after the generation whatever its outcome.
  const bool offscreen = UseOffscreenPlatformWithoutDisplay();
  QApplication application(argc, argv);
  components::InitializeEngineComponents();
  int result = 0;
  {
    seedwright::TGeneratorWindowBoxes boxes;
    if (offscreen) {
      boxes.ShowError = [](QWidget*, const QString& text) { PrintError(text); };
    }
    seedwright::TGeneratorWindow window(boxes);
    framework::SetApplicationExceptionHandler([&window](const std::exception& error) {
      window.ShowError(error.what());
    });
    seedwright::TMainForm form(window, ExecutableFolder());
    form.FormCreate();
    if (form.Completed()) {
      // The window is closed already: the event loop ends at once.
      QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
      result = application.exec();
    } else if (offscreen) {
      result = 1;
    } else {
      // The failure was shown; the window stays until the user closes it.
      window.Widget().show();
      application.exec();
      result = 1;
    }
    framework::SetApplicationExceptionHandler(nullptr);
  }
  components::FinalizeEngineComponents();
  return result;
}
