// The generator's Qt window on the offscreen platform: caption, size, its one button,
// and the error box through an injected box that records instead of waiting.
#include "seedwright/qt/generator_window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QPushButton>
#include <string>
#include <vector>

#include "tests/seedwright/fake_generator_view.h"
#include "tests/support/offscreen_application.h"

namespace vizara {
namespace {

// Each test builds a TGeneratorWindow whose error box is replaced by a callback that appends the
// parent and text to Shown, so nothing waits for a click. RecordingBoxes supplies that callback,
// the window is driven through its widget or through IGeneratorView, and Shown and the widget's
// state are then checked. SetUp calls OffscreenApplication first, because Qt needs an application
// object before a widget is made. The last test sends the same calls to the window and to
// TFakeGeneratorView, which ties the fake to the window's behaviour.
struct ShownBox {
  QWidget* Parent;
  QString Text;
};

class GeneratorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { test::OffscreenApplication(); }
  // The callback captures the fixture, so a window made with these boxes must not outlive it. As a
  // local of the test body, the window is gone first.
  seedwright::TGeneratorWindowBoxes RecordingBoxes() {
    seedwright::TGeneratorWindowBoxes boxes;
    boxes.ShowError = [this](QWidget* parent, const QString& text) {
      Shown.push_back({parent, text});
    };
    return boxes;
  }
  std::vector<ShownBox> Shown;
};

QPushButton* FindButton(QWidget& window, const QString& text) {
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

TEST_F(GeneratorWindowTest, CaptionSizeAndButton) {
  seedwright::TGeneratorWindow window(RecordingBoxes());
  QWidget& widget = window.Widget();
  widget.show();
  EXPECT_EQ(widget.windowTitle(), QStringLiteral("Tessaly DB Gen"));
  EXPECT_EQ(widget.size(), QSize(468, 342));
  QPushButton* generate = FindButton(widget, QStringLiteral("Generate DB"));
  ASSERT_NE(generate, nullptr);
  // At its place, at least as wide as the layout says and as its caption needs.
  EXPECT_EQ(generate->geometry().topLeft(), QPoint(304, 88));
  EXPECT_EQ(generate->height(), 25);
  EXPECT_GE(generate->width(), std::max(75, generate->sizeHint().width()));
  EXPECT_LE(generate->geometry().right(), widget.width());
  EXPECT_TRUE(generate->isEnabled());
  generate->click();  // it has no handler: nothing happens
  EXPECT_TRUE(Shown.empty());
  EXPECT_TRUE(widget.isVisible());
}

TEST_F(GeneratorWindowTest, ErrorBoxShowsTheTextWithItsLineBreaks) {
  seedwright::TGeneratorWindow window(RecordingBoxes());
  window.Widget().show();
  seedwright::IGeneratorView& view = window;
  // The byte FC is ü in a single-byte code page. The expected text spells the same letter as the
  // UTF-8 pair C3 BC, and each CR LF pair must arrive as one LF.
  view.ShowError("Error occurred. \r\nError Code:9730\r\nError Message:M\xFCller");
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Parent, &window.Widget());
  EXPECT_EQ(Shown[0].Text,
            QString::fromUtf8("Error occurred. \nError Code:9730\nError Message:M\xC3\xBCller"))
      << "engine text reaches the box as Unicode";
  // A lone CR has to become a line break too, not vanish or stay in the text.
  view.ShowError("one\rtwo");
  EXPECT_EQ(Shown[1].Text, QStringLiteral("one\ntwo"));
}

TEST_F(GeneratorWindowTest, CloseHidesTheWindowAsTheFakeRecordsIt) {
  seedwright::TGeneratorWindow window(RecordingBoxes());
  test::TFakeGeneratorView fake;
  window.Widget().show();
  ASSERT_TRUE(window.Widget().isVisible());
  for (seedwright::IGeneratorView* view : {static_cast<seedwright::IGeneratorView*>(&window),
                                           static_cast<seedwright::IGeneratorView*>(&fake)}) {
    view->ShowError("failed");
    view->Close();
  }
  EXPECT_FALSE(window.Widget().isVisible());
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Text.toStdString(), fake.Errors.at(0));
  EXPECT_EQ(fake.Calls, (std::vector<std::string>{"error: failed", "close"}));
}

}  // namespace
}  // namespace vizara
