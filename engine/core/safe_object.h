// TSafeObject: the base of the engine's long-lived objects (server sessions,
// directories, BLOB buffers, cursors, statements) whose handles a client may still
// hold after the object is gone.
//
// Two guards tell a live object from a stale reference:
// - Signature holds the engine's default signature text (kDefaultEngineSignature,
//   not the configurable engine signature) from construction until destruction
//   and is cleared before the memory is released; IsValidObject tests it.
// - Every object gets a 32-bit handle in a process-wide handle table when it is made
//   and loses it when it is destroyed. A handle is never given out again while
//   others are unused, so a stale id finds nothing; a lookup also checks the kind of
//   object and its owner, so a forged or foreign id finds nothing either. Code that
//   takes handles from outside (the server) goes through FindSafeObject or
//   CheckSafeObject and never turns an id into a pointer on its own.
//
// A lookup is safe against destruction only while the caller keeps the object from
// being destroyed meanwhile: objects of one owner are looked up and destroyed under
// that owner's serialisation (one server session is served by one thread).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "engine/core/engine_error.h"

namespace vizara {

// Maps 32-bit ids to objects with an owner. Ids run upwards, wrap past 0 and skip
// ids in use, so an id comes back only after four billion others were given out.
// Thread-safe.
template <typename T>
class THandleTable {
 public:
  explicit THandleTable(uint32_t firstId = 1) : NextId(firstId) {}

  // The id of the object; owner 0 means none.
  uint32_t Add(T* object, uint32_t owner = 0) {
    std::lock_guard<std::mutex> lock(Mutex);
    uint32_t id;
    do {
      id = NextId++;
    } while (id == 0 || Entries.count(id) != 0);
    Entries.emplace(id, Entry{object, owner});
    return id;
  }

  void Remove(uint32_t id) {
    std::lock_guard<std::mutex> lock(Mutex);
    Entries.erase(id);
  }

  bool SetOwner(uint32_t id, uint32_t owner) {
    std::lock_guard<std::mutex> lock(Mutex);
    auto it = Entries.find(id);
    if (it == Entries.end()) return false;
    it->second.Owner = owner;
    return true;
  }

  // The object of a live id with this owner, else null.
  T* Find(uint32_t id, uint32_t owner) const {
    std::lock_guard<std::mutex> lock(Mutex);
    auto it = Entries.find(id);
    if (it == Entries.end() || it->second.Owner != owner) return nullptr;
    return it->second.Object;
  }

  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(Mutex);
    return Entries.size();
  }

 private:
  struct Entry {
    T* Object;
    uint32_t Owner;
  };
  mutable std::mutex Mutex;
  std::unordered_map<uint32_t, Entry> Entries;
  uint32_t NextId;
};

class TSafeObject {
 public:
  TSafeObject();
  virtual ~TSafeObject();
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  // True while the object lives: Signature equals the default signature.
  virtual bool IsValidObject() const;
  // The same for a reference that may be null or stale. The signature is read
  // before anything virtual is called, so a destroyed object whose memory is still
  // readable gives False.
  static bool IsValidObject(const TSafeObject* object);

  uint32_t GetHandle() const { return Handle; }
  // The handle of the object that owns this one (0: none), checked by lookups.
  void SetHandleOwner(uint32_t owner);

  // Length byte and at most 10 characters.
  uint8_t Signature[11];

 private:
  uint32_t Handle;
};

THandleTable<TSafeObject>& SafeObjects();

// The live object of kind T that the id names for this owner, else null.
template <typename T>
T* FindSafeObject(uint32_t handle, uint32_t owner) {
  TSafeObject* object = SafeObjects().Find(handle, owner);
  if (!TSafeObject::IsValidObject(object)) return nullptr;
  return dynamic_cast<T*>(object);
}

// As FindSafeObject, but a stale, forged or foreign id raises 11308.
template <typename T>
T& CheckSafeObject(uint32_t handle, uint32_t owner) {
  T* object = FindSafeObject<T>(handle, owner);
  if (object == nullptr) RaiseError(VIZARA_REMOTEINVREQUEST);
  return *object;
}

}  // namespace vizara
