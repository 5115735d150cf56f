// Upgrade of a table of an older format (versions 0 to 5) to the current one. Each old
// file is read once and its new file written in the work directory, where a forced
// repair with adopted stamps then builds the index trees and the header's counters.
// Only that finished table takes the table's names, its three files together, the
// old files keeping theirs under the upgrade extensions. A run that fails or is killed
// anywhere before that therefore leaves the old table as it was, and running the
// upgrade again starts afresh.
//
// BLOB chains are copied block by block at their old numbers while the block size
// stays as it was; when it grows (to a multiple of 8), the old blocks would no longer
// be full ones, so every chain is repacked into full blocks of the new size instead.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_file.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"
#include "engine/core/md5.h"
#include "engine/core/step_runner.h"
#include "engine/core/table_file_swap.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/legacy_format.h"
#include "engine/cursor/repair_clock.h"
#include "engine/cursor/rewrite_support.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/private_folder.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

namespace {

constexpr int32_t kMinBlobBlockSize = 64;
constexpr int32_t kMaxBlobBlockSize = 65536;

std::string Cut(std::string text) {
  if (text.size() > 255) text.resize(255);
  return text;
}

void ReadAt(TEngineFile& file, int64_t offset, void* buffer, std::size_t count) {
  FileAccessGuard access(file.File);
  file.Seek(0, offset);
  file.Read(buffer, int32_t(count));
}

void WriteAt(TEngineFile& file, int64_t offset, const void* buffer, std::size_t count) {
  FileAccessGuard access(file.File);
  file.Seek(0, offset);
  file.Write(buffer, int32_t(count));
}

// The names of the two pseudo-fields, in any case.
bool IsReservedName(const std::string& name) {
  for (const char* reserved : {"RecordID", "RecordHash"}) {
    if (LocaleCompareStr(0, name.c_str(), reserved, 0, true) == 0) return true;
  }
  return false;
}

void Unscramble(uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  ScrambleBuffer(bytes, uint32_t(count), kLegacyDataScrambleKey1, kLegacyDataScrambleKey2);
}

// Whole percents of one phase, reported when they grew by the session's step; 100 at
// the end unless that was the last value.
class TStepReport {
 public:
  TStepReport(TDataCursor& cursor, std::string step)
      : C(cursor), Step(std::move(step)), Size(cursor.GetProgressStep()) {}
  void Report(int64_t done, int64_t total) {
    const int32_t p = total > 0 ? int32_t(std::min<int64_t>(100, done * 100 / total)) : 100;
    if (p >= Last + int32_t(Size)) {
      C.DoStepProgress(Step, int16_t(p));
      Last = p;
    }
  }
  void Finish() {
    if (Last != 100) C.DoStepProgress(Step, 100);
    Last = 100;
  }

 private:
  TDataCursor& C;
  std::string Step;
  uint16_t Size;
  int32_t Last = 0;
};

// The process-wide format settings of the table's locale while the default texts are
// converted; the settings before come back whatever happens.
class TFormatSettingsScope {
 public:
  TFormatSettingsScope(TDataEngine& engine, uint32_t localeID) : E(engine) {
    E.LockFormatSettings();
    try {
      E.SaveFormatSettings(Saved);
      LocaleFormatSettings settings;
      E.GetLocaleFormatSettings(localeID, settings);
      E.ApplyFormatSettings(settings);
    } catch (...) {
      Quietly([this] { E.ApplyFormatSettings(Saved); });
      E.UnlockFormatSettings();
      throw;
    }
  }
  ~TFormatSettingsScope() {
    Quietly([this] { E.ApplyFormatSettings(Saved); });
    E.UnlockFormatSettings();
  }
  TFormatSettingsScope(const TFormatSettingsScope&) = delete;
  TFormatSettingsScope& operator=(const TFormatSettingsScope&) = delete;

 private:
  TDataEngine& E;
  LocaleFormatSettings Saved;
};

// One field: its new descriptor and where its value stood in the old record.
struct TFieldPlan {
  FieldDescriptor Field;
  uint32_t OldOffset = 0;
  uint8_t BCDDecimals = 0;
};

class TUpgradeRun {
 public:
  TUpgradeRun(TDataCursor& cursor, bool remoteStepProgress, bool remoteLog)
      : C(cursor),
        E(cursor.GetSession().Engine),
        RemoteStep(remoteStepProgress),
        RemoteLog(remoteLog),
        Memory(cursor.Directory->IsMemory()),
        Bare(TDataDirectory::BareTableName(cursor.TableName)),
        Base(cursor.Directory->Path + Bare),
        T(cursor.TableName),
        V(TDataEngine::GetTableVersionText(kTableFileVersion)) {
    for (TEngineFile* file : {&OldData, &NewData, &OldIndex, &NewIndex, &OldBlob, &NewBlob}) {
      file->InMemory = Memory;
      file->Exclusive = true;
    }
  }

