// A migration dialog for tests: keeps the state of each control, records every call in
// order, answers the folder picker from a queue, and presses the bound buttons. A test
// that must act at a given moment of a transfer watches the calls through OnCall.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portwell/transfer_view.h"

namespace vizara::test {

class TFakeTransferView final : public portwell::ITransferView {
 public:
  void BindActions(portwell::TTransferActions actions) override { Actions = std::move(actions); }
  void SetStepOneText(const std::string& text) override {
    StepOneText = text;
    Record("step one: " + text);
  }
  void SetChooseEnabled(bool enabled) override {
    ChooseEnabled = enabled;
    Record(std::string("choose enabled: ") + (enabled ? "yes" : "no"));
  }
  void SetFolderText(const std::string& text) override {
    FolderText = text;
    Record("folder: " + text);
  }
  void SetFolderEnabled(bool enabled) override {
    FolderEnabled = enabled;
    Record(std::string("folder enabled: ") + (enabled ? "yes" : "no"));
  }
  void SetStartEnabled(bool enabled) override {
    StartEnabled = enabled;
    Record(std::string("start enabled: ") + (enabled ? "yes" : "no"));
  }
  void AddStatusLine(const std::string& line) override {
    StatusLines.push_back(line);
    Record("status: " + line);
  }
  void SetProgress(double position) override {
    Progress.push_back(position);
    Record("progress: " + std::to_string(position));
  }
  void RepaintProgress() override {
    ++Repaints;
    Record("repaint");
  }
  void ShowError(const std::string& text) override {
    Errors.push_back(text);
    Record("error: " + text);
  }
  void ShowInformation(const std::string& text) override {
    Informations.push_back(text);
    Record("information: " + text);
  }
  std::optional<std::string> PickFolder() override {
    Record("pick folder");
    if (PickerAnswers.empty()) return std::nullopt;
    std::optional<std::string> answer = PickerAnswers.front();
    PickerAnswers.pop_front();
    return answer;
  }
  void Close() override {
    ++CloseCount;
    Record("close");
  }

  // A press does nothing on a disabled button, as on the real dialog.
  void PressChoose() {
    if (ChooseEnabled && Actions.OnChoose) Actions.OnChoose();
  }
  void PressStart() {
    if (StartEnabled && Actions.OnStart) Actions.OnStart();
  }
  void PressExit() {
    if (Actions.OnExit) Actions.OnExit();
  }

  portwell::TTransferActions Actions;
  // Called with each call's record once it is recorded.
  std::function<void(const std::string& call)> OnCall;
  std::string StepOneText{portwell::kStepOneText};
  bool ChooseEnabled = true;
  std::string FolderText;
  bool FolderEnabled = true;
  bool StartEnabled = true;
  std::vector<std::string> StatusLines{std::string(portwell::kFirstStatusLine)};
  std::vector<double> Progress;  // every position set, in order
  int Repaints = 0;
  std::vector<std::string> Errors;
  std::vector<std::string> Informations;
  std::deque<std::optional<std::string>> PickerAnswers;
  int CloseCount = 0;
  std::vector<std::string> Calls;  // every call in order

 private:
  void Record(std::string call) {
    Calls.push_back(std::move(call));
    if (OnCall) OnCall(Calls.back());
  }
};

}  // namespace vizara::test
