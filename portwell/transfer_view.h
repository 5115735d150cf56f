// What the migration utility shows of itself: one dialog with two steps (pick the
// version 1.x folder, start the transfer), a status memo, a progress bar and the exit
// button. The utility's logic talks to the dialog only through ITransferView, so that
// tests drive it with a recording fake and the program with the Qt dialog
// (portwell/qt/transfer_window.h). The dialog reports its three buttons through the
// bound TTransferActions.
//
// Texts crossing this interface are engine text (Windows-1252); the dialog converts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vizara::portwell {

// The application's title and the dialog's caption.
inline constexpr std::string_view kApplicationTitle = "Portwell (V1.x to V2.x)";
inline constexpr std::string_view kWindowCaption = "Portwell (from Version 1.x to Version 2.x)";
inline constexpr int kClientWidth = 424;
inline constexpr int kClientHeight = 410;
inline constexpr int kWindowLeft = 334;
inline constexpr int kWindowTop = 219;

// The controls' texts as the dialog starts.
inline constexpr std::string_view kStepOneText =
    "Step 1: Choose Tessaly V1.x's Data subfolder under its' Installation Folder:";
inline constexpr std::string_view kStepTwoText = "Step 2: Start to Transfer Data:";
inline constexpr std::string_view kChooseCaption = "Choose...";
inline constexpr std::string_view kStartCaption = "&Start Transfer";
inline constexpr std::string_view kExitCaption = "E&xit";
inline constexpr std::string_view kFirstStatusLine = "Transfer Status...";
inline constexpr int kProgressMin = 0;
inline constexpr int kProgressMax = 100;
// Titles of the message boxes.
inline constexpr std::string_view kErrorTitle = "Error";
inline constexpr std::string_view kInformationTitle = "Information";

// The dialog's buttons; an empty handler ignores its button.
struct TTransferActions {
  std::function<void()> OnChoose;
  std::function<void()> OnStart;
  std::function<void()> OnExit;
};

class ITransferView {
 public:
  virtual ~ITransferView() = default;
  virtual void BindActions(TTransferActions actions) = 0;

  // The label of step 1 (word-wrapped).
  virtual void SetStepOneText(const std::string& text) = 0;
  virtual void SetChooseEnabled(bool enabled) = 0;
  // The read-only edit that shows the version 1.x folder in use.
  virtual void SetFolderText(const std::string& text) = 0;
  virtual void SetFolderEnabled(bool enabled) = 0;
  virtual void SetStartEnabled(bool enabled) = 0;
  // Appends a line to the status memo, which starts with kFirstStatusLine.
  virtual void AddStatusLine(const std::string& line) = 0;
  // The progress bar's position, kProgressMin to kProgressMax; a fraction is kept as
  // given (the bar shows it as well as it can).
  virtual void SetProgress(double position) = 0;
  // Paints the progress bar at once, while the caller keeps the event loop waiting.
  virtual void RepaintProgress() = 0;
  // Message boxes with one OK button; they return when closed.
  virtual void ShowError(const std::string& text) = 0;
  virtual void ShowInformation(const std::string& text) = 0;
  // The folder picker: the chosen folder, or nothing when the user cancelled.
  virtual std::optional<std::string> PickFolder() = 0;
  // Closes the dialog (the program then ends).
  virtual void Close() = 0;
};

}  // namespace vizara::portwell