  void Execute() {
    try {
      Run();
    } catch (...) {
      CloseAll();
      if (!Swapped) {
        for (TEngineFile* file : {&NewData, &NewIndex, &NewBlob}) {
          if (!file->FileName.empty()) {
            Quietly([file] {
              if (file->Exists()) file->Delete();
            });
          }
        }
        DeleteWorkBackups();
      }
      throw;
    }
  }

 private:
  void Log(const std::string& text) { C.DoLogMessage(Cut(text)); }
  [[noreturn]] void Corrupt() { C.RaiseCursorError(VIZARA_HEADERCORRUPT); }

  void Run() {
    // The old files are read where they lie, not through an open of the table: a swap
    // that a killed run left half done is settled first, as an open would.
    if (!Memory) {
      RecoverTableFileSwap(E.Files(), false, C.Directory->Path, C.Directory->StoredTableName(Bare),
                           C.GetDatabaseDisplayName());
    }
    OldData.FileName = Base + E.TableDataExtension;
    OldData.Open();
    ReadAt(OldData, 0, Old.data(), Old.size());
    Version = Old[legacy::header::kVersion];
    if (Version == kTableFileVersion) {
      Log(T + " is already at the highest table version of " + V + ", upgrade aborted");
      CloseAll();
      return;
    }
    if (!TDataEngine::IsValidTableVersion(Version)) {
      Log(T + " is already at a higher table version then the current engine version, "
              "upgrade aborted");
      CloseAll();
      return;
    }
    Log("Upgrade of table " + T + " to version " + V + " started at " + RepairTimeText());
    BuildHeader();
    NameWorkFiles();
    OpenBlobFiles();
    NewData.CreateNew();
    ConvertFields();
    ConvertRecords();
    ConvertIndexes();
    ConvertBlobs();
    CloseAll();
    RepairWorkTable();
    ReplaceFiles();
    Log("Upgrade of table " + T + " to version " + V + " completed at " + RepairTimeText());
    C.StepProgressCallback.Clear();
    C.LogMessageCallback.Clear();
  }

  // The new files form a table of their own in the work directory (one name, the
  // table extensions), so that the repair can finish it there before anything of the
  // old table is touched. The name is one of the process's claim of the folder, held
  // until the files are gone or have taken the table's place: a process killed on the
  // way leaves them to the next sweep of the folder, never as a table of a name of its
  // own. A file of that name left by a run that was killed is no one's any more.
  void NameWorkFiles() {
    if (!Memory) Hold = std::make_unique<TTempFolderHold>(WorkPath());
    NewData.FileName = E.Files().MakeTempFileName(WorkPath(), E.TableDataExtension, Memory);
    WorkStem = StripFileExt(NewData.FileName, E.TableDataExtension);
    NewIndex.FileName = WorkStem + E.TableIndexExtension;
    NewBlob.FileName = WorkStem + E.TableBlobExtension;
    for (TEngineFile* file : {&NewIndex, &NewBlob}) {
      if (file->Exists()) file->Delete();
    }
  }

  // The forced repair with adopted stamps builds the index trees and sets the header's
  // counters of the new table where it lies, speaking of the table by its own name.
  void RepairWorkTable() {
    TWorkDatabase work(C.GetSession(), Memory ? std::string("Memory") : std::string(),
                       ExtractFilePath(WorkStem));
    const std::string name = ExtractFileName(WorkStem);
    {
      TDataCursor repairer(work.Directory(), false);
      repairer.SetTableName(name);
      repairer.SetDisplayName(T);
      repairer.Exclusive = true;
      const std::string from = "table " + name;
      const std::string to = "table " + T;
      repairer.SetLogMessageCallback(nullptr, [this, from, to](void*, const std::string& text) {
        std::string line = text;
        const std::size_t at = line.find(from);
        if (at != std::string::npos) line.replace(at, from.size(), to);
        Log(line);
      });
      repairer.SetStepProgressCallback(nullptr, [this](void*, const std::string& step,
                                                       int16_t percent) {
        C.DoStepProgress(step, percent);
      });
      repairer.RepairTable(false, true, RemoteStep, RemoteLog, true);
    }
    DeleteWorkBackups();
  }

