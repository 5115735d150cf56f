// TDistinctRows: the rows a DISTINCT has kept, so that a row of a value met before is
// dropped. The first row of each value is kept, and the rows kept go to the result in
// the order they came.
//
// The rows are held in memory by their images (TRowImages) up to TRowImages::Bound;
// each row kept goes to the result as it comes. Past the bound no more rows join
// those held, and each later row of a value not held is set aside whole with its
// record hash, as an entry of sorted runs (TDigestRuns), instead of going to the
// result. Where few rows are still to come (Expect), the rows held stay, and a later
// row of a value among them is dropped as it comes; else they become entries of the
// runs themselves. Finish works out which of the rows set aside are new, once every
// row has come, and hands them over in the order they came. So the rows, their order
// and the record IDs handed out are those of a DISTINCT held wholly in memory, and
// memory holds no more than the bound and a batch of entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/sql/digest_runs.h"
#include "engine/sql/hash_image.h"
#include "engine/sql/row_images.h"

namespace vizara {

class TDataCursor;

class TDistinctRows {
 public:
  explicit TDistinctRows(TDataCursor& result);
  ~TDistinctRows();
  TDistinctRows(const TDistinctRows&) = delete;
  TDistinctRows& operator=(const TDistinctRows&) = delete;

  // True when the row goes to the result now (no row of its value came before); a row
  // set aside gives False. A row that goes or is set aside gets its record hash first.
  bool Add(TRecord& row);
  // How many rows come in all (Add), where known.
  void Expect(int64_t rows) { Expected = rows; }
  // Whether rows were set aside.
  bool Spilled() const { return Runs != nullptr; }
  // Calls each on the rows set aside that are new, in the order they came, in the
  // record given (one of the result's); stops when each returns False. The rows held
  // are done with.
  void Finish(TRecord& row, const std::function<bool(TRecord& row)>& each);

 private:
  void Spill();

  TDataCursor& Result;
  THashImage Images;
  const std::size_t Bound;
  std::unique_ptr<TRowImages> Held;
  std::unique_ptr<TDigestRuns> Runs;
  int64_t Expected = -1;
  int64_t Met = 0;
};

// TRowsInResult: where a limit trims the rows of a DISTINCT that come out of order, a
// row is new when no row of its value is in the result now: a value whose row the trim
// deleted may come again. The rows in the result are held by their images with a count
// (1: in the result, 0: gone again); the rows that never went in cost nothing, and in a
// stream of rows few go in. Past the bound the holder takes in the result's rows alone
// again; where those alone pass it, it is full.
class TRowsInResult {
 public:
  explicit TRowsInResult(TDataCursor& result);
  ~TRowsInResult();
  TRowsInResult(const TRowsInResult&) = delete;
  TRowsInResult& operator=(const TRowsInResult&) = delete;

  bool Holds(const TRecord& row);
  void Entered(const TRecord& row);
  void Left(const TRecord& row);
  // Whether the rows of the result alone pass the bound.
  bool Full();

 private:
  TDataCursor& Result;
  const std::size_t Bound;
  std::unique_ptr<TRowImages> Rows;
  bool Over = false;
};

}  // namespace vizara
