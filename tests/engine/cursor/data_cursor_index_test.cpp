// The cursor's index face on a created table: the current index description, keys of
// posted records found in their index, the errors of missing and duplicate keys, and
// direct tree changes that split and shrink an index while it stays consistent.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/index_format.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/posting_support.h"

namespace vizara {
namespace {

using test::CodeOf;

// Works on the index of a cursor at the level of single keys and tree pages, below the navigation
// by records. Each test gets its table and one exclusive cursor from Create, and the key calls act
// on the index that SelectIndexSlot chose last, so the selection has to come before CodeKey and
// the calls that take its keys. Records are numbered in the order of their appends, which is how
// the tests know the record each key must lead to.
constexpr uint8_t kByCodeSlot = 1;

// The leading zeros make text order equal number order: 2 gives k0002 and 10 gives k0010, whereas
// k10 would sort before k2. The bitmap range below depends on this.
std::string CodeText(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "k%04d", n);
  return text;
}

class IndexTest : public test::PostingFixture {
 protected:
  // One cursor creates the table and a second one works on it. Exclusive is set before OpenCursor,
  // because it decides how the table is opened.
  TDataCursor& Create(const test::TableDef& def) {
    TDataCursor& creator = NewCursor("People");
    test::CreateWith(creator, def);
    TDataCursor& cursor = NewCursor("People");
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  // The key of the "ByCode" index for a code (the cursor must have that index selected).
  std::vector<uint8_t> CodeKey(TDataCursor& cursor, const std::string& code) {
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    test::SetText(cursor, *record, 2, code);
    // The buffer is larger than the key and filled with a marker byte, so a write past KeyLength
    // would show as a byte that is no longer 0xEE.
    std::vector<uint8_t> key(kKeyBufferSize, 0xEE);
    cursor.BuildKey(record->Data.data(), key.data());
    return key;
  }
  // The first leaf of the current index, pinned.
  TPage* FirstLeaf(TDataCursor& cursor) {
    // Descends from the root through entry 1 of each inner page, the leftmost child, until a leaf
    // appears. Each inner page is released once its child's number has been read; the leaf is
    // returned still pinned, and the caller has to release it. The index must hold at least one
    // key, since an empty one has root page 0.
    TPage* page = nullptr;
    int32_t n = cursor.GetRootPage(cursor.IndexSlot);
    for (;;) {
      EXPECT_TRUE(cursor.FetchPage(cursor.IndexSlot, n, page));
      if (IsLeafPageType(page->GetPageType())) return page;
      n = page->GetEntryPointer(1);
      cursor.ReleasePage(page);
    }
  }
};

TEST_F(IndexTest, DescriptionOfTheSelectedIndex) {
  TDataCursor& cursor = Create(test::PeopleDef());
  EXPECT_EQ(cursor.GetIndexCount(), 1);
  EXPECT_TRUE(cursor.IsUniqueIndex(kPrimaryIndexSlot));
  EXPECT_TRUE(cursor.IsUniqueIndex(kByCodeSlot));
  EXPECT_TRUE(cursor.HasDefaultPrimaryIndex());
  EXPECT_EQ(cursor.GetIndexDef(kByCodeSlot).GetName(), "ByCode");

  cursor.SelectIndexSlot(kByCodeSlot);
  EXPECT_EQ(cursor.IndexName, "ByCode");
  EXPECT_EQ(cursor.KeyFieldCount, 1);
  // The key field arrays count from 1, and the value 2 is the number of the field Code in the
  // table.
  EXPECT_EQ(cursor.KeyFieldNumbers[1], 2);
  ASSERT_NE(cursor.KeyFields[1], nullptr);
  EXPECT_EQ(cursor.KeyFields[1]->Name, "Code");
  EXPECT_TRUE(cursor.KeyUnique);
  EXPECT_EQ(cursor.KeyLength, cursor.GetIndexDef(kByCodeSlot).GetKeySize());
  EXPECT_EQ(cursor.GetKeyLength(), cursor.KeyLength);

  // Switched off beforehand, so that the check below proves that selecting the physical order
  // switches it on.
  cursor.UseFilterBitmap = false;
  cursor.SelectIndexSlot(kPhysicalOrderSlot);
  EXPECT_TRUE(cursor.IsPhysicalOrder());
  EXPECT_TRUE(cursor.IndexName.empty());
  EXPECT_EQ(cursor.KeyLength, 0);
  EXPECT_EQ(cursor.KeyFieldCount, 0);
  // Without an index the KeyLength field is 0, but GetKeyLength still answers 4, so the two agree
  // only while an index is selected.
  EXPECT_EQ(cursor.GetKeyLength(), 4);
  EXPECT_TRUE(cursor.UseFilterBitmap);
  // The tree needs an index.
  std::vector<uint8_t> key(kKeyBufferSize, 0);
  EXPECT_EQ(CodeOf([&] { (void)cursor.KeyExists(key.data()); }), VIZARA_INDEXCORRUPT);
}

TEST_F(IndexTest, PostedKeysAreFoundAndMissingOnesRefused) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the index pages, which are the server's";
  TDataCursor& cursor = Create(test::PeopleDef());
  test::AppendPerson(cursor, "a", "Ann");
  test::AppendPerson(cursor, "b", "Bob");
  cursor.SelectIndexSlot(kByCodeSlot);