  // The repair's own copies of the work files it started from.
  void DeleteWorkBackups() {
    if (WorkStem.empty()) return;
    for (const std::string* extension : {&E.TableDataBackupExtension, &E.TableIndexBackupExtension,
                                         &E.TableBlobBackupExtension}) {
      TEngineFile backup(nullptr);
      backup.InMemory = Memory;
      backup.FileName = WorkStem + *extension;
      Quietly([&backup] {
        if (backup.Exists()) backup.Delete();
      });
    }
  }

  std::string WorkPath() const {
    if (Memory || E.CreateTempTablesInDatabase) return C.Directory->Path;
    return C.GetSession().GetPrivateDir();
  }

  void CloseAll() {
    for (TEngineFile* file : {&OldData, &NewData, &OldIndex, &NewIndex, &OldBlob, &NewBlob}) {
      if (file->Opened) Quietly([file] { file->Close(); });
    }
  }

  // ---- The data header ----
  void BuildHeader() {
    using namespace legacy::header;
    std::string oldPassword;
    legacy::ConvertHeader(Old.data(), H.data(), E.EngineSignatureDigest, oldPassword);
    SetHeaderVersion(H.data(), kTableFileVersion);
    FieldCount = GetU16(Old.data() + kFieldCount);
    BlobFieldCount = GetU16(Old.data() + kBlobFieldCount);
    OldRecordSize = GetU16(Old.data() + kRecordSize);
    OldNextRecord = GetI32(Old.data() + kNextRecord);
    OldBlockSize = GetI32(Old.data() + kBlobBlockSize);
    Encrypted = Old[kEncrypted] != 0;
    // Values no table of the old formats could have had: the file is not what it
    // claims to be, and nothing of it can be converted safely.
    if (FieldCount == 0 || FieldCount > kMaxFieldCount) Corrupt();
    if (BlobFieldCount > std::min<uint16_t>(FieldCount, kMaxBlobFieldCount)) Corrupt();
    if (OldRecordSize <= record_header::kRecordHash || OldNextRecord < 1) Corrupt();
    if (BlobFieldCount > 0) {
      if (OldBlockSize <= int32_t(legacy::blob_file::kBlockHeaderSize) ||
          OldBlockSize > kMaxBlobBlockSize) {
        Corrupt();
      }
      // The smallest block the engine keeps is 64 bytes; a smaller old one grows to it.
      NewBlockSize = std::max(kMinBlobBlockSize, RoundUpToMultiple(OldBlockSize, 8));
      Repack = NewBlockSize != OldBlockSize;
    } else {
      NewBlockSize = RoundUpToMultiple(std::max(OldBlockSize, 0), 8);
    }
    PutI32(H.data() + data_header::kBlobBlockSize, NewBlockSize);
    if (Version <= 3) {
      PutI32(H.data() + data_header::kBlobStamp,
             int32_t(uint32_t(BlobFieldCount) * uint32_t(OldNextRecord - 1)));
    }
    if (!Encrypted) return;
    TDataSession& session = C.GetSession();
    while (!session.HasPassword(oldPassword)) {
      if (!session.AskPassword()) C.RaiseCursorError(VIZARA_NOTSUFFTABLERIGHTS);
    }
    Password = session.FindPasswordByText(oldPassword);
    if (Password == nullptr || Password->CipherContext == nullptr) {
      C.RaiseCursorError(VIZARA_NOTSUFFTABLERIGHTS);
    }
    TMD5Digest digest = Password->Digest;
    E.EncryptBuffer(*Password->CipherContext, digest.data(), int32_t(digest.size()));
    std::memcpy(H.data() + data_header::kPasswordDigest, digest.data(), digest.size());
  }

  void Encipher(uint8_t* bytes, std::size_t count) {
    if (Encrypted) E.EncryptBuffer(*Password->CipherContext, bytes, int32_t(count));
  }

