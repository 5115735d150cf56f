#include "engine/core/data_session.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/private_directory.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/private_folder.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

namespace {

// Guards the factory object only while it is copied or replaced, not while the factory runs.
std::mutex gChannelFactoryLock;

// A function-local static is built on first use, so another file's static initialiser can register
// a factory before this file's own statics are set up.
TSessionChannelFactory& ChannelFactory() {
  static TSessionChannelFactory factory;
  return factory;
}

// Both sides are trimmed, so " Sales " and "Sales" name the same database.
bool SameNameNoCase(std::string_view a, std::string_view b) {
  return CompareShortText(TrimText(a), TrimText(b)) == 0;
}

bool IsMemoryName(std::string_view databaseName) {
  return CompareShortText(TrimText(databaseName), "Memory") == 0;
}

// The channel of a session while no remote client is linked in: it holds the request
// lock but cannot reach a server, so every remote operation fails with 11280.
class TDetachedChannel : public TSessionChannel {
 public:
  // Runs while the session is still being constructed, so it only stores the reference.
  explicit TDetachedChannel(TDataSession& session) : Session(session) {}

  // Answering false also keeps SetRemote and the remote encryption setters usable, since they
  // store a value only while the channel is not connected.
  bool IsConnected() const override { return false; }
  bool IsLoggedIn() const override { return false; }
  int32_t GetServerVersion() const override { return 0; }
  void EnterRequestLock() override { RequestLock.lock(); }
  void LeaveRequestLock() override { RequestLock.unlock(); }
  void EnsureConnected() override { Refuse(); }
  void ReconnectWithPrompt() override { Refuse(); }
  void SetRequestCode(uint16_t code) override { RequestCode = code; }
  uint16_t GetRequestCode() const override { return RequestCode; }
  void BeginRequest() override { Refuse(); }
  void AddRequestItem(const void*, int32_t) override { Refuse(); }
  void FinishRequest() override { Refuse(); }
  void SendRequest() override { Refuse(); }
  void ReceiveReply(uint16_t&) override { Refuse(); }
  void ExecuteRequest() override { Refuse(); }
  uint16_t GetReplyCode() const override { return VIZARA_REMOTECONNECT; }
  std::vector<uint8_t> ReadReplyItem() override { Refuse(); }
  void CheckReply() override { Refuse(); }
  void SendSessionParams() override { Refuse(); }
  void Connect() override { Refuse(); }
  void Login() override { Refuse(); }
  // Logout, ping and teardown do nothing instead of refusing: the session's destructor and
  // SetRemotePing call some of them on whatever channel is installed, and with no connection there
  // is nothing to end.
  void Logout() override {}
  void StartPing() override {}
  void StopPing() override {}
  void Disconnect() override {}
  void FreeCipherContext() override {}

 private:
  [[noreturn]] void Refuse() const {
    // The server name is read at the moment of failure, so a host set after the channel was made
    // still appears in the error.
    RaiseError(VIZARA_REMOTECONNECT, {.Server = Session.GetServerName()});
  }

  TDataSession& Session;
  // Recursive, so a thread that already holds the request lock can enter a nested
  // TRequestLockGuard without blocking itself.
  std::recursive_mutex RequestLock;
  uint16_t RequestCode = 0;
};

// Never returns null: a missing factory, or one that yields nothing, gives the detached channel.
// The rest of the session relies on this and dereferences RequestChannel unchecked.
std::unique_ptr<TSessionChannel> NewChannel(TDataSession& session) {
  TSessionChannelFactory factory;
  {
    std::lock_guard<std::mutex> guard(gChannelFactoryLock);
    // The factory is copied under the lock and called outside it, so a factory that itself creates
    // a session or registers another factory does not deadlock.
    factory = ChannelFactory();
  }
  if (factory) {
    std::unique_ptr<TSessionChannel> channel = factory(session);
    if (channel) return channel;
  }
  return std::make_unique<TDetachedChannel>(session);
}

template <typename Binding>
void Repoint(Binding& binding, void* thread) {
  // Only the object changes and the routine stays; an unbound handler is left alone.
  if (binding.Bound()) binding.Object = thread;
}

// Registers the session type when this file is linked in.
const bool gFactoryRegistered = (RegisterDataSessionFactory(), true);

}  // namespace

