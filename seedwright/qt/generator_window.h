// The database generator's window in Qt Widgets: the caption, client area and
// "Generate DB" button of the generator, and the error box. The box is injectable, so
// that a test under the offscreen platform never waits on it.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "seedwright/generator_view.h"

class QPushButton;

namespace vizara::seedwright {

struct TGeneratorWindowBoxes {
  // Shows the error box over the window; empty: a modal QMessageBox.
  std::function<void(QWidget* parent, const QString& text)> ShowError;
};

class TGeneratorWindow final : public IGeneratorView {
 public:
  explicit TGeneratorWindow(TGeneratorWindowBoxes boxes = {});
  ~TGeneratorWindow() override;
  TGeneratorWindow(const TGeneratorWindow&) = delete;
  TGeneratorWindow& operator=(const TGeneratorWindow&) = delete;

  QWidget& Widget() { return *window_; }

  void ShowError(const std::string& text) override;
  void Close() override;

 private:
  std::unique_ptr<QWidget> window_;
  QPushButton* generate_ = nullptr;
  TGeneratorWindowBoxes boxes_;
};

}  // namespace vizara::seedwright
