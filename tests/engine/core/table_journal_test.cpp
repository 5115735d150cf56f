#include "engine/core/table_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_file.h"
#include "engine/core/file_registry.h"
#include "platform/byte_codec.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes Filled(std::size_t size, uint8_t value) { return Bytes(size, value); }

// A table as the journal sees it: three files and a journal, by bare name.
struct Table {
  Table(TFileRegistry& registry, const test::TempDir& dir, const std::string& name)
      : Name(name), JournalName(dir.file(name + ".jnl")) {
    const char* extensions[3] = {".dat", ".idx", ".blb"};
    for (int kind = 0; kind < 3; ++kind) {
      Paths[kind] = dir.file(name + extensions[kind]);
      WriteAll(Paths[kind], Filled(4096, uint8_t(0x10 + kind)));
      Files[kind] = std::make_unique<TEngineFile>(&registry);
      Files[kind]->FileName = Paths[kind];
      Files[kind]->Open();
    }
  }
  TJournalFiles Open() { return {Files[0].get(), Files[1].get(), Files[2].get()}; }
  std::vector<Bytes> Contents() const {
    return {ReadAll(Paths[0]), ReadAll(Paths[1]), ReadAll(Paths[2])};
  }
  // The changes of one commit: the data header, a record past the end, an index page
  // and a cut BLOB file.
  void Gather(TTableJournal& journal, uint8_t value) {
    journal.Begin();
    journal.Gatherer(1).Add(512, Filled(1024, value).data(), 1024);
    journal.Gatherer(0).Add(5000, Filled(300, value).data(), 300);
    journal.Gatherer(2).Cut(1000);
    journal.Gatherer(0).Add(0, Filled(64, value).data(), 64);
  }

  std::string Name;
  std::string JournalName;
  std::string Paths[3];
  std::unique_ptr<TEngineFile> Files[3];
};

class Peers : public TJournalPeers {
 public:
  explicit Peers(std::map<std::string, Table*> tables) : Tables(std::move(tables)) {}
  std::string JournalName(const std::string& table) override {
    return Tables.at(table)->JournalName;
  }
  std::unique_ptr<TJournalPeer> Acquire(const std::string& table) override {
    ++Acquired;
    return std::make_unique<Peer>(*Tables.at(table));
  }
  int Acquired = 0;

 private:
  struct Peer : TJournalPeer {
    explicit Peer(Table& t) : T(t), J(t.JournalName) {}
    TTableJournal& Journal() override { return J; }
    TJournalFiles Files() override { return T.Open(); }
    Table& T;
    TTableJournal J;
  };
  std::map<std::string, Table*> Tables;
};

// Stops a commit at one named step, as a writer's death would.
struct FaultAt {
  explicit FaultAt(std::string step) {
    SetTableJournalFault([step](std::string_view at) {
      if (at == step) throw std::runtime_error("killed");
    });
  }
  ~FaultAt() { SetTableJournalFault({}); }
};

class TableJournalTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  TFileRegistry registry;
  Table a{registry, dir, "Alpha"};
  Table b{registry, dir, "Beta"};
};

TEST_F(TableJournalTest, ACommitWritesItsRegionsAndLeavesTheJournalEmpty) {
  TTableJournal journal(a.JournalName);
  a.Gather(journal, 0xAB);
  CommitJournals({{&journal, a.Open(), a.Name}}, true);

  const std::vector<Bytes> files = a.Contents();
  EXPECT_EQ(Bytes(files[0].begin(), files[0].begin() + 64), Filled(64, 0xAB));
  ASSERT_EQ(files[0].size(), 5300u);
  EXPECT_EQ(Bytes(files[0].begin() + 5000, files[0].end()), Filled(300, 0xAB));
  EXPECT_EQ(Bytes(files[1].begin() + 512, files[1].begin() + 1536), Filled(1024, 0xAB));
  EXPECT_EQ(files[2].size(), 1000u);
  EXPECT_FALSE(journal.Pending());
  EXPECT_FALSE(TTableJournal(a.JournalName).Pending());
}

