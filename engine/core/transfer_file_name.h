// The one place that decides which file an export or import of a session reads or
// writes. Locally the name is the caller's own. For a session that serves a remote
// client the name is taken relative to the database's folder and must stay inside
// it: no absolute name, no ".." step and no link that leads out, so that a client
// can never reach a file of the server beside its databases.
#pragma once

#include <string>
#include <string_view>

namespace vizara {

class TDataSession;
class TTableDirectory;

// The file name to use, in the engine's path form. A name that would leave the
// database's folder raises the engine's access error with the name as written.
std::string ResolveTransferFileName(const TDataSession& session, const TTableDirectory& directory,
                                    std::string_view fileName);

}  // namespace vizara
