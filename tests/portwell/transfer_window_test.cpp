// The migration dialog in Qt on the offscreen platform: its controls found by their
// texts, the buttons clicked through to bound handlers, and the boxes and the folder
// picker injected so that nothing waits for a user.
#include "portwell/qt/transfer_window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/portwell/fake_transfer_view.h"
#include "tests/support/offscreen_application.h"

namespace vizara {
namespace {

// Drives the Qt dialog as a user and as the migration logic would: tests click buttons found by
// caption, call the ITransferView setters, and read the widgets back. SetUp builds a fresh window
// for each test and injects replacements for the message boxes and the folder picker. Those
// replacements append to Boxes, so a test can check which boxes came up and in what order. The
// picker takes its reply from PickerAnswers, which a test must fill before it presses Choose. The
// last test runs one script against this window and the fake dialog to keep the two in step.
class TransferWindowTest : public ::testing::Test {
 protected:
  // The application object comes first because Qt allows no widget to be built without one. The
  // lambdas read Window only when a box is raised, so they can be made while it is still null.
  void SetUp() override {
    test::OffscreenApplication();
    portwell::TTransferWindowDialogs dialogs;
    dialogs.ShowError = [this](QWidget* parent, const QString& text) {
      EXPECT_EQ(parent, &Window->Widget());
      Boxes.push_back("error: " + text);
    };
    dialogs.ShowInformation = [this](QWidget* parent, const QString& text) {
      EXPECT_EQ(parent, &Window->Widget());
      Boxes.push_back("information: " + text);
    };
    // Each call uses up one queued answer, and nullopt stands for a cancelled picker. The queue
    // must not be empty here, since front() on an empty deque is undefined.
    dialogs.PickFolder = [this](QWidget*) -> std::optional<QString> {
      Boxes.push_back(QStringLiteral("picker"));
      std::optional<QString> answer = PickerAnswers.front();
      PickerAnswers.pop_front();
      return answer;
    };
    Window = std::make_unique<portwell::TTransferWindow>(std::move(dialogs));
    // Shown so that a later check that the window is hidden proves it was closed, not that it was
    // never visible.
    Window->Widget().show();
  }
  // Matches the exact text, with the "&" that marks a button's shortcut key, so the caption is
  // "E&xit" and not "Exit". A miss records a failure and returns null; the test itself runs on.
  template <typename T>
  T* Find(const QString& text) {
    for (T* widget : Window->Widget().findChildren<T*>()) {
      if (widget->text() == text) return widget;
    }
    ADD_FAILURE() << "no control " << text.toStdString();
    return nullptr;
  }
  // For kinds of control the dialog has one of, which need no text to be found. A second one fails
  // the test, though the first is still returned.
  template <typename T>
  T* Only() {
    const QList<T*> found = Window->Widget().findChildren<T*>();
    EXPECT_EQ(found.size(), 1);
    return found.isEmpty() ? nullptr : found.front();
  }

