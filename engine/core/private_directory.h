// Where a session's temporary tables go and how they are named.
//
// A session without a private directory of its own uses the per-user folder of the
// system's temporary folder, which is created with mode 0700 and refused when it is
// a link, another user's folder or open to group or others. Temporary names are made
// under the process's claim of the per-user folder (platform/private_folder.h), so no
// two living processes ever make the same name, and the first claim in a process
// sweeps away what killed processes left there.
#pragma once

#include <string>
#include <string_view>

namespace vizara {

// The per-user folder, ready for use, with a trailing delimiter. Raises 11013 naming
// the folder when it is refused or cannot be made.
std::string PreparedUserPrivateDirectory();

// True for the per-user folder, however its delimiters are written.
bool IsUserPrivateDirectory(std::string_view folder);

// The first part of a new temporary name in the folder: "vz", the process's token and
// "_". A claimable folder is claimed (and swept the first time); any other folder gets
// the token of the claim the process holds there, or without one the process id. Only
// the per-user folder is claimed for the process's life: a folder of the application's
// choosing has a lock file only while a rewrite's work table lies there.
std::string TempTableNamePrefix(std::string_view folder, bool claimable);

// A number no other temporary name of this process has taken.
uint32_t NextTempTableNumber();

}  // namespace vizara
