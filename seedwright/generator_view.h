// What the database generator shows of itself: one window whose creation does all the
// work. The generator's logic talks to the window only through IGeneratorView, so that
// tests drive it with a recording fake and the program with the Qt window
// (seedwright/qt/generator_window.h).
//
// Texts crossing this interface are engine text (Windows-1252); the window converts.
#pragma once

#include <string>
#include <string_view>

namespace vizara::seedwright {

// The window: caption, client area and its one button (which has no handler: nothing
// is asked of the user).
inline constexpr std::string_view kWindowCaption = "Tessaly DB Gen";
inline constexpr int kClientWidth = 468;
inline constexpr int kClientHeight = 342;
inline constexpr int kWindowLeft = 382;
inline constexpr int kWindowTop = 271;
inline constexpr std::string_view kGenerateCaption = "Generate DB";
inline constexpr int kGenerateLeft = 304;
inline constexpr int kGenerateTop = 88;
inline constexpr int kGenerateWidth = 75;
inline constexpr int kGenerateHeight = 25;
// Title of the error box.
inline constexpr std::string_view kErrorTitle = "Error";

class IGeneratorView {
 public:
  virtual ~IGeneratorView() = default;
  // A message box of the error kind with one OK button; returns when it is closed.
  virtual void ShowError(const std::string& text) = 0;
  // Closes the window (the program then ends).
  virtual void Close() = 0;
};

}  // namespace vizara::seedwright
