// The BLOB block size of a table lives only in its data file's header. A damaged one
// makes every chain unreadable, and a repair that believed it would cut the BLOB file
// to it and drop every BLOB. The records name the first block of each of their chains
// together with the stamp that every block of a chain repeats, so the size under which
// those blocks carry their stamps is the BLOB file's own.
#pragma once

#include <cstdint>
#include <vector>

namespace vizara {

class TDataFile;
class TBlobFile;

struct TBlobChainStart {
  int32_t Block = 0;
  int32_t Stamp = 0;
};

// A block size that a BLOB file can have.
bool IsValidBlobBlockSize(int32_t size);

// Up to limit chain starts named by the live records of an unenciphered data file,
// spread over the file. Block 1 lies at the same place under every size and tells
// nothing, so starts there are left out.
std::vector<TBlobChainStart> SampleBlobChainStarts(TDataFile& data, int32_t limit);

// The block size under which most of the starts carry their stamps in the BLOB file:
// the stored one while no other size holds more of them. Without starts to judge by,
// a stored size no block can have gives way to 512.
int32_t FindBlobBlockSize(TBlobFile& blob, const std::vector<TBlobChainStart>& starts,
                          int32_t stored);

}  // namespace vizara
