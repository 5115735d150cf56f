// Verify and repair of a closed table: the files check themselves, the compression
// levels of BLOB fields are held against their stored BLOBs, then one pass over the
// record slots checks RecordIDs, hashes, BLOB chains, keys and words together, then
// the index trees, a rebuild where anything failed, and last the header's counters.
// Every fault is one log line; a repair mends it as it goes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_file.h"
#include "engine/core/data_types.h"
#include "engine/core/definitions_stamp.h"
#include "engine/core/engine_error.h"
#include "engine/core/blob_file.h"
#include "engine/core/error_codes.h"
#include "engine/core/index_file.h"
#include "engine/core/index_format.h"
#include "engine/core/keys.h"
#include "engine/core/local_clock.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/index_keys.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/repair_clock.h"
#include "platform/byte_codec.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace vizara {

namespace {

std::mutex ClockLock;
std::function<double()>& ClockRoutine() {
  static std::function<double()> routine;
  return routine;
}

// Days since 1 March of year 0 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string Cut(std::string text) {
  if (text.size() > 255) text.resize(255);
  return text;
}

constexpr const char* kFixed = ", error fixed";

}  // namespace

void SetRepairClock(std::function<double()> clock) {
  std::lock_guard<std::mutex> guard(ClockLock);
  ClockRoutine() = std::move(clock);
}

std::string RepairTimeText() {
  double now = 0.0;
  {
    std::lock_guard<std::mutex> guard(ClockLock);
    now = ClockRoutine() ? ClockRoutine()() : LocalNow();
  }
  // Day 0 of the engine's values is 30 December 1899, 25,569 days before 1970.
  const double whole = std::floor(now);
  int64_t seconds = std::llround((now - whole) * 86400.0);
  int64_t days = int64_t(whole) - 25569;
  if (seconds >= 86400) {
    seconds -= 86400;
    ++days;
  }
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char text[128];  // room for six 64-bit fields, though a date never needs it
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", (long long)y,
                (long long)m, (long long)d, (long long)(seconds / 3600),
                (long long)(seconds / 60 % 60), (long long)(seconds % 60));
  return text;
}

// ---------------------------------------------------------------------------------
// Helpers of the run

bool TDataCursor::FindRecordID(int32_t id, int32_t& position) const {
  const std::vector<int32_t>& ids = *RepairRecordIDs;
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  position = int32_t(at - ids.begin());
  return at != ids.end() && *at == id;
}

void TDataCursor::VerifyRepairFiles(bool verifyOnly, bool& dataOk, bool& indexOk, bool& blobOk) {
  Table->VerifyRepairFiles(this, verifyOnly, dataOk, indexOk, blobOk);
}

void TDataCursor::EmptyIndexFile() { Table->EmptyIndexFile(); }

namespace {

// The table's files (data, index, BLOB) by their extensions, each with the extension
// of the backup a writing repair keeps of it.
struct TRepairFile {
  const std::string& Extension;
  const std::string& BackupExtension;
};

std::array<TRepairFile, 3> RepairFiles(const TDataEngine& engine) {
  return {TRepairFile{engine.TableDataExtension, engine.TableDataBackupExtension},
          TRepairFile{engine.TableIndexExtension, engine.TableIndexBackupExtension},
          TRepairFile{engine.TableBlobExtension, engine.TableBlobBackupExtension}};
}

}  // namespace

bool TDataCursor::BackupFilesBeforeRepair() {
  TDataEngine* engine = DataEngine();
  if (engine == nullptr) return false;
  const std::string base = Directory->Path + TDataDirectory::BareTableName(TableName);
  TEngineFile* const open[] = {Table->DataFile.get(), Table->IndexFile.get(),
                               Table->BlobFile.get()};
  const std::array<TRepairFile, 3> files = RepairFiles(*engine);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string backupName = base + files[i].BackupExtension;
    // The table holds its files exclusively: an open one is copied through its own
    // handle, before the run has changed a byte of it.
    if (open[i] != nullptr && open[i]->Opened) {
      open[i]->CopyToCompressedFile(backupName, 0, nullptr, nullptr, 0);
      continue;
    }
    TEngineFile file(&engine->Files());
    file.InMemory = Directory->IsMemory();
    file.FileName = base + files[i].Extension;
    file.ReadOnly = true;
    if (!file.Exists()) continue;
    file.Open();
    try {
      file.CopyToCompressedFile(backupName, 0, nullptr, nullptr, 0);
    } catch (...) {
      try {
        file.Close();
      } catch (...) {
      }
      throw;
    }
    file.Close();
  }
  return true;
}

void TDataCursor::RestoreFilesAfterFailedRepair() noexcept {
  TDataEngine* engine = DataEngine();
  if (engine == nullptr) return;
  try {
    if (Active) CloseCursor(false);
  } catch (...) {
  }
  // A table whose files are still held (the close failed) is not written under them.
  if (Active) return;
  const std::string base = Directory->Path + TDataDirectory::BareTableName(TableName);
  for (const TRepairFile& repairFile : RepairFiles(*engine)) {
    try {
      TEngineFile backup(&engine->Files());
      backup.InMemory = Directory->IsMemory();
      backup.FileName = base + repairFile.BackupExtension;
      if (!backup.Exists()) continue;
      TEngineFile file(&engine->Files());
      file.InMemory = Directory->IsMemory();
      file.FileName = base + repairFile.Extension;
      file.Exclusive = true;
      file.Open();
      try {
        file.CopyFromCompressedFile(backup.FileName, nullptr, nullptr, 0);
      } catch (...) {
        file.Close();
        throw;
      }
      file.Close();
    } catch (...) {
      // The backup stays beside the table, for whoever puts it back by hand.
    }
  }
}

