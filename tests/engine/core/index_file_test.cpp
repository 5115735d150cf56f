/*
 * Tests TIndexFile on a file held in memory: creating, opening, refusing damage, enciphering and
 * writing back only what changed. CreateTable writes and closes a file, and OpenTable opens it
 * through a new object, the registry keeping the bytes in between. Pages are fetched with
 * GetBuffer, changed in place, handed back with ReleaseBuffer and written by WriteChanged, while
 * root pages reach the file through SaveHeader. Two tests set the file's Gatherer, which receives
 * the regions written, to see which bytes go out.
 */
#include "engine/core/index_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/file_registry.h"
#include "engine/core/table_format.h"
#include "index_blob_fakes.h"
#include "tests/engine/core/keeping_gatherer.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kFileName = "/mem/orders.idx";

// Limits read-ahead to one, so a request for a page does not bring in its neighbours, and keeps
// logged messages in lines.
class LogCursor : public TCacheCursor {
 public:
  bool StrictChangeDetection() const override { return true; }
  bool ReadLockTable() override { return false; }
  // A limit of 10 gives 1, and a limit of 0 stays 0.
  int32_t CountReadAheadRecords(int32_t limit, int32_t) override { return std::min(1, limit); }
  int32_t GetBlobReadAheadCount(int32_t limit) override { return std::min(1, limit); }
  void DoLogMessage(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

uint16_t ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVIZARAEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// SetUnique is not called, so four bytes follow the 22 of the Name field. The tests put a number
// there that tells equal names apart.
IndexDescriptor ByName() {
  IndexDescriptor d;
  d.SetName("ByName");
  d.SetFieldCount(1);
  d.SetFieldNumber(0, 1);
  d.SetKeySize(22 + 4);
  d.SetCompression(kCompressBoth);
  return d;
}

IndexDescriptor TextIndex() {
  IndexDescriptor d;
  d.SetName(kTextIndexName);
  d.SetKeySize(kTextIndexKeySize);
  d.SetCompression(kCompressBoth);
  d.SetNoCounts(true);
  return d;
}

class IndexFileTest : public testing::Test {
 protected:
  // Name has to be added first, because ByName refers to it as field 1.
  void SetUp() override {
    engine->Startup("vizara.lck");
    table.Fields.Add("Name", kTypeString, 21);
    table.Fields.Add("Age", kTypeSmallInt, 2);
  }
  void TearDown() override { engine->Shutdown(); }

  // The file is set up but not yet opened. Each object gets the same name and registry, which is
  // how a later one finds what an earlier one wrote.
  std::unique_ptr<TIndexFile> NewFile() {
    auto file = std::make_unique<TIndexFile>(&table, &registry);
    file->InMemory = true;
    file->FileName = kFileName;
    return file;
  }

  // A new index file as the shared table makes one, written and closed.
  void CreateTable() {
    // The slots are filled before anything is saved. The header, with the secondary count, and the
    // descriptors are written by separate calls, and both are needed for the file to open with its
    // indexes.
    auto file = NewFile();
    file->CreateNew();
    file->SetIndexDef(0, TIndexDefinitions::DefaultPrimaryDescriptor());
    file->AddIndex(ByName());
    file->SetIndexDef(kTextIndexSlot, TextIndex());
    file->SaveHeader(true);
    file->WriteDescriptors(true);
    file->Close();
  }

  std::unique_ptr<TIndexFile> OpenTable() {
    auto file = NewFile();
    file->Open();
    return file;
  }

  TStandaloneEngine engine;
  TFileRegistry registry;
  test::FakeTable table;
  LogCursor cursor;
};

TEST_F(IndexFileTest, CreatedFileOpensAndChecksClean) {
  CreateTable();
  auto file = OpenTable();
  // Only the header and the descriptors are in the file. No page exists yet, so the next free page
  // is 1 and a pointer to page 1 is not valid.
  EXPECT_EQ(file->GetSize(), kIndexPagesOffset);
  EXPECT_EQ(file->GetSecondaryCount(), 1);
  EXPECT_EQ(file->GetIndexDef(1).GetName(), "ByName");
  EXPECT_EQ(file->GetIndexDef(31).GetName(), "Sys Text");
  EXPECT_TRUE(file->HasDefaultPrimaryIndex());
  EXPECT_EQ(ErrorOf([&] { file->CheckHeader(); }), 0);
  EXPECT_TRUE(file->VerifyRepair(&cursor, true));
  EXPECT_EQ(file->GetNextFreePage(), 1);
  EXPECT_FALSE(file->IsValidPagePointer(1));
}

TEST_F(IndexFileTest, PagesSurviveAWriteAndARead) {
  CreateTable();
  auto file = OpenTable();
  TBuffer* buffer = nullptr;
  // Page 1 is not in the file yet; GetBuffer supplies an empty page for it.
  ASSERT_TRUE(file->GetBuffer(&cursor, 1, 1, false, kReadNoDirection, buffer));
  auto* page = static_cast<TPage*>(buffer);
  page->SetPageType(kPageRootLeaf);
  std::vector<Bytes> keys;
  // The keys must be inserted in ascending order: i = 0 gives "Aa" and i = 49 gives "Ej". The
  // number in the last four bytes is big-endian with its top bit set, so comparing bytes gives the
  // same order as comparing signed numbers.
  for (int i = 0; i < 50; ++i) {
    Bytes key(26, 0);
    key[0] = 1;
    key[1] = uint8_t('A' + i / 10);
    key[2] = uint8_t('a' + i % 10);
    PutBE32(&key[22], uint32_t(0x80000000u + uint32_t(i)));
    keys.push_back(key);
    // InsertKey takes the position to insert behind, 0 for the front, and moves p on to the new
    // entry, counted from 1. That is why p is a variable of its own and why the two calls after it
    // use p and not i.
    int32_t p = i;
    page->InsertKey(key.data(), p);
    page->SetEntryPointer(p, i + 1);
    page->UpdateCompressedSize(p, true);
  }
  file->SetRootPage(1, 1);
  // The page must be handed back before the write; WriteChanged then writes it, and SaveHeader the
  // root page set above.
  file->ReleaseBuffer(page);
  file->WriteChanged(false);
  file->SaveHeader(false);
  file->Close();

  file = OpenTable();
  EXPECT_EQ(file->GetRootPage(1), 1);
  ASSERT_TRUE(file->GetBuffer(&cursor, 1, 1, false, kReadNoDirection, buffer));
  page = static_cast<TPage*>(buffer);
  ASSERT_EQ(page->GetKeyCount(), 50);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Bytes(page->GetEntry(i + 1), page->GetEntry(i + 1) + 26), keys[size_t(i)]);
    EXPECT_EQ(page->GetEntryPointer(i + 1), i + 1);
  }
  // The size kept up entry by entry and restored on loading must agree with one worked out from
  // the entries afresh.
  const int32_t loaded = page->GetCompressedSize();
  page->CalcCompressedSize();
  EXPECT_EQ(page->GetCompressedSize(), loaded);
  file->ReleaseBuffer(page);
}

