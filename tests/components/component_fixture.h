// Each test starts with a fresh engine component and default session, as a program's
// main makes them, and finalises them afterwards.
#pragma once

#include <gtest/gtest.h>

#include "components/engine_component.h"
#include "components/session_component.h"

namespace vizara::components {

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeEngineComponents(); }
  void TearDown() override { FinalizeEngineComponents(); }
};

// The message of the exception the action raises ("" when it raises none).
template <typename Action>
std::string MessageOf(Action action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace vizara::components
