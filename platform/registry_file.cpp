/*
 * Looks up one value of an INI file: RegistryFileName picks the file, ReadRegistryString loads it
 * whole, FindIniValue scans the text, and ReadRegistryFolder accepts the result only if it names a
 * usable folder. Nothing is cached, so each lookup reads the file again and sees later edits. A
 * failed lookup comes back as nullopt, without a reason.
 */
#include "platform/registry_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/locale.h"

namespace vizara {
namespace {

std::string_view Trim(std::string_view text) {
  // The '\r' lets files with CRLF line ends read like others, since lines are split at '\n' alone.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Only a to z are folded, whatever the locale; the bytes of other UTF-8 letters must match
    // exactly.
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool IsRegularFile(const std::string& name) {
  struct stat st{};
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string RegistryFileName(std::string_view systemFile) {
  const std::string explicitFile = Variable(kRegistryFileVariable.data());
  // Returned without a check that it exists: a wrong path here makes lookups find nothing instead
  // of falling back to another file.
  if (!explicitFile.empty()) return explicitFile;
  std::string configHome = Variable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (configHome.empty() || configHome.front() != '/') {
    const std::string home = Variable("HOME");
    configHome = home.empty() ? std::string() : home + "/.config";
  }
  if (!configHome.empty()) {
    const std::string userFile = configHome + "/" + std::string(kUserRegistryFile);
    if (IsRegularFile(userFile)) return userFile;
  }
  return std::string(systemFile);
}

std::optional<std::string> FindIniValue(std::string_view text, std::string_view key,
                                        std::string_view name) {
  bool inKey = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // The last line may lack a '\n'; end + 1 would then wrap to 0 and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // A header without ']' still closes the section before it, so the lines after it belong to
      // no key.
      inKey = close != std::string_view::npos &&
              SameIgnoringCase(Trim(line.substr(1, close - 1)), key);
      continue;
    }
    if (!inKey) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!SameIgnoringCase(Trim(line.substr(0, equals)), name)) continue;
    const std::string_view value = Trim(line.substr(equals + 1));
    // An empty value ends the search, so a later duplicate is not used, and ReadRegistryFolder can
    // read front() of what it gets.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> ReadRegistryString(const std::string& fileName, std::string_view key,
                                              std::string_view name) {
  if (fileName.empty() || !IsRegularFile(fileName)) return std::nullopt;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One byte over the limit tells a file of 1048576 bytes, which is accepted, from a longer one.
  text.resize(kMaxRegistryFileSize + 1);
  in.read(text.data(), std::streamsize(text.size()));
  const std::size_t got = std::size_t(in.gcount());
  if (got > kMaxRegistryFileSize) return std::nullopt;
  text.resize(got);
  return FindIniValue(text, key, name);
}

std::optional<std::string> ReadRegistryFolder(const std::string& fileName, std::string_view key,
                                              std::string_view name) {
  const std::optional<std::string> value = ReadRegistryString(fileName, key, name);
  if (!value || value->front() != '/') return std::nullopt;
  struct stat st{};
  // Checked before the conversion, because the system knows the folder by the bytes as written.
  if (stat(value->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::string folder;
  if (!UTF8ToAnsi(*value, folder)) return std::nullopt;
  return folder;
}

std::optional<std::string> ReadRegistryFolder(std::string_view key, std::string_view name) {
  return ReadRegistryFolder(RegistryFileName(), key, name);
}

}  // namespace vizara
