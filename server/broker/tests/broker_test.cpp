// Call scopes and ownership, the fault switch, trace and log lines, NULL handles, up-calls, threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "cmpimacs.h"

using namespace kavel::broker;

namespace {

TEST(CallScopeTest, ReclaimsWhatTheCallMadeButNotClones)
{
    Broker broker;
    const CMPIBroker *mb = broker.cmpi();
    CMPIObjectPath *kept = nullptr;
    {
        Broker::CallScope call = broker.beginCall();
        CMPIObjectPath *op = CMNewObjectPath(mb, "root/kavel", "KAVEL_Service", nullptr);
        CMAddKey(op, "Name", "svc", CMPI_chars);
        CMPIInstance *inst = CMNewInstance(mb, op, nullptr);
        CMGetClassName(op, nullptr);
        CMGetObjectPath(inst, nullptr);
        EXPECT_EQ(call.objectCount(), 4u);
        {
            Broker::CallScope inner = broker.beginCall();
            CMNewString(mb, "inner", nullptr);
            EXPECT_EQ(inner.objectCount(), 1u);
        }
        EXPECT_EQ(call.objectCount(), 4u);
        kept = CMClone(op, nullptr);
        CMPIString *early = CMNewString(mb, "early", nullptr);
        EXPECT_EQ(call.objectCount(), 5u);
        EXPECT_EQ(CMRelease(early).rc, CMPI_RC_OK);
        EXPECT_EQ(call.objectCount(), 4u);
    }
    // The clone outlives the call and is the caller's to release.
    EXPECT_EQ(pathText(kept), "root/kavel:KAVEL_Service.Name=\"svc\"");
    EXPECT_EQ(CMRelease(kept).rc, CMPI_RC_OK);
}

TEST(CallScopeTest, EachThreadHasItsOwnScope)
{
    Broker broker;
    TraceRecorder recorder(broker);
    const CMPIBroker *mb = broker.cmpi();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                Broker::CallScope call = broker.beginCall();
                const std::string name = "t" + std::to_string(t) + "r" + std::to_string(round);
                CMPIObjectPath *op = CMNewObjectPath(mb, "ns", "C", nullptr);
                CMAddKey(op, "Name", name.c_str(), CMPI_chars);
                CMPIInstance *inst = CMNewInstance(mb, op, nullptr);
                CMSetProperty(inst, "Name", name.c_str(), CMPI_chars);
                CMTraceMessage(mb, CMPI_LEV_INFO, "threads", name.c_str(), nullptr);
                if (stringOf(CMGetProperty(inst, "Name", nullptr)) != name || call.objectCount() != 2)
                    ++failures;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(recorder.traceLines().size(), 400u);
}

TEST(CallScopeTest, AContextPreparedForAnotherThreadOutlivesTheCall)
{
    Broker broker;
    const CMPIBroker *mb = broker.cmpi();
    CMPIContext *prepared = nullptr;
    {
        Broker::CallScope call = broker.beginCall();
        prepared = CBPrepareAttachThread(mb, broker.newContext("root/kavel", "admin"));
        ASSERT_NE(prepared, nullptr);
    }
    std::optional<std::string> seen;
    std::thread thread([&] {
        EXPECT_EQ(CBAttachThread(mb, prepared).rc, CMPI_RC_OK);
        CMPIString *made = CMNewString(mb, "made while attached", nullptr);
        seen = stringOf(CMGetContextEntry(prepared, CMPIPrincipal, nullptr));
        EXPECT_EQ(CMGetCharsPtr(made, nullptr), std::string("made while attached"));
        EXPECT_EQ(CBDetachThread(mb, prepared).rc, CMPI_RC_OK); // reclaims the string
    });
    thread.join();
    EXPECT_EQ(seen, "admin");
}

TEST(FaultSwitchTest, FailsTheNthCallOnceWithTheArmedRc)
{
    Broker broker;
    Broker::CallScope call = broker.beginCall();
    const CMPIBroker *mb = broker.cmpi();
    CMPIObjectPath *op = CMNewObjectPath(mb, "ns", "C", nullptr);
    CMAddKey(op, "Before", "x", CMPI_chars); // calls before arming do not count

    broker.armFault("addKey", 2, CMPI_RC_ERR_FAILED, "no memory for keys");
    EXPECT_EQ(CMAddKey(op, "A", "1", CMPI_chars).rc, CMPI_RC_OK);
    CMPIStatus failed = CMAddKey(op, "B", "2", CMPI_chars);
    EXPECT_EQ(failed.rc, CMPI_RC_ERR_FAILED);
    EXPECT_STREQ(CMGetCharPtr(failed.msg), "no memory for keys");
    EXPECT_EQ(CMAddKey(op, "C", "3", CMPI_chars).rc, CMPI_RC_OK);
    EXPECT_EQ(pathText(op), "ns:C.Before=\"x\",A=\"1\",C=\"3\"");
}

TEST(FaultSwitchTest, EachKindOfFunctionFailsInItsOwnWay)
{
    Broker broker;
    TraceRecorder recorder(broker);
    Broker::CallScope call = broker.beginCall();
    const CMPIBroker *mb = broker.cmpi();
    CMPIObjectPath *op = broker.newObjectPath("ns", "C", {{"Name", "n"}});
    CMPIArray *ar = broker.newStringArray({"a"});
    CMPIArgs *args = broker.newArgs();
    setArg(args, "X", "x");
    CMPIStatus st;

    broker.armFault("newInstance", 1, CMPI_RC_ERR_ACCESS_DENIED);
    EXPECT_EQ(CMNewInstance(mb, op, &st), nullptr);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_ACCESS_DENIED);

