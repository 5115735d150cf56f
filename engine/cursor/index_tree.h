// The B+tree of one index: searches inside a page, descents from the root, insert with
// page splits, delete with borrowing and merging of inner pages, root split and
// collapse, logical record numbers from subtree counts, and the subtree checks.
//
// The tree works over TIndexPageSource, the small face of the shared table's index
// pages (fetch pinned, release, root per slot, free chain), so that it can run over a
// table's index file or over pages kept in memory.
//
// Shape kept by every operation:
// - an inner entry holds the first (smallest) key of its child's subtree, the child's
//   page number and, unless the index keeps no counts, the number of keys below it;
//   a leaf entry holds a key and the physical record number of its record;
// - all pages of one level are chained through prior/next, across parent boundaries;
// - the root is of type 0 (inner) or 3 (leaf); other pages are 1 (inner) or 2 (leaf);
// - leaves are removed only when they become empty; inner pages borrow from or merge
//   with a sibling under the same parent when they fall below half their capacity.
//
// REQUIRES: external synchronisation; insert and delete run under the table's write
// lock, reading descents under its read lock. A page is pinned only between its fetch
// and its release; a reading descent pins at most two pages (three while relinking a
// level), an insert also the inner pages of its path until their counts have grown.
//
// Keys that come in order go to the end of the last leaf: an insert whose path has
// so far run through the last entry of every page tries that entry before searching,
// and a page split by a key appended at the end of its level keeps all its entries but
// the new one, so that such keys fill their pages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "engine/core/engine_error.h"
#include "engine/core/index_page.h"
#include "engine/core/records_bitmap.h"
#include "engine/cursor/index_keys.h"

namespace vizara {

inline constexpr int32_t kMaxIndexDepth = 64;

// What the tree needs of the table's index pages.
class TIndexPageSource {
 public:
  virtual ~TIndexPageSource() = default;
  // Page n pinned, its buffer cleared for the slot before its image was read. Fetching
  // the page one past the last page makes a new page at the end of the index file.
  // False (and no page) when the fetch found the table changed by another process.
  virtual bool FetchPage(int32_t slot, int32_t n, TPage*& page) = 0;
  // Releases a page its user may have changed, through Data as well (the page is
  // touched, see TPage::Touch).
  virtual void ReleasePage(TPage* page) = 0;
  // Releases a page its user only read.
  virtual void ReleaseUnchangedPage(TPage* page) { ReleasePage(page); }
  virtual int32_t GetRootPage(int32_t slot) = 0;
  virtual void SetRootPage(int32_t slot, int32_t page) = 0;
  // The head of the free chain, or one past the last page when the chain is empty.
  virtual int32_t GetNextFreePage() = 0;
  virtual void SetFirstFreePage(int32_t page) = 0;
  virtual int32_t GetLastPage() = 0;
  // The highest record number of the data file (leaf pointers lie in 1..this).
  virtual int32_t GetPhysicalRecordCount() = 0;
  // The table and database names that errors carry; valid while the source lives.
  virtual const ErrorContext& Context() = 0;
};

// Whether the holder of a pinned page may change it.
enum class TPinUse : uint8_t { Change, Read };

// A pinned page, released when the guard goes.
class TPinnedPage {
 public:
  TPinnedPage() = default;
  TPinnedPage(TIndexPageSource* source, TPage* page, TPinUse use = TPinUse::Change)
      : Source(source), Page(page), Use(use) {}
  TPinnedPage(TPinnedPage&& other) noexcept
      : Source(std::exchange(other.Source, nullptr)),
        Page(std::exchange(other.Page, nullptr)),
        Use(other.Use) {}
  TPinnedPage& operator=(TPinnedPage&& other) noexcept {
    if (this != &other) {
      Release();
      Source = std::exchange(other.Source, nullptr);
      Page = std::exchange(other.Page, nullptr);
      Use = other.Use;
    }
    return *this;
  }
  TPinnedPage(const TPinnedPage&) = delete;
  TPinnedPage& operator=(const TPinnedPage&) = delete;
  ~TPinnedPage() { Release(); }