// A writer that dies while writing its journal leaves a prefix of it: every prefix is
// dropped and changes nothing, the whole journal is redone.
TEST_F(TableJournalTest, EveryCutOfAJournalIsDroppedAndTheWholeOneRedone) {
  const std::vector<Bytes> before = a.Contents();
  Bytes whole;
  {
    TTableJournal journal(a.JournalName);
    a.Gather(journal, 0x5A);
    FaultAt fault("journal");
    EXPECT_THROW(CommitJournals({{&journal, a.Open(), a.Name}}, false), std::runtime_error);
    whole = ReadAll(a.JournalName);
  }
  ASSERT_GT(whole.size(), 1400u);
  Peers peers({{a.Name, &a}});
  for (std::size_t length = 0; length < whole.size(); length += (length < 80 ? 1 : 37)) {
    WriteAll(a.JournalName, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
    TTableJournal journal(a.JournalName);
    EXPECT_FALSE(RecoverJournal(journal, a.Open(), peers)) << length;
    EXPECT_EQ(a.Contents(), before) << length;
    EXPECT_FALSE(journal.Pending()) << length;
  }
  // A flipped byte anywhere fails the checksum too.
  Bytes flipped = whole;
  flipped[whole.size() / 2] ^= 1;
  WriteAll(a.JournalName, flipped);
  TTableJournal dropped(a.JournalName);
  EXPECT_FALSE(RecoverJournal(dropped, a.Open(), peers));
  EXPECT_EQ(a.Contents(), before);

  WriteAll(a.JournalName, whole);
  TTableJournal journal(a.JournalName);
  EXPECT_TRUE(RecoverJournal(journal, a.Open(), peers));
  EXPECT_NE(a.Contents(), before);
  EXPECT_EQ(a.Contents()[2].size(), 1000u);
  EXPECT_FALSE(journal.Pending());
}

// The data header goes first: a writer that dies between two files has already moved
// the header's counter, which is what other processes watch.
TEST_F(TableJournalTest, TheDataHeaderReachesItsFileBeforeAnythingElse) {
  const std::vector<Bytes> before = a.Contents();
  TTableJournal journal(a.JournalName);
  a.Gather(journal, 0x77);
  {
    FaultAt fault("file");
    EXPECT_THROW(CommitJournals({{&journal, a.Open(), a.Name}}, false), std::runtime_error);
  }
  const std::vector<Bytes> after = a.Contents();
  EXPECT_EQ(Bytes(after[0].begin(), after[0].begin() + 64), Filled(64, 0x77));
  EXPECT_EQ(after[1], before[1]);
  EXPECT_TRUE(journal.Pending());
}

struct TwoTableCase {
  const char* Name;
  const char* Step;       // where the writer died
  bool FromMaster;        // whose open finds the journal first
  bool Committed;         // both tables hold the commit afterwards
};

class TwoTableCommitTest : public TableJournalTest,
                           public ::testing::WithParamInterface<TwoTableCase> {};

TEST_P(TwoTableCommitTest, ACommitOverTwoTablesIsWholeOrAbsentAfterADeath) {
  const TwoTableCase& c = GetParam();
  const std::vector<Bytes> beforeA = a.Contents();
  const std::vector<Bytes> beforeB = b.Contents();
  std::vector<Bytes> committedA;
  std::vector<Bytes> committedB;
  {
    // What a whole commit leaves, for comparison, in a copy of the database.
    test::TempDir other;
    TFileRegistry files;
    Table ca(files, other, a.Name);
    Table cb(files, other, b.Name);
    TTableJournal ja(ca.JournalName);
    TTableJournal jb(cb.JournalName);
    ca.Gather(ja, 0xA1);
    cb.Gather(jb, 0xB2);
    CommitJournals({{&ja, ca.Open(), ca.Name}, {&jb, cb.Open(), cb.Name}}, false);
    committedA = ca.Contents();
    committedB = cb.Contents();
  }
  {
    TTableJournal ja(a.JournalName);
    TTableJournal jb(b.JournalName);
    a.Gather(ja, 0xA1);
    b.Gather(jb, 0xB2);
    if (std::string(c.Step) == "master") {
      // Died while writing the master: only the other table's journal is whole.
      jb.Seal(42, {a.Name, b.Name}, 1, false);
    } else {
      FaultAt fault(c.Step);
      EXPECT_THROW(CommitJournals({{&ja, a.Open(), a.Name}, {&jb, b.Open(), b.Name}}, false),
                   std::runtime_error);
    }
  }
  Peers peers({{a.Name, &a}, {b.Name, &b}});
  Table& first = c.FromMaster ? a : b;
  Table& second = c.FromMaster ? b : a;
  TTableJournal j1(first.JournalName);
  RecoverJournal(j1, first.Open(), peers);
  TTableJournal j2(second.JournalName);
  if (j2.Pending()) RecoverJournal(j2, second.Open(), peers);
  EXPECT_EQ(a.Contents(), c.Committed ? committedA : beforeA) << c.Name;
  EXPECT_EQ(b.Contents(), c.Committed ? committedB : beforeB) << c.Name;
  EXPECT_FALSE(TTableJournal(a.JournalName).Pending());
  EXPECT_FALSE(TTableJournal(b.JournalName).Pending());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TwoTableCommitTest,
    ::testing::Values(TwoTableCase{"MasterUnwrittenFromOther", "master", false, false},
                      TwoTableCase{"MasterUnwrittenFromMaster", "master", true, false},
                      TwoTableCase{"JournalsWrittenFromOther", "journal", false, true},
                      TwoTableCase{"JournalsWrittenFromMaster", "journal", true, true},
                      TwoTableCase{"BetweenTablesFromOther", "table", false, true},
                      TwoTableCase{"BetweenTablesFromMaster", "table", true, true},
                      TwoTableCase{"AppliedFromOther", "applied", false, true},
                      TwoTableCase{"AppliedFromMaster", "applied", true, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A large commit goes to its journal in pieces while it gathers; it is redone from the
// file alone.
TEST_F(TableJournalTest, ALargeCommitIsRedoneFromItsFile) {
  Bytes big(9 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 131 + (i >> 12));
  {
    TTableJournal journal(a.JournalName);
    journal.Begin();
    journal.Gatherer(0).Add(8192, big.data(), int32_t(big.size()));
    journal.Gatherer(0).Add(0, Filled(64, 0xEE).data(), 64);
    FaultAt fault("journal");
    EXPECT_THROW(CommitJournals({{&journal, a.Open(), a.Name}}, false), std::runtime_error);
  }
  Peers peers({{a.Name, &a}});
  TTableJournal journal(a.JournalName);
  EXPECT_TRUE(RecoverJournal(journal, a.Open(), peers));
  const Bytes data = ReadAll(a.Paths[0]);
  ASSERT_EQ(data.size(), 8192 + big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), data.begin() + 8192));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 64), Filled(64, 0xEE));
}

