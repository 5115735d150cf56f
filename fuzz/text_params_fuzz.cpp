// Loads arbitrary bytes as a table's chain of full-text parameter pages, and splits,
// searches and counts arbitrary texts. Damaged chains must end in an engine error,
// never in a read outside a page or a walk without end; a chain that loads must hold
// no stop word longer than 255 characters.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_definitions.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"

namespace {

using namespace vizara;

constexpr int32_t kChainPages = 3;

// Engine, session, directory and cursor stay open from one input to the next, so an input only
// refills pages and creates no table. Directory is a plain pointer obtained from Session and is
// not deleted here. Pages holds the chain's buffer numbers in link order, the text data root
// first.
struct FuzzTable {
  TStandaloneEngine Engine;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
  std::array<int32_t, kChainPages> Pages{};
  std::string Folder;

  FuzzTable() {
    Engine->Startup("vizara.lck");
    Folder = (std::filesystem::temp_directory_path() /
              ("vizara-text-fuzz-" + std::to_string(getpid())))
                 .string();
    std::filesystem::create_directories(Folder);
    Session = std::make_unique<TDataSession>(*Engine);
    Directory = Session->OpenDirectory("", Folder + "/", false, false, false);
    std::array<FieldDescriptor, 2> fields{};
    fields[0].FieldNumber = 1;
    fields[0].Name = "Title";
    fields[0].DataType = kTypeString;
    fields[0].Size = 40;
    fields[1].FieldNumber = 2;
    fields[1].Name = "Notes";
    fields[1].DataType = kTypeBlob;
    fields[1].SubType = kSubMemo;
    std::array<IndexDescriptor, kIndexSlotCount> indexes{};
    indexes[kTextIndexSlot].SetFieldNumber(0, 1);
    indexes[kTextIndexSlot].SetFieldNumber(1, 2);
    indexes[kTextIndexSlot].SetFieldCount(2);
    Cursor = std::make_unique<TDataCursor>(*Directory, false);
    Cursor->SetTableName("Fuzz");
    Cursor->Exclusive = true;
    const TCharSet none{};
    Cursor->CreateTable(0, 1, 0, false, "", "fuzz", 1024, 512, -1, nullptr, none, none, true, 2,
                        fields.data(), 1, 0, indexes.data(), kIndexSlotCount - 1);
    Cursor->OpenCursor();
    // A chain of a few pages, linked in order; each run fills them anew in the cache
    // and drops its changes again.
    TPage* page = nullptr;
    Cursor->GetTextIndexPage(Cursor->GetTextDataRootPage(), page);
    Pages[0] = page->BufferNumber;
    for (int32_t i = 1; i < kChainPages; ++i) {
      // The next page is allocated while the current one is still held, because its number has to
      // go into the current page's link before that page is released.
      TPage* next = Cursor->AllocTextPage();
      page->SetNextPage(next->BufferNumber);
      page->Changed = true;
      Cursor->ReleaseIndexPage(page);
      page = next;
      Pages[std::size_t(i)] = page->BufferNumber;
    }
    Cursor->ReleaseIndexPage(page);
    // The intact chain is written out once here, so that the discard at the end of LoadChain has
    // something to fall back to.
    Cursor->FlushBuffers(true, false, true, true, false);
  }
};

FuzzTable& Table() {
  static FuzzTable* table = new FuzzTable();
  return *table;
}

// Reading past the end yields zero bytes and empty strings instead of failing, so even a very
// short input fills every page of the chain.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  // Little-endian, and any bit pattern is allowed: FF FF FF FF gives -1, so links can be negative.
  int32_t Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
    return int32_t(v);
  }
  std::string Text(size_t length) {
    const size_t n = at < size ? std::min(length, size - at) : 0;
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

// Each page consumes a type byte, a link byte, four more bytes if the link is an arbitrary number,
// and then up to one payload of content.
void LoadChain(FuzzTable& t, Reader& in) {
  TDataCursor& c = *t.Cursor;
  const int32_t payload = c.GetIndexPayloadSize();
  for (int32_t i = 0; i < kChainPages; ++i) {
    TPage* page = nullptr;
    if (!c.GetTextIndexPage(t.Pages[std::size_t(i)], page) || page == nullptr) return;
    // Values 0 to 199 give a raw page, so most pages get past a type check; 200 to 255 give types
    // 0 to 4, for example 203 gives 3.
    const uint8_t type = in.Byte();
    page->SetPageType(type < 200 ? uint8_t(kPageRaw) : uint8_t(type % 5));
    // Links point along the chain, back to its start (a cycle), nowhere or outside.
    const uint8_t link = in.Byte();
    // Remainders 0, 4, 5 and 6 keep the proper successor, which is 0 for the last page. A link
    // byte of 8 leaves 1 and closes a cycle; 10 leaves 3 and takes the number from the input.
    int32_t next = i + 1 < kChainPages ? t.Pages[std::size_t(i + 1)] : 0;
    if (link % 7 == 1) next = t.Pages[0];
    if (link % 7 == 2) next = 0;
    if (link % 7 == 3) next = in.Int();
    page->SetNextPage(next);
    const std::string bytes = in.Text(size_t(payload));
    // Clearing the payload first keeps content of an earlier input from showing through when this
    // one runs short.
    std::fill(page->Data.begin(), page->Data.begin() + payload, uint8_t(0));
    std::memcpy(page->Data.data(), bytes.data(), bytes.size());
    page->Changed = true;
    c.ReleaseIndexPage(page);
  }
  try {
    c.TextParamsLoaded = false;
    c.LoadTextIndexParams();
    TLocaleStringList& words = *c.StopWords;
    for (int32_t i = 0; i < words.Count(); ++i) {
      // An abort is not an exception, so the handler below cannot swallow it: 255 characters pass,
      // 256 stop the process.
      if (words.Get(i).size() > 255) std::abort();
    }
  } catch (const EVIZARAEngineError&) {
  }
  // Reached after a successful load and after an engine error alike, so the next input does not
  // start from this one's pages.
  c.DiscardBuffers(false, true, true);
}

}  // namespace

// The first byte is the length of the search text, then come that text, up to 512 bytes to search
// in, and the chain pages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  FuzzTable& t = Table();
  Reader in{data, size};
  const uint8_t split = in.Byte();
  const std::string search = in.Text(split);
  const std::string text = in.Text(512);
  TDataCursor& c = *t.Cursor;
  // The previous input may have left parameters from its own damaged chain in the cursor; clearing
  // the flag keeps them out of this search.
  c.TextParamsLoaded = false;
  try {
    c.TextSearch(1, "Title", search, text);
    c.TextOccurs(1, "Title", search, text);
  } catch (const EVIZARAEngineError&) {
  }
  LoadChain(t, in);
  return 0;
}