namespace {

std::string SlotText(int32_t recordNumber, int32_t recordID) {
  return " for physical record # " + std::to_string(recordNumber) + " (logical record ID of " +
         std::to_string(recordID) + ")";
}

// Reports p under the progress-step rule; True when it was reported.
void StepIf(TDataCursor& c, const std::string& step, int32_t p, int32_t& last) {
  const uint16_t stepSize = c.GetProgressStep();
  if (uint16_t(p) >= uint16_t(uint16_t(last) + stepSize)) {
    c.DoStepProgress(step, int16_t(p));
    last = p;
  }
}

void StepEnd(TDataCursor& c, const std::string& step, int32_t& last) {
  if (last != 100) {
    c.DoStepProgress(step, 100);
    last = 100;
  }
}

// The selected index read the way navigation reads it: down the first entries to
// the first leaf, then along the leaves' next links. The tree check descends through
// the inner pages only, so a broken link between leaves (and every entry behind it)
// would otherwise pass. Each leaf must name the one before it, hold keys in order
// that point into the data file, and the walk must meet exactly `expected` entries
// (a negative count: any number, returned through `met`).
bool WalkLeaves(TDataCursor& c, int32_t slot, int64_t expected, int64_t& met) {
  met = 0;
  const int32_t last = c.GetLastPage();
  const int32_t records = c.GetPhysicalRecordCount();
  const uint16_t length = c.GetKeyLength();
  auto fetch = [&](int32_t n, TPinnedPage& pinned) {
    if (n < 1 || n > last) return false;
    TPage* raw = nullptr;
    try {
      if (!c.FetchPage(slot, n, raw) || raw == nullptr) return false;
    } catch (const EVIZARAEngineError&) {
      return false;
    }
    pinned = TPinnedPage(&c, raw, TPinUse::Read);
    return true;
  };
  int32_t n = c.GetRootPage(slot);
  if (n == 0) return expected <= 0;
  for (int depth = 0;; ++depth) {
    TPinnedPage page;
    if (depth > kMaxIndexDepth || !fetch(n, page)) return false;
    if (IsLeafPageType(page->GetPageType())) break;
    if (!IsInnerPageType(page->GetPageType()) || page->GetKeyCount() < 1) return false;
    n = page->GetEntryPointer(1);
  }
  std::vector<uint8_t> previous;
  int32_t prior = 0;
  // A chain longer than the file has pages runs in a circle.
  for (int32_t steps = 0; n != 0; ++steps) {
    TPinnedPage page;
    if (steps > last || !fetch(n, page)) return false;
    if (!IsLeafPageType(page->GetPageType()) || page->GetPriorPage() != prior) return false;
    for (int32_t i = 1; i <= page->GetKeyCount(); ++i) {
      const int32_t record = page->GetEntryPointer(i);
      if (record < 1 || record > records) return false;
      const uint8_t* key = page->GetEntryKey(i);
      if (!previous.empty() && c.CompareKeys(previous.data(), key, length) > 0) return false;
      previous.assign(key, key + length);
      ++met;
    }
    prior = n;
    n = page->GetNextPage();
  }
  return expected < 0 || met == expected;
}

// The file of a table that a failed open left behind cut inside its header or
// descriptors (its name, and a line that says what went with those bytes); no name
// when no file is cut so. A cut
// there takes what a repair rebuilds from (the fields' or the indexes' definitions,
// the BLOB file's block layout), so nothing can be mended.
std::pair<std::string, std::string> LostHeader(TDataCursor& c, const std::string& base) {
  TDataEngine* engine = DataEngine();
  if (engine == nullptr) return {};
  struct Part {
    const std::string& Extension;
    const char* Lost;
  };
  const auto damagedHeader = [](TEngineFile& file, const char* lost) {
    file.Close();
    const std::string name = ExtractFileName(file.FileName);
    return std::pair<std::string, std::string>{
        name, "The header of " + name + " is damaged: " + lost + ", error cannot be fixed"};
  };
  const Part parts[] = {
      {engine->TableDataExtension, "the definitions of the fields are lost"},
      {engine->TableIndexExtension, "the definitions of the indexes are lost"},
      {engine->TableBlobExtension, "the layout of the BLOB blocks is lost"}};
  // An enciphered table's index header can be read deciphered by the open alone.
  bool plainIndexHeader = false;
  for (const Part& part : parts) {
    TEngineFile file(&engine->Files());
    file.InMemory = c.Directory->IsMemory();
    file.FileName = base + part.Extension;
    file.ReadOnly = true;
    if (!file.Exists()) continue;
    int64_t size = 0;
    int64_t needed = 0;
    try {
      file.Open();
      size = file.GetSize();
      if (&part == &parts[0]) {
        needed = int64_t(data_header::kSize);
        if (size >= needed) {
          uint8_t header[data_header::kSize];
          file.Seek(kSeekFromStart, 0);
          file.Read(header, int32_t(sizeof header));
          needed = DataFileHeaderSize(
              std::min<uint16_t>(GetU16(header + data_header::kFieldCount), kMaxFieldCount));
          // Values of the data header that the open needs before a repair could look at
          // them, and that nothing else records: the index page size, and whether the
          // table is enciphered (a flag that is neither leaves the key unknown).
          const int32_t pageSize = GetI32(header + data_header::kIndexPageSize);
          plainIndexHeader = header[data_header::kEncrypted] == 0;
          const char* lost = nullptr;
          if (pageSize <= kIndexPageHeaderSize || pageSize > kMaxIndexPageSize) {
            lost = "the index page size is lost";
          } else if (header[data_header::kEncrypted] > 1) {
            lost = "whether the table is encrypted is lost";
          }
          if (lost != nullptr) return damagedHeader(file, lost);
        }
      } else if (&part == &parts[1]) {
        needed = kIndexPagesOffset;
        // The number of secondary indexes says which descriptors hold definitions: the
        // open refuses one above the limit, and nothing else records it.
        if (plainIndexHeader && size >= kIndexHeaderSize) {
          uint8_t header[kIndexHeaderSize];
          file.Seek(kSeekFromStart, 0);
          file.Read(header, int32_t(sizeof header));
          if (header[index_header::kSecondaryCount] > kMaxSecondaryIndexes) {
            return damagedHeader(file, "the number of indexes is lost");
          }
        }
      } else {
        needed = kBlobHeaderSize;
      }
      file.Close();
    } catch (const EVIZARAEngineError&) {
      try {
        file.Close();
      } catch (...) {
      }
      continue;
    }
    if (size < needed) {
      const std::string name = ExtractFileName(file.FileName);
      return {name, "The file " + name + " ends at byte " + std::to_string(size) +
                        ", inside its header and descriptors of " + std::to_string(needed) +
                        " bytes: " + part.Lost + ", error cannot be fixed"};
    }
  }
  return {};
}

// Settles the compression level of every BLOB field that has one against the field's
// stored BLOBs; True when each agrees. The level alone tells reads whether to
// decompress, and nothing in the header tells a damaged level from the one the BLOBs
// were written at. The BLOBs do: when none of a field's stored values decompresses
// they were stored raw, and a repair sets the level to 0, which keeps each of them
// readable as written. When some do, the level is right and the values that do not
// go to `undecompressed` (physical record, field number): the record pass deals with
// them once it knows whether their chains are sound. Runs before that pass, which
// reads the words of memos through the levels settled here.
bool SettleBlobCompression(TDataCursor& c, bool verifyOnly,
                           std::set<std::pair<int32_t, int32_t>>& undecompressed) {
  std::vector<int32_t> fields;
  for (int32_t p = 1; p <= c.GetTableFieldCount(); ++p) {
    const FieldDescriptor* field = c.Table->GetFieldDef(p);
    if (field->DataType == kTypeBlob && field->Compression != 0) fields.push_back(p);
  }
  if (fields.empty()) return true;
  struct Outcome {
    int32_t Decompressed = 0;
    std::vector<int32_t> Failed;  // physical records
  };
  std::vector<Outcome> outcomes(fields.size());
  for (int32_t k = 1; k <= c.GetPhysicalRecordCount(); ++k) {
    TRecord* record = nullptr;
    try {
      c.GetRecordBuffer(k, true, 1, record, true);
      const bool live =
          record != nullptr && TDataCursor::GetRecordState(*record) != kRecordStateDeleted;
      for (std::size_t i = 0; live && i < fields.size(); ++i) {
        const FieldDescriptor& field = *c.Table->GetFieldDef(fields[i]);
        uint8_t value[4]{};
        bool isNull = true;
        c.ReadFieldValue(field, *record, value, isNull);
        const int32_t block = GetI32(value);
        if (isNull || block <= 0 || block > c.GetLastBlobBlock()) continue;
        TBlobBuffer probe(&c);
        probe.Field = field;
        probe.FirstBlock = block;
        probe.BlobStamp = c.GetBlobStamp(field.FieldNumber, *record, true);
        try {
          bool stale = false;
          c.ReadBlobChain(probe, stale);
          // An empty value is never compressed and says nothing about the level.
          if (!stale && probe.Size > 0) ++outcomes[i].Decompressed;
        } catch (const EVIZARAEngineError& error) {
          if (error.ErrorCode == VIZARA_UNCOMPRESS) {
            outcomes[i].Failed.push_back(k);
          }
        }
      }
    } catch (const std::exception&) {
      // A record that cannot be read is the record pass's to report.
    }
    if (record != nullptr) c.ReleaseRecordBuffer(record);
  }
  bool sound = true;
  bool settled = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Outcome& outcome = outcomes[i];
    if (outcome.Failed.empty()) continue;
    FieldDescriptor& field = *c.Table->GetFieldDef(fields[i]);
    if (outcome.Decompressed == 0) {
      sound = false;
      c.DoLogMessage(Cut("Invalid compression level for field " + field.Name +
                         " in table header (its BLOBs are not compressed)" +
                         (verifyOnly ? "" : kFixed)));
      if (!verifyOnly) {
        field.Compression = 0;
        settled = true;
      }
      continue;
    }
    for (const int32_t k : outcome.Failed) undecompressed.emplace(k, fields[i]);
  }
  if (settled) {
    c.Table->DataFile->DescriptorsChanged = true;
    c.Table->DataFile->DescriptorStamp = NextDefinitionsStamp();
    c.CopyTableFieldDefs();
  }
  return sound;
}

