// The migration utility's dialog in Qt Widgets: the two step labels, "Choose..." with
// the read-only folder edit, "&Start Transfer", the status memo, the progress bar and
// "E&xit", at the places and sizes of the utility's form, on a fixed-size dialog. The
// message boxes and the folder picker are injectable, so that a test under the
// offscreen platform never waits on them.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "portwell/transfer_view.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace vizara::portwell {

struct TTransferWindowDialogs {
  // Empty members: modal QMessageBox boxes and QFileDialog's folder picker.
  std::function<void(QWidget* parent, const QString& text)> ShowError;
  std::function<void(QWidget* parent, const QString& text)> ShowInformation;
  // The chosen folder, or nothing when cancelled.
  std::function<std::optional<QString>(QWidget* parent)> PickFolder;
};

class TTransferWindow final : public ITransferView {
 public:
  explicit TTransferWindow(TTransferWindowDialogs dialogs = {});
  ~TTransferWindow() override;
  TTransferWindow(const TTransferWindow&) = delete;
  TTransferWindow& operator=(const TTransferWindow&) = delete;

  QWidget& Widget() { return *window_; }

  void BindActions(TTransferActions actions) override;
  void SetStepOneText(const std::string& text) override;
  void SetChooseEnabled(bool enabled) override;
  void SetFolderText(const std::string& text) override;
  void SetFolderEnabled(bool enabled) override;
  void SetStartEnabled(bool enabled) override;
  void AddStatusLine(const std::string& line) override;
  void SetProgress(double position) override;
  void RepaintProgress() override;
  void ShowError(const std::string& text) override;
  void ShowInformation(const std::string& text) override;
  std::optional<std::string> PickFolder() override;
  void Close() override;

 private:
  std::unique_ptr<QWidget> window_;
  QLabel* stepOne_ = nullptr;
  QLabel* stepTwo_ = nullptr;
  QPushButton* choose_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QPushButton* start_ = nullptr;
  QPlainTextEdit* memo_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* exit_ = nullptr;
  TTransferWindowDialogs dialogs_;
  TTransferActions actions_;
};

}  // namespace vizara::portwell
