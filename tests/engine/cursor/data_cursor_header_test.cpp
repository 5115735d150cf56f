// The data header of a table read through a cursor: a copy of the open table's, or a
// plain read of a closed one's file, where a table of an older format is given the
// current header built from its own, a short old file is read as far as it goes, and
// a foreign or future stamp is refused. The password that opens an encrypted table is
// the session's, asked for when the session has none.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/strings.h"
#include "tests/engine/cursor/posting_support.h"

namespace vizara {
namespace {

using Header = std::array<uint8_t, data_header::kSize>;

class DataHeaderTest : public test::PostingFixture {
 protected:
  Header Read(const std::string& name, std::string* password = nullptr) {
    Header header{};
    std::string text;
    NewCursor(name).GetDataHeader(header.data(), text);
    if (password != nullptr) *password = text;
    return header;
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(Folder.file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // An old data header (127 bytes) of the given version and nothing after it.
  std::vector<uint8_t> Legacy(uint8_t version, bool encrypted) {
    std::vector<uint8_t> old(127, 0);
    PutI32(old.data() + 0, 17);
    PutI32(old.data() + 4, 500);
    old[8] = version;
    PutI32(old.data() + 9, 3);
    PutI32(old.data() + 13, 11);
    PutI32(old.data() + 17, 42);
    PutU16(old.data() + 21, 60);
    PutU16(old.data() + 23, 4);
    PutU16(old.data() + 25, 1);
    PutF64(old.data() + 27, 12345.5);
    auto putText = [&](std::size_t at, const std::string& text) {
      std::string stored = text;
      if (encrypted) {
        ScrambleBuffer(stored.data(), uint32_t(stored.size()), kLegacyHeaderScrambleKey1,
                       kLegacyHeaderScrambleKey2);
      }
      old[at] = uint8_t(stored.size());
      std::memcpy(old.data() + at + 1, stored.data(), stored.size());
    };
    putText(35, "old leave table");
    old[86] = encrypted ? 1 : 0;
    if (encrypted) putText(87, "Secret1");
    PutU16(old.data() + 103, 0x0407);
    PutU16(old.data() + 105, 1);
    PutU16(old.data() + 107, 2);
    PutU16(old.data() + 109, 3);
    PutI32(old.data() + 112, 99);
    return old;
  }
};

TEST_F(DataHeaderTest, ClosedTableReadsAsTheOpenOne) {
  test::CreateWith(NewCursor("People"), test::PeopleDef());
  const Header closed = Read("People");
  TDataCursor& open = NewCursor("People");
  open.OpenCursor();
  Header fromOpen{};
  std::string password;
  open.GetDataHeader(fromOpen.data(), password);
  EXPECT_EQ(closed, fromOpen);
  EXPECT_EQ(password, "");
  EXPECT_EQ(test::CodeOf([&] { Read("Missing"); }), VIZARA_OSENOENT);
}

// A short old table is read as far as it goes and converted; the header keeps the old
// version byte, so that the caller knows it needs an upgrade.
TEST_F(DataHeaderTest, OldFormatsGetTheCurrentHeader) {
  for (const uint8_t version : {0, 3, 4, 5}) {
    SCOPED_TRACE(int(version));
    Write("Old.dat", Legacy(version, false));
    std::string password = "x";
    const Header h = Read("Old", &password);
    EXPECT_EQ(h[8], version);
    EXPECT_EQ(GetI32(h.data() + 0), 17);
    EXPECT_EQ(GetI32(h.data() + 25), 3);
    EXPECT_EQ(GetI32(h.data() + 29), 11);
    EXPECT_EQ(GetI32(h.data() + data_header::kLastRecordID), 42);
    EXPECT_EQ(GetI32(h.data() + data_header::kLastAutoInc), 42);
    EXPECT_EQ(GetI32(h.data() + data_header::kRecordCount), 0);
    EXPECT_EQ(GetU16(h.data() + data_header::kRecordSize), 60);
    EXPECT_EQ(GetU16(h.data() + data_header::kFieldCount), 4);
    EXPECT_EQ(GetU16(h.data() + data_header::kBlobFieldCount), 1);
    EXPECT_EQ(GetI32(h.data() + data_header::kBlobBlockSize), 500) << "as it stands";
    EXPECT_EQ(GetI32(h.data() + data_header::kBlobStamp), 99);
    EXPECT_EQ(GetI32(h.data() + data_header::kIndexPageSize), 4096);
    EXPECT_EQ(GetF64(h.data() + data_header::kLastUpdate), 12345.5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + data_header::kDescription + 1),
                          h[data_header::kDescription]),
              "old leave table");
    EXPECT_EQ(uint32_t(GetI32(h.data() + data_header::kLocaleID)), MakeLocaleId(0x0407, 1));
    EXPECT_EQ(GetU16(h.data() + data_header::kUserMajor), 2);
    EXPECT_EQ(GetU16(h.data() + data_header::kUserMinor), 3);
    EXPECT_EQ(h[data_header::kEncrypted], 0);
    EXPECT_EQ(password, "");
  }
  // Shorter than even an old header: nothing to decide by.
  Write("Tiny.dat", std::vector<uint8_t>(100, 0));
  EXPECT_EQ(test::CodeOf([&] { Read("Tiny"); }), VIZARA_READERR);
}

TEST_F(DataHeaderTest, ForeignAndFutureStampsAreRefused) {
  test::CreateWith(NewCursor("People"), test::PeopleDef());
  std::ifstream in(Folder.file("People.dat"), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::vector<uint8_t> foreign = bytes;
  foreign[9] ^= 0xFF;
  Write("Foreign.dat", foreign);
  EXPECT_EQ(test::CodeOf([&] { Read("Foreign"); }), VIZARA_BADSIGNATURE);
  std::vector<uint8_t> future = bytes;
  future[8] = 7;
  Write("Future.dat", future);
  EXPECT_EQ(test::CodeOf([&] { Read("Future"); }), VIZARA_BADSIGNATURE);
  // A current header cut short is a read error, not an old table.
  Write("Cut.dat", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 300));
  EXPECT_EQ(test::CodeOf([&] { Read("Cut"); }), VIZARA_READERR);
}

TEST_F(DataHeaderTest, PasswordsOfEncryptedTables) {
  Write("Old.dat", Legacy(4, true));
  // Unknown to the session, and nobody to ask.
  EXPECT_EQ(test::CodeOf([&] { Read("Old"); }), VIZARA_NOTSUFFTABLERIGHTS);
  Session->AddPassword("Secret1");
  std::string password;
  const Header h = Read("Old", &password);
  EXPECT_EQ(password, "Secret1");
  EXPECT_EQ(h[data_header::kEncrypted], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + data_header::kDescription + 1),
                        h[data_header::kDescription]),
            "old leave table");

