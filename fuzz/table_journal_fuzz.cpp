// Reads arbitrary bytes as a table's journal ("T.jnl") left by a dead writer and
// recovers it, the way the next process to open the table does. Engine errors are the
// expected outcome of a journal whose regions name files or places that cannot be
// written. Anything else is a finding: a crash, a sanitizer report, an exception of
// another kind, or a journal that is still waiting afterwards.
//
// The table's three files are made afresh for each input in a folder of the process's
// own; every table that a journal names is that one table.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/core/engine_error.h"
#include "engine/core/engine_file.h"
#include "engine/core/file_registry.h"
#include "engine/core/table_journal.h"

namespace {

using namespace vizara;

const std::string& Folder() {
  static const std::string folder = [] {
    const auto path = std::filesystem::temp_directory_path() /
                      ("vizara-journal-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path.string() + "/";
  }();
  return folder;
}

void WriteFile(const std::string& name, const uint8_t* data, std::size_t size) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

class OneTable : public TJournalPeers {
 public:
  explicit OneTable(const TJournalFiles& files) : Files_(files) {}
  std::string JournalName(const std::string&) override { return Folder() + "T.jnl"; }
  std::unique_ptr<TJournalPeer> Acquire(const std::string&) override {
    return std::make_unique<Peer>(Files_);
  }

 private:
  struct Peer : TJournalPeer {
    explicit Peer(const TJournalFiles& files) : F(files), J(Folder() + "T.jnl") {}
    TTableJournal& Journal() override { return J; }
    TJournalFiles Files() override { return F; }
    TJournalFiles F;
    TTableJournal J;
  };
  TJournalFiles Files_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& folder = Folder();
  const uint8_t empty[512] = {};
  const char* extensions[3] = {".dat", ".idx", ".blb"};
  TFileRegistry registry;
  std::array<std::unique_ptr<TEngineFile>, 3> files;
  for (int kind = 0; kind < 3; ++kind) {
    const std::string name = folder + "T" + extensions[kind];
    WriteFile(name, empty, sizeof(empty));
    files[std::size_t(kind)] = std::make_unique<TEngineFile>(&registry);
    files[std::size_t(kind)]->FileName = name;
    files[std::size_t(kind)]->Open();
  }
  WriteFile(folder + "T.jnl", data, size);
  const TJournalFiles open{files[0].get(), files[1].get(), files[2].get()};
  OneTable peers(open);
  TTableJournal journal(folder + "T.jnl");
  try {
    RecoverJournal(journal, open, peers);
    if (journal.Pending()) std::abort();
  } catch (const EVIZARAEngineError&) {
  }
  journal.Close();
  for (auto& file : files) file->Close();
  return 0;
}
