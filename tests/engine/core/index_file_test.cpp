#include "engine/core/index_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/file_registry.h"
#include "engine/core/table_format.h"
#include "index_blob_fakes.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kFileName = "/mem/orders.idx";

class LogCursor : public TCacheCursor {
 public:
  bool StrictChangeDetection() const override { return true; }
  bool ReadLockTable() override { return false; }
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
  void SetUp() override {
    engine->Startup("vizara.lck");
    table.Fields.Add("Name", kTypeString, 21);
    table.Fields.Add("Age", kTypeSmallInt, 2);
  }
  void TearDown() override { engine->Shutdown(); }

  std::unique_ptr<TIndexFile> NewFile() {
    auto file = std::make_unique<TIndexFile>(&table, &registry);
    file->InMemory = true;
    file->FileName = kFileName;
    return file;
  }

  // A new index file as the shared table makes one, written and closed.
  void CreateTable() {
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
  ASSERT_TRUE(file->GetBuffer(&cursor, 1, 1, false, kReadNoDirection, buffer));
  auto* page = static_cast<TPage*>(buffer);
  page->SetPageType(kPageRootLeaf);
  std::vector<Bytes> keys;
  for (int i = 0; i < 50; ++i) {
    Bytes key(26, 0);
    key[0] = 1;
    key[1] = uint8_t('A' + i / 10);
    key[2] = uint8_t('a' + i % 10);
    PutBE32(&key[22], uint32_t(0x80000000u + uint32_t(i)));
    keys.push_back(key);
    int32_t p = i;
    page->InsertKey(key.data(), p);
    page->SetEntryPointer(p, i + 1);
    page->UpdateCompressedSize(p, true);
  }
  file->SetRootPage(1, 1);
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
    table.PageSize = 4096;
    CreateTable();
    {
      auto file = OpenTable();
      c.damage(*file);
      file->SaveHeader(true);
      file->Close();
    }
    table.PageSize = c.pageSize;
    auto file = NewFile();
    EXPECT_EQ(ErrorOf([&] { file->Open(); }), c.code) << c.what;
    file->Close();
    registry.DeleteFile(kFileName, true);
  }
}

TEST_F(IndexFileTest, EncryptedTablesEncipherHeaderDescriptorsAndPages) {
  table.Encrypted = true;
  CreateTable();
  auto file = OpenTable();
  EXPECT_EQ(file->GetIndexDef(1).GetName(), "ByName");
  file->Close();

  TEngineFile raw(&registry);
  raw.InMemory = true;
  raw.FileName = kFileName;
  raw.Open();
  Bytes image(1300);
  raw.Read(image.data(), int32_t(image.size()));
  EXPECT_EQ(image[8], uint8_t(~6));
  EXPECT_EQ(image[512 + 768 + 0], uint8_t(~6));  // length byte of "ByName"
}

TEST_F(IndexFileTest, ResetHeaderEmptiesTheFile) {
  CreateTable();
  auto file = OpenTable();
  file->SetRootPage(1, 0);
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
  EXPECT_EQ(file->GetIndexDef(1).GetName(), "ByName");
}

}  // namespace
}  // namespace vizara
