// The jobs of the storage configuration service: each task of the storage system is a KAVEL_ConcreteJob
// (InstanceID "<system name>:JOB:<task id>"), owned by the service (KAVEL_OwningJobElement) and affecting the
// volume it makes or resizes while that volume exists (KAVEL_AffectedJobElement). A client polls the job with
// GetInstance, cancels it with RequestStateChange, reads a failure with GetError or GetErrors, and deletes
// it once it has ended; an ended job is also dropped by the storage system after its TimeBeforeRemoval.
#include "cmpi/array/jobs.h"

#include "cmpi/smis/cmpi_convert.h"
#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"
#include "support/storageapi/filer_cache.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavel::arrayprofile {
namespace {

using smis::CimObject;
using smis::ObjectName;
using smis::ObjectSink;
using smis::PairSink;
using smis::SystemScope;
using smis::Value;
namespace classes = smis::classes;

// jobName writes this part into each InstanceID and taskOf passes it when reading one back, so
// changing it makes job names that clients still hold unresolvable.
constexpr const char *jobKind = "JOB";

// JobState.
constexpr std::uint16_t jobRunning = 4;
constexpr std::uint16_t jobCompleted = 7;
constexpr std::uint16_t jobTerminated = 8;
constexpr std::uint16_t jobException = 10;
// OperationalStatus.
constexpr std::uint16_t statusOK = 2;
constexpr std::uint16_t statusError = 6;
constexpr std::uint16_t statusStopped = 10;
constexpr std::uint16_t statusCompleted = 17;
// ElementEffects of AffectedJobElement.
constexpr std::uint16_t effectOther = 1;
constexpr std::uint16_t effectCreate = 5;
// RequestedState of RequestStateChange, and what the method answers.
constexpr std::uint16_t requestStart = 2;
constexpr std::uint16_t requestSuspend = 3;
constexpr std::uint16_t requestTerminate = 4;
constexpr std::uint16_t requestKill = 5;
constexpr std::uint16_t requestService = 6;
// Also returned when a method fails with a CMPI status: the failure then sits in the scope, and
// this number says nothing about success.
constexpr CMPIUint32 completedWithNoError = 0;
constexpr CMPIUint32 notSupported = 1;
constexpr CMPIUint32 invalidParameter = 5;
// Answered when a job that is no longer running is asked to end, and to a start request in any
// state.
constexpr CMPIUint32 invalidStateTransition = 4097;
constexpr CMPIUint32 timeoutNotSupported = 4098;
// CIM_Error.
constexpr std::uint16_t errorTypeOther = 1;
constexpr std::uint16_t severityMajor = 5;
constexpr std::uint32_t cimErrFailed = 1;

constexpr std::uint64_t microsecondsPerMillisecond = 1000;

// A task as task-list answers it.
struct Task {
    std::string id;
    std::string request;  // lun-create or lun-resize
    std::string path;
    std::string uuid;
    std::string state;  // running, done, failed, cancelled
    // This and the numbers below come from numberIn, so a field that is missing or does not start
    // with a digit reads as 0.
    std::uint64_t percent = 0;
    std::uint64_t submittedMs = 0;
    std::uint64_t elapsedMs = 0;
    // Zero means the task has not ended; jobObject then falls back to the submission time.
    std::uint64_t finishedMs = 0;
    std::uint64_t errorNumber = 0;
    std::string reason;
    // In seconds, unlike the millisecond times above, so it needs a further factor of 1000 when
    // converted.
    std::uint64_t keptSeconds = 0;
};

// Parses leading decimal digits and ignores what follows: "42" and "42%" both give 42. Null,
// empty, signed or overflowing text leaves the initial 0, because from_chars does not touch its
// result when it fails.
std::uint64_t numberIn(const char *text) {
    std::uint64_t number = 0;
    if (text != nullptr) std::from_chars(text, text + std::char_traits<char>::length(text), number);
    return number;
}

// Every task of the storage system; false with the failure in the scope.
bool readTasks(SystemScope &scope, std::vector<Task> &tasks) {
    KAVELFiler *filer = scope.filer();
    if (filer == nullptr) return false;
    KAVELStatus kstatus = {1, 0, nullptr};
    // The callback copies each record into a Task of its own, so nothing in the vector points into
    // the answer. Tasks are appended, so callers start with an empty vector.
    const bool read = storageapi::readThroughCacheConnection(filer, "task-list", &kstatus, [&](const KAVELElement &answer) {
        for (size_t index = 0; index < getResponseRecordCount(&answer); ++index) {
            auto field = [&](const char *name) {
                // A missing field becomes an empty string; building a std::string from a null
                // pointer would be undefined behaviour.
                const char *value = getResponseRecordField(&answer, index, name);
                return std::string(value != nullptr ? value : "");
            };
            auto number = [&](const char *name) { return numberIn(getResponseRecordField(&answer, index, name)); };
            // The values are matched to the members of Task by position. Many neighbours share a
            // type, so a swapped pair, or a member inserted in the struct but not here, can
            // compile and silently mix up fields.
            tasks.push_back(Task{field("id"), field("request"), field("path"), field("uuid"), field("state"),
                                 number("percent"), number("submitted"), number("elapsed"), number("finished"),
                                 number("errno"), field("reason"), number("kept-seconds")});
        }
    });
    // The failure is handed to the scope before kstatus is cleared; the other order would lose its
    // contents.
    if (!read) scope.fail(kstatus);
    clearKAVELStatus(&kstatus);
    return read;
}

// The inverse of taskOf: the single part put in here, the task id, is the one part that taskOf
// reads back.
ObjectName jobName(SystemScope &scope, const std::string &taskId) {
    return smis::instanceName(scope, classes::concreteJob, jobKind, {taskId});
}

// Gives nothing when the name does not parse as a job name with exactly one part after the kind.
// This checks the form only; whether the task exists is for the caller to find out.
std::optional<std::string> taskOf(SystemScope &scope, const ObjectName &name) {
    std::optional<std::vector<std::string>> parts = smis::instanceIDOf(scope, name, classes::concreteJob, jobKind, 1);
    if (!parts) return std::nullopt;
    return parts->front();
}

// The task a job name names; nothing when there is none (or the storage system could not be asked).
std::optional<Task> taskNamed(SystemScope &scope, const ObjectName &name) {
    // The name is parsed first, so one that cannot be a job costs no request. Callers that must
    // tell an absent job from a failed read check scope.failed() afterwards, since both come back
    // as nothing.
    std::optional<std::string> id = taskOf(scope, name);
    std::vector<Task> tasks;
    if (!id || !readTasks(scope, tasks)) return std::nullopt;
    // The list is local and dropped on return, so the match is moved out rather than copied.
    for (Task &task : tasks)
        if (task.id == *id) return std::move(task);
    return std::nullopt;
}

bool isCreation(const Task &task) { return task.request == "lun-create"; }

// A reason "no space" with error number 28 on a system registered as a1 gives "no space (storage
// system a1, error 28)". Shared by the job's ErrorDescription and the Message of its CIM_Error, so
// the two agree.
std::string errorDescription(SystemScope &scope, const Task &task) {
    return task.reason + " (storage system " + scope.registryName() + ", error " + std::to_string(task.errorNumber) + ")";
}

CimObject jobObject(SystemScope &scope, const Task &task) {
    // These defaults describe a running job and also stand for any state string not matched below.
    // A failed task gives JobState 10 with OperationalStatus {6, 17}; a cancelled one gives 8 with
    // {10}, without the completed status, as its work was not finished.
    std::uint16_t state = jobRunning;
    std::vector<std::uint16_t> status{statusOK};
    std::string jobStatus = "running";
    if (task.state == "done") {
        state = jobCompleted;
        status = {statusOK, statusCompleted};
        jobStatus = "completed";
    } else if (task.state == "failed") {
        state = jobException;
        status = {statusError, statusCompleted};
        jobStatus = "failed: " + task.reason;
    } else if (task.state == "cancelled") {
        state = jobTerminated;
        status = {statusStopped};
        jobStatus = "cancelled";
    }
    const std::string what = (isCreation(task) ? "create volume " : "resize volume ") + task.path;
    CimObject object{jobName(scope, task.id), {}};
    // Datetimes take microseconds: 1500 ms becomes 1500000, and 60 kept seconds become 60 * 1000 *
    // 1000 = 60000000. The last argument is true for durations and false for points in time. A
    // task carries no separate start time, so StartTime repeats the submission.
    object.set("Name", Value::string(task.request + " " + task.path))
        .set("ElementName", Value::string(what))
        .set("Description", Value::string("Task " + task.id + " of storage system " + scope.registryName() + ": " + what))
        .set("JobState", Value::uint16(state))
        .set("OperationalStatus", Value::uint16s(status))
        .set("JobStatus", Value::string(jobStatus))
        .set("PercentComplete", Value::uint16(static_cast<std::uint16_t>(task.percent)))
        .set("TimeSubmitted", Value::datetime(task.submittedMs * microsecondsPerMillisecond, false))
        .set("StartTime", Value::datetime(task.submittedMs * microsecondsPerMillisecond, false))
        .set("ElapsedTime", Value::datetime(task.elapsedMs * microsecondsPerMillisecond, true))
        .set("TimeOfLastStateChange",
             Value::datetime((task.finishedMs != 0 ? task.finishedMs : task.submittedMs) * microsecondsPerMillisecond, false))
        .set("DeleteOnCompletion", Value::boolean(true))
        .set("TimeBeforeRemoval", Value::datetime(task.keptSeconds * 1000 * microsecondsPerMillisecond, true))
        .set("JobRunTimes", Value::uint32(1))
        .set("LocalOrUtcTime", Value::uint16(2));
    // The error properties are left unset unless the task failed, so a client does not find an
    // error code on a good job.
    if (task.state == "failed")
        object.set("ErrorCode", Value::uint16(static_cast<std::uint16_t>(task.errorNumber)))
            .set("ErrorDescription", Value::string(errorDescription(scope, task)));
    return object;
}

// The sink answers false when it wants no more jobs, which ends the listing early.
void listJobs(SystemScope &scope, const ObjectSink &sink) {
    std::vector<Task> tasks;
    if (!readTasks(scope, tasks)) return;
    for (const Task &task : tasks)
        if (!sink(jobObject(scope, task))) return;
}

std::optional<CimObject> getJob(SystemScope &scope, const ObjectName &name) {
    std::optional<Task> task = taskNamed(scope, name);
    if (!task) return std::nullopt;
    return jobObject(scope, *task);
}

// A sent change; false with the storage system's refusal in the scope.
bool sendTaskChange(SystemScope &scope, const char *request, const std::string &taskId) {
    KAVELFiler *filer = scope.filer();
    if (filer == nullptr) return false;
    KAVELStatus kstatus = {1, 0, nullptr};
    const bool passed = storageapi::sendCachedChange(filer, request, {{"id", taskId}}, &kstatus);
    if (!passed) scope.fail(kstatus);
    clearKAVELStatus(&kstatus);
    return passed;
}

// Only records the refusal in the scope; the caller still has to return, with the value its own
// interface needs.
void refuseJob(SystemScope &scope, CMPIrc rc, const std::string &reason) {
    raiseCMPIError(scope.broker(), &scope.status(), rc, (std::string(classes::concreteJob) + ": " + reason).c_str());
}

// An ended job is deleted; a running one is cancelled first (RequestStateChange).
bool deleteJob(SystemScope &scope, const ObjectName &name) {
    // False means that no task was found for the name. A refusal or a failed delete returns true,
    // because the job does exist, and the outcome is read from the scope.
    std::optional<Task> task = taskNamed(scope, name);
    if (!task) return false;
    if (task->state == "running") {
        refuseJob(scope, CMPI_RC_ERR_FAILED,
              "job " + task->id + " is running: end it with RequestStateChange (RequestedState 4, Terminate) first");
        return true;
    }
    // The result needs no check here: sendTaskChange has already put a refusal in the scope.
    sendTaskChange(scope, "task-delete", task->id);
    return true;
}

// The volume a task works on, while it exists.
std::optional<ObjectName> volumeOf(SystemScope &scope, const Task &task) {
    bool exists = false;
    scope.read(provutil::kLuns, [&](const provutil::CacheData &data) {
        // Both uuid and path must match. A creation whose volume is not there yet has no entry,
        // and a volume now found under another path than the task's does not count as the one it
        // works on.
        auto path = data.lunPathsByUuid.find(task.uuid);
        exists = path != data.lunPathsByUuid.end() && path->second == task.path;
    });
    if (!exists) return std::nullopt;
    return smis::deviceName(scope, classes::volume, task.uuid);
}

void jobsToVolumes(SystemScope &scope, const ObjectName *volume, const ObjectName *job, const PairSink &sink) {
    std::optional<std::string> givenUuid;
    // A null volume or job leaves that side open. A given name that is not a volume of this
    // system, or not a job, matches nothing, so the function ends before asking for the tasks.
    if (volume != nullptr && !(givenUuid = smis::deviceIDOf(scope, *volume, classes::volume))) return;
    std::optional<std::string> givenTask;
    if (job != nullptr && !(givenTask = taskOf(scope, *job))) return;
    std::vector<Task> tasks;
    if (!readTasks(scope, tasks)) return;
    for (const Task &task : tasks) {
        // Filtering comes before volumeOf, which reads the cached LUNs once for each task that
        // gets that far.
        if ((givenUuid && *givenUuid != task.uuid) || (givenTask && *givenTask != task.id)) continue;
        std::optional<ObjectName> affected = volumeOf(scope, task);
        if (!affected) continue;
        // A creation is reported as {5}. A resize is reported as {1}, Other, which needs the
        // description added below to say what the effect is.
        std::vector<smis::NamedValue> effects{{"ElementEffects", Value::uint16s({isCreation(task) ? effectCreate : effectOther})}};
        if (!isCreation(task)) effects.emplace_back("OtherElementEffectsDescriptions", Value::strings({"Resize"}));
        if (!sink(*affected, jobName(scope, task.id), std::move(effects))) return;
    }
}

void serviceToJobs(SystemScope &scope, const ObjectName *service, const ObjectName *job, const PairSink &sink) {
    const ObjectName owner = smis::storageConfigurationServiceName(scope);
    // The service is the only owner of jobs, so another object given as owner has none.
    if (service != nullptr && !smis::sameObject(*service, owner)) return;
    std::optional<std::string> givenTask;
    if (job != nullptr && !(givenTask = taskOf(scope, *job))) return;
    std::vector<Task> tasks;
    if (!readTasks(scope, tasks)) return;
    // A task that does not match the given job makes the left side false, so the sink is not
    // called and the loop goes on; only the sink's own false ends it.
    for (const Task &task : tasks)
        if ((!givenTask || *givenTask == task.id) && !sink(owner, jobName(scope, task.id), {})) return;
}

// ---------------------------------------------------------------- methods

// A TimeoutPeriod other than none or zero, which these jobs cannot honour.
bool timeoutGiven(const CMPIArgs *in) {
    if (in == nullptr) return false;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIData data = in->ft->getArg(in, "TimeoutPeriod", &status);
    // An argument that is absent or null counts as no timeout.
    if (status.rc != CMPI_RC_OK || (data.state & (CMPI_nullValue | CMPI_notFound)) != 0) return false;
    // A value of another type, or a datetime without an object, counts as a timeout, so the
    // request is refused rather than carried out with the argument ignored.
    if (data.type != CMPI_dateTime || data.value.dateTime == nullptr) return true;
    return data.value.dateTime->ft->getBinaryFormat(data.value.dateTime, nullptr) != 0;
}

// Terminate and Kill stop a running job: its task is cancelled, which takes its request back at once.
CMPIUint32 requestStateChange(SystemScope &scope, const ObjectName &target, const CMPIArgs *in, CMPIArgs *) {
    // The arguments are checked before the storage system is asked anything: a missing or wrongly
    // typed RequestedState answers 5, and a timeout answers 4098, even if the job does not exist.
    std::optional<std::uint16_t> requested = smis::uint16Arg(in, "RequestedState");
    if (!requested) return invalidParameter;
    if (timeoutGiven(in)) return timeoutNotSupported;
    std::optional<Task> task = taskNamed(scope, target);
    // Must come before the test for a missing task: taskNamed gives nothing for a failed read too,
    // which would otherwise be reported as "no such job".
    if (scope.failed()) return completedWithNoError;
    if (!task) {
        refuseJob(scope, CMPI_RC_ERR_NOT_FOUND, "no such job");
        return completedWithNoError;
    }
    switch (*requested) {
    case requestTerminate:
    case requestKill:
        // A job that is done, failed or already cancelled answers 4097, and no cancel is sent.
        if (task->state != "running") return invalidStateTransition;
        sendTaskChange(scope, "task-cancel", task->id);
        return completedWithNoError;
    // A task is already under way when it first appears as a job, so there is no state from which
    // it could be started.
    case requestStart:
        return invalidStateTransition;
    case requestSuspend:
    case requestService:
        return notSupported;
    default:
        return invalidParameter;
    }
}

// The CIM_Error of a failed job's task.
CimObject errorObject(SystemScope &scope, const Task &task) {
    // CIM_Error has no key properties, so the object name carries none. Error number 28 gives the
    // MessageID "KAVEL28".
    CimObject error{ObjectName{"CIM_Error", {}}, {}};
    error.set("ErrorType", Value::uint16(errorTypeOther))
        .set("OtherErrorType", Value::string("storage system error"))
        .set("OwningEntity", Value::string("KAVEL"))
        .set("MessageID", Value::string("KAVEL" + std::to_string(task.errorNumber)))
        .set("Message", Value::string(errorDescription(scope, task)))
        .set("PerceivedSeverity", Value::uint16(severityMajor))
        .set("ErrorSource", Value::string(task.path))
        .set("CIMStatusCode", Value::uint32(cimErrFailed))
        .set("CIMStatusCodeDescription", Value::string("CIM_ERR_FAILED"));
    return error;
}

// The failure of the job, as instances of CIM_Error in the output argument name (one, or an array of them);
// a job that has not failed has none.
CMPIUint32 answerErrors(SystemScope &scope, const ObjectName &target, CMPIArgs *out, const char *name, bool array) {
    std::optional<Task> task = taskNamed(scope, target);
    if (scope.failed()) return completedWithNoError;
    if (!task) {
        refuseJob(scope, CMPI_RC_ERR_NOT_FOUND, "no such job");
        return completedWithNoError;
    }
    // For a job that has not failed, GetError leaves its argument out, while GetErrors goes on and
    // answers an empty array.
    if (out == nullptr || (task->state != "failed" && !array)) return completedWithNoError;
    const CMPIBroker *broker = scope.broker();
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIInstance *error = nullptr;
    // For a job that has not failed, error stays null, which the array size and the null checks
    // below rely on.
    if (task->state == "failed")
        error = smis::toInstance(broker, smis::nameSpaceOf(scope.reference()).c_str(), errorObject(scope, *task), nullptr,
                                 &status);
    if (status.rc == CMPI_RC_OK && !array) {
        CMPIValue value{};
        value.inst = error;
        status = out->ft->addArg(out, name, &value, CMPI_instance);
    } else if (status.rc == CMPI_RC_OK) {
        // The size is 1 for a failed job and 0 otherwise, and the element is set only in the first
        // case.
        CMPIArray *errors = broker->eft->newArray(broker, error != nullptr ? 1 : 0, CMPI_instance, &status);
        if (status.rc == CMPI_RC_OK && error != nullptr) {
            CMPIValue element{};
            element.inst = error;
            status = errors->ft->setElementAt(errors, 0, &element, CMPI_instance);
        }
        CMPIValue value{};
        value.array = errors;
        if (status.rc == CMPI_RC_OK) status = out->ft->addArg(out, name, &value, CMPI_instanceA);
        if (errors != nullptr) errors->ft->release(errors);
    }
    if (error != nullptr) error->ft->release(error);
    // Copied only on failure, so a successful answer leaves the scope's status as it was.
    if (status.rc != CMPI_RC_OK) scope.status() = status;
    return completedWithNoError;
}

CMPIUint32 getError(SystemScope &scope, const ObjectName &target, const CMPIArgs *, CMPIArgs *out) {
    return answerErrors(scope, target, out, "Error", false);
}

CMPIUint32 getErrors(SystemScope &scope, const ObjectName &target, const CMPIArgs *, CMPIArgs *out) {
    return answerErrors(scope, target, out, "Errors", true);
}

const smis::ClassDef jobClassDef{classes::concreteJob, false, listJobs, getJob, nullptr, deleteJob};
// The role names stand in the order in which jobsToVolumes hands its pairs to the sink: the volume
// first, then the job. Swapping one without the other would reverse the association.
const smis::AssocDef affectedJobElement{classes::affectedJobElement, {"AffectedElement", "AffectingElement"}, nullptr,
                                        jobsToVolumes};
// Here too the order follows the sink call in serviceToJobs: owner first, job second.
const smis::AssocDef owningJobElement{classes::owningJobElement, {"OwningElement", "OwnedElement"}, nullptr,
                                      serviceToJobs};

}  // namespace