// A commit of many small scattered regions in two files, gathered past the size kept in
// memory, reaches every place with the bytes gathered for it: the data header, spilled
// first, before the rest; regions spilled to the journal file and those still in
// memory; a place written twice with its later bytes.
TEST_F(TableJournalTest, AManySmallRegionCommitPastTheMemoryPartWritesEveryRegion) {
  constexpr int32_t kRecord = 96;
  constexpr int32_t kRecords = 40000;
  constexpr int32_t kPage = 4096;
  std::vector<Bytes> model{ReadAll(a.Paths[0]), ReadAll(a.Paths[1])};
  auto put = [&](int kind, int64_t offset, const Bytes& bytes) {
    Bytes& file = model[std::size_t(kind)];
    if (file.size() < std::size_t(offset) + bytes.size()) file.resize(std::size_t(offset) + bytes.size());
    std::copy(bytes.begin(), bytes.end(), file.begin() + offset);
  };
  TTableJournal journal(a.JournalName);
  journal.Begin();
  auto add = [&](int kind, int64_t offset, const Bytes& bytes) {
    journal.Gatherer(kind).Add(offset, bytes.data(), int32_t(bytes.size()));
    put(kind, offset, bytes);
  };
  add(0, 0, Filled(64, 0x5A));
  for (int32_t i = 0; i < kRecords; ++i) {
    // Every record slot once, in a scattered order (a stride prime to the count).
    const int64_t slot = (int64_t(i) * 7919) % kRecords;
    Bytes record(kRecord);
    for (int32_t k = 0; k < kRecord; ++k) record[std::size_t(k)] = uint8_t(i * 31 + k);
    add(0, 64 + slot * kRecord, record);
    if (i % 50 == 0) add(1, int64_t(i % 97) * kPage, Filled(kPage, uint8_t(i / 50)));
  }
  add(0, 64 + 5 * kRecord, Filled(kRecord, 0xC3));
  ASSERT_GT(journal.GatheredBytes(), int64_t(4) << 20);
  CommitJournals({{&journal, a.Open(), a.Name}}, false);
  EXPECT_TRUE(ReadAll(a.Paths[0]) == model[0]);
  EXPECT_TRUE(ReadAll(a.Paths[1]) == model[1]);
  EXPECT_FALSE(TTableJournal(a.JournalName).Pending());
}

