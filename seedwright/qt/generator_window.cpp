#include "seedwright/qt/generator_window.h"

#include <QMessageBox>
#include <QPushButton>

#include "platform/locale.h"

namespace vizara::seedwright {
namespace {

QString FromEngineText(std::string_view text) {
  return QString::fromStdString(AnsiToUTF8(text));
}

// Box texts break lines the Windows way ("\r\n", or a lone "\r"); Qt breaks on "\n".
QString BoxText(std::string_view text) {
  QString result = FromEngineText(text);
  result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return result;
}

// The layout's widths are the least a button takes: with the platform's own font a
// caption may need more, and a clipped one ("enerate D") says nothing.
void FitCaption(QPushButton& button) {
  const int needed = button.sizeHint().width();
  if (button.width() < needed) button.resize(needed, button.height());
}

void ShowErrorBox(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, FromEngineText(kErrorTitle), text, QMessageBox::Ok);
}

}  // namespace

TGeneratorWindow::TGeneratorWindow(TGeneratorWindowBoxes boxes)
    : window_(std::make_unique<QWidget>()), boxes_(std::move(boxes)) {
  if (!boxes_.ShowError) boxes_.ShowError = ShowErrorBox;
  window_->setWindowTitle(FromEngineText(kWindowCaption));
  window_->setGeometry(kWindowLeft, kWindowTop, kClientWidth, kClientHeight);
  generate_ = new QPushButton(FromEngineText(kGenerateCaption), window_.get());
  generate_->setGeometry(kGenerateLeft, kGenerateTop, kGenerateWidth, kGenerateHeight);
  FitCaption(*generate_);
}

TGeneratorWindow::~TGeneratorWindow() = default;

void TGeneratorWindow::ShowError(const std::string& text) {
  boxes_.ShowError(window_.get(), BoxText(text));
}

void TGeneratorWindow::Close() { window_->close(); }

}  // namespace vizara::seedwright