// Affects only sessions created afterwards, as each one asks for its channel once, in its
// constructor. An empty factory brings back the detached channel.
void SetSessionChannelFactory(TSessionChannelFactory factory) {
  std::lock_guard<std::mutex> guard(gChannelFactoryLock);
  ChannelFactory() = std::move(factory);
}

// May run more than once, by static initialisation and by an explicit call; each run hands the
// engine the same kind of factory.
void RegisterDataSessionFactory() {
  (void)gFactoryRegistered;
  SetEngineSessionFactory([](TDataEngine& engine) -> std::unique_ptr<TEngineSession> {
    return std::make_unique<TDataSession>(engine);
  });
}

// ---------------------------------------------------------------------------------
// TDataPassword

TDataPassword::TDataPassword(TDataSession* session) : Session(session) {}

// Defined here and not in the header, because OwnedContext can be destroyed only where
// TCipherContext is a complete type.
TDataPassword::~TDataPassword() = default;

// Everything that can fail is done on locals first, so an exception leaves the old text, digest
// and context together. Replacing OwnedContext frees the previous context, so call this only
// before AsTablePassword has lent it out; AddPassword calls it on new objects only.
void TDataPassword::SetText(std::string_view text) {
  std::string newText = CutShort(text);
  TMD5Digest digest{};
  MD5DigestString(newText, digest);
  int32_t size = 0;
  // Keyed with the digest, never with the text itself.
  std::unique_ptr<TCipherContext> context = Session->Engine.CryptoInit(digest.data(),
                                                                       int32_t(digest.size()), &size);
  Text = std::move(newText);
  Digest = digest;
  OwnedContext = std::move(context);
  CipherContext = OwnedContext.get();
  // The size is kept only when a context was really made, which holds the rule that it is 0
  // without an owned one.
  CipherContextSize = OwnedContext ? size : 0;
}

bool TDataPassword::MatchesDigest(const TMD5Digest& storedDigest) const {
  if (CipherContext == nullptr) return false;
  // Deciphering works in place, so it runs on a copy and the caller's stored digest stays usable
  // for the next password tried. A password without a context matches nothing.
  TMD5Digest copy = storedDigest;
  Session->Engine.DecryptBuffer(*CipherContext, copy.data(), int32_t(copy.size()));
  return MD5DigestsEqual(copy, Digest);
}

bool TDataPassword::TextEquals(std::string_view text) const { return Text == text; }

void TDataPassword::Assign(const TDataPassword& other) {
  Text = other.Text;
  Digest = other.Digest;
  // Only the pointer is copied, so the other password must outlive every use of this one's
  // context.
  CipherContext = other.CipherContext;
}

// The result borrows the cipher context; it is valid as long as this object lives and SetText is
// not called again.
TTablePassword TDataPassword::AsTablePassword() const {
  return TTablePassword{.Text = Text, .Digest = Digest, .CipherContext = CipherContext};
}

// ---------------------------------------------------------------------------------
// TDataSession: life

TDataSession::TDataSession(TDataEngine& engine)
    : Engine(engine),
      RemoteEncryptionPassword(engine.DefaultEncryptionPassword),
      RequestChannel(NewChannel(*this)) {}

TDataSession::~TDataSession() {
  // Released first, while the handlers, directories and channel it may refer to still exist. Each
  // later step that can throw has its own catch, because an exception leaving a destructor would
  // end the process and would also skip the remaining steps.
  ServerSessionComponent.reset();
  try {
    RequestChannel->StopPing();
  } catch (...) {
  }
  if (Remote) {
    try {
      RequestChannel->Disconnect();
    } catch (...) {
    }
  }
  // The directories go before the passwords: their tables borrow the passwords'
  // cipher contexts and may still write through them while they close.
  try {
    CloseAllDirectories();
  } catch (...) {
  }
  while (!Passwords.empty()) {
    RemovedPasswords.push_back(std::move(Passwords.back()));
    Passwords.pop_back();
  }
  // Active and parked passwords have been gathered in one list, and this is the one place that
  // frees them.
  RemovedPasswords.clear();
  try {
    RequestChannel->FreeCipherContext();
  } catch (...) {
  }
}

