/*
 * Runs TConfiguration against real files in a temporary directory: defaults, saving and loading,
 * the backup, access checks, events and password handling. Make builds a configuration on the
 * fixture's file name with its messages caught in log, and Loaded also reads the file. A
 * successful change writes the file at once, so the tests seldom call SaveToFile; they change one
 * object, end it and load the file with a second. Ending the first matters, since it holds the
 * file and a second load would fail with VIZARA_TABLEOPEN.
 */
#include "server/config/server_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "server/config/config_file.h"
#include "tests/server/config/config_test_support.h"
#include "platform/strings.h"
#include "platform/system.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

struct LogEntry {
  TConfigLogKind Kind;
  uint8_t Category;
  std::string Message;
};

std::vector<uint8_t> ReadBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  // The stream iterators take raw bytes, with no skipping of white space. A file that cannot be
  // opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

unsigned ModeOf(const std::string& name) {
  struct stat st{};
  // A failed stat is reported as a test failure but does not stop the caller; the mode is then 0
  // from the zeroed struct.
  EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
  return st.st_mode & 0777;
}

// Shares one engine, file name and log among the configurations of a test. The configurations
// refer to the engine and their log handlers to the fixture, so both have to outlive them.
class ConfigurationTest : public ::testing::Test {
 protected:
  // The handler goes in first, so messages from the later calls are caught too. The password is
  // set before any load, because the file's key comes from it.
  std::unique_ptr<TConfiguration> Make(std::string_view password = "quarrybloom") {
    auto config = std::make_unique<TConfiguration>(*engine);
    config->SetLogHandler([this](TConfigLogKind kind, uint8_t category, const std::string& text) {
      log.push_back({kind, category, text});
    });
    config->SetFileName(fileName);
    config->SetPassword(password);
    return config;
  }
  std::unique_ptr<TConfiguration> Loaded(std::string_view password = "quarrybloom") {
    auto config = Make(password);
    config->LoadFromFile();
    return config;
  }
  // Matches part of the message, so a test can name a word like "backup", but insists on category
  // 14 and kind Error.
  bool Logged(std::string_view text) const {
    for (const auto& entry : log) {
      if (entry.Message.find(text) != std::string::npos && entry.Category == 14 &&
          entry.Kind == TConfigLogKind::Error) {
        return true;
      }
    }
    return false;
  }
  // Fills a loaded configuration through its operations with the sample's contents.
  static void Fill(TConfiguration& config, const TConfigurationData& d) {
    TConfigSettings settings = d.Settings;
    config.ModifySettings(settings);
    for (const auto& [name, user] : d.Users) {
      // An ASSERT that fails here leaves Fill but not the calling test. The title is not passed,
      // as AddUser has no argument for it.
      ASSERT_TRUE(config.AddUser(name, user.Password, user.Description, user.Administrator,
                                 user.MaxConnections));
    }
    for (const auto& [name, database] : d.Databases) {
      bool invalid = true;
      // The empty directory keeps the sample's path from being created on the test machine.
      ASSERT_TRUE(config.AddDatabase(name, database.Description, "", invalid));
      for (const auto& [pattern, rights] : database.Users) {
        ASSERT_TRUE(config.AddDatabaseUser(name, pattern, rights));
      }
    }
    for (const auto& [name, procedure] : d.Procedures) {
      ASSERT_TRUE(config.AddProcedure(name, procedure.Description));
      for (const auto& [pattern, rights] : procedure.Users) {
        ASSERT_TRUE(config.AddProcedureUser(name, pattern, rights));
      }
    }
    for (const auto& [name, event] : d.Events) {
      ASSERT_TRUE(config.AddEvent(name, event.Description, event.Schedule));
    }
  }

  TStandaloneEngine engine;
  test::TempDir dir;
  // Initialised from dir, which therefore has to be declared above it.
  std::string fileName = dir.file("server.scf");
  std::string backupName = dir.file("server.scb");
  std::vector<LogEntry> log;
};

