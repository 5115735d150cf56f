/*
 * Builds the migration dialog from plain Qt widgets and puts it behind ITransferView, so the
 * transfer logic never touches a Qt type. The constructor lays out the controls as children of one
 * top-level widget and wires the three buttons; after that the view's methods only update those
 * controls or open a box. Texts arrive as Windows-1252 and become QString on the way in, while a
 * picked folder takes the opposite way on return. Boxes and the folder picker go through
 * replaceable functions, which the constructor fills with the modal Qt ones where the caller gave
 * none.
 */
#include "portwell/qt/transfer_window.h"

#include <QFileDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

#include "platform/locale.h"

namespace vizara::portwell {
namespace {

// The layout's widths are the least a button takes: with the platform's own font a
// caption may need more, and a clipped one ("tart Transfe") says nothing. A button at
// the right edge grows to the left.
void FitCaption(QPushButton& button, bool keepRightEdge = false) {
  const int needed = button.sizeHint().width();
  if (button.width() >= needed) return;
  const QRect r = button.geometry();
  // QRect::right() is left + width - 1, hence the + 1. A button at 304 with width 97 has right()
  // 400; if its caption needs 110, left becomes 401 - 110 = 291 and the edge stays put.
  const int left = keepRightEdge ? r.right() + 1 - needed : r.left();
  button.setGeometry(left, r.top(), needed, r.height());
}

QString FromEngineText(std::string_view text) {
  return QString::fromStdString(AnsiToUTF8(text));
}

// A name the user picked that has no Windows-1252 form keeps "?" in place of the lost
// characters, so that opening it fails visibly instead of naming another folder.
std::string ToEngineText(const QString& text) {
  std::string result;
  UTF8ToAnsi(text.toStdString(), result);
  return result;
}

// Box texts break lines the Windows way ("\r\n", or a lone "\r"); Qt breaks on "\n".
QString BoxText(std::string_view text) {
  QString result = FromEngineText(text);
  // The pair must go first: replacing a lone "\r" before it would turn each "\r\n" into two line
  // breaks.
  result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return result;
}

void ShowErrorBox(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, FromEngineText(kErrorTitle), text, QMessageBox::Ok);
}

void ShowInformationBox(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, FromEngineText(kInformationTitle), text, QMessageBox::Ok);
}

std::optional<QString> PickFolderDialog(QWidget* parent) {
  const QString folder = QFileDialog::getExistingDirectory(parent);
  // Qt reports a cancelled picker as an empty string.
  if (folder.isEmpty()) return std::nullopt;
  return folder;
}

QFont LabelFont() {
  QFont font(QStringLiteral("Arial"));
  // Pixels rather than points keep the text height independent of the screen's DPI, as the labels
  // are placed at fixed pixel positions.
  font.setPixelSize(13);
  return font;
}

void Call(const std::function<void()>& handler) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (handler) handler();
}

}  // namespace

