/*
 * Converts the shared 33-byte header and the short strings between raw file images and plain
 * values, and judges a header's version and signature. It works on memory alone and gets no image
 * length, so the caller must supply the whole header or slot.
 */
#include "engine/core/table_format.h"

#include <algorithm>
#include <cstring>

#include "engine/core/error_codes.h"

namespace vizara {

TableFileHeader ReadTableFileHeader(const uint8_t* image) {
  TableFileHeader header;
  header.ChangeCounter = GetHeaderChangeCounter(image);
  header.Version = GetHeaderVersion(image);
  header.Signature = GetHeaderSignature(image);
  header.FirstFreeItem = GetHeaderFirstFree(image);
  header.NextItemNumber = GetHeaderNextItem(image);
  return header;
}

// Stores the change counter as given, so advancing it is the caller's job; bytes from 33 on stay
// untouched.
void WriteTableFileHeader(uint8_t* image, const TableFileHeader& header) {
  SetHeaderChangeCounter(image, header.ChangeCounter);
  PutI32(image + common_header::kUnused, 0);
  SetHeaderVersion(image, header.Version);
  SetHeaderSignature(image, header.Signature);
  SetHeaderFirstFree(image, header.FirstFreeItem);
  SetHeaderNextItem(image, header.NextItemNumber);
}

SignatureDigest GetHeaderSignature(const uint8_t* image) {
  SignatureDigest digest;
  std::memcpy(digest.data(), image + common_header::kSignature, digest.size());
  return digest;
}

void SetHeaderSignature(uint8_t* image, const SignatureDigest& digest) {
  std::memcpy(image + common_header::kSignature, digest.data(), digest.size());
}

uint16_t CheckTableFileStamp(const uint8_t* image, const SignatureDigest& engineDigest,
                             const SignatureDigest& defaultDigest) {
  const uint8_t version = GetHeaderVersion(image);
  if (version != kTableFileVersion) {
    // Version 6 never gets here, so below 7 means 0 to 5.
    return version < 7 ? VIZARA_OLDVERSION : VIZARA_BADSIGNATURE;
  }
  const SignatureDigest stamp = GetHeaderSignature(image);
  if (stamp != engineDigest && stamp != defaultDigest) return VIZARA_BADSIGNATURE;
  return 0;
}

std::string GetShortString(const uint8_t* slot, std::size_t limit) {
  // With limit 100, a length byte of 200 yields 100 characters.
  const std::size_t length = std::min<std::size_t>(slot[0], limit);
  return std::string(reinterpret_cast<const char*>(slot + 1), length);
}

// The limit must fit the one-byte length, so at most 255.
void PutShortString(uint8_t* slot, std::size_t limit, std::string_view text) {
  const std::size_t length = std::min(text.size(), limit);
  slot[0] = uint8_t(length);
  // An empty view may hold a null pointer, which memcpy must not get.
  if (length > 0) std::memcpy(slot + 1, text.data(), length);
  std::memset(slot + 1 + length, 0, limit - length);
}

}  // namespace vizara
