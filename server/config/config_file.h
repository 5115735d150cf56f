// The configuration file: an 8-byte little-endian format version, then the body.
//
// From version 40000 on, the body is compressed (level 9) and then enciphered in
// place under the configuration's cipher context (whole 8-byte blocks; the final
// length mod 8 bytes stay plain). Numbers are little-endian; a text is a uint32 byte
// count (at most 255) and its bytes. The current body, in order: authorized and blocked
// address patterns (count + texts each), uint8 DenyLogins, five uint16 settings
// (MaxConnections, ConnectionTimeout, DeadSessionInterval, DeadSessionExpiry,
// MaxDeadSessions), text TempDirectory, users, databases with their patterns and
// rights, procedures with theirs, and events (see config_file.cpp for each record).
// Older versions lack fields by version; the reader knows each layout it can read.
// Files below version 40000 are plain and scrambled under a key this system does not
// have: reading one is refused with a clear error rather than guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/config/config_items.h"

namespace vizara {

class TDataEngine;
class TCipherContext;

inline constexpr int64_t kConfigFileVersion = 42500;
// The first version with a compressed, enciphered body.
inline constexpr int64_t kConfigFirstEncipheredVersion = 40000;
// The largest inflated body accepted (the configuration is small; this bounds a hostile file).
inline constexpr std::size_t kConfigBodyLimit = 64u << 20;

// The body of the current format.
std::vector<uint8_t> WriteConfigurationBody(const TConfigurationData& data);

// Reads a body of the given version into data, adding to what is there (a name that
// is already there keeps its item). Raises an engine error on a short or malformed
// body; what was read before the failure stays in data.
void ReadConfigurationBody(const uint8_t* body, std::size_t size, int64_t version,
                           TConfigurationData& data);

// The whole file in the current format.
std::vector<uint8_t> EncodeConfigurationFile(TDataEngine& engine, TCipherContext& cipher,
                                             const TConfigurationData& data);

// Reads a whole file image into data. Raises an engine error when the file is short,
// does not decipher and decompress, or its body fails to parse (data then keeps what
// was read before the failure), and VIZARA_OLDVERSION for a layout this system cannot
// read (below version 40000).
void DecodeConfigurationFile(TDataEngine& engine, TCipherContext& cipher, const uint8_t* bytes,
                             std::size_t size, TConfigurationData& data);

// True when the version's body is one this reader knows how to read.
bool IsReadableConfigVersion(int64_t version);

}  // namespace vizara
