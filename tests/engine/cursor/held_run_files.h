// The runs that a holder of deferred keys writes beside a table lie in files without a
// name, which only the process's open descriptors show.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace vizara::test {

// The files of the folder without a name that this process holds open.
inline int HeldRunFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  const std::string prefix = fs::canonical(folder, error).string() + "/";
  if (error) return 0;
  const std::string gone = " (deleted)";
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(entry.path(), unreadable).string();
    if (unreadable || target.size() <= prefix.size() + gone.size()) continue;
    if (target.compare(0, prefix.size(), prefix) != 0) continue;
    if (target.compare(target.size() - gone.size(), gone.size(), gone) != 0) continue;
    if (target.find('/', prefix.size()) != std::string::npos) continue;
    ++count;
  }
  return count;
}

}  // namespace vizara::test
