/*
 * Answers the server's configuration questions from lists held in memory: settings, address
 * patterns, users, databases and procedures. Public methods take the one lock and then work
 * through the private lookups, which take none; a public method called from inside another would
 * block on itself. Lookups compare names without regard to case and return the first match. Access
 * to databases and procedures comes from the administrator flag or from the first user pattern
 * that fits.
 */
#include "server/memory_configuration.h"

#include <algorithm>

#include "engine/core/engine_services.h"
#include "engine/core/pattern_match.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara::server {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char is required: std::tolower is undefined for negative values,
           // which a plain char may hold.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool Matches(const std::string& text, const std::string& pattern) {
  return MatchWildcard(text, pattern, false, std::string_view(), false);
}

// An empty pattern list matches nothing: as the authorized list it admits no address, as the
// blocked list it stops none.
bool MatchesAny(const std::string& text, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return Matches(text, p); });
}

}  // namespace

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // Every byte of the longer text is looked at whatever the shorter holds.
  const std::size_t n = std::max(a.size(), b.size());
  // The sizes count separately because the shorter text is padded with zero bytes below; without
  // this, a text and the same text with a zero byte at its end would compare equal.
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are collected instead of returning at the first one, so the running time does
    // not show how many leading characters were right. Equal bytes give 0 and leave the value
    // unchanged.
    difference |= unsigned(x ^ y);
  }
  return difference == 0;
}

// Strips the IPv6 prefix of a mapped IPv4 address: "::FFFF:a.b.c.d" becomes "a.b.c.d". An address
// without a dot, such as one with its last part in hexadecimal groups, is returned unchanged, and
// so is the bare prefix.
std::string NormalizeAddress(const std::string& address) {
  static const std::string kMapped = "::ffff:";
  if (address.size() > kMapped.size() && SameName(address.substr(0, kMapped.size()), kMapped) &&
      address.find('.') != std::string::npos)
    return address.substr(kMapped.size());
  return address;
}

TMemoryConfiguration::TMemoryConfiguration() { Settings.TempDirectory = GetTempDirectory(); }

void TMemoryConfiguration::SetSettings(const TServerSettings& settings) {
  std::lock_guard<std::mutex> guard(Lock);
  Settings = settings;
}

// Both lists are replaced under one lock, so no address check sees the new list of one kind with
// the old list of the other.
void TMemoryConfiguration::SetAddresses(std::vector<std::string> authorized,
                                        std::vector<std::string> blocked) {
  std::lock_guard<std::mutex> guard(Lock);
  Authorized = std::move(authorized);
  Blocked = std::move(blocked);
}

// Duplicate names are not rejected: the first user added is the one found. Adding may move the
// whole vector, so a pointer from FindUser is valid only while the lock is held.
void TMemoryConfiguration::AddUser(const TUser& user) {
  std::lock_guard<std::mutex> guard(Lock);
  Users.push_back(user);
}

void TMemoryConfiguration::AddDatabase(const TDatabase& database) {
  std::lock_guard<std::mutex> guard(Lock);
  Databases.push_back(database);
}

void TMemoryConfiguration::AddProcedure(const TProcedure& procedure) {
  std::lock_guard<std::mutex> guard(Lock);
  Procedures.push_back(procedure);
}

int32_t TMemoryConfiguration::GetUserConnections(const std::string& userName) const {
  std::lock_guard<std::mutex> guard(Lock);
  const TUser* user = FindUser(userName);
  return user == nullptr ? 0 : user->Connections;
}

std::string TMemoryConfiguration::GetUserPassword(const std::string& userName) const {
  std::lock_guard<std::mutex> guard(Lock);
  const TUser* user = FindUser(userName);
  return user == nullptr ? std::string() : user->Password;
}

// The caller holds Lock, for the lookup and for as long as it uses the pointer.
TMemoryConfiguration::TUser* TMemoryConfiguration::FindUser(const std::string& name) {
  for (TUser& user : Users)
    if (SameName(user.Name, name)) return &user;
  return nullptr;
}

const TMemoryConfiguration::TUser* TMemoryConfiguration::FindUser(const std::string& name) const {
  for (const TUser& user : Users)
    if (SameName(user.Name, name)) return &user;
  return nullptr;
}

TMemoryConfiguration::TDatabase* TMemoryConfiguration::FindDatabase(const std::string& name) {
  for (TDatabase& database : Databases)
    if (SameName(database.Name, name)) return &database;
  return nullptr;
}

TMemoryConfiguration::TProcedure* TMemoryConfiguration::FindProcedure(const std::string& name) {
  for (TProcedure& procedure : Procedures)
    if (SameName(procedure.Name, name)) return &procedure;
  return nullptr;
}

// The form for callers that already hold Lock; IsAdministrator is the one that takes it. An
// unknown user is no administrator.
bool TMemoryConfiguration::IsAdmin(const std::string& userName) const {
  const TUser* user = FindUser(userName);
  return user != nullptr && user->Administrator;
}

// Order decides, not the closeness of the match: if a broad pattern with rights 1 stands before
// the user's exact name with rights 7, the result is 1. No match gives 0, no rights.
uint32_t TMemoryConfiguration::RightsOf(const std::vector<TDatabaseUser>& users,
                                        const std::string& userName) {
  for (const TDatabaseUser& entry : users)
    if (Matches(userName, entry.Pattern)) return entry.Rights;
  return 0;
}

TServerSettings TMemoryConfiguration::GetSettings() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Settings;
}