CMPIUint32 answerJob(SystemScope &scope, CMPIArgs *out, const std::string &taskId) {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIValue job{};
    if (out != nullptr) {
        // When the path cannot be made, status holds the failure, addArg is skipped and the task
        // is cancelled below. Without output arguments, status stays OK and the task simply goes
        // on.
        job.ref = smis::toPath(scope.broker(), smis::nameSpaceOf(scope.reference()).c_str(), jobName(scope, taskId),
                               &status);
        if (status.rc == CMPI_RC_OK) status = out->ft->addArg(out, "Job", &job, CMPI_ref);
        if (job.ref != nullptr) job.ref->ft->release(job.ref);
    }
    if (status.rc == CMPI_RC_OK) return jobStarted;
    // The client could not be told of the job: its request is taken back, so that nothing is left that
    // nobody asked for.
    cancelTask(scope, taskId);
    // Set after cancelTask, so that the failure to write the argument is what the client sees,
    // even if the cancel was refused and left its own error in the scope.
    scope.status() = status;
    return jobStarted;
}

// Sends the same request as Terminate and Kill, but without reading the task's state first; a task
// that can no longer be cancelled is left to the storage system to refuse.
bool cancelTask(SystemScope &scope, const std::string &taskId) { return sendTaskChange(scope, "task-cancel", taskId); }

const smis::ProviderDef jobsProvider{
    "KAVEL_JobsProvider",
    {&jobClassDef},
    {&affectedJobElement, &owningJobElement},
    {{classes::concreteJob, "RequestStateChange", requestStateChange},
     {classes::concreteJob, "GetError", getError},
     {classes::concreteJob, "GetErrors", getErrors}},
};

}  // namespace kavel::arrayprofile

// Stands outside the namespace, so the definition is named in full; the first argument is the same
// name as the string in jobsProvider.
KAVEL_SMIS_FACTORIES(KAVEL_JobsProvider, kavel::arrayprofile::jobsProvider)