TEST_F(ConfigurationTest, NoFileGivesTheDefaultsAndWritesNothing) {
  auto config = Loaded();
  const TConfigurationData data = config->GetData();
  EXPECT_EQ(data.Settings.AuthorizedAddresses, std::vector<std::string>{"*"});
  EXPECT_TRUE(data.Settings.BlockedAddresses.empty());
  ASSERT_EQ(data.Users.size(), 1u);
  const TConfigUser& admin = data.Users.at("Admin");
  EXPECT_EQ(admin.Password, "KTPlume");
  EXPECT_EQ(admin.Title, "Server Administrator");
  EXPECT_TRUE(admin.Administrator);
  EXPECT_EQ(admin.MaxConnections, 100);
  EXPECT_EQ(data.Settings.ConnectionTimeout, 300);
  EXPECT_EQ(data.Settings.DeadSessionExpiry, 43200);
  // Defaults do not count as a change, which is why the SaveToFile below leaves no file.
  EXPECT_FALSE(config->IsModified());
  config->SaveToFile();
  EXPECT_FALSE(std::filesystem::exists(fileName));
  EXPECT_TRUE(log.empty());
}

TEST_F(ConfigurationTest, RoundTripsEveryFieldInA0600File) {
  const TConfigurationData sample = test::SampleData();
  {
    auto config = Loaded();
    // The sample has no Admin, and the default one would be saved along with it.
    ASSERT_TRUE(config->DeleteUser("Admin"));
    Fill(*config, sample);
    // The run starts at noon of day 46050, as the .5 says, and EventCompleted turns that into the
    // recorded last run.
    ASSERT_TRUE(config->SetEventRunning("Tidy", true, 46050.5));
    ASSERT_TRUE(config->EventCompleted("TIDY"));
  }
  EXPECT_EQ(ModeOf(fileName), 0600u);
  EXPECT_EQ(ModeOf(backupName), 0600u);
  auto config = Loaded();
  TConfigurationData expected = sample;
  expected.Databases.at("Sales").Directory.clear();  // added with an empty directory
  expected.Users.at("bob").Title.clear();            // titles come only from defaults and files
  expected.Users.at("Root").Title.clear();
  // A weekly run records the start of its window: 06:00 of that day.
  expected.Events.at("Tidy").LastRun = config->GetData().Events.at("Tidy").LastRun;
  // The assignment above makes the full comparison below agree on this field, so its value is
  // checked here.
  EXPECT_DOUBLE_EQ(expected.Events.at("Tidy").LastRun, 46050.25);
  EXPECT_EQ(config->GetData(), expected);
  EXPECT_FALSE(config->IsModified());
  EXPECT_TRUE(log.empty());
}

TEST_F(ConfigurationTest, AddressTable) {
  auto config = Loaded();
  TConfigSettings settings;
  config->GetSettings(settings);
  settings.AuthorizedAddresses = {"192.168.*"};
  settings.BlockedAddresses = {"192.168.1.5"};
  config->ModifySettings(settings);
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.5", false},        {"192.168.1.6", true},
      {"10.0.0.1", false},           {"::ffff:192.168.1.5", false},
      {"::FFFF:192.168.1.6", true},  {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
  };
  for (const auto& [address, allowed] : cases) {
    EXPECT_EQ(config->IsAddressAllowed(address), allowed) << address;
  }
  settings.AuthorizedAddresses.clear();
  settings.BlockedAddresses.clear();
  config->ModifySettings(settings);
  // An empty authorized list admits nobody, the loopback address included.
  EXPECT_FALSE(config->IsAddressAllowed("127.0.0.1"));
  EXPECT_FALSE(config->IsAddressAllowed(""));
}

