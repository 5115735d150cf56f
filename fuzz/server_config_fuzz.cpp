// Reads arbitrary bytes as a server configuration file. Engine errors are the expected
// outcome of a damaged file. Anything else is a finding: a crash, a sanitizer report,
// an exception of another kind, a body that does not read back the same after it is
// written again, or an event rule, rights lookup or address check that fails on what
// a file can hold.
//
// Input: byte 0 holds flags, the rest is the file:
//   bit 0  the rest is a plain body (no version, compression or cipher), read as the
//          layout of the version that byte 1 picks (so every layout is reached
//          without the fuzzer having to make a zlib stream); otherwise the rest is the
//          whole file, keyed by the built-in configuration password
//
// With a corpus folder that holds no "seed-" file, start-up first writes seeds there:
// a whole file and a plain body of a configuration with one of everything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/md5.h"
#include "fuzz/corpus_folder.h"
#include "server/config/config_file.h"
#include "server/config/server_configuration.h"
#include "server/events/event_schedule.h"

namespace {

using namespace vizara;

constexpr int64_t kVersions[] = {42500, 42300, 42299, 42200, 42199, 40900,
                                 40899, 40401, 40400, 40000};

TStandaloneEngine& FuzzEngine() {
  static TStandaloneEngine* engine = new TStandaloneEngine();
  return *engine;
}

TCipherContext& DefaultCipher() {
  static std::unique_ptr<TCipherContext> cipher = [] {
    TMD5Digest digest;
    MD5DigestString(kDefaultConfigPassword, digest);
    return FuzzEngine()->CryptoInit(digest.data(), int32_t(digest.size()));
  }();
  return *cipher;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

// What the server asks of a loaded configuration must hold up on any of it.
void Exercise(const TConfigurationData& data) {
  const TDateTime moments[] = {0, 46000.5, -700000.25, 2958465.99};
  for (const auto& [name, event] : data.Events) {
    for (TDateTime now : moments) {
      IsEventDue(event.Schedule, event.LastRun, now);
      EventRunTimeToRecord(event.Schedule, now);
    }
  }
  for (const auto& [name, database] : data.Databases) {
    for (const auto& [user, unused] : data.Users) RightsOfUser(database.Users, user);
  }
  AddressAllowedBy(data.Settings, "::ffff:192.168.1.5");
  AddressAllowedBy(data.Settings, "10.0.0.1");
  // Written again and read back, the body must come out byte for byte the same.
  const std::vector<uint8_t> body = WriteConfigurationBody(data);
  TConfigurationData again;
  ReadConfigurationBody(body.data(), body.size(), kConfigFileVersion, again);
  Check(WriteConfigurationBody(again) == body);
}

void WriteSeed(const std::string& folder, const char* name, uint8_t flags,
               const std::vector<uint8_t>& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out.put(char(flags));
  if (flags & 1) out.put(0);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void WriteSeeds(const char* folder) {
  if (!vizara::fuzz::NeedsSeeds(folder)) return;
  TConfigurationData data;
  data.Settings.AuthorizedAddresses = {"192.168.*"};
  data.Settings.BlockedAddresses = {"192.168.1.5"};
  data.Users["Admin"] = {"Server Administrator", "pw", "d", true, 100, 0};
  data.Databases["Sales"].Directory = "\\data";
  data.Databases["Sales"].Users["*"] = 1;
  data.Procedures["Totals"].Users["b*"] = 1;
  TConfigEvent event;
  event.Schedule.RunKind = kEventRunMonthly;
  event.Schedule.DayOfMonth = 36;
  event.Schedule.OrdinalWeekday = 6;
  event.Schedule.MonthFlags.fill(1);
  event.Schedule.EndDate = 50000;
  event.Schedule.EndTime = 0.5;
  data.Events["Tidy"] = event;
  WriteSeed(folder, "seed-file", 0, EncodeConfigurationFile(*FuzzEngine(), DefaultCipher(), data));
  WriteSeed(folder, "seed-body", 1, WriteConfigurationBody(data));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (const char* folder = vizara::fuzz::FirstCorpusFolder(*argc, *argv)) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const uint8_t flags = data[0];
  TConfigurationData read;
  try {
    if (flags & 1) {
      if (size < 2) return 0;
      const int64_t version = kVersions[data[1] % std::size(kVersions)];
      ReadConfigurationBody(data + 2, size - 2, version, read);
    } else {
      DecodeConfigurationFile(*FuzzEngine(), DefaultCipher(), data + 1, size - 1, read);
    }
  } catch (const EVIZARAEngineError&) {
  }
  // What was read before a failure is what a server would start with.
  Exercise(read);
  return 0;
}