  // ---- Field definitions ----
  void ConvertFields() {
    const legacy::FieldLayout layout = legacy::FieldLayoutOf(Version);
    std::vector<uint8_t> definitions(std::size_t(FieldCount) * layout.Size);
    ReadAt(OldData, legacy::header::kSize, definitions.data(), definitions.size());
    if (Encrypted) Unscramble(definitions.data(), definitions.size());
    TStepReport step(C, "Upgrading field definitions for " + T);
    int64_t running = record_header::kSize;
    {
      TFormatSettingsScope formats(E, uint32_t(GetI32(H.data() + data_header::kLocaleID)));
      for (uint16_t j = 0; j < FieldCount; ++j) {
        const uint8_t* d = definitions.data() + std::size_t(j) * layout.Size;
        TFieldPlan plan;
        FieldDescriptor& f = plan.Field;
        using namespace legacy::field;
        f.FieldNumber = GetI16(d + kFieldNumber);
        f.Name = GetShortString(d + kName, kNameMax);
        f.Description = GetShortString(d + kDescription, kTextMax);
        f.DataType = d[kDataType];
        f.SubType = d[kSubType];
        if (f.DataType == kTypeBlob && f.SubType != 0 && f.SubType != kSubMemo &&
            f.SubType != kSubGraphic) {
          f.SubType = 0;
        }
        f.Size = d[kSize];
        f.Decimals = d[kDecimals];
        plan.BCDDecimals = d[layout.BCDDecimals];
        plan.OldOffset = GetU16(d + layout.Offset);
        f.Required = d[layout.Required];
        f.CharCase = Version >= 4 ? d[layout.CharCase] : 0;
        f.MinValue = GetShortString(d + layout.MinValue, kTextMax);
        f.MaxValue = GetShortString(d + layout.MaxValue, kTextMax);
        f.DefaultValue = GetShortString(d + layout.DefaultValue, kTextMax);
        if (Version <= 4) {
          for (std::string* text : {&f.MinValue, &f.MaxValue, &f.DefaultValue}) {
            std::string converted;
            C.UpgradeDefaultText(*text, f.DataType, converted);
            *text = converted.substr(0, kFieldTextMax);
          }
        }
        if (IsReservedName(f.Name)) {
          const std::string renamed = ("_" + f.Name).substr(0, kFieldNameMax);
          Log("Field name '" + f.Name + "' is a reserved field name and has been changed to '" +
              renamed + "'");
          f.Name = renamed;
        }
        SetPhysicalFieldSize(f);
        SetPhysicalFieldDecimals(f);
        f.Offset = uint16_t(running);
        running += int64_t(f.PhysicalSize) + 1;
        if (running > int64_t(kMaxRecordSize)) Corrupt();
        if (int64_t(plan.OldOffset) + OldValueSpan(f) > int64_t(OldRecordSize) ||
            plan.OldOffset < record_header::kRecordHash) {
          Corrupt();
        }
        Plans.push_back(std::move(plan));
        step.Report(j + 1, FieldCount);
      }
    }
    NewRecordSize = uint16_t(RoundUpToMultiple(int32_t(running), 8));
    if (NewRecordSize > kMaxRecordSize) Corrupt();
    PutU16(H.data() + data_header::kRecordSize, NewRecordSize);
    WriteAt(NewData, 0, H.data(), H.size());
    std::vector<uint8_t> descriptors(std::size_t(FieldCount) * field_desc::kImageSize);
    for (std::size_t j = 0; j < Plans.size(); ++j) {
      WriteFieldDescriptor(descriptors.data() + j * field_desc::kImageSize, Plans[j].Field);
    }
    Encipher(descriptors.data(), descriptors.size());
    WriteAt(NewData, data_header::kSize, descriptors.data(), descriptors.size());
    step.Finish();
    Log("Field definitions of " + T + " upgraded to latest table version " + V);
  }

  static bool IsAutoInc(const FieldDescriptor& f) {
    return f.DataType == kTypeInteger && f.SubType == kSubAutoInc;
  }

  // The bytes of the field's old form, counted from its old offset.
  int64_t OldValueSpan(const FieldDescriptor& f) const {
    if (IsAutoInc(f)) return f.PhysicalSize;
    if (f.DataType == kTypeBlob) return Version == 5 ? f.PhysicalSize + 1 : Version == 4 ? 9 : 5;
    if (f.DataType == kTypeBCD && Version <= 4) return 9;
    return int64_t(f.PhysicalSize) + 1;
  }

