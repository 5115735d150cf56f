// Folders for temporary tables: the per-user folder of the temporary folder, and the
// claim through which a process makes names in a folder that no other process makes.
//
// Invariants:
// - The per-user folder is used only when it is a real folder (no link) of this user
//   that no one else may read, write or enter; it is created with mode 0700.
// - A claim is a lock file "vz<token>.lock" of the folder, created exclusively (or
//   taken over from a process that is gone) and held while the claiming process
//   lives, or until it lets a claim that it only held go (the lock file deleted); the
//   kernel lets it go when the process ends, however it ends. At most one
//   living process holds a token of a folder, so the names "vz<token>_..." of that
//   folder are its own.
// - A sweep deletes only the files of tokens whose lock nobody holds, and the lock
//   last; a file that is open anywhere is never deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizara {

enum class TPrivateFolderCheck : uint8_t {
  kReady,
  kCannotCreate,
  kNotAFolder,    // a link or something other than a folder
  kForeignOwner,  // another user's folder
  kOpenToOthers,  // group or others may use it
};

// The per-user folder of the temporary folder ($TMPDIR when it is absolute, else /tmp),
// with a trailing delimiter. Nothing is created.
std::string UserTempFolderName();

// Creates the folder with mode 0700 when it is missing and checks it as above.
TPrivateFolderCheck PreparePrivateFolder(std::string_view folder);

// The token of this process's names in the folder; the first call for a folder in a
// process sweeps the folder first. "" when the folder takes no claim (missing, not
// writable); names made without a claim are then not swept.
std::string ClaimTempFolder(std::string_view folder);

// The token of this process's claim of the folder, "" when it holds none.
std::string HeldTempFolderToken(std::string_view folder);

// Holds the process's claim of a folder (made, after a sweep, when there is none) while
// names of the token lie there that go before the process does, such as the work
// table of a rewrite in a database's folder. The last hold of a claim that
// ClaimTempFolder did not take lets the claim go, its lock file deleted; a process
// killed while it holds one leaves its names to the next sweep.
class TTempFolderHold {
 public:
  explicit TTempFolderHold(std::string_view folder);
  ~TTempFolderHold();
  TTempFolderHold(const TTempFolderHold&) = delete;
  TTempFolderHold& operator=(const TTempFolderHold&) = delete;

  // "" when the folder takes no claim.
  const std::string& GetToken() const { return Token; }

 private:
  std::string Folder;
  std::string Token;
};

// Deletes what processes that are gone left in the folder; the number of files
// deleted, locks included.
int32_t SweepTempFolder(std::string_view folder);

// Takes the exclusive lock of a claim's open lock file at once; false when a living
// process holds it.
bool LockClaimNow(int fd);

// The first part of every temporary name of the token: "vz" + token + "_".
std::string TempNamePrefix(std::string_view token);

// Whether the path (in the operating system's form) names one of this process's
// temporary names: in a folder it holds a claim of, starting with its prefix. Only
// this process makes such a name, exactly as it is spelled.
bool IsOwnTempName(std::string_view osPath);

}  // namespace vizara
