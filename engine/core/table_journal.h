// The journal that makes every write to a table's files atomic.
//
// A table's changes (records, index pages, BLOB blocks, headers, descriptors, the
// sizes files are cut to) are first gathered as regions, written whole to the table's
// journal file (the data file's name with the extension ".jnl") with a checksum, synced
// under ForceBufferFlush, and only then written into the table files; the journal is
// emptied afterwards. A journal that is not empty belongs to a writer that died:
// whoever next opens the table or takes its write lock (the lock proves the writer
// gone) writes its regions again, which is harmless where they had reached the files
// already, and empties it (a journal is empty when its header is clear). A journal cut short by its writer's death fails its
// checksum: nothing of it had reached the table, and it is dropped.
//
// A commit over several tables writes one journal per table, each naming every table of
// the commit and one random commit id; the first table's journal is the master and is
// written last. The commit stands once the master is whole: a table's journal is redone
// only while the master holds the same id, and a master's recovery redoes the journals
// of all its tables before its own. Journals are emptied master last.
//
// The data file's header is written first, so that another process notices a change
// through the header's counter (and then looks for a journal) before it can read
// anything that the writer touched.
//
// Layout of a journal (little-endian): a 64-byte header ("VZJRNL01", commit id, body
// length, CRC-32 of the body, CRC-32 of the header's first 60 bytes at 60), then the
// body: records of a 16-byte head (file 0 data, 1 index, 2 BLOB; kind 0 bytes, 1 cut,
// 2 tables; 2 bytes zero; length; offset) and their bytes. A bytes record writes its
// bytes at the offset; a cut ends the file at the offset; the one tables record names
// the commit's tables (a 2-byte length and the name each) and holds this table's
// place among them as its offset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/buffered_file.h"

namespace vizara {

// A table's files by kind: data, index, BLOB (nullptr for one that is not open).
using TJournalFiles = std::array<TEngineFile*, 3>;

class TTableJournal {
 public:
  explicit TTableJournal(std::string fileName);
  ~TTableJournal();
  TTableJournal(const TTableJournal&) = delete;
  TTableJournal& operator=(const TTableJournal&) = delete;

  const std::string& FileName() const { return Name; }
  // A journal waits in the file (once the file is open, one read).
  bool Pending();

  // ---- A commit ----
  // Starts gathering; whatever the last commit left in memory is gone.
  void Begin();
  // Where the writes of the file of this kind go while the commit gathers.
  TWriteGatherer& Gatherer(int kind) { return Sinks[std::size_t(kind)]; }
  bool Gathered() const { return !Regions.empty(); }
  // The size of the journal gathered so far.
  int64_t GatheredBytes() const { return BufferStart + int64_t(Buffer.size()); }
  // Writes the journal whole, as the table at place self of the commit's tables.
  void Seal(uint64_t commitId, const std::vector<std::string>& tables, uint32_t self, bool sync);
  // Writes the regions into the table's files, the data header first. recovery: the
  // commit is a dead writer's, redone (its steps reach the fault hook as "recovery").
  void Apply(const TJournalFiles& files, bool sync, bool recovery = false);
  // Empties the journal file; the commit is over.
  void Clear();
  // Forgets the commit in memory and leaves the file as it is.
  void Abandon();
  // Closes the journal file.
  void Close();

  // ---- Recovery ----
  // Reads the journal in the file: True when it is whole.
  bool Load();
  uint64_t CommitId() const { return Id; }
  const std::vector<std::string>& Tables() const { return TableNames; }
  uint32_t Self() const { return SelfPlace; }

 private:
  class Sink : public TWriteGatherer {
   public:
    void Add(int64_t offset, const void* bytes, int32_t count) override;
    void Cut(int64_t size) override;
    bool Keeps() const override { return true; }
    int64_t AddKept(int64_t offset, const void* bytes, int32_t count) override;
    void ReadKept(int64_t place, void* bytes, int32_t count) override;
    TTableJournal* Owner = nullptr;
    uint8_t Kind = 0;
  };
  struct Region {
    uint8_t Kind;  // file
    uint8_t Op;
    uint32_t Length;
    int64_t Offset;
    int64_t At;  // where the bytes lie in the journal file
  };

  // Returns where the record's bytes lie in the journal file.
  int64_t AddRecord(uint8_t kind, uint8_t op, int64_t offset, const void* bytes, uint32_t length);
  // Reads gathered bytes back, from memory or from the part of the journal written.
  void ReadGathered(int64_t at, void* bytes, std::size_t count);
  void Spill();
  // Opens the journal file, making it when create is set; without create, false when
  // there is no journal to open.
  bool OpenFile(bool create = true);
  void WriteAt(int64_t offset, const void* bytes, std::size_t count);
  bool ReadAt(int64_t offset, void* bytes, std::size_t count);
  [[noreturn]] void Fail(uint16_t code) const;

  std::string Name;
  int32_t Handle = -1;
  // This object made the file, and its name is not yet known to be durable.
  bool Created = false;
  // How long the file may be: it is cut when a large journal leaves it.
  int64_t FileBytes = 0;
  std::array<Sink, 3> Sinks{};
  std::vector<Region> Regions;
  // The tail of the journal that is not in the file yet, from file offset BufferStart.
  std::vector<uint8_t> Buffer;
  int64_t BufferStart = 0;
  uint32_t BodyCrc = 0;
  uint64_t Id = 0;
  std::vector<std::string> TableNames;
  uint32_t SelfPlace = 0;
};

// One table of a commit: its journal, its files and its name in the commit.
struct TJournalTarget {
  TTableJournal* Journal = nullptr;
  TJournalFiles Files{};
  std::string Table;
};

// Writes one gathered commit: seals every journal (the master, the first target,
// last), applies each table, and empties the journals (the master last). A failure
// leaves the journals as they are, for the next writer to redo or drop.
void CommitJournals(const std::vector<TJournalTarget>& targets, bool sync);

// A table of a dead writer's commit, locked for writing and with its files open for as
// long as the object lives.
class TJournalPeer {
 public:
  virtual ~TJournalPeer() = default;
  virtual TTableJournal& Journal() = 0;
  virtual TJournalFiles Files() = 0;
};

// What a recovery needs of the tables of a commit besides its own.
class TJournalPeers {
 public:
  virtual ~TJournalPeers() = default;
  virtual std::string JournalName(const std::string& table) = 0;
  virtual std::unique_ptr<TJournalPeer> Acquire(const std::string& table) = 0;
};

// Finishes or drops the journal that a dead writer left for this table, whose write
// lock the caller holds. True when a commit was redone.
bool RecoverJournal(TTableJournal& journal, const TJournalFiles& files, TJournalPeers& peers);

// Tests: called at the named points of a commit ("journal" once every journal is
// written, "file" between two files of a table, "table" between two tables, "applied"
// before the journals are emptied) and of a recovery ("recovery" between two files of
// a dead writer's table redone); a test may end the process there. Empty: no faults.
void SetTableJournalFault(std::function<void(std::string_view step)> fault);

}  // namespace vizara
