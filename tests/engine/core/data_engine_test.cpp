/*
 * Checks the data engine as one object: its default settings, the file-lock layout it computes at
 * start-up, its locale data, its ownership of sessions and a server, and the helpers for field
 * values, keys and ordering. Tests of start-up change a setting, call Startup, read the results
 * and call Shutdown, because the engine derives its state from the settings at that moment. Locale
 * tests call LoadLocales first, since look-ups find nothing before it. Session and server tests
 * install process-wide factories that return fakes; the fakes report their own destruction, which
 * is how ownership and freeing order become visible. Those factories capture locals of a test, so
 * they have to be removed before another test can use them.
 */
#include "engine/core/data_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "engine/core/md5.h"
#include "platform/locale.h"

namespace vizara {
namespace {

// ---- Settings and life ----

TEST(DataEngine, StartsStoppedWithTheDefaults) {
  // The constructor alone sets these values; Startup is not called here. Other tests lean on them,
  // for example the small-file layout test, which relies on LargeFileSupport starting as false.
  TDataEngine e;
  EXPECT_FALSE(e.Active);
  EXPECT_FALSE(e.IsServer);
  EXPECT_FALSE(e.LargeFileSupport);
  EXPECT_FALSE(e.CreateTempTablesInDatabase);
  EXPECT_EQ(e.LockFileName, "vizara.lck");
  EXPECT_EQ(e.TableDataExtension, ".dat");
  EXPECT_EQ(e.TableIndexExtension, ".idx");
  EXPECT_EQ(e.TableBlobExtension, ".blb");
  EXPECT_EQ(e.TableDataBackupExtension, ".dbk");
  EXPECT_EQ(e.TableIndexBackupExtension, ".ibk");
  EXPECT_EQ(e.TableBlobBackupExtension, ".bbk");
  EXPECT_EQ(e.TableDataUpgradeExtension, ".dup");
  EXPECT_EQ(e.TableIndexUpgradeExtension, ".iup");
  EXPECT_EQ(e.TableBlobUpgradeExtension, ".bup");
  // Temporary tables take the same extensions as ordinary ones, whereas the backup and upgrade
  // copies above have their own.
  EXPECT_EQ(e.TableDataTempExtension, ".dat");
  EXPECT_EQ(e.TableIndexTempExtension, ".idx");
  EXPECT_EQ(e.TableBlobTempExtension, ".blb");
  EXPECT_EQ(e.MaxTableDataBufferSize, 32768);
  EXPECT_EQ(e.MaxTableDataBufferCount, 8192);
  EXPECT_EQ(e.MaxTableIndexBufferSize, 65536);
  EXPECT_EQ(e.MaxTableIndexBufferCount, 8192);
  EXPECT_EQ(e.MaxTableBlobBufferSize, 32768);
  EXPECT_EQ(e.MaxTableBlobBufferCount, 8192);
  EXPECT_EQ(e.TableFilterIndexThreshhold, 1);
  EXPECT_EQ(e.TableReadLockWaitTime, 3);
  EXPECT_EQ(e.TableReadLockRetryCount, 32768);
  EXPECT_EQ(e.TableWriteLockWaitTime, 3);
  EXPECT_EQ(e.TableWriteLockRetryCount, 32768);
  EXPECT_EQ(e.TableTransLockWaitTime, 3);
  EXPECT_EQ(e.TableTransLockRetryCount, 32768);
  EXPECT_EQ(e.TableMaxReadLockCount, 100);
  EXPECT_EQ(e.GetCustomFunctionCount(), 0);
}

TEST(DataEngine, SignatureIsTenCharactersWithItsDigest) {
  TDataEngine e;
  EXPECT_EQ(e.EngineSignature.size(), 10u);
  EXPECT_EQ(e.EngineSignature, kDefaultEngineSignature);
  TMD5Digest digest;
  MD5DigestString(e.EngineSignature, digest);
  EXPECT_EQ(e.EngineSignatureDigest, digest);
  // After construction both digests are equal, because the signature in force is still the default
  // one.
  EXPECT_EQ(e.DefaultSignatureDigest, digest);

  // The setter recomputes the digest of the signature in force and leaves the default's digest
  // alone. Assigning the text without it would not show that the two fields stay in step.
  e.SetEngineSignature("Another text");
  MD5DigestString("Another text", digest);
  EXPECT_EQ(e.EngineSignatureDigest, digest);
  EXPECT_NE(e.DefaultSignatureDigest, digest);  // the default stays accepted
}

TEST(DataEngine, DefaultEncryptionPasswordIsASetting) {
  TDataEngine e;
  EXPECT_EQ(e.DefaultEncryptionPassword, "quarrybloom");
  // A plain assignment is enough here, unlike the signature, whose setter also has a digest to
  // renew.
  e.DefaultEncryptionPassword = "changed";
  EXPECT_EQ(e.DefaultEncryptionPassword, "changed");
}

// ---- Lock layout ----

struct LayoutCase {
  // The first field is the input, which the test copies to the engine before Startup; the rest are
  // the values expected afterwards.
  bool LargeFileSupport;
  int64_t MaxFileSize;
  int32_t MaxRecordCount;
  int64_t LockRegionTop, RecordLockTop, ListRegionSize, TransRegionSize, TableRangeSize,
      DirectoryWriteSize, RecordLockCount, ListRegionBase, TableRangeBase, SemaphoreLockBase,
      MaxSemaphoreCount;
};

// The regions are measured down from the top offset. With small files, 0xFFFFFFFF less the list
// region's 65535 gives the base 0xFFFF0000, and 4096 less again gives the table range base
// 0xFFFEF000. Record locks take as many offsets as the record limit: 0xFFFFFFFF less 200000000
// gives the semaphore base 0xF4143DFF. DirectoryWriteSize is 65535 times 4096, or 268431360. The
// large-file row follows the same sums from its own top, so a change to one size or limit moves
// the values that depend on it.
const LayoutCase kLayouts[] = {
    {true, 128000000000LL, 1000000000, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, 65535, 4096,
     65535, 268431360, 1000000000, 0x7FFFFFFFFFFF0000LL, 0x7FFFFFFFFFFEF000LL,
     0x7FFFFFFFC46535FFLL, 1024},
    {false, 4000000000LL, 200000000, 0xFFFFFFFFLL, 0xFFFFFFFFLL, 65535, 4096, 65535, 268431360,
     200000000, 0xFFFF0000LL, 0xFFFEF000LL, 0xF4143DFFLL, 1024},
};

// Uses EXPECT and not ASSERT, so one wrong value still lets the others be reported, which helps
// since many derive from one another.
void ExpectLayout(const TDataEngine& e, const LayoutCase& c) {
  EXPECT_EQ(e.MaxFileSize, c.MaxFileSize);
  EXPECT_EQ(e.MaxRecordCount, c.MaxRecordCount);
  EXPECT_EQ(e.LockRegionTop, c.LockRegionTop);
  EXPECT_EQ(e.RecordLockTop, c.RecordLockTop);
  EXPECT_EQ(e.ListRegionSize, c.ListRegionSize);
  EXPECT_EQ(e.TransRegionSize, c.TransRegionSize);
  EXPECT_EQ(e.TableRangeSize, c.TableRangeSize);
  EXPECT_EQ(e.DirectoryWriteSize, c.DirectoryWriteSize);
  EXPECT_EQ(e.RecordLockCount, c.RecordLockCount);
  EXPECT_EQ(e.ListRegionBase, c.ListRegionBase);
  EXPECT_EQ(e.TableRangeBase, c.TableRangeBase);
  EXPECT_EQ(e.SemaphoreLockBase, c.SemaphoreLockBase);
  EXPECT_EQ(e.MaxSemaphoreCount, c.MaxSemaphoreCount);
}

TEST(DataEngineLayout, StartAndStopCyclesGiveTheLayoutOfEachSetting) {
  TDataEngine e;
  // Alternate the setting between cycles: each start-up recomputes from it.
  for (int cycle = 0; cycle < 4; ++cycle) {
    // Cycles 0 and 2 use large files, 1 and 3 small ones. Going back and forth on one engine shows
    // that no value is left over from the previous start.
    const LayoutCase& c = kLayouts[cycle % 2];
    // Must be set before Startup, which reads it when it computes the layout.
    e.LargeFileSupport = c.LargeFileSupport;
    e.Startup("cycle.lck");
    EXPECT_TRUE(e.Active);
    EXPECT_EQ(e.LockFileName, "cycle.lck");
    EXPECT_FALSE(e.MapCaseIntoCopy);
    ExpectLayout(e, c);
    e.Shutdown();
    EXPECT_FALSE(e.Active);
  }
}

TEST(DataEngineLayout, SmallFilesKeepTheListRegionBelowFourGigabytes) {
  TDataEngine e;
  e.Startup("vizara.lck");
  // This is 0xFFFF0000. Adding the size of 65535 gives 0xFFFFFFFF on the next line, so the region
  // ends exactly at the highest offset that fits in 32 bits.
  EXPECT_EQ(e.ListRegionBase, 4294901760LL);
  EXPECT_EQ(e.ListRegionBase + e.ListRegionSize, 4294967295LL);
  // Slots go downwards from the base, one range size apart: 4294897664 less 65535 is 4294832129.
  EXPECT_EQ(e.TableRangeBase - 1 * e.TableRangeSize, 4294832129LL);  // slot 1
  e.Shutdown();
}

// ---- Locales ----

class DataEngineLocales : public ::testing::Test {
 protected:
  // Look-ups return nothing until this call, so it has to run before the body of each test in the
  // fixture.
  void SetUp() override { e.LoadLocales(); }
  TDataEngine e;
};

TEST_F(DataEngineLocales, AnsiStandardComesFirstAndTheRestIsSorted) {
  ASSERT_GT(e.GetLocales().size(), 1u);
  EXPECT_EQ(e.GetLocales()[0]->Name, "ANSI Standard");
  EXPECT_EQ(e.GetLocales()[0]->Abbreviation, "ANSI");
  EXPECT_EQ(e.GetLocales()[0]->LocaleID, 0u);
  // Starts at 2 because entry 0 is ANSI Standard, placed first whatever its name, so entry 1 has
  // no sorted neighbour before it to compare with.
  for (std::size_t i = 2; i < e.GetLocales().size(); ++i)
    EXPECT_LE(CompareLocaleNames(*e.GetLocales()[i - 1], *e.GetLocales()[i]), 0) << i;
  for (std::size_t i = 1; i < e.GetLocales().size(); ++i)
    EXPECT_FALSE(e.GetLocales()[i]->Abbreviation.empty());
}

TEST_F(DataEngineLocales, GermanPhoneBookIsListed) {
  auto has = [&](uint32_t id) {
    return std::any_of(e.GetLocales().begin(), e.GetLocales().end(),
                       [id](const auto& l) { return l->LocaleID == id; });
  };
  // The phone-book entry depends on German itself, so this stops the test with a clear message
  // when the system lacks German, before the phone-book checks can fail for that reason.
  ASSERT_TRUE(has(0x0407)) << "German (Germany) is not supported on this system";
  ASSERT_TRUE(has(kGermanPhoneBookLocale));
  EXPECT_EQ(e.FindLocaleID("German (German Phone Book)"), kGermanPhoneBookLocale);
  EXPECT_TRUE(e.IsValidLocaleID(kGermanPhoneBookLocale));
}

TEST_F(DataEngineLocales, LookUpByNameIgnoresCase) {
  EXPECT_TRUE(e.LocaleExists("ansi standard"));
  EXPECT_EQ(e.FindLocaleID("ANSI STANDARD"), 0u);
  // Zero means not found here, but it is also the id of ANSI Standard, as the line above shows. A
  // caller that must tell the two apart has to ask LocaleExists.
  EXPECT_EQ(e.FindLocaleID("no such locale"), 0u);
  EXPECT_FALSE(e.LocaleExists("no such locale"));
  const TDataLocale& some = *e.GetLocales()[1];
  std::string lower = some.Name;
  // Lowers the name byte by byte with the ANSI mapping, so names with accented letters are folded
  // too and do not depend on the C locale of the process.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return AnsiLowerChar(c); });
  EXPECT_TRUE(e.LocaleExists(lower));
  EXPECT_EQ(e.FindLocaleID(lower), some.LocaleID);
}

TEST_F(DataEngineLocales, UnknownIdIsRefused) {
  EXPECT_TRUE(e.IsValidLocaleID(0));
  EXPECT_TRUE(e.IsValidLocaleID(0x0409));
  EXPECT_FALSE(e.IsValidLocaleID(0x7FFF));
  EXPECT_FALSE(e.IsValidLocaleID(0xDEAD0000));
  // What a table with such a locale meets when it is checked.
  try {
    if (!e.IsValidLocaleID(0x7FFF)) RaiseError(VIZARA_CANNOTLOADLDDRV, {.Table = "Orders"});
    // Reached if nothing was raised. It records the failure and leaves the test, so a missing
    // exception cannot pass unnoticed.
    FAIL();
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, 15878);
    EXPECT_STREQ(error.what(),
                 "VIZARA Engine Error # 15878 The locale support for the table 'Orders' is not "
                 "available or installed");
  }
}

TEST_F(DataEngineLocales, SortOrderTables) {
  std::array<uint8_t, 256> table{};
  e.GetSortOrderTable(0, table);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], i);
  // The table already holds the identity from the call above. Filling it with 7 makes sure that
  // the next check sees values written by the call for the unknown id.
  table.fill(7);
  e.GetSortOrderTable(0x7FFF, table);  // no such locale: the identity
  for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], i);

  e.GetSortOrderTable(0x0409, table);
  // The first 31 places hold their own byte values; reordering by language starts at place 31.
  for (int i = 0; i <= 30; ++i) EXPECT_EQ(table[i], i);
  // Places 31 to 255 are 225 entries. If they hold 225 different values and the smallest is 31,
  // they must be exactly the bytes 31 to 255, so the table is a permutation that neither loses nor
  // repeats a byte.
  std::set<int> rest(table.begin() + 31, table.end());
  EXPECT_EQ(rest.size(), 225u);
  EXPECT_EQ(*rest.begin(), 31);
  // English sorts letters together whatever their case: "a" comes before "B".
  auto place = [&](char c) { return std::find(table.begin(), table.end(), uint8_t(c)) - table.begin(); };
  // The table holds bytes in sorted order, so the place of a byte is the index at which it is
  // found, not the value stored at its own index.
  EXPECT_LT(place('a'), place('B'));
  EXPECT_LT(place('B'), place('c'));
  std::array<uint8_t, 256> again{};
  e.GetSortOrderTable(0x0409, again);
  EXPECT_EQ(again, table);
}

