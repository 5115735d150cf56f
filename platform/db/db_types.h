// The enumerations and small types of the data-access framework.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/rtl/enum_set.h"

namespace vizara::framework {

// Field types, numbered in the platform's order (0 to 41).
enum TFieldType : uint8_t {
  // The order matters: FieldTypeName uses the value as a table index, and IsBlobType relies on
  // ftBlob to ftTypedBinary being contiguous. A type inserted in the middle shifts all the later
  // numbers.
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd, ftFixedWideChar, ftWideMemo,
  ftOraTimeStamp, ftOraInterval
};
// One more than ftOraInterval (41); it sizes the name table and bounds its index, so it must grow
// with the enumeration.
inline constexpr int kFieldTypeCount = 42;
const char* FieldTypeName(TFieldType type);
// ftBlob to ftTypedBinary, ftOraBlob, ftOraClob, ftWideMemo.
bool IsBlobType(TFieldType type);

enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TFieldAttribute : uint8_t { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using TFieldAttributes = EnumSet<TFieldAttribute>;

enum TIndexOption : uint8_t {
  ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression, ixNonMaintained
};
using TIndexOptions = EnumSet<TIndexOption>;

// A TDataSource also reports dsInactive when it is disabled or has no data set. Data links treat
// dsEdit and dsInsert alone as editing.
enum TDataSetState : uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue,
  dsOldValue, dsCurValue, dsBlockRead, dsInternalCalc, dsOpening
};

// The info value sent along depends on the event: a TField pointer for deFieldChange and
// deFocusControl, a distance for deDataSetScroll. A source uses deUpdateState itself and does not
// forward it to its links.
enum TDataEvent : uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange,
  deUpdateRecord, deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange,
  deFocusControl, deParentScroll, deConnectChange, deReconcileError, deDisabledStateChange
};

// Tells GetRecord which record to fetch relative to the cursor; opening a data set uses gmNext for
// the first one.
enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
// Kept with each record buffer through SetBookmarkFlag; an appended record is marked bfEOF.
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

enum TResyncOption : uint8_t { rmExact, rmCenter };
using TResyncMode = EnumSet<TResyncOption>;

enum TLocateOption : uint8_t { loCaseInsensitive, loPartialKey };
using TLocateOptions = EnumSet<TLocateOption>;

enum TFilterOption : uint8_t { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = EnumSet<TFilterOption>;

enum TDataAction : uint8_t { daFail, daAbort, daRetry };
enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };
enum TUpdateKind : uint8_t { ukModify, ukInsert, ukDelete };
enum TUpdateAction : uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };

using TRecordBuffer = uint8_t*;
using TBookmark = std::vector<uint8_t>;
using TBlobByteData = std::vector<uint8_t>;

}  // namespace vizara::framework