  const std::vector<uint8_t> a = CodeKey(cursor, "a");
  const std::vector<uint8_t> b = CodeKey(cursor, "b");
  const std::vector<uint8_t> c = CodeKey(cursor, "c");
  EXPECT_TRUE(cursor.KeyExists(a.data()));
  EXPECT_TRUE(cursor.KeyExists(b.data()));
  EXPECT_FALSE(cursor.KeyExists(c.data()));
  // Ann was appended first and Bob second, so the key of b belongs to record 2. A key that exists
  // but leads to another record fails the check just as a missing key does.
  EXPECT_TRUE(cursor.CheckKeyRecord(b.data(), 2));
  EXPECT_FALSE(cursor.CheckKeyRecord(b.data(), 1));
  EXPECT_FALSE(cursor.CheckKeyRecord(c.data(), 3));
  EXPECT_LT(cursor.CompareKeys(a.data(), b.data(), cursor.KeyLength), 0);
  EXPECT_GT(cursor.CompareKeys(c.data(), b.data(), cursor.KeyLength), 0);
  EXPECT_EQ(cursor.CompareKeys(b.data(), b.data(), cursor.KeyLength), 0);
  // Bytes past the key are never written.
  EXPECT_EQ(a[cursor.KeyLength], 0xEE);

  // Both calls need the old key to be in the tree and report a corrupt index when it is not. The
  // failed replacement must also leave the key of a in place.
  EXPECT_EQ(CodeOf([&] { cursor.DeleteExistingKey(c.data()); }), VIZARA_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { cursor.ReplaceKey(c.data(), a.data(), 1); }), VIZARA_INDEXCORRUPT);
  EXPECT_TRUE(cursor.KeyExists(a.data()));

  try {
    cursor.RaiseKeyViolation();
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_KEYVIOL);
    EXPECT_EQ(error.Context.Index, "ByCode");
    EXPECT_EQ(error.Context.Table, cursor.GetDisplayName());
  }
  // The error takes its index name from the current selection, so the same call now has to report
  // Primary.
  cursor.SelectIndexSlot(kPrimaryIndexSlot);
  try {
    cursor.RaiseKeyViolation();
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_KEYVIOL);
    EXPECT_EQ(error.Context.Index, "Primary");
  }

  // A duplicate code posted through the cursor is refused by the unique index.
  std::unique_ptr<TRecord> dup = test::NewRecord(cursor);
  // The primary index is the selected one here, yet the refusal comes from ByCode: uniqueness is
  // enforced on an append whichever index is current.
  test::SetText(cursor, *dup, 2, "a");
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *dup); }), VIZARA_KEYVIOL);
}

