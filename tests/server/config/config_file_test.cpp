/*
 * Checks the codec of the server's configuration file: a plain eight-byte version, then the body
 * compressed and enciphered under a key made from the password. Whole images go through
 * EncodeConfigurationFile and DecodeConfigurationFile; WriteConfigurationBody and
 * ReadConfigurationBody serve where single bytes of the body matter. The fixture supplies the
 * engine and ciphers, OldBody builds older layouts by hand, and DecodeError turns a refusal into a
 * number to compare. Damage has to end in EVIZARAEngineError, and what was read before it stays in
 * the caller's data.
 */
#include "server/config/config_file.h"

#include <gtest/gtest.h>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "tests/server/config/config_test_support.h"

namespace vizara {
namespace {

using test::Bytes;

class ConfigFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<TCipherContext> Cipher(std::string_view password = "quarrybloom") {
    TMD5Digest digest;
    MD5DigestString(password, digest);
    return engine->CryptoInit(digest.data(), int32_t(digest.size()));
  }
  TStandaloneEngine engine;
};

TEST_F(ConfigFileTest, RoundTripsEveryField) {
  const TConfigurationData data = test::SampleData();
  auto cipher = Cipher();
  const std::vector<uint8_t> image = EncodeConfigurationFile(*engine, *cipher, data);
  ASSERT_GE(image.size(), 8u);
  EXPECT_EQ(GetI64(image.data()), 42500);
  TConfigurationData read;
  DecodeConfigurationFile(*engine, *cipher, image.data(), image.size(), read);
  EXPECT_EQ(read, data);
}

TEST_F(ConfigFileTest, WritesTheBodyFieldByField) {
  TConfigurationData data;
  data.Settings.AuthorizedAddresses = {"*"};
  data.Settings.TempDirectory = "t";
  // Counts and text lengths take four bytes, and numbers are stored low byte first: the list count
  // 1, the length 1 and '*' make nine bytes, and 300 is 0x012C, written 2C 01.
  const std::vector<uint8_t> expected = {
      0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, '*',   // authorized: "*"
      0x00, 0x00, 0x00, 0x00,                                // blocked: none
      0x00,                                                  // DenyLogins
      0x64, 0x00, 0x2C, 0x01, 0x1E, 0x00, 0xC0, 0xA8, 0x40, 0x00,  // 100 300 30 43200 64
      0x01, 0x00, 0x00, 0x00, 't',                           // TempDirectory
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // users, databases
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // procedures, events
  };
  EXPECT_EQ(WriteConfigurationBody(data), expected);
}

TEST_F(ConfigFileTest, EventRecordRepeatsSundayAndMondayAfterTheInterval) {
  TConfigurationData data;
  TConfigEvent event;
  // Two different bytes show the order: 0x0302 has to appear as 02 03.
  event.Schedule.Interval = 0x0302;
  // The fives differ from Sunday's 1 and Monday's 0, so a missing or extra byte before the flags
  // would show up in the checks.
  event.Schedule.DayFlags = {1, 0, 5, 5, 5, 5, 5};
  data.Events["e"] = event;
  const std::vector<uint8_t> body = WriteConfigurationBody(data);
  // Behind the interval: the two repeated flags, seven flags, two bytes, twelve flags
  // and the last run.
  const std::size_t afterInterval = body.size() - (8 + 12 + 2 + 7 + 2);
  EXPECT_EQ(body[afterInterval - 2], 0x02);
  EXPECT_EQ(body[afterInterval - 1], 0x03);
  EXPECT_EQ(body[afterInterval], 1);
  EXPECT_EQ(body[afterInterval + 1], 0);
  EXPECT_EQ(body[afterInterval + 2], 1);
  EXPECT_EQ(body[afterInterval + 3], 0);
}

// The body of an older layout with one of each item; fields the version lacks are left out.
std::vector<uint8_t> OldBody(int64_t version) {
  Bytes b;
  b.U32(1).Text("*").U32(0).U8(0).U16(5).U16(120).U16(30).U16(100).U16(8).Text("/tmp/x");
  b.U32(1).Text("ann").Text("T").Text("pw").Text("Ann").U8(1);
  if (version >= 40900) b.U16(9);
  b.U32(1).Text("Db");
  if (version >= 42200) b.Text("Db description");
  b.Text("c:\\data").U32(1).Text("ann").U32(3);
  // A version below 40401 has not even a zero count here: the event count follows the databases
  // directly.
  if (version >= 40401) {
    b.U32(1).Text("Proc");
    if (version >= 42300) b.Text("Proc description");
    b.U32(1).Text("*").U32(1);
  }
  b.U32(1).Text("Ev").Text("Event").U8(2).F64(1).F64(2).F64(0.1).F64(0.2).U16(1);
  b.U8(9).U8(9);  // the repeated flags are skipped on reading
  for (int i = 0; i < 7; ++i) b.U8(uint8_t(i & 1));
  b.U8(4).U8(2);
  for (int i = 0; i < 12; ++i) b.U8(1);
  b.F64(3.5);
  return b.Data;
}

TEST_F(ConfigFileTest, ReadsEachOlderLayout) {
  struct Case {
    int64_t Version;
    bool ProcedureSection, ProcedureDescription, DatabaseDescription;
    uint16_t MaxConnections;
  };
  // Both sides of each layout change are here: 42300/42299 for the procedure description,
  // 42200/42199 for the database description, 40900/40899 for the connection limit and 40401/40400
  // for the procedure section.
  const Case cases[] = {
      {42500, true, true, true, 9},   {42300, true, true, true, 9},
      {42299, true, false, true, 9},  {42200, true, false, true, 9},
      {42199, true, false, false, 9}, {40900, true, false, false, 9},
      {40899, true, false, false, 100}, {40401, true, false, false, 100},
      {40400, false, false, false, 100}, {40000, false, false, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Version);
    const std::vector<uint8_t> body = OldBody(c.Version);
    TConfigurationData data;
    ReadConfigurationBody(body.data(), body.size(), c.Version, data);
    EXPECT_EQ(data.Settings.AuthorizedAddresses, std::vector<std::string>{"*"});
    EXPECT_EQ(data.Settings.TempDirectory, "/tmp/x");
    ASSERT_EQ(data.Users.count("ANN"), 1u);
    // A version below 40900 holds no limit, and the reader then gives 100.
    EXPECT_EQ(data.Users.at("ann").MaxConnections, c.MaxConnections);
    EXPECT_EQ(data.Databases.at("db").Description,
              c.DatabaseDescription ? "Db description" : "");
    EXPECT_EQ(data.Databases.at("db").Users.at("ANN"), 3u);
    EXPECT_EQ(data.Procedures.size(), c.ProcedureSection ? 1u : 0u);
    if (c.ProcedureSection) {
      EXPECT_EQ(data.Procedures.at("proc").Description,
                c.ProcedureDescription ? "Proc description" : "");
    }
    const TConfigEvent& event = data.Events.at("ev");
    EXPECT_EQ(event.Schedule.DayFlags, (std::array<uint8_t, 7>{0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(event.Schedule.DayOfMonth, 4);
    EXPECT_EQ(event.Schedule.OrdinalWeekday, 2);
    EXPECT_EQ(event.LastRun, 3.5);
  }
}

// Returns 0 when decoding succeeds, else the engine's code. An exception of another type passes
// through and fails the test.
uint16_t DecodeError(TDataEngine& engine, TCipherContext& cipher,
                     const std::vector<uint8_t>& image, TConfigurationData& data) {
  try {
    DecodeConfigurationFile(engine, cipher, image.data(), image.size(), data);
  } catch (const EVIZARAEngineError& error) {
    return error.ErrorCode;
  }
  return 0;
}

TEST_F(ConfigFileTest, RefusesDamageWithAnEngineError) {
  auto cipher = Cipher();
  const std::vector<uint8_t> good = EncodeConfigurationFile(*engine, *cipher, test::SampleData());
  TConfigurationData data;
  // Every cut of the file.
  for (std::size_t size = 0; size < good.size(); ++size) {
    // Cuts run from an empty file up to one byte short; those under eight bytes do not even hold
    // the version.
    std::vector<uint8_t> cut(good.begin(), good.begin() + std::ptrdiff_t(size));
    EXPECT_NE(DecodeError(*engine, *cipher, cut, data), 0) << size;
  }
  // Another password.
  auto other = Cipher("quarryBloom");
  EXPECT_NE(DecodeError(*engine, *other, good, data), 0);
  // A version below the first enciphered layout.
  std::vector<uint8_t> old = good;
  // The version lies outside the cipher, so it can be changed without a key. The rest of the image
  // stays good, which leaves the version as the one reason to refuse.
  PutI64(old.data(), 39999);
  EXPECT_EQ(DecodeError(*engine, *cipher, old, data), VIZARA_OLDVERSION);
}

TEST_F(ConfigFileTest, RefusesBodyDamage) {
  auto body = [](auto build) {
    Bytes b;
    build(b);
    return b.Data;
  };
  // The first body holds 300 bytes, 8 of them for count and length, so all 256 characters are
  // present and the length limit alone refuses it. The second claims 4294967295 texts and has
  // none; the third ends where MaxConnections should start.
  const std::vector<std::vector<uint8_t>> bodies = {
      body([](Bytes& b) { b.U32(1).U32(256).Data.resize(300, 'a'); }),  // text over 255
      body([](Bytes& b) { b.U32(0xFFFFFFFF); }),                       // count beyond the body
      body([](Bytes& b) { b.U32(0).U32(0).U8(0); }),                   // cut in the settings
  };
  for (const auto& bytes : bodies) {
    TConfigurationData data;
    EXPECT_THROW(ReadConfigurationBody(bytes.data(), bytes.size(), 42500, data),
                 EVIZARAEngineError);
  }
}

TEST_F(ConfigFileTest, KeepsWhatWasReadBeforeAFailure) {
  TConfigurationData full;
  full.Settings.AuthorizedAddresses = {"1.*", "2.*"};
  std::vector<uint8_t> body = WriteConfigurationBody(full);
  // The two addresses need 4 + 2 * (4 + 3) = 18 bytes of a body of at least 53. Half of it plus 10
  // is at least 36, past the list yet short of the end.
  body.resize(body.size() / 2 + 10);
  TConfigurationData data;
  EXPECT_THROW(ReadConfigurationBody(body.data(), body.size(), 42500, data), EVIZARAEngineError);
  EXPECT_EQ(data.Settings.AuthorizedAddresses, full.Settings.AuthorizedAddresses);
}

}  // namespace
}  // namespace vizara
