#include "engine/core/table_journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/crc32c.h"
#include "engine/core/engine_error.h"
#include "engine/core/fault_hook.h"
#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vizara {

namespace {

constexpr char kMagic[8] = {'V', 'Z', 'J', 'R', 'N', 'L', '0', '1'};
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kRecordHeadSize = 16;
constexpr uint8_t kOpBytes = 0;
constexpr uint8_t kOpCut = 1;
constexpr uint8_t kOpTables = 2;
constexpr uint8_t kDataKind = 0;
// Regions are cut into pieces of at most this size, so that a recovery reads one at
// a time; the gathered tail goes to the file once it grows past kSpillBytes. A commit
// may gather while the work that goes into it (held-back keys) holds memory of its
// own: the tail stays within kSpillBytes.
constexpr uint32_t kMaxPiece = 1 << 20;
constexpr std::size_t kSpillBytes = 1 << 20;
// Every open table has a journal, and a bulk load's commits leave its tail grown to
// kSpillBytes: kept at that size, the tails of the tables loaded so far would lie idle
// beside the cache of the one being loaded.
constexpr std::size_t kKeptBufferBytes = 64 << 10;
constexpr std::size_t kKeptFileBytes = 1 << 20;

TFaultHook& Faults() {
  static TFaultHook hook;
  return hook;
}

void Inject(std::string_view step) { Faults().Inject(step); }

}  // namespace

void SetTableJournalFault(std::function<void(std::string_view step)> fault) {
  Faults().Set(std::move(fault));
}

// ---------------------------------------------------------------------------------
// The journal file

TTableJournal::TTableJournal(std::string fileName) : Name(std::move(fileName)) {
  for (std::size_t i = 0; i < Sinks.size(); ++i) {
    Sinks[i].Owner = this;
    Sinks[i].Kind = uint8_t(i);
  }
}

TTableJournal::~TTableJournal() { Close(); }

void TTableJournal::Fail(uint16_t code) const { RaiseError(code, {.Table = Name}); }

// A journal is emptied by clearing its header, and a process keeps the file open once
// it has looked at it: the look is then one read.
bool TTableJournal::Pending() {
  if (Handle < 0) {
    if (GetExactFileSize(Name) <= 0) return false;
    // Only an empty journal is ever deleted: one that went while we waited held nothing.
    if (!OpenFile(false)) return false;
  }
  uint8_t magic[sizeof(kMagic)];
  return ReadAt(0, magic, sizeof(magic)) && std::memcmp(magic, kMagic, sizeof(kMagic)) == 0;
}

bool TTableJournal::OpenFile(bool create) {
  if (Handle >= 0) return true;
  // A new file is held exclusively until closed: it is made, closed and opened again
  // as every other process opens it. A process that closes the table deletes an empty
  // journal that nobody has open, holding it exclusively for that moment, which may
  // fall between the two; a busy machine can stretch that moment, so the tries go on
  // for a while rather than a fixed few.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The open right after the first making goes at once; a later try waits.
  bool made = false;
  for (bool first = true, pause = false; Handle < 0; first = false) {
    if (!first && std::chrono::steady_clock::now() >= deadline) break;
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Handle = OpenEngineFile(Name, false, false, false, false);
    if (Handle >= 0) break;
    pause = true;
    if (!create) {
      if (GetExactFileSize(Name) <= 0) return false;
      continue;
    }
    const int32_t created = CreateEngineFile(Name, false, false);
    if (created >= 0) {
      CloseEngineFile(created);
      Created = true;
      pause = made;
      made = true;
    }
  }
  if (Handle < 0) Fail(VIZARA_WRITEERR);
  return true;
}

void TTableJournal::Close() {
  if (Handle >= 0) CloseEngineFile(Handle);
  Handle = -1;
}

void TTableJournal::WriteAt(int64_t offset, const void* bytes, std::size_t count) {
  OpenFile();
  FileBytes = std::max(FileBytes, offset + int64_t(count));
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const int32_t piece = int32_t(std::min<std::size_t>(count, 1u << 30));
    if (SeekEngineFile(Handle, kSeekFromStart, offset) != offset ||
        WriteEngineFile(Handle, from, piece) != piece) {
      Fail(VIZARA_WRITEERR);
    }
    from += piece;
    offset += piece;
    count -= std::size_t(piece);
  }
}

