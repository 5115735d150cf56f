#include "components/hook_wrappers.h"

#include <memory>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"

namespace vizara::components {

namespace {

// The engine component frees every session component it still counts when it goes;
// a wrapper it already freed must not be freed again by its engine session.
struct TSessionHolder {
  TVIZARASession* Session = nullptr;
  ~TSessionHolder() {
    if (Engine() != nullptr) Engine()->FreeSessionIfCounted(Session);
  }
};

struct TDatabaseHolder {
  std::unique_ptr<TVIZARADatabase> Database;
};

}  // namespace

TVIZARASession* WrapperSession(TEngineSession* engineSession) {
  auto* session = dynamic_cast<TDataSession*>(engineSession);
  if (session == nullptr) return nullptr;
  if (auto* holder = static_cast<TSessionHolder*>(session->ServerSessionComponent.get())) {
    return holder->Session;
  }
  auto holder = std::make_shared<TSessionHolder>();
  holder->Session = new TVIZARASession(nullptr);
  holder->Session->AttachEngineSession(session);
  session->ServerSessionComponent = holder;
  return holder->Session;
}

TVIZARADatabase* WrapperDatabase(TVIZARASession* session, TDataDirectory* directory) {
  if (auto* holder = static_cast<TDatabaseHolder*>(directory->ServerDatabaseComponent.get())) {
    return holder->Database.get();
  }
  auto holder = std::make_shared<TDatabaseHolder>();
  holder->Database = std::make_unique<TVIZARADatabase>(session, directory);
  directory->ServerDatabaseComponent = holder;
  return holder->Database.get();
}

}  // namespace vizara::components