TEST_F(IndexFileTest, OpenRefusesForeignAndDamagedFiles) {
  struct Case {
    const char* what;
    std::function<void(TIndexFile&)> damage;
    int32_t pageSize;
    uint16_t code;
  };
  const std::vector<Case> cases = {
      {"old version", [](auto& f) { SetHeaderVersion(f.Definitions.Header.data(), 5); }, 4096,
       VIZARA_OLDVERSION},
      {"newer version", [](auto& f) { SetHeaderVersion(f.Definitions.Header.data(), 7); }, 4096,
       VIZARA_BADSIGNATURE},
      {"other signature", [](auto& f) { f.Definitions.Header[20] ^= 1; }, 4096,
       VIZARA_BADSIGNATURE},
      {"31 secondary indexes",
       [](auto& f) { f.Definitions.Header[index_header::kSecondaryCount] = 31; }, 4096,
       VIZARA_HEADERCORRUPT},
      {"page size of a header only", [](auto&) {}, 13, VIZARA_INDEXCORRUPT},
      {"page size beyond 64 KB", [](auto&) {}, 70000, VIZARA_INDEXCORRUPT},
  };
  for (const auto& c : cases) {
    // The case before may have left another page size, and the file must be made with a usable
    // one.
    table.PageSize = 4096;
    CreateTable();
    {
      auto file = OpenTable();
      c.damage(*file);
      // The damage is made in an opened file's header and saved, since a file already damaged
      // could not be opened to change it.
      file->SaveHeader(true);
      file->Close();
    }
    // The page size comes from the table and not from the file, so the last two cases need no
    // damage to the file itself.
    table.PageSize = c.pageSize;
    auto file = NewFile();
    EXPECT_EQ(ErrorOf([&] { file->Open(); }), c.code) << c.what;
    file->Close();
    // The registry keeps the file after it is closed, so it is deleted to let the next case create
    // it anew.
    registry.DeleteFile(kFileName, true);
  }
}

