/*
 * Turns the configuration held in memory into a file image and back. Writing serialises the data
 * into a body, compresses it, enciphers it and puts the plain format version in front; reading
 * undoes these steps in reverse order. The writer knows one layout, the current one, while the
 * reader uses the version to decide which fields to expect. Both sides must therefore list the
 * fields in the same order, since the body has no tags to resynchronise on. Damage found while
 * parsing raises an engine error and leaves what was already read in place.
 */
#include "server/config/config_file.h"

#include <cstring>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

// The layouts by version: each later version added the fields named here.
inline constexpr int64_t kProcedureSectionVersion = 40401;
// The reader tests these with >=, so a field is expected from its version onwards. The writer puts
// out every field without a test, so kConfigFileVersion may not fall below any of them.
inline constexpr int64_t kUserMaxConnectionsVersion = 40900;
inline constexpr int64_t kDatabaseDescriptionVersion = 42200;
inline constexpr int64_t kProcedureDescriptionVersion = 42300;

[[noreturn]] void RaiseCorrupt() {
  ErrorContext context;
  context.Table = "configuration";
  RaiseError(VIZARA_FILECORRUPT, context);
}

// Appends little-endian values to a growing buffer. The integer width comes from the method
// called, so changing one call changes the file format.
class BodyWriter {
 public:
  void U8(uint8_t value) { Bytes.push_back(value); }
  void U16(uint16_t value) { Put(value); }
  void U32(uint32_t value) { Put(value); }
  void F64(double value) { Put(value); }
  void Text(std::string_view text) {
    // Longer texts are cut to the limit that BodyReader::Text enforces; otherwise a saved file
    // would be refused as damaged when it is loaded again. The count written is that of the cut
    // text.
    const std::string_view cut = text.substr(0, kShortStringMax);
    U32(uint32_t(cut.size()));
    Bytes.insert(Bytes.end(), cut.begin(), cut.end());
  }
  void Count(std::size_t count) { U32(uint32_t(count)); }

  std::vector<uint8_t> Bytes;

 private:
  template <typename T>
  void Put(T value) {
    const std::size_t at = Bytes.size();
    Bytes.resize(at + sizeof(T));
    PutLE(Bytes.data() + at, value);
  }
};

// Walks over a body it does not own, so the bytes must outlive the reader. At never passes Size:
// each read goes through Need before it moves on, and a body that ends early raises the
// corrupt-file error.
class BodyReader {
 public:
  BodyReader(const uint8_t* bytes, std::size_t size) : Bytes(bytes), Size(size) {}

  uint8_t U8() { return Get<uint8_t>(); }
  uint16_t U16() { return Get<uint16_t>(); }
  uint32_t U32() { return Get<uint32_t>(); }
  double F64() { return Get<double>(); }
  std::string Text() {
    const uint32_t length = U32();
    // Every text comes from a short string; a longer one is damage.
    if (length > kShortStringMax) RaiseCorrupt();
    Need(length);
    std::string text(reinterpret_cast<const char*>(Bytes + At), length);
    At += length;
    return text;
  }
  // A count of items each at least minimumSize bytes long.
  uint32_t Count(std::size_t minimumSize) {
    // Bounds the loops of the callers before they start. With 100 bytes left and a minimum of 17,
    // a count of 5 passes (85) and 6 is refused (102). The minimum must be the smallest record of
    // any readable version, or valid old files would fail.
    const uint32_t count = U32();
    if (std::size_t(count) * minimumSize > Size - At) RaiseCorrupt();
    return count;
  }
  void Skip(std::size_t count) {
    Need(count);
    At += count;
  }

 private:
  void Need(std::size_t count) {
    // Compares with what is left instead of adding count to At, a sum that could wrap. The
    // subtraction cannot wrap, as At stays within Size.
    if (count > Size - At) RaiseCorrupt();
  }
  template <typename T>
  T Get() {
    Need(sizeof(T));
    const T value = GetLE<T>(Bytes + At);
    At += sizeof(T);
    return value;
  }

  const uint8_t* Bytes;
  std::size_t Size;
  std::size_t At = 0;
};

void WriteAddresses(BodyWriter& out, const std::vector<std::string>& patterns) {
  out.Count(patterns.size());
  for (const auto& pattern : patterns) out.Text(pattern);
}

void WriteRights(BodyWriter& out, const TConfigRightsMap& patterns) {
  out.Count(patterns.size());
  for (const auto& [pattern, rights] : patterns) {
    out.Text(pattern);
    out.U32(rights);
  }
}

