/*
 * Chooses the folder for temporary tables and supplies the parts of their names. A name is built
 * from a prefix, which carries the token of a folder claim or else the process id, and a number
 * from a counter shared by the whole process.
 */
#include "engine/core/private_directory.h"

#include <atomic>
#include <cstdint>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/private_folder.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

std::string PreparedUserPrivateDirectory() {
  const std::string folder = UserTempFolderName();
  if (PreparePrivateFolder(folder) != TPrivateFolderCheck::kReady) {
    ErrorContext context;
    context.Table = folder;
    RaiseError(VIZARA_OSEACCES, context);
  }
  return folder;
}

bool IsUserPrivateDirectory(std::string_view folder) {
  // Both paths lose their trailing delimiters before the comparison, so "/tmp/x//" and "/tmp/x"
  // count as the same folder.
  auto form = [](std::string_view path) {
    std::string text = NormalizePathDelimiters(path);
    while (!text.empty() && IsPathDelim(text.back())) text.pop_back();
    return text;
  };
  return form(folder) == form(UserTempFolderName());
}

std::string TempTableNamePrefix(std::string_view folder, bool claimable) {
  std::string token;
  token = claimable ? ClaimTempFolder(folder) : HeldTempFolderToken(folder);
  if (token.empty()) token = std::to_string(CurrentProcessId());
  return TempNamePrefix(token);
}

uint32_t NextTempTableNumber() {
  static std::atomic<uint32_t> next{0};
  // Relaxed order is enough, since only the uniqueness of the number matters; it wraps to 0 after
  // 2^32 calls.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vizara
