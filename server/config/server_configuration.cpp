#include "server/config/server_configuration.h"

#include "engine/core/data_engine.h"

namespace vizara {

TConfiguration::TConfiguration(TDataEngine& engine) : Engine(engine) {}
TConfiguration::~TConfiguration() = default;

void TConfiguration::SetLogHandler(TConfigLogHandler) { }
void TConfiguration::SetPasswordChangeHandler(TPasswordChangeHandler) { }
void TConfiguration::SetFileName(std::string_view) { }
std::string TConfiguration::GetFileName() const { return {}; }
std::string TConfiguration::GetBackupFileName() const { return {}; }
void TConfiguration::SetPassword(std::string_view) { }
void TConfiguration::LoadFromFile() { }
void TConfiguration::SaveToFile() { }
void TConfiguration::SetDefaults() { }
void TConfiguration::CheckTempDirectory() { }
bool TConfiguration::IsModified() const { return false; }
void TConfiguration::ReleaseFile() { }
std::vector<std::string> TConfiguration::DefaultPasswordsInForce() const { return {}; }
bool TConfiguration::IsAddressAllowed(std::string_view) const { return false; }
bool TConfiguration::CheckLogin(std::string_view, std::string_view) const { return false; }
bool TConfiguration::IsAdministrator(std::string_view) const { return false; }
bool TConfiguration::AcquireUserConnection(std::string_view) { return false; }
void TConfiguration::ReleaseUserConnection(std::string_view) { }
void TConfiguration::GetDatabaseNames(std::string_view, bool, std::vector<std::string>&) const { }
void TConfiguration::GetProcedureNames(std::string_view, bool, std::vector<std::string>&) const { }
bool TConfiguration::GetDatabasePath(std::string_view, std::string_view, std::string&, std::size_t) const { return false; }
uint32_t TConfiguration::GetDatabaseRights(std::string_view, std::string_view) const { return 0; }
bool TConfiguration::CanExecuteProcedure(std::string_view, std::string_view) const { return false; }
bool TConfiguration::SetUserPassword(std::string_view, std::string_view) { return false; }
void TConfiguration::GetUserNames(std::vector<std::string>&) const { }
bool TConfiguration::GetDatabaseUserNames(std::string_view, std::vector<std::string>&) const { return false; }
bool TConfiguration::GetProcedureUserNames(std::string_view, std::vector<std::string>&) const { return false; }
void TConfiguration::GetEventNames(std::vector<std::string>&) const { }
bool TConfiguration::AddUser(std::string_view, std::string_view, std::string_view, bool, uint16_t) { return false; }
bool TConfiguration::ModifyUser(std::string_view, std::string_view, std::string_view, bool, uint16_t) { return false; }
bool TConfiguration::DeleteUser(std::string_view) { return false; }
bool TConfiguration::GetUser(std::string_view, TConfigUserInfo&) const { return false; }
bool TConfiguration::AddDatabase(std::string_view, std::string_view, std::string_view, bool&) { return false; }
bool TConfiguration::ModifyDatabase(std::string_view, std::string_view, std::string_view, bool&) { return false; }
bool TConfiguration::DeleteDatabase(std::string_view) { return false; }
bool TConfiguration::GetDatabase(std::string_view, std::string&, std::string&) const { return false; }
bool TConfiguration::AddDatabaseUser(std::string_view, std::string_view, uint32_t) { return false; }
bool TConfiguration::ModifyDatabaseUser(std::string_view, std::string_view, uint32_t) { return false; }
bool TConfiguration::DeleteDatabaseUser(std::string_view, std::string_view) { return false; }
bool TConfiguration::GetDatabaseUser(std::string_view, std::string_view, uint32_t&) const { return false; }
bool TConfiguration::AddProcedure(std::string_view, std::string_view) { return false; }
bool TConfiguration::ModifyProcedure(std::string_view, std::string_view) { return false; }
bool TConfiguration::DeleteProcedure(std::string_view) { return false; }
bool TConfiguration::GetProcedure(std::string_view, std::string&) const { return false; }
bool TConfiguration::AddProcedureUser(std::string_view, std::string_view, uint32_t) { return false; }
bool TConfiguration::ModifyProcedureUser(std::string_view, std::string_view, uint32_t) { return false; }
bool TConfiguration::DeleteProcedureUser(std::string_view, std::string_view) { return false; }
bool TConfiguration::GetProcedureUser(std::string_view, std::string_view, uint32_t&) const { return false; }
bool TConfiguration::AddEvent(std::string_view, std::string_view, const TEventSchedule&) { return false; }
bool TConfiguration::ModifyEvent(std::string_view, std::string_view, const TEventSchedule&) { return false; }
bool TConfiguration::DeleteEvent(std::string_view) { return false; }
bool TConfiguration::GetEvent(std::string_view, TConfigEventInfo&) const { return false; }
bool TConfiguration::SetEventRunning(std::string_view, bool, TDateTime) { return false; }
bool TConfiguration::EventCompleted(std::string_view) { return false; }
void TConfiguration::GetDueEvents(TDateTime, std::vector<std::string>&) const { }
void TConfiguration::GetSettings(TConfigSettings&) const { }
void TConfiguration::ModifySettings(const TConfigSettings&) { }
bool TConfiguration::GetDenyLogins() const { return false; }
uint16_t TConfiguration::GetMaxConnections() const { return 0; }
uint16_t TConfiguration::GetConnectionTimeout() const { return 0; }
uint16_t TConfiguration::GetDeadSessionInterval() const { return 0; }
uint16_t TConfiguration::GetDeadSessionExpiry() const { return 0; }
uint16_t TConfiguration::GetMaxDeadSessions() const { return 0; }
std::string TConfiguration::GetTempDirectory() const { return {}; }
TConfigurationData TConfiguration::GetData() const { return {}; }
void TConfiguration::SetModifiedAndSave() { }
void TConfiguration::Log(TConfigLogKind, const std::string&) const { }
bool TConfiguration::LoadFileImage(const std::string&, std::vector<uint8_t>&, bool) { return false; }
bool TConfiguration::TryDecode(const std::vector<uint8_t>&, TConfigurationData&) { return false; }
void TConfiguration::WriteFile() { }
bool TConfiguration::IsAdministratorLocked(std::string_view) const { return false; }
bool TConfiguration::CheckDirectory(std::string_view, bool&) { return false; }
const TConfigUser* TConfiguration::FindUser(std::string_view) const { return nullptr; }

}  // namespace vizara