bool TTableJournal::ReadAt(int64_t offset, void* bytes, std::size_t count) {
  OpenFile();
  auto* to = static_cast<uint8_t*>(bytes);
  while (count > 0) {
    const int32_t piece = int32_t(std::min<std::size_t>(count, 1u << 30));
    if (SeekEngineFile(Handle, kSeekFromStart, offset) != offset) Fail(VIZARA_READERR);
    const int32_t got = ReadEngineFile(Handle, to, piece);
    if (got < 0) Fail(VIZARA_READERR);
    if (got != piece) return false;
    to += piece;
    offset += piece;
    count -= std::size_t(piece);
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Gathering and sealing

void TTableJournal::Begin() {
  Regions.clear();
  Buffer.assign(kHeaderSize, 0);
  BufferStart = 0;
  BodyCrc = 0;
  Id = 0;
  TableNames.clear();
  SelfPlace = 0;
}

void TTableJournal::Sink::Add(int64_t offset, const void* bytes, int32_t count) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  uint32_t left = uint32_t(std::max(count, 0));
  do {
    const uint32_t piece = std::min(left, kMaxPiece);
    Owner->AddRecord(Kind, kOpBytes, offset, from, piece);
    from += piece;
    offset += piece;
    left -= piece;
  } while (left > 0);
}

void TTableJournal::Sink::Cut(int64_t size) { Owner->AddRecord(Kind, kOpCut, size, nullptr, 0); }

// An item's image is one record: its bytes are read back in one piece.
int64_t TTableJournal::Sink::AddKept(int64_t offset, const void* bytes, int32_t count) {
  if (count < 0 || uint32_t(count) > kMaxPiece) Owner->Fail(VIZARA_WRITEERR);
  return Owner->AddRecord(Kind, kOpBytes, offset, bytes, uint32_t(count));
}

void TTableJournal::Sink::ReadKept(int64_t place, void* bytes, int32_t count) {
  Owner->ReadGathered(place, bytes, std::size_t(std::max(count, 0)));
}

void TTableJournal::ReadGathered(int64_t at, void* bytes, std::size_t count) {
  if (at < int64_t(kHeaderSize) || at + int64_t(count) > GatheredBytes()) Fail(VIZARA_READERR);
  if (at >= BufferStart) {
    std::memcpy(bytes, Buffer.data() + (at - BufferStart), count);
    return;
  }
  // Records never straddle the written part and the tail in memory.
  if (!ReadAt(at, bytes, count)) Fail(VIZARA_READERR);
}

int64_t TTableJournal::AddRecord(uint8_t kind, uint8_t op, int64_t offset, const void* bytes,
                                 uint32_t length) {
  // What is gathered stays within kSpillBytes in memory.
  if (!Buffer.empty() && Buffer.size() + kRecordHeadSize + length > kSpillBytes) Spill();
  const std::size_t at = Buffer.size();
  // A commit that outgrows the tail kept between commits gathers up to kSpillBytes:
  // the room for that is taken once, not doubled into, copying the tail each time.
  const std::size_t need = at + kRecordHeadSize + length;
  if (need > Buffer.capacity() && need > kKeptBufferBytes)
    Buffer.reserve(std::max(need, kSpillBytes));
  uint8_t head[kRecordHeadSize];
  PutU8(head, kind);
  PutU8(head + 1, op);
  PutU16(head + 2, 0);
  PutU32(head + 4, length);
  PutI64(head + 8, offset);
  Buffer.insert(Buffer.end(), head, head + kRecordHeadSize);
  if (length > 0) {
    const auto* from = static_cast<const uint8_t*>(bytes);
    Buffer.insert(Buffer.end(), from, from + length);
  }
  const int64_t place = BufferStart + int64_t(at + kRecordHeadSize);
  if (op != kOpTables) Regions.push_back({kind, op, length, offset, place});
  return place;
}

// The gathered tail goes to the file; the header place stays zero there until the
// seal, so that a journal cut short never reads as whole.
void TTableJournal::Spill() {
  const std::size_t skip = BufferStart == 0 ? kHeaderSize : 0;
  BodyCrc = Crc32C(BodyCrc, Buffer.data() + skip, Buffer.size() - skip);
  WriteAt(BufferStart, Buffer.data(), Buffer.size());
  BufferStart += int64_t(Buffer.size());
  Buffer.clear();
}

void TTableJournal::Seal(uint64_t commitId, const std::vector<std::string>& tables, uint32_t self,
                         bool sync) {
  Id = commitId;
  TableNames = tables;
  SelfPlace = self;
  std::vector<uint8_t> list;
  for (const std::string& table : tables) {
    const std::size_t at = list.size();
    list.resize(at + 2 + table.size());
    PutU16(list.data() + at, uint16_t(table.size()));
    std::memcpy(list.data() + at + 2, table.data(), table.size());
  }
  AddRecord(kDataKind, kOpTables, self, list.data(), uint32_t(list.size()));

  const std::size_t skip = BufferStart == 0 ? kHeaderSize : 0;
  BodyCrc = Crc32C(BodyCrc, Buffer.data() + skip, Buffer.size() - skip);
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof(kMagic));
  PutI64(header + 8, int64_t(Id));
  PutI64(header + 16, BufferStart + int64_t(Buffer.size()) - int64_t(kHeaderSize));
  PutU32(header + 24, BodyCrc);
  PutU32(header + 60, Crc32C(0, header, 60));
  if (BufferStart == 0) {
    // A small journal reaches the file in one write.
    std::memcpy(Buffer.data(), header, kHeaderSize);
    WriteAt(0, Buffer.data(), Buffer.size());
  } else {
    WriteAt(BufferStart, Buffer.data(), Buffer.size());
    WriteAt(0, header, kHeaderSize);
  }
  if (sync) {
    if (!FlushEngineFile(Handle)) Fail(VIZARA_WRITEERR);
    // A power cut must not take a new journal's name away with it.
    if (Created && !FlushFileDirectory(Name)) Fail(VIZARA_WRITEERR);
    Created = false;
  }
}