  // ---- Records ----
  void ConvertRecords() {
    const legacy::FieldLayout layout = legacy::FieldLayoutOf(Version);
    const int64_t oldStart = int64_t(legacy::header::kSize) + int64_t(FieldCount) * layout.Size;
    const int64_t newStart = DataFileHeaderSize(FieldCount);
    const int32_t count = OldNextRecord - 1;
    std::vector<uint8_t> old(OldRecordSize);
    std::vector<uint8_t> r(NewRecordSize);
    std::vector<uint8_t> c(NewRecordSize);
    TStepReport step(C, "Upgrading records for " + T);
    for (int32_t i = 1; i <= count; ++i) {
      ReadAt(OldData, oldStart + int64_t(i - 1) * OldRecordSize, old.data(), old.size());
      if (Encrypted) Unscramble(old.data(), old.size());
      std::fill(r.begin(), r.end(), uint8_t(0));
      std::fill(c.begin(), c.end(), uint8_t(0));
      std::memcpy(r.data(), old.data(), record_header::kRecordHash);
      std::memcpy(c.data(), old.data(), record_header::kRecordHash);
      const bool deleted = old[record_header::kState] == kRecordStateDeleted;
      int32_t b = 0;
      for (const TFieldPlan& plan : Plans) {
        const FieldDescriptor& f = plan.Field;
        const uint8_t* from = old.data() + plan.OldOffset;
        uint8_t* toR = r.data() + f.Offset;
        uint8_t* toC = c.data() + f.Offset;
        if (IsAutoInc(f)) {
          toR[0] = toC[0] = 1;
          std::memcpy(toR + 1, from, f.PhysicalSize);
          std::memcpy(toC + 1, from, f.PhysicalSize);
        } else if (f.DataType == kTypeBlob) {
          ++b;
          std::memcpy(toR, from, std::size_t(OldValueSpan(f)));
          int32_t block = GetI32(toR + 1);
          if (legacy::UsesByteOffsets(Version)) block = legacy::BlockOfOffset(block, OldBlockSize);
          if (Version <= 3) PutI32(toR + 5, (i - 1) * int32_t(BlobFieldCount) + b);
          // Under a NULL flag or in a deleted record the bytes name no value of the
          // record (old engines left them as they were): no chain is carried for them.
          if (deleted || toR[0] == 0) {
            block = 0;
          } else if (Repack) {
            block = block > 0 ? RepackChain(block, GetI32(toR + 5), i, f.Name) : 0;
          }
          PutI32(toR + 1, block);
        } else if (f.DataType == kTypeBCD && Version <= 4) {
          ConvertBCD(plan, from, toR, toC, i, deleted);
        } else {
          std::memcpy(toR, from, std::size_t(f.PhysicalSize) + 1);
          std::memcpy(toC, from, std::size_t(f.PhysicalSize) + 1);
        }
      }
      TMD5Digest hash{};
      MD5DigestBuffer(c.data() + record_header::kSize, c.size() - record_header::kSize, hash);
      std::memcpy(r.data() + record_header::kRecordHash, hash.data(), hash.size());
      Encipher(r.data(), r.size());
      WriteAt(NewData, newStart + int64_t(i - 1) * NewRecordSize, r.data(), r.size());
      step.Report(i, count);
    }
    step.Finish();
    Log(std::to_string(std::max(count, 0)) + " records of " + T +
        " upgraded to latest table version " + V);
  }

  // An old BCD value where one is present; one that does not convert becomes NULL,
  // so that one bad value does not stop the whole table.
  void ConvertBCD(const TFieldPlan& plan, const uint8_t* from, uint8_t* toR, uint8_t* toC,
                  int32_t record, bool deleted) {
    if (from[0] == 0) return;
    try {
      const int64_t currency = LegacyBCDToCurr(GetI64(from + 1));
      CurrToBCDValue(plan.BCDDecimals, toR + 1, currency);
      std::memcpy(toC + 1, toR + 1, kBCDValueSize);
      toR[0] = toC[0] = 1;
    } catch (const std::exception&) {
      std::memset(toR + 1, 0, kBCDValueSize);
      if (!deleted) {
        Log("Invalid BCD value in field '" + plan.Field.Name + "' of physical record # " +
            std::to_string(record) + " of " + T + " set to NULL");
      }
    }
  }

