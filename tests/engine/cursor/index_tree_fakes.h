// An index file kept in memory for tests of the B+tree: page images in a map, the
// index header in a TIndexDefinitions. Every page that is no longer pinned is packed
// into its image and unpacked again at its next fetch, as the buffer cache would after
// an eviction, so packing, packed sizes and page contents go through the page format
// on every step.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/index_definitions.h"
#include "engine/core/index_page.h"
#include "engine/core/table_format.h"
#include "engine/cursor/index_keys.h"
#include "engine/cursor/index_tree.h"
#include "tests/support/numbered.h"

namespace vizara::test {

using Bytes = std::vector<uint8_t>;

class MemoryPageSource : public TIndexPageSource {
 public:
  explicit MemoryPageSource(int32_t pageSize) : PageSize(pageSize) {
    SetHeaderNextItem(Definitions.Header.data(), 1);
  }
  ~MemoryPageSource() override { EXPECT_EQ(Live.size(), 0u) << "pages left pinned"; }

  bool FetchPage(int32_t slot, int32_t n, TPage*& page) override {
    auto live = Live.find(n);
    if (live != Live.end()) {
      ++live->second.Pins;
      page = live->second.Page.get();
      return true;
    }
    if (n == Definitions.GetNextPageNumber()) {
      SetHeaderNextItem(Definitions.Header.data(), n + 1);
      Images[n] = Bytes(size_t(PageSize), 0);
    }
    auto image = Images.find(n);
    if (image == Images.end()) ADD_FAILURE() << "fetch of page " << n << " that does not exist";
    auto fresh = std::make_unique<TPage>(nullptr, &Definitions, nullptr,
                                         PageSize - kIndexPageHeaderSize);
    fresh->Clear(slot);
    fresh->Load(image->second.data());
    fresh->SetBufferNumber(n);
    page = fresh.get();
    Live[n] = Pinned{std::move(fresh), 1};
    ++Fetches;
    return true;
  }

  void ReleasePage(TPage* page) override {
    auto live = Live.find(page->BufferNumber);
    ASSERT_NE(live, Live.end());
    ASSERT_EQ(live->second.Page.get(), page);
    if (--live->second.Pins > 0) return;
    page->Save(Images[page->BufferNumber].data());
    Live.erase(live);
  }

  int32_t GetRootPage(int32_t slot) override { return Definitions.GetRootPage(slot); }
  void SetRootPage(int32_t slot, int32_t page) override { Definitions.SetRootPage(slot, page); }
  int32_t GetNextFreePage() override { return Definitions.GetNextFreePage(); }
  void SetFirstFreePage(int32_t page) override { Definitions.SetFirstFreePage(page); }
  int32_t GetLastPage() override { return Definitions.LastPageNumber(); }
  int32_t GetPhysicalRecordCount() override { return PhysicalRecords; }
  const ErrorContext& Context() override { return Names; }
  ErrorContext Names{.Database = "Shop", .Table = "Orders"};

  // A page as it stands on "disk", unpacked for inspection.
  std::unique_ptr<TPage> Peek(int32_t slot, int32_t n) {
    auto page = std::make_unique<TPage>(nullptr, &Definitions, nullptr,
                                        PageSize - kIndexPageHeaderSize);
    page->Clear(slot);
    page->Load(Images.at(n).data());
    page->SetBufferNumber(n);
    return page;
  }

  TIndexDefinitions Definitions;
  int32_t PageSize;
  int32_t PhysicalRecords = 0x7FFFFFFF;
  int64_t Fetches = 0;

 private:
  struct Pinned {
    std::unique_ptr<TPage> Page;
    int Pins = 0;
  };
  std::map<int32_t, Bytes> Images;
  std::map<int32_t, Pinned> Live;
};

// A field of raw bytes (compared as unsigned bytes) at a record offset.
inline FieldDescriptor BytesField(int16_t number, uint16_t size, uint16_t offset) {
  FieldDescriptor f;
  f.FieldNumber = number;
  f.Name = test::Numbered("F", number);
  f.DataType = kTypeBytes;
  f.Size = size;
  f.PhysicalSize = size;
  f.Offset = offset;
  return f;
}

}  // namespace vizara::test