void ReadAddresses(BodyReader& in, std::vector<std::string>& patterns) {
  // An empty text still takes the 4 bytes of its length.
  const uint32_t count = in.Count(4);
  for (uint32_t i = 0; i < count; ++i) patterns.push_back(in.Text());
}

void ReadRights(BodyReader& in, TConfigRightsMap& patterns) {
  // At least 8 bytes each: 4 for the length of the pattern and 4 for the rights.
  const uint32_t count = in.Count(8);
  for (uint32_t i = 0; i < count; ++i) {
    std::string pattern = in.Text();
    const uint32_t rights = in.U32();
    patterns.emplace(std::move(pattern), rights);
  }
}

// Field order and widths must match ReadEvent, and the smallest record gives the 74 used in
// ReadConfigurationBody.
void WriteEvent(BodyWriter& out, const std::string& name, const TConfigEvent& event) {
  const TEventSchedule& s = event.Schedule;
  out.Text(name);
  out.Text(event.Description);
  out.U8(s.RunKind);
  out.F64(s.StartDate);
  out.F64(s.EndDate);
  out.F64(s.StartTime);
  out.F64(s.EndTime);
  out.U16(s.Interval);
  // The Sunday and Monday flags once more, where an older record kept them.
  out.U8(s.DayFlags[0]);
  out.U8(s.DayFlags[1]);
  for (uint8_t flag : s.DayFlags) out.U8(flag);
  out.U8(s.DayOfMonth);
  out.U8(s.OrdinalWeekday);
  for (uint8_t flag : s.MonthFlags) out.U8(flag);
  out.F64(event.LastRun);
}

void ReadEvent(BodyReader& in, TConfigurationData& data) {
  std::string name = in.Text();
  TConfigEvent event;
  event.Description = in.Text();
  TEventSchedule& s = event.Schedule;
  s.RunKind = in.U8();
  s.StartDate = in.F64();
  s.EndDate = in.F64();
  s.StartTime = in.F64();
  s.EndTime = in.F64();
  s.Interval = in.U16();
  // Steps over the two repeated day flags; the full set that follows is the one that counts.
  in.Skip(2);
  for (uint8_t& flag : s.DayFlags) flag = in.U8();
  s.DayOfMonth = in.U8();
  s.OrdinalWeekday = in.U8();
  for (uint8_t& flag : s.MonthFlags) flag = in.U8();
  event.LastRun = in.F64();
  data.Events.emplace(std::move(name), std::move(event));
}

}  // namespace

bool IsReadableConfigVersion(int64_t version) { return version >= kConfigFirstEncipheredVersion; }

// Writes the sections in the order settings, users, databases, procedures, events. A new field
// needs a higher file version and a version test in ReadConfigurationBody.
std::vector<uint8_t> WriteConfigurationBody(const TConfigurationData& data) {
  BodyWriter out;
  const TConfigSettings& settings = data.Settings;
  WriteAddresses(out, settings.AuthorizedAddresses);
  WriteAddresses(out, settings.BlockedAddresses);
  out.U8(settings.DenyLogins ? 1 : 0);
  out.U16(settings.MaxConnections);
  out.U16(settings.ConnectionTimeout);
  out.U16(settings.DeadSessionInterval);
  out.U16(settings.DeadSessionExpiry);
  out.U16(settings.MaxDeadSessions);
  out.Text(settings.TempDirectory);

  out.Count(data.Users.size());
  for (const auto& [name, user] : data.Users) {
    out.Text(name);
    out.Text(user.Title);
    out.Text(user.Password);
    out.Text(user.Description);
    out.U8(user.Administrator ? 1 : 0);
    out.U16(user.MaxConnections);
  }
  out.Count(data.Databases.size());
  for (const auto& [name, database] : data.Databases) {
    out.Text(name);
    out.Text(database.Description);
    out.Text(database.Directory);
    WriteRights(out, database.Users);
  }
  out.Count(data.Procedures.size());
  for (const auto& [name, procedure] : data.Procedures) {
    out.Text(name);
    out.Text(procedure.Description);
    WriteRights(out, procedure.Users);
  }
  out.Count(data.Events.size());
  for (const auto& [name, event] : data.Events) WriteEvent(out, name, event);
  // Bytes is a member, so without the move the return would copy the whole body.
  return std::move(out.Bytes);
}