    broker.armFault("getKey", 1, CMPI_RC_ERR_FAILED);
    CMPIData key = CMGetKey(op, "Name", &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(key.type, CMPI_null);
    EXPECT_EQ(key.state, CMPI_badValue);

    broker.armFault("getSize", 1, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(CMGetArrayCount(ar, &st), 0u);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_FAILED);

    CMPIString *s = CMGetArrayElementAt(ar, 0, nullptr).value.string;
    broker.armFault("getCharPtr", 1, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(CMGetCharsPtr(s, &st), nullptr);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_FAILED);

    broker.armFault("trace", 1, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(CMTraceMessage(mb, CMPI_LEV_INFO, "c", "lost", nullptr).rc, CMPI_RC_ERR_FAILED);
    EXPECT_TRUE(recorder.traceLines().empty());

    // Test helpers never use up an armed fault.
    broker.armFault("addArg", 1, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(setArg(args, "Y", "y"), CMPI_RC_OK);
    EXPECT_EQ(CMAddArg(args, "Z", "z", CMPI_chars).rc, CMPI_RC_ERR_FAILED);

    broker.armFault("newArray", 1, CMPI_RC_ERR_FAILED);
    broker.disarmFaults();
    EXPECT_NE(CMNewArray(mb, 1, CMPI_string, &st), nullptr);
}

TEST(TraceTest, LinesGoToTheSinkAndTheBrokerKeepsNone)
{
    Broker broker;
    Broker::CallScope call = broker.beginCall();
    const CMPIBroker *mb = broker.cmpi();
    std::vector<TraceLine> sunk;
    CMTraceMessage(mb, CMPI_LEV_INFO, "c", "before any sink", nullptr);  // dropped, not kept for later
    broker.setTraceSink([&](const TraceLine &line) { sunk.push_back(line); });

    CMTraceMessage(mb, CMPI_LEV_INFO, "KAVEL_ControllerConfigurationService", "ExposePaths called", nullptr);
    CMTraceMessage(mb, static_cast<CMPILevel>(0), nullptr, nullptr, CMNewString(mb, "from a string", nullptr));
    CMTraceMessage(mb, CMPI_LEV_VERBOSE, "c", nullptr, nullptr);
    const std::vector<TraceLine> expected = {{1, "KAVEL_ControllerConfigurationService", "ExposePaths called"},
                                             {0, "", "from a string"},
                                             {3, "c", ""}};
    EXPECT_EQ(sunk, expected);

    {
        TraceRecorder recorder(broker);  // replaces the sink while it lives
        CMTraceMessage(mb, CMPI_LEV_INFO, "c", "recorded", nullptr);
        CMLogMessage(mb, CMPI_SEV_WARNING, "KAVEL01", "disk low", nullptr);
        EXPECT_EQ(recorder.traceLines(), (std::vector<TraceLine>{{CMPI_LEV_INFO, "c", "recorded"}}));
        EXPECT_EQ(recorder.logLines(), (std::vector<LogLine>{{CMPI_SEV_WARNING, "KAVEL01", "disk low"}}));
        recorder.clear();
        EXPECT_TRUE(recorder.traceLines().empty());
        EXPECT_TRUE(recorder.logLines().empty());
    }
    CMTraceMessage(mb, CMPI_LEV_INFO, "c", "after the recorder", nullptr);
    EXPECT_EQ(sunk, expected);
}

// Every function given a NULL object answers CMPI_RC_ERR_INVALID_HANDLE, also with a NULL status.
TEST(NullHandleTest, EveryObjectFunctionRefusesANullHandle)
{
    Broker broker;
    Broker::CallScope call = broker.beginCall();
    const CMPIBroker *mb = broker.cmpi();
    const CMPIStringFT *sft = CMNewString(mb, "x", nullptr)->ft;
    const CMPIArrayFT *aft = CMNewArray(mb, 1, CMPI_uint8, nullptr)->ft;
    const CMPIObjectPathFT *oft = CMNewObjectPath(mb, "ns", "C", nullptr)->ft;
    const CMPIInstanceFT *ift = broker.newInstance(broker.newObjectPath("ns", "C"))->ft;
    const CMPIArgsFT *gft = CMNewArgs(mb, nullptr)->ft;
    const CMPIContextFT *cft = broker.newContext("ns")->ft;
    const CMPIResultFT *rft = broker.newResult().cmpi()->ft;
    const CMPIDateTimeFT *dft = CMNewDateTime(mb, nullptr)->ft;
    const CMPIEnumerationFT *eft = broker.newEnumeration({})->ft;
    CMPIValue v;
    v.uint8 = 1;
    CMPIString *n = nullptr;

    // Each case returns the rc it left, or runs with a NULL status pointer and returns OK.
    struct Case {
        const char *name;
        std::function<CMPIrc(CMPIStatus *)> call;
    };
    const std::vector<Case> cases = {
        {"string release", [&](CMPIStatus *) { return sft->release(nullptr).rc; }},
        {"string clone", [&](CMPIStatus *st) { sft->clone(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getCharPtr", [&](CMPIStatus *st) { sft->getCharPtr(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getSize", [&](CMPIStatus *st) { aft->getSize(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getSimpleType", [&](CMPIStatus *st) { aft->getSimpleType(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getElementAt", [&](CMPIStatus *st) { aft->getElementAt(nullptr, 0, st); return st ? st->rc : CMPI_RC_OK; }},
        {"setElementAt", [&](CMPIStatus *) { return aft->setElementAt(nullptr, 0, &v, CMPI_uint8).rc; }},
        {"addKey", [&](CMPIStatus *) { return oft->addKey(nullptr, "k", &v, CMPI_uint8).rc; }},
        {"getKey", [&](CMPIStatus *st) { oft->getKey(nullptr, "k", st); return st ? st->rc : CMPI_RC_OK; }},
        {"getKeyAt", [&](CMPIStatus *st) { oft->getKeyAt(nullptr, 0, &n, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getKeyCount", [&](CMPIStatus *st) { oft->getKeyCount(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getNameSpace", [&](CMPIStatus *st) { oft->getNameSpace(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"setNameSpace", [&](CMPIStatus *) { return oft->setNameSpace(nullptr, "ns").rc; }},
        {"getClassName", [&](CMPIStatus *st) { oft->getClassName(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"path toString", [&](CMPIStatus *st) { oft->toString(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getProperty", [&](CMPIStatus *st) { ift->getProperty(nullptr, "p", st); return st ? st->rc : CMPI_RC_OK; }},
        {"setProperty", [&](CMPIStatus *) { return ift->setProperty(nullptr, "p", &v, CMPI_uint8).rc; }},
        {"getObjectPath", [&](CMPIStatus *st) { ift->getObjectPath(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"setPropertyFilter", [&](CMPIStatus *) { return ift->setPropertyFilter(nullptr, nullptr, nullptr).rc; }},
        {"addArg", [&](CMPIStatus *) { return gft->addArg(nullptr, "a", &v, CMPI_uint8).rc; }},
        {"getArg", [&](CMPIStatus *st) { gft->getArg(nullptr, "a", st); return st ? st->rc : CMPI_RC_OK; }},
        {"getArgCount", [&](CMPIStatus *st) { gft->getArgCount(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getEntry", [&](CMPIStatus *st) { cft->getEntry(nullptr, "e", st); return st ? st->rc : CMPI_RC_OK; }},
        {"addEntry", [&](CMPIStatus *) { return cft->addEntry(nullptr, "e", &v, CMPI_uint8).rc; }},
        {"returnInstance", [&](CMPIStatus *) { return rft->returnInstance(nullptr, nullptr).rc; }},
        {"returnDone", [&](CMPIStatus *) { return rft->returnDone(nullptr).rc; }},
        {"getBinaryFormat", [&](CMPIStatus *st) { dft->getBinaryFormat(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"hasNext", [&](CMPIStatus *st) { eft->hasNext(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"getNext", [&](CMPIStatus *st) { eft->getNext(nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"newInstance of a NULL broker", [&](CMPIStatus *st) { mb->eft->newInstance(nullptr, nullptr, st); return st ? st->rc : CMPI_RC_OK; }},
        {"trace of a NULL broker", [&](CMPIStatus *) { return mb->eft->trace(nullptr, CMPI_LEV_INFO, "c", "t", nullptr).rc; }},
    };
    for (const Case &c : cases) {
        CMPIStatus st = {CMPI_RC_OK, nullptr};
        EXPECT_EQ(c.call(&st), CMPI_RC_ERR_INVALID_HANDLE) << c.name;
        c.call(nullptr);
    }

    // Missing names and objects are parameter errors, not crashes.
    CMPIStatus st;
    CMPIObjectPath *op = CMNewObjectPath(mb, "ns", "C", nullptr);
    EXPECT_EQ(CMAddKey(op, nullptr, &v, CMPI_uint8).rc, CMPI_RC_ERR_INVALID_PARAMETER);
    CMGetKey(op, nullptr, &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(CMNewInstance(mb, nullptr, &st), nullptr);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

class RecordingUpcalls : public Upcalls {
public:
    explicit RecordingUpcalls(Broker &broker) : broker_(broker) {}
    CMPIEnumeration *enumerateInstanceNames(const CMPIContext *, const CMPIObjectPath *classPath,
                                            CMPIStatus *rc) override
    {
        asked = pathText(classPath);
        CMPIData item;
        item.type = CMPI_ref;
        item.state = CMPI_goodValue;
        item.value.ref = broker_.newObjectPath("root/kavel", "KAVEL_StorageSystem", {{"Name", "a1"}});
        rc->rc = CMPI_RC_OK;
        rc->msg = nullptr;
        return broker_.newEnumeration({item});
    }
    bool classIsA(const char *, const char *className, const char *superClass) override
    {
        return std::string(className) == "KAVEL_StorageSystem" && std::string(superClass) == "CIM_System";
    }
    std::string asked;

private:
    Broker &broker_;
};

TEST(UpcallTest, NotSupportedUntilTheObjectManagerPlugsIn)
{
    Broker broker;
    Broker::CallScope call = broker.beginCall();
    const CMPIBroker *mb = broker.cmpi();
    const CMPIContext *ctx = broker.newContext("root/kavel");
    CMPIObjectPath *cls = broker.newObjectPath("root/kavel", "KAVEL_StorageSystem");
    CMPIStatus st;
    EXPECT_EQ(CBEnumInstanceNames(mb, ctx, cls, &st), nullptr);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    CBInvokeMethod(mb, ctx, cls, "M", nullptr, nullptr, &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_SUPPORTED);

    RecordingUpcalls upcalls(broker);
    broker.setUpcalls(&upcalls);
    CMPIEnumeration *names = CBEnumInstanceNames(mb, ctx, cls, &st);
    ASSERT_EQ(st.rc, CMPI_RC_OK);
    EXPECT_EQ(upcalls.asked, "root/kavel:KAVEL_StorageSystem");
    EXPECT_EQ(pathText(CMGetNext(names, nullptr).value.ref), "root/kavel:KAVEL_StorageSystem.Name=\"a1\"");
    EXPECT_TRUE(CMClassPathIsA(mb, cls, "CIM_System", &st));
    CBGetInstance(mb, ctx, cls, nullptr, &st); // not overridden
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    broker.setUpcalls(nullptr);
}

TEST(MemoryTest, BlocksBelongToTheCall)
{
    Broker broker;
    const CMPIBroker *mb = broker.cmpi();
    Broker::CallScope call = broker.beginCall();
    char *copy = mb->mft->cmpiStrDup(mb, "abc");
    EXPECT_STREQ(copy, "abc");
    void *block = mb->mft->cmpiCalloc(mb, 4, 8);
    block = mb->mft->cmpiRealloc(mb, block, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(call.objectCount(), 2u);
    mb->mft->cmpiFree(mb, block);
    EXPECT_EQ(call.objectCount(), 1u);
    EXPECT_EQ(mb->mft->cmpiCalloc(mb, SIZE_MAX, 2), nullptr);
    // copy is reclaimed with the call
}

} // namespace

namespace {

struct ThreadWork {
    const CMPIBroker *mb;
    CMPI_MUTEX_TYPE mutex;
    CMPI_COND_TYPE cond;
    int done;
};

CMPI_THREAD_RETURN CMPI_THREAD_CDECL worker(void *parm)
{
    auto *work = static_cast<ThreadWork *>(parm);
    const CMPIBrokerExtFT *xft = work->mb->xft;
    xft->lockMutex2(work->mutex);
    xft->lockMutex2(work->mutex); // recursive: the holder may lock again
    work->done = 1;
    xft->signalCondition(work->cond);
    xft->unlockMutex2(work->mutex);
    xft->unlockMutex2(work->mutex);
    return parm;
}

int onceCalls = 0;
void countOnce() { ++onceCalls; }

const CMPIBrokerExtFT *nestedOnceTable = nullptr;
int innerOnce = 0;
int innerOnceCalls = 0;
void countInnerOnce() { ++innerOnceCalls; }
void runInnerOnce() { nestedOnceTable->threadOnce(&innerOnce, countInnerOnce); }
int outerOnce = 0;
std::atomic<bool> nestedOnceDone{false};

TEST(OsServicesTest, ThreadsMutexesAndConditions)
{
    Broker broker;
    const CMPIBroker *mb = broker.cmpi();
    const CMPIBrokerExtFT *xft = mb->xft;
    ThreadWork work = {mb, xft->newMutex(0), xft->newCondition(0), 0};
    xft->lockMutex2(work.mutex);
    CMPI_THREAD_TYPE thread = xft->newThread(worker, &work, 0);
    ASSERT_NE(thread, nullptr);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    while (work.done == 0)
        ASSERT_EQ(xft->timedCondWait(work.cond, work.mutex, &deadline), 0);
    xft->unlockMutex2(work.mutex);
    void *returned = nullptr;
    EXPECT_EQ(xft->joinThread(thread, &returned), 0);
    EXPECT_EQ(returned, &work);
    EXPECT_NE(xft->unlockMutex2(work.mutex), 0); // not held
    EXPECT_EQ(xft->destroyMutex2(work.mutex), 0);
    EXPECT_EQ(xft->destroyCondition2(work.cond), 0);

    int once = 0;
    xft->threadOnce(&once, countOnce);
    xft->threadOnce(&once, countOnce);
    EXPECT_EQ(onceCalls, 1);

    // An initialiser that runs another once-only initialiser completes (on a thread of its own, so a
    // deadlock fails the test instead of stopping it).
    nestedOnceTable = xft;
    std::thread nested([] {
        nestedOnceTable->threadOnce(&outerOnce, runInnerOnce);
        nestedOnceDone = true;
    });
    for (int waited = 0; waited < 1000 && !nestedOnceDone; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!nestedOnceDone) {
        nested.detach();
        FAIL() << "a threadOnce inside another's initialiser deadlocked";
    }
    nested.join();
    EXPECT_EQ(innerOnceCalls, 1);

    char *file = xft->resolveFileName("kavelccsprovider");
    EXPECT_STREQ(file, "libkavelccsprovider.so");
    free(file);
}

} // namespace
