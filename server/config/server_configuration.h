// TConfiguration: everything the database server is configured with, and its file.
//
// Invariants:
// - Every operation takes the configuration's own lock, which is re-entrant; settings
//   are read and changed under it too. The lock comes before the server's log lock:
//   the configuration may call its log handler while holding it, so a handler must
//   not call back into a configuration operation from another thread and wait.
// - Every change marks the configuration modified and saves at once; a change that
//   finds its item missing, or an item that already exists, returns false and changes
//   and saves nothing. After a load the configuration is unmodified, so a server
//   whose configuration never changes never writes the file.
// - A save replaces the file atomically (a complete temporary file, flushed, renamed
//   over it), mode 0600, after keeping the previous file as the ".scb" backup. A
//   process killed during a save leaves either the old or the new file, never a part.
// - While the configuration has a file name it holds the file open exclusively
//   (between load and destruction), so a second server on the same file fails to start.
// - Passwords are compared byte for byte, in time that does not depend on where they
//   differ. They are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/md5.h"
#include "engine/core/sync.h"
#include "server/config/config_items.h"

namespace vizara {

class TDataEngine;
class TCipherContext;

// The built-in configuration password and the built-in administrator.
inline constexpr std::string_view kDefaultConfigPassword = "quarrybloom";
inline constexpr std::string_view kDefaultAdminName = "Admin";
inline constexpr std::string_view kDefaultAdminTitle = "Server Administrator";
inline constexpr std::string_view kDefaultAdminPassword = "KTPlume";
inline constexpr std::string_view kDefaultAdminDescription =
    "Default Administrator - For security reasons please remove after establishing existing "
    "users and administrators";

// Log category of configuration file problems.
inline constexpr uint8_t kConfigLogCategory = 14;
inline constexpr std::string_view kConfigCorruptMessage =
    "Configuration file corrupted or invalid, server starting using default settings";
inline constexpr std::string_view kConfigSaveFailedMessage =
    "Server could not save configuration file to disk - ";

enum class TConfigLogKind : uint8_t { Information, Warning, Error };

// Receives the configuration's own log entries (load and save failures).
using TConfigLogHandler =
    std::function<void(TConfigLogKind kind, uint8_t category, const std::string& message)>;
// Told after a user's password changed (through ModifyUser or SetUserPassword); it
// gets the user's name, never the password.
using TPasswordChangeHandler = std::function<void(const std::string& userName)>;

// The readable face of an event (GetEvent).
struct TConfigEventInfo {
  std::string Name;
  std::string Description;
  TEventSchedule Schedule;
  TDateTime LastRun = 0;
  bool Running = false;
};

// The readable face of a user (GetUser).
struct TConfigUserInfo {
  std::string Password;
  std::string Description;
  bool Administrator = false;
  uint16_t MaxConnections = kDefaultUserMaxConnections;
};

class TConfiguration {
 public:
  // Starts with the built-in settings, no users and no address patterns; the
  // configuration password is the built-in one.
  explicit TConfiguration(TDataEngine& engine);
  ~TConfiguration();
  TConfiguration(const TConfiguration&) = delete;
  TConfiguration& operator=(const TConfiguration&) = delete;

  void SetLogHandler(TConfigLogHandler handler);
  void SetPasswordChangeHandler(TPasswordChangeHandler handler);

  // ---- Life and file ----
  void SetFileName(std::string_view fileName);
  std::string GetFileName() const;
  // The file name with ".scf" replaced by ".scb" (appended when it has no ".scf").
  std::string GetBackupFileName() const;
  // Keys the file. A password that differs from the current one in any byte, letter
  // case included, replaces it.
  void SetPassword(std::string_view password);
  // No file: the defaults. A file that cannot be read, deciphered, decompressed or
  // parsed: the backup when it loads, else the defaults over what was read, logged
  // as an error of category 14. Raises (a start failure) when the file is held by
  // another process, or is of a layout this system cannot read.
  void LoadFromFile();
  // Writes the file while the configuration is modified; a failure is logged as an
  // error of category 14 and the configuration in memory keeps its changes.
  void SaveToFile();
  // Adds "*" to the authorized addresses, the built-in settings and the user "Admin";
  // nothing is cleared first.
  void SetDefaults();
  // Makes the temporary directory when missing; when that fails the system's
  // temporary directory (private to the process, mode 0700) takes its place.
  void CheckTempDirectory();
  bool IsModified() const;
  // Lets go of the file so another configuration or process may open it.
  void ReleaseFile();

  // What the server warns about at start-up while it is in force: "configuration
  // password" when the built-in configuration password keys the file, and the name of
  // every user whose password is a built-in one.
  std::vector<std::string> DefaultPasswordsInForce() const;

  // ---- Connection and login checks ----
  bool IsAddressAllowed(std::string_view address) const;
  bool CheckLogin(std::string_view userName, std::string_view password) const;
  bool IsAdministrator(std::string_view userName) const;
  bool AcquireUserConnection(std::string_view userName);
  void ReleaseUserConnection(std::string_view userName);