  void Release() {
    if (Page != nullptr && Source != nullptr) {
      if (Use == TPinUse::Read) {
        Source->ReleaseUnchangedPage(Page);
      } else {
        Source->ReleasePage(Page);
      }
    }
    Page = nullptr;
  }
  TPage* get() const { return Page; }
  // Hands the pin over to the caller, who releases the page.
  TPage* Detach() {
    Source = nullptr;
    return std::exchange(Page, nullptr);
  }
  TPage* operator->() const { return Page; }
  TPage& operator*() const { return *Page; }
  explicit operator bool() const { return Page != nullptr; }
  int32_t Number() const { return Page->BufferNumber; }

 private:
  TIndexPageSource* Source = nullptr;
  TPage* Page = nullptr;
  TPinUse Use = TPinUse::Change;
};

// The path of the last insert or delete, levels 1 (root) to PathDepth. Pages[d] is the
// parent (level d - 1) of the page at level d, 0 at level 1; Entries[d] the entry
// chosen at level d.
struct TIndexPath {
  struct TLevelsUnset {};
  // Every level cleared.
  TIndexPath() : PathPages{}, PathEntries{} {}
  // Only level 1 cleared, for an insert whose descent writes each level it reaches
  // (see TIndexTree::InsertKey): levels past PathDepth are left as they are.
  explicit TIndexPath(TLevelsUnset) { Clear(); }

  int32_t PathDepth = 1;
  std::array<int32_t, kMaxIndexDepth + 2> PathPages;
  std::array<int32_t, kMaxIndexDepth + 2> PathEntries;

  // Levels below the root are written by the descent before anything reads them.
  void Clear() {
    PathDepth = 1;
    PathPages[1] = 0;
    PathEntries[1] = 0;
  }
};

// How a search inside one page settles on an entry.
enum class TPageSearch {
  LastAtOrBelow,   // the last entry <= key, entry 1 when every key is greater
  FirstAtOrAbove,  // (leaves) the first entry >= key, the last when every key is smaller
  Insert,          // as LastAtOrBelow, but 0 when every key is greater
};

struct TPageSearchResult {
  int32_t Position = 0;
  bool Found = false;  // an equal key was met
};

// Binary search over the entries of a page with at least one key (else 8965).
TPageSearchResult SearchPage(const TKeyDescription& description, const TPage& page,
                             const uint8_t* key, int32_t length, TPageSearch rule,
                             const ErrorContext& context);

// The walk of a page while a range is active: entries from 1 on while they are not
// above the range end; adds the counts of the entries passed to `logical`.
TPageSearchResult ScanPageInRange(const TKeyDescription& description, const TPage& page,
                                  const uint8_t* key, const uint8_t* rangeEnd, bool nearest,
                                  int64_t& logical, const ErrorContext& context);

// How a descent chooses its entry at every level.
enum class TDescent {
  Exact,           // the given length, last at or below; reports a find
  Seek,            // whole key; first at or above in the leaf when nearest, else last at or below
  FirstAtOrAbove,  // whole key
  LastAtOrBelow,   // whole key
  First,           // entry 1 everywhere
  Last,            // the last entry everywhere
};

// Where a descent ended. The leaf stays pinned in Leaf; Logical is the 1-based
// position of the chosen entry in the whole index (meaningful with counts).
struct TDescentResult {
  TPinnedPage Leaf;
  int32_t Entry = 0;
  bool Found = false;
  int64_t Logical = 0;
};

class TIndexTree {
 public:
  TIndexTree(TIndexPageSource& source, const TKeyDescription& description, TIndexPath& path);

  // ---- Reading ----
  // False when a fetch found the table changed (the caller restarts); True with
  // result.Leaf empty when the index is empty. lastFirst: the key is likely to sort
  // after every key (an append in key order), so each page's last entry is tried
  // before a search.
  bool Descend(const uint8_t* key, int32_t length, TDescent how, bool nearest,
               TDescentResult& result, bool lastFirst = false);
  // Positions on the entry whose logical number is `logical` (1-based, clamped to the
  // index); needs counts. Same results as Descend.
  bool DescendToLogical(int64_t logical, TDescentResult& result);
  // The number of keys in the index (from the root's counts).
  int64_t GetKeyCount();
  bool KeyExists(const uint8_t* key);
  bool CheckKeyRecord(const uint8_t* key, int32_t recordNumber);
  // Sets the record number of every entry from `entry` on whose key is at most
  // highKey, following the leaf chain. changed: a next leaf held no keys (the caller
  // restarts). The page guard moves along the chain.
  void AddKeysToBitmap(TPinnedPage& leaf, TRecordsBitmap& bitmap, const uint8_t* highKey,
                       int32_t& entry, bool& changed);