TEST_F(ConfigurationTest, RightsComeFromTheFirstMatchingPatternInNameOrder) {
  auto config = Loaded();
  bool invalid = false;
  ASSERT_TRUE(config->AddDatabase("Sales", "", "", invalid));
  ASSERT_TRUE(config->AddDatabase("Secret", "", "", invalid));
  ASSERT_TRUE(config->AddDatabaseUser("Sales", "bob", AllRights));
  ASSERT_TRUE(config->AddDatabaseUser("Sales", "*", 1));
  ASSERT_TRUE(config->AddDatabaseUser("Secret", "carol", 1 | 2));
  // BOB is the same key as bob, so this adds nothing.
  ASSERT_FALSE(config->AddDatabaseUser("Sales", "BOB", 4));
  ASSERT_TRUE(config->AddUser("bob", "x", "", false, 5));
  // "*" sorts before "bob" and matches first, so bob gets 1 and his own AllRights entry is not
  // reached, though it was added earlier.
  EXPECT_EQ(config->GetDatabaseRights("bob", "Sales"), 1u);
  EXPECT_EQ(config->GetDatabaseRights("alice", "sales"), 1u);
  EXPECT_EQ(config->GetDatabaseRights("bob", "Secret"), 0u);
  // Patterns match the name given: carol gets 1 | 2 = 3 without having a user account.
  EXPECT_EQ(config->GetDatabaseRights("Carol", "Secret"), 3u);
  EXPECT_EQ(config->GetDatabaseRights("bob", "Nowhere"), 0u);
  // An administrator gets 2047, eleven bits set, even for a database that does not exist.
  EXPECT_EQ(config->GetDatabaseRights("admin", "Nowhere"), 2047u);
  std::vector<std::string> names;
  // True leaves out databases the user has no rights to; false lists them as well.
  config->GetDatabaseNames("bob", true, names);
  EXPECT_EQ(names, std::vector<std::string>{"Sales"});
  names.clear();
  config->GetDatabaseNames("bob", false, names);
  EXPECT_EQ(names, (std::vector<std::string>{"Sales", "Secret"}));
  std::string path;
  EXPECT_FALSE(config->GetDatabasePath("bob", "Secret", path));
  EXPECT_TRUE(config->GetDatabasePath("Admin", "Secret", path));

  ASSERT_TRUE(config->AddProcedure("Totals", ""));
  ASSERT_TRUE(config->AddProcedureUser("Totals", "b*", 1));
  EXPECT_TRUE(config->CanExecuteProcedure("bob", "TOTALS"));
  EXPECT_FALSE(config->CanExecuteProcedure("carol", "Totals"));
  EXPECT_TRUE(config->CanExecuteProcedure("Admin", "Totals"));
  // Unlike GetDatabaseRights, this needs the item to exist even for an administrator.
  EXPECT_FALSE(config->CanExecuteProcedure("Admin", "Missing"));
}

TEST_F(ConfigurationTest, LoginsAndUserConnections) {
  auto config = Loaded();
  // Names ignore letter case, while passwords are compared exactly, down to a trailing space.
  EXPECT_TRUE(config->CheckLogin("ADMIN", "KTPlume"));
  EXPECT_FALSE(config->CheckLogin("Admin", "ktplume"));
  EXPECT_FALSE(config->CheckLogin("Admin", "KTPlume "));
  EXPECT_FALSE(config->CheckLogin("nobody", ""));
  EXPECT_TRUE(config->IsAdministrator("admin"));
  EXPECT_FALSE(config->IsAdministrator("nobody"));

  ASSERT_TRUE(config->AddUser("two", "p", "", false, 2));
  ASSERT_TRUE(config->AddUser("none", "p", "", false, 0));
  // With a limit of 2 the count goes 1, 2, refusal, back to 1 on release, and 2 again.
  EXPECT_TRUE(config->AcquireUserConnection("two"));
  EXPECT_TRUE(config->AcquireUserConnection("TWO"));
  EXPECT_FALSE(config->AcquireUserConnection("two"));
  config->ReleaseUserConnection("two");
  EXPECT_TRUE(config->AcquireUserConnection("two"));
  EXPECT_FALSE(config->AcquireUserConnection("none"));
  EXPECT_FALSE(config->AcquireUserConnection("nobody"));
  config->ReleaseUserConnection("none");  // never below 0
  // A count of -1 would lie under the limit of 0 and let this call through.
  EXPECT_FALSE(config->AcquireUserConnection("none"));
}

