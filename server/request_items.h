// Readers of the request items that carry more than one value: the credentials
// block of a login and the parameter block of a statement or a server procedure.
// They trust nothing they read: every length is checked against what carries it,
// and nothing is written past the buffers they make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/field_descriptor.h"

namespace vizara {
class TDataEngine;
class TCipherContext;
class TRemoteMessage;
}  // namespace vizara

namespace vizara::server {

// The most fields a parameter block may name.
inline constexpr int32_t kMaxParamFields = 1023;
// The largest credentials block: two short strings and their length bytes, rounded
// up to whole cipher blocks.
inline constexpr uint32_t kMaxLoginBlockSize = 512;

// Deciphers the block in place and takes the user name and the password; 15002 when
// the block is malformed.
void ReadLoginBlock(TDataEngine& engine, TCipherContext& cipher, std::vector<uint8_t>& block,
                    std::string& userName, std::string& password);

// A parameter block: the count, the descriptors, then each value into a record of the
// summed field sizes + 1 at its descriptor's offset and, for a BLOB, its bytes. With
// blobs the bytes are kept there and the value's slot refers to them by index;
// without, a BLOB is refused (11308).
void ReadParamBlock(TRemoteMessage& request, std::vector<FieldDescriptor>& descriptors,
                    std::vector<uint8_t>& record, std::vector<std::string>* blobs);

}  // namespace vizara::server