// Pages a commit's work pushes out of the cache go to the journal as it gathers and
// are read back from it, from the part already in the file or the part in memory, as
// they were added; the commit writes them with the rest.
TEST_F(TableJournalTest, KeptPagesComeBackAsGatheredFromTheFileOrFromMemory) {
  constexpr int32_t kPage = 4096;
  constexpr int32_t kPages = 1200;  // past the part the journal holds in memory
  TTableJournal journal(a.JournalName);
  journal.Begin();
  TWriteGatherer& index = journal.Gatherer(1);
  ASSERT_TRUE(index.Keeps());
  auto page = [](int32_t n) {
    Bytes bytes(kPage);
    for (int32_t k = 0; k < kPage; ++k) bytes[std::size_t(k)] = uint8_t(n * 13 + k);
    return bytes;
  };
  std::vector<int64_t> places;
  for (int32_t n = 0; n < kPages; ++n) {
    places.push_back(index.AddKept(int64_t(n) * kPage, page(n).data(), kPage));
    journal.Gatherer(0).Add(0, Filled(64, uint8_t(n)).data(), 64);
  }
  ASSERT_GT(journal.GatheredBytes(), int64_t(4) << 20);
  for (int32_t n : {0, 1, 517, kPages - 2, kPages - 1}) {
    Bytes back(kPage);
    index.ReadKept(places[std::size_t(n)], back.data(), kPage);
    EXPECT_TRUE(back == page(n)) << n;
  }
  CommitJournals({{&journal, a.Open(), a.Name}}, false);
  const Bytes written = ReadAll(a.Paths[1]);
  ASSERT_EQ(written.size(), std::size_t(kPages) * kPage);
  for (int32_t n : {0, 600, kPages - 1}) {
    EXPECT_TRUE(Bytes(written.begin() + int64_t(n) * kPage, written.begin() + int64_t(n + 1) * kPage) ==
                page(n))
        << n;
  }
  EXPECT_FALSE(TTableJournal(a.JournalName).Pending());
}