// The list is made on first use and single entries before it: whichever comes first,
// every id gets the entry the whole list holds, and ids outside it get none.
TEST(DataEngineLocaleEntries, EntriesMadeOneByOneMatchTheList) {
  TDataEngine listed;
  listed.LoadLocales();
  const std::vector<TDataLocale*>& list = listed.GetLocales();
  ASSERT_GT(list.size(), 50u);

  TDataEngine single;
  // Before LoadLocales a look-up gives null and the list is empty, even for an id that is found
  // later.
  EXPECT_EQ(single.FindLocale(0x0409), nullptr);  // not loaded yet
  EXPECT_TRUE(single.GetLocales().empty());
  single.LoadLocales();
  // German phone-book order first used before German itself, then the rest by id.
  ASSERT_NE(single.FindLocale(kGermanPhoneBookLocale), nullptr);
  // These look-ups run before the second engine has been asked for its list, so its entries are
  // made singly and compared with those from the list.
  for (const TDataLocale* expected : list) {
    const TDataLocale* entry = single.FindLocale(expected->LocaleID);
    ASSERT_NE(entry, nullptr) << std::hex << expected->LocaleID;
    EXPECT_EQ(entry->Name, expected->Name);
    EXPECT_EQ(entry->Abbreviation, expected->Abbreviation);
  }
  for (uint32_t outside : {0x0007u, 0x7FFFu, 0x20409u, 0x10409u, 0xDEAD0000u}) {
    EXPECT_EQ(listed.FindLocale(outside), nullptr) << std::hex << outside;
    EXPECT_EQ(single.FindLocale(outside), nullptr) << std::hex << outside;
  }
  // The list made afterwards holds the same entries in the same order.
  const std::vector<TDataLocale*>& later = single.GetLocales();
  ASSERT_EQ(later.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(later[i]->LocaleID, list[i]->LocaleID) << i;
    // Compares pointers, not contents: the list must hold the same objects that the single
    // look-ups handed out, so pointers taken earlier stay in step with it.
    EXPECT_EQ(later[i], single.FindLocale(later[i]->LocaleID)) << i;
  }
  std::array<uint8_t, 256> a{}, b{};
  for (uint32_t id : {0x0407u, kGermanPhoneBookLocale, 0x041Fu}) {
    listed.GetSortOrderTable(id, a);
    single.GetSortOrderTable(id, b);
    EXPECT_EQ(a, b) << std::hex << id;
  }
  // Returns the engine to the state it had before loading: null look-ups and an empty list.
  single.FreeLocales();
  EXPECT_EQ(single.FindLocale(0), nullptr);
  EXPECT_TRUE(single.GetLocales().empty());
}

