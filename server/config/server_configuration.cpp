/*
 * Holds the server's configuration in memory, answers login and rights questions from it, and
 * keeps it in an encrypted file with a backup. LoadFromFile fills Data from the file, else from
 * the backup, else from defaults, and keeps the file open afterwards. An edit made by a request
 * changes Data under Lock, then goes through SetModifiedAndSave, which rewrites the whole file at
 * once. Helpers without a guard of their own rely on the caller's, and guarded methods call one
 * another, so Lock must be re-entrant. The file name and password have to be set before loading,
 * because the cipher derives from the password.
 */
#include "server/config/server_configuration.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"
#include "server/config/config_file.h"
#include "server/config/config_file_store.h"

namespace vizara {

namespace {

using Guard = std::lock_guard<TCriticalSection>;

// Byte for byte, in time that depends on the lengths only, not on where they differ.
bool SamePassword(std::string_view a, std::string_view b) {
  const std::size_t length = std::max(a.size(), b.size());
  // Unequal lengths count as a difference from the start. Without this, "ab" and "ab" followed by
  // a zero byte would compare equal, since the shorter text is padded with zeros below.
  uint32_t difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const uint8_t x = i < a.size() ? uint8_t(a[i]) : 0;
    const uint8_t y = i < b.size() ? uint8_t(b[i]) : 0;
    // Differences are gathered with OR and there is no early exit, so a mismatch in the first byte
    // takes as many rounds as one in the last.
    difference |= uint32_t(x ^ y);
  }
  return difference == 0;
}

// The operating system's form of an engine directory, made absolute.
std::filesystem::path ExpandDirectory(std::string_view directory) {
  std::string text(directory);
  // Engine paths use the engine's delimiter, which the standard library would not split on here.
  // With the current directory /srv, "data\sales" becomes /srv/data/sales.
  std::replace(text.begin(), text.end(), kPathDelim, '/');
  std::error_code error;
  // An empty text stands for the current directory.
  std::filesystem::path path = text.empty() ? std::filesystem::current_path(error)
                                            : std::filesystem::absolute(text, error);
  // When no absolute form can be had, the text is returned with only its delimiters changed, so
  // callers get a path in either case.
  if (error) return std::filesystem::path(text);
  // Removes "." and ".." by text alone; symbolic links are not resolved.
  return path.lexically_normal();
}

// An empty directory, an existing one, or one made now with its missing parents.
bool DirectoryUsable(std::string_view directory) {
  // Empty is accepted without touching the disk; ExpandDirectory later turns it into the current
  // directory.
  if (directory.empty()) return true;
  const std::filesystem::path path = ExpandDirectory(directory);
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return true;
  std::filesystem::create_directories(path, error);
  // The second test confirms that the path is now a directory, whatever create_directories
  // reported.
  return !error && std::filesystem::is_directory(path, error);
}

// A directory only this process's user can enter: an existing real directory whose
// group and other bits are cleared when set, or a new one made 0700.
bool MakePrivateDirectory(const std::string& directory) {
  if (directory.empty()) return false;
  const std::filesystem::path path = ExpandDirectory(directory);
  std::error_code error;
  // symlink_status does not follow a link in the last path element, so a link to a directory is
  // reported as a link and refused below.
  const auto status = std::filesystem::symlink_status(path, error);
  if (!error && std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) return false;
    // With mode 0755 the group and other bits are set, so control goes on to the permissions call;
    // with 0700 nothing needs changing.
    if ((status.permissions() & (std::filesystem::perms::group_all |
                                 std::filesystem::perms::others_all)) ==
        std::filesystem::perms::none) {
      return true;
    }
  } else {
    std::filesystem::create_directories(path, error);
    if (error) return false;
  }
  // Reached for a new directory and for an existing one that is too open. Only the last path
  // element is changed; parents made on the way keep their default modes. A refusal by the system
  // gives false.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  return !error;
}

std::vector<std::string> CutShortAll(const std::vector<std::string>& texts) {
  std::vector<std::string> cut;
  cut.reserve(texts.size());
  for (const auto& text : texts) cut.push_back(CutShort(text));
  return cut;
}

template <typename Map>
void AppendNames(const Map& map, std::vector<std::string>& list) {
  // Appends in the map's name order and does not clear the list, so earlier entries stay.
  for (const auto& entry : map) list.push_back(entry.first);
}