// ---------------------------------------------------------------------------------
// Applying

void TTableJournal::Apply(const TJournalFiles& files, bool sync, bool recovery) {
  auto isDataHeader = [](const Region& r) {
    return r.Kind == kDataKind && r.Op == kOpBytes && r.Offset == 0;
  };
  std::array<bool, 3> touched{};
  int lastKind = -1;
  // The part of the journal file read back last: regions lie in the file in the order
  // they are applied, so the spilled ones are read a large piece at a time, not one
  // read for each (a change of many scattered records spills thousands of them).
  // Made for this commit only: a large commit is rare, and what it read back would
  // otherwise stay beside the next commit's work.
  std::vector<uint8_t> scratch;
  int64_t windowStart = 0;
  int64_t windowEnd = 0;
  auto spilled = [&](const Region& region) -> const uint8_t* {
    const int64_t end = region.At + int64_t(region.Length);
    if (region.At < windowStart || end > windowEnd) {
      // Never past what was spilled: the rest is still in memory.
      const int64_t size = std::min(std::max(int64_t(region.Length), int64_t(kMaxPiece)),
                                    BufferStart - region.At);
      if (size < int64_t(region.Length)) Fail(VIZARA_READERR);
      scratch.resize(std::size_t(size));
      if (!ReadAt(region.At, scratch.data(), std::size_t(size))) Fail(VIZARA_READERR);
      windowStart = region.At;
      windowEnd = region.At + size;
    }
    return scratch.data() + (region.At - windowStart);
  };
  auto apply = [&](const Region& region) {
    TEngineFile* file = files[region.Kind];
    if (file == nullptr || !file->Opened) Fail(VIZARA_WRITEERR);
    if (lastKind >= 0 && lastKind != region.Kind) Inject(recovery ? "recovery" : "file");
    lastKind = region.Kind;
    touched[region.Kind] = true;
    const uint8_t* bytes = nullptr;
    if (region.Op == kOpBytes) {
      bytes = region.At >= BufferStart ? Buffer.data() + (region.At - BufferStart)
                                       : spilled(region);
    }
    FileAccessGuard guard(file->File);
    file->Seek(kSeekFromStart, region.Offset);
    file->Write(bytes, region.Op == kOpCut ? 0 : int32_t(region.Length));
  };
  // The data header first, in the order it was written; then everything else.
  for (const Region& region : Regions)
    if (isDataHeader(region)) apply(region);
  for (const Region& region : Regions)
    if (!isDataHeader(region)) apply(region);
  if (sync) {
    for (std::size_t kind = 0; kind < files.size(); ++kind)
      if (touched[kind]) files[kind]->Flush();
  }
}

// A cleared header empties a journal: the file keeps its pages, which the next commit
// writes over without the file system finding room again. A batch of large commits
// (an INSERT ... SELECT commits every few thousand rows) writes journals of much the
// same size each time: cutting the file after each gave its pages back only for the
// next commit to find room for them again. So the file is cut only when it is large
// and this commit used less than half of it.
void TTableJournal::Clear() {
  OpenFile();
  const int64_t used = GatheredBytes();
  if (FileBytes > int64_t(kKeptFileBytes) && FileBytes > 2 * used) {
    if (SeekEngineFile(Handle, kSeekFromStart, 0) != 0 || !TruncateEngineFile(Handle)) {
      Fail(VIZARA_WRITEERR);
    }
    FileBytes = 0;
  } else {
    const uint8_t zero[kHeaderSize] = {};
    WriteAt(0, zero, kHeaderSize);
  }
  Abandon();
}

