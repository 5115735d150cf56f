// Helpers of the configuration tests: a body writer for hand-made layouts, file
// images keyed by a password, and a configuration filled with one of everything.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/md5.h"
#include "platform/byte_codec.h"
#include "server/config/config_items.h"

namespace vizara::test {

// Appends values to Data in call order, low byte first, and returns itself so that calls chain.
// Nothing is checked, which lets a test build damaged bodies as well as good ones.
class Bytes {
 public:
  // The parameter type sets the width, whatever the literal is: U16(120) adds 78 00.
  Bytes& U8(uint8_t v) { return Put(v); }
  Bytes& U16(uint16_t v) { return Put(v); }
  Bytes& U32(uint32_t v) { return Put(v); }
  Bytes& F64(double v) { return Put(v); }
  // The length goes first and no terminator follows: "*" becomes 01 00 00 00 2A.
  Bytes& Text(std::string_view text) {
    U32(uint32_t(text.size()));
    Data.insert(Data.end(), text.begin(), text.end());
    return *this;
  }
  std::vector<uint8_t> Data;

 private:
  template <typename T>
  Bytes& Put(T v) {
    // The old size marks where the value goes. Data.data() is taken after the resize, since
    // growing may move the buffer.
    const std::size_t at = Data.size();
    Data.resize(at + sizeof(T));
    PutLE(Data.data() + at, v);
    return *this;
  }
};

// A whole file: the version, then the body compressed and enciphered under the password.
inline std::vector<uint8_t> FileImage(TDataEngine& engine, int64_t version,
                                      const std::vector<uint8_t>& body,
                                      std::string_view password = "quarrybloom") {
  TMD5Digest digest;
  MD5DigestString(password, digest);
  auto cipher = engine.CryptoInit(digest.data(), int32_t(digest.size()));
  // Compression comes before the cipher, as enciphered bytes have hardly any repetition left to
  // compress.
  std::vector<uint8_t> packed = engine.Compress(body.data(), int32_t(body.size()), 9);
  // Enciphers in place and keeps the length, so the image needs just eight more bytes.
  engine.EncryptBuffer(*cipher, packed.data(), int32_t(packed.size()));
  std::vector<uint8_t> image(8 + packed.size());
  PutI64(image.data(), version);
  std::memcpy(image.data() + 8, packed.data(), packed.size());
  return image;
}

inline TEventSchedule SampleSchedule() {
  TEventSchedule s;
  s.RunKind = 3;
  s.StartDate = 46000;
  s.EndDate = 46100.5;
  // Times are fractions of a day: 0.25 is 06:00 and 0.75 is 18:00.
  s.StartTime = 0.25;
  s.EndTime = 0.75;
  s.Interval = 2;
  s.DayFlags = {1, 0, 1, 0, 1, 0, 1};
  s.DayOfMonth = 36;
  s.OrdinalWeekday = 6;
  s.MonthFlags = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1};
  return s;
}

// One of everything, every field away from its default.
inline TConfigurationData SampleData() {
  TConfigurationData d;
  // The repeated "10.*" shows whether the list keeps duplicates and their order.
  d.Settings.AuthorizedAddresses = {"192.168.*", "10.*", "10.*"};
  d.Settings.BlockedAddresses = {"192.168.1.5"};
  d.Settings.DenyLogins = true;
  d.Settings.MaxConnections = 7;
  d.Settings.ConnectionTimeout = 90;
  d.Settings.DeadSessionInterval = 11;
  d.Settings.DeadSessionExpiry = 600;
  d.Settings.MaxDeadSessions = 3;
  d.Settings.TempDirectory = "/var/tmp/vz";
  // Braces fill the members by position, so a new order in TConfigUser could silently move these
  // values.
  d.Users["bob"] = {"Clerk", "Pa55", "Bob the clerk", false, 2, 0};
  d.Users["Root"] = {"Boss", "S3cret", "Administrator", true, 65535, 0};
  TConfigDatabase db;
  db.Description = "Sales data";
  db.Directory = "data\\sales";
  db.Users["*"] = 1;
  db.Users["bob"] = AllRights;
  d.Databases["Sales"] = db;
  // A database without users checks that a count of zero passes too.
  d.Databases["Empty"] = {};
  TConfigProcedure proc;
  proc.Description = "Nightly totals";
  proc.Users["b*"] = 1;
  d.Procedures["Totals"] = proc;
  TConfigEvent event;
  event.Description = "Weekly tidy";
  event.Schedule = SampleSchedule();
  event.LastRun = 46050.083333;
  d.Events["Tidy"] = event;
  return d;
}

}  // namespace vizara::test