// Whether the BLOB a repair has just mended the chain of still reads. A compressed
// value cut short holds only the start of its stream, which does not decompress.
bool BlobDecompresses(TDataCursor& c, const FieldDescriptor& field, int32_t block,
                      int32_t stamp) {
  TBlobBuffer probe(&c);
  probe.Field = field;
  probe.FirstBlock = block;
  probe.BlobStamp = stamp;
  try {
    bool stale = false;
    c.ReadBlobChain(probe, stale);
  } catch (const EVIZARAEngineError& error) {
    if (error.ErrorCode == VIZARA_UNCOMPRESS) return false;
    throw;
  }
  return true;
}

}  // namespace

bool TDataCursor::VerifyBlobChain(bool verifyOnly, int32_t& block, int32_t stamp,
                                  int32_t recordNumber, int32_t recordID, bool adoptStamps) {
  const std::string where = SlotText(recordNumber, recordID) + (verifyOnly ? "" : kFixed);
  auto fault = [&](const char* text) { DoLogMessage(Cut(text + where)); };
  TBlock* first = nullptr;
  if (!GetBlobBlock(block, 1, first) && first == nullptr) {
    fault("Invalid BLOB offset in BLOB file");
    if (!verifyOnly) block = 0;
    return false;
  }
  bool result = true;
  TBlock* current = first;
  std::vector<TBlock*> held{first};
  // A block already in another record's chain is that chain's: this one stops before
  // it (two chains over one block would overwrite each other's data).
  const int32_t chain = ++RepairChainCount;
  auto claimed = [&](int32_t n) {
    if (n < 0 || std::size_t(n) >= RepairBlobClaims.size()) return false;
    const int32_t owner = RepairBlobClaims[std::size_t(n)];
    return owner != 0 && owner != chain;
  };
  // A block this walk has already passed (the current one is claimed only when the
  // walk leaves it): a pointer back to it closes a loop, which would count the loop's
  // blocks twice and leave a length the cut chain cannot give.
  auto passed = [&](int32_t n) {
    return n >= 0 && std::size_t(n) < RepairBlobClaims.size() &&
           RepairBlobClaims[std::size_t(n)] == chain;
  };
  auto claim = [&](int32_t n) {
    if (n >= 0 && std::size_t(n) < RepairBlobClaims.size()) RepairBlobClaims[std::size_t(n)] = chain;
  };
  auto releaseAll = [&] {
    for (TBlock* b : held) ReleaseBlobBlock(b);
    held.clear();
  };
  try {
    if (claimed(first->BufferNumber)) {
      fault("Cross-linked BLOB block in BLOB file");
      if (!verifyOnly) block = 0;
      releaseAll();
      return false;
    }
    if (first->GetBlobID() != stamp) {
      if (adoptStamps) {
        first->SetBlobID(stamp);
      } else {
        fault("Invalid BLOB offset in BLOB file");
        if (!verifyOnly) block = 0;
        releaseAll();
        return false;
      }
    }
    const int32_t total = first->GetBlobSize();
    int32_t sum = 0;
    if (!verifyOnly) first->SetPriorBlock(0);
    if (total <= 0) {
      fault("BLOB size mismatch in BLOB file");
      if (!verifyOnly) block = 0;
      releaseAll();
      return false;
    }
    const int32_t payload = GetBlobPayloadSize();
    // A chain holds at most every block of the file; a longer walk is a loop.
    int32_t steps = GetLastBlobBlock();
    while (current->GetNextBlock() != 0) {
      const int32_t expected = std::min(payload, total - sum);
      if (uint16_t(expected) != uint16_t(current->GetUsedBytes())) {
        fault("Invalid block size in BLOB file");
        result = false;
        if (!verifyOnly) current->SetNextBlock(0);
        break;
      }
      const int32_t next = current->GetNextBlock();
      if (next > GetLastBlobBlock() || next < 0) {
        fault("Invalid intra-block pointer in BLOB file");
        result = false;
        if (!verifyOnly) current->SetNextBlock(0);
        break;
      }
      if (claimed(next)) {
        fault("Cross-linked BLOB block in BLOB file");
        result = false;
        if (!verifyOnly) current->SetNextBlock(0);
        break;
      }
      if (next == current->BufferNumber || passed(next) || --steps < 0) {
        fault("Recursive intra-block pointer in BLOB file");
        result = false;
        if (!verifyOnly) current->SetNextBlock(0);
        break;
      }
      TBlock* following = nullptr;
      GetBlobBlock(next, GetBlobBlockCount(total - sum), following);
      if (following == nullptr) {
        fault("Invalid intra-block pointer in BLOB file");
        result = false;
        if (!verifyOnly) current->SetNextBlock(0);
        break;
      }
      if (following->GetBlobID() != stamp) {
        if (adoptStamps) {
          following->SetBlobID(stamp);
        } else {
          ReleaseBlobBlock(following);
          fault("Invalid intra-block pointer in BLOB file");
          result = false;
          if (!verifyOnly) current->SetNextBlock(0);
          break;
        }
      }
      sum += current->GetUsedBytes();
      claim(current->BufferNumber);
      if (!verifyOnly) following->SetPriorBlock(current->BufferNumber);
      if (current != first) {
        ReleaseBlobBlock(current);
        held.erase(std::find(held.begin(), held.end(), current));
      }
      current = following;
      held.push_back(current);
    }
    // The block the walk ended at may claim more bytes than a block holds (the
    // test above only looks at blocks that have a next one): reading it would run
    // past the block. A repair keeps what the BLOB's length still allows of it.
    if (int32_t(current->GetUsedBytes()) > payload) {
      if (result) fault("Invalid block size in BLOB file");
      result = false;
      if (!verifyOnly) {
        current->SetUsedBytes(uint16_t(std::clamp(total - sum, 0, payload)));
        current->Changed = true;
      }
    }
    sum += current->GetUsedBytes();
    for (TBlock* b : held) claim(b->BufferNumber);
    if (sum != total) {
      fault("BLOB size mismatch in BLOB file");
      result = false;
      // A chain that holds no byte any more leaves no BLOB, as a size of 0 does above.
      if (!verifyOnly) {
        if (sum > 0) {
          first->SetBlobSize(sum);
        } else {
          block = 0;
        }
      }
    }
  } catch (...) {
    releaseAll();
    throw;
  }
  releaseAll();
  return result;
}