void ReadConfigurationBody(const uint8_t* body, std::size_t size, int64_t version,
                           TConfigurationData& data) {
  // Tested here as well as in DecodeConfigurationFile, because a caller may pass a body directly.
  if (!IsReadableConfigVersion(version)) RaiseError(VIZARA_OLDVERSION);
  BodyReader in(body, size);
  TConfigSettings& settings = data.Settings;
  ReadAddresses(in, settings.AuthorizedAddresses);
  ReadAddresses(in, settings.BlockedAddresses);
  settings.DenyLogins = in.U8() != 0;
  settings.MaxConnections = in.U16();
  settings.ConnectionTimeout = in.U16();
  settings.DeadSessionInterval = in.U16();
  settings.DeadSessionExpiry = in.U16();
  settings.MaxDeadSessions = in.U16();
  settings.TempDirectory = in.Text();

  // Four texts of at least 4 bytes and the administrator byte make 17. The 2 bytes of
  // MaxConnections are left out, as versions before 40900 lack them.
  uint32_t count = in.Count(17);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = in.Text();
    TConfigUser user;
    user.Title = in.Text();
    user.Password = in.Text();
    user.Description = in.Text();
    user.Administrator = in.U8() != 0;
    user.MaxConnections =
        version >= kUserMaxConnectionsVersion ? in.U16() : kDefaultUserMaxConnections;
    data.Users.emplace(std::move(name), std::move(user));
  }
  // Name, directory and the count of rights, 4 bytes each; the description is not counted because
  // older versions have none.
  count = in.Count(12);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = in.Text();
    TConfigDatabase database;
    if (version >= kDatabaseDescriptionVersion) database.Description = in.Text();
    database.Directory = in.Text();
    ReadRights(in, database.Users);
    data.Databases.emplace(std::move(name), std::move(database));
  }
  // Below this version the events follow the databases directly, so looking for a procedure count
  // would take the event count for it.
  if (version >= kProcedureSectionVersion) {
    count = in.Count(8);
    for (uint32_t i = 0; i < count; ++i) {
      std::string name = in.Text();
      TConfigProcedure procedure;
      if (version >= kProcedureDescriptionVersion) procedure.Description = in.Text();
      ReadRights(in, procedure.Users);
      data.Procedures.emplace(std::move(name), std::move(procedure));
    }
  }
  // Two texts (8), RunKind (1), five doubles (40), Interval (2), the repeated flags (2) and the
  // two day bytes (2) make 55; the day and month flags add 19.
  count = in.Count(74);
  for (uint32_t i = 0; i < count; ++i) ReadEvent(in, data);
}

std::vector<uint8_t> EncodeConfigurationFile(TDataEngine& engine, TCipherContext& cipher,
                                             const TConfigurationData& data) {
  const std::vector<uint8_t> body = WriteConfigurationBody(data);
  // Compression comes first because enciphered bytes hardly shrink. The cipher then works in place
  // and keeps the length.
  std::vector<uint8_t> packed = engine.Compress(body.data(), int32_t(body.size()), 9);
  engine.EncryptBuffer(cipher, packed.data(), int32_t(packed.size()));
  std::vector<uint8_t> image(8 + packed.size());
  // The version stays plain, so the reader can reject an unreadable layout before it deciphers
  // anything.
  PutI64(image.data(), kConfigFileVersion);
  std::memcpy(image.data() + 8, packed.data(), packed.size());
  return image;
}

void DecodeConfigurationFile(TDataEngine& engine, TCipherContext& cipher, const uint8_t* bytes,
                             std::size_t size, TConfigurationData& data) {
  if (size < 8) RaiseCorrupt();
  const int64_t version = GetI64(bytes);
  // Zero or a negative number is damage, whereas 1 to 39999 is reported as an old version.
  if (version <= 0) RaiseCorrupt();
  if (!IsReadableConfigVersion(version)) RaiseError(VIZARA_OLDVERSION);
  if (size - 8 > std::size_t(INT32_MAX)) RaiseCorrupt();
  // Deciphering overwrites its buffer, so it gets a copy and the caller's bytes stay unchanged.
  std::vector<uint8_t> packed(bytes + 8, bytes + size);
  engine.DecryptBuffer(cipher, packed.data(), int32_t(packed.size()));
  const std::vector<uint8_t> body =
      engine.Decompress(packed.data(), int32_t(packed.size()), kConfigBodyLimit);
  ReadConfigurationBody(body.data(), body.size(), version, data);
}

}  // namespace vizara
