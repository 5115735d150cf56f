// TIndexFile: the buffered file of a table's index file: a 512-byte header (root and
// data root page per slot, the free-page chain), the 32 index descriptors, then the
// index pages, whose buffers are TPage objects.
//
// Invariants: while open, Definitions holds the header image (byte 290 the
// header-changed flag) and the descriptors of slots 0 to the secondary count and of
// slot 31; the other slots are zero. The secondary count is at most 30 and the page
// size lies between 14 and 65,536 bytes, so no page image or entry area can be sized
// from a damaged value. In an encrypted table header, descriptor area and pages are
// enciphered, each as one whole buffer.
//
// REQUIRES: external synchronisation (the shared table's users serialise access);
// every positioning and transfer runs under the file's access lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/buffered_file.h"
#include "engine/core/data_file.h"
#include "engine/core/index_blob_table.h"
#include "engine/core/index_definitions.h"
#include "engine/core/index_format.h"
#include "engine/core/index_page.h"

namespace vizara {

inline constexpr int32_t kMaxIndexPageSize = 65536;

class TIndexFile : public TBufferedFile {
 public:
  explicit TIndexFile(TIndexBlobTable* table, TFileRegistry* registry = nullptr);
  ~TIndexFile() override;

  // ---- Engine file ----
  std::string GetContextName() const override;
  void Open() override;
  void Close() override;
  void CreateNew() override;

  // ---- Per-kind cache values ----
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  void CheckSizeLimit() override;
  void AllocItemNumber() override;
  int32_t MaxBufferCount() override;
  int32_t MaxReadAhead() override { return 1; }
  int32_t ImageSize() override;
  int32_t PayloadSize() override;
  int64_t HeaderSize() override { return kIndexPagesOffset; }
  int32_t LastItemNumber() override { return Definitions.LastPageNumber(); }
  int32_t ChangeCounter() override;
  uint8_t MRUProbeCount() override { return 2; }
  uint8_t GrowStep() override { return 4; }

  // ---- Header ----
  void LoadHeader() override;
  bool SaveHeader(bool force) override;
  void HeaderChanged() override;
  // HeaderChanged, times over.
  void HeaderChanged(uint32_t times) { Definitions.HeaderChanged(times); }
  void ResetHeader() override;
  void CheckHeader() override;
  bool VerifyRepair(TCacheCursor* cursor, bool verifyOnly) override;
  bool RefreshHeader() override;

  void ReadDescriptors();
  bool WriteDescriptors(bool force);
  int32_t GetRootPage(int32_t slot) const { return Definitions.GetRootPage(slot); }
  void SetRootPage(int32_t slot, int32_t page) { Definitions.SetRootPage(slot, page); }
  int32_t GetDataRootPage(int32_t slot) const { return Definitions.GetDataRootPage(slot); }
  void SetDataRootPage(int32_t slot, int32_t page) { Definitions.SetDataRootPage(slot, page); }
  int32_t GetNextFreePage() const { return Definitions.GetNextFreePage(); }
  void SetFirstFreePage(int32_t page) { Definitions.SetFirstFreePage(page); }
  int32_t GetSecondaryCount() const { return Definitions.GetSecondaryCount(); }
  void SetSecondaryCount(int32_t count) { Definitions.SetSecondaryCount(count); }
  bool HasDefaultPrimaryIndex() const { return Definitions.HasDefaultPrimaryIndex(); }
  const IndexDescriptor& GetIndexDef(int32_t slot) const { return Definitions.GetIndexDef(slot); }
  void SetIndexDef(int32_t slot, const IndexDescriptor& d) { Definitions.SetIndexDef(slot, d); }
  void UpdateIndexDef(int32_t slot, const IndexDescriptor& d) {
    Definitions.UpdateIndexDef(slot, d);
  }
  void SetPrimaryIndex(const IndexDescriptor& descriptor);
  void AddIndex(const IndexDescriptor& descriptor);
  void DeleteIndex(int32_t slot, bool remove) { Definitions.DeleteIndex(slot, remove); }
  bool IndexNameExists(std::string_view name) const { return Definitions.IndexNameExists(name); }
  bool IsValidPagePointer(int32_t page) const { return Definitions.IsValidPagePointer(page); }
  void CopyHeader(uint8_t* destination) const;
  // Remote open: the 512-byte header, then the descriptors of slots 0 to the secondary
  // count and of slot 31, one reply item each.
  void ReadRemoteHeader(const ReplyItemReader& readItem);

  // Header image, descriptors and their changed flag.
  TIndexDefinitions Definitions;

 private:
  ErrorContext Context() const;
  bool Encrypted() const;
  const TIndexFieldSource& Fields() const;
  TIndexBlobTable* IndexTable;
};

}  // namespace vizara
