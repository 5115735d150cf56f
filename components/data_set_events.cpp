// The callbacks a data set hands to its cursor with itself as the user data: each
// fires the data set's event when one is assigned and always lets the work go on.
#include "components/data_set.h"

namespace vizara::components {

namespace {

// The cast is unchecked, so the pointer registered with the cursor must be a TVIZARADataSet
// converted straight to void*, as the transfer code does by passing this. The data set must also
// outlive its registration.
TVIZARADataSet& Self(void* userData) { return *static_cast<TVIZARADataSet*>(userData); }

// The event comes in by reference from the data set's own member, so the handler assigned at the
// moment of the call is the one that runs. The percent is passed on unclamped: 40 arrives as 40.
void Progress(void* userData, const TProgressEvent& event, int16_t percent) {
  if (event) event(&Self(userData), uint16_t(percent));
}

// Shared by the verify, repair and upgrade adapters, whose work runs in named steps. The step text
// is handed through unchanged with the percent.
void Stepped(void* userData, const TSteppedProgressEvent& event, const std::string& step,
             int16_t percent) {
  if (event) event(&Self(userData), step, uint16_t(percent));
}

// With no handler assigned the line of text is dropped; nothing is kept for later.
void Log(void* userData, const TLogEvent& event, const std::string& text) {
  if (event) event(&Self(userData), text);
}

}  // namespace

void TVIZARADataSet::IndexProgressAdapter(void* userData, int16_t percent) {
  Progress(userData, Self(userData).OnIndexProgress, percent);
}
void TVIZARADataSet::VerifyProgressAdapter(void* userData, const std::string& step,
                                           int16_t percent) {
  Stepped(userData, Self(userData).OnVerifyProgress, step, percent);
}
void TVIZARADataSet::VerifyLogAdapter(void* userData, const std::string& text) {
  Log(userData, Self(userData).OnVerifyLog, text);
}
void TVIZARADataSet::RepairProgressAdapter(void* userData, const std::string& step,
                                           int16_t percent) {
  Stepped(userData, Self(userData).OnRepairProgress, step, percent);
}
void TVIZARADataSet::RepairLogAdapter(void* userData, const std::string& text) {
  Log(userData, Self(userData).OnRepairLog, text);
}
void TVIZARADataSet::UpgradeProgressAdapter(void* userData, const std::string& step,
                                            int16_t percent) {
  Stepped(userData, Self(userData).OnUpgradeProgress, step, percent);
}
void TVIZARADataSet::UpgradeLogAdapter(void* userData, const std::string& text) {
  Log(userData, Self(userData).OnUpgradeLog, text);
}
void TVIZARADataSet::OptimizeProgressAdapter(void* userData, int16_t percent) {
  Progress(userData, Self(userData).OnOptimizeProgress, percent);
}
void TVIZARADataSet::AlterProgressAdapter(void* userData, int16_t percent) {
  Progress(userData, Self(userData).OnAlterProgress, percent);
}
// Both flags are references owned by the caller. A handler answers by changing them, and without a
// handler they keep whatever values the caller put in before the call.
void TVIZARADataSet::DataLostAdapter(void* userData, uint8_t cause, const std::string& context,
                                     bool& continueOn, bool& stopAsking) {
  TVIZARADataSet& self = Self(userData);
  if (self.OnDataLost) {
    // The cause travels as a plain byte and is turned into the enum here with no range check, so
    // the numbering on both sides has to agree.
    self.OnDataLost(&self, TDataLossCause(cause), context, continueOn, stopAsking);
  }
}
void TVIZARADataSet::ImportProgressAdapter(void* userData, int16_t percent) {
  Progress(userData, Self(userData).OnImportProgress, percent);
}
void TVIZARADataSet::ExportProgressAdapter(void* userData, int16_t percent) {
  Progress(userData, Self(userData).OnExportProgress, percent);
}
void TVIZARADataSet::LoadFromStreamProgressAdapter(void* userData, int16_t percent) {
  Progress(userData, Self(userData).OnLoadFromStreamProgress, percent);
}
void TVIZARADataSet::SaveToStreamProgressAdapter(void* userData, int16_t percent) {
  Progress(userData, Self(userData).OnSaveToStreamProgress, percent);
}

}  // namespace vizara::components