bool TMemoryConfiguration::IsAddressAllowed(const std::string& address) {
  std::lock_guard<std::mutex> guard(Lock);
  const std::string normal = NormalizeAddress(address);
  // Blocking wins: an address that matches both lists is refused.
  return MatchesAny(normal, Authorized) && !MatchesAny(normal, Blocked);
}

bool TMemoryConfiguration::CheckLogin(const std::string& userName, const std::string& password) {
  std::lock_guard<std::mutex> guard(Lock);
  const TUser* user = FindUser(userName);
  // An unknown user costs the same comparison as a known one.
  const bool equal = ConstantTimeEquals(user == nullptr ? std::string() : user->Password, password);
  // The user test is needed as well, since equality alone must not let an unknown name in.
  return user != nullptr && equal;
}

bool TMemoryConfiguration::IsAdministrator(const std::string& userName) {
  std::lock_guard<std::mutex> guard(Lock);
  return IsAdmin(userName);
}

// The test and the increment share one lock, so two logins at once cannot both take the last
// place. With MaxConnections 2, the third call returns false until a release. Each success needs
// one ReleaseUserConnection.
bool TMemoryConfiguration::AcquireUserConnection(const std::string& userName) {
  std::lock_guard<std::mutex> guard(Lock);
  TUser* user = FindUser(userName);
  if (user == nullptr || user->Connections >= user->MaxConnections) return false;
  ++user->Connections;
  return true;
}

void TMemoryConfiguration::ReleaseUserConnection(const std::string& userName) {
  std::lock_guard<std::mutex> guard(Lock);
  TUser* user = FindUser(userName);
  // A release without a matching acquire is ignored, so the count never falls below 0.
  if (user != nullptr && user->Connections > 0) --user->Connections;
}

// Appends to names without clearing it first. With restricted set, a user who is no administrator
// gets just the databases where bit 0 of the rights is set: rights 7 lists the database, rights 6
// does not.
void TMemoryConfiguration::GetDatabaseNames(const std::string& userName, bool restricted,
                                            std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(Lock);
  const bool admin = IsAdmin(userName);
  for (const TDatabase& database : Databases)
    if (!restricted || admin || (RightsOf(database.Users, userName) & 1u) != 0)
      names.push_back(database.Name);
}

void TMemoryConfiguration::GetProcedureNames(const std::string& userName, bool restricted,
                                             std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(Lock);
  const bool admin = IsAdmin(userName);
  for (const TProcedure& procedure : Procedures)
    if (!restricted || admin || (RightsOf(procedure.Users, userName) & 1u) != 0)
      names.push_back(procedure.Name);
}

bool TMemoryConfiguration::GetDatabasePath(const std::string& userName,
                                           const std::string& databaseName, std::string& path,
                                           int32_t maxLength) {
  std::lock_guard<std::mutex> guard(Lock);
  TDatabase* database = FindDatabase(databaseName);
  if (database == nullptr) return false;
  // An unknown database and a missing right give the same result, and path is left untouched in
  // both cases.
  if (!IsAdmin(userName) && (RightsOf(database->Users, userName) & 1u) == 0) return false;
  path = CutShort(database->Directory, std::size_t(std::max(maxLength, 0)));
  return true;
}

uint32_t TMemoryConfiguration::GetDatabaseRights(const std::string& userName,
                                                 const std::string& databaseName) {
  std::lock_guard<std::mutex> guard(Lock);
  // Administrators are answered before the database is looked up, so they get AllRights even for a
  // name that does not exist.
  if (IsAdmin(userName)) return AllRights;
  TDatabase* database = FindDatabase(databaseName);
  return database == nullptr ? 0 : RightsOf(database->Users, userName);
}

bool TMemoryConfiguration::CanExecuteProcedure(const std::string& userName,
                                               const std::string& procedureName) {
  std::lock_guard<std::mutex> guard(Lock);
  TProcedure* procedure = FindProcedure(procedureName);
  if (procedure == nullptr) return false;
  // An administrator needs no entry in the procedure's user list, but the procedure itself must
  // exist.
  return IsAdmin(userName) || (RightsOf(procedure->Users, userName) & 1u) != 0;
}

bool TMemoryConfiguration::SetUserPassword(const std::string& userName,
                                           const std::string& password) {
  std::lock_guard<std::mutex> guard(Lock);
  TUser* user = FindUser(userName);
  if (user == nullptr) return false;
  // Changes the copy in memory only; CheckLogin compares against it from the next call on.
  user->Password = password;
  return true;
}

bool TMemoryConfiguration::DatabaseExists(const std::string& databaseName) {
  std::lock_guard<std::mutex> guard(Lock);
  return FindDatabase(databaseName) != nullptr;
}

bool TMemoryConfiguration::GetDatabaseUser(const std::string& databaseName,
                                           const std::string& userName, uint32_t& rights) {
  std::lock_guard<std::mutex> guard(Lock);
  TDatabase* database = FindDatabase(databaseName);
  if (database == nullptr) return false;
  for (const TDatabaseUser& entry : database->Users) {
    // Looks for the entry itself, not for the rights in effect: the pattern is compared as plain
    // text, so a user covered only by a wildcard entry is not found. GetDatabaseRights answers the
    // other question. When nothing is found, rights keeps its old value.
    if (SameName(entry.Pattern, userName)) {
      rights = entry.Rights;
      return true;
    }
  }
  return false;
}

}  // namespace vizara::server