// A null channel installs the detached one, so RequestChannel stays non-null. The old channel is
// destroyed without a Disconnect call from here.
void TDataSession::SetChannel(std::unique_ptr<TSessionChannel> channel) {
  RequestChannel = channel ? std::move(channel) : std::make_unique<TDetachedChannel>(*this);
}

// ---------------------------------------------------------------------------------
// Settings

// Without a folder of its own the session uses the per-user folder, which is checked
// on every use: it is where every process of the user puts its temporary tables. The
// first use in a process also takes the process's claim on it, which sweeps away what
// killed processes left there.
std::string TDataSession::GetPrivateDir() const {
  const std::string userFolder = UserTempFolderName();
  // A folder set explicitly to the per-user folder counts as shared too, so it gets the same
  // preparation as an empty setting. Any other folder is returned as it was set, without a check.
  const bool shared = PrivateDir.empty() || CompareShortText(PrivateDir, userFolder) == 0;
  if (!shared) return PrivateDir;
  const std::string folder = PreparedUserPrivateDirectory();
  // Called for its effect on the folder; the returned prefix is not needed here.
  TempTableNamePrefix(folder, true);
  return PrivateDir.empty() ? folder : PrivateDir;
}

// Text made only of blanks clears the setting. Anything else is stored with a closing path
// delimiter, so file names can be appended directly.
void TDataSession::SetPrivateDir(std::string_view text) {
  const std::string trimmed = TrimText(text);
  PrivateDir = trimmed.empty() ? std::string() : AppendPathDelim(trimmed);
}

uint16_t TDataSession::GetProgressStep() const {
  // Integer division: the default 20 steps gives 5 percent, 30 steps gives 3, and more than 100
  // steps gives 0. Zero steps is handled apart to avoid dividing by zero.
  return ProgressSteps == 0 ? uint16_t(100) : uint16_t(100 / ProgressSteps);
}

void TDataSession::SettingChanged() {
  // Before login a change just stays in its field; after login the session's parameters are sent
  // again.
  if (Remote && RequestChannel->IsConnected() && RequestChannel->IsLoggedIn())
    RequestChannel->SendSessionParams();
}

// This setter and the four below share one pattern: an unchanged value costs no request, and the
// field is written before SettingChanged, so the new value stays stored even if sending it throws.
void TDataSession::SetProgressSteps(uint16_t value) {
  if (value == ProgressSteps) return;
  ProgressSteps = value;
  SettingChanged();
}

void TDataSession::SetForceBufferFlush(bool value) {
  if (value == ForceBufferFlush) return;
  ForceBufferFlush = value;
  SettingChanged();
}

void TDataSession::SetStrictChangeDetection(bool value) {
  if (value == StrictChangeDetection) return;
  StrictChangeDetection = value;
  SettingChanged();
}

void TDataSession::SetLockRetryCount(uint8_t value) {
  if (value == LockRetryCount) return;
  LockRetryCount = value;
  SettingChanged();
}

void TDataSession::SetLockWaitTime(uint16_t value) {
  if (value == LockWaitTime) return;
  LockWaitTime = value;
  SettingChanged();
}

void TDataSession::SetLockProtocol(uint8_t value) {
  if (value == LockProtocol) return;
  LockProtocol = value;
  SettingChanged();
}

void TDataSession::SetRemote(bool value) {
  // Ignored silently while connected. Remote selects the branch of every password and directory
  // operation, so switching it mid-connection would treat server directories as local ones.
  if (!RequestChannel->IsConnected()) Remote = value;
}

void TDataSession::SetRemoteEncryption(bool value) {
  if (!RequestChannel->IsConnected()) RemoteEncryption = value;
}

void TDataSession::SetRemoteEncryptionPassword(std::string_view value) {
  if (!RequestChannel->IsConnected()) RemoteEncryptionPassword = CutShort(value);
}

void TDataSession::SetRemotePing(bool value) {
  if (value == RemotePing) return;
  // Written before the channel is told, so that StartPing already finds the new setting.
  RemotePing = value;
  if (value) {
    RequestChannel->StartPing();
  } else {
    RequestChannel->StopPing();
  }
}