// ---------------------------------------------------------------------------------
// The run

bool TDataCursor::RepairTable(bool verifyOnly, bool adoptStamps, bool remoteStepProgress,
                              bool remoteLog, bool forceRebuild) {
  CommitBeforeChange();
  RequireClosed();
  RequireExclusive();
  if (!verifyOnly) RequireWritable();
  if (RemoteSession) {
    uint8_t result = 0;
    RemoteRequest(
        REQUEST_REPAIRTABLE, false,
        [&] {
          AddRequestText(TableName);
          AddRequestByte(verifyOnly ? 1 : 0);
          AddRequestByte(adoptStamps ? 1 : 0);
          AddRequestByte(remoteStepProgress ? 1 : 0);
          AddRequestByte(remoteLog ? 1 : 0);
          AddRequestByte(forceRebuild ? 1 : 0);
        },
        [&] {
          if (ReadReplyItem(&result, 1) != 1) RaiseCursorError(VIZARA_UNCOMPRESS);
        });
    return result != 0;
  }

  // Closing clears the callbacks; the caller's stay bound after the run.
  const TCursorCallback<TCursorStepProgressCallback> keptStep = StepProgressCallback;
  const TCursorCallback<TCursorLogMessageCallback> keptLog = LogMessageCallback;
  struct EndOfRun {
    TDataCursor& C;
    const TCursorCallback<TCursorStepProgressCallback>& Step;
    const TCursorCallback<TCursorLogMessageCallback>& Log;
    ~EndOfRun() {
      try {
        if (C.Active) C.CloseCursor(true);
      } catch (...) {
      }
      C.RepairOpen = false;
      C.StepProgressCallback = Step;
      C.LogMessageCallback = Log;
    }
  } endOfRun{*this, keptStep, keptLog};

  RepairOpen = true;
  try {
    OpenCursor();
  } catch (const EVIZARAEngineError&) {
    const std::string base = Directory->Path + TDataDirectory::BareTableName(TableName);
    const auto [file, lost] = LostHeader(*this, base);
    if (file.empty()) throw;
    // The error names the file rather than the table; the log line says what is gone.
    LogMessageCallback = keptLog;
    DoLogMessage(Cut(lost));
    ErrorContext context;
    context.Database = GetDatabaseDisplayName();
    context.Table = file;
    RaiseError(VIZARA_HEADERCORRUPT, context);
  }
  // A locale this system lacks is nothing a run can mend; it is refused before a byte
  // is written (the keys of its strings would be rebuilt in another order).
  Table->CheckRepairLocale();
  // A writing run keeps the table as it found it beside it, in the engine's backup
  // form and names, so that a repair that removes more than it should can be undone.
  // Only once the table is held exclusively: a run refused at the open must leave
  // the backup of an earlier optimize or alter as it was.
  const bool backedUp = !verifyOnly && BackupFilesBeforeRepair();
  // From here a writing run that fails (a header it cannot mend, a file it cannot
  // write) puts the table back as the backup holds it. Declared after endOfRun, it
  // runs first, closing the cursor itself.
  struct TUndoOnFailure {
    TDataCursor& C;
    bool Armed;
    ~TUndoOnFailure() {
      if (Armed) C.RestoreFilesAfterFailedRepair();
    }
  } undo{*this, backedUp};

  const std::string fixed = verifyOnly ? "" : kFixed;
  const std::string headersStep = verifyOnly ? "Verifying headers" : "Repairing headers";
  const std::string recordStep = verifyOnly ? "Verifying record, index, and BLOB data"
                                            : "Repairing record, index, and BLOB data";
  const std::string treeStep = verifyOnly ? "Verifying index data" : "Repairing index data";
  const std::string rebuildStep = forceRebuild ? "Rebuilding indexes" : "Repairing indexes";
  auto log = [&](const std::string& text) { DoLogMessage(Cut(text)); };

  log((verifyOnly ? "Verification of table " : "Repair of table ") + TableName + " started at " +
      RepairTimeText());
  DoStepProgress(headersStep, 0);

  bool dataOk = true, indexOk = true, blobOk = true;
  VerifyRepairFiles(verifyOnly, dataOk, indexOk, blobOk);
  // The run reads the records through the descriptors as the data file's checks left
  // them (offsets, sizes, names mended), not through the copies the open took: a
  // checksum computed over a damaged offset would be stored as the record's own. That
  // holds with no fault reported too: the open of a run takes the stored sizes as the
  // file has them, and the checks derive them from the types afresh, as every other
  // open does, without calling a damaged stored size a fault.
  if (!verifyOnly) {
    CopyTableFieldDefs();
    RecordSize = Table->GetRecordSize();
  }
  bool result = dataOk && indexOk && blobOk;
  bool indexOK = indexOk;

  try {
    LoadTextIndexParams();
    TextParamsLoaded = true;
  } catch (const std::exception&) {
    log("Invalid or corrupt text indexing parameters in index" + fixed);
    result = false;
    if (!verifyOnly) {
      TLocaleStringList defaults;
      defaults.SetLocaleID(LocaleID);
      defaults.SetDuplicates(TDuplicates::dupIgnore);
      defaults.SetSorted(true);
      TCharSet space{};
      TCharSet include{};
      if (TDataEngine* engine = DataEngine()) engine->GetTextIndexDefaults(defaults, space, include);
      SetTextIndexParams(&defaults, space, include);
      TextParamsLoaded = true;
      indexOK = false;
    }
  }
  DoStepProgress(headersStep, 100);

  SelectIndexSlot(kPhysicalOrderSlot);
  std::set<std::pair<int32_t, int32_t>> undecompressed;
  if (GetBlobFieldCount() > 0 && !SettleBlobCompression(*this, verifyOnly, undecompressed)) {
    result = false;
  }
  RepairRecordIDs->clear();
  RepairRecordIDs->reserve(std::size_t(std::max(GetPhysicalRecordCount(), 0)));
  RepairBlobClaims.assign(GetBlobFieldCount() > 0 ? std::size_t(GetLastBlobBlock()) + 1 : 0, 0);
  RepairChainCount = 0;
  RepairWordKeyChecks = 0;
  // The chains the run gave up (their records no longer name them), whose blocks are
  // nobody's, and whether every record's chains were judged: a record the pass could
  // not finish may still name blocks that no claim shows.
  std::set<int32_t> droppedChains;
  bool everyChainJudged = true;

  const int32_t startLastID = GetLastRecordID();
  int32_t nextID = startLastID;
  int32_t maxID = 0;
  int32_t maxAutoInc = 0;
  int32_t live = 0;
  int32_t lastPercent = 0;
  const bool hasBlobs = GetBlobFieldCount() > 0;
  const int32_t fieldCount = GetTableFieldCount();
  std::vector<uint8_t> key(std::size_t(kKeyBufferSize) + 1, 0);

  // ---- The record pass ----
  for (int32_t k = 1; k <= GetPhysicalRecordCount(); ++k) {
    TRecord* record = nullptr;
    int32_t id = 0;
    try {
      GetRecordBuffer(k, true, 1, record, true);
      if (record == nullptr) RaiseCursorError(VIZARA_HEADERCORRUPT);
      id = GetRecordID(*record);
      int32_t position = 0;
      if (id == 0 || FindRecordID(id, position)) {
        log("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(k) +
            " is invalid" + fixed);
        result = false;
        // The counter may stand below an ID an earlier record kept (a damaged header,
        // a stray ID that happened to be unique): an ID taken already is passed over.
        // A later record that holds the ID given here is given another in its turn.
        if (verifyOnly) {
          do {
            nextID = NextCounterValue(nextID);
          } while (FindRecordID(nextID, position));
          const bool wasChanged = record->Changed;
          SetRecordID(*record, nextID);
          record->Changed = wasChanged;
          id = nextID;
        } else {
          do {
            id = AdvanceNextRecordID();
          } while (FindRecordID(id, position));
          SetRecordID(*record, id);
          record->Changed = true;
        }
      }
      RepairRecordIDs->insert(RepairRecordIDs->begin() + position, id);
      maxID = std::max(maxID, id);

      if (GetRecordState(*record) == kRecordStateDeleted) {
        if (!verifyOnly) {
          FreeRecordSlot(record);
          record->Changed = true;
        }
        if (hasBlobs) {
          for (int32_t p = 1; p <= fieldCount; ++p) {
            const FieldDescriptor* field = Table->GetFieldDef(p);
            if (field->DataType != kTypeBlob) continue;
            uint8_t value[4]{};
            bool isNull = true;
            ReadFieldValue(*field, *record, value, isNull);
            if (GetI32(value) != 0) {
              log("Invalid BLOB offset into BLOB file" + SlotText(k, id) + fixed);
              result = false;
              if (!verifyOnly) {
                WriteFieldValue(*field, *record, nullptr, false);
                record->Changed = true;
              }
            }
          }
        }
      } else {
        TMD5Digest hash{};
        ComputeRecordHash(*record, hash);
        if (hash != GetRecordHash(*record)) {
          log("Checksum" + SlotText(k, id) + " is invalid and the data is most likely corrupted" +
              fixed);
          result = false;
          if (!verifyOnly) {
            SetRecordHash(*record, hash);
            record->Changed = true;
          }
        }
        ++live;
        if (!forceRebuild && indexOK) {
          try {
            for (int32_t s = 0; s <= GetIndexCount(); ++s) {
              SelectIndexSlot(uint8_t(s));
              std::fill(key.begin(), key.end(), uint8_t(0));
              BuildKey(record->Data.data(), key.data());
              if (!CheckKeyRecord(key.data(), k)) {
                indexOK = false;
                break;
              }
            }
          } catch (const std::exception&) {
            indexOK = false;
          }
          SelectIndexSlot(kPhysicalOrderSlot);
        }
        if (HasAutoInc) {
          for (int32_t p = 1; p <= fieldCount; ++p) {
            const FieldDescriptor* field = Table->GetFieldDef(p);
            if (field->DataType != kTypeInteger || field->SubType != kSubAutoInc) continue;
            uint8_t value[4]{};
            bool isNull = true;
            ReadFieldValue(*field, *record, value, isNull);
            if (!isNull && GetI32(value) != 0) maxAutoInc = std::max(maxAutoInc, GetI32(value));
          }
        }
        if (hasBlobs) {
          for (int32_t p = 1; p <= fieldCount; ++p) {
            const FieldDescriptor* field = Table->GetFieldDef(p);
            if (field->DataType != kTypeBlob) continue;
            uint8_t value[4]{};
            bool isNull = true;
            ReadFieldValue(*field, *record, value, isNull);
            int32_t b = GetI32(value);
            if (!isNull && b != 0) {
              const int32_t chainsBefore = RepairChainCount;
              if (b > GetLastBlobBlock() || b < 0) {
                log("Invalid BLOB offset into BLOB file" + SlotText(k, id) + fixed);
                result = false;
                if (!verifyOnly) b = 0;
              } else if (VerifyBlobChain(verifyOnly, b,
                                         GetBlobStamp(field->FieldNumber, *record, true), k, id,
                                         adoptStamps)) {
                // A sound chain whose value does not decompress holds damaged data that
                // no repair restores, and every read of the record (the rebuild of its
                // words too) would fail on it: it goes, as a BLOB whose blocks hold
                // nothing readable does. The backup of the run keeps its bytes.
                if (undecompressed.count({k, p}) != 0) {
                  log("Compressed BLOB of field " + field->Name +
                      " does not uncompress in BLOB file" + SlotText(k, id) + fixed);
                  result = false;
                  if (!verifyOnly) b = 0;
                }
              } else {
                result = false;
                // What a mended chain holds of a compressed value cut short is no
                // value either.
                if (!verifyOnly && b != 0 && field->Compression != 0 &&
                    !BlobDecompresses(*this, *field, b,
                                      GetBlobStamp(field->FieldNumber, *record, true))) {
                  log("Compressed BLOB of field " + field->Name +
                      " does not uncompress in BLOB file" + SlotText(k, id) + fixed);
                  b = 0;
                }
              }
              if (!verifyOnly) {
                if (b == 0 && RepairChainCount != chainsBefore) droppedChains.insert(RepairChainCount);
                PutI32(value, b);
                WriteFieldValue(*field, *record, value, false);
                record->Changed = true;
              }
            } else if (isNull && b != 0) {
              log("Invalid BLOB offset into BLOB file" + SlotText(k, id) + fixed);
              result = false;
              if (!verifyOnly) {
                WriteFieldValue(*field, *record, nullptr, false);
                record->Changed = true;
              }
            }
          }
        }
        if (!forceRebuild && indexOK) {
          try {
            if (!VerifyRecordWords(*record)) indexOK = false;
          } catch (const std::exception&) {
            indexOK = false;
          }
        }
      }
    } catch (const std::exception& error) {
      log("Unexpected error '" + std::string(error.what()) +
          (verifyOnly ? "' during verification" : "' during repair") + SlotText(k, id) +
          (verifyOnly ? ", continuing with verification" : ", continuing with repair"));
      result = false;
      everyChainJudged = false;
    }
    if (record != nullptr) ReleaseRecordBuffer(record);
    SelectIndexSlot(kPhysicalOrderSlot);
    const int32_t total = GetPhysicalRecordCount();
    if (total > 0) StepIf(*this, recordStep, int32_t(int64_t(k) * 100 / total), lastPercent);
  }
  StepEnd(*this, recordStep, lastPercent);

  // ---- The free BLOB blocks: none may belong to a chain ----
  if (hasBlobs) {
    try {
      const int32_t last = GetLastBlobBlock();
      for (int32_t& owner : RepairBlobClaims) {
        if (droppedChains.count(owner) != 0) owner = 0;
      }
      std::vector<bool> free(std::size_t(last) + 1, false);
      bool freeChainWhole = false;
      int32_t prior = 0;
      int32_t n = GetNextFreeBlobBlock();
      freeChainWhole = n < 1 || n > last;
      for (int32_t steps = last; n >= 1 && n <= last && steps > 0; --steps) {
        TBlock* block = nullptr;
        GetBlobBlock(n, 0, block);
        if (block == nullptr) break;
        const int32_t next = block->GetNextBlock();
        ReleaseBlobBlock(block);
        if (RepairBlobClaims[std::size_t(n)] != 0) {
          log("Free block in use by a BLOB in BLOB file" + fixed);
          result = false;
          if (!verifyOnly) {
            // The block leaves the free chain: its predecessor links past it.
            if (prior == 0) {
              SetFirstFreeBlobBlock(next);
            } else {
              TBlock* before = nullptr;
              GetBlobBlock(prior, 0, before);
              if (before != nullptr) {
                before->SetNextBlock(next);
                before->Changed = true;
                ReleaseBlobBlock(before);
              }
            }
          } else {
            prior = n;
          }
        } else {
          prior = n;
          free[std::size_t(n)] = true;
        }
        if (next < 1 || next > last) {
          freeChainWhole = next == 0 || next == last + 1;
          break;
        }
        n = next;
      }
      // A block that is in no chain a record names nor in the free chain is lost for
      // good (the tail a mended chain was cut from, the chain of a BLOB that went): it
      // goes back to the free chain. Only where every chain and the free chain were
      // followed to their ends, or a block still named could be handed out again.
      if (!verifyOnly && everyChainJudged && freeChainWhole) {
        for (int32_t b = 1; b <= last; ++b) {
          if (RepairBlobClaims[std::size_t(b)] != 0 || free[std::size_t(b)]) continue;
          TBlock* block = nullptr;
          GetBlobBlock(b, 0, block);
          if (block == nullptr) continue;
          FreeBlobBlock(block);
          block->Changed = true;
          ReleaseBlobBlock(block);
        }
      }
    } catch (const std::exception& error) {
      log("Unexpected error '" + std::string(error.what()) +
          (verifyOnly ? "' during verification" : "' during repair"));
      result = false;
    }
  }
  RepairBlobClaims.clear();

  // ---- The index trees ----
  if (indexOK) {
    lastPercent = 0;
    const int32_t count = GetIndexCount();
    for (int32_t s = 0; s <= count; ++s) {
      if (indexOK) {
        try {
          SelectIndexSlot(uint8_t(s));
          int64_t met = 0;
          // Keys left in the tree of an empty table are stale entries.
          if (live > 0 && !VerifySubtree(GetIndexRootPage(), nullptr, live)) indexOK = false;
          if (indexOK && !WalkLeaves(*this, s, live, met)) indexOK = false;
        } catch (const std::exception&) {
          indexOK = false;
        }
      }
      if (count != 0) StepIf(*this, treeStep, int32_t(int64_t(s) * 100 / count), lastPercent);
    }
    // The word check found every key the records' words give; a key beyond those
    // belongs to no record's text (a word changed or removed, a record gone).
    if (indexOK && !forceRebuild && GetIndexDef(kTextIndexSlot).GetFieldNumber(0) != 0) {
      try {
        SelectIndexSlot(uint8_t(kTextIndexSlot));
        int64_t met = 0;
        if (!WalkLeaves(*this, kTextIndexSlot, -1, met) || met > RepairWordKeyChecks) {
          indexOK = false;
        }
      } catch (const std::exception&) {
        indexOK = false;
      }
    }
    SelectIndexSlot(kPhysicalOrderSlot);
    StepEnd(*this, treeStep, lastPercent);
  }

  // ---- The rebuild ----
  if (forceRebuild || !indexOK) {
    if (verifyOnly) {
      log("Indexes do not match record data and are invalid");
      result = false;
    } else {
      if (!forceRebuild) {
        log("Indexes do not match record data and are invalid, starting to fix indexes");
      }
      TextParamsChanged = true;
      EmptyIndexFile();
      SelectIndexSlot(kPhysicalOrderSlot);
      lastPercent = 0;
      for (int32_t k = 1; k <= GetPhysicalRecordCount(); ++k) {
        TRecord* record = nullptr;
        int32_t id = 0;
        try {
          GetRecordBuffer(k, true, 1, record, true);
          if (record == nullptr) RaiseCursorError(VIZARA_HEADERCORRUPT);
          id = GetRecordID(*record);
          if (GetRecordState(*record) != kRecordStateDeleted) {
            try {
              for (int32_t s = 0; s <= GetIndexCount(); ++s) {
                if (!IsUniqueIndex(s)) continue;
                SelectIndexSlot(uint8_t(s));
                std::fill(key.begin(), key.end(), uint8_t(0));
                BuildKey(record->Data.data(), key.data());
                if (KeyExists(key.data())) RaiseKeyViolation();
              }
              for (int32_t s = 0; s <= GetIndexCount(); ++s) {
                SelectIndexSlot(uint8_t(s));
                std::fill(key.begin(), key.end(), uint8_t(0));
                BuildKey(record->Data.data(), key.data());
                InsertKey(key.data(), k);
              }
              SelectIndexSlot(kPhysicalOrderSlot);
              IndexRecordWords(*record);
            } catch (const EVIZARAEngineError& error) {
              if (error.ErrorCode != VIZARA_KEYVIOL) throw;
              log("Error rebuilding index keys" + SlotText(k, id) +
                  ", error fixed but physical record deleted");
              SelectIndexSlot(kPhysicalOrderSlot);
              // The record was refused before any key or word of it went in: only its
              // BLOB blocks go back to the free chain.
              for (int32_t p = 1; hasBlobs && p <= fieldCount; ++p) {
                const FieldDescriptor* field = Table->GetFieldDef(p);
                if (field->DataType != kTypeBlob) continue;
                uint8_t value[4]{};
                bool isNull = true;
                ReadFieldValue(*field, *record, value, isNull);
                int32_t b = isNull ? 0 : GetI32(value);
                int32_t steps = GetLastBlobBlock();
                while (b > 0 && b <= GetLastBlobBlock() && --steps >= 0) {
                  TBlock* block = nullptr;
                  GetBlobBlock(b, 1, block);
                  if (block == nullptr) break;
                  const int32_t next = block->GetNextBlock();
                  FreeBlobBlock(block);
                  block->Changed = true;
                  ReleaseBlobBlock(block);
                  b = next;
                }
                WriteFieldValue(*field, *record, nullptr, false);
              }
              FreeRecordSlot(record);
              record->Changed = true;
              --live;
              result = false;
            }
          }
        } catch (const std::exception& error) {
          log("Unexpected error '" + std::string(error.what()) +
              "' during rebuild of index keys" + SlotText(k, id) + ", continuing with repair");
          result = false;
        }
        if (record != nullptr) ReleaseRecordBuffer(record);
        SelectIndexSlot(kPhysicalOrderSlot);
        const int32_t total = GetPhysicalRecordCount();
        if (total > 0) StepIf(*this, rebuildStep, int32_t(int64_t(k) * 100 / total), lastPercent);
      }
      StepEnd(*this, rebuildStep, lastPercent);
      if (!forceRebuild) {
        log("Invalid indexes fixed");
        result = false;
      }
    }
  }

  // ---- The counters ----
  if (verifyOnly) {
    if (nextID < maxID || nextID == 2147483647) {
      log("Invalid next available record ID of " + std::to_string(nextID));
      result = false;
    }
  } else if (GetLastRecordID() < maxID || startLastID == 2147483647) {
    log("Invalid next available record ID of " + std::to_string(GetLastRecordID()) + fixed);
    SetLastRecordID(maxID);
    result = false;
  }
  const int32_t lastAutoInc = GetLastAutoIncValue();
  if (lastAutoInc < maxAutoInc || lastAutoInc == 2147483647) {
    log("Invalid next available auto-increment value of " + std::to_string(lastAutoInc) + fixed);
    if (!verifyOnly) SetLastAutoIncValue(maxAutoInc);
    result = false;
  }
  if (GetTotalRecordCount() != live) {
    log("Invalid total record count of " + std::to_string(GetTotalRecordCount()) + fixed);
    if (!verifyOnly) SetRecordCount(live);
    result = false;
  }

  if (!verifyOnly) {
    try {
      Table->CheckRepairedHeaders();
    } catch (const EVIZARAEngineError& error) {
      log("The header of " + error.Context.Table + " is still invalid, error cannot be fixed");
      throw;
    }
  }
  log((verifyOnly ? "Verification of table " : "Repair of table ") + TableName +
      " completed at " + RepairTimeText());
  CloseCursor(true);
  undo.Armed = false;
  return result;
}

}  // namespace vizara
