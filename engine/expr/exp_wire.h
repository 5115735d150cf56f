// The serialized wire form of an expression tree (SerializedExpression): one byte
// buffer holding the tree in pre-order (a node, its left sub-tree, its right sub-tree,
// then each argument's sub-tree), the root at position 0. A node is 19 items, each an
// int32 little-endian length and that many bytes; it takes 111 + length of Text +
// length of Name + DataSize bytes. Positions of children are byte offsets from the
// start of the buffer, 0 meaning absent.
//
// The reader trusts nothing: every length, count and position is checked against what
// remains and against the pre-order layout, kinds, codes and data types must be known,
// depth and argument counts are bounded, and the tree must end exactly at the end of
// the bytes given. A damaged buffer raises the engine error VIZARA_REMOTEINVREQUEST
// and leaves the caller's tree unchanged.
//
// An argument slot that holds no token is written as an empty node of kind 0, which
// the reader turns back into an empty slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/expr/exp_token.h"

namespace vizara {

// Bytes of one node on the wire.
inline constexpr int32_t kWireNodeFixedSize = 111;
// Deepest tree the reader accepts.
inline constexpr int32_t kMaxWireDepth = 4096;
// Engine versions up to this one number the token kinds the older way.
inline constexpr int32_t kOldKindNumberingVersion = 40500;

int64_t WireNodeSize(const TExpToken& token);

// One node's 19 items at the position (its child positions as they stand in the
// token); returns the position after the node.
int32_t WriteWireNode(TExpToken& node, std::vector<uint8_t>& buffer, int32_t position);
// Reads one node's 19 items at the position, checking each against the bytes that
// remain; the argument list gets the read count of empty entries. Returns the
// position after the node.
int32_t ReadWireNode(TExpToken& node, const uint8_t* buffer, std::size_t size, int32_t position,
                     bool olderNumbering = false);

// Writes the tree at position 0 of the buffer (which ends exactly after the last
// node) and returns its size in bytes; null gives 0 and leaves the buffer untouched.
// Also records each node's child positions in its wire offsets.
int32_t WriteExpression(TExpToken* tree, std::vector<uint8_t>& buffer);

// Builds a tree from exactly `size` bytes and returns the position after its last
// node (= size); a null buffer gives 0 and leaves the tree unchanged. With
// olderNumbering the kinds are read in the older numbering and renumbered back.
int32_t ReadExpression(const uint8_t* buffer, std::size_t size, std::unique_ptr<TExpToken>& tree,
                       bool olderNumbering = false);

// The renumbering for peers whose engine version is 40500 or lower, applied to every
// node in place (children first); null is ignored.
void DowngradeTokenKinds(TExpToken* tree);
void UpgradeTokenKinds(TExpToken* tree);

}  // namespace vizara
