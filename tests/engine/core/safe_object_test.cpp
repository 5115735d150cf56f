/*
 * Checks two ways of telling whether an object can still be used: the signature inside it, and the
 * table that turns 32-bit handles into objects. A lookup must match a live handle, the kind asked
 * for and the owner; otherwise FindSafeObject returns null, and CheckSafeObject raises an error
 * instead.
 */
#include "engine/core/safe_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <set>
#include "platform/false_warnings.h"

namespace vizara {
namespace {

// Two kinds that differ in type alone, so a lookup can fail by kind and nothing else.
class TCursorLike : public TSafeObject {};
class TDirectoryLike : public TSafeObject {};

TEST(SafeObject, LiveObjectIsValid) {
  TCursorLike cursor;
  EXPECT_TRUE(cursor.IsValidObject());
  EXPECT_TRUE(TSafeObject::IsValidObject(&cursor));
  EXPECT_EQ(cursor.Signature[0], 10);
}

TEST(SafeObject, NullIsNotValid) { EXPECT_FALSE(TSafeObject::IsValidObject(nullptr)); }

TEST(SafeObject, DestroyedObjectWhoseMemoryIsReadableIsNotValid) {
  // The storage outlives the object built in it, so its bytes can still be read after the explicit
  // destructor call.
  alignas(TCursorLike) unsigned char storage[sizeof(TCursorLike)];
  auto* cursor = new (storage) TCursorLike();
  ASSERT_TRUE(TSafeObject::IsValidObject(cursor));
  // Taken while the object lives, because its members must not be used after the destructor.
  const std::ptrdiff_t offset = cursor->Signature - storage;
  cursor->~TCursorLike();
  // The point is to read what the destructor left in the storage.
  VZ_FALSE_WARNING_BEGIN("-Wmaybe-uninitialized")
  EXPECT_EQ(storage[offset], 0);
  VZ_FALSE_WARNING_END
  EXPECT_FALSE(TSafeObject::IsValidObject(reinterpret_cast<TSafeObject*>(storage)));
}

TEST(SafeObject, MemoryThatNeverHeldOneIsNotValid) {
  alignas(TCursorLike) unsigned char storage[sizeof(TCursorLike)] = {};
  EXPECT_FALSE(TSafeObject::IsValidObject(reinterpret_cast<TSafeObject*>(storage)));
}

TEST(HandleTable, FindsLiveObjectsOfTheRightKindAndOwner) {
  auto cursor = std::make_unique<TCursorLike>();
  TDirectoryLike directory;
  const uint32_t id = cursor->GetHandle();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(FindSafeObject<TCursorLike>(id, 0), cursor.get());
  EXPECT_EQ(FindSafeObject<TSafeObject>(id, 0), cursor.get());
  EXPECT_EQ(FindSafeObject<TDirectoryLike>(id, 0), nullptr);  // wrong kind

  // Until here the handle was found under owner 0; from now on only the directory's handle finds
  // it.
  cursor->SetHandleOwner(directory.GetHandle());
  EXPECT_EQ(FindSafeObject<TCursorLike>(id, 0), nullptr);  // foreign owner
  EXPECT_EQ(FindSafeObject<TCursorLike>(id, directory.GetHandle()), cursor.get());

  cursor.reset();
  EXPECT_EQ(FindSafeObject<TCursorLike>(id, directory.GetHandle()), nullptr);  // stale
  EXPECT_EQ(FindSafeObject<TCursorLike>(0, 0), nullptr);
  EXPECT_EQ(FindSafeObject<TCursorLike>(0xDEADBEEF, 0), nullptr);  // forged
}

TEST(HandleTable, StaleIdRaisesTheInvalidRequestError) {
  uint32_t id;
  {
    TCursorLike cursor;
    id = cursor.GetHandle();
    EXPECT_EQ(&CheckSafeObject<TCursorLike>(id, 0), &cursor);
  }
  try {
    CheckSafeObject<TCursorLike>(id, 0);
    FAIL() << "no error";
  } catch (const EVIZARAEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VIZARA_REMOTEINVREQUEST);
  }
}

// Each cursor is gone before the next one is made, so a table that handed out freed handles first
// would repeat one at once.
TEST(HandleTable, IdsAreNotReusedSoon) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    TCursorLike cursor;
    EXPECT_TRUE(seen.insert(cursor.GetHandle()).second);
  }
}

// The counter starts at its highest value. The next number would be 0, which never names an
// object, so the second handle is 1.
TEST(HandleTable, WrapsPastZero) {
  THandleTable<int> table(0xFFFFFFFFu);
  int a = 1, b = 2;
  const uint32_t first = table.Add(&a, 7);
  EXPECT_EQ(first, 0xFFFFFFFFu);
  EXPECT_EQ(table.Find(first, 7), &a);
  EXPECT_EQ(table.Find(first, 8), nullptr);
  const uint32_t second = table.Add(&b);
  EXPECT_EQ(second, 1u);
  // Removing one entry leaves the other in place, and the removed handle can no longer be given an
  // owner.
  table.Remove(first);
  EXPECT_EQ(table.Find(first, 7), nullptr);
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_TRUE(table.SetOwner(second, 3));
  EXPECT_FALSE(table.SetOwner(first, 3));
  EXPECT_EQ(table.Find(second, 3), &b);
}

}  // namespace
}  // namespace vizara