TEST_F(ConfigurationTest, ChangesReportMissingAndExistingItems) {
  auto config = Loaded();
  bool invalid = true;
  EXPECT_FALSE(config->AddUser("admin", "x", "", false, 1));
  EXPECT_FALSE(config->ModifyUser("nobody", "x", "", false, 1));
  EXPECT_FALSE(config->DeleteUser("nobody"));
  // The flag starts out true, so the check after this call shows that it is cleared: it marks a
  // bad directory, and a missing database is not one.
  EXPECT_FALSE(config->ModifyDatabase("nodb", "", "", invalid));
  EXPECT_FALSE(invalid);
  EXPECT_FALSE(config->AddDatabaseUser("nodb", "*", 1));
  EXPECT_FALSE(config->DeleteProcedureUser("noproc", "*"));
  EXPECT_FALSE(config->ModifyEvent("noevent", "", {}));
  EXPECT_FALSE(config->SetEventRunning("noevent", true, 0));
  EXPECT_FALSE(config->EventCompleted("noevent"));
  // Refused changes neither mark the configuration as modified nor cause a save.
  EXPECT_FALSE(config->IsModified());
  EXPECT_FALSE(std::filesystem::exists(fileName));
}

TEST_F(ConfigurationTest, DatabaseDirectories) {
  auto config = Loaded();
  bool invalid = true;
  ASSERT_TRUE(config->AddDatabase("Mem", "", "", invalid));
  EXPECT_FALSE(invalid);
  const std::string made = dir.str() + "a/b/c";
  ASSERT_TRUE(config->AddDatabase("Deep", "d", made, invalid));
  EXPECT_TRUE(std::filesystem::is_directory(made));
  std::string description, directory;
  ASSERT_TRUE(config->GetDatabase("deep", description, directory));
  // GetDatabase returns the stored, normalised form, GetDatabasePath the form the file system
  // takes.
  EXPECT_EQ(directory, NormalizePathDelimiters(made));
  std::string path;
  ASSERT_TRUE(config->GetDatabasePath("Admin", "Deep", path));
  EXPECT_EQ(path, made);
  // Under a plain file no directory can be made.
  WriteBytes(dir.file("plain"), {1});
  EXPECT_FALSE(config->AddDatabase("Bad", "", dir.file("plain") + "/sub", invalid));
  EXPECT_TRUE(invalid);
  // A refused directory leaves no half-added database behind.
  EXPECT_FALSE(config->GetDatabase("Bad", description, directory));
  EXPECT_FALSE(config->ModifyDatabase("Deep", "", dir.file("plain") + "/sub", invalid));
  EXPECT_TRUE(invalid);
}

TEST_F(ConfigurationTest, EventsKeepTheirLastRunThroughModify) {
  auto config = Loaded();
  TEventSchedule schedule = test::SampleSchedule();
  ASSERT_TRUE(config->AddEvent("Tidy", "first", schedule));
  ASSERT_TRUE(config->SetEventRunning("Tidy", true, 46050.5));
  TConfigEventInfo info;
  ASSERT_TRUE(config->GetEvent("tidy", info));
  EXPECT_TRUE(info.Running);
  EXPECT_EQ(info.LastRun, 0);
  // EventCompleted takes no time, so it depends on the start given to SetEventRunning before it:
  // day 46050 plus the start time 0.25.
  ASSERT_TRUE(config->EventCompleted("Tidy"));
  ASSERT_TRUE(config->SetEventRunning("Tidy", false, 0));
  schedule.Interval = 9;
  ASSERT_TRUE(config->ModifyEvent("Tidy", "second", schedule));
  ASSERT_TRUE(config->GetEvent("Tidy", info));
  EXPECT_EQ(info.Name, "Tidy");
  EXPECT_EQ(info.Description, "second");
  EXPECT_EQ(info.Schedule.Interval, 9);
  EXPECT_DOUBLE_EQ(info.LastRun, 46050.25);
  EXPECT_FALSE(info.Running);
}

