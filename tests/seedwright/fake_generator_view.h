// A generator window for tests: records what the logic shows and asks for, in order.
#pragma once

#include <string>
#include <vector>

#include "seedwright/generator_view.h"

namespace vizara::test {

class TFakeGeneratorView final : public seedwright::IGeneratorView {
 public:
  void ShowError(const std::string& text) override {
    Errors.push_back(text);
    Calls.push_back("error: " + text);
  }
  void Close() override {
    ++CloseCount;
    Calls.push_back("close");
  }

  std::vector<std::string> Errors;
  int CloseCount = 0;
  std::vector<std::string> Calls;  // every call in order
};

}  // namespace vizara::test