TEST(DataEngineLocaleEntries, FirstUseFromTwoThreads) {
  TDataEngine reference;
  // The expected values are made on one thread first. By then the process has used locales, so the
  // rounds below test the first use of a new engine rather than of the process.
  reference.LoadLocales();
  std::vector<uint32_t> expectedIds;
  for (const TDataLocale* locale : reference.GetLocales()) expectedIds.push_back(locale->LocaleID);
  std::array<uint8_t, 256> expectedGerman{}, expectedPhoneBook{};
  reference.GetSortOrderTable(0x0407, expectedGerman);
  reference.GetSortOrderTable(kGermanPhoneBookLocale, expectedPhoneBook);

  for (int round = 0; round < 4; ++round) {
    TDataEngine e;
    e.LoadLocales();
    std::array<uint8_t, 256> german{}, phoneBook{};
    std::vector<uint32_t> ids;
    std::atomic<int> ready{0};
    // Each thread adds one and then waits until the count is 2, so neither begins its work before
    // the other is running. Without this the first thread might finish before the second starts,
    // and there would be no overlap.
    auto together = [&ready] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread one([&] {
      together();
      // Phone-book order comes first so that the German entry it depends on is needed while the
      // other thread is making the whole list.
      e.GetSortOrderTable(kGermanPhoneBookLocale, phoneBook);
      e.GetSortOrderTable(0x0407, german);
    });
    std::thread two([&] {
      together();
      for (const TDataLocale* locale : e.GetLocales()) ids.push_back(locale->LocaleID);
    });
    // The results are plain variables, each written by one thread. Joining both before the
    // comparisons is what makes reading them here free of a data race.
    one.join();
    two.join();
    EXPECT_EQ(ids, expectedIds) << round;
    EXPECT_EQ(german, expectedGerman) << round;
    EXPECT_EQ(phoneBook, expectedPhoneBook) << round;
  }
}