  // ---- Rights and lookups ----
  // Appends the names in order; when restricted and the user is not an administrator,
  // only those on which the user holds the read (execute) right.
  void GetDatabaseNames(std::string_view userName, bool restricted,
                        std::vector<std::string>& list) const;
  void GetProcedureNames(std::string_view userName, bool restricted,
                         std::vector<std::string>& list) const;
  // Found and (administrator or read right): the full path of the stored directory,
  // cut to maxLength.
  bool GetDatabasePath(std::string_view userName, std::string_view databaseName,
                       std::string& path, std::size_t maxLength = 255) const;
  // AllRights for an administrator (whether or not the database exists); else the
  // user's rights by the database's patterns; 0 for an unknown database.
  uint32_t GetDatabaseRights(std::string_view userName, std::string_view databaseName) const;
  bool CanExecuteProcedure(std::string_view userName, std::string_view procedureName) const;
  // A user's own password change; found.
  bool SetUserPassword(std::string_view userName, std::string_view newPassword);

  // ---- Lists (append in name order) ----
  void GetUserNames(std::vector<std::string>& list) const;
  bool GetDatabaseUserNames(std::string_view databaseName, std::vector<std::string>& list) const;
  bool GetProcedureUserNames(std::string_view procedureName,
                             std::vector<std::string>& list) const;
  void GetEventNames(std::vector<std::string>& list) const;

  // ---- Changes and reads ----
  bool AddUser(std::string_view name, std::string_view password, std::string_view description,
               bool administrator, uint16_t maxConnections);
  bool ModifyUser(std::string_view name, std::string_view password, std::string_view description,
                  bool administrator, uint16_t maxConnections);
  bool DeleteUser(std::string_view name);
  bool GetUser(std::string_view name, TConfigUserInfo& user) const;

  // invalidDirectory is set when the directory is neither empty nor an existing or
  // creatable directory.
  bool AddDatabase(std::string_view name, std::string_view description,
                   std::string_view directory, bool& invalidDirectory);
  bool ModifyDatabase(std::string_view name, std::string_view description,
                      std::string_view directory, bool& invalidDirectory);
  bool DeleteDatabase(std::string_view name);
  bool GetDatabase(std::string_view name, std::string& description, std::string& directory) const;
  bool AddDatabaseUser(std::string_view databaseName, std::string_view pattern, uint32_t rights);
  bool ModifyDatabaseUser(std::string_view databaseName, std::string_view pattern,
                          uint32_t rights);
  bool DeleteDatabaseUser(std::string_view databaseName, std::string_view pattern);
  bool GetDatabaseUser(std::string_view databaseName, std::string_view pattern,
                       uint32_t& rights) const;

  bool AddProcedure(std::string_view name, std::string_view description);
  bool ModifyProcedure(std::string_view name, std::string_view description);
  bool DeleteProcedure(std::string_view name);
  bool GetProcedure(std::string_view name, std::string& description) const;
  bool AddProcedureUser(std::string_view procedureName, std::string_view pattern,
                        uint32_t rights);
  bool ModifyProcedureUser(std::string_view procedureName, std::string_view pattern,
                           uint32_t rights);
  bool DeleteProcedureUser(std::string_view procedureName, std::string_view pattern);
  bool GetProcedureUser(std::string_view procedureName, std::string_view pattern,
                        uint32_t& rights) const;

  bool AddEvent(std::string_view name, std::string_view description,
                const TEventSchedule& schedule);
  // Keeps the event's last run and running state.
  bool ModifyEvent(std::string_view name, std::string_view description,
                   const TEventSchedule& schedule);
  bool DeleteEvent(std::string_view name);
  bool GetEvent(std::string_view name, TConfigEventInfo& event) const;

  // ---- Scheduled events ----
  // Found. Running: marks it running and notes the run time to record for a run
  // starting at now. Does not save.
  bool SetEventRunning(std::string_view name, bool running, TDateTime now);
  // Found: last run := the noted run time; saves.
  bool EventCompleted(std::string_view name);
  // The names of the idle events due at now, in name order.
  void GetDueEvents(TDateTime now, std::vector<std::string>& names) const;

  // ---- Settings ----
  void GetSettings(TConfigSettings& settings) const;
  // Replaces the settings and both address lists; a connection time-out below 60
  // seconds is stored as 60. Saves.
  void ModifySettings(const TConfigSettings& settings);
  bool GetDenyLogins() const;
  uint16_t GetMaxConnections() const;
  uint16_t GetConnectionTimeout() const;
  uint16_t GetDeadSessionInterval() const;
  uint16_t GetDeadSessionExpiry() const;
  uint16_t GetMaxDeadSessions() const;
  std::string GetTempDirectory() const;

  // A copy of everything the file would hold (for tests and tools).
  TConfigurationData GetData() const;

 private:
  void SetModifiedAndSave();
  void Log(TConfigLogKind kind, const std::string& message) const;
  // The backup's contents, when it loads.
  bool LoadBackup(TConfigurationData& data);
  void WriteFile();
  void HoldFile();
  TConfigUser* FindUser(std::string_view name);
  const TConfigUser* FindUser(std::string_view name) const;
  bool IsAdministratorLocked(std::string_view userName) const;

  mutable TCriticalSection Lock;
  TDataEngine& Engine;
  std::string Password;
  TMD5Digest PasswordDigest{};
  std::unique_ptr<TCipherContext> Cipher;
  std::string FileName;
  int32_t FileHandle = -1;  // the file held exclusively, or -1
  // The file on disk did not load: a save must not make it the backup.
  bool FileDamaged = false;
  TConfigurationData Data;
  bool Modified = false;
  TConfigLogHandler OnLog;
  TPasswordChangeHandler OnPasswordChange;
};

}  // namespace vizara
