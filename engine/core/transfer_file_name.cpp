#include "engine/core/transfer_file_name.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/core/data_session.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_services.h"
#include "platform/strings.h"

namespace vizara {

namespace {

std::filesystem::path SystemPath(std::string_view enginePath) {
  std::string text(enginePath);
  std::replace(text.begin(), text.end(), kPathDelim, '/');
  return std::filesystem::path(text);
}

[[noreturn]] void Refuse(const TTableDirectory& directory, std::string_view fileName) {
  ErrorContext context;
  context.Database = directory.GetDisplayName();
  context.Table = std::string(fileName);
  RaiseError(VIZARA_OSEACCES, context);
}

bool HasParentStep(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsPathDelim(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string ResolveTransferFileName(const TDataSession& session, const TTableDirectory& directory,
                                    std::string_view fileName) {
  const std::string name = NormalizePathDelimiters(fileName);
  if (!session.ServesRemoteClient()) return name;
  // A drive letter or a leading delimiter would name a place of its own.
  if (name.empty() || IsPathDelim(name.front()) || name.find(':') != std::string::npos ||
      HasParentStep(name)) {
    Refuse(directory, fileName);
  }
  const std::string folder = AppendPathDelim(directory.GetPath());
  const std::string full = folder + name;
  // Links are followed as far as the file system knows them: a link inside the folder
  // that points outside it takes the name outside.
  std::error_code error;
  const std::filesystem::path root = std::filesystem::weakly_canonical(SystemPath(folder), error);
  if (error) Refuse(directory, fileName);
  const std::filesystem::path target = std::filesystem::weakly_canonical(SystemPath(full), error);
  if (error) Refuse(directory, fileName);
  const auto [rootEnd, targetAt] =
      std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  // The root may end in an empty element when the folder ends with a delimiter.
  if (rootEnd != root.end() && !(rootEnd->empty() && std::next(rootEnd) == root.end())) {
    Refuse(directory, fileName);
  }
  return full;
}

}  // namespace vizara