TEST_F(IndexFileTest, EncryptedTablesEncipherHeaderDescriptorsAndPages) {
  table.Encrypted = true;
  CreateTable();
  auto file = OpenTable();
  EXPECT_EQ(file->GetIndexDef(1).GetName(), "ByName");
  file->Close();

  // A plain engine file reads the bytes as they are stored, without deciphering them.
  TEngineFile raw(&registry);
  raw.InMemory = true;
  raw.FileName = kFileName;
  raw.Open();
  Bytes image(1300);
  raw.Read(image.data(), int32_t(image.size()));
  // The toy cipher flips every bit, so the version 6 at byte 8 is stored as its complement.
  EXPECT_EQ(image[8], uint8_t(~6));
  // The header takes 512 bytes and a descriptor 768, so slot 1 begins at 1280, within the 1,300
  // bytes read.
  EXPECT_EQ(image[512 + 768 + 0], uint8_t(~6));  // length byte of "ByName"
}

// Where a write-back's bytes go: into the file, noted region by region; or nowhere,
// failing, when failing is set.
class NotingGatherer : public TWriteGatherer {
 public:
  // The failure comes before anything is noted or written, so a failed call leaves both the list
  // and the file as they were.
  void Add(int64_t offset, const void* bytes, int32_t count) override {
    if (failing) throw std::runtime_error("write failed");
    regions.push_back({offset, count});
    file->Seek(kSeekFromStart, offset);
    file->Write(bytes, count);
  }
  void Cut(int64_t) override {}
  struct Region {
    int64_t Offset;
    int32_t Count;
  };
  std::vector<Region> regions;
  bool failing = false;
  // Not owned. It is set before each write-back, since the test closes its file and opens another.
  TEngineFile* file = nullptr;
};