TEST_F(ConfigurationTest, DueEventsSkipRunningOnes) {
  auto config = Loaded();
  TEventSchedule once;
  // The far end date and an end time of 0.999 put noon of day 46000 inside the window of both
  // events, so the running state alone separates them.
  once.EndDate = 100000;
  once.EndTime = 0.999;
  ASSERT_TRUE(config->AddEvent("a", "", once));
  ASSERT_TRUE(config->AddEvent("b", "", once));
  ASSERT_TRUE(config->SetEventRunning("a", true, 46000.5));
  std::vector<std::string> due;
  config->GetDueEvents(46000.5, due);
  EXPECT_EQ(due, std::vector<std::string>{"b"});
}

TEST_F(ConfigurationTest, AnotherPasswordGivesTheDefaultsAndTheLogEntry) {
  {
    auto config = Loaded("Secret");
    ASSERT_TRUE(config->AddUser("bob", "x", "", false, 1));
  }
  // Letter case counts in the configuration password.
  auto config = Loaded("secret");
  EXPECT_TRUE(Logged(kConfigCorruptMessage));
  const TConfigurationData data = config->GetData();
  EXPECT_EQ(data.Users.count("bob"), 0u);
  EXPECT_EQ(data.Users.count("Admin"), 1u);
  // Falling back to the defaults is not a change, so a SaveToFile now would leave the file as it
  // is.
  EXPECT_FALSE(config->IsModified());
}

TEST_F(ConfigurationTest, APartlyReadFileKeepsItsAddressesAndGetsTheDefaults) {
  TConfigurationData data;
  data.Settings.AuthorizedAddresses = {"10.*"};
  std::vector<uint8_t> body = WriteConfigurationBody(data);
  // Of the 20 bytes kept, 12 are the authorized list (count 4, length 4, text 4) and 4 the blocked
  // count. The last 4 hold DenyLogins, MaxConnections and the first half of ConnectionTimeout,
  // where reading fails.
  body.resize(13 + 4 + 3);  // the two address lists and a part of the settings
  // The cut body is compressed and enciphered whole, so the failure comes from reading the fields
  // and not from the cipher.
  WriteBytes(fileName, test::FileImage(*engine, 42500, body));
  auto config = Loaded();
  EXPECT_TRUE(Logged(kConfigCorruptMessage));
  // The defaults are added behind what was read, hence both entries.
  EXPECT_EQ(config->GetData().Settings.AuthorizedAddresses,
            (std::vector<std::string>{"10.*", "*"}));
}

TEST_F(ConfigurationTest, AFileOfVersion40400IsWrittenBackInTheCurrentLayout) {
  test::Bytes b;
  b.U32(1).Text("*").U32(0).U8(0).U16(5).U16(120).U16(30).U16(100).U16(8).Text("/tmp/x");
  // Version 40400 has no connection limit for users, so ann gets 100 below.
  b.U32(1).Text("ann").Text("").Text("pw").Text("").U8(1);
  b.U32(0).U32(0);  // no databases; no procedure section; no events
  WriteBytes(fileName, test::FileImage(*engine, 40400, b.Data));
  {
    auto config = Loaded();
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(config->CheckLogin("ann", "pw"));
    TConfigUserInfo ann;
    ASSERT_TRUE(config->GetUser("ann", ann));
    EXPECT_EQ(ann.MaxConnections, 100);
    // This first change writes the file. The procedure could not be kept in the old layout, which
    // has no section for it.
    ASSERT_TRUE(config->AddProcedure("p", "d"));
  }
  const std::vector<uint8_t> image = ReadBytes(fileName);
  ASSERT_GE(image.size(), 8u);
  EXPECT_EQ(GetI64(image.data()), 42500);
  // The backup is the old file with its old version, not a converted copy.
  EXPECT_EQ(GetI64(ReadBytes(backupName).data()), 40400);
  auto config = Loaded();
  std::vector<std::string> names;
  config->GetProcedureNames("ann", false, names);
  EXPECT_EQ(names, std::vector<std::string>{"p"});
}

