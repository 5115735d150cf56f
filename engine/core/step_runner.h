// Runs every step of a close, undo or release sequence even when an earlier step
// failed, and raises the first failure once all of them ran, so that one failing
// step never leaves the others undone.
#pragma once

#include <exception>

namespace vizara {

class TStepRunner {
 public:
  template <typename F>
  void Run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!First) First = std::current_exception();
    }
  }
  // Raises the first failure, if any.
  void Finish() {
    if (First) std::rethrow_exception(First);
  }
  bool Failed() const { return First != nullptr; }

 private:
  std::exception_ptr First;
};

// Runs the step and swallows what it raises: a release on a path that is already
// failing must not hide the first error.
template <typename F>
void Quietly(F&& step) {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace vizara