  // ---- Changing ----
  // Writes the path's levels 1 to its final PathDepth, and none past it.
  void InsertKey(const uint8_t* key, int32_t recordNumber);
  void DeleteKey(const uint8_t* key);
  void DeleteExistingKey(const uint8_t* key);
  void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
  // ReplaceKey where the root is a leaf that holds oldKey alone: the page takes newKey
  // as it stands, left as the free and the new root of ReplaceKey would leave it, with
  // the free chain untouched. False, with nothing changed, where the tree is not so.
  bool ReplaceSoleKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
  // Inserts keys handed over in ascending order, as InsertKey would one by one, with
  // one descent per leaf they reach rather than per key. next gives each key and its
  // record number in turn, False at the end; a key stays valid until the next call.
  void InsertSortedKeys(
      const std::function<bool(const uint8_t*& key, int32_t& recordNumber)>& next);
  // Returns the page and every page below it to the free chain.
  void FreeSubtree(int32_t page);

  // The entries of a build from the leaves up, handed over a batch at a time: next
  // points entries[0..n) at the next n <= most entries and returns n, 0 at the end. An
  // entry is the key followed by its record number (four bytes, little-endian), and
  // stays where it is until the call after. A batch spares the build a call per key.
  using TSortedEntries = std::function<std::size_t(const uint8_t** entries, std::size_t most)>;
  // Fills an empty index (no root yet) from entries handed over in ascending order of
  // their keys, each distinct, level by level from the leaves up: every page is filled
  // as far as it takes and the last of each level holds the rest, without a descent or
  // a split per key.
  void BuildFromSorted(const TSortedEntries& next);

  // ---- Checks ----
  // firstKey may be null (not checked).
  bool VerifySubtree(int32_t page, const uint8_t* firstKey, int64_t expectedCount);

 private:
  int32_t Slot() const { return Description.IndexSlot; }
  int32_t KeyLength() const { return Description.KeyLength; }
  [[noreturn]] void Corrupt();
  // SearchPage over the whole key; the error names are composed only for an error.
  TPageSearchResult Search(const TPage& page, const uint8_t* key, TPageSearch rule);
  // Whether an insert of key goes after the page's last entry: past it in a leaf, at or
  // past it (the last child) in an inner page.
  bool SortsAfterLast(const TPage& page, const uint8_t* key, bool leaf);
  TPinnedPage Fetch(int32_t n);
  bool TryFetch(int32_t n, TPinnedPage& page, TPinUse use = TPinUse::Change);
  TPinnedPage FetchRoot();
  TPinnedPage AllocatePage();
  void FreePage(TPage& page);
  int& Depth() { return Path.PathDepth; }

  void InsertIntoPage(TPage& page, const uint8_t* key, int32_t pointer, int32_t count);
  void UpdateParentKeys(TPage& page, const uint8_t* key);
  // appended: the entry that made the page overfull is its last, and the page is the
  // last of its level.
  void SplitPage(TPage& full, TPage& fresh, bool appended);
  void RemoveFromPage(TPage& page);
  void RebalanceInner(TPage& page);
  void RemoveEmptyChild(TPage& page);
  void CollapseRoot(TPage& root);
  void BorrowFromLeft(TPage& page, TPage& left);
  void BorrowFromRight(TPage& page, TPage& right);
  void MergeIntoLeft(TPage& page, TPage& left);
  void MergeIntoRight(TPage& page, TPage& right);
  void Unlink(TPage& page);
  void RepackLeaf(TPage& page);

  TIndexPageSource& Source;
  const TKeyDescription& Description;
  TIndexPath& Path;
};

}  // namespace vizara