TEST_F(ConfigurationTest, AnUnreadableOlderLayoutIsAStartFailure) {
  std::vector<uint8_t> image(40, 0);
  PutI64(image.data(), 39999);
  WriteBytes(fileName, image);
  auto config = Make();
  try {
    // A version too old to read is thrown to the caller, where a damaged file would be answered
    // with the defaults.
    config->LoadFromFile();
    FAIL() << "loaded";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_OLDVERSION);
    EXPECT_NE(std::string(error.what()).find("server.scf"), std::string::npos);
  }
  EXPECT_TRUE(Logged("older format"));
}

TEST_F(ConfigurationTest, ADamagedFileFallsBackToTheBackup) {
  {
    auto config = Loaded();
    ASSERT_TRUE(config->AddUser("first", "1", "", false, 1));
    ASSERT_TRUE(config->AddUser("second", "2", "", false, 1));
  }
  // The backup holds the file before the last save: with "first" only.
  std::vector<uint8_t> damaged = ReadBytes(fileName);
  damaged.resize(damaged.size() - 3);
  WriteBytes(fileName, damaged);
  {
    auto config = Loaded();
    EXPECT_TRUE(Logged("backup"));
    EXPECT_TRUE(config->CheckLogin("first", "1"));
    EXPECT_FALSE(config->CheckLogin("second", "2"));
    // The next save keeps the good backup rather than the damaged file.
    ASSERT_TRUE(config->AddUser("third", "3", "", false, 1));
  }
  EXPECT_EQ(ReadBytes(backupName).size() > 8, true);
  log.clear();
  auto config = Loaded();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(config->CheckLogin("third", "3"));
  // Both damaged: the defaults.
  WriteBytes(fileName, {1, 2, 3});
  WriteBytes(backupName, {1, 2, 3});
  // The assignment below runs Loaded before it ends the old object, so the file is released here
  // first.
  config.reset();
  config = Loaded();
  EXPECT_TRUE(Logged(kConfigCorruptMessage));
  EXPECT_TRUE(config->CheckLogin("Admin", "KTPlume"));
}

TEST_F(ConfigurationTest, TheBackupHoldsTheFileBeforeTheLatestSave) {
  auto config = Loaded();
  ASSERT_TRUE(config->AddUser("a", "1", "", false, 1));
  const std::vector<uint8_t> first = ReadBytes(fileName);
  ASSERT_TRUE(config->AddUser("b", "1", "", false, 1));
  EXPECT_EQ(ReadBytes(backupName), first);
  EXPECT_FALSE(std::filesystem::exists(fileName + ".tmp"));
}

TEST_F(ConfigurationTest, AFailedSaveIsLoggedAndTheChangeKept) {
  // Make reads this member, so it has to change first. The directory does not exist: loading gives
  // the defaults and saving fails.
  fileName = dir.file("missing/server.scf");
  auto config = Loaded();
  ASSERT_TRUE(config->AddUser("bob", "x", "", false, 1));
  EXPECT_TRUE(Logged(kConfigSaveFailedMessage));
  EXPECT_TRUE(config->CheckLogin("bob", "x"));
  // The change stays marked as unsaved, so a later SaveToFile can still try to write it.
  EXPECT_TRUE(config->IsModified());
}

TEST_F(ConfigurationTest, AFileHeldElsewhereIsAStartFailure) {
  auto first = Loaded();
  // The file has to exist for the hold to show, and this change writes it.
  ASSERT_TRUE(first->AddUser("bob", "x", "", false, 1));
  auto second = Make();
  try {
    second->LoadFromFile();
    FAIL() << "loaded";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_TABLEOPEN);
  }
  first.reset();
  second->LoadFromFile();
  EXPECT_TRUE(second->CheckLogin("bob", "x"));
}