  // ---- Index definitions ----
  void ConvertIndexes() {
    OldIndex.FileName = Base + E.TableIndexExtension;
    if (!OldIndex.Exists()) return;
    OldIndex.Open();
    std::vector<uint8_t> old(legacy::IndexHeaderSizeOf(Version));
    ReadAt(OldIndex, 0, old.data(), old.size());
    if (Encrypted) Unscramble(old.data(), old.size());
    const int32_t n = old[legacy::index_file::kSecondaryCount];
    if (n > kMaxSecondaryIndexes) Corrupt();
    NewIndex.CreateNew();

    std::array<uint8_t, kIndexHeaderSize> header{};
    SetHeaderChangeCounter(header.data(), GetI32(old.data() + legacy::index_file::kChangeCounter));
    SetHeaderVersion(header.data(), kTableFileVersion);
    SetHeaderSignature(header.data(), E.EngineSignatureDigest);
    SetHeaderNextItem(header.data(), 1);
    header[index_header::kSecondaryCount] = uint8_t(n);
    std::array<IndexDescriptor, kIndexSlotCount> slots{};
    const legacy::IndexLayout layout = legacy::IndexLayoutOf(Version);
    TStepReport step(C, "Upgrading index definitions for " + T);
    for (int32_t k = 0; k <= n; ++k) {
      const uint8_t* d =
          old.data() + legacy::index_file::kDefinitions + std::size_t(k) * layout.Size;
      IndexDescriptor& to = slots[std::size_t(k)];
      to.SetName(GetShortString(d, 30));
      to.SetKeySize(layout.WideKeySize ? GetU16(d + layout.KeySize) : d[layout.KeySize]);
      const bool descending = d[layout.Descending] != 0;
      to.SetDescending(descending);
      to.SetCaseInsensitive(d[layout.CaseInsensitive] != 0);
      to.SetUnique(d[layout.Unique] != 0);
      to.SetCompression(layout.Compression != 0 ? d[layout.Compression] : 0);
      const uint8_t fields = d[layout.FieldCount];
      to.SetFieldCount(fields);
      for (int32_t i = 0; i < legacy::index_file::kKeyFieldMax; ++i) {
        to.SetFieldNumber(i, GetI16(d + layout.Fields + 2 * i));
        to.SetFieldDescending(i, descending && i < fields);
      }
      if (k > 0) step.Report(k, n);
    }
    if (Version >= 3) {
      if (old[legacy::index_file::kDefaultPrimary] != 0) {
        IndexDescriptor& primary = slots[kPrimaryIndexSlot];
        primary.Clear();
        primary.SetUnique(true);
        primary.SetFieldCount(1);
        primary.SetFieldNumber(0, kRecordIDFieldNumber);
        primary.SetKeySize(5);
      }
      IndexDescriptor& text = slots[kTextIndexSlot];
      text.Clear();
      text.SetName(kTextIndexName);
      text.SetKeySize(kTextIndexKeySize);
      text.SetCompression(kCompressBoth);
      text.SetNoCounts(true);
      if (Version == 5) {
        const int32_t fields =
            std::min<int32_t>(old[legacy::index_file::kTextFieldCount], legacy::index_file::kKeyFieldMax);
        text.SetFieldCount(uint8_t(fields));
        for (int32_t i = 0; i < fields; ++i) {
          text.SetFieldNumber(i, GetI16(old.data() + legacy::index_file::kTextFields + 2 * i));
        }
      }
    }
    std::array<uint8_t, kIndexDescriptorAreaSize> area{};
    for (int32_t s = 0; s < kIndexSlotCount; ++s) {
      std::memcpy(area.data() + std::size_t(s) * kIndexDescriptorSize, slots[std::size_t(s)].data(),
                  kIndexDescriptorSize);
    }
    Encipher(area.data(), area.size());
    WriteIndexHeader(header);
    WriteAt(NewIndex, kIndexDescriptorAreaOffset, area.data(), area.size());
    step.Finish();
    Log("Index definitions of " + T + " upgraded to latest table version " + V);

    if (Version == 5) {
      const int32_t copied = CopyTextParamPages(GetI32(old.data() + legacy::index_file::kTextParamsPage));
      if (copied > 0) {
        SetHeaderNextItem(header.data(), copied + 1);
        PutI32(header.data() + index_header::kDataRootPages + 4 * kTextIndexSlot, 1);
        WriteIndexHeader(header);
      }
    }
  }

  void WriteIndexHeader(const std::array<uint8_t, kIndexHeaderSize>& header) {
    std::array<uint8_t, kIndexHeaderSize> image = header;
    Encipher(image.data(), image.size());
    WriteAt(NewIndex, 0, image.data(), image.size());
  }

  // The full-text parameter pages of a version 5 table, in chain order as new pages 1,
  // 2, ... with their links renumbered. A link out of the file or back into the chain
  // ends the copy there: the repair falls back to the defaults for what is missing.
  int32_t CopyTextParamPages(int32_t first) {
    const int64_t pages = OldIndex.GetSize() / legacy::index_file::kPageSize;
    std::vector<bool> seen(std::size_t(std::max<int64_t>(pages, 0)), false);
    std::vector<uint8_t> page(legacy::index_file::kPageSize);
    auto readable = [&](int32_t p) {
      return p >= 1 && p < pages && !seen[std::size_t(p)];
    };
    int32_t q = 0;
    int32_t p = first;
    while (readable(p)) {
      seen[std::size_t(p)] = true;
      ReadAt(OldIndex, int64_t(p) * legacy::index_file::kPageSize, page.data(), page.size());
      if (Encrypted) Unscramble(page.data(), page.size());
      const int32_t next = GetI32(page.data() + legacy::index_file::kPageNextPage);
      ++q;
      PutI32(page.data() + page_header::kNextPage, readable(next) ? q + 1 : 0);
      Encipher(page.data(), page.size());
      WriteAt(NewIndex, kIndexPagesOffset + int64_t(q - 1) * legacy::index_file::kPageSize,
              page.data(), page.size());
      p = next;
    }
    return q;
  }