void TDataSession::SetRemotePingInterval(uint16_t seconds) {
  if (seconds == RemotePingInterval) return;
  RemotePingInterval = seconds;
  RequestChannel->StartPing();
}

// ---------------------------------------------------------------------------------
// Passwords

void TDataSession::SendPasswordRequest(uint16_t code, const std::string_view* text) {
  TSessionChannel& channel = *RequestChannel;
  // Held from the connection check to the reply check, so another thread cannot mix its items into
  // this message or read this reply. The guard also releases it when a step throws.
  TRequestLockGuard lock(channel);
  channel.EnsureConnected();
  channel.SetRequestCode(code);
  channel.BeginRequest();
  // A null text sends a request without items, as RemoveAllPasswords does.
  if (text != nullptr) channel.AddRequestItem(text->data(), int32_t(text->size()));
  channel.FinishRequest();
  channel.ExecuteRequest();
  channel.CheckReply();
}

void TDataSession::AddPassword(const std::string& text) {
  // Cut before any comparison, because SetText stores a cut text: an overlong password compared in
  // full would never be found and would be added twice.
  const std::string_view cut = std::string_view(text).substr(0, kShortStringMax);
  if (Remote) {
    SendPasswordRequest(REQUEST_ADDPASSWORD, &cut);
    return;
  }
  // Empty and already active texts are ignored without an error, which keeps each text unique in
  // Passwords.
  if (cut.empty() || HasPassword(cut)) return;
  // A parked password is brought back instead of being rebuilt, so tables that still borrow its
  // cipher context and tables opened from now on share one object.
  for (auto it = RemovedPasswords.begin(); it != RemovedPasswords.end(); ++it) {
    if ((*it)->TextEquals(cut)) {
      Passwords.push_back(std::move(*it));
      RemovedPasswords.erase(it);
      return;
    }
  }
  auto password = std::make_unique<TDataPassword>(this);
  password->SetText(cut);  // a failure frees the new object and changes no list
  Passwords.push_back(std::move(password));
}

// Locally the password is parked, not freed, since open tables may still use its context. The Find
// methods search only Passwords, so it no longer opens further tables. An unknown text is ignored.
void TDataSession::RemovePassword(std::string_view text) {
  const std::string_view cut = text.substr(0, kShortStringMax);
  if (Remote) {
    SendPasswordRequest(REQUEST_DELPASSWORD, &cut);
    return;
  }
  for (auto it = Passwords.begin(); it != Passwords.end(); ++it) {
    if ((*it)->TextEquals(cut)) {
      RemovedPasswords.push_back(std::move(*it));
      Passwords.erase(it);
      return;
    }
  }
}

void TDataSession::RemoveAllPasswords() {
  if (Remote) {
    SendPasswordRequest(REQUEST_DELALLPASSWORDS, nullptr);
    return;
  }
  while (!Passwords.empty()) {
    RemovedPasswords.push_back(std::move(Passwords.back()));
    Passwords.pop_back();
  }
}

bool TDataSession::HasPassword(std::string_view text) const {
  return FindPasswordByText(text) != nullptr;
}

// Compares the text as given, without cutting it, so an overlong one matches nothing; AddPassword
// passes a text that is already cut.
TDataPassword* TDataSession::FindPasswordByText(std::string_view text) const {
  for (const auto& password : Passwords)
    if (password->TextEquals(text)) return password.get();
  return nullptr;
}

// Each active password deciphers the stored digest with its own context until one yields its own
// digest, so the cost grows with the number of passwords.
TDataPassword* TDataSession::FindPasswordByDigest(const TMD5Digest& storedDigest) const {
  for (const auto& password : Passwords)
    if (password->MatchesDigest(storedDigest)) return password.get();
  return nullptr;
}

bool TDataSession::FindPasswordByText(const std::string& text, TTablePassword& password) {
  const TDataPassword* found = FindPasswordByText(std::string_view(text));
  // On a miss the caller's password is left unchanged.
  if (found == nullptr) return false;
  password = found->AsTablePassword();
  return true;
}

