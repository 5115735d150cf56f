// The engine component's adapters of the record hooks: the six triggers and the three
// record errors, run with the wrapper session and database of the engine objects and
// the cursor's trigger record.
//
// The engine hands raw record images; the trigger record works on copies of them and
// gives them back when the handler returns, so a before-trigger's field changes (and
// an error handler's, for a retry) reach the record the engine writes, and BLOBs opened
// for the handler stay where the engine releases them.
#pragma once

#include <cstdint>
#include <exception>

namespace vizara {
class TEngineSession;
class TDataDirectory;
class TDataCursor;
}

namespace vizara::components {

class TVIZARAEngine;

// storedImage: the record as the table holds it (empty before an insert); record: the
// record being written.
void RunTrigger(TVIZARAEngine& engine, int32_t kind, TEngineSession* session,
                TDataDirectory* directory, TDataCursor* cursor, int32_t recordNumber,
                uint8_t* storedImage, uint8_t* record);
void RunRecordError(TVIZARAEngine& engine, int32_t kind, TEngineSession* session,
                    TDataDirectory* directory, TDataCursor* cursor, int32_t recordNumber,
                    uint8_t* record, const std::exception& error, int32_t& action);

}  // namespace vizara::components
