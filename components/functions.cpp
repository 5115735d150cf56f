/*
 * Lets several items of one name stand for a single declaration, and turns the list into
 * descriptors for the engine core. A function reads and writes its name and result type through
 * Resolve, which asks the owning collection for the first item of that name and caches the answer
 * until the collection's Update drops it. Setters reach the engine component by climbing from the
 * item through its collection, and pass Guard before they store a change. GetDescriptors works on
 * resolved items, so a missing type surfaces there and not while the declaration is edited.
 */
#include "components/functions.h"

#include "components/engine_component.h"
#include "components/field_index_defs.h"
#include "platform/db/database_error.h"
#include "platform/rtl/text.h"

namespace vizara::components {

namespace {

// A null engine passes, so items and lists without an owner can be edited freely. Callers come
// here before their first store; a refused change therefore leaves the declaration as it was.
void Guard(TVIZARAEngine* engine) {
  if (engine != nullptr) engine->CheckInactive();
}

}  // namespace

// The range test depends on the order of the field-type enumeration: a type inserted between the
// two bounds would be reported as 3 as well, whatever the table holds for it.
uint8_t FunctionEngineType(TFieldType type) {
  if (type >= fw::ftBlob && type <= fw::ftTypedBinary) return 3;
  return FieldTypeToEngine(type).Type;
}

// ---------------------------------------------------------------------------------
// TVIZARAFunctionParam
// ---------------------------------------------------------------------------------

void TVIZARAFunctionParam::SetDataType(TFieldType type) {
  // Setting the type the argument already has returns before Guard and so is accepted even while
  // the engine runs; Assign below has no such shortcut.
  if (type == FDataType) return;
  auto* params = static_cast<TVIZARAFunctionParams*>(Collection());
  if (params != nullptr) {
    auto* function = static_cast<TVIZARAFunction*>(params->GetOwner());
    if (function != nullptr) Guard(function->Engine());
  }
  FDataType = type;
  Changed(false);
}

uint8_t TVIZARAFunctionParam::GetEngineType() const { return FunctionEngineType(FDataType); }

// Read straight from the table, also for the range where GetEngineType replaces the table's type
// by 3.
uint8_t TVIZARAFunctionParam::GetEngineSubType() const { return FieldTypeToEngine(FDataType).SubType; }

void TVIZARAFunctionParam::Assign(fw::TPersistent* source) {
  auto* other = dynamic_cast<TVIZARAFunctionParam*>(source);
  if (other == nullptr) {
    fw::TCollectionItem::Assign(source);
    return;
  }
  auto* params = static_cast<TVIZARAFunctionParams*>(Collection());
  if (params != nullptr && params->GetOwner() != nullptr) {
    Guard(static_cast<TVIZARAFunction*>(params->GetOwner())->Engine());
  }
  FDataType = other->FDataType;
  Changed(false);
}

// ---------------------------------------------------------------------------------
// TVIZARAFunctionParams
// ---------------------------------------------------------------------------------

TVIZARAFunctionParams::TVIZARAFunctionParams(TVIZARAFunction* function)
    : fw::TOwnedCollection(function,
                           [](fw::TCollection* c) { return new TVIZARAFunctionParam(c); }),
      FFunction(function) {}

TVIZARAFunctionParam* TVIZARAFunctionParams::Items(int index) const {
  return static_cast<TVIZARAFunctionParam*>(fw::TCollection::Items(index));
}

void TVIZARAFunctionParams::Assign(fw::TPersistent* source) {
  if (FFunction != nullptr) Guard(FFunction->Engine());
  fw::TCollection::Assign(source);
}

// ---------------------------------------------------------------------------------
// TVIZARAFunction
// ---------------------------------------------------------------------------------

TVIZARAFunction::TVIZARAFunction(fw::TCollection* collection)
    : fw::TCollectionItem(collection), FParams(std::make_unique<TVIZARAFunctionParams>(this)) {}

TVIZARAFunction::~TVIZARAFunction() = default;

// Null for a function outside a collection, which Guard accepts.
TVIZARAEngine* TVIZARAFunction::Engine() const {
  auto* functions = static_cast<TVIZARAFunctions*>(Collection());
  return functions != nullptr ? functions->Engine() : nullptr;
}

// FindFunction raises for a missing name, but a named item in the collection finds at least
// itself. Unnamed or unowned items stand for themselves. With items "Calc" and "CALC" in that
// order, the second resolves to the first.
TVIZARAFunction* TVIZARAFunction::Resolve() {
  if (FResolved != nullptr) return FResolved;
  auto* functions = static_cast<TVIZARAFunctions*>(Collection());
  if (functions != nullptr && !FName.empty()) {
    FResolved = functions->FindFunction(FName);
  } else {
    FResolved = this;
  }
  return FResolved;
}

std::string TVIZARAFunction::Name() { return Resolve()->FName; }

// Writes the resolved declaration, which need not be this item: if item 2 repeats the name of item
// 1, a call on item 2 changes item 1 and leaves item 2's own FName alone.
void TVIZARAFunction::SetName(const std::string& name) {
  TVIZARAFunction* declaration = Resolve();
  if (name == declaration->FName) return;
  Guard(Engine());
  declaration->FName = name;
  declaration->Changed(false);
}

TFieldType TVIZARAFunction::ResultType() { return Resolve()->FResultType; }

void TVIZARAFunction::SetResultType(TFieldType type) {
  TVIZARAFunction* declaration = Resolve();
  if (type == declaration->FResultType) return;
  Guard(Engine());
  declaration->FResultType = type;
  declaration->Changed(false);
}

void TVIZARAFunction::SetParams(TVIZARAFunctionParams& params) {
  Guard(Engine());
  FParams->Assign(&params);
}

uint8_t TVIZARAFunction::GetEngineResultType() { return FunctionEngineType(ResultType()); }

uint8_t TVIZARAFunction::GetEngineResultSubType() { return FieldTypeToEngine(ResultType()).SubType; }

void TVIZARAFunction::Assign(fw::TPersistent* source) {
  Guard(Engine());
  auto* other = dynamic_cast<TVIZARAFunction*>(source);
  if (other == nullptr) {
    fw::TCollectionItem::Assign(source);
    return;
  }
  // Stored in this item's own field, whereas SetName goes through Resolve; for a fresh, unnamed
  // item both are the same object.
  FResultType = other->ResultType();
  SetName(other->Name());
  FParams->Assign(&other->Params());
}

// Shows the item's own name, because Resolve fills the cache and cannot be called from a const
// method.
std::string TVIZARAFunction::GetDisplayName() const {
  return FName.empty() ? fw::TCollectionItem::GetDisplayName() : FName;
}

// ---------------------------------------------------------------------------------
// TVIZARAFunctions
// ---------------------------------------------------------------------------------

TVIZARAFunctions::TVIZARAFunctions(TVIZARAEngine* engine)
    : fw::TOwnedCollection(engine, [](fw::TCollection* c) { return new TVIZARAFunction(c); }),
      FEngine(engine) {}

// Two positions holding the same name return the same pointer. Code that needs the item really
// stored at a position calls the base class's Items instead.
TVIZARAFunction* TVIZARAFunctions::Items(int index) const {
  return static_cast<TVIZARAFunction*>(fw::TCollection::Items(index))->Resolve();
}

TVIZARAFunction* TVIZARAFunctions::LookupFunction(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    auto* item = static_cast<TVIZARAFunction*>(fw::TCollection::Items(i));
    // The item's own name: resolving here would recurse into this look-up.
    if (fw::SameText(item->OwnName(), name)) return item;
  }
  return nullptr;
}

