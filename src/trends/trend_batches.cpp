// The trend task's batches: their names, start and stop, deletion and exists flag.
#include "trends/trend_task.h"

namespace zorvik {
namespace {

// The number of a constant-or-tag cell: the constant, or the tag's present value.
double StartValue(const CSheetCellValue* cell) {
  // A missing cell counts as 0, which StartStopBatch takes as "not started".
  if (cell == nullptr) return 0;
  if (cell->kind != kCellKindTag) return cell->number;
  double value = 0;
  CVReadDouble(cell->tag, value);
  return value;
}

}  // namespace

// The exists tag is optional: a key with tag 0 means the worksheet names none, and nothing is
// written.
void CTrendTask::WriteBatchStatus(int group) {
  const TagAddressKey exists = HeaderTag(group, kFieldBatchExistsTag);
  if (exists.tag != 0) CVWriteInt(exists, Batch(group).Exists != 0 ? 1 : 0, GetTaskId());
}

// The order matters: SetName sets Exists to 0, and only then can TRBatchExist be asked about the
// new name. RecordingName stays as it was until KeepName.
void CTrendTask::ChangeBatchName(int group) {
  CTrendBatchInfo& batch = Batch(group);
  batch.SetName(HeaderText(group, kFieldBatchName), TRGetGroupFormat(group) == kTrendFormatDatabase);
  batch.SetDescription(HeaderText(group, kFieldBatchDescription));
  batch.Exists = TRBatchExist(group, batch.Name);
  WriteBatchStatus(group);
}

void CTrendTask::StartStopBatch(int group) {
  CTrendBatchInfo& batch = Batch(group);
  const auto* start = static_cast<const CSheetCellValue*>(GetHeaderCell(group, kFieldBatchStart));
  const bool startIsTag = start != nullptr && start->IsTag();
  const int previous = batch.State;
  batch.State = StartValue(start) > 0 ? 1 : 0;
  // A start tag fixes the name only as it rises from 0. Going from 1 to 5 leaves State at 1, so
  // the recording keeps its name. A constant takes the name anew on each call.
  if (!startIsTag || (previous == 0 && batch.State != 0)) {
    ChangeBatchName(group);
    batch.KeepName();
  }
  // A constant start goes on even without a change: an open database batch is ended and started
  // again under the name just kept.
  if (startIsTag && previous == batch.State) return;
  if (TRGetGroupFormat(group) != kTrendFormatDatabase) return;
  if (previous != 0) TRDBBatchEnd(group);
  if (batch.State == 0) return;
  if (TRDBBatchStart(group, batch.RecordingName) != 0) {
    batch.Exists = 1;
  } else {
    // The start request visibly drops.
    batch.Exists = 0;
    batch.State = 0;
    // State is 0 by now, so a later call that reads the dropped tag sees no change and returns
    // early.
    if (startIsTag) CVWriteInt(start->tag, 0, GetTaskId());
  }
  WriteBatchStatus(group);
}

void CTrendTask::DeleteBatch(int group) {
  CTrendBatchInfo& batch = Batch(group);
  if (TRBatchDelete(group, batch.Name) == 0) return;
  batch.Exists = 0;
  WriteBatchStatus(group);
}

void CTrendTask::SampleBatch(int group) {
  CTrendBatchInfo& batch = Batch(group);
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER 6", 0);
  if (SampleGroup(batch.RecordingName, group, true) == 0) return;
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER 7", 0);
  // Exists speaks of Name, but the sample went to RecordingName. When Name has moved on to "b4"
  // while "b3" still records, the sample proves nothing about "b4".
  if (batch.Name != batch.RecordingName) return;
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER 8", 0);
  if (batch.Exists == 0) TraceDataLog(u"TaskProc UM_TRD_TRIGGER 9", 0);
  batch.Exists = 1;
  WriteBatchStatus(group);
}

}  // namespace zorvik
