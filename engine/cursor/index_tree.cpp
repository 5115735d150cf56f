#include "engine/cursor/index_tree.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/index_definitions.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;

// A fetch that keeps reporting a change while the caller holds the write lock means
// the cache cannot settle; it is treated as damage rather than looped on forever.
constexpr int kFetchAttempts = 3;

int32_t EntrySize(const TPage& page) { return IndexEntrySize(page.Layout()); }

Bytes CopyEntries(TPage& page) {
  const size_t size = size_t(page.GetKeyCount()) * size_t(EntrySize(page));
  const uint8_t* entries = page.UnpackedEntries();
  return Bytes(entries, entries + size);
}

Bytes CopyKey(const TPage& page, int32_t n) {
  const uint8_t* key = page.GetEntryKey(n);
  return Bytes(key, key + page.Layout().KeySize);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Searching one page

namespace {

// The binary search of a page with k >= 1 entries, compare(entry) the order of the
// entry's key against the sought one.
template <typename Compare>
TPageSearchResult SearchEntriesBy(const TPage& page, int32_t k, TPageSearch rule,
                                  Compare compare) {
  const uint8_t* entries = page.CheckedEntries();
  const size_t stride = size_t(page.EntryStride());
  const bool leaf = IsLeafPageType(page.GetPageType());
  const bool firstAtOrAbove = leaf && rule == TPageSearch::FirstAtOrAbove;
  int32_t lo = 1;
  int32_t hi = k;
  TPageSearchResult result{1, false};
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    result.Position = mid;
    const int r = compare(entries + size_t(mid - 1) * stride);
    if (r < 0) {
      lo = mid + 1;
      if (firstAtOrAbove && hi < lo && lo <= k) result.Position = lo;
    } else if (r == 0) {
      result.Found = true;
      return result;
    } else {
      hi = mid - 1;
      if (!firstAtOrAbove && hi < lo) {
        if (hi > 0) {
          result.Position = hi;
        } else if (rule == TPageSearch::Insert) {
          result.Position = 0;
        }
      }
    }
  }
  return result;
}

// Keys that are numbers spread about evenly over a page (a counter, a date) let the
// sought value's place between the page's first and last key guess its entry; a few
// doubling steps from the guess bracket it and a short halving settles it. The halving
// over the whole page touched a line of the page per step, where this touches two or
// three. It settles on the entry the halving would: with the keys in order, where the
// sought value would go is one place whatever the steps, and an equal key is taken
// only when it is the only one (among equal keys the halving takes the one it meets
// first). False when the plain halving must decide: a small page, a value outside
// the page's first and last key, or equal keys.
template <typename ValueAt>
bool SearchByValue(int32_t k, TPageSearch rule, bool leaf, uint64_t wanted, ValueAt at,
                   TPageSearchResult& result) {
  constexpr int32_t kFewestEntries = 16;
  if (k < kFewestEntries) return false;
  const uint64_t first = at(1);
  const uint64_t last = at(k);
  if (wanted <= first || wanted > last) return false;
  // first < wanted <= last: the first entry not below wanted lies in 2..k.
  const auto offset = static_cast<int32_t>(static_cast<double>(wanted - first) /
                                           static_cast<double>(last - first) * (k - 1));
  const int32_t guess = std::clamp(1 + offset, 2, k);
  int32_t below = 1;  // at(below) < wanted
  int32_t above = k;  // at(above) >= wanted
  if (at(guess) < wanted) {
    below = guess;
    for (int32_t step = 1;; step *= 2) {
      const int32_t next = below + step;
      if (next >= k) break;
      if (at(next) >= wanted) {
        above = next;
        break;
      }
      below = next;
    }
  } else {
    above = guess;
    for (int32_t step = 1;; step *= 2) {
      const int32_t next = above - step;
      if (next <= 1) break;
      if (at(next) < wanted) {
        below = next;
        break;
      }
      above = next;
    }
  }
  while (above - below > 1) {
    const int32_t mid = below + (above - below) / 2;
    if (at(mid) < wanted)
      below = mid;
    else
      above = mid;
  }
  if (at(above) == wanted) {
    if (above < k && at(above + 1) == wanted) return false;
    result = TPageSearchResult{above, true};
    return true;
  }
  // No equal key: the entries before `above` are smaller, the rest greater.
  const bool firstAtOrAbove = leaf && rule == TPageSearch::FirstAtOrAbove;
  result = TPageSearchResult{firstAtOrAbove ? above : above - 1, false};
  return true;
}

TPageSearchResult SearchEntries(const TKeyDescription& d, const TPage& page, int32_t k,
                                const uint8_t* key, int32_t length, TPageSearch rule) {
  const int32_t n = std::min<int32_t>(length, d.KeyLength);
  // Keys in byte order of at most eight compared bytes (an integer key, a short
  // compound one) compare as two numbers: the entry's first eight bytes, big-endian,
  // with those past the compared ones masked off. Each entry has eight bytes to read.
  if (d.ByteOrder && n >= 1 && n <= 8 && page.EntryStride() >= 8) {
    auto number = [](const uint8_t* bytes) {
      uint64_t x = 0;
      std::memcpy(&x, bytes, 8);
      if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
      return x;
    };
    const uint64_t mask = n == 8 ? ~uint64_t{0} : ~uint64_t{0} << (64 - 8 * n);
    uint8_t sought[8] = {};
    std::memcpy(sought, key, size_t(n));
    const uint64_t wanted = number(sought);
    const uint8_t* entries = page.CheckedEntries();
    const size_t stride = size_t(page.EntryStride());
    TPageSearchResult placed;
    if (SearchByValue(
            k, rule, IsLeafPageType(page.GetPageType()), wanted,
            [&number, entries, stride, mask](int32_t i) {
              return number(entries + size_t(i - 1) * stride) & mask;
            },
            placed)) {
      return placed;
    }
    return SearchEntriesBy(page, k, rule, [&number, wanted, mask](const uint8_t* entry) {
      const uint64_t x = number(entry) & mask;
      return x < wanted ? -1 : (x > wanted ? 1 : 0);
    });
  }
  return SearchEntriesBy(page, k, rule, [&d, key, length](const uint8_t* entry) {
    return CompareKeys(d, entry, key, length);
  });
}

}  // namespace

TPageSearchResult SearchPage(const TKeyDescription& d, const TPage& page, const uint8_t* key,
                             int32_t length, TPageSearch rule, const ErrorContext& context) {
  const int32_t k = page.GetKeyCount();
  if (k < 1) RaiseError(VIZARA_INDEXCORRUPT, context);
  return SearchEntries(d, page, k, key, length, rule);
}

TPageSearchResult ScanPageInRange(const TKeyDescription& d, const TPage& page, const uint8_t* key,
                                  const uint8_t* rangeEnd, bool nearest, int64_t& logical,
                                  const ErrorContext& context) {
  const int32_t k = page.GetKeyCount();
  if (k < 1) RaiseError(VIZARA_INDEXCORRUPT, context);
  const bool leaf = IsLeafPageType(page.GetPageType());
  int32_t pos = 1;
  auto stepBack = [&]() {
    if (pos > 1) {
      --pos;
      logical -= page.GetSubtreeCount(pos);
    }
    return TPageSearchResult{pos, false};
  };
  for (;;) {
    const uint8_t* entry = page.GetEntryKey(pos);
    if (CompareKeys(d, entry, rangeEnd, d.KeyLength) > 0) return stepBack();
    const int r = CompareKeys(d, entry, key, d.KeyLength);
    if (r == 0) return TPageSearchResult{pos, leaf};
    if (r < 0) {
      if (pos == k) return TPageSearchResult{pos, false};
      logical += page.GetSubtreeCount(pos);
      ++pos;
      continue;
    }
    if (leaf && nearest) return TPageSearchResult{pos, false};
    return stepBack();
  }
}

