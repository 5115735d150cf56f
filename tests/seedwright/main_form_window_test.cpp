// The generator behind its real Qt window on the offscreen platform: a run closes the
// window; a failed open shows the error box over it and leaves it open.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "seedwright/main_form.h"
#include "seedwright/qt/generator_window.h"
#include "tests/seedwright/generator_fixture.h"
#include "tests/support/offscreen_application.h"

namespace vizara {
namespace {

class GeneratorWindowRunTest : public test::GeneratorTest {
 protected:
  void SetUp() override {
    test::GeneratorTest::SetUp();
    test::OffscreenApplication();
    Boxes.ShowError = [this](QWidget*, const QString& text) { Shown.push_back(text); };
  }
  seedwright::TGeneratorWindowBoxes Boxes;
  std::vector<QString> Shown;
};

TEST_F(GeneratorWindowRunTest, ARunClosesTheWindow) {
  seedwright::TGeneratorWindow window(Boxes);
  window.Widget().show();
  seedwright::TMainForm form(window, ProgramFolder());
  form.FormCreate();
  EXPECT_TRUE(form.Completed());
  EXPECT_TRUE(Shown.empty());
  EXPECT_FALSE(window.Widget().isVisible());
  EXPECT_TRUE(TableExists("WorkPeriodProfileNames"));
}

TEST_F(GeneratorWindowRunTest, AFailedOpenShowsTheBoxAndKeepsTheWindow) {
  std::ofstream(DataFolder()) << "not a folder";
  seedwright::TGeneratorWindow window(Boxes);
  window.Widget().show();
  seedwright::TMainForm form(window, ProgramFolder());
  form.FormCreate();
  EXPECT_FALSE(form.Completed());
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_TRUE(Shown[0].startsWith(QStringLiteral("Error occurred. \nError Code:"))) << Shown[0].toStdString();
  EXPECT_TRUE(window.Widget().isVisible());
}

}  // namespace
}  // namespace vizara
