// Declarations of the custom SQL and filter functions: name, result type and argument
// types, kept on the engine component and handed to the engine core as descriptors
// when it starts. Every change of a declaration is refused while the engine runs;
// adding and deleting declarations is not (they reach the engine at its next start).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/component_types.h"
#include "engine/core/engine_hooks.h"
#include "platform/classes/collection.h"

namespace vizara::components {

class TVIZARAEngine;
class TVIZARAFunction;

class TVIZARAFunctionParam : public fw::TCollectionItem {
 public:
  explicit TVIZARAFunctionParam(fw::TCollection* collection) : fw::TCollectionItem(collection) {}
  TFieldType DataType() const { return FDataType; }
  void SetDataType(TFieldType type);
  uint8_t GetEngineType() const;
  uint8_t GetEngineSubType() const;
  void Assign(fw::TPersistent* source) override;

 private:
  TFieldType FDataType = fw::ftUnknown;
};

class TVIZARAFunctionParams : public fw::TOwnedCollection {
 public:
  explicit TVIZARAFunctionParams(TVIZARAFunction* function);
  TVIZARAFunctionParam* Items(int index) const;
  void Assign(fw::TPersistent* source) override;

 private:
  TVIZARAFunction* FFunction;
};

class TVIZARAFunction : public fw::TCollectionItem {
 public:
  explicit TVIZARAFunction(fw::TCollection* collection);
  ~TVIZARAFunction() override;

  // The declaration this item stands for: the first item of its name in the collection.
  TVIZARAFunction* Resolve();
  // Name and result type read and write the resolved declaration.
  std::string Name();
  void SetName(const std::string& name);
  TFieldType ResultType();
  void SetResultType(TFieldType type);
  TVIZARAFunctionParams& Params() { return *FParams; }
  void SetParams(TVIZARAFunctionParams& params);
  uint8_t GetEngineResultType();
  uint8_t GetEngineResultSubType();

  void Assign(fw::TPersistent* source) override;
  std::string GetDisplayName() const override;
  void ForgetResolved() { FResolved = nullptr; }
  const std::string& OwnName() const { return FName; }
  TVIZARAEngine* Engine() const;

 private:
  TVIZARAFunction* FResolved = nullptr;
  std::string FName;
  TFieldType FResultType = fw::ftUnknown;
  std::unique_ptr<TVIZARAFunctionParams> FParams;
};

class TVIZARAFunctions : public fw::TOwnedCollection {
 public:
  explicit TVIZARAFunctions(TVIZARAEngine* engine);

  TVIZARAEngine* Engine() const { return FEngine; }
  // The declaration the item at that position stands for.
  TVIZARAFunction* Items(int index) const;
  TVIZARAFunction* Add() { return static_cast<TVIZARAFunction*>(fw::TCollection::Add()); }
  TVIZARAFunction* LookupFunction(const std::string& name) const;
  // Raises "Function '%s' not found".
  TVIZARAFunction* FindFunction(const std::string& name) const;
  // Appends one descriptor per declaration; raises for a declaration without a result
  // type or with an argument without a type (those written so far stay).
  int GetDescriptors(std::vector<TCustomFunctionDescriptor>& descriptors);
  void Assign(fw::TPersistent* source) override;

 protected:
  void Update(fw::TCollectionItem* item) override;

 private:
  TVIZARAEngine* FEngine;
};

// 3 for ftBlob to ftTypedBinary, else the engine type of the field-type table.
uint8_t FunctionEngineType(TFieldType type);

}  // namespace vizara::components
