// The definitions part of a table's index file: the 512-byte header image with its root
// and data root page per slot, and the 32 index descriptors. This holds every rule about
// which indexes a table may have (adding, replacing and removing definitions, the open
// checks, and verify/repair of the definitions); TIndexFile owns one and adds the file.
//
// Slots: 0 the primary index, 1 to the secondary count the secondary indexes (no gaps),
// 31 the full-text index "Sys Text". Descriptors of unused slots are zero.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/definitions_stamp.h"
#include "engine/core/engine_error.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"

namespace vizara {

// What the index definitions need to know of the table's data fields.
class TIndexFieldSource {
 public:
  virtual ~TIndexFieldSource() = default;
  // The field at a data file position (1 to the field count); nullptr when there is none.
  virtual const FieldDescriptor* FieldAtPosition(int32_t position) const = 0;
  // The field with this field number (-1 RecordID, -2 RecordHash); nullptr when none.
  virtual const FieldDescriptor* FieldByNumber(int32_t number) const = 0;
};

// One line of a verify or repair report.
using TRepairLogSink = std::function<void(const std::string& text)>;

class TIndexDefinitions {
 public:
  std::array<uint8_t, kIndexHeaderSize> Header{};
  std::array<IndexDescriptor, kIndexSlotCount> Descriptors{};
  bool DescriptorsChanged = false;
  // Renewed with every change of Descriptors, including a fresh read (see
  // definitions_stamp.h); writing them back keeps it.
  uint64_t Stamp = NextDefinitionsStamp();
  // Called on every header change, after the change counter and the changed flag; the
  // file tells its table that something was written.
  std::function<void()> OnHeaderChanged;

  void ClearHeader() { Header.fill(0); }
  void ClearDescriptors();
  // To be written back, and a new stamp.
  void MarkDescriptorsChanged() {
    DescriptorsChanged = true;
    Stamp = NextDefinitionsStamp();
  }

  // Change counter + times (the changes of a run settled together), header-changed
  // flag := 1.
  void HeaderChanged(uint32_t times = 1);
  bool IsHeaderChanged() const { return Header[index_header::kChangedFlag] != 0; }
  void SetHeaderChangedFlag(bool on) { Header[index_header::kChangedFlag] = on ? 1 : 0; }

  int32_t GetRootPage(int32_t slot) const;
  void SetRootPage(int32_t slot, int32_t page);
  int32_t GetDataRootPage(int32_t slot) const;
  void SetDataRootPage(int32_t slot, int32_t page);
  int32_t GetFirstFreePage() const;
  void SetFirstFreePage(int32_t page);
  int32_t GetNextPageNumber() const;
  // The first free page, else the next page number.
  int32_t GetNextFreePage() const;
  int32_t GetSecondaryCount() const;
  void SetSecondaryCount(int32_t count);
  // A damaged next page number of 0 or below means no pages.
  int32_t LastPageNumber() const { return std::max(GetNextPageNumber(), 1) - 1; }
  // 0, or 1 to the last page number.
  bool IsValidPagePointer(int32_t page) const;

  bool HasDefaultPrimaryIndex() const;
  const IndexDescriptor& GetIndexDef(int32_t slot) const;
  void SetIndexDef(int32_t slot, const IndexDescriptor& descriptor);
  void UpdateIndexDef(int32_t slot, const IndexDescriptor& descriptor);
  // The context names the table and database; the errors add the index (and field).
  void SetPrimaryIndex(const IndexDescriptor& descriptor, const TIndexFieldSource& fields,
                       const ErrorContext& context);
  void AddIndex(const IndexDescriptor& descriptor, const TIndexFieldSource& fields,
                const ErrorContext& context);
  void DeleteIndex(int32_t slot, bool remove);
  bool IndexNameExists(std::string_view name) const;

  // Raises 8961 (with the context) at the first fault of the definitions.
  void CheckHeader(const TIndexFieldSource& fields, int32_t payload,
                   const ErrorContext& context) const;
  // Reports every fault, repairs unless verifyOnly; True when nothing was found.
  bool VerifyRepair(const TIndexFieldSource& fields, int32_t payload, bool verifyOnly,
                    const TRepairLogSink& log);

  // The descriptor of the default primary index: unique on RecordID, key size 5.
  static IndexDescriptor DefaultPrimaryDescriptor();
  // The full-text descriptor every table has in slot 31, here without key fields:
  // "Sys Text", key size 68, full compression, no subtree counts.
  static IndexDescriptor TextIndexDescriptor();
};

// The key bytes of one key field, its null byte included: 5 for RecordID, 17 for
// RecordHash, 9 for BCD, else the stored size + 1.
int32_t KeyFieldSpan(const FieldDescriptor& field);

}  // namespace vizara