// ---------------------------------------------------------------------------------
// Pages

TIndexTree::TIndexTree(TIndexPageSource& source, const TKeyDescription& description,
                       TIndexPath& path)
    : Source(source), Description(description), Path(path) {}

void TIndexTree::Corrupt() { RaiseError(VIZARA_INDEXCORRUPT, Source.Context()); }

TPageSearchResult TIndexTree::Search(const TPage& page, const uint8_t* key, TPageSearch rule) {
  const int32_t k = page.GetKeyCount();
  if (k < 1) Corrupt();
  return SearchEntries(Description, page, k, key, KeyLength(), rule);
}

bool TIndexTree::TryFetch(int32_t n, TPinnedPage& page, TPinUse use) {
  if (n < 1 || n > Source.GetLastPage()) Corrupt();
  TPage* raw = nullptr;
  if (!Source.FetchPage(Slot(), n, raw)) return false;
  page = TPinnedPage(&Source, raw, use);
  return true;
}

TPinnedPage TIndexTree::Fetch(int32_t n) {
  TPinnedPage page;
  for (int i = 0; i < kFetchAttempts; ++i) {
    if (TryFetch(n, page)) return page;
  }
  Corrupt();
}

TPinnedPage TIndexTree::FetchRoot() {
  TPinnedPage root = Fetch(Source.GetRootPage(Slot()));
  const uint8_t type = root->GetPageType();
  if ((type != kPageRootInner && type != kPageRootLeaf) || root->GetKeyCount() < 1) Corrupt();
  return root;
}

TPinnedPage TIndexTree::AllocatePage() {
  const int32_t n = Source.GetNextFreePage();
  if (n < 1 || n > Source.GetLastPage() + 1) Corrupt();
  TPage* raw = nullptr;
  bool fetched = false;
  for (int i = 0; i < kFetchAttempts && !fetched; ++i) fetched = Source.FetchPage(Slot(), n, raw);
  if (!fetched) Corrupt();
  TPinnedPage page(&Source, raw);
  Source.SetFirstFreePage(page->GetNextPage());
  page->Clear(Slot());
  page->Changed = true;
  return page;
}

void TIndexTree::FreePage(TPage& page) {
  const int32_t head = Source.GetNextFreePage();
  page.SetKeyCount(0);
  page.SetPriorPage(0);
  page.SetNextPage(head == Source.GetLastPage() + 1 ? 0 : head);
  page.PackedSize = 0;
  page.Changed = true;
  page.Touch();
  Source.SetFirstFreePage(page.BufferNumber);
}

void TIndexTree::RepackLeaf(TPage& page) {
  if (IsCompressedLeaf(page.Layout(), page.GetPageType()) && page.GetKeyCount() > 0) {
    page.PackedSize = MeasurePackedEntries(page.Layout(), page.GetPageType(),
                                           page.UnpackedEntries(),
                                           page.GetKeyCount());
  } else {
    page.PackedSize = 0;
  }
  page.Changed = true;
  page.Touch();
}

