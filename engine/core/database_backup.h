// The database backup file: the engine signature, a version, the time and the
// description of the backup, the list of its tables, then per table the sections of
// its files (data, index and, when the table has BLOB fields, BLOB), each a file name,
// the file's size and the file's bytes as a compressed section (file_registry.h).
//
// Layout (integers little-endian, texts as a length byte and that many characters):
//   signature 16 | version int64 (42500) | time float64 (days since 1899-12-30, local)
//   | description | table count int32 c | c table names as the caller gave them
//   | c table entries: data file name | BLOB field count int32 | data size int64
//     | data section | index file name | index size int64 | index section
//     | [BLOB file name | BLOB size int64 | BLOB section, only when the count is not 0]
//
// A recorded size is the number of source bytes the section that follows holds, so a
// reader that stops on it always lands on the next entry. A reader accepts the
// signature of the reading engine and that of the default engine signature text.
//
// The operations that write, describe and restore such files are TDataDirectory's
// Backup, GetBackupInfo and Restore (data_directory.h); this header holds the codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/engine_file.h"
#include "engine/core/md5.h"

namespace vizara {

class TDataEngine;

inline constexpr int64_t kBackupFileVersion = 42500;
inline constexpr int32_t kBackupSignatureSize = 16;

struct TBackupFileHeader {
  TMD5Digest Signature{};
  int64_t Version = kBackupFileVersion;
  double Time = 0;
  std::string Description{};
  std::vector<std::string> Tables{};
};

// The head of one table file's section: its name and its size in bytes.
struct TBackupSectionHead {
  std::string FileName{};
  int64_t Size = 0;
};

// True for the engine's own signature digest and for that of the default text.
bool IsAcceptedBackupSignature(const TDataEngine& engine, const TMD5Digest& signature);

// Each writes at the file's position; the caller holds the file's access lock.
void WriteBackupHeader(TEngineFile& file, const TBackupFileHeader& header);
void WriteBackupText(TEngineFile& file, std::string_view text);
void WriteBackupInt32(TEngineFile& file, int32_t value);
void WriteBackupInt64(TEngineFile& file, int64_t value);

// Each reads at the file's position; a short file raises 9217. The header's signature
// must be accepted, else 12036 is raised with the given context; a negative table
// count is refused the same way.
void ReadBackupHeader(TEngineFile& file, const TDataEngine& engine, TBackupFileHeader& header,
                      const ErrorContext& context);
std::string ReadBackupText(TEngineFile& file);
int32_t ReadBackupInt32(TEngineFile& file);
int64_t ReadBackupInt64(TEngineFile& file);
// A name and a size; a negative size is refused with 12036 and the context.
TBackupSectionHead ReadBackupSectionHead(TEngineFile& file, const ErrorContext& context);

}  // namespace vizara
