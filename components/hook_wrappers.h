// The session and database components the engine component puts around an engine
// session and a directory, so that trigger, record-error and procedure handlers work
// with components. Each is made on first need and kept in its engine object's slot,
// which frees it with the object.
//
// The database wrapper has one owner, its directory's slot; it is bound to the wrapper
// session by reference only, so a session that goes first leaves it bound to none
// instead of freeing it under the directory.
#pragma once

namespace vizara {
class TEngineSession;
class TDataDirectory;
}

namespace vizara::components {

class TVIZARASession;
class TVIZARADatabase;

// Nil for an engine session that is not a local data session.
TVIZARASession* WrapperSession(TEngineSession* engineSession);
TVIZARADatabase* WrapperDatabase(TVIZARASession* session, TDataDirectory* directory);

}  // namespace vizara::components
