// Reads arbitrary bytes back as a compressed file section, the way a compressed copy
// and a backup file are read: as a whole copy, and as a section of a given size in a
// stream, both extracted and stepped over. Engine errors are the expected outcome of
// damaged input. Anything else is a finding: a crash, a sanitizer report, an exception
// of another kind, or an extract and a skip of the same section that stop at
// different places in the stream. Inputs also go through a write and a read back,
// which must give the same bytes.
//
// Input: byte 0 chooses the section size of the stream reads and the level of the
// round trip; the rest is the section. Everything lives in memory files of a registry
// of its own, and inputs are capped so that what they inflate to stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_file.h"
#include "engine/core/file_registry.h"

namespace {

using namespace vizara;

// Each stored chunk inflates to at most about a thousand times its size; this keeps
// one input's output to some tens of megabytes.
constexpr size_t kMaxInput = 64 * 1024;

TStandaloneEngine& FuzzEngine() {
  static TStandaloneEngine* engine = [] {
    auto* e = new TStandaloneEngine();
    (*e)->Startup("vizara.lck");
    return e;
  }();
  return *engine;
}

// Never returns on a broken invariant; libFuzzer keeps the input.
void Check(bool condition) {
  if (!condition) std::abort();
}

void Progress(void* context, const std::string&, uint16_t percent) {
  Check(percent <= 100);
  ++*static_cast<int*>(context);
}

void MakeFile(TFileRegistry& registry, const char* name, const uint8_t* data, size_t size) {
  TEngineFile file(&registry);
  file.InMemory = true;
  file.FileName = name;
  file.CreateNew();
  if (size > 0) file.Write(data, int32_t(size));
  file.Close();
}

std::vector<uint8_t> FileBytes(TEngineFile& file) {
  const int64_t size = file.GetSize();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  file.Seek(kSeekFromStart, 0);
  if (size > 0) file.Read(bytes.data(), int32_t(size));
  return bytes;
}

// The section read as a whole compressed copy.
void ReadAsCopy(TFileRegistry& registry, const uint8_t* data, size_t size) {
  MakeFile(registry, "copy.cmp", data, size);
  TEngineFile dest(&registry);
  dest.InMemory = true;
  dest.FileName = "copy.dat";
  dest.CreateNew();
  int reports = 0;
  try {
    dest.CopyFromCompressedFile("copy.cmp", &reports, &Progress, 7);
    Check(reports >= 2);
  } catch (const EVIZARAEngineError&) {
  }
  dest.Close();
}

// The section read from the middle of a stream with the recorded size: extracted,
// then skipped from the same start; both must stop at the same place.
void ReadInStream(TFileRegistry& registry, const uint8_t* data, size_t size,
                  int64_t sectionSize) {
  static const uint8_t kLead[3] = {1, 2, 3};
  std::vector<uint8_t> stream(kLead, kLead + sizeof kLead);
  stream.insert(stream.end(), data, data + size);
  MakeFile(registry, "backup.vbk", stream.data(), stream.size());
  TEngineFile file(&registry);
  file.InMemory = true;
  file.FileName = "backup.vbk";
  file.Open();

  TEngineFile dest(&registry);
  dest.InMemory = true;
  dest.FileName = "section.dat";
  dest.CreateNew();
  bool extracted = false;
  int64_t afterExtract = -1;
  int reports = 0;
  try {
    file.Seek(kSeekFromStart, sizeof kLead);
    dest.ExtractFromStream(file, &reports, sectionSize, &Progress, 1);
    extracted = true;
    afterExtract = file.Seek(kSeekFromCurrent, 0);
    Check(afterExtract <= int64_t(stream.size()));
    Check(dest.GetSize() >= sectionSize);
  } catch (const EVIZARAEngineError&) {
  }
  dest.Close();

  bool skipped = false;
  int64_t afterSkip = -1;
  try {
    file.Seek(kSeekFromStart, sizeof kLead);
    file.SkipInStream(file, sectionSize);
    skipped = true;
    afterSkip = file.Seek(kSeekFromCurrent, 0);
  } catch (const EVIZARAEngineError&) {
  }
  Check(extracted == skipped);
  Check(afterExtract == afterSkip);
  file.Close();
}

// The bytes as a table file: written into a stream at the level, read back whole.
// Without a level a file that itself begins with the marker reads back as a
// compressed section; table files cannot, as they begin with their change counter
// and the engine's signature digest, so such bytes are left out.
void RoundTrip(TFileRegistry& registry, const uint8_t* data, size_t size, uint8_t level) {
  if (level == 0 && size >= size_t(kSectionMarkerSize) &&
      std::memcmp(data, CompressedSectionMarker(), kSectionMarkerSize) == 0)
    return;
  MakeFile(registry, "source.dat", data, size);
  TEngineFile source(&registry);
  source.InMemory = true;
  source.FileName = "source.dat";
  source.Open();
  TEngineFile stream(&registry);
  stream.InMemory = true;
  stream.FileName = "round.vbk";
  stream.CreateNew();
  source.AppendToStream(stream, level, nullptr, nullptr, 0);
  const int64_t written = stream.GetSize();

  TEngineFile dest(&registry);
  dest.InMemory = true;
  dest.FileName = "round.dat";
  dest.CreateNew();
  stream.Seek(kSeekFromStart, 0);
  dest.ExtractFromStream(stream, nullptr, int64_t(size), nullptr, 0);
  Check(stream.Seek(kSeekFromCurrent, 0) == written);
  const std::vector<uint8_t> back = FileBytes(dest);
  Check(back.size() == size && (size == 0 || std::memcmp(back.data(), data, size) == 0));
  dest.Close();
  stream.Close();
  source.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzEngine();
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t control = data[0];
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  // Sizes around the body's own length find the edges; a few far beyond it find
  // what a recorded size that lies does.
  int64_t sectionSize = 0;
  switch (control & 3) {
    case 0: sectionSize = int64_t(length) + (control >> 2) - 32; break;
    case 1: sectionSize = int64_t(control >> 2) * 4099; break;
    case 2: sectionSize = int64_t(control >> 2) << 26; break;
    default: sectionSize = int64_t(length) * (control >> 2); break;
  }
  TFileRegistry registry;
  ReadAsCopy(registry, body, length);
  ReadInStream(registry, body, length, sectionSize);
  RoundTrip(registry, body, length, uint8_t((control >> 4) % 10));
  return 0;
}
