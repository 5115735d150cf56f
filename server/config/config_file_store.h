// Whole-file reads and atomic replacement of the configuration file and its backup.
//
// A replaced file is written complete under "<name>.tmp" (created new, mode 0600),
// flushed to disk, and renamed over the name, and the directory entry is flushed: a
// process killed at any point leaves the old file or the new one under the name,
// never a part of either. A temporary file left by such a kill is removed by the next
// replacement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vizara {

// Reads the whole file from its start through an open handle; false on a read failure.
bool ReadWholeEngineFile(int32_t handle, std::vector<uint8_t>& bytes);

// Reads the whole named file (opened shared, read-only); false when it cannot be read.
bool ReadWholeFileNamed(const std::string& name, std::vector<uint8_t>& bytes);

// Replaces the file's contents atomically; raises an engine error naming the file on
// failure, the file under the name then being as it was.
void ReplaceFileAtomically(const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace vizara