TEST_F(IndexTest, TreeGrowsAndShrinksConsistently) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the index pages, which are the server's";
  test::TableDef def = test::PeopleDef();
  // Small pages force the 300 keys over several leaves, so that the tree has an inner root and the
  // later deletes have pages to empty.
  def.PageSize = 1024;
  TDataCursor& cursor = Create(def);
  constexpr int kCount = 300;
  for (int n = 0; n < kCount; ++n) test::AppendPerson(cursor, CodeText(n), "x");
  cursor.SelectIndexSlot(kByCodeSlot);

  const int32_t root = cursor.GetRootPage(kByCodeSlot);
  ASSERT_NE(root, 0);
  {
    TPage* page = nullptr;
    ASSERT_TRUE(cursor.FetchPage(kByCodeSlot, root, page));
    EXPECT_EQ(page->GetPageType(), kPageRootInner) << "300 keys do not fit one page";
    cursor.ReleasePage(page);
  }
  EXPECT_TRUE(cursor.VerifySubtree(root, nullptr, kCount));
  // The expected key count is part of the verification: the same sound tree fails when one key
  // more is asked for.
  EXPECT_FALSE(cursor.VerifySubtree(root, nullptr, kCount + 1));
  // Samples nine codes from k0000 to k0296. Numbering of codes starts at 0 and of records at 1, so
  // k0037 must lead to record 38.
  for (int n = 0; n < kCount; n += 37) {
    EXPECT_TRUE(cursor.CheckKeyRecord(CodeKey(cursor, CodeText(n)).data(), n + 1)) << n;
  }

  // The records of the first 100 codes, walking the leaf chain.
  {
    TRecordsBitmap bitmap;
    bitmap.SetBitCount(kCount);
    TPage* leaf = FirstLeaf(cursor);
    int32_t entry = 1;
    // Starts as true so that the false expected afterwards can only have been set by the call.
    bool changed = true;
    // The upper bound is inclusive: k0000 to k0099 set bits 1 to 100, and bit 101, the record of
    // k0100, stays clear.
    const std::vector<uint8_t> high = CodeKey(cursor, CodeText(99));
    cursor.AddKeysToBitmap(leaf, bitmap, high.data(), entry, changed);
    cursor.ReleasePage(leaf);
    EXPECT_FALSE(changed);
    EXPECT_EQ(bitmap.CountSetBits(), 100);
    EXPECT_TRUE(bitmap.GetBit(1));
    EXPECT_TRUE(bitmap.GetBit(100));
    EXPECT_FALSE(bitmap.GetBit(101));
  }

  // Direct tree changes: the index stops matching the records, but stays a tree.
  cursor.WriteLockTable();
  // Removes the 150 even codes and leaves the 150 odd ones. The replacement below swaps k0001 for
  // zz and keeps record 2, so the count stays at 150.
  for (int n = 0; n < kCount; n += 2) cursor.DeleteExistingKey(CodeKey(cursor, CodeText(n)).data());
  cursor.ReplaceKey(CodeKey(cursor, CodeText(1)).data(), CodeKey(cursor, "zz").data(), 2);
  cursor.WriteUnlockTable();
  // The root is asked for again, because the deletes may have given the tree another root page
  // than the one read earlier.
  EXPECT_TRUE(cursor.VerifySubtree(cursor.GetRootPage(kByCodeSlot), nullptr, kCount / 2));
  EXPECT_FALSE(cursor.KeyExists(CodeKey(cursor, CodeText(0)).data()));
  EXPECT_FALSE(cursor.KeyExists(CodeKey(cursor, CodeText(1)).data()));
  EXPECT_TRUE(cursor.CheckKeyRecord(CodeKey(cursor, "zz").data(), 2));
  EXPECT_TRUE(cursor.CheckKeyRecord(CodeKey(cursor, CodeText(3)).data(), 4));

  cursor.WriteLockTable();
  // Starts at 3 because k0001 has already become zz: 149 odd codes and zz make up the 150 keys
  // that were left.
  for (int n = 3; n < kCount; n += 2) cursor.DeleteKey(CodeKey(cursor, CodeText(n)).data());
  cursor.DeleteKey(CodeKey(cursor, "zz").data());
  cursor.WriteUnlockTable();
  EXPECT_EQ(cursor.GetRootPage(kByCodeSlot), 0) << "the last key frees the root";

  // The emptied index takes keys again.
  cursor.WriteLockTable();
  // With the root page at 0 there is no tree to search, so this insert has to create the root
  // itself.
  cursor.InsertKey(CodeKey(cursor, "m").data(), 7);
  cursor.WriteUnlockTable();
  EXPECT_TRUE(cursor.CheckKeyRecord(CodeKey(cursor, "m").data(), 7));
  EXPECT_GE(cursor.PathDepth, 1);
}

}  // namespace
}  // namespace vizara