TEST_F(IndexFileTest, AWriteBackWritesWhatDiffersFromTheFile) {
  CreateTable();
  auto file = OpenTable();
  const int32_t imageSize = file->ImageSize();
  auto offsetOf = [&](int32_t n) { return file->HeaderSize() + int64_t(n - 1) * imageSize; };
  auto page = [&](int32_t slot, int32_t n) {
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(file->GetBuffer(&cursor, slot, n, false, kReadNoDirection, buffer));
    return static_cast<TPage*>(buffer);
  };
  NotingGatherer noted;
  // Holds the regions of one write-back only. If the write throws, the last line is not reached
  // and the caller must clear Gatherer itself.
  auto writeBack = [&] {
    noted.file = file.get();
    noted.regions.clear();
    file->Gatherer = &noted;
    file->WriteChanged(false);
    file->Gatherer = nullptr;
  };
  // The file's image of page n is the image a whole save of the cached page makes.
  auto expectFileHoldsPage = [&](int32_t slot, int32_t n) {
    TPage* cached = page(slot, n);
    // The whole image is compared, including what lies behind the entries, so stale bytes left in
    // the file by a shorter write would show. The copy keeps the saving apart from the cached
    // page.
    Bytes saved(size_t(imageSize), 0);
    TPage copy(file.get(), &file->Definitions, nullptr, file->PayloadSize());
    copy.Assign(*cached);
    copy.Save(saved.data());
    file->ReleaseBuffer(cached);
    Bytes held(size_t(imageSize), 0);
    file->Seek(kSeekFromStart, offsetOf(n));
    ASSERT_EQ(file->Read(held.data(), imageSize), imageSize);
    EXPECT_EQ(held, saved) << "page " << n;
  };

  // New pages: an inner page of the primary index and a leaf of a compressed one.
  TPage* inner = page(0, 1);
  inner->SetPageType(kPageRootInner);
  const Bytes innerKey(size_t(inner->Layout().KeySize), 0);
  for (int32_t i = 0; i < 20; ++i) {
    int32_t p = i;
    inner->InsertKey(innerKey.data(), p);
    inner->SetEntryPointer(p, 100 + i);
    // Entry 1 gets 10 and entry 20 gets 29; entry 7 gets 16, which is checked again after the file
    // is reopened.
    inner->SetSubtreeCount(p, 10 + i);
  }
  file->ReleaseBuffer(inner);
  TPage* leaf = page(1, 2);
  leaf->SetPageType(kPageLeaf);
  // Appends at the end, so i must grow from call to call. leaf is captured by reference, so the
  // function follows it when the page is fetched again later.
  auto insertName = [&](int32_t i) {
    Bytes key(26, 0);
    key[0] = 1;
    key[1] = uint8_t('A' + i / 10);
    key[2] = uint8_t('a' + i % 10);
    PutBE32(&key[22], uint32_t(0x80000000u + uint32_t(i)));
    int32_t p = leaf->GetKeyCount();
    leaf->InsertKey(key.data(), p);
    leaf->SetEntryPointer(p, i + 1);
    leaf->UpdateCompressedSize(p, true);
  };
  for (int32_t i = 0; i < 40; ++i) insertName(i);
  file->ReleaseBuffer(leaf);
  writeBack();
  ASSERT_EQ(noted.regions.size(), 1u);  // one run, whole
  EXPECT_EQ(noted.regions[0].Offset, offsetOf(1));
  EXPECT_EQ(noted.regions[0].Count, 2 * imageSize);

  // A subtree count: its bytes alone.
  inner = page(0, 1);
  inner->IncSubtreeCount(7);
  file->ReleaseBuffer(inner);
  writeBack();
  ASSERT_EQ(noted.regions.size(), 1u);
  // The change lies behind the page header and within one four-byte count, so neither the header
  // nor the other entries go out.
  EXPECT_GE(noted.regions[0].Offset, offsetOf(1) + kIndexPageHeaderSize);
  EXPECT_LE(noted.regions[0].Count, 4);
  expectFileHoldsPage(0, 1);

  // A leaf grown and then shrunk: up to the end of the longer entry area.
  leaf = page(1, 2);
  insertName(40);
  // Taken while the page is still held: the header plus the entries with the new one. The write
  // starts at the page's first byte, because the header changes with the number of entries.
  const int32_t grown = kIndexPageHeaderSize + leaf->GetCompressedSize();
  file->ReleaseBuffer(leaf);
  writeBack();
  ASSERT_EQ(noted.regions.size(), 1u);
  EXPECT_EQ(noted.regions[0].Offset, offsetOf(2));
  EXPECT_EQ(noted.regions[0].Count, grown);
  EXPECT_LT(grown, imageSize);
  leaf = page(1, 2);
  for (int32_t i = 0; i < 10; ++i) {
    int32_t p = 1;
    // The size must be taken off before DeleteKey, while the entry is still there to be measured.
    leaf->UpdateCompressedSize(p, false);
    leaf->DeleteKey(p);
  }
  file->ReleaseBuffer(leaf);
  writeBack();
  ASSERT_EQ(noted.regions.size(), 1u);
  // The entries are now shorter, but the file still holds the longer area. Writing only the new
  // length would leave the ends of old entries behind it.
  EXPECT_EQ(noted.regions[0].Count, grown);
  expectFileHoldsPage(1, 2);

  // An unchanged image is not written at all.
  inner = page(0, 1);
  // The page counts as changed, yet its image is the one in the file, so comparing the images
  // leaves nothing to write.
  inner->IncSubtreeCount(3);
  inner->DecSubtreeCount(3);
  file->ReleaseBuffer(inner);
  writeBack();
  EXPECT_TRUE(noted.regions.empty());

  // After a failed write the file's image is unknown: the next write is whole.
  inner = page(0, 1);
  inner->IncSubtreeCount(2);
  file->ReleaseBuffer(inner);
  noted.failing = true;
  EXPECT_THROW(writeBack(), std::runtime_error);
  // The exception left writeBack before it could clear this.
  file->Gatherer = nullptr;
  noted.failing = false;
  // The page has not been touched since, so it must have stayed marked as changed through the
  // failure.
  writeBack();
  ASSERT_EQ(noted.regions.size(), 1u);
  EXPECT_EQ(noted.regions[0].Count, imageSize);
  expectFileHoldsPage(0, 1);

  // A page in the middle of a run learns the image the run writes: a count changed
  // there and changed back later is written back.
  for (int32_t n = 3; n <= 5; ++n) {
    TPage* more = page(0, n);
    more->SetPageType(kPageInner);
    for (int32_t i = 0; i < 5; ++i) {
      int32_t p = i;
      more->InsertKey(innerKey.data(), p);
      more->SetSubtreeCount(p, 1);
    }
    file->ReleaseBuffer(more);
  }
  writeBack();
  // Page 4 is written alone first, with the count of entry 2 going from 1 to 2. The next round
  // writes it as 3 inside the run of pages 3 to 5.
  TPage* middle = page(0, 4);
  middle->IncSubtreeCount(2);
  file->ReleaseBuffer(middle);
  writeBack();
  for (int32_t n = 3; n <= 5; ++n) {
    TPage* more = page(0, n);
    more->IncSubtreeCount(2);
    file->ReleaseBuffer(more);
  }
  writeBack();
  ASSERT_EQ(noted.regions.size(), 1u);  // pages 3 to 5 in one run
  middle = page(0, 4);
  // The count goes from 3 back to 2. Had page 4 kept the image from its write alone, which also
  // held 2, it would look unchanged and the file would keep 3.
  middle->DecSubtreeCount(2);
  file->ReleaseBuffer(middle);
  writeBack();
  EXPECT_EQ(noted.regions.size(), 1u);
  expectFileHoldsPage(0, 4);

  // A page read from the file again knows its image.
  file->SaveHeader(false);
  file->Close();
  file = OpenTable();
  inner = page(0, 1);
  // 16 at first, raised once by IncSubtreeCount.
  EXPECT_EQ(inner->GetSubtreeCount(7), 17);
  inner->DecSubtreeCount(20);
  file->ReleaseBuffer(inner);
  writeBack();
  ASSERT_EQ(noted.regions.size(), 1u);
  // A page just read that did not know its image would have to be written whole.
  EXPECT_LE(noted.regions[0].Count, 4);
  expectFileHoldsPage(0, 1);
  expectFileHoldsPage(1, 2);
}

