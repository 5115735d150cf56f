/*
 * Runs the application's trigger and record error handlers on copies of the engine's raw record
 * images. The copies and the record object showing them are made once per cursor and kept on it,
 * so an edit begun for a before-trigger can stay open until the after-trigger or the error hook
 * ends it. Before-triggers and error handlers copy their changes back to the engine's image;
 * after-triggers copy nothing back.
 */
#include "components/record_hook_adapters.h"

#include <cstring>
#include <memory>
#include <string>

#include "components/engine_component.h"
#include "components/hook_wrappers.h"
#include "components/record_data_set.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"

namespace vizara::components {

namespace {

// The trigger record of a cursor with the copies of the engine's images it shows.
struct TTriggerRecordHolder {
  TVIZARARecord Record;
  std::unique_ptr<TRecord> Current;
  std::unique_ptr<TRecord> Stored;
};

// Makes the holder on first use and stores it in the cursor, which then shares its ownership. The
// cast below is unchecked, so the cursor's TriggerRecord must hold no other type.
TTriggerRecordHolder& TriggerRecordOf(TDataCursor& cursor) {
  if (!cursor.TriggerRecord) {
    auto holder = std::make_shared<TTriggerRecordHolder>();
    holder->Current = cursor.MakeRecordBuffer();
    holder->Stored = cursor.MakeRecordBuffer();
    cursor.TriggerRecord = holder;
  }
  return *static_cast<TTriggerRecordHolder*>(cursor.TriggerRecord.get());
}

// A null image copies nothing, and the copy keeps its earlier contents. Otherwise both sides must
// have room for the cursor's full RecordSize.
void CopyIn(const TDataCursor& cursor, TRecord& copy, const uint8_t* image) {
  if (image != nullptr) std::memcpy(copy.Data.data(), image, cursor.RecordSize);
}

void CopyOut(const TDataCursor& cursor, const TRecord& copy, uint8_t* image) {
  if (image != nullptr) std::memcpy(image, copy.Data.data(), cursor.RecordSize);
}

// The holder's copies of the images, bound to its record.
void Bind(TTriggerRecordHolder& holder, TDataCursor& cursor, int32_t recordNumber,
          const uint8_t* storedImage, const uint8_t* record) {
  // The copies are filled before the record is bound, so the open or refresh inside Bind already
  // finds the new values.
  CopyIn(cursor, *holder.Current, record);
  CopyIn(cursor, *holder.Stored, storedImage);
  holder.Record.Bind(&cursor, recordNumber, holder.Current.get(), holder.Stored.get(), true);
}

// An exception of the handler's own becomes the engine's trigger error naming the table.
[[noreturn]] void RaiseTriggerError(TDataCursor& cursor, const std::exception& error) {
  ErrorContext context;
  context.Table = cursor.GetDisplayName();
  // Keeps at most 255 characters of the handler's message.
  context.Message = std::string(error.what()).substr(0, 255);
  RaiseError(VIZARA_TRIGGERERROR, context);
}

const TVIZARAEngine::TTriggerEvent& TriggerEvent(TVIZARAEngine& engine, int32_t kind) {
  switch (kind) {
    case kTriggerBeforeInsert: return engine.BeforeInsertTrigger;
    case kTriggerAfterInsert: return engine.AfterInsertTrigger;
    case kTriggerBeforeUpdate: return engine.BeforeUpdateTrigger;
    case kTriggerAfterUpdate: return engine.AfterUpdateTrigger;
    case kTriggerBeforeDelete: return engine.BeforeDeleteTrigger;
    // Takes every kind not listed above, not just the after-delete one.
    default: return engine.AfterDeleteTrigger;
  }
}

bool AnyTrigger(const TVIZARAEngine& engine) {
  return engine.BeforeInsertTrigger || engine.AfterInsertTrigger || engine.BeforeUpdateTrigger ||
         engine.AfterUpdateTrigger || engine.BeforeDeleteTrigger || engine.AfterDeleteTrigger;
}

}  // namespace

void RunTrigger(TVIZARAEngine& engine, int32_t kind, TEngineSession* session,
                TDataDirectory* directory, TDataCursor* cursor, int32_t recordNumber,
                uint8_t* storedImage, uint8_t* record) {
  // With no trigger assigned, neither wrappers nor record copies are made. The test covers all six
  // because an after call may have to end an edit even when its own event is unset.
  if (!AnyTrigger(engine) || cursor == nullptr) return;
  TVIZARASession* wrapperSession = WrapperSession(session);
  TVIZARADatabase* wrapperDatabase =
      directory != nullptr ? WrapperDatabase(wrapperSession, directory) : nullptr;
  TTriggerRecordHolder& holder = TriggerRecordOf(*cursor);
  const TVIZARAEngine::TTriggerEvent& event = TriggerEvent(engine, kind);
  const bool before = kind == kTriggerBeforeInsert || kind == kTriggerBeforeUpdate ||
                      kind == kTriggerBeforeDelete;
  try {
    if (before) {
      if (!event) return;
      // An edit may still be open, for instance after an error handler chose a retry. The images
      // are then not loaded again, and the handler goes on with the copies as they stand.
      if (!holder.Record.IsEditing()) {
        Bind(holder, *cursor, recordNumber, storedImage, record);
        // The handler reads the stored record's BLOBs through the copy; they are
        // handed back with it, so the engine releases them after the write.
        const bool withBlobs = kind != kTriggerBeforeInsert && cursor->GetBlobFieldCount() != 0;
        if (withBlobs) cursor->OpenRecordBlobs(*holder.Stored, false);
        holder.Record.BeginEdit();
      }
      try {
        event(&engine, wrapperSession, wrapperDatabase, cursor->TableName, holder.Record);
      } catch (...) {
        // On failure the edit ends and only the stored copy goes back, carrying any BLOBs opened
        // on it. The record being written keeps the engine's own values.
        if (holder.Record.IsEditing()) holder.Record.EndEdit();
        CopyOut(*cursor, *holder.Stored, storedImage);
        throw;
      }
      // The edit stays open after success; the after-trigger or RunRecordError ends it.
      CopyOut(*cursor, *holder.Current, record);
      CopyOut(*cursor, *holder.Stored, storedImage);
    } else {
      // Comes before the event test, since a before-trigger may have begun an edit when no
      // after-trigger is assigned.
      if (holder.Record.IsEditing()) holder.Record.EndEdit();
      if (!event) return;
      // No edit is begun here, so the data set is not in the edit state and SetFieldData ignores
      // the handler's writes.
      Bind(holder, *cursor, recordNumber, storedImage, record);
      event(&engine, wrapperSession, wrapperDatabase, cursor->TableName, holder.Record);
    }
  } catch (const EVIZARAEngineError&) {
    // Engine errors keep their own code and context; other standard exceptions are turned into the
    // trigger error below.
    throw;
  } catch (const std::exception& error) {
    RaiseTriggerError(*cursor, error);
  }
}

void RunRecordError(TVIZARAEngine& engine, int32_t kind, TEngineSession* session,
                    TDataDirectory* directory, TDataCursor* cursor, int32_t recordNumber,
                    uint8_t* record, const std::exception& error, int32_t& action) {
  // Set before the first return, so the caller gets a fail action even without a cursor or a
  // handler.
  action = kRecordActionFail;
  if (cursor == nullptr) return;
  const bool any = engine.OnInsertError || engine.OnUpdateError || engine.OnDeleteError;
  TTriggerRecordHolder* holder = nullptr;
  if (any) {
    TVIZARASession* wrapperSession = WrapperSession(session);
    TVIZARADatabase* wrapperDatabase =
        directory != nullptr ? WrapperDatabase(wrapperSession, directory) : nullptr;
    holder = &TriggerRecordOf(*cursor);
    const TVIZARAEngine::TErrorEvent* event = kind == kRecordErrorInsert   ? &engine.OnInsertError
                                              : kind == kRecordErrorUpdate ? &engine.OnUpdateError
                                              : kind == kRecordErrorDelete ? &engine.OnDeleteError
                                                                           : nullptr;
    // An unknown kind leaves the pointer null and counts as having no handler.
    if (event != nullptr && *event) {
      if (!holder->Record.IsEditing()) {
        // The same image fills both copies, so old and current values start out equal. If a
        // before-trigger left its edit open, this step is skipped and its copies are kept.
        Bind(*holder, *cursor, recordNumber, record, record);
        holder->Record.BeginEdit();
      }
      fw::TDataAction dataAction = fw::daFail;
      (*event)(&engine, wrapperSession, wrapperDatabase, cursor->TableName, holder->Record, error,
               dataAction);
      // Converts by number, so the values of TDataAction must agree with the engine's record
      // action codes.
      action = int32_t(dataAction);
      // A retry writes the record as the handler left it.
      CopyOut(*cursor, *holder->Current, record);
    }
  } else if (cursor->TriggerRecord) {
    // No error handler is assigned, but a before-trigger may have left an edit to end. The test
    // above keeps this call from creating a holder just for that.
    holder = &TriggerRecordOf(*cursor);
  }
  // A retry leaves the edit open so that the next attempt continues with the handler's values;
  // other outcomes end it.
  if (action != kRecordActionRetry && holder != nullptr && holder->Record.IsEditing()) {
    holder->Record.EndEdit();
  }
}

}  // namespace vizara::components