  // ---- BLOB file ----
  void OpenBlobFiles() {
    if (BlobFieldCount == 0) return;
    OldBlob.FileName = Base + E.TableBlobExtension;
    OldBlob.Open();
    ReadAt(OldBlob, 0, OldBlobHeader.data(), OldBlobHeader.size());
    if (Encrypted) Unscramble(OldBlobHeader.data(), OldBlobHeader.size());
    OldBlockCount = std::max<int64_t>(
        0, (OldBlob.GetSize() - int64_t(legacy::blob_file::kHeaderSize)) / OldBlockSize);
    NewBlob.CreateNew();
  }

  int32_t OldBlockNumber(int32_t value) const {
    return legacy::UsesByteOffsets(Version) ? legacy::BlockOfOffset(value, OldBlockSize) : value;
  }

  void ReadOldBlock(int32_t n, uint8_t* block) {
    ReadAt(OldBlob, int64_t(legacy::blob_file::kHeaderSize) + int64_t(n - 1) * OldBlockSize, block,
           std::size_t(OldBlockSize));
    if (Encrypted) {
      Unscramble(block, legacy::blob_file::kBlockHeaderSize);
      Unscramble(block + legacy::blob_file::kBlockHeaderSize,
                 std::size_t(OldBlockSize) - legacy::blob_file::kBlockHeaderSize);
    }
  }

  void WriteNewBlock(int32_t n, std::vector<uint8_t>& block) {
    Encipher(block.data(), block.size());
    WriteAt(NewBlob, int64_t(legacy::blob_file::kHeaderSize) + int64_t(n - 1) * NewBlockSize,
            block.data(), block.size());
  }

  // The value of the chain that starts at old block `first`, written as a new chain of
  // full blocks with the record's stamp; returns its first new block, 0 for no blocks.
  // A chain that breaks off keeps what it held up to there, and says so.
  int32_t RepackChain(int32_t first, int32_t stamp, int32_t record, const std::string& field) {
    const int32_t oldPayload = OldBlockSize - int32_t(legacy::blob_file::kBlockHeaderSize);
    std::vector<uint8_t> block(static_cast<std::size_t>(OldBlockSize));
    std::vector<uint8_t> value;
    int64_t size = -1;
    int32_t n = first;
    for (int64_t steps = 0; n >= 1 && n <= OldBlockCount && steps < OldBlockCount; ++steps) {
      ReadOldBlock(n, block.data());
      if (size < 0) size = std::max(0, GetI32(block.data() + 14));
      const int64_t used = std::min<int64_t>(GetU16(block.data() + 8), oldPayload);
      const int64_t take = std::min<int64_t>(used, size - int64_t(value.size()));
      const uint8_t* data = block.data() + legacy::blob_file::kBlockHeaderSize;
      value.insert(value.end(), data, data + take);
      if (int64_t(value.size()) >= size) break;
      n = OldBlockNumber(GetI32(block.data() + 4));
    }
    if (size < 0 || int64_t(value.size()) < size) {
      Log("Damaged BLOB chain in field '" + field + "' of physical record # " +
          std::to_string(record) + " of " + T + ", " + std::to_string(value.size()) + " of " +
          std::to_string(std::max<int64_t>(size, 0)) + " bytes kept");
    }
    if (value.empty()) return 0;
    const int32_t payload = NewBlockSize - int32_t(legacy::blob_file::kBlockHeaderSize);
    const int32_t count = int32_t((int64_t(value.size()) + payload - 1) / payload);
    const int32_t start = NewBlobNext;
    std::vector<uint8_t> out(static_cast<std::size_t>(NewBlockSize));
    for (int32_t k = 0; k < count; ++k) {
      std::fill(out.begin(), out.end(), uint8_t(0));
      const std::size_t at = std::size_t(k) * std::size_t(payload);
      const std::size_t used = std::min(std::size_t(payload), value.size() - at);
      PutI32(out.data() + 0, k == 0 ? 0 : start + k - 1);
      PutI32(out.data() + 4, k + 1 < count ? start + k + 1 : 0);
      PutU16(out.data() + 8, uint16_t(used));
      PutI32(out.data() + 10, stamp);
      PutI32(out.data() + 14, k == 0 ? int32_t(value.size()) : 0);
      std::memcpy(out.data() + legacy::blob_file::kBlockHeaderSize, value.data() + at, used);
      WriteNewBlock(start + k, out);
    }
    NewBlobNext += count;
    BlocksWritten += count;
    return start;
  }

