// Jobs of the Block Services package: a volume request the storage system carries on after its answer (a
// task, docs/storage-api.md "Tasks") is answered 4096 with a KAVEL_ConcreteJob, read from the task whenever
// it is asked for. The storage system keeps its tasks, so a job outlives the object manager.
#ifndef KAVEL_ARRAY_JOBS_H
#define KAVEL_ARRAY_JOBS_H

#include "cmpi/smis/model.h"

#include "cmpidt.h"

#include <string>

namespace kavel::arrayprofile {

extern const smis::ProviderDef jobsProvider;

// Method Parameters Checked - Job Started.
constexpr CMPIUint32 jobStarted = 4096;

// Writes the job of the storage system's task to the Job output argument and answers jobStarted. When the
// argument cannot be written the task is cancelled, which takes its request back, and the failure stays in
// the scope.
CMPIUint32 answerJob(smis::SystemScope &scope, CMPIArgs *out, const std::string &taskId);
// Cancels the task, which takes its request back; false with the refusal in the scope.
bool cancelTask(smis::SystemScope &scope, const std::string &taskId);

}  // namespace kavel::arrayprofile

#endif