bool TDataSession::FindPasswordByDigest(const TMD5Digest& storedDigest, TTablePassword& password) {
  const TDataPassword* found = FindPasswordByDigest(storedDigest);
  if (found == nullptr) return false;
  password = found->AsTablePassword();
  return true;
}

// ---------------------------------------------------------------------------------
// Databases

TDataDirectory* TDataSession::FindDirectoryByName(std::string_view databaseName) const {
  // Remote directories are created with an empty path, so the name is what identifies them.
  for (const auto& directory : Directories)
    if (SameNameNoCase(directory->DatabaseName, databaseName)) return directory.get();
  return nullptr;
}

// Each successful call adds one use and must be paired with one CloseDirectory. A local session
// identifies a directory by path, a remote one by name. With noRequest a remote session only
// records the directory and asks the server for nothing. The keepTablesOpen value counts only when
// the directory object is created; a later opener gets the existing setting.
TDataDirectory* TDataSession::OpenDirectory(std::string_view databaseName,
                                            std::string_view directoryPath, bool keepTablesOpen,
                                            bool noRequest, bool matchName) {
  if (!Remote) {
    std::string path;
    const std::string trimmed = TrimText(directoryPath);
    // An ordinary database without a folder falls back to the working directory, while "Memory"
    // without one keeps an empty path. All memory databases opened that way therefore meet under
    // the same key.
    if (!IsMemoryName(databaseName)) {
      path = AppendPathDelim(trimmed.empty() ? TrimText(GetWorkingDirectory()) : trimmed);
    } else if (!trimmed.empty()) {
      path = AppendPathDelim(trimmed);
    }
    for (const auto& directory : Directories) {
      if (CompareShortText(directory->Path, path) != 0) continue;
      // Without matchName, two database names for one folder share a directory and its use count;
      // with it, each name gets a directory of its own.
      if (matchName && !SameNameNoCase(directory->DatabaseName, databaseName)) continue;
      directory->IncUseCount();
      return directory.get();
    }
    auto created = std::make_unique<TDataDirectory>(*this, databaseName, path);
    // The vector owns the object through a pointer, so this address stays valid when the vector
    // grows or other entries are erased.
    TDataDirectory* directory = created.get();
    Directories.push_back(std::move(created));
    directory->IncUseCount();
    directory->KeepTablesOpen = keepTablesOpen;
    return directory;
  }

  if (!noRequest) {
    TSessionChannel& channel = *RequestChannel;
    TRequestLockGuard lock(channel);
    channel.EnsureConnected();
    channel.SetRequestCode(REQUEST_OPENDATADIR);
    channel.BeginRequest();
    const std::string name = CutShort(databaseName);
    channel.AddRequestItem(name.data(), int32_t(name.size()));
    // Versions are scaled by 10,000, so the threshold 41700 is 4.17: a server reporting 41600 gets
    // the name alone, one reporting 41700 gets the name and the flag.
    if (channel.GetServerVersion() >= kServerVersionKeepTablesOpen) {
      const uint8_t keep = keepTablesOpen ? 1 : 0;
      channel.AddRequestItem(&keep, 1);
    }
    channel.FinishRequest();
    channel.ExecuteRequest();
    channel.CheckReply();
    // The server is asked even for a name that is already open, so its refusal still surfaces
    // through CheckReply. On a match the existing object and its handle are kept and the reply's
    // items are not read.
    if (TDataDirectory* found = FindDirectoryByName(databaseName)) {
      found->IncUseCount();
      return found;
    }
    auto created = std::make_unique<TDataDirectory>(*this, databaseName, std::string_view());
    const std::vector<uint8_t> handle = channel.ReadReplyItem();
    const std::vector<uint8_t> readOnly = channel.ReadReplyItem();
    // The sizes are checked before GetI32 reads four bytes. The new directory is not in the list
    // yet, so a malformed reply frees it and leaves Directories unchanged.
    if (handle.size() != 4 || readOnly.size() != 1) RaiseError(VIZARA_UNCOMPRESS);
    created->ServerHandle = GetI32(handle.data());
    created->ReadOnly = readOnly[0] != 0;
    created->KeepTablesOpen = keepTablesOpen;
    TDataDirectory* directory = created.get();
    Directories.push_back(std::move(created));
    directory->IncUseCount();
    return directory;
  }

  if (TDataDirectory* found = FindDirectoryByName(databaseName)) {
    found->IncUseCount();
    return found;
  }
  auto created = std::make_unique<TDataDirectory>(*this, databaseName, std::string_view());
  created->KeepTablesOpen = keepTablesOpen;
  TDataDirectory* directory = created.get();
  Directories.push_back(std::move(created));
  directory->IncUseCount();
  return directory;
}