  void ConvertBlobs() {
    if (BlobFieldCount == 0) return;
    std::array<uint8_t, legacy::blob_file::kHeaderSize> header{};
    SetHeaderChangeCounter(header.data(), GetI32(OldBlobHeader.data()));
    SetHeaderVersion(header.data(), kTableFileVersion);
    SetHeaderSignature(header.data(), E.EngineSignatureDigest);
    if (Repack) {
      // The chains were written with the records; the new file has no free blocks.
      SetHeaderNextItem(header.data(), NewBlobNext);
    } else {
      SetHeaderFirstFree(header.data(),
                         OldBlockNumber(GetI32(OldBlobHeader.data() + legacy::blob_file::kFirstFree)));
      SetHeaderNextItem(header.data(),
                        OldBlockNumber(GetI32(OldBlobHeader.data() + legacy::blob_file::kNextBlock)));
    }
    Log("BLOB header of " + T + " upgraded to latest table version " + V);
    std::array<uint8_t, legacy::blob_file::kHeaderSize> image = header;
    Encipher(image.data(), image.size());
    WriteAt(NewBlob, 0, image.data(), image.size());

    TStepReport step(C, "Upgrading BLOB blocks for " + T);
    if (!Repack) {
      const int32_t x = GetHeaderNextItem(header.data()) - 1;
      std::vector<uint8_t> block(std::size_t(NewBlockSize), 0);
      for (int32_t i = 1; i <= x; ++i) {
        ReadOldBlock(i, block.data());
        if (legacy::UsesByteOffsets(Version)) {
          PutI32(block.data() + 0, OldBlockNumber(GetI32(block.data() + 0)));
          PutI32(block.data() + 4, OldBlockNumber(GetI32(block.data() + 4)));
        }
        WriteNewBlock(i, block);
        step.Report(i, x);
      }
      BlocksWritten = std::max(x, 0);
    }
    step.Finish();
    Log(std::to_string(BlocksWritten) + " BLOB blocks of " + T +
        " upgraded to latest table version " + V);
  }

  // ---- Putting the new files in place ----
  void ReplaceFiles() {
    C.Directory->CheckWriteAccess(C.TableName);
    TTableFileSwap swap;
    swap.Files = &E.Files();
    swap.InMemory = Memory;
    swap.TablePath = C.Directory->Path;
    swap.TableName = C.Directory->StoredTableName(Bare);
    swap.KeepBackup = true;
    swap.Database = C.GetDatabaseDisplayName();
    swap.NamedNewFiles = true;
    swap.NewFiles = {NewData.FileName, NewIndex.FileName, NewBlob.FileName};
    swap.BackupExtensions = {E.TableDataUpgradeExtension, E.TableIndexUpgradeExtension,
                             E.TableBlobUpgradeExtension};
    swap.Run();
    Swapped = true;
    Hold.reset();
  }

  TDataCursor& C;
  TDataEngine& E;
  bool RemoteStep;
  bool RemoteLog;
  bool Memory;
  std::string Bare;
  std::string Base;
  std::string T;
  std::string V;
  TEngineFile OldData{nullptr};
  TEngineFile NewData{nullptr};
  TEngineFile OldIndex{nullptr};
  TEngineFile NewIndex{nullptr};
  TEngineFile OldBlob{nullptr};
  TEngineFile NewBlob{nullptr};
  bool Swapped = false;
  std::unique_ptr<TTempFolderHold> Hold;
  std::string WorkStem;

  std::array<uint8_t, legacy::header::kSize> Old{};
  std::array<uint8_t, data_header::kSize> H{};
  uint8_t Version = 0;
  bool Encrypted = false;
  TDataPassword* Password = nullptr;
  uint16_t FieldCount = 0;
  uint16_t BlobFieldCount = 0;
  uint32_t OldRecordSize = 0;
  int32_t OldNextRecord = 0;
  int32_t OldBlockSize = 0;
  int32_t NewBlockSize = 0;
  bool Repack = false;
  std::vector<TFieldPlan> Plans;
  uint16_t NewRecordSize = 0;

  std::array<uint8_t, legacy::blob_file::kHeaderSize> OldBlobHeader{};
  int64_t OldBlockCount = 0;
  int32_t NewBlobNext = 1;
  int32_t BlocksWritten = 0;
};

}  // namespace

void TDataCursor::UpgradeTable(bool remoteStepProgress, bool remoteLog) {
  CommitBeforeChange();
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_UPGRADETABLE, false,
        [&] {
          AddRequestText(TableName);
          AddRequestByte(remoteStepProgress ? 1 : 0);
          AddRequestByte(remoteLog ? 1 : 0);
        },
        nullptr);
    // As at the end of a local upgrade.
    StepProgressCallback.Clear();
    LogMessageCallback.Clear();
    return;
  }
  TUpgradeRun run(*this, remoteStepProgress, remoteLog);
  run.Execute();
}

}  // namespace vizara
