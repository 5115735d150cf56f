// TPrivateAppends: a run of appends to a private table by one caller that does nothing
// else with the cursor until the run ends, each stored as AppendRecord's short path
// (TDataCursor::AppendInPlaceAlone) stores it, with no key checks, reposition or kept
// record number. What that path settles for every record (its checks, the key
// descriptions, the own-writes scope, the cursor's position on the new record, its
// range and counts) is settled once for the run: the records, their keys, the table's
// counters and headers come out as the appends one by one make them.
//
// The data file takes the records in windows of a few hundred
// (TDataFile::BeginAppendsInPlace): the size limit and the room of its run of appends are
// settled once a window, and the headers are marked changed once a window for all its
// records, as many times over as the records would have marked them.
//
// A table the short path does not take, or a cursor with a filter bitmap to keep, makes
// a run that appends through AppendRecord itself.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/index_format.h"
#include "engine/cursor/index_keys.h"

namespace vizara {

class TDataCursor;
struct TKeyDescription;

class TPrivateAppends {
 public:
  explicit TPrivateAppends(TDataCursor& cursor);
  // Ends the run (End), quietly.
  ~TPrivateAppends();
  TPrivateAppends(const TPrivateAppends&) = delete;
  TPrivateAppends& operator=(const TPrivateAppends&) = delete;

  // Appends the record (AppendRecord(record, false, computeHash, true, true, false)).
  void Append(TRecord& record, bool computeHash);
  // The cursor stands on the last record appended, with its range and counts taken in.
  void End();

 private:
  bool Begin();
  void AppendAlone(TRecord& record, bool computeHash);
  // Marks the headers changed for the records of the open window, and closes it.
  void CloseWindow();

  // Records a window takes at most: few enough that the engine's limits, read as it
  // opens, are those of its records, and that nothing waits long for its marks.
  static constexpr int32_t kWindowRecords = 256;

  TDataCursor& Cursor;
  bool Running = false;
  // The short path was found not to take the table: the run appends one by one.
  bool Declined = false;
  // The last append stored its record whole (a failed one leaves the cursor where it
  // stood).
  uint8_t SavedSlot = 0;
  bool Stored = true;
  int32_t Last = 0;
  // Records the open window still takes, and the data file's last record before it
  // (-1: no window is open).
  int32_t WindowLeft = 0;
  int32_t WindowBase = -1;
  // The descriptions of the index slots, looked up once for the run.
  std::array<const TKeyDescription*, kIndexSlotCount> Keys{};
  // Their keys laid out, where they are made of numbers (slots 0..GetIndexCount()).
  std::vector<TNumberKey> NumberKeys;
};

}  // namespace vizara