void TTableJournal::Abandon() {
  Regions.clear();
  if (Regions.capacity() > 4096) std::vector<Region>().swap(Regions);
  if (Buffer.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(Buffer);
  Buffer.clear();
  BufferStart = 0;
}

// ---------------------------------------------------------------------------------
// Reading a journal back

bool TTableJournal::Load() {
  Begin();
  Buffer.clear();
  const int64_t size = GetExactFileSize(Name);
  FileBytes = std::max<int64_t>(size, 0);
  if (size < int64_t(kHeaderSize)) return false;
  uint8_t header[kHeaderSize];
  if (!ReadAt(0, header, kHeaderSize)) return false;
  if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) return false;
  if (GetU32(header + 60) != Crc32C(0, header, 60)) return false;
  const int64_t bodyLength = GetI64(header + 16);
  if (bodyLength < 0 || bodyLength > size - int64_t(kHeaderSize)) return false;

  // The whole body holds its checksum before any of it counts.
  std::vector<uint8_t> chunk(std::min<int64_t>(bodyLength, int64_t(kSpillBytes)));
  uint32_t crc = 0;
  for (int64_t at = 0; at < bodyLength;) {
    const std::size_t piece = std::size_t(std::min<int64_t>(bodyLength - at, int64_t(chunk.size())));
    if (!ReadAt(int64_t(kHeaderSize) + at, chunk.data(), piece)) return false;
    crc = Crc32C(crc, chunk.data(), piece);
    at += int64_t(piece);
  }
  if (crc != GetU32(header + 24)) return false;

  bool listed = false;
  const int64_t end = int64_t(kHeaderSize) + bodyLength;
  for (int64_t at = int64_t(kHeaderSize); at < end;) {
    uint8_t head[kRecordHeadSize];
    if (end - at < int64_t(kRecordHeadSize) || !ReadAt(at, head, kRecordHeadSize)) return false;
    const uint8_t kind = GetU8(head);
    const uint8_t op = GetU8(head + 1);
    const uint32_t length = GetU32(head + 4);
    const int64_t offset = GetI64(head + 8);
    const int64_t bytesAt = at + int64_t(kRecordHeadSize);
    if (kind > 2 || op > kOpTables || length > end - bytesAt || offset < 0) return false;
    if (op == kOpTables) {
      std::vector<uint8_t> list(length);
      if (length > 0 && !ReadAt(bytesAt, list.data(), length)) return false;
      for (std::size_t p = 0; p < list.size();) {
        if (list.size() - p < 2) return false;
        const std::size_t n = GetU16(list.data() + p);
        if (list.size() - p - 2 < n) return false;
        TableNames.emplace_back(reinterpret_cast<const char*>(list.data() + p + 2), n);
        p += 2 + n;
      }
      SelfPlace = uint32_t(offset);
      listed = true;
    } else {
      Regions.push_back({kind, op, length, offset, bytesAt});
    }
    at = bytesAt + length;
  }
  if (!listed || SelfPlace >= TableNames.size()) return false;
  Id = uint64_t(GetI64(header + 8));
  BufferStart = end;  // every region's bytes are read from the file
  return true;
}

// ---------------------------------------------------------------------------------
// Commit and recovery

void CommitJournals(const std::vector<TJournalTarget>& targets, bool sync) {
  if (targets.empty()) return;
  std::vector<std::string> tables;
  for (const TJournalTarget& target : targets) tables.push_back(target.Table);
  const uint64_t id = (uint64_t(RandomNumber(0xFFFFFFFFu)) << 32) | RandomNumber(0xFFFFFFFFu);
  for (std::size_t i = targets.size(); i-- > 0;)
    targets[i].Journal->Seal(id, tables, uint32_t(i), sync);
  Inject("journal");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) Inject("table");
    targets[i].Journal->Apply(targets[i].Files, sync);
  }
  Inject("applied");
  for (std::size_t i = targets.size(); i-- > 0;) targets[i].Journal->Clear();
}

bool RecoverJournal(TTableJournal& journal, const TJournalFiles& files, TJournalPeers& peers) {
  if (!journal.Load()) {
    // Cut short: its writer died before the commit stood, and nothing of it was written.
    journal.Clear();
    return false;
  }
  const std::vector<std::string> tables = journal.Tables();
  const uint64_t id = journal.CommitId();
  bool redo = true;
  if (journal.Self() == 0) {
    for (uint32_t place = 1; place < tables.size(); ++place) {
      std::unique_ptr<TJournalPeer> peer = peers.Acquire(tables[place]);
      TTableJournal& other = peer->Journal();
      if (other.Load() && other.CommitId() == id && other.Self() == place) {
        other.Apply(peer->Files(), true, true);
        other.Clear();
      } else {
        other.Abandon();
      }
    }
  } else {
    // Redone only while the master shows that the commit stood; journals are emptied
    // master last, so a master with another id (or none) means it never did.
    TTableJournal master(peers.JournalName(tables[0]));
    redo = master.Load() && master.CommitId() == id && master.Self() == 0;
  }
  if (redo) journal.Apply(files, true, true);
  journal.Clear();
  return redo;
}

}  // namespace vizara
