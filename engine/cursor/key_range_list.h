// The equality ranges of an IN list over a cursor's current index, counted and
// collected in one walk over the leaves: the ranges are taken in key order, each from
// the leaf where the one before ended when that leaf holds its place, instead of one
// descent (or two) per item.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/records_bitmap.h"

namespace vizara {

class TDataCursor;
class TExpToken;
struct FieldDescriptor;

// A string compared for order (>, <, >=, <=, BETWEEN) counts a NULL as the empty text,
// and an index keeps NULLs apart from every text: a constant of empty text (a
// concatenation of NULLs, say) bounds such a range as a NULL does, taking the NULL keys
// wherever it takes the empty text. True for such a constant of a string field under
// such an operator (op, the filter's comparison code).
bool EmptyTextBound(uint8_t op, const FieldDescriptor& field, const TExpToken& constant);

// Whether no record passes a comparison (op) of the field with a NULL constant (or a
// missing one, or one EmptyTextBound counts as NULL): > and < of every field but a
// string; < of a string, below whose NULL keys nothing lies; > of a string with a NULL
// of no type, for only two strings are compared for order, and a NULL of no type is
// compared by the NULL rules, under which > is false.
bool NullBoundPassesNothing(uint8_t op, const FieldDescriptor& field, const TExpToken* constant);

// The ranges of the items of an IN list (arguments 1.. of `in`) over the current
// index, a low and a high key of the index's key length each, laid end to end in the
// order of their keys (items with equal keys in the order of the list). False when an
// item is no constant, is NULL or cannot be a key of the column's field.
bool BuildEqualityRanges(TDataCursor& cursor, const TExpToken& column, const TExpToken& in,
                         std::vector<uint8_t>& ranges);

// The same for integer values (any order, repeats allowed) tested against an integer
// column: a value the column's type cannot hold gives no range. False when the column
// is of no integer type or a value cannot be a key of its field.
bool BuildIntegerEqualityRanges(TDataCursor& cursor, const TExpToken& column,
                                const std::vector<int64_t>& values, std::vector<uint8_t>& ranges);

// The records of all the ranges (every bit of the bitmap is replaced).
void FillBitmapFromRanges(TDataCursor& cursor, const std::vector<uint8_t>& ranges,
                          TRecordsBitmap& bitmap);

// The sum of the ranges' key counts (a key in two ranges counts twice).
int64_t CountKeysInRanges(TDataCursor& cursor, const std::vector<uint8_t>& ranges);

}  // namespace vizara