namespace {

void SetEntries(TPage& page, const uint8_t* entries, int32_t count) {
  page.SetKeyCount(count);
  if (count > 0) {
    std::memcpy(page.UnpackedEntries(), entries, size_t(count) * size_t(EntrySize(page)));
  }
  page.Changed = true;
  page.Touch();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Reading

bool TIndexTree::Descend(const uint8_t* key, int32_t length, TDescent how, bool nearest,
                         TDescentResult& result, bool lastFirst) {
  result = TDescentResult{};
  const int32_t rootNumber = Source.GetRootPage(Slot());
  if (rootNumber == 0) return true;
  TPinnedPage page;
  if (!TryFetch(rootNumber, page, TPinUse::Read)) return false;
  const uint8_t rootType = page->GetPageType();
  if ((rootType != kPageRootInner && rootType != kPageRootLeaf) || page->GetKeyCount() < 1) {
    Corrupt();
  }
  int64_t logical = 1;
  // Along the right edge, a key after a page's last entry goes to that entry by every
  // rule: no search.
  bool rightEdge = lastFirst && how != TDescent::First && how != TDescent::Last;
  const int32_t compared = how == TDescent::Exact ? length : KeyLength();
  for (int depth = 1;; ++depth) {
    const bool leaf = IsLeafPageType(page->GetPageType());
    const int32_t k = page->GetKeyCount();
    if (k < 1) Corrupt();
    TPageSearchResult found{1, false};
    if (rightEdge) {
      rightEdge = CompareKeys(Description, page->GetEntryKey(k), key, compared) < 0;
      if (rightEdge) found.Position = k;
    }
    if (!rightEdge) {
      switch (how) {
        case TDescent::First: break;
        case TDescent::Last: found.Position = k; break;
        case TDescent::Exact:
          found = SearchEntries(Description, *page, k, key, length, TPageSearch::LastAtOrBelow);
          break;
        case TDescent::Seek:
          found = SearchEntries(Description, *page, k, key, KeyLength(),
                                nearest ? TPageSearch::FirstAtOrAbove : TPageSearch::LastAtOrBelow);
          break;
        case TDescent::FirstAtOrAbove:
          found = SearchEntries(Description, *page, k, key, KeyLength(),
                                TPageSearch::FirstAtOrAbove);
          break;
        case TDescent::LastAtOrBelow:
          found = SearchEntries(Description, *page, k, key, KeyLength(),
                                TPageSearch::LastAtOrBelow);
          break;
      }
    }
    logical += page->CountKeysBefore(found.Position);
    if (leaf) {
      result.Entry = found.Position;
      result.Found = found.Found && (how == TDescent::Exact || how == TDescent::Seek);
      result.Logical = logical;
      result.Leaf = std::move(page);
      return true;
    }
    if (depth >= kMaxIndexDepth) Corrupt();
    TPinnedPage child;
    if (!TryFetch(page->GetEntryPointer(found.Position), child, TPinUse::Read)) return false;
    const uint8_t type = child->GetPageType();
    if (type != kPageInner && type != kPageLeaf) Corrupt();
    page = std::move(child);  // the parent is released here
  }
}

bool TIndexTree::DescendToLogical(int64_t logical, TDescentResult& result) {
  result = TDescentResult{};
  const int32_t rootNumber = Source.GetRootPage(Slot());
  if (rootNumber == 0) return true;
  TPinnedPage page;
  if (!TryFetch(rootNumber, page, TPinUse::Read)) return false;
  const uint8_t rootType = page->GetPageType();
  if ((rootType != kPageRootInner && rootType != kPageRootLeaf) || page->GetKeyCount() < 1) {
    Corrupt();
  }
  int64_t remaining = std::max<int64_t>(logical, 1);
  int64_t reached = 1;
  for (int depth = 1;; ++depth) {
    const int32_t k = page->GetKeyCount();
    if (k < 1) Corrupt();
    if (IsLeafPageType(page->GetPageType())) {
      const int32_t pos = int32_t(std::min<int64_t>(remaining, k));
      result.Entry = pos;
      result.Found = true;
      result.Logical = reached + pos - 1;
      result.Leaf = std::move(page);
      return true;
    }
    int32_t pos = 1;
    while (pos < k && remaining > page->GetSubtreeCount(pos)) {
      remaining -= page->GetSubtreeCount(pos);
      reached += page->GetSubtreeCount(pos);
      ++pos;
    }
    if (depth >= kMaxIndexDepth) Corrupt();
    TPinnedPage child;
    if (!TryFetch(page->GetEntryPointer(pos), child, TPinUse::Read)) return false;
    const uint8_t type = child->GetPageType();
    if (type != kPageInner && type != kPageLeaf) Corrupt();
    page = std::move(child);
  }
}

int64_t TIndexTree::GetKeyCount() {
  const int32_t rootNumber = Source.GetRootPage(Slot());
  if (rootNumber == 0) return 0;
  return FetchRoot()->GetTotalKeyCount();
}

bool TIndexTree::KeyExists(const uint8_t* key) {
  TDescentResult result;
  for (int i = 0; i < kFetchAttempts; ++i) {
    if (Descend(key, KeyLength(), TDescent::Exact, false, result, true)) return result.Found;
  }
  Corrupt();
}

bool TIndexTree::CheckKeyRecord(const uint8_t* key, int32_t recordNumber) {
  const int32_t rootNumber = Source.GetRootPage(Slot());
  if (rootNumber == 0) return false;
  TPinnedPage page = FetchRoot();
  for (int depth = 1;; ++depth) {
    const TPageSearchResult found = Search(*page, key, TPageSearch::LastAtOrBelow);
    if (IsLeafPageType(page->GetPageType())) {
      return found.Found && page->GetEntryPointer(found.Position) == recordNumber;
    }
    if (depth >= kMaxIndexDepth) return false;
    TPinnedPage child = Fetch(page->GetEntryPointer(found.Position));
    if (child->GetKeyCount() < 1 ||
        std::memcmp(child->GetEntryKey(1), page->GetEntryKey(found.Position), KeyLength()) != 0) {
      return false;
    }
    page = std::move(child);
  }
}

void TIndexTree::AddKeysToBitmap(TPinnedPage& leaf, TRecordsBitmap& bitmap,
                                 const uint8_t* highKey, int32_t& entry, bool& changed) {
  changed = false;
  for (;;) {
    const int32_t k = leaf->GetKeyCount();
    if (entry < 1 || entry > k) return;
    if (CompareKeys(Description, leaf->GetEntryKey(entry), highKey, KeyLength()) > 0) return;
    int32_t last = k;
    if (CompareKeys(Description, leaf->GetEntryKey(k), highKey, KeyLength()) > 0) {
      // The range ends on this leaf. A short one (a value sought by equality) ends
      // within a few entries: those are compared one by one before the leaf is searched.
      constexpr int32_t kShortRun = 4;
      const int32_t limit = std::min(k - 1, entry + kShortRun);
      last = entry;
      while (last < limit &&
             CompareKeys(Description, leaf->GetEntryKey(last + 1), highKey, KeyLength()) <= 0) {
        ++last;
      }
      if (last == limit && limit < k - 1) {
        last = Search(*leaf, highKey, TPageSearch::LastAtOrBelow).Position;
      }
    }
    for (int32_t i = entry; i <= last; ++i) bitmap.SetBit(leaf->GetEntryPointer(i));
    entry = last + 1;
    if (entry <= k) return;
    const int32_t next = leaf->GetNextPage();
    if (next == 0) return;
    TPinnedPage following;
    if (!TryFetch(next, following, TPinUse::Read)) {
      changed = true;
      return;
    }
    leaf = std::move(following);
    entry = 1;
    if (leaf->GetKeyCount() == 0) {
      changed = true;
      return;
    }
  }
}

// ---------------------------------------------------------------------------------
// Inserting

namespace {

// Inner pages of an insert's path that stay pinned until their counts have grown, so
// that they are not fetched a second time; a deeper level (none in practice) is fetched
// again.
constexpr int32_t kHeldLevels = 4;
using THeldPages = std::array<TPinnedPage, kHeldLevels>;

}  // namespace

bool TIndexTree::SortsAfterLast(const TPage& page, const uint8_t* key, bool leaf) {
  const int32_t k = page.GetKeyCount();
  if (k < 1) Corrupt();
  const int r = CompareKeys(Description, page.GetEntryKey(k), key, KeyLength());
  return leaf ? r < 0 : r <= 0;
}

void TIndexTree::InsertKey(const uint8_t* key, int32_t recordNumber) {
  if (Source.GetRootPage(Slot()) == 0) {
    TPinnedPage page = AllocatePage();
    page->SetPageType(kPageRootLeaf);
    int32_t pos = 0;
    page->InsertKey(key, pos);
    page->SetEntryPointer(pos, recordNumber);
    page->UpdateCompressedSize(pos, true);
    Source.SetRootPage(Slot(), page.Number());
    return;
  }
  Path.Clear();
  std::array<TPinnedPage, kHeldLevels> held;
  TPinnedPage page = FetchRoot();
  // While every page so far was entered through its parent's last entry the descent
  // runs along the right edge of the tree, where keys that come in order go: the last
  // entry is tried first, and a key after it needs no search.
  bool rightEdge = true;
  for (;;) {
    const bool leaf = IsLeafPageType(page->GetPageType());
    TPageSearchResult found{page->GetKeyCount(), false};
    if (!rightEdge || !SortsAfterLast(*page, key, leaf)) {
      rightEdge = false;
      found = Search(*page, key, TPageSearch::Insert);
    }
    // An equal key would make the index ambiguous; refuse it before anything changed.
    if (found.Found && leaf) RaiseKeyViolation(Description, Source.Context());
    Path.PathEntries[size_t(Depth())] = found.Position;
    if (leaf) break;
    if (Depth() >= kMaxIndexDepth) Corrupt();
    // A root-type page met below the root is left to the split, which reports the
    // tree as unable to grow (9479).
    TPinnedPage child = Fetch(page->GetEntryPointer(std::max(found.Position, 1)));
    ++Depth();
    Path.PathPages[size_t(Depth())] = page.Number();
    if (Depth() - 2 < kHeldLevels) held[size_t(Depth() - 2)] = std::move(page);
    page = std::move(child);  // a parent not held is released here
  }
  // The counts on the path grow only once the leaf has accepted the key.
  for (int32_t d = 1; d < Depth(); ++d) {
    const int32_t entry = std::max(Path.PathEntries[size_t(d)], 1);
    if (d - 1 < kHeldLevels) {
      held[size_t(d - 1)]->IncSubtreeCount(entry);
      held[size_t(d - 1)].Release();
    } else {
      Fetch(Path.PathPages[size_t(d + 1)])->IncSubtreeCount(entry);
    }
  }
  InsertIntoPage(*page, key, recordNumber, 0);
}

// The keys bound for one leaf are merged with its entries at once, and a leaf they
// overfill is spread over as many pages as it takes, whose entries go up to the parent
// in order as a split hands up its new page.
void TIndexTree::InsertSortedKeys(
    const std::function<bool(const uint8_t*& key, int32_t& recordNumber)>& next) {
  const int32_t length = KeyLength();
  const std::size_t width = std::size_t(length) + 4;
  THeldPages held;

  // The descent of an insert of key: the leaf where it goes, with the path written and
  // the inner pages of its first levels held; an equal key in the leaf is refused. With
  // bound, the smallest key of the entries after the ones the descent chose (left empty
  // when the leaf is the last of its level): every key below it goes to the same leaf.
  const auto descend = [&](const uint8_t* key, Bytes* bound) {
    Path.Clear();
    for (TPinnedPage& level : held) level.Release();
    if (bound != nullptr) bound->clear();
    TPinnedPage page = FetchRoot();
    for (;;) {
      const bool leaf = IsLeafPageType(page->GetPageType());
      const TPageSearchResult found = Search(*page, key, TPageSearch::Insert);
      if (found.Found && leaf) RaiseKeyViolation(Description, Source.Context());
      Path.PathEntries[size_t(Depth())] = found.Position;
      if (leaf) return page;
      if (Depth() >= kMaxIndexDepth) Corrupt();
      const int32_t entry = std::max(found.Position, 1);
      if (bound != nullptr && entry < page->GetKeyCount()) {
        const uint8_t* after = page->GetEntryKey(entry + 1);
        if (bound->empty() || CompareKeys(Description, after, bound->data(), length) < 0) {
          bound->assign(after, after + length);
        }
      }
      TPinnedPage child = Fetch(page->GetEntryPointer(entry));
      ++Depth();
      Path.PathPages[size_t(Depth())] = page.Number();
      if (Depth() - 2 < kHeldLevels) held[size_t(Depth() - 2)] = std::move(page);
      page = std::move(child);
    }
  };
  // The inner page at level d of the path (1: the root).
  const auto pathPage = [&](int32_t d, TPinnedPage& fetched) -> TPage& {
    if (d - 1 < kHeldLevels) return *held[size_t(d - 1)];
    fetched = Fetch(Path.PathPages[size_t(d + 1)]);
    return *fetched;
  };
  // Adds delta to the counts of the path's entries at levels 1 to last.
  const auto addCounts = [&](int32_t last, int64_t delta) {
    if (delta == 0) return;
    for (int32_t d = 1; d <= last; ++d) {
      const int32_t entry = std::max(Path.PathEntries[size_t(d)], 1);
      TPinnedPage fetched;
      TPage& page = pathPage(d, fetched);
      page.SetSubtreeCount(entry, int32_t(page.GetSubtreeCount(entry) + delta));
    }
  };

  // Puts count keys (each followed by its record number), all bound for the leaf the
  // path leads to, into that leaf. A key equal to one before it ends the keys there:
  // those before it go in, and it is refused as an insert would refuse it.
  const auto merge = [&](TPinnedPage& leaf, const uint8_t* keys, std::size_t count) {
    TPage& page = *leaf;
    const int32_t depth = Depth();
    const int32_t before = page.GetKeyCount();
    for (int32_t d = 1; d < depth; ++d) {
      // A key below every key of the tree went down entry 1 of each level.
      Path.PathEntries[size_t(d)] = std::max(Path.PathEntries[size_t(d)], 1);
    }
    // Keys that surely fit go in one by one, each where a search of the leaf puts it:
    // an entry packed anew costs more than one moved. A compressed entry grows the page
    // by at most its own largest size and that of the entry after it, whose shared
    // bytes may shrink.
    const bool compressed = IsCompressedLeaf(page.Layout(), page.GetPageType());
    const bool fits =
        compressed ? int64_t(page.GetCompressedSize()) +
                             int64_t(count) * 2 * CompressedEntrySize(page.Layout(), 0, 0) <=
                         page.Payload()
                   : int64_t(before) + int64_t(count) <= page.GetMaxKeys();
    if (fits) {
      std::size_t done = 0;
      bool refused = false;
      bool firstChanged = false;
      for (; done < count; ++done) {
        const uint8_t* key = keys + done * width;
        const TPageSearchResult found = Search(page, key, TPageSearch::Insert);
        if (found.Found) {
          refused = true;
          break;
        }
        int32_t pos = found.Position;
        page.InsertKey(key, pos);
        page.SetEntryPointer(pos, GetI32(key + length));
        page.UpdateCompressedSize(pos, true);
        firstChanged = firstChanged || pos == 1;
      }
      if (page.IsOverfull()) Corrupt();
      addCounts(depth - 1, int64_t(done));
      if (firstChanged) {
        Path.PathEntries[size_t(depth)] = 1;
        const Bytes first = CopyKey(page, 1);
        UpdateParentKeys(page, first.data());
      }
      if (refused) RaiseKeyViolation(Description, Source.Context());
      return;
    }

    // The leaf's entries and the new keys in one order.
    const Bytes old = CopyEntries(page);
    const std::size_t stride = std::size_t(EntrySize(page));
    struct TItem {
      const uint8_t* Key;
      int32_t Pointer;
    };
    std::vector<TItem> items;
    items.reserve(std::size_t(before) + count);
    std::size_t i = 0;
    std::size_t j = 0;
    bool refused = false;
    // The new key taken last while no entry of the leaf came after it: only it can
    // equal the next new key.
    const uint8_t* lastAdded = nullptr;
    while (i < std::size_t(before) || (j < count && !refused)) {
      const uint8_t* mine = i < std::size_t(before) ? old.data() + i * stride : nullptr;
      if (j < count && !refused) {
        const uint8_t* added = keys + j * width;
        const int order = mine != nullptr ? CompareKeys(Description, added, mine, length) : -1;
        if (order == 0 ||
            (lastAdded != nullptr && CompareKeys(Description, added, lastAdded, length) == 0)) {
          refused = true;
          continue;
        }
        if (order < 0) {
          items.push_back({added, GetI32(added + length)});
          lastAdded = added;
          ++j;
          continue;
        }
      }
      items.push_back({mine, GetI32(mine + length)});
      lastAdded = nullptr;
      ++i;
    }
    if (j == 0) {
      if (refused) RaiseKeyViolation(Description, Source.Context());
      return;
    }
    const bool firstChanged = CompareKeys(Description, items.front().Key, old.data(), length) != 0;

    // How many entries a page takes: the last leaf of its level is filled up, as keys
    // appended in order fill theirs; another is spread evenly over the pages it needs,
    // which leaves each room for later keys.
    const std::size_t total = items.size();
    std::size_t perPage = total;
    if (page.GetNextPage() != 0) {
      std::size_t pages = 1;
      if (compressed) {
        const std::size_t usedPerEntry = std::max<std::size_t>(
            std::size_t(page.GetCompressedSize()) / std::size_t(before), 1);
        pages = (total * usedPerEntry + std::size_t(page.Payload()) - 1) /
                std::size_t(page.Payload());
      } else {
        const std::size_t fit = std::max<std::size_t>(std::size_t(page.GetMaxKeys()), 1);
        pages = (total + fit - 1) / fit;
      }
      pages = std::max<std::size_t>(pages, 1);
      perPage = (total + pages - 1) / pages;
    }

    const bool wasRoot = page.GetPageType() == kPageRootLeaf;
    const int32_t oldNext = page.GetNextPage();
    page.SetKeyCount(0);
    page.PackedSize = 0;
    // The new pages after the leaf: their first keys, numbers and key counts.
    Bytes added;
    const std::size_t addedWidth = std::size_t(length) + 8;
    TPage* current = &page;
    TPinnedPage fresh;
    int32_t onPage = 0;
    for (const TItem& item : items) {
      if (std::size_t(onPage) >= perPage || !current->AppendEntry(item.Key, item.Pointer, 0)) {
        if (onPage == 0) Corrupt();
        TPinnedPage following = AllocatePage();
        following->SetPageType(kPageLeaf);
        current->SetNextPage(following.Number());
        following->SetPriorPage(current->BufferNumber);
        if (current != &page) PutI32(added.data() + added.size() - 4, onPage);
        fresh = std::move(following);  // the page filled before is released here
        current = fresh.get();
        const std::size_t at = added.size();
        added.resize(at + addedWidth);
        std::memcpy(added.data() + at, item.Key, std::size_t(length));
        PutI32(added.data() + at + std::size_t(length), current->BufferNumber);
        onPage = 0;
        if (!current->AppendEntry(item.Key, item.Pointer, 0)) Corrupt();
      }
      ++onPage;
    }
    if (current != &page) {
      PutI32(added.data() + added.size() - 4, onPage);
      current->SetNextPage(oldNext);
      if (oldNext != 0) Fetch(oldNext)->SetPriorPage(current->BufferNumber);
      fresh.Release();
    }
    const std::size_t pagesAdded = added.size() / addedWidth;
    const int32_t kept = page.GetKeyCount();
    if (wasRoot && pagesAdded != 0) {
      // The leaf was the root: a new root above it takes its entry, and the new pages'
      // below it.
      page.SetPageType(kPageLeaf);
      RepackLeaf(page);
      TPinnedPage root = AllocatePage();
      root->SetPageType(kPageRootInner);
      int32_t at = 0;
      root->InsertKey(items.front().Key, at);
      root->SetEntryPointer(at, page.BufferNumber);
      root->SetSubtreeCount(at, kept);
      Source.SetRootPage(Slot(), root.Number());
      Path.PathDepth = 2;
      Path.PathPages[2] = root.Number();
      Path.PathEntries[1] = 1;
      Path.PathEntries[2] = 1;
      held[0] = std::move(root);
    } else {
      addCounts(depth - 1, int64_t(kept) - before);
    }
    if (firstChanged) {
      // Only the first leaf takes keys below its first one.
      Path.PathEntries[size_t(Depth())] = 1;
      UpdateParentKeys(page, items.front().Key);
    }
    leaf.Release();

    // Each new page's entry goes in after the one before it: the levels above the
    // parent count its keys first. A split of the parent moves the entries of the path:
    // the next page's place is then found by a descent.
    for (std::size_t p = 0; p < pagesAdded; ++p) {
      const uint8_t* entry = added.data() + p * addedWidth;
      const int32_t number = GetI32(entry + length);
      const int32_t keysBelow = GetI32(entry + length + 4);
      const int32_t leafDepth = Depth();
      addCounts(leafDepth - 2, keysBelow);
      TPinnedPage fetched;
      TPage& parent = pathPage(leafDepth - 1, fetched);
      const int32_t parentKeys = parent.GetKeyCount();
      const int32_t root = Source.GetRootPage(Slot());
      Depth() = leafDepth - 1;
      InsertIntoPage(parent, entry, number, keysBelow);
      const bool moved =
          parent.GetKeyCount() != parentKeys + 1 || Source.GetRootPage(Slot()) != root;
      Depth() = leafDepth;
      fetched.Release();
      if (moved && p + 1 < pagesAdded) descend(added.data() + (p + 1) * addedWidth, nullptr).Release();
    }
    if (refused) RaiseKeyViolation(Description, Source.Context());
  };

  const uint8_t* key = nullptr;
  int32_t recordNumber = 0;
  bool more = next(key, recordNumber);
  // The keys bound for one leaf are gathered up to this many bytes: a long run of keys
  // after the last one (keys that come in order) goes in a few leaves at a time.
  constexpr std::size_t kGatheredBytes = 64 * 1024;
  const std::size_t most = std::max<std::size_t>(kGatheredBytes / width, 1);
  Bytes bound;
  Bytes gathered;
  while (more) {
    if (Source.GetRootPage(Slot()) == 0) {
      InsertKey(key, recordNumber);
      more = next(key, recordNumber);
      continue;
    }
    TPinnedPage leaf = descend(key, &bound);
    gathered.clear();
    std::size_t count = 0;
    do {
      gathered.resize((count + 1) * width);
      uint8_t* entry = gathered.data() + count * width;
      std::memcpy(entry, key, std::size_t(length));
      PutI32(entry + length, recordNumber);
      ++count;
      more = next(key, recordNumber);
    } while (more && count < most &&
             (bound.empty() || CompareKeys(Description, key, bound.data(), length) < 0));
    merge(leaf, gathered.data(), count);
    leaf.Release();
    for (TPinnedPage& level : held) level.Release();
  }
}

void TIndexTree::InsertIntoPage(TPage& page, const uint8_t* key, int32_t pointer, int32_t count) {
  const int32_t depth = Depth();
  int32_t pos = Path.PathEntries[size_t(depth)];
  page.InsertKey(key, pos);
  Path.PathEntries[size_t(depth)] = pos;
  page.SetEntryPointer(pos, pointer);
  page.SetSubtreeCount(pos, count);
  page.UpdateCompressedSize(pos, true);
  UpdateParentKeys(page, key);
  if (!page.IsOverfull()) return;

  const uint8_t type = page.GetPageType();
  Bytes freshKey;
  int32_t freshNumber = 0;
  int32_t freshCount = 0;
  {
    TPinnedPage fresh = AllocatePage();
    SplitPage(page, *fresh, pos == page.GetKeyCount() && page.GetNextPage() == 0);
    freshKey = CopyKey(*fresh, 1);
    freshNumber = fresh.Number();
    freshCount = int32_t(fresh->GetTotalKeyCount());
  }
  const Bytes pageKey = CopyKey(page, 1);
  const int32_t pageCount = int32_t(page.GetTotalKeyCount());

  if (type == kPageRootInner || type == kPageRootLeaf) {
    if (depth != 1) RaiseError(VIZARA_TABLEFULL, Source.Context());
    TPinnedPage root = AllocatePage();
    root->SetPageType(kPageRootInner);
    int32_t at = 0;
    root->InsertKey(pageKey.data(), at);
    root->SetEntryPointer(at, page.BufferNumber);
    root->SetSubtreeCount(at, pageCount);
    root->InsertKey(freshKey.data(), at);
    root->SetEntryPointer(at, freshNumber);
    root->SetSubtreeCount(at, freshCount);
    Source.SetRootPage(Slot(), root.Number());
    Path.PathEntries[1] = 2;
    return;
  }
  if (Path.PathPages[size_t(depth)] == 0) Corrupt();
  TPinnedPage parent = Fetch(Path.PathPages[size_t(depth)]);
  Depth() = std::max(depth - 1, 1);
  int32_t& entry = Path.PathEntries[size_t(Depth())];
  entry = std::max(entry, 1);
  parent->SetSubtreeCount(entry, pageCount);
  InsertIntoPage(*parent, freshKey.data(), freshNumber, freshCount);
  Depth() = depth;
}

void TIndexTree::UpdateParentKeys(TPage& page, const uint8_t* key) {
  (void)page;
  const int32_t depth = Depth();
  if (Path.PathPages[size_t(depth)] == 0 || Path.PathEntries[size_t(depth)] != 1) return;
  TPinnedPage parent = Fetch(Path.PathPages[size_t(depth)]);
  Depth() = depth - 1;
  int32_t& entry = Path.PathEntries[size_t(Depth())];
  if (entry == 0) entry = 1;
  parent->SetEntryKey(key, entry);
  UpdateParentKeys(*parent, key);
  Depth() = depth;
}

void TIndexTree::SplitPage(TPage& full, TPage& fresh, bool appended) {
  const int32_t n = full.GetKeyCount();
  // A key appended to the last page of its level leaves the page as full as it was
  // and starts the next one: keys that come in order fill their pages instead of
  // leaving every page half empty. The page held its other entries before, so they
  // still fit.
  const int32_t keep = appended ? n - 1 : n - n / 2;
  const int32_t size = EntrySize(full);
  const uint8_t type = IsInnerPageType(full.GetPageType()) ? kPageInner : kPageLeaf;
  full.SetPageType(type);
  fresh.SetPageType(type);
  SetEntries(fresh, full.UnpackedEntries() + size_t(keep) * size_t(size), n - keep);
  full.SetKeyCount(keep);

  const int32_t next = full.GetNextPage();
  if (next != 0) {
    TPinnedPage after = Fetch(next);
    after->SetPriorPage(fresh.BufferNumber);
  }
  fresh.SetNextPage(next);
  full.SetNextPage(fresh.BufferNumber);
  fresh.SetPriorPage(full.BufferNumber);
  full.Changed = true;
  fresh.Changed = true;
  RepackLeaf(full);
  RepackLeaf(fresh);

  if (IsCompressedLeaf(full.Layout(), type)) {
    const int32_t payload = full.Payload();
    // Packed sizes differ per entry, so the halves by count may not both fit.
    while (full.PackedSize > payload && full.GetKeyCount() > 1) {
      Bytes moved(full.Data.begin() + std::ptrdiff_t(size_t(full.GetKeyCount() - 1) * size_t(size)),
                  full.Data.begin() + std::ptrdiff_t(size_t(full.GetKeyCount()) * size_t(size)));
      Bytes rest = CopyEntries(fresh);
      moved.insert(moved.end(), rest.begin(), rest.end());
      SetEntries(fresh, moved.data(), fresh.GetKeyCount() + 1);
      full.SetKeyCount(full.GetKeyCount() - 1);
      RepackLeaf(full);
      RepackLeaf(fresh);
    }
    while (fresh.PackedSize > payload && fresh.GetKeyCount() > 1) {
      Bytes all = CopyEntries(full);
      all.insert(all.end(), fresh.Data.begin(), fresh.Data.begin() + size);
      Bytes rest(fresh.Data.begin() + size,
                 fresh.Data.begin() + std::ptrdiff_t(size_t(fresh.GetKeyCount()) * size_t(size)));
      SetEntries(full, all.data(), full.GetKeyCount() + 1);
      SetEntries(fresh, rest.data(), fresh.GetKeyCount() - 1);
      RepackLeaf(full);
      RepackLeaf(fresh);
    }
  }
  if (full.IsOverfull() || fresh.IsOverfull() || full.GetKeyCount() < 1 ||
      fresh.GetKeyCount() < 1) {
    Corrupt();
  }
}

// ---------------------------------------------------------------------------------
// Building from sorted keys

void TIndexTree::BuildFromSorted(const TSortedEntries& next) {
  if (Source.GetRootPage(Slot()) != 0) Corrupt();
  // A parent entry in the making: the child's first key, its page number, its keys.
  constexpr std::size_t kParentExtra = 8;
  // One level under construction: its pages are filled in turn and chained, and each
  // finished page leaves the entry its parent level is built from (its first key, its
  // number, the keys below it).
  struct TLevel {
    TIndexTree& Tree;
    uint8_t Type;
    TPinnedPage Page{};
    int32_t PageKeys = 0;
    int32_t Pages = 0;
    int32_t KeySize = 0;
    Bytes Parents{};

    void Start() {
      TPinnedPage fresh = Tree.AllocatePage();
      fresh->SetPageType(Type);
      if (Page) {
        Page->SetNextPage(fresh.Number());
        fresh->SetPriorPage(Page.Number());
      }
      Page = std::move(fresh);  // the finished page is released here
      PageKeys = 0;
    }
    bool Append(const uint8_t* key, int32_t pointer, int32_t count) {
      return Page->AppendEntry(key, pointer, IsInnerPageType(Type) ? count : 0);
    }
    void Finish() {
      const int32_t size = Page->Layout().KeySize;
      KeySize = size;
      const uint8_t* first = Page->GetEntryKey(1);
      const std::size_t at = Parents.size();
      Parents.resize(at + std::size_t(size) + kParentExtra);
      std::memcpy(Parents.data() + at, first, std::size_t(size));
      PutI32(Parents.data() + at + std::size_t(size), Page.Number());
      PutI32(Parents.data() + at + std::size_t(size) + 4, PageKeys);
      ++Pages;
    }
    // Adds the leaf entries in turn (each its key, then its record number), page by page.
    void AddLeaves(const uint8_t* const* entries, std::size_t count, std::size_t pointerAt) {
      while (count > 0) {
        if (!Page) Start();
        const int32_t taken = Page->AppendLeafEntries(entries, int32_t(count), pointerAt);
        PageKeys += taken;
        entries += taken;
        count -= std::size_t(taken);
        if (count == 0) break;
        // The page is full: the next one takes the rest, and a fresh page at least one.
        if (Page->GetKeyCount() < 1) Tree.Corrupt();
        Finish();
        Start();
      }
    }
    void Add(const uint8_t* key, int32_t pointer, int32_t count) {
      if (!Page) Start();
      if (!Append(key, pointer, count)) {
        if (Page->GetKeyCount() < 1) Tree.Corrupt();
        Finish();
        Start();
        if (!Append(key, pointer, count)) Tree.Corrupt();
      }
      PageKeys += count;
    }
    // True when the level is the root's: then its one page becomes the root.
    bool End() {
      if (!Page) return false;
      Finish();
      if (Pages == 1) {
        Page->SetPageType(IsLeafPageType(Type) ? kPageRootLeaf : kPageRootInner);
        Tree.RepackLeaf(*Page);
        Tree.Source.SetRootPage(Tree.Slot(), Page.Number());
      }
      Page.Release();
      return Pages == 1;
    }
  };

  Bytes children;
  std::size_t keySize = 0;
  for (uint8_t type = kPageLeaf;; type = kPageInner) {
    TLevel level{*this, type};
    if (IsLeafPageType(type)) {
      constexpr std::size_t kBatch = 64;
      std::array<const uint8_t*, kBatch> batch{};
      const std::size_t length = std::size_t(KeyLength());
      for (std::size_t n = next(batch.data(), kBatch); n != 0; n = next(batch.data(), kBatch)) {
        level.AddLeaves(batch.data(), n, length);
      }
    } else {
      const std::size_t width = keySize + kParentExtra;
      for (std::size_t at = 0; at + width <= children.size(); at += width) {
        const uint8_t* entry = children.data() + at;
        level.Add(entry, GetI32(entry + keySize), GetI32(entry + keySize + 4));
      }
    }
    if (level.End() || level.Pages == 0) break;
    children = std::move(level.Parents);
    keySize = std::size_t(level.KeySize);
  }
  Path.Clear();
}

// ---------------------------------------------------------------------------------
// Deleting

void TIndexTree::DeleteKey(const uint8_t* key) {
  if (Source.GetRootPage(Slot()) == 0) Corrupt();
  Path.Clear();
  TPinnedPage page = FetchRoot();
  for (;;) {
    if (page->GetKeyCount() < 1) Corrupt();  // a damaged tree: no entry leads on
    const TPageSearchResult found = Search(*page, key, TPageSearch::LastAtOrBelow);
    Path.PathEntries[size_t(Depth())] = found.Position;
    if (IsLeafPageType(page->GetPageType())) break;
    if (Depth() >= kMaxIndexDepth) Corrupt();
    TPinnedPage child = Fetch(page->GetEntryPointer(found.Position));
    if (child->GetPageType() != kPageInner && child->GetPageType() != kPageLeaf) Corrupt();
    ++Depth();
    Path.PathPages[size_t(Depth())] = page.Number();
    page = std::move(child);
  }
  // A key that is not there leaves the tree untouched, counts included.
  const int32_t pos = Path.PathEntries[size_t(Depth())];
  if (CompareKeys(Description, page->GetEntryKey(pos), key, KeyLength()) != 0) Corrupt();
  for (int32_t d = 1; d < Depth(); ++d) {
    TPinnedPage inner = Fetch(Path.PathPages[size_t(d + 1)]);
    inner->DecSubtreeCount(Path.PathEntries[size_t(d)]);
  }
  RemoveFromPage(*page);
}

// DeleteKey finds the key's entry before it changes anything and raises 8965 when the
// entry holds another key, so a key that is not there costs no descent of its own.
void TIndexTree::DeleteExistingKey(const uint8_t* key) { DeleteKey(key); }

void TIndexTree::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber) {
  DeleteKey(oldKey);
  InsertKey(newKey, recordNumber);
}

bool TIndexTree::ReplaceSoleKey(const uint8_t* oldKey, const uint8_t* newKey,
                                int32_t recordNumber) {
  if (Source.GetRootPage(Slot()) == 0) return false;
  TPinnedPage page = FetchRoot();
  if (page->GetPageType() != kPageRootLeaf || page->GetKeyCount() != 1 ||
      CompareKeys(Description, page->GetEntryKey(1), oldKey, KeyLength()) != 0) {
    return false;
  }
  // The path DeleteKey leaves once the last entry is gone; the page as the insert into
  // an empty tree makes it.
  Path.Clear();
  page->Clear(Slot());
  page->Changed = true;
  page->SetPageType(kPageRootLeaf);
  int32_t pos = 0;
  page->InsertKey(newKey, pos);
  page->SetEntryPointer(pos, recordNumber);
  page->UpdateCompressedSize(pos, true);
  return true;
}

void TIndexTree::RemoveFromPage(TPage& page) {
  const int32_t depth = Depth();
  int32_t pos = Path.PathEntries[size_t(depth)];
  page.UpdateCompressedSize(pos, false);
  page.DeleteKey(pos);
  Path.PathEntries[size_t(depth)] = pos;
  if (page.GetKeyCount() > 0) {
    const Bytes first = CopyKey(page, pos);
    UpdateParentKeys(page, first.data());
  }
  const bool hasParent = Path.PathPages[size_t(depth)] != 0;
  if (IsInnerPageType(page.GetPageType())) {
    const int32_t keys = page.GetKeyCount();
    if (keys > 0 && keys >= page.GetMaxKeys() / 2) return;
    if (hasParent) {
      RebalanceInner(page);
    } else if (keys == 0) {
      page.SetPriorPage(0);
      page.SetNextPage(0);
      FreePage(page);
      Source.SetRootPage(Slot(), 0);
    } else if (keys == 1) {
      CollapseRoot(page);
    }
    return;
  }
  if (page.GetKeyCount() > 0) return;
  if (hasParent) {
    RemoveEmptyChild(page);
    return;
  }
  page.SetPriorPage(0);
  page.SetNextPage(0);
  FreePage(page);
  Source.SetRootPage(Slot(), 0);
}

void TIndexTree::CollapseRoot(TPage& root) {
  TPinnedPage child = Fetch(root.GetEntryPointer(1));
  child->SetPageType(IsLeafPageType(child->GetPageType()) ? kPageRootLeaf : kPageRootInner);
  child->SetPriorPage(0);
  child->SetNextPage(0);
  Source.SetRootPage(Slot(), child.Number());
  root.SetPriorPage(0);
  root.SetNextPage(0);
  FreePage(root);
}

void TIndexTree::RemoveEmptyChild(TPage& page) {
  const int32_t depth = Depth();
  TPinnedPage parent = Fetch(Path.PathPages[size_t(depth)]);
  Depth() = depth - 1;
  Unlink(page);
  FreePage(page);
  RemoveFromPage(*parent);
  Depth() = depth;
}

void TIndexTree::Unlink(TPage& page) {
  const int32_t prior = page.GetPriorPage();
  const int32_t next = page.GetNextPage();
  if (next != 0) Fetch(next)->SetPriorPage(prior);
  if (prior != 0) Fetch(prior)->SetNextPage(next);
  page.SetPriorPage(0);
  page.SetNextPage(0);
}

// Pairs an underfull inner page only with a sibling under its own parent: pairing
// across parents would move entries without moving the separators that lead to them.
void TIndexTree::RebalanceInner(TPage& page) {
  const int32_t depth = Depth();
  TPinnedPage parent = Fetch(Path.PathPages[size_t(depth)]);
  Depth() = depth - 1;
  const int32_t e = Path.PathEntries[size_t(Depth())];
  const int32_t c = parent->GetKeyCount();
  if (e < 1 || e > c || parent->GetEntryPointer(e) != page.BufferNumber) Corrupt();
  const int32_t m = page.GetMaxKeys();
  if (c == 1) {
    // No sibling under this parent: an emptied page goes through its parent, which
    // then rebalances at its own level; a page that still has keys stays as it is.
    if (page.GetKeyCount() == 0) {
      Unlink(page);
      FreePage(page);
      RemoveFromPage(*parent);
    }
  } else if (e > 1) {
    TPinnedPage left = Fetch(parent->GetEntryPointer(e - 1));
    if (page.GetPriorPage() != left.Number() || !IsInnerPageType(left->GetPageType())) Corrupt();
    const int32_t total = page.GetKeyCount() + left->GetKeyCount();
    if (total < m || total < 2) {
      MergeIntoLeft(page, *left);
      FreePage(page);
      parent->SetSubtreeCount(e - 1, int32_t(left->GetTotalKeyCount()));
      left.Release();
      RemoveFromPage(*parent);
    } else {
      BorrowFromLeft(page, *left);
      parent->SetEntryKey(page.GetEntryKey(1), e);
      parent->SetSubtreeCount(e, int32_t(page.GetTotalKeyCount()));
      parent->SetSubtreeCount(e - 1, int32_t(left->GetTotalKeyCount()));
    }
  } else {
    TPinnedPage right = Fetch(parent->GetEntryPointer(2));
    if (page.GetNextPage() != right.Number() || !IsInnerPageType(right->GetPageType())) Corrupt();
    const int32_t total = page.GetKeyCount() + right->GetKeyCount();
    if (total < m || total < 2) {
      MergeIntoRight(page, *right);
      FreePage(page);
      parent->SetEntryKey(right->GetEntryKey(1), 2);
      parent->SetSubtreeCount(2, int32_t(right->GetTotalKeyCount()));
      right.Release();
      RemoveFromPage(*parent);
    } else {
      const bool wasEmpty = page.GetKeyCount() == 0;
      BorrowFromRight(page, *right);
      parent->SetSubtreeCount(1, int32_t(page.GetTotalKeyCount()));
      parent->SetEntryKey(right->GetEntryKey(1), 2);
      parent->SetSubtreeCount(2, int32_t(right->GetTotalKeyCount()));
      // A page that had lost all its entries starts with a key it never had: its
      // separator, and those above it along the left edge, must follow.
      if (wasEmpty) {
        const Bytes first = CopyKey(page, 1);
        parent->SetEntryKey(first.data(), 1);
        UpdateParentKeys(*parent, first.data());
      }
    }
  }
  Depth() = depth;
}

void TIndexTree::BorrowFromLeft(TPage& page, TPage& left) {
  const int32_t size = EntrySize(page);
  Bytes all = CopyEntries(left);
  const Bytes own = CopyEntries(page);
  all.insert(all.end(), own.begin(), own.end());
  const int32_t t = left.GetKeyCount() + page.GetKeyCount();
  const int32_t keep = t - t / 2;
  SetEntries(left, all.data(), keep);
  SetEntries(page, all.data() + size_t(keep) * size_t(size), t - keep);
  RepackLeaf(left);
  RepackLeaf(page);
}

void TIndexTree::BorrowFromRight(TPage& page, TPage& right) {
  const int32_t size = EntrySize(page);
  Bytes all = CopyEntries(page);
  const Bytes theirs = CopyEntries(right);
  all.insert(all.end(), theirs.begin(), theirs.end());
  const int32_t t = page.GetKeyCount() + right.GetKeyCount();
  const int32_t keep = t / 2;
  SetEntries(page, all.data(), keep);
  SetEntries(right, all.data() + size_t(keep) * size_t(size), t - keep);
  RepackLeaf(page);
  RepackLeaf(right);
}

void TIndexTree::MergeIntoLeft(TPage& page, TPage& left) {
  Bytes all = CopyEntries(left);
  const Bytes own = CopyEntries(page);
  all.insert(all.end(), own.begin(), own.end());
  SetEntries(left, all.data(), left.GetKeyCount() + page.GetKeyCount());
  page.SetKeyCount(0);
  const int32_t next = page.GetNextPage();
  left.SetNextPage(next);
  if (next != 0) Fetch(next)->SetPriorPage(left.BufferNumber);
  page.SetPriorPage(0);
  page.SetNextPage(0);
  RepackLeaf(left);
  RepackLeaf(page);
}

void TIndexTree::MergeIntoRight(TPage& page, TPage& right) {
  Bytes all = CopyEntries(page);
  const Bytes theirs = CopyEntries(right);
  all.insert(all.end(), theirs.begin(), theirs.end());
  SetEntries(right, all.data(), page.GetKeyCount() + right.GetKeyCount());
  page.SetKeyCount(0);
  const int32_t prior = page.GetPriorPage();
  right.SetPriorPage(prior);
  if (prior != 0) Fetch(prior)->SetNextPage(right.BufferNumber);
  page.SetPriorPage(0);
  page.SetNextPage(0);
  RepackLeaf(right);
  RepackLeaf(page);
}

void TIndexTree::FreeSubtree(int32_t n) {
  // The pages are gathered level by level before any is freed: a damaged tree (a
  // loop, a page reached twice, a chain deeper than any index) raises the corrupt
  // index error with the free chain untouched, instead of running out of stack or
  // chaining a page twice.
  std::vector<int32_t> pages;
  std::unordered_set<int32_t> seen;
  std::vector<int32_t> level{n};
  for (int depth = 1; !level.empty(); ++depth) {
    if (depth > kMaxIndexDepth) Corrupt();
    std::vector<int32_t> below;
    for (int32_t number : level) {
      if (!seen.insert(number).second) Corrupt();
      pages.push_back(number);
      TPinnedPage page = Fetch(number);
      if (!IsInnerPageType(page->GetPageType())) continue;
      for (int32_t i = 1; i <= page->GetKeyCount(); ++i) below.push_back(page->GetEntryPointer(i));
    }
    level = std::move(below);
  }
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    TPinnedPage page = Fetch(*it);
    page->SetPriorPage(0);
    FreePage(*page);
  }
}