  // A current encrypted table: the session's password that opens it.
  test::TableDef def = test::PeopleDef();
  def.Encrypted = true;
  def.Password = "Other2";
  test::CreateWith(NewCursor("Locked"), def);
  Read("Locked", &password);
  EXPECT_EQ(password, "Other2");
}

// The index and BLOB headers of an open table; a closed cursor and a table without
// BLOB fields leave the buffer alone.
TEST_F(DataHeaderTest, IndexAndBlobHeadersOfTheOpenTable) {
  test::TableDef def = test::PeopleDef();
  test::CreateWith(NewCursor("People"), def);
  TDataCursor& cursor = NewCursor("People");
  Header index{};
  index.fill(0xEE);
  cursor.GetIndexFileHeader(index.data());
  EXPECT_EQ(index[8], 0xEE) << "closed: untouched";
  cursor.OpenCursor();
  Header data{};
  std::string password;
  cursor.GetDataHeader(data.data(), password);
  cursor.GetIndexFileHeader(index.data());
  EXPECT_EQ(index[8], kTableFileVersion);
  EXPECT_TRUE(std::equal(index.begin() + 9, index.begin() + 25, data.begin() + 9))
      << "the same signature as the data header";
  Header blob{};
  blob.fill(0xEE);
  cursor.GetBlobFileHeader(blob.data());
  const bool hasBlobs = cursor.GetBlobFieldCount() > 0;
  EXPECT_EQ(blob[8], hasBlobs ? kTableFileVersion : 0xEE);
}

}  // namespace
}  // namespace vizara
