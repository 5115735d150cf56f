// The server benchmark: the database server program over loopback beside a private
// PostgreSQL cluster (started in a temporary folder on a free port and stopped
// afterwards), each workload once with compression and encryption off and once on
// where the client offers them. Every figure is the wall time per operation; the
// ratio is the server's time over PostgreSQL's (at or below 1.0 is the goal).
//
//   vizara_server_bench [--quick]
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_client.h"
#include "tests/server/server_process.h"
#include "tests/server/site_config.h"
#include "tests/server/statement_client.h"
#include "tests/support/temp_dir.h"

#ifdef VIZARA_BENCH_POSTGRES
#include <libpq-fe.h>
#endif

namespace vizara::bench {
namespace {

using test::TStatementClient;
using test::TStatementClientOptions;

// Sized for a run of a few minutes on a small machine.
struct Sizes {
  int32_t SerialLogins = 300;
  int32_t ParallelLoginsPerThread = 10;
  int32_t Appenders = 64;
  int32_t AppendsPerClient = 40;
  int32_t TableRows = 10000;
  int32_t Lookups = 1000;
  int32_t FetchRows = 1000000;
  // Records per record-block request of the fetch.
  int32_t FetchBlock = 2000;
};

// The text column of the fetched table: 32 characters, as wide as an MD5 in hex.
constexpr const char* kFetchText = "0123456789abcdef0123456789abcdef";

int32_t LookupId(int32_t i, int32_t rows) {
  return int32_t((uint64_t(i) * 2654435761u) % uint64_t(rows)) + 1;
}

// The wall time of body in seconds.
double Timed(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs body(thread) on count threads at once; the wall time.
double TimedThreads(int32_t count, const std::function<void(int32_t)>& body) {
  std::atomic<int32_t> failures{0};
  std::string failure;
  const double seconds = Timed([&] {
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        try {
          body(i);
        } catch (const std::exception& error) {
          if (failures++ == 0) failure = error.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  if (failures > 0) throw std::runtime_error(failure);
  return seconds;
}

// One workload's figure on one side: operations and wall time; Seconds < 0 when the
// side cannot run it (Note says why).
struct Figure {
  int64_t Ops = 0;
  double Seconds = -1;
  std::string Note;
  double MicrosPerOp() const { return Seconds * 1e6 / double(Ops); }
};

struct Line {
  std::string Workload;
  Figure Server;
  Figure Postgres;
};

// ---------------------------------------------------------------------------------
// The server side

class ServerSide {
 public:
  ServerSide(TDataEngine& engine) : Engine(engine) {
    test::WriteSiteConfig(Engine, Folder.file("site.scf"), Folder.str() + "db/", {});
    Process = std::make_unique<test::TServerProcess>(
        std::vector<std::string>{"--config", Folder.file("site.scf")});
  }
  ~ServerSide() {
    if (Process) Process->Stop();
  }

  std::unique_ptr<TStatementClient> Client(const TStatementClientOptions& options) {
    auto client = std::make_unique<TStatementClient>(Engine, Process->Port, options);
    client->Start();
    return client;
  }

  // Connect, login and logout; the server closes after a logout.
  void LoginLogout(const TStatementClientOptions& options) {
    TStatementClient client(Engine, Process->Port, options);
    client.Start();
    client.Logout();
  }

  Figure Logins(const TStatementClientOptions& options, int32_t threads, int32_t perThread) {
    Figure f;
    f.Ops = int64_t(threads) * perThread;
    f.Seconds = TimedThreads(threads, [&](int32_t) {
      for (int32_t i = 0; i < perThread; ++i) LoginLogout(options);
    });
    return f;
  }

  void Run(TStatementClient& client, uint32_t statement, const std::string& text) {
    if (client.Run(statement, text) != 0) throw std::runtime_error("refused: " + text);
  }

  Figure Appends(const TStatementClientOptions& options, const std::string& table,
                 int32_t clients, int32_t perClient) {
    {
      auto admin = Client(options);
      const uint32_t statement = admin->CreateStatement(admin->OpenDatabase(test::kLoadDatabase));
      Run(*admin, statement,
          "CREATE TABLE " + table + " (id INTEGER, v INTEGER, PRIMARY KEY (id))");
      admin->Logout();
    }
    Figure f;
    f.Ops = int64_t(clients) * perClient;
    f.Seconds = TimedThreads(clients, [&](int32_t c) {
      auto client = Client(options);
      const uint32_t statement = client->CreateStatement(client->OpenDatabase(test::kLoadDatabase));
      if (client->Prepare(statement, "INSERT INTO " + table + " (id, v) VALUES (?, ?)") != 0)
        throw std::runtime_error("insert refused");
      for (int32_t i = 0; i < perClient; ++i) {
        const int32_t id = c * perClient + i + 1;
        if (client->Execute(statement, {id, id}).Code != 0)
          throw std::runtime_error("an append was refused");
      }
      client->Logout();
    });
    return f;
  }

  // A remote session of the engine (the engine's own client) logged in to the server.
  std::unique_ptr<TDataSession> RemoteSession(const TStatementClientOptions& options) {
    auto session = std::make_unique<TDataSession>(Engine);
    session->RemoteTimeout = 60;
    session->RemoteUser = "Admin";
    session->RemotePassword = "KTPlume";
    session->RemoteAddress = "127.0.0.1";
    session->RemotePort = Process->Port;
    session->RemoteCompression = options.Compression;
    session->SetRemoteEncryption(options.Encrypted);
    session->SetRemote(true);
    session->Connect();
    session->Login();
    return session;
  }

  // A table of rows ids 1..rows with v = id, filled through prepared inserts.
  void FillKeyed(const TStatementClientOptions& options, const std::string& table, int32_t rows) {
    auto client = Client(options);
    const uint32_t statement = client->CreateStatement(client->OpenDatabase(test::kLoadDatabase));
    Run(*client, statement, "CREATE TABLE " + table + " (id INTEGER, v INTEGER, PRIMARY KEY (id))");
    if (client->Prepare(statement, "INSERT INTO " + table + " (id, v) VALUES (?, ?)") != 0)
      throw std::runtime_error("insert refused");
    for (int32_t id = 1; id <= rows; ++id)
      if (client->Execute(statement, {id, id}).Code != 0) throw std::runtime_error("fill refused");
    client->Logout();
  }

  // Looks rows of a keyed table up one request at a time: a find by the primary key
  // through a remote cursor, the record coming back with the reply.
  Figure Lookups(const TStatementClientOptions& options, const std::string& table, int32_t rows,
                 int32_t lookups) {
    auto session = RemoteSession(options);
    TDataDirectory* directory = session->OpenDirectory(test::kLoadDatabase, "", false, false, true);
    Figure f;
    f.Ops = lookups;
    int64_t found = 0;
    {
      TDataCursor cursor(*directory, false);
      cursor.SetTableName(table);
      cursor.OpenCursor(false);
      std::unique_ptr<TRecord> search = cursor.MakeRecordBuffer();
      std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
      f.Seconds = Timed([&] {
        for (int32_t i = 0; i < lookups; ++i) {
          const int32_t id = LookupId(i, rows);
          uint8_t value[8] = {};
          std::memcpy(value, &id, 4);
          cursor.SetFieldValue(1, *search, value, false, false);
          if (cursor.Find(false, search->Data.data(), 1, false, 0, record.get())) ++found;
        }
      });
    }
    if (found != lookups) f.Note = "found " + std::to_string(found);
    session->CloseDirectory(directory, false);
    session->Logout();
    return f;
  }

  // Makes the fetched table of ids 1..rows: a seed of 1,000 numbers crossed with
  // itself (rows must be a multiple of 1,000, at most 1,000,000).
  void FillFetched(TStatementClientOptions options, int32_t rows) {
    // The one statement that makes the rows takes a while.
    options.WaitMs = 600000;
    auto client = Client(options);
    const uint32_t statement = client->CreateStatement(client->OpenDatabase(test::kLoadDatabase));
    Run(*client, statement, "CREATE TABLE seed (n INTEGER, PRIMARY KEY (n))");
    Run(*client, statement,
        "CREATE TABLE fetched (id INTEGER, v INTEGER, t VARCHAR(32), PRIMARY KEY (id))");
    if (client->Prepare(statement, "INSERT INTO seed (n) VALUES (?)") != 0)
      throw std::runtime_error("seed refused");
    for (int32_t n = 0; n < 1000; ++n)
      if (client->Execute(statement, {n}).Code != 0) throw std::runtime_error("seed refused");
    std::string fill = "INSERT INTO fetched (id, v, t) SELECT a.n * 1000 + b.n + 1, "
                       "(a.n * 1000 + b.n + 1) * 7, '";
    fill += kFetchText;
    fill += "' FROM seed a, seed b WHERE a.n < ";
    fill += std::to_string(rows / 1000);
    const double seconds = Timed([&] { Run(*client, statement, fill); });
    std::fprintf(stderr, "the fetched table of %d rows made in %.1f s\n", int(rows), seconds);
    client->Logout();
  }

  // Reads the whole fetched table through record blocks of a remote cursor.
  Figure Fetch(const TStatementClientOptions& options, int32_t rows, int32_t block) {
    auto session = RemoteSession(options);
    TDataDirectory* directory = session->OpenDirectory(test::kLoadDatabase, "", false, false, true);
    Figure f;
    f.Ops = rows;
    int64_t read = 0;
    {
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("fetched");
      cursor.OpenCursor(false);
      std::vector<uint8_t> records(std::size_t(block) * std::size_t(cursor.RecordSize));
      std::vector<uint8_t> bookmarks(std::size_t(block) * std::size_t(cursor.GetKeyLength()));
      f.Seconds = Timed([&] {
        int32_t count = block;
        uint16_t rc = cursor.ReadFirstRecordBlock(count, records.data(), bookmarks.data());
        for (;;) {
          read += count;
          if (rc != 0) break;
          count = block;
          rc = cursor.ReadNextRecordBlock(count, records.data(), bookmarks.data());
        }
        if (rc != VIZARA_EOF) throw std::runtime_error("a record block read failed");
      });
    }
    if (read != rows) f.Note = "read " + std::to_string(read);
    session->CloseDirectory(directory, false);
    session->Logout();
    return f;
  }

  TDataEngine& Engine;
  test::TempDir Folder;
  std::unique_ptr<test::TServerProcess> Process;
};

// ---------------------------------------------------------------------------------
// The PostgreSQL side

#ifdef VIZARA_BENCH_POSTGRES

constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin/";

class PostgresSide {
 public:
  PostgresSide() {
    Port = test::FreeLoopbackPort();
    // The cluster's programs refuse to run as root: they run as the postgres user.
    std::string prefix;
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("postgres");
      if (user == nullptr) throw std::runtime_error("no postgres user to run the cluster as");
      if (::chown(Folder.path().c_str(), user->pw_uid, user->pw_gid) != 0)
        throw std::runtime_error("the cluster folder cannot be handed over");
      prefix = "runuser -u postgres -- ";
    }
    Prefix = prefix;
    const std::string data = Folder.str() + "data";
    Shell(Prefix + kPostgresBin + "initdb -D " + data +
          " -U bench --auth=trust --no-sync -E UTF8 --locale=C >/dev/null 2>&1");
    // Commits wait for no disk flush, as the server's acknowledgements do not.
    Shell(Prefix + kPostgresBin + "pg_ctl -D " + data + " -l " + Folder.str() + "log -w -o \"-p " +
          std::to_string(Port) + " -k " + Folder.str() +
          " -c listen_addresses=127.0.0.1 -c synchronous_commit=off -c max_connections=300"
          " -c shared_buffers=128MB\" start >/dev/null 2>&1");
    Started = true;
  }
  ~PostgresSide() {
    if (Started)
      std::system((Prefix + kPostgresBin + "pg_ctl -D " + Folder.str() +
                   "data -m fast -w stop >/dev/null 2>&1").c_str());
  }

  PGconn* Connect() {
    const std::string info = "host=127.0.0.1 port=" + std::to_string(Port) +
                             " user=bench dbname=postgres sslmode=disable gssencmode=disable";
    PGconn* connection = PQconnectdb(info.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
      const std::string message = PQerrorMessage(connection);
      PQfinish(connection);
      throw std::runtime_error("postgres: " + message);
    }
    return connection;
  }

  static void Exec(PGconn* connection, const std::string& text) {
    PGresult* result = PQexec(connection, text.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw std::runtime_error("postgres: " + text + ": " + PQerrorMessage(connection));
  }

  // Executes the prepared statement "s" with integer parameters; the rows it touched.
  static int64_t ExecPrepared(PGconn* connection, const std::vector<int32_t>& values) {
    std::vector<std::string> texts;
    for (const int32_t value : values) texts.push_back(std::to_string(value));
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    PGresult* result = PQexecPrepared(connection, "s", int(values.size()), pointers.data(),
                                      nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    const int64_t touched = std::atoll(PQcmdTuples(result));
    PQclear(result);
    if (status != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(connection));
    return touched;
  }

  static void Prepare(PGconn* connection, const std::string& text, int params) {
    PGresult* result = PQprepare(connection, "s", text.c_str(), params, nullptr);
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(connection));
  }

  Figure Logins(int32_t threads, int32_t perThread) {
    Figure f;
    f.Ops = int64_t(threads) * perThread;
    f.Seconds = TimedThreads(threads, [&](int32_t) {
      for (int32_t i = 0; i < perThread; ++i) PQfinish(Connect());
    });
    return f;
  }

  Figure Appends(int32_t clients, int32_t perClient) {
    {
      PGconn* admin = Connect();
      Exec(admin, "CREATE TABLE appended (id INTEGER PRIMARY KEY, v INTEGER)");
      PQfinish(admin);
    }
    Figure f;
    f.Ops = int64_t(clients) * perClient;
    f.Seconds = TimedThreads(clients, [&](int32_t c) {
      PGconn* connection = Connect();
      Prepare(connection, "INSERT INTO appended (id, v) VALUES ($1, $2)", 2);
      for (int32_t i = 0; i < perClient; ++i) {
        const int32_t id = c * perClient + i + 1;
        ExecPrepared(connection, {id, id});
      }
      PQfinish(connection);
    });
    return f;
  }

  // Looks rows up by key one request at a time through a prepared SELECT.
  Figure Lookups(int32_t rows, int32_t lookups) {
    PGconn* connection = Connect();
    Exec(connection, "CREATE TABLE looked (id INTEGER PRIMARY KEY, v INTEGER)");
    Exec(connection, "INSERT INTO looked SELECT g, g FROM generate_series(1, " +
                         std::to_string(rows) + ") g");
    Exec(connection, "VACUUM ANALYZE looked");
    PGresult* prepared =
        PQprepare(connection, "k", "SELECT id, v FROM looked WHERE id = $1", 1, nullptr);
    PQclear(prepared);
    Figure f;
    f.Ops = lookups;
    int64_t found = 0;
    f.Seconds = Timed([&] {
      for (int32_t i = 0; i < lookups; ++i) {
        const std::string id = std::to_string(LookupId(i, rows));
        const char* value = id.c_str();
        PGresult* result = PQexecPrepared(connection, "k", 1, &value, nullptr, nullptr, 0);
        if (PQresultStatus(result) == PGRES_TUPLES_OK) found += PQntuples(result);
        PQclear(result);
      }
    });
    if (found != lookups) f.Note = "found " + std::to_string(found);
    PQfinish(connection);
    return f;
  }

  Figure Fetch(int32_t rows) {
    PGconn* connection = Connect();
    Exec(connection, "CREATE TABLE fetched AS SELECT g AS id, g * 7 AS v, md5(g::text) AS t "
                     "FROM generate_series(1, " + std::to_string(rows) + ") g");
    Figure f;
    f.Ops = rows;
    int64_t read = 0;
    f.Seconds = Timed([&] {
      PGresult* result = PQexec(connection, "SELECT * FROM fetched");
      for (int r = 0; r < PQntuples(result); ++r) read += PQgetlength(result, r, 2) > 0 ? 1 : 0;
      PQclear(result);
    });
    if (read != rows) f.Note = "read " + std::to_string(read);
    PQfinish(connection);
    return f;
  }

 private:
  void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  test::TempDir Folder;
  std::string Prefix;
  int32_t Port = 0;
  bool Started = false;
};

#endif

// ---------------------------------------------------------------------------------
// The table

std::string Cell(const Figure& f) {
  if (f.Seconds < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", f.MicrosPerOp());
  return text;
}

void PrintTable(const std::vector<Line>& lines) {
  std::printf("%-58s %8s %12s %12s %7s\n", "workload (wall time per operation, us)", "ops",
              "server", "postgres", "ratio");
  for (const Line& line : lines) {
    std::string ratio = "-";
    if (line.Server.Seconds >= 0 && line.Postgres.Seconds >= 0) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f",
                    line.Server.MicrosPerOp() / line.Postgres.MicrosPerOp());
      ratio = text;
    }
    const int64_t ops = line.Server.Seconds >= 0 ? line.Server.Ops : line.Postgres.Ops;
    std::printf("%-58s %8lld %12s %12s %7s\n", line.Workload.c_str(),
                static_cast<long long>(ops), Cell(line.Server).c_str(),
                Cell(line.Postgres).c_str(), ratio.c_str());
  }
  for (const Line& line : lines) {
    if (!line.Server.Note.empty())
      std::printf("  server,   %s: %s\n", line.Workload.c_str(), line.Server.Note.c_str());
    if (!line.Postgres.Note.empty())
      std::printf("  postgres, %s: %s\n", line.Workload.c_str(), line.Postgres.Note.c_str());
  }
}

int Main(int argc, char** argv) {
  Sizes sizes;
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) {
    sizes.SerialLogins = 50;
    sizes.ParallelLoginsPerThread = 3;
    sizes.AppendsPerClient = 20;
    sizes.TableRows = 2000;
    sizes.Lookups = 500;
    sizes.FetchRows = 100000;
  }
  RegisterRemoteClient();
  TStandaloneEngine engine;
  engine->Startup("vizara.lck");
  std::vector<Line> lines;
  {
    ServerSide server(*engine);
    struct Transport {
      const char* Name;
      TStatementClientOptions Options;
    };
    TStatementClientOptions packed;
    packed.Encrypted = true;
    packed.Compression = 6;
    const Transport transports[] = {{"plain", {}}, {"compressed+encrypted", packed}};
    int32_t tableNumber = 0;
    server.FillKeyed({}, "looked", sizes.TableRows);
    server.FillFetched({}, sizes.FetchRows);
    for (const Transport& t : transports) {
      const std::string suffix = std::string(", ") + t.Name;
      lines.push_back({"connect + login + logout, 1 thread" + suffix,
                       server.Logins(t.Options, 1, sizes.SerialLogins), {}});
      lines.push_back({"connect + login + logout, 64 threads" + suffix,
                       server.Logins(t.Options, 64, sizes.ParallelLoginsPerThread), {}});
      lines.push_back({"64 clients appending to one table" + suffix,
                       server.Appends(t.Options, "appended" + std::to_string(++tableNumber),
                                      sizes.Appenders, sizes.AppendsPerClient),
                       {}});
      lines.push_back({"key look-up (cursor find / prepared SELECT), 1 client" + suffix,
                       server.Lookups(t.Options, "looked", sizes.TableRows, sizes.Lookups), {}});
      lines.push_back({"fetch " + std::to_string(sizes.FetchRows) +
                           " rows (record blocks / SELECT *)" + suffix,
                       server.Fetch(t.Options, sizes.FetchRows, sizes.FetchBlock), {}});
    }
  }
#ifdef VIZARA_BENCH_POSTGRES
  try {
    PostgresSide postgres;
    // The PostgreSQL client offers neither compression nor (without a certificate
    // set up) encryption here: both rows of a workload compare with its plain run.
    const Figure serial = postgres.Logins(1, sizes.SerialLogins);
    const Figure parallel = postgres.Logins(64, sizes.ParallelLoginsPerThread);
    const Figure appends = postgres.Appends(sizes.Appenders, sizes.AppendsPerClient);
    const Figure lookups = postgres.Lookups(sizes.TableRows, sizes.Lookups);
    const Figure fetch = postgres.Fetch(sizes.FetchRows);
    const Figure order[] = {serial, parallel, appends, lookups, fetch};
    constexpr std::size_t kPerTransport = std::size(order);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].Postgres = order[i % kPerTransport];
  } catch (const std::exception& error) {
    std::fprintf(stderr, "postgres side: %s\n", error.what());
  }
#else
  for (Line& line : lines) line.Postgres.Note = "built without libpq";
#endif
  engine->Shutdown();
  std::printf("Server: vizara-server on 127.0.0.1; logins and appends through prepared "
              "statements with parameters,\n  look-ups and the fetch through the engine's "
              "remote cursor (find by key, record blocks of %d);\n  one request at a time "
              "per client.\n", int(sizes.FetchBlock));
  std::printf("PostgreSQL 15: private cluster on 127.0.0.1, synchronous_commit=off, "
              "shared_buffers=128MB,\n  libpq with prepared statements, sslmode=disable, "
              "gssencmode=disable.\n\n");
  PrintTable(lines);
  return 0;
}

}  // namespace
}  // namespace vizara::bench

int main(int argc, char** argv) {
  try {
    return vizara::bench::Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vizara_server_bench: %s\n", error.what());
    return 1;
  }
}