// ---------------------------------------------------------------------------------
// Checks

namespace {

bool VerifyPage(TIndexPageSource& source, const TKeyDescription& d,
                int32_t n, const uint8_t* firstKey, int64_t expected, int depth) {
  if (depth > kMaxIndexDepth || n < 1 || n > source.GetLastPage()) return false;
  TPage* raw = nullptr;
  try {
    if (!source.FetchPage(d.IndexSlot, n, raw)) return false;
  } catch (const EVIZARAEngineError&) {
    return false;
  }
  TPinnedPage page(&source, raw);
  const int32_t k = page->GetKeyCount();
  if (k < 1) return false;
  if (firstKey != nullptr && std::memcmp(firstKey, page->GetEntryKey(1), d.KeyLength) != 0) {
    return false;
  }
  int64_t sum = 0;
  if (IsLeafPageType(page->GetPageType())) {
    const int32_t records = source.GetPhysicalRecordCount();
    for (int32_t i = 1; i <= k; ++i) {
      const int32_t record = page->GetEntryPointer(i);
      if (record < 1 || record > records) return false;
    }
    sum = k;
  } else if (IsInnerPageType(page->GetPageType())) {
    for (int32_t i = 1; i <= k; ++i) {
      const int64_t count = d.KeyNoCounts != 0 ? -1 : page->GetSubtreeCount(i);
      if (!VerifyPage(source, d, page->GetEntryPointer(i), page->GetEntryKey(i), count,
                      depth + 1)) {
        return false;
      }
      sum += page->GetSubtreeCount(i);
    }
  } else {
    return false;
  }
  return expected < 0 || sum == expected;
}

}  // namespace

bool TIndexTree::VerifySubtree(int32_t page, const uint8_t* firstKey, int64_t expectedCount) {
  return VerifyPage(Source, Description, page, firstKey,
                    Description.KeyNoCounts != 0 ? -1 : expectedCount, 1);
}

}  // namespace vizara
