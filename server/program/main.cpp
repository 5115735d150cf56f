// vizara-server: runs the database server of this engine until it is told to stop.
//
//   vizara-server [--address A] [--port N] [--admin-port N] [--config FILE]
//                 [--encrypted-only] [--help]
//
// --encrypted-only refuses every connection that is not encrypted.
// The configuration file's password comes from VIZARA_CONFIG_PASSWORD and the
// connections' encryption password from VIZARA_ENCRYPTION_PASSWORD; without them the
// built-in defaults hold. Every log entry of the server is written to the error
// output as one line. SIGTERM and SIGINT stop the server cleanly.
//
// The files the server makes (tables, indexes, BLOBs, backups, database folders,
// its configuration) are its user's alone: the rights the server checks would mean
// nothing if any local user could read them. Its soft limit of open descriptors is
// raised to the hard one, each connection taking one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>

#include "components/engine_component.h"
#include "server/database_server.h"
#include "server/file_configuration.h"
#include "server/server_log.h"

namespace {

using vizara::components::TVIZARAEngine;

struct TOptions {
  std::string Address;
  int32_t Port = -1;
  int32_t AdminPort = -1;
  std::string ConfigFile;
  bool HasAddress = false;
  bool EncryptedOnly = false;
  bool Help = false;
};

void Usage(std::ostream& out) {
  out << "usage: vizara-server [--address A] [--port N] [--admin-port N] [--config FILE]\n"
         "                     [--encrypted-only] [--help]\n";
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool ParsePort(const char* text, int32_t& port) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = int32_t(value);
  return true;
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      options.Help = true;
      continue;
    }
    if (name == "--encrypted-only") {
      options.EncryptedOnly = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (name == "--address") {
      options.Address = value;
      options.HasAddress = true;
    } else if (name == "--port") {
      if (!ParsePort(value, options.Port)) return false;
    } else if (name == "--admin-port") {
      if (!ParsePort(value, options.AdminPort)) return false;
    } else if (name == "--config") {
      options.ConfigFile = value;
    } else {
      return false;
    }
  }
  return true;
}

std::mutex gErrorOutputLock;

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    Usage(std::cerr);
    return 2;
  }
  if (options.Help) {
    Usage(std::cout);
    return 0;
  }
  RaiseDescriptorLimit();
  // The signals are taken by sigwait below, on this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int exitCode = 0;
  try {
    vizara::server::RegisterDatabaseServer();
    vizara::server::UseConfigurationFile();
    vizara::components::InitializeEngineComponents();
    TVIZARAEngine* engine = vizara::components::Engine();
    engine->SetEngineType(vizara::components::etServer);
    if (options.HasAddress) engine->SetServerMainAddress(options.Address);
    if (options.Port >= 0) engine->SetServerMainPort(options.Port);
    if (options.AdminPort >= 0) engine->SetServerAdminPort(options.AdminPort);
    if (!options.ConfigFile.empty()) engine->SetServerConfigFileName(options.ConfigFile);
    if (options.EncryptedOnly) engine->SetServerEncryptedOnly(true);
    if (const char* password = std::getenv("VIZARA_CONFIG_PASSWORD"); password && *password)
      engine->SetServerConfigPassword(password);
    if (const char* password = std::getenv("VIZARA_ENCRYPTION_PASSWORD"); password && *password)
      engine->SetServerEncryptionPassword(password);
    engine->OnServerLogEvent = [](vizara::framework::TComponent*, const vizara::TLogRecord& record) {
      std::lock_guard<std::mutex> guard(gErrorOutputLock);
      std::cerr << vizara::server::FormatLogRecord(record) << std::endl;
    };
    engine->SetActive(true);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    engine->SetActive(false);
  } catch (const std::exception& error) {
    std::lock_guard<std::mutex> guard(gErrorOutputLock);
    std::cerr << "vizara-server: " << error.what() << std::endl;
    exitCode = 1;
  }
  try {
    vizara::components::FinalizeEngineComponents();
  } catch (...) {
  }
  return exitCode;
}