TEST_F(DataEngineLocales, FormatSettingsOfAnsiStandardAreFixed) {
  LocaleFormatSettings s;
  // A marker value, so that the '.' expected below must come from the call and not from the
  // default of the struct.
  s.DecimalChar = '?';
  e.GetLocaleFormatSettings(0, s);
  EXPECT_EQ(s.CurrencyText, "");
  EXPECT_EQ(s.ThousandsChar, ',');
  EXPECT_EQ(s.DecimalChar, '.');
  EXPECT_EQ(s.CurrencyDigits, 2);
  EXPECT_EQ(s.DateChar, '-');
  EXPECT_EQ(s.ShortDatePattern, "yyyy-mm-dd");
  EXPECT_EQ(s.LongDatePattern, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(s.ShortTimePattern, "hh:mm");
  EXPECT_EQ(s.LongTimePattern, "hh:mm:ss");
  // Both arrays count from zero: months run from 0 to 11, and the days begin with Sunday.
  EXPECT_EQ(s.MonthNames[11], "December");
  EXPECT_EQ(s.DayAbbreviations[0], "Sun");
}

TEST_F(DataEngineLocales, SavedFormatSettingsComeBack) {
  LocaleFormatSettings saved, changed, now;
  // The lock is held from the save to the restore, so another thread that takes the same lock
  // cannot find the temporary comma. The restore has to come before the unlock.
  e.LockFormatSettings();
  e.SaveFormatSettings(saved);
  changed.DecimalChar = ',';
  e.ApplyFormatSettings(changed);
  EXPECT_EQ(e.GetFormatSettings().DecimalChar, ',');
  e.ApplyFormatSettings(saved);
  e.UnlockFormatSettings();
  e.SaveFormatSettings(now);
  EXPECT_EQ(now.DecimalChar, '.');
}

// ---- Table versions ----

TEST(DataEngine, TableVersionTexts) {
  const char* texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (uint8_t v = 0; v < 7; ++v) {
    EXPECT_TRUE(TDataEngine::IsValidTableVersion(v));
    EXPECT_EQ(TDataEngine::GetTableVersionText(v), texts[v]);
  }
  // 7 is the first number past the table and 255 the largest a uint8_t can hold. Both give an
  // empty text rather than an error.
  EXPECT_FALSE(TDataEngine::IsValidTableVersion(7));
  EXPECT_EQ(TDataEngine::GetTableVersionText(7), "");
  EXPECT_EQ(TDataEngine::GetTableVersionText(255), "");
}

// ---- Sessions, server and the global accessor ----

class FakeSession : public TEngineSession {
 public:
  // The callback runs inside the destructor, so a test can count frees or look at the state of the
  // engine at that very moment. It may be left out, which is why the destructor checks it first.
  explicit FakeSession(std::function<void()> onFree = nullptr) : onFree_(std::move(onFree)) {}
  ~FakeSession() override {
    if (onFree_) onFree_();
  }
  bool GetInProcessMode() const override { return false; }
  void SetInProcessMode(bool) override {}

 private:
  std::function<void()> onFree_;
};

class DataEngineSessions : public ::testing::Test {
 protected:
  // The factories capture locals of the test body, which are gone by now. Leaving one installed
  // would let a later CreateSession call through dangling references.
  void TearDown() override { SetEngineSessionFactory(nullptr); }
};

TEST_F(DataEngineSessions, CreateAndFree) {
  int freed = 0;
  SetEngineSessionFactory([&](TDataEngine&) {
    return std::make_unique<FakeSession>([&] { ++freed; });
  });
  TDataEngine e;
  TEngineSession* a = nullptr;
  TEngineSession* b = nullptr;
  e.CreateSession(a);
  e.CreateSession(b);
  EXPECT_EQ(e.GetSessions().size(), 2u);

  // This session lives on the stack, so an engine that deleted it without first checking its own
  // list would free memory that does not come from the heap.
  FakeSession stranger;
  e.FreeSession(&stranger);  // not the engine's: nothing happens
  EXPECT_EQ(e.GetSessions().size(), 2u);
  EXPECT_EQ(freed, 0);

  e.FreeSession(a);
  EXPECT_EQ(e.GetSessions().size(), 1u);
  EXPECT_EQ(freed, 1);
  e.FreeAllSessions();
  EXPECT_TRUE(e.GetSessions().empty());
  EXPECT_EQ(freed, 2);
}

TEST_F(DataEngineSessions, ShutdownFreesSessionsBeforeTheFiles) {
  TDataEngine e;
  bool fileStillThere = false;
  SetEngineSessionFactory([&](TDataEngine& engine) {
    return std::make_unique<FakeSession>([&] {
      // Runs while the session is being destroyed. The answer is true only if Shutdown frees
      // sessions while the in-memory file still exists, so a session can still use its files as it
      // closes.
      fileStillThere = engine.Files().FileExists("Memory\\held.dat", true);
    });
  });
  TBaseFile* file = nullptr;
  // The file and the session are both made before Startup, and Shutdown must still clear them.
  ASSERT_GT(e.Files().CreateFile("Memory\\held.dat", true, file, false, false), 0);
  TEngineSession* session = nullptr;
  e.CreateSession(session);
  e.Startup("vizara.lck");
  e.Shutdown();
  EXPECT_TRUE(fileStillThere);
  EXPECT_TRUE(e.GetSessions().empty());
  EXPECT_FALSE(e.Files().FileExists("Memory\\held.dat", true));
}

class FakeServer : public TDataServer {
 public:
  // The count belongs to the test and is held by reference, so it can be read after the server has
  // been destroyed.
  explicit FakeServer(int& alive) : alive_(alive) { ++alive_; }
  ~FakeServer() override { --alive_; }
  void StartAdminServer() override { ++AdminStarts; }
  void StartServer() override { ++MainStarts; }
  int AdminStarts = 0;
  int MainStarts = 0;

 private:
  int& alive_;
};

TEST(DataEngineServer, ServerEngineMakesStartsAndFreesItsServer) {
  int alive = 0;
  std::string seenName;
  SetDataServerFactory([&](TDataEngine&, const TServerStartupParams& p) {
    seenName = p.ServerName;
    return std::make_unique<FakeServer>(alive);
  });
  TDataEngine e;
  e.Startup("vizara.lck", {.ServerName = "main"});
  // A factory and a server name are not enough: IsServer is false, so no server is made. The
  // StartServer call that follows must then do nothing rather than use the null pointer.
  EXPECT_EQ(e.Server, nullptr);  // not a server engine
  e.StartServer();
  e.Shutdown();

  // Set between Shutdown and the next Startup, because Startup is where the server is made.
  e.IsServer = true;
  e.Startup("vizara.lck", {.ServerName = "main"});
  ASSERT_NE(e.Server, nullptr);
  EXPECT_EQ(seenName, "main");
  EXPECT_EQ(alive, 1);
  e.StartAdminServer();
  e.StartServer();
  // The cast holds because the factory above makes a FakeServer. The engine keeps ownership, so
  // the pointer must not be used after the Shutdown below.
  auto* server = static_cast<FakeServer*>(e.Server.get());
  EXPECT_EQ(server->AdminStarts, 1);
  EXPECT_EQ(server->MainStarts, 1);
  e.Shutdown();
  EXPECT_EQ(e.Server, nullptr);
  EXPECT_EQ(alive, 0);
  // The factory captures alive and seenName, so it must go before they do.
  SetDataServerFactory(nullptr);
}

TEST(DataEngineAccess, DataEngineIsTheComponentsEngine) {
  EXPECT_EQ(DataEngine(), nullptr);
  {
    // The inner block limits the life of the component. The accessor is null before it, gives its
    // engine inside it, and is null again once it is destroyed.
    TStandaloneEngine standalone;
    EXPECT_EQ(Engine(), &standalone);
    EXPECT_EQ(DataEngine(), standalone.GetDataEngine());
    EXPECT_EQ(DataEngine()->GetLocales()[0]->Name, "ANSI Standard");
  }
  EXPECT_EQ(DataEngine(), nullptr);
}

// ---- Field value helpers ----

FieldDescriptor Field(uint8_t type, uint8_t subType = 0, uint16_t size = 0) {
  FieldDescriptor d;
  d.DataType = type;
  d.SubType = subType;
  d.Size = size;
  // Comes last because the physical size is worked out from the type, subtype and size set above.
  SetPhysicalFieldSize(d);
  return d;
}

TEST(FieldValueHelpers, StoredValueAndKeySizes) {
  // Sizes are in bytes: stored is what a field takes in a record, value the buffer for one value,
  // key its part of an index key. Type 1 with size 20 is stored in 21 bytes, or in 41 with subtype
  // 32, twice the size plus one. The value size depends on type and subtype alone, so it does not
  // follow the declared size. Type 8 is the one row whose key is shorter than its stored form, 8
  // against 34.
  struct Case {
    uint8_t type, sub;
    uint16_t size;
    uint16_t stored;
    int32_t value, key;
  } cases[] = {
      {1, 0, 20, 21, 513, 21},   {1, 32, 20, 41, 256, 41}, {1, 50, 38, 39, 39, 39},
      {2, 0, 0, 4, 4, 4},        {3, 22, 0, 8, 513, 8},    {4, 0, 0, 2, 2, 2},
      {5, 0, 0, 2, 2, 2},        {6, 29, 0, 4, 4, 4},      {7, 21, 0, 8, 8, 8},
      {8, 0, 0, 34, 34, 8},      {9, 0, 17, 17, 513, 17},  {10, 0, 0, 4, 4, 4},
      {11, 0, 0, 8, 8, 8},       {12, 0, 0, 2, 2, 2},      {15, 0, 33, 33, 513, 33},
      {18, 0, 0, 8, 8, 8},       {20, 0, 12, 12, 0, 12},
  };
  for (const Case& c : cases) {
    FieldDescriptor d = Field(c.type, c.sub, c.size);
    EXPECT_EQ(d.PhysicalSize, c.stored) << int(c.type);
    EXPECT_EQ(GetTypeValueSize(c.type, c.sub), c.value) << int(c.type);
    EXPECT_EQ(GetKeyFieldSize(d), c.key) << int(c.type);
  }
  FieldDescriptor bcd = Field(8);
  // Decimals is set after Field has run, so the physical decimals need a call of their own.
  bcd.Decimals = 4;
  SetPhysicalFieldDecimals(bcd);
  EXPECT_EQ(bcd.PhysicalDecimals, 4);
}

TEST(FieldValueHelpers, ValueTexts) {
  // Empty text is accepted for these types, including the blob type, which refuses the non-empty
  // text tried next.
  for (uint8_t type : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18, 40})
    EXPECT_TRUE(IsValidFieldValueText("", type)) << int(type);
  EXPECT_FALSE(IsValidFieldValueText("x", kTypeBlob));
  EXPECT_TRUE(IsValidFieldValueText("current_timestamp", kTypeTimestamp));
  // A date keyword suits a timestamp as well as a date, but not a time. The keywords are matched
  // whatever their case.
  EXPECT_TRUE(IsValidFieldValueText("Current_Date", kTypeTimestamp));
  EXPECT_TRUE(IsValidFieldValueText("CURRENT_DATE", kTypeDate));
  EXPECT_FALSE(IsValidFieldValueText("CURRENT_DATE", kTypeTime));
  EXPECT_TRUE(IsValidFieldValueText("current_time", kTypeTime));
  // 2024 is a leap year and 2023 is not, so the day is checked against the calendar and not just
  // against a limit of 31.
  EXPECT_TRUE(IsValidFieldValueText("2024-02-29", kTypeDate));
  EXPECT_FALSE(IsValidFieldValueText("2023-02-29", kTypeDate));
  EXPECT_TRUE(IsValidFieldValueText("anything", kTypeString));
  EXPECT_TRUE(IsValidFieldValueText("123", kTypeInteger));
  EXPECT_FALSE(IsValidFieldValueText("12x", kTypeInteger));
  // Too large for 16 bits. The next line tries 65535, the highest unsigned 16-bit value, which
  // must still pass for a word.
  EXPECT_FALSE(IsValidFieldValueText("70000", kTypeSmallInt));
  EXPECT_TRUE(IsValidFieldValueText("65535", kTypeWord));
  EXPECT_TRUE(IsValidFieldValueText("1.5", kTypeFloat));
}

