// The migration behind its real Qt dialog on the offscreen platform: Start pressed
// through the widget runs the transfer and ends with the information box.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QPlainTextEdit>
#include <vector>

#include "portwell/main_form.h"
#include "portwell/qt/transfer_window.h"
#include "tests/portwell/transfer_fixture.h"
#include "tests/support/offscreen_application.h"

namespace vizara {
namespace {

using TransferWindowRunTest = test::TransferTest;

TEST_F(TransferWindowRunTest, StartThroughTheWidgetEndsWithTheFinalBox) {
  // Qt requires an application object before the first widget is constructed, so this comes ahead
  // of the window.
  test::OffscreenApplication();
  std::vector<test::TTestTable> tables = test::V1Tables();
  test::TableNamed(tables, "Staffs").Rows = {{{"StaffID", 1}, {"StaffName", std::string("Ann")}}};
  test::WriteTestTables(OldFolder(), tables);

  std::vector<QString> errors, informations;
  portwell::TTransferWindowDialogs dialogs;
  // The handlers capture both vectors by reference; these are declared before the window and so
  // outlive it.
  dialogs.ShowError = [&](QWidget*, const QString& text) { errors.push_back(text); };
  dialogs.ShowInformation = [&](QWidget*, const QString& text) { informations.push_back(text); };
  dialogs.PickFolder = [](QWidget*) { return std::optional<QString>(); };
  portwell::TTransferWindow window(dialogs);
  portwell::TMainForm form(window, ProgramFolder());
  form.FormCreate();
  window.Widget().show();

  QPushButton* start = nullptr;
  for (QPushButton* button : window.Widget().findChildren<QPushButton*>()) {
    // The match includes the ampersand that marks the shortcut key, because text() returns it as
    // set.
    if (button->text() == QStringLiteral("&Start Transfer")) start = button;
  }
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(start->isEnabled());
  // No event loop runs between the click and the checks, so they hold only if the whole transfer
  // finishes inside click().
  start->click();
  EXPECT_TRUE(errors.empty());
  // Asserted rather than expected, since the next line reads element 0.
  ASSERT_EQ(informations.size(), 1u);
  EXPECT_EQ(informations[0], QStringLiteral("Data transfer finished."));
  EXPECT_FALSE(start->isEnabled());
  const QString memo = window.Widget().findChild<QPlainTextEdit*>()->toPlainText();
  EXPECT_TRUE(memo.startsWith(QStringLiteral("Transfer Status...\nTransfer departments data...")))
      << memo.toStdString();
  // The old table holds one row, Ann, so a count of 2 means the new table has one row more than
  // its source.
  EXPECT_EQ(test::ReadTestTableRows(NewFolder(), "Staffs").size(), 2u);
}

}  // namespace
}  // namespace vizara
