/*
 * Finds the running program's folder by cutting its /proc/self/exe link after the last slash,
 * derives the data folder's name from it, and creates single folders on request.
 */
#include "platform/program_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/locale.h"

namespace vizara {

std::string ExecutableFolder() {
  std::string link(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", link.data(), link.size());
    if (n < 0) return {};
    // readlink neither terminates the text nor reports a cut, so only a result shorter than the
    // buffer is known to be whole; exactly 256 bytes lead to a second read with 512.
    if (std::size_t(n) < link.size()) {
      link.resize(std::size_t(n));
      break;
    }
    link.resize(link.size() * 2);  // the name may have been cut: read it again
  }
  const std::size_t slash = link.rfind('/');
  if (slash == std::string::npos) return {};
  std::string folder;
  UTF8ToAnsi(std::string_view(link).substr(0, slash + 1), folder);
  return folder;
}

std::string DataFolderBesideExecutable() {
  const std::string folder = ExecutableFolder();
  return folder.empty() ? std::string() : folder + "Data";
}

bool CreateFolderIfMissing(std::string_view path) {
  if (path.empty()) return false;
  const std::string name = ResolveOSFileName(path);
  struct stat st{};
  // stat follows links, so a link to a folder counts as one.
  if (stat(name.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (mkdir(name.c_str(), 0777) == 0) return true;
  // Another process may have made it meanwhile.
  return errno == EEXIST && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vizara