TTransferWindow::TTransferWindow(TTransferWindowDialogs dialogs)
    : window_(std::make_unique<QWidget>()), dialogs_(std::move(dialogs)) {
  // With the gaps filled here, the methods below can call these members without checking them.
  if (!dialogs_.ShowError) dialogs_.ShowError = ShowErrorBox;
  if (!dialogs_.ShowInformation) dialogs_.ShowInformation = ShowInformationBox;
  if (!dialogs_.PickFolder) dialogs_.PickFolder = PickFolderDialog;

  QWidget& w = *window_;
  w.setWindowTitle(FromEngineText(kWindowCaption));
  // A dialog border: the size is fixed.
  w.setGeometry(kWindowLeft, kWindowTop, kClientWidth, kClientHeight);
  w.setFixedSize(kClientWidth, kClientHeight);

  // The raw pointers own nothing: each control is a child of window_ and is deleted with it.
  stepOne_ = new QLabel(FromEngineText(kStepOneText), &w);
  stepOne_->setWordWrap(true);
  stepOne_->setFont(LabelFont());
  stepOne_->setGeometry(24, 56, 377, 32);

  choose_ = new QPushButton(FromEngineText(kChooseCaption), &w);
  choose_->setGeometry(48, 96, 75, 25);
  FitCaption(*choose_);
  folder_ = new QLineEdit(&w);
  folder_->setReadOnly(true);
  folder_->setGeometry(136, 96, 265, 21);

  stepTwo_ = new QLabel(FromEngineText(kStepTwoText), &w);
  stepTwo_->setFont(LabelFont());
  stepTwo_->move(24, 136);
  // The size depends on the font, so this has to follow setFont.
  stepTwo_->adjustSize();

  start_ = new QPushButton(FromEngineText(kStartCaption), &w);
  start_->setGeometry(48, 168, 75, 25);
  FitCaption(*start_);

  memo_ = new QPlainTextEdit(&w);
  memo_->setGeometry(48, 199, 353, 105);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo_->setPlainText(FromEngineText(kFirstStatusLine));

  progress_ = new QProgressBar(&w);
  progress_->setGeometry(32, 327, 369, 17);
  progress_->setRange(kProgressMin, kProgressMax);
  progress_->setValue(kProgressMin);

  exit_ = new QPushButton(FromEngineText(kExitCaption), &w);
  exit_->setGeometry(304, 368, 97, 25);
  FitCaption(*exit_, true);

  // The handler is looked up at the click, not here, so BindActions may come later or replace the
  // handlers; until then a click does nothing.
  QObject::connect(choose_, &QPushButton::clicked, [this] { Call(actions_.OnChoose); });
  QObject::connect(start_, &QPushButton::clicked, [this] { Call(actions_.OnStart); });
  QObject::connect(exit_, &QPushButton::clicked, [this] { Call(actions_.OnExit); });
}

TTransferWindow::~TTransferWindow() = default;

void TTransferWindow::BindActions(TTransferActions actions) { actions_ = std::move(actions); }

void TTransferWindow::SetStepOneText(const std::string& text) {
  stepOne_->setText(FromEngineText(text));
}

void TTransferWindow::SetChooseEnabled(bool enabled) { choose_->setEnabled(enabled); }

void TTransferWindow::SetFolderText(const std::string& text) {
  folder_->setText(FromEngineText(text));
}

void TTransferWindow::SetFolderEnabled(bool enabled) { folder_->setEnabled(enabled); }

void TTransferWindow::SetStartEnabled(bool enabled) { start_->setEnabled(enabled); }

void TTransferWindow::AddStatusLine(const std::string& line) {
  memo_->appendPlainText(FromEngineText(line));
}

void TTransferWindow::SetProgress(double position) {
  // A NaN or infinite position, such as a division by zero rows gives, leaves the bar where it
  // was; lround has no usable result for it.
  if (!std::isfinite(position)) return;
  const double clamped = std::fmin(std::fmax(position, kProgressMin), kProgressMax);
  // The bar takes whole numbers only: 33.5 shows as 34, and 120 has already been clamped to 100.
  progress_->setValue(int(std::lround(clamped)));
}

void TTransferWindow::RepaintProgress() { progress_->repaint(); }

void TTransferWindow::ShowError(const std::string& text) {
  dialogs_.ShowError(window_.get(), BoxText(text));
}

void TTransferWindow::ShowInformation(const std::string& text) {
  dialogs_.ShowInformation(window_.get(), BoxText(text));
}

std::optional<std::string> TTransferWindow::PickFolder() {
  const std::optional<QString> folder = dialogs_.PickFolder(window_.get());
  if (!folder) return std::nullopt;
  return ToEngineText(*folder);
}

// Closing only hides the widget, which lives on until this object is destroyed.
void TTransferWindow::Close() { window_->close(); }

}  // namespace vizara::portwell