TEST(FieldValueHelpers, CaseInsensitiveKeyUpperCasesTheCallersValue) {
  FieldDescriptor d = Field(kTypeString, 0, 10);
  // The literal is split after \xDF because a hex escape takes in as many hex digits as follow,
  // and the letter e is one. The array holds the field's 10 characters and a terminator.
  char value[11] = "Stra\xDF" "e\xE0";  // Windows-1252 text
  uint8_t key[16];
  // A marker in every byte, so that writes outside the encoded text show up below.
  std::memset(key, 0xEE, sizeof key);
  EncodeKeyField(d, reinterpret_cast<uint8_t*>(value), key, true, 0);
  // The capitals are written back into the caller's buffer, not just into the key. Callers that
  // need the original text must keep a copy.
  EXPECT_STREQ(value, "STRA\xDF" "E\xC0");  // sharp s has no capital
  EXPECT_EQ(key[0], 0xEE);  // the caller's byte
  EXPECT_EQ(std::memcmp(key + 1, value, std::strlen(value) + 1), 0);
  // The text is 7 bytes, so it fills key[1] to key[7], its terminator is key[8], and key[9] must
  // still hold the marker.
  EXPECT_EQ(key[1 + std::strlen(value) + 1], 0xEE);  // nothing past the terminator
}

