/*
 * Creates a uniquely named directory under the system's temporary path and deletes its whole tree
 * on destruction.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace vizara::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vizara-test-XXXXXX").string();
  // Replaces the Xs in pattern with the name it created.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Without owner rights its entries could not be removed; ec keeps both calls from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vizara::test