void TDataSession::CloseDirectory(TDataDirectory* directory, bool noRequest) {
  // The pointer is looked up before it is used, so one that is already closed or belongs to
  // another session is ignored without being dereferenced. A use count of 0 means a close is
  // already under way, which stops a nested call.
  auto it = std::find_if(Directories.begin(), Directories.end(),
                         [directory](const auto& d) { return d.get() == directory; });
  if (it == Directories.end() || directory->UseCount == 0) return;
  directory->DecUseCount();
  // Only the last user closes: with two openers the first call takes the count from 2 to 1 and
  // returns here.
  if (directory->UseCount > 0) return;
  if (Remote && !noRequest) {
    // Closing never fails: a lost connection or a server error leaves nothing to undo.
    try {
      TSessionChannel& channel = *RequestChannel;
      TRequestLockGuard lock(channel);
      channel.EnsureConnected();
      channel.SetRequestCode(REQUEST_CLOSEDATADIR);
      channel.BeginRequest();
      uint8_t handle[4];
      PutI32(handle, directory->ServerHandle);
      channel.AddRequestItem(handle, 4);
      channel.FinishRequest();
      channel.ExecuteRequest();
      channel.CheckReply();
    } catch (...) {
    }
  }
  // The directory's destructor may reach back into the session; take it out first.
  it = std::find_if(Directories.begin(), Directories.end(),
                    [directory](const auto& d) { return d.get() == directory; });
  // Searched again because the request in between may have run code that changed Directories,
  // which would leave the earlier iterator invalid.
  if (it == Directories.end()) return;
  std::unique_ptr<TDataDirectory> owned = std::move(*it);
  Directories.erase(it);
  owned.reset();
}

// Ignores use counts and sends no close request itself, so every directory pointer handed out
// becomes invalid. The loop looks at the list afresh each time, as a directory's destructor may
// reach back into the session.
void TDataSession::CloseAllDirectories() {
  while (!Directories.empty()) {
    std::unique_ptr<TDataDirectory> owned = std::move(Directories.front());
    Directories.erase(Directories.begin());
    owned.reset();
  }
}

// ---------------------------------------------------------------------------------
// Server side

bool TDataSession::ServesRemoteClient() const { return Engine.IsServer && !InProcess; }

void TDataSession::SetInProcessMode(bool value) {
  // Besides saving work, this keeps a repeated true from overwriting the parked handler with the
  // one installed meanwhile.
  if (value == InProcess) return;
  InProcess = value;
  if (value) {
    SavedPasswordHandler = PasswordHandler;
  } else {
    // Leaving in-process mode restores the parked handler and drops whichever was set in between.
    PasswordHandler = SavedPasswordHandler;
    SavedPasswordHandler = {};
  }
}

// Every bound routine will receive this pointer as its first argument, so it must point to the
// kind of object the routines expect. The open directories are passed the new thread as well.
void TDataSession::AttachServerThread(void* thread) {
  Repoint(RemoteLoginHandler, thread);
  Repoint(RemoteTimeoutHandler, thread);
  Repoint(SendProgressHandler, thread);
  Repoint(ReceiveProgressHandler, thread);
  Repoint(RemoteTraceHandler, thread);
  Repoint(RemoteReconnectHandler, thread);
  Repoint(DatabasePathHandler, thread);
  Repoint(DatabaseRightsHandler, thread);
  Repoint(RightCheckHandler, thread);
  // In in-process mode the handler that talks to the client is the parked one.
  Repoint(InProcess ? SavedPasswordHandler : PasswordHandler, thread);
  Repoint(ProcedureProgressHandler, thread);
  for (const auto& directory : Directories) directory->AttachServerThread(thread);
}

