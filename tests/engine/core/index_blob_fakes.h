// A stand-in for the shared table that owns index and BLOB files, for tests of those
// files on their own: fixed sizes, a field list, and an optional toy cipher that
// flips every byte so that enciphered images are easy to recognise.
#pragma once

#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/index_blob_table.h"

namespace vizara::test {

class FakeFields : public TIndexFieldSource {
 public:
  FakeFields() {
    RecordID.FieldNumber = -1;
    RecordID.Name = "RecordID";
    RecordID.DataType = kTypeInteger;
    RecordID.PhysicalSize = 4;
    RecordHash.FieldNumber = -2;
    RecordHash.Name = "RecordHash";
    RecordHash.DataType = kTypeBytes;
    RecordHash.SubType = kSubRecordHash;
    RecordHash.PhysicalSize = 16;
  }
  // Adds a field at the next position; returns its number.
  int16_t Add(const std::string& name, uint8_t type, uint16_t physicalSize, uint8_t subType = 0) {
    FieldDescriptor f;
    f.FieldNumber = int16_t(Fields.size() + 1);
    f.Name = name;
    f.DataType = type;
    f.SubType = subType;
    f.PhysicalSize = physicalSize;
    Fields.push_back(f);
    return f.FieldNumber;
  }
  const FieldDescriptor* FieldAtPosition(int32_t position) const override {
    if (position == -1) return &RecordID;
    if (position == -2) return &RecordHash;
    if (position < 1 || position > int32_t(Fields.size())) return nullptr;
    return &Fields[size_t(position - 1)];
  }
  const FieldDescriptor* FieldByNumber(int32_t number) const override {
    if (number == -1) return &RecordID;
    if (number == -2) return &RecordHash;
    for (const auto& f : Fields) {
      if (f.FieldNumber == number) return &f;
    }
    return nullptr;
  }

  std::vector<FieldDescriptor> Fields;
  FieldDescriptor RecordID;
  FieldDescriptor RecordHash;
};

class FakeTable : public TIndexBlobTable {
 public:
  bool InTransaction() const override { return false; }
  bool Written() const override { return WrittenFlag; }
  void SetWritten() override { WrittenFlag = true; }
  bool ForceBufferFlush() const override { return false; }
  std::string TableName() const override { return "Orders"; }
  std::string DatabaseName() const override { return "Shop"; }
  void EncryptBuffer(uint8_t* buffer, int32_t length) override { Flip(buffer, length); }
  void DecryptBuffer(uint8_t* buffer, int32_t length) override { Flip(buffer, length); }
  void AcquirePasswordByDigest(const TMD5Digest&) override {}
  bool IsEncrypted() const override { return Encrypted; }
  int32_t IndexPageSize() const override { return PageSize; }
  int32_t BlobBlockSize() const override { return BlockSize; }
  const TIndexFieldSource& DataFields() const override { return Fields; }

  bool WrittenFlag = false;
  bool Encrypted = false;
  int32_t PageSize = 4096;
  int32_t BlockSize = 512;
  FakeFields Fields;

 private:
  static void Flip(uint8_t* buffer, int32_t length) {
    for (int32_t i = 0; i < length; ++i) buffer[i] ^= 0xFF;
  }
};

}  // namespace vizara::test
