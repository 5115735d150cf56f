#include "engine/core/safe_object.h"

#include "engine/core/data_engine.h"

namespace vizara {

namespace {

bool HasDefaultSignature(const uint8_t* signature) {
  return signature[0] == kDefaultEngineSignature.size() &&
         std::memcmp(&signature[1], kDefaultEngineSignature.data(),
                     kDefaultEngineSignature.size()) == 0;
}

}  // namespace

THandleTable<TSafeObject>& SafeObjects() {
  // Never destroyed: objects of other static lifetimes may unregister after exit.
  static auto* table = new THandleTable<TSafeObject>();
  return *table;
}

TSafeObject::TSafeObject() {
  Signature[0] = uint8_t(kDefaultEngineSignature.size());
  std::memcpy(&Signature[1], kDefaultEngineSignature.data(), kDefaultEngineSignature.size());
  Handle = SafeObjects().Add(this);
}

TSafeObject::~TSafeObject() {
  SafeObjects().Remove(Handle);
  // A volatile store: the compiler may drop plain stores into an object whose
  // lifetime is ending, and this one is what a stale reference will read.
  *static_cast<volatile uint8_t*>(&Signature[0]) = 0;
}

bool TSafeObject::IsValidObject() const { return HasDefaultSignature(Signature); }

bool TSafeObject::IsValidObject(const TSafeObject* object) {
  if (object == nullptr) return false;
  // The bytes first, without a virtual call: a stale object has no vtable to trust.
  return HasDefaultSignature(object->Signature) && object->IsValidObject();
}

void TSafeObject::SetHandleOwner(uint32_t owner) { SafeObjects().SetOwner(Handle, owner); }

}  // namespace vizara
