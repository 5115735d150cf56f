// Reads arbitrary bytes as the log of a file swap ("T.swl") that a killed process
// left, and settles it the way the next open of the table does. Engine errors are the
// expected outcome of a log that asks for renames that cannot be made. Anything else
// is a finding: a crash, a sanitizer report, or an exception of another kind.
//
// Each input starts from the same folder of the process's own: the table's three
// files and a few scratch files a log may name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "engine/core/table_file_swap.h"

namespace {

using namespace vizara;

TStandaloneEngine& FuzzEngine() {
  static TStandaloneEngine* engine = [] {
    auto* e = new TStandaloneEngine();
    (*e)->Startup("vizara.lck");
    return e;
  }();
  return *engine;
}

const std::string& Folder() {
  static const std::string folder = [] {
    const auto path = std::filesystem::temp_directory_path() /
                      ("vizara-swap-fuzz-" + std::to_string(getpid()));
    return path.string() + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzEngine();
  const std::string& folder = Folder();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  for (const char* name : {"T.dat", "T.idx", "T.blb", "vz1_0.dat.swp", "vz1_1.idx.swp"})
    std::ofstream(folder + name) << name;
  {
    std::ofstream log(folder + "T.swl", std::ios::binary);
    log.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  TFileRegistry registry;
  try {
    RecoverTableFileSwap(registry, false, folder, "T", "Fuzz");
  } catch (const EVIZARAEngineError&) {
  }
  return 0;
}
