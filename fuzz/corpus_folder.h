// The corpus folder libFuzzer was given: its first argument that is not a flag.
#pragma once

namespace vizara::fuzz {

inline const char* FirstCorpusFolder(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
  }
  return nullptr;
}

}  // namespace vizara::fuzz