TEST(FieldValueHelpers, NumberKeysAreBigEndianWithTheSignInverted) {
  FieldDescriptor d = Field(kTypeInteger);
  int32_t v = 1;
  uint8_t key[5] = {};
  EncodeKeyField(d, reinterpret_cast<uint8_t*>(&v), key, false, 0);
  // The number 1 is 00 00 00 01 with the high byte first; inverting the sign bit makes it 80 00 00
  // 01. By the same rule -1 becomes 7F FF FF FF, so a plain byte comparison puts negative numbers
  // before positive ones.
  EXPECT_EQ(key[1], 0x80);
  EXPECT_EQ(key[4], 0x01);
  FieldDescriptor w = Field(kTypeWord);
  uint16_t u = 0x1234;
  EncodeKeyField(w, reinterpret_cast<uint8_t*>(&u), key, false, 0);
  // A word has no sign, so its top bit is left alone and 0x1234 becomes 12 34.
  EXPECT_EQ(key[1], 0x12);
  EXPECT_EQ(key[2], 0x34);
}

// ---- Ordering helpers ----

TEST(OrderingHelpers, ReturnMinusOneZeroOrOne) {
  EXPECT_EQ(CompareFileObjectName("  /data/ORDERS.dat ", "/data/orders.DAT"), 0);
  // The leading space must be ignored: if it counted, it would sort before the letter A and the
  // result would be 1.
  EXPECT_EQ(CompareTableName("Alpha", " beta"), -1);
  // Under locale 0 the bytes decide, and 'a' (97) comes after 'B' (66). The next line has the same
  // characters under 0x0409, where the letter counts before its case and the result turns round.
  EXPECT_EQ(CompareSortEntries({0, 'a'}, {0, 'B'}), 1);
  EXPECT_EQ(CompareSortEntries({0x0409, 'a'}, {0x0409, 'B'}), -1);
}

}  // namespace
}  // namespace vizara