  std::unique_ptr<portwell::TTransferWindow> Window;
  std::vector<QString> Boxes;
  std::deque<std::optional<QString>> PickerAnswers;
};

TEST_F(TransferWindowTest, ControlsAsTheDialogStarts) {
  QWidget& w = Window->Widget();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Portwell (from Version 1.x to Version 2.x)"));
  EXPECT_EQ(w.size(), QSize(424, 410));
  EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "a dialog border: not resizable";
  QLabel* stepOne = Find<QLabel>(QStringLiteral(
      "Step 1: Choose Tessaly V1.x's Data subfolder under its' Installation Folder:"));
  ASSERT_NE(stepOne, nullptr);
  EXPECT_TRUE(stepOne->wordWrap());
  EXPECT_NE(Find<QLabel>(QStringLiteral("Step 2: Start to Transfer Data:")), nullptr);
  for (const char* caption : {"Choose...", "&Start Transfer", "E&xit"}) {
    QPushButton* button = Find<QPushButton>(QString::fromUtf8(caption));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isEnabled());
    // Wide enough for its caption in the platform's font, and inside the dialog.
    EXPECT_GE(button->width(), button->sizeHint().width()) << caption;
    EXPECT_GE(button->geometry().left(), 0) << caption;
    EXPECT_LE(button->geometry().right(), w.width()) << caption;
  }
  QLineEdit* folder = Only<QLineEdit>();
  ASSERT_NE(folder, nullptr);
  EXPECT_LT(Find<QPushButton>(QStringLiteral("Choose..."))->geometry().right(),
            folder->geometry().left());
  EXPECT_TRUE(folder->isReadOnly());
  EXPECT_TRUE(folder->text().isEmpty());
  QPlainTextEdit* memo = Only<QPlainTextEdit>();
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->toPlainText(), QStringLiteral("Transfer Status..."));
  QProgressBar* progress = Only<QProgressBar>();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->minimum(), 0);
  EXPECT_EQ(progress->maximum(), 100);
  EXPECT_EQ(progress->value(), 0);
}

TEST_F(TransferWindowTest, ButtonsReachTheBoundActions) {
  portwell::ITransferView& view = *Window;
  std::vector<std::string> pressed;
  portwell::TTransferActions actions;
  actions.OnChoose = [&] {
    pressed.push_back("choose");
    // A cancelled picker gives no value, and the folder field then keeps its text.
    if (const auto folder = view.PickFolder()) view.SetFolderText(*folder);
  };
  actions.OnStart = [&] {
    pressed.push_back("start");
    view.AddStatusLine("Transfer departments data...");
    view.SetProgress(100.0 / 3.0);
    view.RepaintProgress();
    view.ShowInformation("Data transfer finished.");
  };
  actions.OnExit = [&] {
    pressed.push_back("exit");
    view.Close();
  };
  view.BindActions(actions);

  // Picked: "/srv/tessaly1/D\xE4ta" reaches the logic as Windows-1252 and comes back.
  PickerAnswers = {QString::fromUtf8("/srv/tessaly1/D\xC3\xA4ta"), std::nullopt};
  // click() runs the bound handler before it returns, so the result can be checked on the next
  // line without an event loop.
  Find<QPushButton>(QStringLiteral("Choose..."))->click();
  EXPECT_EQ(Only<QLineEdit>()->text(), QString::fromUtf8("/srv/tessaly1/D\xC3\xA4ta"));
  Find<QPushButton>(QStringLiteral("Choose..."))->click();  // cancelled
  EXPECT_EQ(Only<QLineEdit>()->text(), QString::fromUtf8("/srv/tessaly1/D\xC3\xA4ta"));

  Find<QPushButton>(QStringLiteral("&Start Transfer"))->click();
  // The status line is added below the opening text, not in place of it.
  EXPECT_EQ(Only<QPlainTextEdit>()->toPlainText(),
            QStringLiteral("Transfer Status...\nTransfer departments data..."));
  // 100.0 / 3.0 is 33.33..., shown as 33.
  EXPECT_EQ(Only<QProgressBar>()->value(), 33);
  EXPECT_EQ(Boxes, (std::vector<QString>{QStringLiteral("picker"), QStringLiteral("picker"),
                                         QStringLiteral("information: Data transfer finished.")}));

  // A disabled button is not pressed.
  view.SetStartEnabled(false);
  Find<QPushButton>(QStringLiteral("&Start Transfer"))->click();
  // Still a single "start": the click on the disabled button added no entry.
  EXPECT_EQ(pressed, (std::vector<std::string>{"choose", "choose", "start"}));

  Find<QPushButton>(QStringLiteral("E&xit"))->click();
  EXPECT_EQ(pressed.back(), "exit");
  EXPECT_FALSE(Window->Widget().isVisible());
}

