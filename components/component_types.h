// Types shared by the components: the framework's names brought into the components'
// namespace, the component unit's enumerations and its event types.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "platform/classes/component.h"
#include "platform/db/db_types.h"

namespace vizara::components {

namespace fw = vizara::framework;
using fw::TFieldType;
using fw::TIndexOptions;
using fw::TFieldAttributes;

// The engine version every component reports.
inline constexpr const char* kComponentEngineVersion = "4.25 Build 4";

// These enumerations are unscoped, so their values are visible throughout the namespace and the
// two-letter prefixes keep them apart. Each takes one byte.
enum TEngineType : uint8_t { etClient = 0, etServer = 1 };
enum TSessionType : uint8_t { stLocal = 0, stRemote = 1 };
enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };
enum TFieldCharCase : uint8_t { fcNoChange = 0, fcLowerCase = 1, fcUpperCase = 2 };
// The numbers combine as bits: icDuplicateByte (1) with icTrailingByte (2) gives icFull (3).
// Renumbering would break that relation.
enum TIndexCompression : uint8_t { icNone = 0, icDuplicateByte = 1, icTrailingByte = 2, icFull = 3 };
// Numbered from 0 in the order written, so dlFieldConversion is 4 and a value inserted in the
// middle shifts those after it. TDataLostEvent passes it as the cause, and the handler answers
// through its two bool references.
enum TDataLossCause : uint8_t {
  dlUnknown, dlKeyViolation, dlValidityCheckFail, dlFieldDeletion, dlFieldConversion
};
// A TAbortErrorEvent handler sets this through its reference parameter; a zero-initialised action
// means aaContinue.
enum TAbortAction : uint8_t { aaContinue = 0, aaRetry = 1, aaAbort = 2 };

using TNotifyEvent = std::function<void(fw::TComponent* sender)>;
using TProgressEvent = std::function<void(fw::TComponent* sender, uint16_t percentDone)>;
using TAbortProgressEvent =
    std::function<void(fw::TComponent* sender, uint16_t percentDone, bool& abort)>;
using TSteppedProgressEvent =
    std::function<void(fw::TComponent* sender, const std::string& step, uint16_t percentDone)>;
using TLogEvent = std::function<void(fw::TComponent* sender, const std::string& logMessage)>;
using TAbortErrorEvent =
    std::function<void(fw::TComponent* sender, const std::exception& error, TAbortAction& action)>;
using TDataLostEvent =
    std::function<void(fw::TComponent* sender, TDataLossCause cause, const std::string& contextInfo,
                       bool& continueWork, bool& stopAsking)>;

}  // namespace vizara::components