template <typename Map>
auto* Find(Map& map, std::string_view name) {
  // The map's comparison is transparent, so a string_view is looked up without building a string,
  // and letter case is ignored. The returned pointer is into the map and dies when the entry is
  // erased, so it must be used only while the lock is held.
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Starts with the default password, so a cipher exists before SetPassword is called. The digest is
// computed first because it is the cipher's key. Users and address patterns are left to
// LoadFromFile.
TConfiguration::TConfiguration(TDataEngine& engine) : Engine(engine) {
  Password = std::string(kDefaultConfigPassword);
  MD5DigestString(Password, PasswordDigest);
  Cipher = Engine.CryptoInit(PasswordDigest.data(), int32_t(PasswordDigest.size()));
  // The qualified name picks the platform function; unqualified, it would be the member function
  // of the same name.
  Data.Settings.TempDirectory = CutShort(vizara::GetTempDirectory());
}

// Closes the held file but saves nothing; changes are written when they are made.
TConfiguration::~TConfiguration() {
  Guard guard(Lock);
  if (FileHandle != kInvalidFileHandle) CloseEngineFile(FileHandle);
}

void TConfiguration::SetLogHandler(TConfigLogHandler handler) {
  Guard guard(Lock);
  // The handler is later called with Lock held, so it must not wait for another thread that needs
  // this object.
  OnLog = std::move(handler);
}

void TConfiguration::SetPasswordChangeHandler(TPasswordChangeHandler handler) {
  Guard guard(Lock);
  OnPasswordChange = std::move(handler);
}

// ---- Life and file ----

void TConfiguration::SetFileName(std::string_view fileName) {
  Guard guard(Lock);
  // The comparison is exact, letter case included. An unchanged name keeps the open handle.
  if (fileName == FileName) return;
  // The held handle belongs to the old name. The new file is neither opened nor read until
  // LoadFromFile or a save.
  ReleaseFile();
  FileName = CutShort(fileName);
}

std::string TConfiguration::GetFileName() const {
  Guard guard(Lock);
  return FileName;
}

std::string TConfiguration::GetBackupFileName() const {
  Guard guard(Lock);
  // Derived from FileName on each call, so it follows SetFileName without further steps.
  return ReplaceFileExt(FileName, ".scf", ".scb");
}

void TConfiguration::SetPassword(std::string_view password) {
  Guard guard(Lock);
  const std::string cut = CutShort(password);
  // Compares the shortened form, since that is what is stored; an unchanged password keeps the
  // cipher.
  if (cut == Password) return;
  Password = cut;
  MD5DigestString(Password, PasswordDigest);
  // Only later loads and saves use the new cipher. The file on disk is not rewritten here, and it
  // stays readable only with the password it was saved under.
  Cipher = Engine.CryptoInit(PasswordDigest.data(), int32_t(PasswordDigest.size()));
}

void TConfiguration::ReleaseFile() {
  Guard guard(Lock);
  if (FileHandle != kInvalidFileHandle) CloseEngineFile(FileHandle);
  // Resetting the handle makes a second call harmless and keeps the destructor from closing it
  // twice.
  FileHandle = kInvalidFileHandle;
}

// Reopens the file under its current name. A failed open is not reported: FileHandle then stays
// invalid, and WriteFile reads the old contents by name instead.
void TConfiguration::HoldFile() {
  ReleaseFile();
  FileHandle = OpenEngineFile(FileName, true, true, false, false);
}

// Raises an engine error in two cases, a file in use by another process and a file of an older
// format. Other read or decode failures fall back to the backup and then to the defaults.
void TConfiguration::LoadFromFile() {
  Guard guard(Lock);
  ReleaseFile();
  FileDamaged = false;
  // No file is a normal first start: defaults apply in memory, nothing is written, and the backup
  // is not consulted.
  if (FileName.empty() || !PhysicalFileExists(FileName)) {
    SetDefaults();
    Modified = false;
    return;
  }
  FileHandle = OpenEngineFile(FileName, true, true, false, false);
  // The system error must be read right after the open, before another call can replace it. Other
  // open failures go on to the backup.
  if (FileHandle == kInvalidFileHandle && GetLastOSError() == kOSSharingViolation) {
    ErrorContext context;
    context.Table = FileName;
    Log(TConfigLogKind::Error, "Configuration file " + FileName + " is in use by another process");
    RaiseError(VIZARA_TABLEOPEN, context);
  }
  // Decoding fills a copy, so a failure halfway leaves Data as it was for the backup attempt to
  // start from.
  TConfigurationData loaded = Data;
  std::vector<uint8_t> image;
  bool ok = false;
  try {
    if (FileHandle != kInvalidFileHandle && ReadWholeEngineFile(FileHandle, image)) {
      DecodeConfigurationFile(Engine, *Cipher, image.data(), image.size(), loaded);
      ok = true;
    }
  } catch (const EVIZARAEngineError& error) {
    // An older format must not be treated as damage, or the server would start on a backup and
    // later save over a file that is merely old. The handle is released first, and the error
    // raised here leaves the function, since the handler below does not catch what this one
    // throws.
    if (error.ErrorCode == VIZARA_OLDVERSION) {
      ReleaseFile();
      Log(TConfigLogKind::Error, "Configuration file " + FileName +
                                     " is of an older format that this server cannot read");
      ErrorContext context;
      context.Table = FileName;
      RaiseError(VIZARA_OLDVERSION, context);
    }
  } catch (const std::exception&) {
  }
  if (ok) {
    Data = std::move(loaded);
  } else {
    // Tells the next WriteFile not to copy this file over the backup.
    FileDamaged = true;
    TConfigurationData backup = Data;
    if (LoadBackup(backup)) {
      // The damaged file stays in place until the next save replaces it.
      Data = std::move(backup);
      Log(TConfigLogKind::Error,
          "Configuration file corrupted or invalid, server starting using the backup "
          "configuration file");
    } else {
      // Neither file could be used: whatever was decoded before the failure is kept, and
      // SetDefaults then works on top of it.
      Data = std::move(loaded);
      Log(TConfigLogKind::Error, std::string(kConfigCorruptMessage));
      SetDefaults();
    }
  }
  Modified = false;
}

// True only when the backup was read and decoded in full. On false, data may hold a partly decoded
// configuration, so the caller passes a copy and discards it.
bool TConfiguration::LoadBackup(TConfigurationData& data) {
  std::vector<uint8_t> image;
  if (!ReadWholeFileNamed(GetBackupFileName(), image)) return false;
  try {
    DecodeConfigurationFile(Engine, *Cipher, image.data(), image.size(), data);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TConfiguration::SaveToFile() {
  Guard guard(Lock);
  if (!Modified) return;
  try {
    // A failed write is logged and not raised. The change remains in memory, and the method that
    // made it still reports success.
    WriteFile();
  } catch (const std::exception& error) {
    Log(TConfigLogKind::Error, std::string(kConfigSaveFailedMessage) + error.what());
  }
}

void TConfiguration::WriteFile() {
  // Without a file name the configuration lives in memory only.
  if (FileName.empty()) return;
  // Encoding comes before any file is touched, so a failure here leaves both the file and its
  // backup as they were.
  const std::vector<uint8_t> image = EncodeConfigurationFile(Engine, *Cipher, Data);
  // The backup keeps the file as it was before this save, unless that file is the
  // damaged one the load fell back from: the backup it fell back to stays.
  if (!FileDamaged) {
    std::vector<uint8_t> previous;
    // Reads through the held handle when there is one, otherwise by name. On a first save there is
    // no file, so read is false and no backup is made.
    const bool read = FileHandle != kInvalidFileHandle
                          ? ReadWholeEngineFile(FileHandle, previous)
                          : PhysicalFileExists(FileName) && ReadWholeFileNamed(FileName, previous);
    // The backup is replaced before the main file. If this raises, the main file has not been
    // touched.
    if (read) ReplaceFileAtomically(GetBackupFileName(), previous);
  }
  ReplaceFileAtomically(FileName, image);
  // The file now holds a good image, so the next save may back it up again.
  FileDamaged = false;
  // The old handle still refers to the replaced file; reopening makes the next backup read the
  // contents just written.
  HoldFile();
}

void TConfiguration::SetDefaults() {
  Guard guard(Lock);
  TConfigSettings& settings = Data.Settings;
  // An empty authorized list refuses everyone, so a fresh configuration needs this pattern to be
  // reachable at all.
  settings.AuthorizedAddresses.push_back("*");
  settings.DenyLogins = false;
  settings.MaxConnections = kDefaultMaxConnections;
  settings.ConnectionTimeout = kDefaultConnectionTimeout;
  settings.DeadSessionInterval = kDefaultDeadSessionInterval;
  settings.DeadSessionExpiry = kDefaultDeadSessionExpiry;
  settings.MaxDeadSessions = kDefaultMaxDeadSessions;
  settings.TempDirectory = CutShort(vizara::GetTempDirectory());
  TConfigUser admin;
  admin.Title = std::string(kDefaultAdminTitle);
  admin.Password = std::string(kDefaultAdminPassword);
  admin.Description = std::string(kDefaultAdminDescription);
  admin.Administrator = true;
  admin.MaxConnections = kDefaultUserMaxConnections;
  // emplace does not overwrite, so a user already present under this name, in any letter case,
  // keeps its password and rights.
  Data.Users.emplace(std::string(kDefaultAdminName), std::move(admin));
}

// When the configured directory cannot be made private, the system's temporary directory takes its
// place in memory. Nothing is saved by this call.
void TConfiguration::CheckTempDirectory() {
  Guard guard(Lock);
  if (!MakePrivateDirectory(Data.Settings.TempDirectory)) {
    Data.Settings.TempDirectory = CutShort(vizara::GetTempDirectory());
  }
}

bool TConfiguration::IsModified() const {
  Guard guard(Lock);
  return Modified;
}

std::vector<std::string> TConfiguration::DefaultPasswordsInForce() const {
  Guard guard(Lock);
  std::vector<std::string> inForce;
  // The configuration password is reported by a fixed label, the users by name. Passwords
  // themselves are not returned.
  if (Password == kDefaultConfigPassword) inForce.push_back("configuration password");
  for (const auto& [name, user] : Data.Users) {
    if (user.Password == kDefaultAdminPassword) inForce.push_back(name);
  }
  return inForce;
}

// The caller must hold Lock and have finished its change. Modified is set first because SaveToFile
// returns at once without it.
void TConfiguration::SetModifiedAndSave() {
  Modified = true;
  SaveToFile();
}

void TConfiguration::Log(TConfigLogKind kind, const std::string& message) const {
  // Without a handler the message is dropped.
  if (OnLog) OnLog(kind, kConfigLogCategory, message);
}

// ---- Connection and login checks ----

TConfigUser* TConfiguration::FindUser(std::string_view name) { return Find(Data.Users, name); }

// Takes no lock; the caller holds it for as long as it uses the pointer.
const TConfigUser* TConfiguration::FindUser(std::string_view name) const {
  return Find(Data.Users, name);
}

bool TConfiguration::IsAddressAllowed(std::string_view address) const {
  Guard guard(Lock);
  return AddressAllowedBy(Data.Settings, address);
}

bool TConfiguration::CheckLogin(std::string_view userName, std::string_view password) const {
  Guard guard(Lock);
  const TConfigUser* user = FindUser(userName);
  // An unknown user costs the same comparison as a known one.
  const bool same = SamePassword(user != nullptr ? user->Password : std::string_view(), password);
  return user != nullptr && same;
}

// Does not lock by itself; it is for methods that already hold the lock. An unknown user is no
// administrator.
bool TConfiguration::IsAdministratorLocked(std::string_view userName) const {
  const TConfigUser* user = FindUser(userName);
  return user != nullptr && user->Administrator;
}

bool TConfiguration::IsAdministrator(std::string_view userName) const {
  Guard guard(Lock);
  return IsAdministratorLocked(userName);
}

bool TConfiguration::AcquireUserConnection(std::string_view userName) {
  Guard guard(Lock);
  TConfigUser* user = FindUser(userName);
  // With MaxConnections 100, the count may go from 99 to 100, and the next call is refused. A
  // limit of 0 admits nobody. Test and increment share one guard, so two threads cannot both take
  // the last place.
  if (user == nullptr || uint32_t(user->Connections) + 1 > user->MaxConnections) return false;
  ++user->Connections;
  return true;
}

void TConfiguration::ReleaseUserConnection(std::string_view userName) {
  Guard guard(Lock);
  TConfigUser* user = FindUser(userName);
  // The user may have been deleted, or deleted and added again with a count of 0, while connected.
  // Testing for more than 0 keeps the unsigned count from wrapping to 65535.
  if (user != nullptr && user->Connections > 0) --user->Connections;
}

// ---- Rights and lookups ----

void TConfiguration::GetDatabaseNames(std::string_view userName, bool restricted,
                                      std::vector<std::string>& list) const {
  Guard guard(Lock);
  // An unrestricted request lists every database, as does one by an administrator. Otherwise the
  // user's first matching pattern must grant the read bit.
  const bool all = !restricted || IsAdministratorLocked(userName);
  for (const auto& [name, database] : Data.Databases) {
    if (all || (RightsOfUser(database.Users, userName) & kReadRightBit) != 0) {
      list.push_back(name);
    }
  }
}

void TConfiguration::GetProcedureNames(std::string_view userName, bool restricted,
                                       std::vector<std::string>& list) const {
  Guard guard(Lock);
  const bool all = !restricted || IsAdministratorLocked(userName);
  for (const auto& [name, procedure] : Data.Procedures) {
    // For procedures this bit is the execute bit too, so a restricted user sees just the
    // procedures he may run.
    if (all || (RightsOfUser(procedure.Users, userName) & kReadRightBit) != 0) {
      list.push_back(name);
    }
  }
}

bool TConfiguration::GetDatabasePath(std::string_view userName, std::string_view databaseName,
                                     std::string& path, std::size_t maxLength) const {
  Guard guard(Lock);
  const TConfigDatabase* database = Find(Data.Databases, databaseName);
  if (database == nullptr) return false;
  if (!IsAdministratorLocked(userName) &&
      (RightsOfUser(database->Users, userName) & kReadRightBit) == 0) {
    // An unknown database and a missing right give the same result, and path is left unchanged.
    return false;
  }
  // The directory is stored as given and expanded here, so a relative one follows the process's
  // current directory at the time of the call.
  path = CutShort(ExpandDirectory(database->Directory).string(), maxLength);
  return true;
}

uint32_t TConfiguration::GetDatabaseRights(std::string_view userName,
                                           std::string_view databaseName) const {
  Guard guard(Lock);
  // Tested before the lookup, so an administrator gets AllRights even for a name that does not
  // exist; for others an unknown database gives 0.
  if (IsAdministratorLocked(userName)) return AllRights;
  const TConfigDatabase* database = Find(Data.Databases, databaseName);
  return database == nullptr ? 0 : RightsOfUser(database->Users, userName);
}

bool TConfiguration::CanExecuteProcedure(std::string_view userName,
                                         std::string_view procedureName) const {
  Guard guard(Lock);
  const TConfigProcedure* procedure = Find(Data.Procedures, procedureName);
  // Unlike GetDatabaseRights, the procedure must exist even for an administrator.
  return procedure != nullptr &&
         (IsAdministratorLocked(userName) ||
          (RightsOfUser(procedure->Users, userName) & kRightExecuteBit) != 0);
}

bool TConfiguration::SetUserPassword(std::string_view userName, std::string_view newPassword) {
  Guard guard(Lock);
  auto it = Data.Users.find(userName);
  if (it == Data.Users.end()) return false;
  it->second.Password = CutShort(newPassword);
  SetModifiedAndSave();
  // Called after the save and even when the new password equals the old one. It receives the name
  // as stored, not as the caller typed it.
  if (OnPasswordChange) OnPasswordChange(it->first);
  return true;
}

// ---- Lists ----

void TConfiguration::GetUserNames(std::vector<std::string>& list) const {
  Guard guard(Lock);
  AppendNames(Data.Users, list);
}

bool TConfiguration::GetDatabaseUserNames(std::string_view databaseName,
                                          std::vector<std::string>& list) const {
  Guard guard(Lock);
  const TConfigDatabase* database = Find(Data.Databases, databaseName);
  // False means an unknown database; one without patterns gives true and adds nothing.
  if (database == nullptr) return false;
  AppendNames(database->Users, list);
  return true;
}

bool TConfiguration::GetProcedureUserNames(std::string_view procedureName,
                                           std::vector<std::string>& list) const {
  Guard guard(Lock);
  const TConfigProcedure* procedure = Find(Data.Procedures, procedureName);
  if (procedure == nullptr) return false;
  AppendNames(procedure->Users, list);
  return true;
}

void TConfiguration::GetEventNames(std::vector<std::string>& list) const {
  Guard guard(Lock);
  AppendNames(Data.Events, list);
}

// ---- Users ----

bool TConfiguration::AddUser(std::string_view name, std::string_view password,
                             std::string_view description, bool administrator,
                             uint16_t maxConnections) {
  Guard guard(Lock);
  // Letter case is ignored, so "ANN" is refused when "Ann" exists.
  if (FindUser(name) != nullptr) return false;
  TConfigUser user;
  user.Password = CutShort(password);
  user.Description = CutShort(description);
  user.Administrator = administrator;
  user.MaxConnections = maxConnections;
  Data.Users.emplace(CutShort(name), std::move(user));
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::ModifyUser(std::string_view name, std::string_view password,
                                std::string_view description, bool administrator,
                                uint16_t maxConnections) {
  Guard guard(Lock);
  auto it = Data.Users.find(name);
  if (it == Data.Users.end()) return false;
  TConfigUser& user = it->second;
  const std::string cut = CutShort(password);
  // Compared before the assignment below, and in shortened form, so that the handler runs only for
  // a real change.
  const bool passwordChanged = cut != user.Password;
  user.Password = cut;
  user.Description = CutShort(description);
  user.Administrator = administrator;
  // Connections is left alone. Lowering the limit below the present count ends no connection; new
  // ones are refused until the count falls under it.
  user.MaxConnections = maxConnections;
  SetModifiedAndSave();
  if (passwordChanged && OnPasswordChange) OnPasswordChange(it->first);
  return true;
}

bool TConfiguration::DeleteUser(std::string_view name) {
  Guard guard(Lock);
  auto it = Data.Users.find(name);
  if (it == Data.Users.end()) return false;
  // The connection count goes with the entry, and ReleaseUserConnection accepts that the name is
  // gone.
  Data.Users.erase(it);
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::GetUser(std::string_view name, TConfigUserInfo& info) const {
  Guard guard(Lock);
  const TConfigUser* user = FindUser(name);
  if (user == nullptr) return false;
  info.Password = user->Password;
  info.Description = user->Description;
  info.Administrator = user->Administrator;
  info.MaxConnections = user->MaxConnections;
  return true;
}

// ---- Databases ----

bool TConfiguration::AddDatabase(std::string_view name, std::string_view description,
                                 std::string_view directory, bool& invalidDirectory) {
  Guard guard(Lock);
  // Tells the caller which reason applies: false with invalidDirectory unset means the name is
  // taken. The test may create the directory.
  invalidDirectory = !DirectoryUsable(directory);
  if (invalidDirectory || Find(Data.Databases, name) != nullptr) return false;
  TConfigDatabase database;
  database.Description = CutShort(description);
  database.Directory = CutShort(NormalizePathDelimiters(directory));
  Data.Databases.emplace(CutShort(name), std::move(database));
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::ModifyDatabase(std::string_view name, std::string_view description,
                                    std::string_view directory, bool& invalidDirectory) {
  Guard guard(Lock);
  invalidDirectory = !DirectoryUsable(directory);
  TConfigDatabase* database = Find(Data.Databases, name);
  // When the directory is bad and the name unknown, invalidDirectory is still set, so the
  // directory is what the caller hears about.
  if (invalidDirectory || database == nullptr) return false;
  // The entry is changed in place, so its user patterns survive.
  database->Description = CutShort(description);
  database->Directory = CutShort(NormalizePathDelimiters(directory));
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::DeleteDatabase(std::string_view name) {
  Guard guard(Lock);
  auto it = Data.Databases.find(name);
  if (it == Data.Databases.end()) return false;
  // The database's user patterns go with the entry; its directory on disk is not touched.
  Data.Databases.erase(it);
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::GetDatabase(std::string_view name, std::string& description,
                                 std::string& directory) const {
  Guard guard(Lock);
  const TConfigDatabase* database = Find(Data.Databases, name);
  if (database == nullptr) return false;
  description = database->Description;
  directory = database->Directory;
  return true;
}

namespace {

// The pattern operations shared by databases and procedures.
bool AddPattern(TConfigRightsMap* patterns, std::string_view pattern, uint32_t rights) {
  // A null map means that the database or procedure was not found. The pattern is looked up as
  // plain text without regard to case: "sales*" finds "Sales*" but not "sales1".
  if (patterns == nullptr || patterns->find(pattern) != patterns->end()) return false;
  patterns->emplace(CutShort(pattern), rights);
  return true;
}

bool ModifyPattern(TConfigRightsMap* patterns, std::string_view pattern, uint32_t rights) {
  if (patterns == nullptr) return false;
  auto it = patterns->find(pattern);
  if (it == patterns->end()) return false;
  // Replaces the rights as a whole; bits missing from the new value are withdrawn.
  it->second = rights;
  return true;
}

bool DeletePattern(TConfigRightsMap* patterns, std::string_view pattern) {
  if (patterns == nullptr) return false;
  auto it = patterns->find(pattern);
  if (it == patterns->end()) return false;
  patterns->erase(it);
  return true;
}

// Leaves rights unchanged when it returns false.
bool GetPattern(const TConfigRightsMap* patterns, std::string_view pattern, uint32_t& rights) {
  if (patterns == nullptr) return false;
  auto it = patterns->find(pattern);
  if (it == patterns->end()) return false;
  rights = it->second;
  return true;
}

// Passes null through, so the result of Find can go straight into the pattern functions, and one
// false covers both an unknown item and an unknown pattern.
template <typename Item>
TConfigRightsMap* PatternsOf(Item* item) {
  return item == nullptr ? nullptr : &item->Users;
}

// Chosen for const items, so the const methods get a map they cannot change.
template <typename Item>
const TConfigRightsMap* PatternsOf(const Item* item) {
  return item == nullptr ? nullptr : &item->Users;
}

}  // namespace

bool TConfiguration::AddDatabaseUser(std::string_view databaseName, std::string_view pattern,
                                     uint32_t rights) {
  Guard guard(Lock);
  // The save is reached only after a real change; a refused one leaves the file alone.
  if (!AddPattern(PatternsOf(Find(Data.Databases, databaseName)), pattern, rights)) return false;
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::ModifyDatabaseUser(std::string_view databaseName, std::string_view pattern,
                                        uint32_t rights) {
  Guard guard(Lock);
  if (!ModifyPattern(PatternsOf(Find(Data.Databases, databaseName)), pattern, rights)) {
    return false;
  }
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::DeleteDatabaseUser(std::string_view databaseName, std::string_view pattern) {
  Guard guard(Lock);
  if (!DeletePattern(PatternsOf(Find(Data.Databases, databaseName)), pattern)) return false;
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::GetDatabaseUser(std::string_view databaseName, std::string_view pattern,
                                     uint32_t& rights) const {
  Guard guard(Lock);
  // Gives the rights stored for this very pattern, not those a matching user would end up with;
  // GetDatabaseRights answers that.
  return GetPattern(PatternsOf(Find(Data.Databases, databaseName)), pattern, rights);
}

// ---- Procedures ----

bool TConfiguration::AddProcedure(std::string_view name, std::string_view description) {
  Guard guard(Lock);
  if (Find(Data.Procedures, name) != nullptr) return false;
  TConfigProcedure procedure;
  procedure.Description = CutShort(description);
  Data.Procedures.emplace(CutShort(name), std::move(procedure));
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::ModifyProcedure(std::string_view name, std::string_view description) {
  Guard guard(Lock);
  TConfigProcedure* procedure = Find(Data.Procedures, name);
  if (procedure == nullptr) return false;
  // Only the description can change; the name is the map's key and the patterns stay.
  procedure->Description = CutShort(description);
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::DeleteProcedure(std::string_view name) {
  Guard guard(Lock);
  auto it = Data.Procedures.find(name);
  if (it == Data.Procedures.end()) return false;
  Data.Procedures.erase(it);
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::GetProcedure(std::string_view name, std::string& description) const {
  Guard guard(Lock);
  const TConfigProcedure* procedure = Find(Data.Procedures, name);
  if (procedure == nullptr) return false;
  description = procedure->Description;
  return true;
}

bool TConfiguration::AddProcedureUser(std::string_view procedureName, std::string_view pattern,
                                      uint32_t rights) {
  Guard guard(Lock);
  // Rights are stored as given, though only bit 0 counts for a procedure.
  if (!AddPattern(PatternsOf(Find(Data.Procedures, procedureName)), pattern, rights)) {
    return false;
  }
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::ModifyProcedureUser(std::string_view procedureName,
                                         std::string_view pattern, uint32_t rights) {
  Guard guard(Lock);
  if (!ModifyPattern(PatternsOf(Find(Data.Procedures, procedureName)), pattern, rights)) {
    return false;
  }
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::DeleteProcedureUser(std::string_view procedureName,
                                         std::string_view pattern) {
  Guard guard(Lock);
  if (!DeletePattern(PatternsOf(Find(Data.Procedures, procedureName)), pattern)) return false;
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::GetProcedureUser(std::string_view procedureName, std::string_view pattern,
                                      uint32_t& rights) const {
  Guard guard(Lock);
  return GetPattern(PatternsOf(Find(Data.Procedures, procedureName)), pattern, rights);
}

// ---- Events ----

bool TConfiguration::AddEvent(std::string_view name, std::string_view description,
                              const TEventSchedule& schedule) {
  Guard guard(Lock);
  if (Find(Data.Events, name) != nullptr) return false;
  TConfigEvent event;
  event.Description = CutShort(description);
  // LastRun starts at 0, so the event counts as never run.
  event.Schedule = schedule;
  Data.Events.emplace(CutShort(name), std::move(event));
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::ModifyEvent(std::string_view name, std::string_view description,
                                 const TEventSchedule& schedule) {
  Guard guard(Lock);
  TConfigEvent* event = Find(Data.Events, name);
  if (event == nullptr) return false;
  event->Description = CutShort(description);
  // LastRun is kept, so the next due time is judged from the new schedule and the old last run. A
  // run in progress also keeps its state.
  event->Schedule = schedule;
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::DeleteEvent(std::string_view name) {
  Guard guard(Lock);
  auto it = Data.Events.find(name);
  if (it == Data.Events.end()) return false;
  Data.Events.erase(it);
  SetModifiedAndSave();
  return true;
}

bool TConfiguration::GetEvent(std::string_view name, TConfigEventInfo& info) const {
  Guard guard(Lock);
  auto it = Data.Events.find(name);
  if (it == Data.Events.end()) return false;
  // Returns the stored letter case of the name, which may differ from the caller's.
  info.Name = it->first;
  info.Description = it->second.Description;
  info.Schedule = it->second.Schedule;
  info.LastRun = it->second.LastRun;
  info.Running = it->second.Running;
  return true;
}

bool TConfiguration::SetEventRunning(std::string_view name, bool running, TDateTime now) {
  Guard guard(Lock);
  TConfigEvent* event = Find(Data.Events, name);
  if (event == nullptr) return false;
  event->Running = running;
  // The time is fixed when the run starts, so a long run does not shift what EventCompleted
  // records. Clearing the flag leaves it alone. Neither field is stored in the file, so no save is
  // needed.
  if (running) event->RunTimeToRecord = EventRunTimeToRecord(event->Schedule, now);
  return true;
}

bool TConfiguration::EventCompleted(std::string_view name) {
  Guard guard(Lock);
  TConfigEvent* event = Find(Data.Events, name);
  if (event == nullptr) return false;
  // Needs an earlier SetEventRunning with true, which set this time. Running is not cleared here;
  // that takes another SetEventRunning call.
  event->LastRun = event->RunTimeToRecord;
  SetModifiedAndSave();
  return true;
}

void TConfiguration::GetDueEvents(TDateTime now, std::vector<std::string>& names) const {
  Guard guard(Lock);
  for (const auto& [name, event] : Data.Events) {
    // Running events are skipped so that one is not started twice. Nothing is marked here: until
    // the caller sets the event running, further calls can list it again.
    if (!event.Running && IsEventDue(event.Schedule, event.LastRun, now)) names.push_back(name);
  }
}

// ---- Settings ----

void TConfiguration::GetSettings(TConfigSettings& settings) const {
  Guard guard(Lock);
  settings = Data.Settings;
}

void TConfiguration::ModifySettings(const TConfigSettings& settings) {
  Guard guard(Lock);
  TConfigSettings& current = Data.Settings;
  current.DenyLogins = settings.DenyLogins;
  current.MaxConnections = settings.MaxConnections;
  // Short timeouts are raised to the minimum: 10 becomes 60, while 300 stays. The other numbers
  // are taken as given.
  current.ConnectionTimeout = std::max(settings.ConnectionTimeout, kMinConnectionTimeout);
  current.DeadSessionInterval = settings.DeadSessionInterval;
  current.DeadSessionExpiry = settings.DeadSessionExpiry;
  current.MaxDeadSessions = settings.MaxDeadSessions;
  // Not tested here; CheckTempDirectory does that.
  current.TempDirectory = CutShort(settings.TempDirectory);
  // The lists are replaced, not extended, and an empty authorized list shuts out every address.
  current.AuthorizedAddresses = CutShortAll(settings.AuthorizedAddresses);
  current.BlockedAddresses = CutShortAll(settings.BlockedAddresses);
  SetModifiedAndSave();
}

bool TConfiguration::GetDenyLogins() const {
  Guard guard(Lock);
  return Data.Settings.DenyLogins;
}

uint16_t TConfiguration::GetMaxConnections() const {
  Guard guard(Lock);
  return Data.Settings.MaxConnections;
}

uint16_t TConfiguration::GetConnectionTimeout() const {
  Guard guard(Lock);
  return Data.Settings.ConnectionTimeout;
}

uint16_t TConfiguration::GetDeadSessionInterval() const {
  Guard guard(Lock);
  return Data.Settings.DeadSessionInterval;
}

uint16_t TConfiguration::GetDeadSessionExpiry() const {
  Guard guard(Lock);
  return Data.Settings.DeadSessionExpiry;
}

uint16_t TConfiguration::GetMaxDeadSessions() const {
  Guard guard(Lock);
  return Data.Settings.MaxDeadSessions;
}

std::string TConfiguration::GetTempDirectory() const {
  Guard guard(Lock);
  return Data.Settings.TempDirectory;
}

TConfigurationData TConfiguration::GetData() const {
  Guard guard(Lock);
  // A full copy made under the lock, so the parts agree with one another. It includes passwords
  // and the unstored counts and running flags.
  return Data;
}

}  // namespace vizara