// A batch of large commits keeps the journal file's pages from one commit to the next.
// A commit that dies with its journal written over the old one's pages is redone; one
// whose journal is only partly written there, over any stretch of the old bytes, is
// dropped. A small commit after them gives the pages back.
TEST_F(TableJournalTest, ALargeJournalWrittenOverTheLastOnesPagesIsRedoneOrDropped) {
  const auto big = [](std::size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 131 + (i >> 12) + seed);
    return bytes;
  };
  const Bytes first = big(9 << 20, 1);
  const Bytes second = big((9 << 20) - 4096, 2);
  const auto gather = [&](TTableJournal& journal, const Bytes& bytes, uint8_t header) {
    journal.Begin();
    journal.Gatherer(0).Add(0, Filled(64, header).data(), 64);
    journal.Gatherer(1).Add(4096, bytes.data(), int32_t(bytes.size()));
  };
  Peers peers({{a.Name, &a}});
  TTableJournal journal(a.JournalName);
  gather(journal, first, 0xE1);
  CommitJournals({{&journal, a.Open(), a.Name}}, false);
  const Bytes old = ReadAll(a.JournalName);
  ASSERT_GT(old.size(), first.size());
  EXPECT_FALSE(journal.Pending());
  const std::vector<Bytes> committed = a.Contents();

  gather(journal, second, 0xE2);
  {
    FaultAt fault("journal");
    EXPECT_THROW(CommitJournals({{&journal, a.Open(), a.Name}}, false), std::runtime_error);
  }
  journal.Abandon();
  const Bytes whole = ReadAll(a.JournalName);
  ASSERT_EQ(whole.size(), old.size());
  // The second journal ends before the first did: the old bytes lie past its end.
  const std::size_t end = 64 + std::size_t(GetI64(whole.data() + 16));
  ASSERT_LT(end, whole.size());
  for (const std::size_t length : {std::size_t(0), std::size_t(8), std::size_t(64),
                                   std::size_t(100), std::size_t(1) << 20, std::size_t(5) << 20,
                                   end - second.size() / 2, end - 1}) {
    Bytes torn = old;
    std::copy(whole.begin(), whole.begin() + std::ptrdiff_t(length), torn.begin());
    // The header is written last: a body written whole under a header of the old
    // journal (cleared) is no journal either.
    WriteAll(a.JournalName, torn);
    TTableJournal recovered(a.JournalName);
    EXPECT_FALSE(RecoverJournal(recovered, a.Open(), peers)) << length;
    EXPECT_EQ(a.Contents(), committed) << length;
  }
  Bytes bodyOnly = whole;
  std::fill(bodyOnly.begin(), bodyOnly.begin() + 64, uint8_t(0));
  WriteAll(a.JournalName, bodyOnly);
  {
    TTableJournal recovered(a.JournalName);
    EXPECT_FALSE(RecoverJournal(recovered, a.Open(), peers));
    EXPECT_EQ(a.Contents(), committed);
  }

  WriteAll(a.JournalName, whole);
  {
    TTableJournal recovered(a.JournalName);
    EXPECT_TRUE(RecoverJournal(recovered, a.Open(), peers));
  }
  const std::vector<Bytes> redone = a.Contents();
  EXPECT_EQ(Bytes(redone[0].begin(), redone[0].begin() + 64), Filled(64, 0xE2));
  ASSERT_EQ(redone[1].size(), 4096 + first.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), redone[1].begin() + 4096));
  EXPECT_TRUE(std::equal(first.end() - 4096, first.end(), redone[1].end() - 4096));

  a.Gather(journal, 0x77);
  CommitJournals({{&journal, a.Open(), a.Name}}, false);
  EXPECT_LE(std::filesystem::file_size(a.JournalName), std::size_t(1) << 20);
  EXPECT_FALSE(journal.Pending());
}

// A table's journal of an older commit whose master has since moved on is dropped.
TEST_F(TableJournalTest, AJournalWhoseMasterHoldsAnotherCommitIsDropped) {
  const std::vector<Bytes> beforeB = b.Contents();
  TTableJournal jb(b.JournalName);
  b.Gather(jb, 0xB2);
  jb.Seal(7, {a.Name, b.Name}, 1, false);
  TTableJournal ja(a.JournalName);
  a.Gather(ja, 0xA1);
  ja.Seal(8, {a.Name}, 0, false);
  Peers peers({{a.Name, &a}, {b.Name, &b}});
  TTableJournal recovered(b.JournalName);
  EXPECT_FALSE(RecoverJournal(recovered, b.Open(), peers));
  EXPECT_EQ(b.Contents(), beforeB);
}

// A process closing the table deletes an empty journal, holding it exclusively for
// that moment; a busy machine can stretch the moment. Another process that looks for a
// journal meanwhile waits it out and finds nothing to recover, however long it takes.
TEST_F(TableJournalTest, AJournalHeldForItsDeletionIsWaitedOutAndFoundEmpty) {
  {
    TTableJournal journal(a.JournalName);
    a.Gather(journal, 0x31);
    CommitJournals({{&journal, a.Open(), a.Name}}, false);
  }
  ASSERT_GT(std::filesystem::file_size(a.JournalName), 0u);
  const int32_t held = OpenEngineFile(a.JournalName, false, true, false, false);
  ASSERT_GE(held, 0);
  std::thread deleter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::filesystem::remove(a.JournalName);
    CloseEngineFile(held);
  });
  TTableJournal reader(a.JournalName);
  bool pending = true;
  EXPECT_NO_THROW(pending = reader.Pending());
  deleter.join();
  EXPECT_FALSE(pending);
}

}  // namespace
}  // namespace vizara
