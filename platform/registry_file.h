// The read-only stand-in for the machine registry: values kept in a small INI file,
//
//   [HKEY_LOCAL_MACHINE\Software\Tessaly\Installation]
//   InstallationPath=/srv/tessaly1
//
// at $TESSALY_REGISTRY when that is set, else at tessaly/registry.ini under
// $XDG_CONFIG_HOME (~/.config when unset) when that file exists, else at
// /etc/tessaly/registry.ini. The file is never created or written.
//
// Form: one "[key]" line opens a section, "name=value" lines follow; blanks around
// key, name and value are dropped; empty lines and lines starting with ";" or "#" are
// skipped. Keys and names compare without regard to ASCII case, as the registry's do;
// the first matching value counts. A missing file, section or value and an empty
// value all read as not found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vizara {

inline constexpr std::string_view kRegistryFileVariable = "TESSALY_REGISTRY";
inline constexpr std::string_view kUserRegistryFile = "tessaly/registry.ini";
inline constexpr std::string_view kSystemRegistryFile = "/etc/tessaly/registry.ini";
// Longer files are not registry files of ours and read as missing.
inline constexpr std::size_t kMaxRegistryFileSize = 1 << 20;

// The file that values are read from ("" when none can be named).
std::string RegistryFileName(std::string_view systemFile = kSystemRegistryFile);
// The value in INI text, as written (UTF-8).
std::optional<std::string> FindIniValue(std::string_view text, std::string_view key,
                                        std::string_view name);
// The value in the file, as written (UTF-8).
std::optional<std::string> ReadRegistryString(const std::string& fileName, std::string_view key,
                                              std::string_view name);
// A value that names a folder, as engine text; not found unless it is an absolute path
// of an existing folder that has a Windows-1252 form.
std::optional<std::string> ReadRegistryFolder(const std::string& fileName, std::string_view key,
                                              std::string_view name);
std::optional<std::string> ReadRegistryFolder(std::string_view key, std::string_view name);

}  // namespace vizara