TVIZARAFunction* TVIZARAFunctions::FindFunction(const std::string& name) const {
  TVIZARAFunction* function = LookupFunction(name);
  if (function == nullptr) fw::DatabaseErrorFmt("Function '%s' not found", {name}, FEngine);
  return function;
}

int TVIZARAFunctions::GetDescriptors(std::vector<TCustomFunctionDescriptor>& descriptors) {
  const int count = uint16_t(Count());
  for (int i = 0; i < count; ++i) {
    TVIZARAFunction* declaration = Items(i);
    TCustomFunctionDescriptor descriptor;
    descriptor.Name = declaration->Name().substr(0, 128);
    descriptor.ResultType = declaration->GetEngineResultType();
    descriptor.ResultSubType = declaration->GetEngineResultSubType();
    // Pushed before the checks, so the descriptor that fails one is also left in the vector when
    // the error is raised. The reference is taken after the push because growing the vector may
    // move its elements.
    descriptors.push_back(descriptor);
    TCustomFunctionDescriptor& written = descriptors.back();
    if (written.ResultType == 0) {
      fw::DatabaseErrorFmt("No function result type for function '%s'", {declaration->Name()}, FEngine);
    }
    const int params = declaration->Params().Count();
    const int room = int(kMaxCustomFunctionParams);
    // Arguments beyond kMaxCustomFunctionParams are left out without an error, and their types are
    // not checked.
    written.ParamCount = uint8_t(params < room ? params : room);
    for (int p = 0; p < written.ParamCount; ++p) {
      TVIZARAFunctionParam* param = declaration->Params().Items(p);
      written.Params[std::size_t(p)].DataType = param->GetEngineType();
      written.Params[std::size_t(p)].SubType = param->GetEngineSubType();
      if (param->GetEngineType() == 0) {
        fw::DatabaseErrorFmt("Function parameter data type missing for function '%s'",
                             {declaration->Name()}, FEngine);
      }
    }
  }
  return count;
}

void TVIZARAFunctions::Assign(fw::TPersistent* source) {
  Guard(FEngine);
  fw::TCollection::Assign(source);
}

// A change to one item can alter which item is the first of its name, also for others, so the
// caches of the whole list are dropped whichever item is passed.
void TVIZARAFunctions::Update(fw::TCollectionItem* /*item*/) {
  for (int i = 0; i < Count(); ++i) {
    static_cast<TVIZARAFunction*>(fw::TCollection::Items(i))->ForgetResolved();
  }
}

}  // namespace vizara::components