TEST_F(TransferWindowTest, SettersChangeTheControls) {
  portwell::ITransferView& view = *Window;
  view.SetStepOneText(
      "(System automatically found Tessaly V1.x's data location. Please go to step 2)");
  EXPECT_NE(Find<QLabel>(QStringLiteral(
                "(System automatically found Tessaly V1.x's data location. Please go to step 2)")),
            nullptr);
  view.SetChooseEnabled(false);
  view.SetFolderEnabled(false);
  EXPECT_FALSE(Find<QPushButton>(QStringLiteral("Choose..."))->isEnabled());
  EXPECT_FALSE(Only<QLineEdit>()->isEnabled());
  // Fractions round to the nearest whole, so 66.6 shows as 67. Values outside 0 to 100 are held at
  // the nearer end. The order matters here: QProgressBar ignores a value out of its range, so an
  // unclamped 250.0 would leave 67 showing, and -3.0 would leave the 100 before it.
  for (const auto& [position, shown] :
       std::vector<std::pair<double, int>>{{50.0, 50}, {100.0, 100}, {0.0, 0}, {66.6, 67},
                                           {250.0, 100}, {-3.0, 0}}) {
    view.SetProgress(position);
    EXPECT_EQ(Only<QProgressBar>()->value(), shown) << position;
  }
  view.ShowError("Cannot locate Tessaly V1.x installation folder. ");
  // The carriage return is dropped before the text reaches the box.
  view.ShowError("a\r\nb");
  EXPECT_EQ(Boxes, (std::vector<QString>{
                       QStringLiteral("error: Cannot locate Tessaly V1.x installation folder. "),
                       QStringLiteral("error: a\nb")}));
}

// The logic's tests use the fake dialog: it must start and react as the real one does.
TEST_F(TransferWindowTest, TheFakeDialogBehavesLikeTheRealOne) {
  test::TFakeTransferView fake;
  fake.PickerAnswers = {std::string("/srv/v1/Data")};
  PickerAnswers = {QStringLiteral("/srv/v1/Data")};
  struct Outcome {
    std::vector<std::string> Pressed;
    std::string Folder;
  };
  // Presses Start, Choose, Start through whichever dialog it is given. The bound handlers refer to
  // the local outcome, so neither dialog's buttons may be pressed once this returns.
  const auto drive = [](portwell::ITransferView& view, const std::function<void()>& pressChoose,
                        const std::function<void()>& pressStart) {
    Outcome outcome;
    portwell::TTransferActions actions;
    actions.OnChoose = [&] {
      outcome.Pressed.push_back("choose");
      if (const auto folder = view.PickFolder()) outcome.Folder = *folder;
      // Disabling Start inside the Choose handler makes the last press a test of whether the
      // dialog ignores a disabled button.
      view.SetStartEnabled(false);
    };
    actions.OnStart = [&] { outcome.Pressed.push_back("start"); };
    view.BindActions(actions);
    pressStart();
    pressChoose();
    pressStart();  // disabled now
    return outcome;
  };
  const Outcome real = drive(
      *Window, [&] { Find<QPushButton>(QStringLiteral("Choose..."))->click(); },
      [&] { Find<QPushButton>(QStringLiteral("&Start Transfer"))->click(); });
  const Outcome faked = drive(
      fake, [&] { fake.PressChoose(); }, [&] { fake.PressStart(); });
  EXPECT_EQ(faked.Pressed, real.Pressed);
  // Compared with the literal list too, since two dialogs that were wrong in the same way would
  // still agree with each other.
  EXPECT_EQ(faked.Pressed, (std::vector<std::string>{"start", "choose"}));
  EXPECT_EQ(faked.Folder, real.Folder);
  // No handler here adds a status line, so the real memo still holds just its opening text, which
  // must equal the fake's first line.
  EXPECT_EQ(QString::fromStdString(fake.StatusLines.front()), Only<QPlainTextEdit>()->toPlainText());
  EXPECT_EQ(fake.StepOneText, std::string(portwell::kStepOneText));
}

}  // namespace
}  // namespace vizara
