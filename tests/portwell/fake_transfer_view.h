// A migration dialog for tests: keeps the state of each control, records every call in
// order, answers the folder picker from a queue, and presses the bound buttons.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "portwell/transfer_view.h"

namespace vizara::test {

class TFakeTransferView final : public portwell::ITransferView {
 public:
  void BindActions(portwell::TTransferActions actions) override { Actions = std::move(actions); }
  void SetStepOneText(const std::string& text) override {
    StepOneText = text;
    Calls.push_back("step one: " + text);
  }
  void SetChooseEnabled(bool enabled) override {
    ChooseEnabled = enabled;
    Calls.push_back(std::string("choose enabled: ") + (enabled ? "yes" : "no"));
  }
  void SetFolderText(const std::string& text) override {
    FolderText = text;
    Calls.push_back("folder: " + text);
  }
  void SetFolderEnabled(bool enabled) override {
    FolderEnabled = enabled;
    Calls.push_back(std::string("folder enabled: ") + (enabled ? "yes" : "no"));
  }
  void SetStartEnabled(bool enabled) override {
    StartEnabled = enabled;
    Calls.push_back(std::string("start enabled: ") + (enabled ? "yes" : "no"));
  }
  void AddStatusLine(const std::string& line) override {
    StatusLines.push_back(line);
    Calls.push_back("status: " + line);
  }
  void SetProgress(double position) override {
    Progress.push_back(position);
    Calls.push_back("progress: " + std::to_string(position));
  }
  void RepaintProgress() override {
    ++Repaints;
    Calls.push_back("repaint");
  }
  void ShowError(const std::string& text) override {
    Errors.push_back(text);
    Calls.push_back("error: " + text);
  }
  void ShowInformation(const std::string& text) override {
    Informations.push_back(text);
    Calls.push_back("information: " + text);
  }
  std::optional<std::string> PickFolder() override {
    Calls.push_back("pick folder");
    if (PickerAnswers.empty()) return std::nullopt;
    std::optional<std::string> answer = PickerAnswers.front();
    PickerAnswers.pop_front();
    return answer;
  }
  void Close() override {
    ++CloseCount;
    Calls.push_back("close");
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
};

}  // namespace vizara::test
