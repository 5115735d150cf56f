#include "engine/core/buffered_file.h"

#include <algorithm>
#include <cstring>

#include "engine/core/engine_error.h"

namespace vizara {

// ---------------------------------------------------------------------------------
// TBuffer

TBuffer::TBuffer(TBufferedFile* owner) : Owner(owner) {
  int32_t size = owner != nullptr ? std::max(owner->PayloadSize(), 0) : 0;
  Data.assign(static_cast<std::size_t>(size), 0);
  DataSize = size;
}

void TBuffer::Assign(const TBuffer& other) {
  Changed = other.Changed;
  BufferNumber = other.BufferNumber;
  int32_t n = std::min(DataSize, other.DataSize);
  if (n > 0) std::memcpy(Data.data(), other.Data.data(), static_cast<std::size_t>(n));
}

void TBuffer::PutData(const void* bytes) {
  if (DataSize > 0) std::memcpy(Data.data(), bytes, static_cast<std::size_t>(DataSize));
  Changed = true;
}

void TBuffer::GetData(void* bytes) const {
  if (DataSize > 0) std::memcpy(bytes, Data.data(), static_cast<std::size_t>(DataSize));
}

void TBuffer::Clear(int32_t) {
  std::fill(Data.begin(), Data.end(), 0);
  Changed = false;
}

void TBuffer::Load(const uint8_t* image) {
  std::size_t n = std::min(Data.size(), static_cast<std::size_t>(std::max(Owner->PayloadSize(), 0)));
  if (n > 0) std::memcpy(Data.data(), image, n);
  Changed = false;
}

void TBuffer::Save(uint8_t* image) {
  std::size_t n = std::min(Data.size(), static_cast<std::size_t>(std::max(Owner->PayloadSize(), 0)));
  if (n > 0) std::memcpy(image, Data.data(), n);
  Changed = false;
}

// The whole DataSize takes part: a count cut to 16 bits would call two records of
// more than 65535 bytes equal after a change beyond that point.
bool TBuffer::SameAsBuffer(const TBuffer& other) const {
  if (other.DataSize < DataSize) return false;
  return DataSize <= 0 ||
         std::memcmp(Data.data(), other.Data.data(), static_cast<std::size_t>(DataSize)) == 0;
}

bool TBuffer::SameAsData(const void* bytes) const {
  if (bytes == nullptr) return false;
  return DataSize <= 0 || std::memcmp(Data.data(), bytes, static_cast<std::size_t>(DataSize)) == 0;
}

void TBuffer::SetDataSize(int32_t size) {
  if (size == DataSize) return;
  size = std::max(size, 0);
  // The allocation never shrinks; bytes that come back into use are zero.
  if (static_cast<std::size_t>(size) > Data.size()) Data.resize(static_cast<std::size_t>(size), 0);
  if (size > DataSize)
    std::fill(Data.begin() + DataSize, Data.begin() + size, 0);
  DataSize = size;
}

// ---------------------------------------------------------------------------------
// TBufferedFile: life

TBufferedFile::TBufferedFile(TCacheTable* table, TFileRegistry* registry)
    : TEngineFile(registry), Table(table) {}

TBufferedFile::~TBufferedFile() {
  try {
    if (Opened) TBufferedFile::Close();
  } catch (...) {
    // Nothing is written here; a destructor must not throw.
  }
  DetachedBuffers.clear();
}

void TBufferedFile::Open() {
  if (!Opened) TEngineFile::Open();
}

void TBufferedFile::Close() {
  if (Opened) {
    DiscardBuffers();
    TEngineFile::Close();
  }
}

void TBufferedFile::CreateNew() { TEngineFile::CreateNew(); }

void TBufferedFile::RaiseTableError(uint16_t code) const {
  if (Table == nullptr) RaiseError(code, {.Table = GetContextName()});
  RaiseError(code, {.Database = Table->DatabaseName(), .Table = Table->TableName()});
}

int32_t TBufferedFile::BudgetBufferCount(int32_t budget, int32_t payload, int32_t overhead,
                                         int32_t maxCount) {
  if (payload <= 0) return maxCount;
  int64_t count = static_cast<int64_t>(budget) / (static_cast<int64_t>(payload) + overhead);
  count = std::min<int64_t>(count, maxCount);
  return static_cast<int32_t>(std::max<int64_t>(count, 1));
}

int32_t TBufferedFile::ReadAheadCount(TCacheCursor*, int32_t) { return 1; }

void TBufferedFile::ResetCache() {
  Capacity = std::max(MaxBufferCount(), 1);
  ReadAheadLimit = std::max(MaxReadAhead(), 1);
}

void TBufferedFile::ResetHeader() {
  {
    EngineFileAccessGuard guard(*this);
    Seek(kSeekFromStart, HeaderSize());
    Write(nullptr, 0);
  }
  if (Table != nullptr && Table->ForceBufferFlush()) Flush();
  if (Table != nullptr) Table->SetWritten();
}

int64_t TBufferedFile::GetEndOffset() {
  return HeaderSize() + static_cast<int64_t>(LastItemNumber()) * ImageSize();
}

// ---------------------------------------------------------------------------------
// The most-recently-used chain

void TBufferedFile::LinkAtHead(TBuffer* buffer) {
  buffer->Newer = nullptr;
  buffer->Older = MRUHead;
  if (MRUHead != nullptr) MRUHead->Newer = buffer;
  MRUHead = buffer;
  if (MRUTail == nullptr) MRUTail = buffer;
}

void TBufferedFile::Unlink(TBuffer* buffer) {
  if (buffer->Newer != nullptr)
    buffer->Newer->Older = buffer->Older;
  else if (MRUHead == buffer)
    MRUHead = buffer->Older;
  if (buffer->Older != nullptr)
    buffer->Older->Newer = buffer->Newer;
  else if (MRUTail == buffer)
    MRUTail = buffer->Newer;
  buffer->Newer = nullptr;
  buffer->Older = nullptr;
}

void TBufferedFile::MoveToHead(TBuffer* buffer) {
  if (MRUHead == buffer) return;
  Unlink(buffer);
  LinkAtHead(buffer);
}

TBuffer* TBufferedFile::FindVictim() const {
  for (TBuffer* b = MRUTail; b != nullptr; b = b->Newer) {
    if (!b->Changed && b->PinCount == 0) return b;
  }
  return nullptr;
}

bool TBufferedFile::FindBuffer(int32_t n, int& index) const {
  auto pos = std::lower_bound(Buffers.begin(), Buffers.end(), n,
                              [](const std::unique_ptr<TBuffer>& b, int32_t v) {
                                return b->BufferNumber < v;
                              });
  index = static_cast<int>(pos - Buffers.begin());
  return pos != Buffers.end() && (*pos)->BufferNumber == n;
}

void TBufferedFile::FreeBufferAt(int index) {
  auto& slot = Buffers[static_cast<std::size_t>(index)];
  Unlink(slot.get());
  if (slot->PinCount > 0) {
    // Its user still holds it: it leaves the cache and dies with its last release.
    slot->Detached = true;
    DetachedBuffers.push_back(std::move(slot));
  }
  Buffers.erase(Buffers.begin() + index);
}

// ---------------------------------------------------------------------------------
// Fetch and release

std::unique_ptr<TBuffer> TBufferedFile::ObtainBuffer(int32_t n, int32_t kindArgument,
                                                     int* insertIndex) {
  std::unique_ptr<TBuffer> buffer;
  if (static_cast<int32_t>(Buffers.size()) < Capacity) {
    buffer = NewBuffer();
  } else {
    TBuffer* victim = FindVictim();
    if (victim == nullptr && !InTransaction()) {
      WriteChanged(true);
      victim = FindVictim();
    }
    if (victim != nullptr) {
      int index = 0;
      if (!FindBuffer(victim->BufferNumber, index) ||
          Buffers[static_cast<std::size_t>(index)].get() != victim)
        RaiseBuffersCorrupt();
      Unlink(victim);
      buffer = std::move(Buffers[static_cast<std::size_t>(index)]);
      Buffers.erase(Buffers.begin() + index);
      if (insertIndex != nullptr && index < *insertIndex) --*insertIndex;
    } else {
      Capacity += GrowStep();
      buffer = NewBuffer();
    }
  }
  buffer->Clear(kindArgument);
  buffer->SetBufferNumber(n);
  LinkAtHead(buffer.get());
  return buffer;
}

bool TBufferedFile::GetBuffer(TCacheCursor* cursor, int32_t kindArgument, int32_t n,
                              bool readAheadAllowed, int32_t direction, TBuffer*& buffer) {
  buffer = nullptr;
  if (n <= 0) RaiseBuffersCorrupt();
  int32_t last = LastItemNumber();

  if (n == last + 1) {
    CheckSizeLimit();
    int index = 0;
    if (FindBuffer(n, index)) {
      // A stale cached item beyond the end (after a truncation) becomes the new one.
      TBuffer* stale = Buffers[static_cast<std::size_t>(index)].get();
      if (stale->PinCount > 0) RaiseBuffersCorrupt();
      stale->Clear(kindArgument);
      MoveToHead(stale);
      buffer = stale;
    } else {
      auto fresh = ObtainBuffer(n, kindArgument, &index);
      buffer = fresh.get();
      Buffers.insert(Buffers.begin() + index, std::move(fresh));
    }
    buffer->Pin();
    AllocItemNumber();
    return true;
  }

  // Most recently used first: a walk through a file hits its last few items.
  TBuffer* probe = MRUHead;
  for (int i = 0; i < MRUProbeCount() && probe != nullptr; ++i, probe = probe->Older) {
    if (probe->BufferNumber == n) {
      MoveToHead(probe);
      probe->Pin();
      buffer = probe;
      return true;
    }
  }
  int index = 0;
  if (FindBuffer(n, index)) {
    TBuffer* hit = Buffers[static_cast<std::size_t>(index)].get();
    MoveToHead(hit);
    hit->Pin();
    buffer = hit;
    return true;
  }

  if (cursor != nullptr && !cursor->StrictChangeDetection()) {
    if (cursor->ReadLockTable()) return false;
  }

  int32_t count = 1;
  if (readAheadAllowed && direction != kReadNoDirection) {
    count = std::min(ReadAheadCount(cursor, direction), last - n + 1);
    if (direction != kReadForward) count = std::min(count, n);
    count = std::max(count, 1);
  }
  ReadAhead(kindArgument, n, count, direction);

  if (!FindBuffer(n, index)) RaiseBuffersCorrupt();
  TBuffer* found = Buffers[static_cast<std::size_t>(index)].get();
  if (found->BufferNumber != n) RaiseBuffersCorrupt();
  found->Pin();
  buffer = found;
  return true;
}

void TBufferedFile::ReleaseBuffer(TBuffer* buffer) {
  if (buffer == nullptr) return;
  buffer->Unpin();
  if (buffer->Detached && buffer->PinCount == 0) {
    auto pos = std::find_if(DetachedBuffers.begin(), DetachedBuffers.end(),
                            [buffer](const std::unique_ptr<TBuffer>& b) { return b.get() == buffer; });
    if (pos != DetachedBuffers.end()) DetachedBuffers.erase(pos);
  }
}

void TBufferedFile::ReadAhead(int32_t kindArgument, int32_t n, int32_t count, int32_t direction) {
  struct ReadState {
    TBufferedFile& file;
    ~ReadState() {
      file.ReadImage.clear();
      file.ReadImage.shrink_to_fit();
      file.ReadPosition = 0;
      file.ReadSize = 0;
    }
  } state{*this};

  const int32_t imageSize = ImageSize();
  const bool backward = direction != kReadNoDirection && direction != kReadForward;
  ReadSize = count * imageSize;
  if (backward)
    ReadPosition = HeaderSize() + static_cast<int64_t>(n) * imageSize - ReadSize;
  else
    ReadPosition = HeaderSize() + static_cast<int64_t>(n - 1) * imageSize;
  ReadImage.assign(static_cast<std::size_t>(ReadSize), 0);

  int32_t got = 0;
  {
    EngineFileAccessGuard guard(*this);
    Seek(kSeekFromStart, ReadPosition);
    got = Read(ReadImage.data(), ReadSize, true);
  }
  if (got < 0) RaiseFileError(VIZARA_READERR);
  if (got < ReadSize) {
    // Items may exist only in the cache once this process wrote a header change
    // while it alone writes (exclusive, or inside a transaction).
    bool exclusive = Exclusive || (File != nullptr && File->Exclusive);
    bool accepted = (exclusive || InTransaction()) && Table != nullptr && Table->Written();
    if (!accepted) RaiseFileError(VIZARA_READERR);
  }

  const int32_t whole = imageSize > 0 ? got / imageSize : 0;
  const int32_t first = backward ? n - count + 1 : n;
  auto handle = [&](int32_t item) {
    const uint8_t* image = ReadImage.data() + static_cast<std::size_t>(item - first) * imageSize;
    int index = 0;
    if (FindBuffer(item, index)) {
      TBuffer* cached = Buffers[static_cast<std::size_t>(index)].get();
      // A changed or pinned buffer is newer than the file, or in use.
      if (cached->Changed || cached->PinCount > 0) return;
      try {
        cached->Load(image);
      } catch (...) {
        // Half loaded from a damaged image: it no longer holds the item.
        FreeBufferAt(index);
        throw;
      }
      return;
    }
    auto fresh = ObtainBuffer(item, kindArgument, &index);
    try {
      fresh->Load(image);
    } catch (...) {
      // The buffer dies here, so nothing may still link to it.
      Unlink(fresh.get());
      throw;
    }
    Buffers.insert(Buffers.begin() + index, std::move(fresh));
  };
  // n is handled last so that it ends at the head of the chain.
  if (backward) {
    int32_t end = std::min(n, first + whole - 1);
    for (int32_t item = first; item <= end; ++item) handle(item);
  } else {
    for (int32_t item = first + whole - 1; item >= n; --item) handle(item);
  }
}

// ---------------------------------------------------------------------------------
// Write-back and dropping

bool TBufferedFile::WriteChanged(bool makingRoom) {
  const int32_t imageSize = ImageSize();
  const int64_t headerSize = HeaderSize();
  ChangedBuffers.clear();
  for (const auto& b : Buffers) {
    if (!b->Changed) continue;
    int64_t offset = headerSize + static_cast<int64_t>(b->BufferNumber - 1) * imageSize;
    if (ReadSize > 0 && offset >= ReadPosition && offset < ReadPosition + ReadSize) continue;
    if (b->PinCount > 0) {
      if (makingRoom) continue;
      ChangedBuffers.clear();
      RaiseBuffersCorrupt();
    }
    ChangedBuffers.push_back(b.get());
  }
  if (ChangedBuffers.empty()) return false;

  struct WriteState {
    TBufferedFile& file;
    ~WriteState() {
      file.WriteImage.clear();
      file.WriteImage.shrink_to_fit();
      file.ChangedBuffers.clear();
    }
  } state{*this};

  std::size_t start = 0;
  while (start < ChangedBuffers.size()) {
    std::size_t end = start + 1;
    while (end < ChangedBuffers.size() &&
           ChangedBuffers[end]->BufferNumber == ChangedBuffers[end - 1]->BufferNumber + 1)
      ++end;
    std::size_t runBytes = (end - start) * static_cast<std::size_t>(imageSize);
    if (WriteImage.size() < runBytes) WriteImage.resize(runBytes, 0);
    for (std::size_t i = start; i < end; ++i)
      ChangedBuffers[i]->Save(WriteImage.data() + (i - start) * static_cast<std::size_t>(imageSize));
    try {
      EngineFileAccessGuard guard(*this);
      Seek(kSeekFromStart,
           headerSize + static_cast<int64_t>(ChangedBuffers[start]->BufferNumber - 1) * imageSize);
      Write(WriteImage.data(), static_cast<int32_t>(runBytes));
    } catch (...) {
      // The run did not reach the file: its buffers still hold the only copy.
      for (std::size_t i = start; i < end; ++i) ChangedBuffers[i]->Changed = true;
      throw;
    }
    if (Table != nullptr) Table->SetWritten();
    start = end;
  }
  return true;
}

void TBufferedFile::DiscardBuffers() {
  while (!Buffers.empty()) FreeBufferAt(static_cast<int>(Buffers.size()) - 1);
  MRUHead = nullptr;
  MRUTail = nullptr;
}

void TBufferedFile::TrimCache() {
  const int32_t limit = MaxBufferCount();
  // The victims leave the sorted array together at the end: erasing each on its own
  // moved the rest of the array every time, a pass per buffer after a large transaction.
  std::vector<TBuffer*> victims;
  auto removeVictims = [&] {
    if (victims.empty()) return;
    std::sort(victims.begin(), victims.end(),
              [](const TBuffer* a, const TBuffer* b) { return a->BufferNumber < b->BufferNumber; });
    std::size_t next = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < Buffers.size(); ++i) {
      if (next < victims.size() && Buffers[i].get() == victims[next]) {
        ++next;
        Buffers[i].reset();
        continue;
      }
      if (kept != i) Buffers[kept] = std::move(Buffers[i]);
      ++kept;
    }
    Buffers.resize(kept);
    const bool complete = next == victims.size();
    victims.clear();
    if (!complete) RaiseBuffersCorrupt();
  };
  try {
    while (static_cast<int32_t>(Buffers.size() - victims.size()) > limit) {
      TBuffer* victim = FindVictim();
      if (victim == nullptr) {
        WriteChanged(true);
        victim = FindVictim();
        if (victim == nullptr) break;
      }
      Unlink(victim);
      victims.push_back(victim);
    }
  } catch (...) {
    removeVictims();
    throw;
  }
  removeVictims();
  Capacity = std::max(static_cast<int32_t>(Buffers.size()), limit);
}

}  // namespace vizara
