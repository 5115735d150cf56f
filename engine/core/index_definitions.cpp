/*
 * Edits, checks and repairs a table's index definitions in memory; no file is read or written
 * here. An index is spread over two stores, its descriptor in Descriptors and its two page numbers
 * in Header, tied together by the slot number, so code that moves an index must move both. Header
 * edits end in HeaderChanged, which advances the change counter and calls OnHeaderChanged;
 * descriptor edits that are to be written back end in MarkDescriptorsChanged, which renews the
 * stamp. CheckHeader raises at the first fault, while VerifyRepair walks the same slots, reports
 * its findings and can fix them, using the same helper rules for names, key fields and key sizes.
 */
#include "engine/core/index_definitions.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/table_format.h"
#include "platform/locale.h"
#include "platform/strings.h"

namespace vizara {

namespace {

// Index names compare as the engine's own locale does, blanks trimmed, case ignored.
std::string Upper(std::string_view text) { return LocaleUpperCaseCopy(kAnsiStandardLocale, text); }

std::string Trim(std::string_view text) { return TrimText(text); }

bool SameName(std::string_view a, std::string_view b) { return Upper(Trim(a)) == Upper(Trim(b)); }

bool IsIdentStart(std::string_view name) { return !name.empty() && IsIdentStartChar(name[0]); }

// A secondary index's stored name as the open takes it, and as a repair must leave it.
bool IsValidStoredName(const std::string& raw) {
  // The raw length is tested, not that of GetName(), so a length byte beyond the limit counts as a
  // fault.
  return IsIdentStart(raw) && raw.size() <= size_t(kIndexNameMax);
}

// The stored name with its stored length, which may run past the 60 characters the slot
// holds in a damaged descriptor.
std::string RawName(const IndexDescriptor& d) {
  // The + 1 skips the length byte that stands before the characters.
  return std::string(reinterpret_cast<const char*>(d.data() + index_desc::kName + 1),
                     d.GetRawNameLength());
}

bool IsTextKeyField(const FieldDescriptor& f) {
  return f.DataType == kTypeString || (f.DataType == kTypeBlob && f.SubType == kSubMemo);
}

std::string Num(int64_t n) { return std::to_string(n); }

// Both ends are inclusive, hence the + 1: a range ending at kNoCounts takes that byte along, one
// ending at kNoCounts - 1 stops just before it.
void CopyRange(IndexDescriptor& to, const IndexDescriptor& from, int32_t first, int32_t last) {
  std::memcpy(to.data() + first, from.data() + first, size_t(last - first + 1));
}

// Page getters answer 0 for a slot outside this range and the setters ignore it; GetIndexDef
// clamps instead.
bool ValidSlot(int32_t slot) { return slot >= 0 && slot < kIndexSlotCount; }

// Works on a copy, so the caller's context does not keep the index name for later errors.
ErrorContext WithIndex(const ErrorContext& context, std::string_view index) {
  ErrorContext c = context;
  c.Index = std::string(index);
  return c;
}

// Raises 12292 for the first key field that is a BLOB field; the numbers are read as
// data file positions.
void RejectBlobKeyFields(const IndexDescriptor& d, const TIndexFieldSource& fields,
                         const ErrorContext& context) {
  // The count is a stored value and may exceed the places a descriptor has, so it is capped before
  // it drives the loop.
  const int32_t count = std::min<int32_t>(d.GetFieldCount(), kMaxIndexKeyFields);
  for (int32_t i = 0; i < count; ++i) {
    // RecordID (-1) and RecordHash (-2) are not positions; the lookup gives nullptr for them and
    // they pass.
    const FieldDescriptor* f = fields.FieldAtPosition(d.GetFieldNumber(i));
    if (f != nullptr && f->DataType == kTypeBlob) {
      ErrorContext c = WithIndex(context, d.GetName());
      c.Field = f->Name;
      RaiseError(VIZARA_SEARCHCOLREQD, c);
    }
  }
}

}  // namespace

int32_t KeyFieldSpan(const FieldDescriptor& field) { return GetKeyFieldSize(field) + 1; }

// Renews the stamp but leaves DescriptorsChanged alone: clearing by itself does not ask for a
// write.
void TIndexDefinitions::ClearDescriptors() {
  for (auto& d : Descriptors) d.Clear();
  Stamp = NextDefinitionsStamp();
}

void TIndexDefinitions::HeaderChanged(uint32_t times) {
  // Adds as unsigned, so the counter wraps instead of overflowing: 2147483647 plus 1 becomes
  // -2147483648.
  SetHeaderChangeCounter(Header.data(),
                         int32_t(uint32_t(GetHeaderChangeCounter(Header.data())) + times));
  SetHeaderChangedFlag(true);
  if (OnHeaderChanged) OnHeaderChanged();
}

int32_t TIndexDefinitions::GetRootPage(int32_t slot) const {
  if (!ValidSlot(slot)) return 0;
  // The page numbers lie as 4-byte integers one after another, so slot 3 starts 12 bytes into the
  // array.
  return GetI32(&Header[index_header::kRootPages + 4 * slot]);
}

void TIndexDefinitions::SetRootPage(int32_t slot, int32_t page) {
  // Writing the value already there returns early, so it does not advance the change counter or
  // call OnHeaderChanged. The other header setters do the same.
  if (!ValidSlot(slot) || GetRootPage(slot) == page) return;
  PutI32(&Header[index_header::kRootPages + 4 * slot], page);
  HeaderChanged();
}

int32_t TIndexDefinitions::GetDataRootPage(int32_t slot) const {
  if (!ValidSlot(slot)) return 0;
  return GetI32(&Header[index_header::kDataRootPages + 4 * slot]);
}

void TIndexDefinitions::SetDataRootPage(int32_t slot, int32_t page) {
  if (!ValidSlot(slot) || GetDataRootPage(slot) == page) return;
  PutI32(&Header[index_header::kDataRootPages + 4 * slot], page);
  HeaderChanged();
}

int32_t TIndexDefinitions::GetFirstFreePage() const { return GetHeaderFirstFree(Header.data()); }

void TIndexDefinitions::SetFirstFreePage(int32_t page) {
  if (GetFirstFreePage() == page) return;
  SetHeaderFirstFree(Header.data(), page);
  HeaderChanged();
}

int32_t TIndexDefinitions::GetNextPageNumber() const { return GetHeaderNextItem(Header.data()); }

// Only looks: neither the free list nor the next page number moves, so asking twice gives the same
// page.
int32_t TIndexDefinitions::GetNextFreePage() const {
  const int32_t first = GetFirstFreePage();
  return first != 0 ? first : GetNextPageNumber();
}

int32_t TIndexDefinitions::GetSecondaryCount() const {
  // A single byte, so a damaged header can give up to 255; code that indexes Descriptors by it
  // must check or cap it first.
  return Header[index_header::kSecondaryCount];
}

void TIndexDefinitions::SetSecondaryCount(int32_t count) {
  if (GetSecondaryCount() == count) return;
  Header[index_header::kSecondaryCount] = uint8_t(count);
  HeaderChanged();
}

bool TIndexDefinitions::IsValidPagePointer(int32_t page) const {
  // With a next page number of 8 the last page is 7, so 0 to 7 pass and 8 or -1 fail. 0 stands for
  // no page.
  return page == 0 || (page >= 1 && page <= LastPageNumber());
}

bool TIndexDefinitions::HasDefaultPrimaryIndex() const {
  // Judged by the first key field alone; key size, name and any later fields are not looked at.
  return Descriptors[kPrimaryIndexSlot].GetFieldNumber(0) == kRecordIDFieldNumber;
}

const IndexDescriptor& TIndexDefinitions::GetIndexDef(int32_t slot) const {
  // A slot out of range gives the nearest one, -1 the primary index and 40 slot 31, so the
  // returned reference is always valid.
  return Descriptors[size_t(std::clamp(slot, 0, kIndexSlotCount - 1))];
}

// Replaces the definition in a slot without checking it; name and field rules are up to the
// caller. The data root page stays as it is.
void TIndexDefinitions::SetIndexDef(int32_t slot, const IndexDescriptor& from) {
  if (!ValidSlot(slot)) return;
  IndexDescriptor& to = Descriptors[size_t(slot)];
  to.SetName(from.GetName());
  to.SetKeySize(from.GetKeySize());
  CopyRange(to, from, index_desc::kDescending, index_desc::kFieldCount);
  CopyRange(to, from, index_desc::kFieldDescending, index_desc::kNoCounts);
  // These bytes are zeroed rather than copied, so leftovers in the source descriptor do not reach
  // the table.
  to.data()[index_desc::kReserved516] = 0;
  std::memset(to.data() + index_desc::kTail, 0, kIndexDescriptorSize - index_desc::kTail);
  MarkDescriptorsChanged();
  // The old root belongs to the replaced definition, so the slot goes back to no page. If it was 0
  // already, the header counts no change and just the descriptors are marked.
  SetRootPage(slot, 0);
}

// A lighter change than SetIndexDef: the key size, the range from kDescending to kFieldCount, the
// no-counts byte and both root pages keep their values, so the existing pages stay attached to the
// slot.
void TIndexDefinitions::UpdateIndexDef(int32_t slot, const IndexDescriptor& from) {
  if (!ValidSlot(slot)) return;
  IndexDescriptor& to = Descriptors[size_t(slot)];
  to.SetName(from.GetName());
  CopyRange(to, from, index_desc::kFieldDescending, index_desc::kNoCounts - 1);
  MarkDescriptorsChanged();
}

IndexDescriptor TIndexDefinitions::DefaultPrimaryDescriptor() {
  IndexDescriptor d;
  d.SetUnique(true);
  d.SetFieldCount(1);
  d.SetFieldNumber(0, kRecordIDFieldNumber);
  // The span of RecordID, 4 bytes plus the null byte. A unique index has no RecordID suffix, so
  // this is also the size VerifyRepair expects.
  d.SetKeySize(5);
  return d;
}

// Name, key size, compression and no-counts set here are the four things IsTextIndexDefinition
// tests; change both together, or CheckHeader will refuse the new descriptor.
IndexDescriptor TIndexDefinitions::TextIndexDescriptor() {
  IndexDescriptor d;
  d.SetName(kTextIndexName);
  d.SetKeySize(kTextIndexKeySize);
  d.SetCompression(kCompressBoth);
  d.SetNoCounts(true);
  return d;
}

// Takes the place of an unset (key size 0) or default primary index; a primary index of any other
// kind has to be deleted first, which brings the default back. The checks all run before the first
// write, so an error leaves the definitions as they were.
void TIndexDefinitions::SetPrimaryIndex(const IndexDescriptor& from,
                                        const TIndexFieldSource& fields,
                                        const ErrorContext& context) {
  const IndexDescriptor& primary = Descriptors[kPrimaryIndexSlot];
  if (primary.GetKeySize() != 0 && !HasDefaultPrimaryIndex()) {
    RaiseError(VIZARA_PRIMARYKEYREDEFINE, context);
  }
  if (from.GetFieldCount() > kMaxIndexKeyFields) RaiseError(VIZARA_INDEXLIMIT, context);
  RejectBlobKeyFields(from, fields, context);

  // Built apart and then assigned, so nothing of the old descriptor survives. The name is not
  // taken over and unique is forced, because CheckHeader demands an unnamed, unique index in slot
  // 0.
  IndexDescriptor to;
  to.SetKeySize(from.GetKeySize());
  to.SetDescending(from.GetDescending());
  to.SetCaseInsensitive(from.GetCaseInsensitive());
  to.SetUnique(true);
  to.data()[index_desc::kNoCounts] = from.data()[index_desc::kNoCounts];
  to.SetCompression(from.GetCompression());
  to.SetFieldCount(from.GetFieldCount());
  CopyRange(to, from, index_desc::kFieldDescending, index_desc::kNoCounts - 1);
  Descriptors[kPrimaryIndexSlot] = to;
  MarkDescriptorsChanged();
  SetRootPage(kPrimaryIndexSlot, 0);
  SetDataRootPage(kPrimaryIndexSlot, 0);
}

// Appends a secondary index after the last one. As in SetPrimaryIndex, nothing is written until
// the checks have passed; their order decides which error is raised when several apply.
void TIndexDefinitions::AddIndex(const IndexDescriptor& from, const TIndexFieldSource& fields,
                                 const ErrorContext& context) {
  const std::string name = from.GetName();
  const ErrorContext named = WithIndex(context, name);
  const int32_t count = GetSecondaryCount();
  if (count >= kMaxSecondaryIndexes || from.GetFieldCount() > kMaxIndexKeyFields) {
    RaiseError(VIZARA_INDEXLIMIT, named);
  }
  if (name.empty()) RaiseError(VIZARA_INDEXNAMEREQUIRED, named);
  if (!IsIdentStart(name)) RaiseError(VIZARA_INVALIDINDEXNAME, named);
  for (int32_t slot = 1; slot <= count; ++slot) {
    // Blanks around the name and case are ignored, so "city " clashes with an existing "City".
    if (SameName(Descriptors[size_t(slot)].GetName(), name)) RaiseError(VIZARA_INDEXEXISTS, named);
  }
  RejectBlobKeyFields(from, fields, context);

  // Secondary slots have no gaps, so the next one is count + 1: with two secondary indexes the new
  // one goes to slot 3.
  const int32_t slot = count + 1;
  IndexDescriptor to;
  to.SetName(name);
  to.SetKeySize(from.GetKeySize());
  CopyRange(to, from, index_desc::kDescending, index_desc::kFieldCount);
  CopyRange(to, from, index_desc::kFieldDescending, index_desc::kNoCounts);
  Descriptors[size_t(slot)] = to;
  MarkDescriptorsChanged();
  SetSecondaryCount(slot);
  // Clears page numbers that an earlier use of the slot may have left, so the new index starts
  // without pages.
  SetRootPage(slot, 0);
  SetDataRootPage(slot, 0);
}

// With remove, a secondary index goes away and the later ones move down one slot. Otherwise a
// secondary index, and the full-text index in either case, keeps its definition and loses just its
// root page, while a primary index falls back to the default one.
void TIndexDefinitions::DeleteIndex(int32_t slot, bool remove) {
  if (!ValidSlot(slot)) return;
  if (remove && slot >= 1 && slot <= kMaxSecondaryIndexes) {
    // Descriptor, root page and data root page move together, or an index would end up with
    // another's pages. Removing slot 2 of three puts the third index in slot 2 and the unused slot
    // 4 in slot 3. The loop ends below the full-text slot, which has a fixed place.
    for (int32_t s = slot; s < kMaxSecondaryIndexes; ++s) {
      Descriptors[size_t(s)] = Descriptors[size_t(s + 1)];
      // Written directly rather than through SetRootPage, so the whole move counts as one header
      // change at the end.
      PutI32(&Header[index_header::kRootPages + 4 * s], GetRootPage(s + 1));
      PutI32(&Header[index_header::kDataRootPages + 4 * s], GetDataRootPage(s + 1));
    }
    Descriptors[kMaxSecondaryIndexes].Clear();
    PutI32(&Header[index_header::kRootPages + 4 * kMaxSecondaryIndexes], 0);
    PutI32(&Header[index_header::kDataRootPages + 4 * kMaxSecondaryIndexes], 0);
    const int32_t count = GetSecondaryCount();
    if (count > 0) Header[index_header::kSecondaryCount] = uint8_t(count - 1);
  } else if (slot != kPrimaryIndexSlot) {
    PutI32(&Header[index_header::kRootPages + 4 * slot], 0);
  } else if (!HasDefaultPrimaryIndex()) {
    PutI32(&Header[index_header::kRootPages + 4 * slot], 0);
    Descriptors[kPrimaryIndexSlot] = DefaultPrimaryDescriptor();
  }
  HeaderChanged();
  MarkDescriptorsChanged();
}

// The search starts at slot 0, so an empty name finds a primary index stored without a name. The
// full-text index is not searched. The count is capped because a damaged header may exceed the
// array.
bool TIndexDefinitions::IndexNameExists(std::string_view name) const {
  const std::string wanted = Upper(name);
  const int32_t count = std::min(GetSecondaryCount(), kMaxSecondaryIndexes);
  for (int32_t slot = 0; slot <= count; ++slot) {
    if (Upper(Descriptors[size_t(slot)].GetName()) == wanted) return true;
  }
  return false;
}

namespace {

// Whether the field can be a key field of the index in the slot: the full-text index
// keys strings and memos, every other index anything but a BLOB. The open and the
// repair decide by this one rule, so that a repaired header is one the open takes.
bool IsKeyableField(const FieldDescriptor* f, int32_t slot) {
  if (f == nullptr) return false;
  return slot == kTextIndexSlot ? IsTextKeyField(*f) : f->DataType != kTypeBlob;
}

// The key fields of a descriptor as a checker sees them.
struct KeyFieldScan {
  bool GapFault = false;        // a 0 field number followed by a non-zero one
  bool UnkeyableField = false;  // a number that no data field has, or a field the slot
                                // cannot key (IsKeyableField)
  int64_t KeySum = 0;           // over the keyable fields, without a non-unique suffix
};

// Looks at each place a descriptor has, not just the first GetFieldCount() ones, so a wrong stored
// count cannot hide a field. Numbers 3, 0, 5 give a gap fault; 3, 5, 0 do not.
KeyFieldScan ScanKeyFields(const IndexDescriptor& d, const TIndexFieldSource& fields,
                           int32_t slot) {
  KeyFieldScan scan;
  bool sawZero = false;
  for (int32_t i = 0; i < kMaxIndexKeyFields; ++i) {
    const int16_t number = d.GetFieldNumber(i);
    if (number == 0) {
      sawZero = true;
      continue;
    }
    if (sawZero) scan.GapFault = true;
    const FieldDescriptor* f = fields.FieldByNumber(number);
    if (!IsKeyableField(f, slot)) {
      scan.UnkeyableField = true;
      continue;
    }
    scan.KeySum += KeyFieldSpan(*f);
  }
  return scan;
}

// Besides the fixed maximum, three keys must fit into the payload: with 1000 bytes that limit is
// 333, so a sum of 334 is a fault. A sum of 0 means no usable key field.
bool KeySumFault(int64_t sum, int32_t payload) {
  return sum == 0 || sum > kMaxIndexKeySize || sum > payload / 3;
}

// Key fields are not judged here. The raw length is tested as well as the name, since the length
// byte itself may be damaged.
bool IsTextIndexDefinition(const IndexDescriptor& d) {
  return SameName(d.GetName(), kTextIndexName) && d.GetRawNameLength() <= kIndexNameMax &&
         d.GetKeySize() == kTextIndexKeySize && d.GetCompression() == kCompressBoth &&
         d.GetNoCounts();
}

}  // namespace

void TIndexDefinitions::CheckHeader(const TIndexFieldSource& fields, int32_t payload,
                                    const ErrorContext& context) const {
  auto fault = [&]() { RaiseError(VIZARA_HEADERCORRUPT, context); };
  if (!IsValidPagePointer(GetFirstFreePage())) fault();
  const int32_t count = GetSecondaryCount();
  // Must come before the loops: count sizes the name list and indexes Descriptors, and the byte
  // can hold more than there are slots.
  if (count > kMaxSecondaryIndexes) fault();

  // Sized count + 1 so that names are found by slot number; entry 0 stays empty because the
  // primary index has no name.
  std::vector<std::string> names(size_t(count) + 1);
  for (int32_t slot = 1; slot <= count; ++slot) {
    names[size_t(slot)] = Upper(Trim(RawName(Descriptors[size_t(slot)])));
  }
  for (int32_t slot = 0; slot <= count; ++slot) {
    const IndexDescriptor& d = Descriptors[size_t(slot)];
    if (slot > 0) {
      if (!IsValidStoredName(RawName(d))) fault();
      for (int32_t other = 1; other <= count; ++other) {
        if (other != slot && names[size_t(other)] == names[size_t(slot)]) fault();
      }
    } else if (d.GetRawNameLength() != 0 || !d.GetUnique() || d.GetFieldNumber(0) == 0) {
      fault();
    }
    if (d.GetFieldCount() < 1 || d.GetFieldCount() > kMaxIndexKeyFields) fault();
    const KeyFieldScan scan = ScanKeyFields(d, fields, slot);
    if (scan.GapFault || scan.UnkeyableField) fault();
    // Tests the size computed from the fields; the key size stored in the descriptor is compared
    // with it only in VerifyRepair.
    if (KeySumFault(scan.KeySum, payload)) fault();
    if (!IsValidPagePointer(GetRootPage(slot)) || !IsValidPagePointer(GetDataRootPage(slot))) {
      fault();
    }
  }

  // The full-text index may have no key fields at all, so there is no lower bound on its field
  // count, and no key sum test because its key size is fixed.
  const IndexDescriptor& text = Descriptors[kTextIndexSlot];
  if (text.GetFieldCount() > kMaxIndexKeyFields) fault();
  if (!IsTextIndexDefinition(text)) fault();
  const KeyFieldScan scan = ScanKeyFields(text, fields, kTextIndexSlot);
  if (scan.GapFault || scan.UnkeyableField) fault();
  if (!IsValidPagePointer(GetRootPage(kTextIndexSlot)) ||
      !IsValidPagePointer(GetDataRootPage(kTextIndexSlot))) {
    fault();
  }
}

// Works slot by slot: name or fixed definition first, then key fields, then key size and count,
// which depend on the fields kept. Findings count even without a log, and also when they are
// repaired, so a repair that fixed something returns false.
bool TIndexDefinitions::VerifyRepair(const TIndexFieldSource& fields, int32_t payload,
                                     bool verifyOnly, const TRepairLogSink& log) {
  bool clean = true;
  // noteFault() counts a finding; the text is built only when somebody reads it.
  auto noteFault = [&]() {
    clean = false;
    return static_cast<bool>(log);
  };
  auto report = [&](const std::string& text, const std::string& fixedEnding = ", error fixed") {
    log(verifyOnly ? text : text + fixedEnding);
  };

  if (!IsValidPagePointer(GetFirstFreePage()) && noteFault()) {
    report("Invalid free index page pointer");
  }

  // Capped where CheckHeader would raise, so that a damaged count cannot lead past the array.
  const int32_t count = std::min(GetSecondaryCount(), kMaxSecondaryIndexes);
  std::vector<int32_t> slots;
  for (int32_t slot = 0; slot <= count; ++slot) slots.push_back(slot);
  slots.push_back(kTextIndexSlot);

  // Trimmed, upper-cased secondary names, kept up to date as the repair renames.
  std::vector<std::string> names(size_t(count) + 1);
  auto refreshName = [&](int32_t slot) {
    names[size_t(slot)] = Upper(Trim(RawName(Descriptors[size_t(slot)])));
  };
  for (int32_t slot = 1; slot <= count; ++slot) refreshName(slot);

  for (const int32_t slot : slots) {
    IndexDescriptor& d = Descriptors[size_t(slot)];
    if (slot >= 1 && slot <= count) {
      // Judged as the open judges them (IsValidStoredName): the stored name as it
      // stands, blanks and length byte included.
      if (!IsIdentStart(RawName(d))) {
        if (noteFault()) report("Invalid index name for index " + RawName(d));
        if (!verifyOnly) {
          // The underscore supplies a valid first character and the blanks go: " City" becomes
          // "_City".
          d.SetName("_" + Trim(RawName(d)));
          refreshName(slot);
        }
      }
      if (RawName(d).size() > size_t(kIndexNameMax)) {
        if (noteFault()) report("Invalid index name (too long) for index " + RawName(d));
        if (!verifyOnly) {
          d.SetName(RawName(d));
          refreshName(slot);
        }
      }
      // Names are compared as already repaired. If slots 1 and 2 are both "City", slot 1 becomes
      // "_City" and slot 2 then finds no duplicate. With verifyOnly nothing is renamed, so both
      // are reported.
      for (int32_t other = 1; other <= count; ++other) {
        if (other != slot && names[size_t(other)] == names[size_t(slot)]) {
          if (noteFault()) report("Duplicate index name for index " + RawName(d));
          if (!verifyOnly) {
            d.SetName("_" + RawName(d));
            refreshName(slot);
          }
          break;
        }
      }
    } else if (slot == kPrimaryIndexSlot) {
      if (d.GetRawNameLength() != 0 || !d.GetUnique() || d.GetFieldNumber(0) == 0) {
        if (noteFault()) report("Invalid primary index definition");
        if (!verifyOnly) {
          // Without a first key field nothing is left to keep, so the default definition takes
          // over; otherwise the key fields stay and only name and uniqueness are put right.
          if (d.GetFieldNumber(0) == 0) {
            d = DefaultPrimaryDescriptor();
          } else {
            d.SetName("");
            d.SetUnique(true);
          }
        }
      }
    } else if (!IsTextIndexDefinition(d)) {
      if (noteFault()) report("Invalid index definition for index " + d.GetName());
      if (!verifyOnly) {
        d.SetName(kTextIndexName);
        d.SetKeySize(kTextIndexKeySize);
        d.SetCompression(kCompressBoth);
        d.SetNoCounts(true);
      }
    }

    // Read after the name repairs, so the reports below give the name the index ends up with.
    const std::string name = d.GetName();
    // Key fields: a gap or an unknown field number is reported and, in a repair, taken
    // out with the later fields moving down. Removals only touch places already looked
    // at, so one pass over the stored numbers decides as a place-by-place walk would.
    int32_t found = 0;
    int64_t sum = 0;
    std::array<int16_t, kMaxIndexKeyFields> numbers{};
    std::array<bool, kMaxIndexKeyFields> descending{};
    // The last place in use. A 0 before it is a gap; a 0 after it is just the unused end of the
    // list.
    int32_t last = -1;
    for (int32_t i = 0; i < kMaxIndexKeyFields; ++i) {
      numbers[size_t(i)] = d.GetFieldNumber(i);
      descending[size_t(i)] = d.GetFieldDescending(i);
      if (numbers[size_t(i)] != 0) last = i;
    }
    int32_t kept = 0;
    for (int32_t i = 0; i < kMaxIndexKeyFields; ++i) {
      const int16_t number = numbers[size_t(i)];
      const FieldDescriptor* f = number != 0 ? fields.FieldByNumber(number) : nullptr;
      // A field the full-text index names twice would give each of its words twice,
      // and the rebuild would refuse the second as a duplicate (with its record). The
      // numbers as stored are compared: d's own move down as fields are taken out.
      const bool repeated = slot == kTextIndexSlot &&
                            std::find(numbers.begin(), numbers.begin() + i, number) !=
                                numbers.begin() + i;
      // For 3, 0, 5 the last used place is 2, so the 0 at place 1 is bad and skipped; 5 moves to
      // place 1 and two fields are found. Trailing zeros are not bad and are copied like fields.
      const bool bad = number == 0 ? last > i : !IsKeyableField(f, slot) || repeated;
      if (bad) {
        if (noteFault())
          report("Invalid field number " + Num(number) + " in index " + name,
                 ", error fixed and field removed from index");
        continue;
      }
      if (number != 0) {
        ++found;
        sum += KeyFieldSpan(*f);
      }
      if (!verifyOnly) {
        d.SetFieldNumber(kept, number);
        d.SetFieldDescending(kept, descending[size_t(i)]);
      }
      ++kept;
    }
    if (!verifyOnly) {
      // Each field taken out leaves one place free at the end, which would otherwise still hold
      // its old number.
      for (int32_t i = kept; i < kMaxIndexKeyFields; ++i) {
        d.SetFieldNumber(i, 0);
        d.SetFieldDescending(i, false);
      }
    }

    if (slot != kTextIndexSlot) {
      // A non-unique index carries a RecordID suffix behind its fields. Uniqueness is read after
      // the primary index repair, so a primary index made unique above expects no suffix.
      const int32_t expected = int32_t(sum) + (d.GetUnique() ? 0 : kRecordIDSuffixSize);
      if (KeySumFault(sum, payload)) {
        if (noteFault())
          report("Invalid key size of " + Num(sum) + " for index " + name,
                 ", error fixed and index removed");
        // Only marked: deleting now would move the later slots down under the loop, and one of
        // them would be skipped.
        if (!verifyOnly) d.SetRemoveMark(1);
      } else if (d.GetKeySize() != expected) {
        if (noteFault())
          report("Invalid key size of " + Num(d.GetKeySize()) + " for index " + name);
        if (!verifyOnly) d.SetKeySize(uint16_t(expected));
      }
    }
    if (d.GetFieldCount() != found) {
      if (noteFault()) {
        report("Invalid key field count of " + Num(d.GetFieldCount()) + " for index " + name);
      }
      if (!verifyOnly) d.SetFieldCount(uint8_t(found));
    }
    if (!IsValidPagePointer(GetRootPage(slot))) {
      if (noteFault()) report("Invalid root page pointer for index " + name);
    }
    if (!IsValidPagePointer(GetDataRootPage(slot))) {
      if (noteFault()) report("Invalid data root page pointer for index " + name);
    }
  }

  if (!verifyOnly) {
    // Removal runs from the highest slot down, because it shifts only the slots above. With 1 and
    // 3 marked, 3 goes first and 1 is still in place; the other way round, 3 would have become 2
    // before its turn.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
      IndexDescriptor& d = Descriptors[size_t(*it)];
      if (d.GetRemoveMark() == 0) continue;
      // Cleared before the call, since a default primary index keeps its descriptor in DeleteIndex
      // and would otherwise keep the mark too.
      d.SetRemoveMark(0);
      DeleteIndex(*it, true);
    }
    // A repair writes the version and counts a change even when it found no fault.
    SetHeaderVersion(Header.data(), kTableFileVersion);
    HeaderChanged();
    MarkDescriptorsChanged();
  }
  return clean;
}

}  // namespace vizara