void TDataSession::CallServerProcedure(const std::string& procedureName,
                                       const TProcedureParams& input, TProcedureParams& output) {
  // Cleared before the call, so results of an earlier procedure cannot be taken for this one's,
  // even if the call throws.
  output.Count = 0;
  output.Descriptors.clear();
  output.Values.clear();
  Engine.DoServerProcedure(this, procedureName, input, output);
}

// ---------------------------------------------------------------------------------
// Handlers

void TDataSession::SetRemoteLoginHandler(void* object,
                                         std::function<TRemoteLoginHandler> routine) {
  // Here and in the setters below, the object is only passed back to the routine and is not owned,
  // so it must outlive the binding. An empty routine unbinds the handler.
  RemoteLoginHandler = {object, std::move(routine)};
}
void TDataSession::SetRemoteTimeoutHandler(void* object,
                                           std::function<TRemoteTimeoutHandler> routine) {
  RemoteTimeoutHandler = {object, std::move(routine)};
}
void TDataSession::SetSendProgressHandler(void* object,
                                          std::function<TRemoteProgressHandler> routine) {
  SendProgressHandler = {object, std::move(routine)};
}
void TDataSession::SetReceiveProgressHandler(void* object,
                                             std::function<TRemoteProgressHandler> routine) {
  ReceiveProgressHandler = {object, std::move(routine)};
}
void TDataSession::SetRemoteTraceHandler(void* object,
                                         std::function<TRemoteTraceHandler> routine) {
  RemoteTraceHandler = {object, std::move(routine)};
}
void TDataSession::SetRemoteReconnectHandler(void* object,
                                             std::function<TRemoteReconnectHandler> routine) {
  RemoteReconnectHandler = {object, std::move(routine)};
}
void TDataSession::SetDatabasePathHandler(void* object,
                                          std::function<TSessionDatabasePathHandler> routine) {
  DatabasePathHandler = {object, std::move(routine)};
}
void TDataSession::SetDatabaseRightsHandler(
    void* object, std::function<TSessionDatabaseRightsHandler> routine) {
  DatabaseRightsHandler = {object, std::move(routine)};
}
void TDataSession::SetRightCheckHandler(void* object,
                                        std::function<TSessionRightCheckHandler> routine) {
  RightCheckHandler = {object, std::move(routine)};
}
void TDataSession::SetPasswordHandler(void* object, std::function<TPasswordHandler> routine) {
  // Sets the active handler only; in in-process mode the parked one is untouched and returns when
  // that mode ends.
  PasswordHandler = {object, std::move(routine)};
}
void TDataSession::SetProcedureProgressHandler(
    void* object, std::function<TProcedureProgressHandler> routine) {
  ProcedureProgressHandler = {object, std::move(routine)};
}

bool TDataSession::AskPassword() {
  if (!PasswordHandler.Bound()) return false;
  // Starts as false, so a handler must ask explicitly for another try; otherwise the caller's
  // search for a password ends.
  bool continueAsking = false;
  PasswordHandler.Routine(PasswordHandler.Object, continueAsking);
  return continueAsking;
}

void TDataSession::ResolveDatabasePath(const std::string& databaseName, std::string& path,
                                       int32_t maxLength) {
  // Without a handler the caller's path stands. The length limit is handed to the handler and not
  // enforced here.
  if (DatabasePathHandler.Bound())
    DatabasePathHandler.Routine(DatabasePathHandler.Object, databaseName, path, maxLength);
}

void TDataSession::GetDatabaseRights(const std::string& databaseName, uint32_t& rights) {
  // The caller's initial value is the result when no handler is bound, so set rights to the wanted
  // default before calling.
  if (DatabaseRightsHandler.Bound())
    DatabaseRightsHandler.Routine(DatabaseRightsHandler.Object, databaseName, rights);
}

void TDataSession::CheckDatabaseRight(TDataDirectory& directory, int32_t right) {
  // There is no result to inspect: a normal return, which is also what happens without a handler,
  // lets the caller go on.
  if (RightCheckHandler.Bound()) RightCheckHandler.Routine(RightCheckHandler.Object, directory, right);
}

}  // namespace vizara