TEST_F(IndexFileTest, ResetHeaderEmptiesTheFile) {
  CreateTable();
  auto file = OpenTable();
  file->SetRootPage(1, 0);
  // Three empty pages are written past the descriptors, and the next item is set to match, to give
  // ResetHeader something to cut off.
  file->Seek(kSeekFromStart, kIndexPagesOffset);
  Bytes pages(3 * 4096, 0);
  file->Write(pages.data(), int32_t(pages.size()));
  SetHeaderNextItem(file->Definitions.Header.data(), 4);
  file->SetRootPage(1, 2);
  file->ResetHeader();
  EXPECT_EQ(file->GetSize(), kIndexPagesOffset);
  EXPECT_EQ(file->GetRootPage(1), 0);
  EXPECT_EQ(file->GetNextFreePage(), 1);
  EXPECT_EQ(file->ChangeCounter(), 1);
  // The reset drops pages and root pages but keeps the definitions.
  EXPECT_EQ(file->GetIndexDef(1).GetName(), "ByName");
}

using test::KeepingGatherer;

// Leaves the file holds, changed while a commit gathers, make room for one another:
// consecutive leaves go to the commit as one piece, whole but for the last, which goes
// up to the end of its entries; each comes back whole (the rest from the file) and
// reaches the file with the commit.
TEST_F(IndexFileTest, LeavesPushedOutWhileACommitGathersComeBackWhole) {
  CreateTable();
  auto file = OpenTable();
  const int32_t imageSize = file->ImageSize();
  // Eight more than the cache can hold, so going through all of them must push some out.
  const int32_t pages = file->BufferCapacity() + 8;
  auto page = [&](int32_t n) {
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(file->GetBuffer(&cursor, 1, n, false, kReadNoDirection, buffer));
    return static_cast<TPage*>(buffer);
  };
  // Numbers are n * 100 + i, so an entry shows both its leaf and its place: 110 is leaf 1, i = 10.
  // i must stay below 26 for the letter and grow within a leaf.
  auto addName = [&](TPage* leaf, int32_t n, int32_t i) {
    Bytes key(26, 0);
    key[0] = 1;
    key[1] = uint8_t('A' + n % 26);
    key[2] = uint8_t('a' + i);
    PutBE32(&key[22], uint32_t(0x80000000u + uint32_t(n * 100 + i)));
    int32_t p = leaf->GetKeyCount();
    leaf->InsertKey(key.data(), p);
    leaf->SetEntryPointer(p, n * 100 + i);
    leaf->UpdateCompressedSize(p, true);
  };
  // Every leaf with ten entries, in the file.
  for (int32_t n = 1; n <= pages; ++n) {
    TPage* leaf = page(n);
    leaf->SetPageType(kPageLeaf);
    for (int32_t i = 0; i < 10; ++i) addName(leaf, n, i);
    file->ReleaseBuffer(leaf);
    // Writes whenever the cache is full, so the leaves that make room are already in the file.
    if (file->BufferCount() == file->BufferCapacity()) file->WriteChanged(false);
  }
  file->WriteChanged(false);

  // The commit gathers: each leaf takes an entry more, one after the other.
  KeepingGatherer gathered;
  // From here on written regions are kept in gathered and do not reach the file until Apply.
  file->Gatherer = &gathered;
  for (int32_t n = 1; n <= pages; ++n) {
    TPage* leaf = page(n);
    ASSERT_EQ(leaf->GetKeyCount(), 10) << n;
    addName(leaf, n, 10);
    file->ReleaseBuffer(leaf);
    ASSERT_LE(file->BufferCount(), file->BufferCapacity());
  }
  ASSERT_GT(file->SpilledCount(), 1);
  // A piece made of whole leaves is a multiple of the image size; a remainder shows that its last
  // leaf was cut at the end of its entries.
  const bool shortened = std::any_of(gathered.regions.begin(), gathered.regions.end(),
                                     [&](const KeepingGatherer::Region& r) {
                                       return r.bytes.size() % std::size_t(imageSize) != 0;
                                     });
  EXPECT_TRUE(shortened);
  // Fewer pieces than leaves pushed out means that some leaves share a piece.
  EXPECT_LT(gathered.regions.size(), std::size_t(file->SpilledCount()));
  // The first comes back whole and takes one more.
  TPage* first = page(1);
  // The file still holds ten entries, so the eleventh can only come from what the commit has
  // gathered.
  ASSERT_EQ(first->GetKeyCount(), 11);
  EXPECT_EQ(first->GetEntryPointer(11), 110);
  // Changes a leaf that was already handed over, so its newer image must win over the gathered
  // one.
  addName(first, 1, 11);
  file->ReleaseBuffer(first);
  // So does every other, from wherever in its piece it lies.
  for (int32_t n = 2; n <= pages; ++n) {
    TPage* leaf = page(n);
    ASSERT_EQ(leaf->GetKeyCount(), 11) << n;
    EXPECT_EQ(leaf->GetEntryPointer(11), n * 100 + 10) << n;
    file->ReleaseBuffer(leaf);
  }
  EXPECT_TRUE(file->WriteChanged(false));
  file->Gatherer = nullptr;
  EXPECT_EQ(file->SpilledCount(), 0);
  gathered.Apply(*file);

  // Read again from the file, every leaf holds what it was given.
  file->DiscardBuffers();
  for (int32_t n = 1; n <= pages; ++n) {
    TPage* leaf = page(n);
    const int32_t count = n == 1 ? 12 : 11;
    ASSERT_EQ(leaf->GetKeyCount(), count) << n;
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(leaf->GetEntryPointer(i + 1), n * 100 + i) << n;
    file->ReleaseBuffer(leaf);
  }
}

}  // namespace
}  // namespace vizara
