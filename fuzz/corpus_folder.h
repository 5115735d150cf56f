// The corpus folder libFuzzer was given: its first argument that is not a flag.
#pragma once

#include <dirent.h>

#include <string_view>

namespace vizara::fuzz {

inline const char* FirstCorpusFolder(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
  }
  return nullptr;
}

// A folder that exists and holds no "seed-" file yet; seeds are written once.
inline bool NeedsSeeds(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  bool seeded = false;
  while (dirent* entry = readdir(dir)) {
    if (std::string_view(entry->d_name).substr(0, 5) == "seed-") seeded = true;
  }
  closedir(dir);
  return !seeded;
}

}  // namespace vizara::fuzz