TEST_F(ConfigurationTest, PasswordsInForceAndChanges) {
  auto config = Loaded();
  EXPECT_EQ(config->DefaultPasswordsInForce(),
            (std::vector<std::string>{"configuration password", "Admin"}));
  std::vector<std::string> changed;
  config->SetPasswordChangeHandler([&](const std::string& name) { changed.push_back(name); });
  // An unchanged password does not call the handler, a change of letter case does. The handler
  // gets the stored name Admin, not the spelling passed in.
  ASSERT_TRUE(config->ModifyUser("admin", "KTPlume", "same password", true, 100));
  ASSERT_TRUE(config->ModifyUser("admin", "ktplume", "case only", true, 100));
  ASSERT_TRUE(config->SetUserPassword("ADMIN", "Better1"));
  EXPECT_FALSE(config->SetUserPassword("nobody", "x"));
  EXPECT_EQ(changed, (std::vector<std::string>{"Admin", "Admin"}));
  EXPECT_TRUE(config->CheckLogin("admin", "Better1"));
  config->SetPassword("Own password");
  EXPECT_TRUE(config->DefaultPasswordsInForce().empty());
}

TEST_F(ConfigurationTest, SettingsAndTheConnectionTimeoutFloor) {
  auto config = Loaded();
  TConfigSettings settings;
  config->GetSettings(settings);
  settings.ConnectionTimeout = 30;
  settings.MaxDeadSessions = 2;
  settings.DenyLogins = true;
  // Cut to 255, the longest text that the file's reader accepts.
  settings.TempDirectory = std::string(300, 'x');
  config->ModifySettings(settings);
  // 30 is raised to the floor of 60; 61 below stays as it is.
  EXPECT_EQ(config->GetConnectionTimeout(), 60);
  EXPECT_EQ(config->GetMaxDeadSessions(), 2);
  EXPECT_TRUE(config->GetDenyLogins());
  EXPECT_EQ(config->GetTempDirectory().size(), 255u);
  settings.ConnectionTimeout = 61;
  config->ModifySettings(settings);
  EXPECT_EQ(config->GetConnectionTimeout(), 61);
}

TEST_F(ConfigurationTest, TheTemporaryDirectoryIsPrivate) {
  auto config = Loaded();
  TConfigSettings settings;
  config->GetSettings(settings);
  settings.TempDirectory = dir.str() + "tmp/inner";
  config->ModifySettings(settings);
  config->CheckTempDirectory();
  EXPECT_EQ(config->GetTempDirectory(), dir.str() + "tmp/inner");
  EXPECT_EQ(ModeOf(dir.str() + "tmp/inner"), 0700u);

  std::filesystem::create_directory(dir.str() + "open");
  std::filesystem::permissions(dir.str() + "open", std::filesystem::perms::all);
  settings.TempDirectory = dir.str() + "open";
  config->ModifySettings(settings);
  // An existing directory open to all is narrowed to 0700 and not refused.
  config->CheckTempDirectory();
  EXPECT_EQ(ModeOf(dir.str() + "open"), 0700u);

  WriteBytes(dir.file("plain"), {1});
  settings.TempDirectory = dir.file("plain");
  config->ModifySettings(settings);
  config->CheckTempDirectory();
  // A plain file cannot serve, so the setting falls back to the system's temporary directory.
  EXPECT_EQ(config->GetTempDirectory(), vizara::GetTempDirectory());
}

TEST_F(ConfigurationTest, TheBackupNameReplacesTheExtension) {
  TConfiguration config(*engine);
  const std::pair<const char*, const char*> cases[] = {
      {"/x/dbsrvr.scf", "/x/dbsrvr.scb"},
      {"/x/dbsrvr.SCF", "/x/dbsrvr.scb"},
      {"/x/dbsrvr", "/x/dbsrvr.scb"},
  };
  // The extension is replaced whatever its letter case, and a name without one gets .scb appended.
  // No load is needed, as SetFileName alone decides the name.
  for (const auto& [name, backup] : cases) {
    config.SetFileName(name);
    EXPECT_EQ(config.GetBackupFileName(), backup);
  }
}

}  // namespace
}  // namespace vizara
