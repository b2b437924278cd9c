// The rollback sweep: each kind of method call runs once cleanly, then again from the same starting state
// with its k-th storage request refused (for every k), with a later request refused as well (the undo),
// and with its n-th allocation failing (for every n). Afterwards the storage system must be as it was
// before the call (the initiators that the argument reading creates may stay) or, when the call got far
// enough, as the clean run left it; the caller must be told of every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ccs_method_fixture.h"

namespace {

using ccs_test::kHostA;
using ccs_test::kHostB;
using ccs_test::kHostC;
using ccs_test::MethodFixture;
using kavel::array::Fault;
using kavel::array::FaultMode;
using kavel::array::State;
using Strings = std::vector<std::string>;

// A state in a form that compares what matters: group members as a set, maps by group and path.
State normalized(State state) {
    for (auto &group : state.groups) std::sort(group.members.begin(), group.members.end());
    std::sort(state.groups.begin(), state.groups.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    std::sort(state.maps.begin(), state.maps.end(),
              [](const auto &a, const auto &b) { return std::tie(a.group, a.path) < std::tie(b.group, b.path); });
    std::sort(state.initiators.begin(), state.initiators.end(),
              [](const auto &a, const auto &b) { return a.name < b.name; });
    return state;
}

// The state without the initiators that `before` did not have (those the argument reading created).
State withoutNewInitiators(const State &after, const State &before) {
    State kept = after;
    std::erase_if(kept.initiators, [&](const auto &initiator) {
        return std::none_of(before.initiators.begin(), before.initiators.end(),
                            [&](const auto &known) { return known.name == initiator.name; });
    });
    return kept;
}

// Generated group names carry the time and a number above the storage system's generation, which the
// runs do not share: compare them by their prefix alone (each scenario makes at most one group).
State withStableGroupNames(State state) {
    auto stable = [](std::string &name) {
        if (name.rfind(CCS_GROUP_NAME_PREFIX, 0) == 0) name = CCS_GROUP_NAME_PREFIX;
    };
    for (auto &group : state.groups) {
        stable(group.name);
        stable(group.elementName);
    }
    for (auto &map : state.maps) stable(map.group);
    return state;
}

class RollbackTest;

Strings changesOf(const Strings &requests) {
    Strings changes;
    for (const std::string &request : requests)
        if (ccs_test::ProviderFixture::isChangeRequest(request)) changes.push_back(request);
    return changes;
}

struct Scenario {
    const char *name;
    const char *method;
    std::function<void(RollbackTest &)> seedStart;
    std::function<CMPIArgs *(RollbackTest &)> arguments;
    // A state the call may leave after a failure besides "as before" (nullptr: none).
    std::function<bool(const State &before, const State &after)> allowedPartial;
};

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

struct CallRun {
    CMPIData result;
    CMPIrc rc;
    std::string message;
    State before;
    State after;
    Strings requests;
    long leaked;
    unsigned long allocations;  // made through wsicalloc/wsistrdup during the call, the failed one included
};

class RollbackTest : public MethodFixture {
  public:
    CallRun runCall(const Scenario &scenario, const std::vector<unsigned> &failingRequests,
                    unsigned long failingAllocation) {
        std::vector<Fault> faults;
        for (unsigned nth : failingRequests)
            faults.push_back({"*", nth, FaultMode::Fail, 9500, "injected fault " + std::to_string(nth)});
        return runCallWithFaults(scenario, faults, failingAllocation);
    }

    // waitForLateAnswers: after the call, wait as long as a held-up request may take to land.
    CallRun runCallWithFaults(const Scenario &scenario, const std::vector<Fault> &faults,
                              unsigned long failingAllocation, bool waitForLateAnswers = true) {
        sim.reset();
        scenario.seedStart(*this);
        kavelResetCaches();
        CallRun outcome{};
        outcome.before = sim.dump();
        CMPIArgs *in = scenario.arguments(*this);
        CMPIArgs *out = newArgs();
        CMPIObjectPath *path = servicePath();
        sim.clearLog();
        unsigned latestAnswer = 0;  // a held-up request lands at most this long after the call gave up on it
        for (const Fault &fault : faults) {
            sim.armFault(fault);
            if (fault.mode == FaultMode::Latency) latestAnswer = std::max(latestAnswer, fault.latencyMs);
        }
        resetStatus();
        long outstanding = wsiOutstandingAllocations();
        wsiFailAllocationAt(failingAllocation);
        outcome.result = invokeMethodImpl(mb(), nullptr, &status, path, scenario.method, in, out);
        outcome.allocations = wsiAllocationCount();
        wsiFailAllocationAt(0);
        outcome.leaked = wsiOutstandingAllocations() - outstanding;
        if (latestAnswer != 0 && waitForLateAnswers) std::this_thread::sleep_for(std::chrono::milliseconds(latestAnswer));
        sim.clearFaults();
        outcome.rc = status.rc;
        outcome.message = message();
        outcome.after = sim.dump();
        for (const auto &request : sim.requestLog()) outcome.requests.push_back(request.name);
        return outcome;
    }

    // The scenario's call once more on the storage system as it is (no reset, no faults).
    CallRun runNextCall(const Scenario &scenario, const State &before) {
        CallRun outcome{};
        outcome.before = before;
        CMPIArgs *in = scenario.arguments(*this);
        CMPIArgs *out = newArgs();
        resetStatus();
        outcome.result = invokeMethodImpl(mb(), nullptr, &status, servicePath(), scenario.method, in, out);
        outcome.rc = status.rc;
        outcome.message = message();
        outcome.after = sim.dump();
        return outcome;
    }

    static bool restored(const CallRun &call) {
        return normalized(withoutNewInitiators(call.after, call.before)) == normalized(call.before);
    }
    static bool sameAs(const State &a, const State &b) {
        return normalized(withStableGroupNames(a)) == normalized(withStableGroupNames(b));
    }

    // What every failing run must show, whatever failed.
    void expectSoundEnd(const Scenario &scenario, const CallRun &clean, const CallRun &failed, const std::string &what) {
        SCOPED_TRACE(std::string(scenario.name) + ", " + what);
        EXPECT_EQ(failed.leaked, 0);
        EXPECT_TRUE(failed.result.type == CMPI_uint32 || failed.result.type == CMPI_null);
        bool asClean = sameAs(failed.after, clean.after);
        bool asBefore = restored(failed);
        bool partial = scenario.allowedPartial && scenario.allowedPartial(failed.before, failed.after);
        EXPECT_TRUE(asClean || asBefore || partial) << "state left half-changed";
        bool succeeded = failed.result.type == CMPI_uint32 && failed.result.value.uint32 == 0;
        if (succeeded) {
            EXPECT_TRUE(asClean || partial) << "success reported, but the change is not complete";
        } else {
            EXPECT_NE(failed.rc, CMPI_RC_OK) << "failure without an error";
            EXPECT_FALSE(failed.message.empty()) << "an error without a text";
        }
        if (asBefore && !asClean) {
            EXPECT_FALSE(succeeded) << "nothing changed, yet success";
        }
    }
};

void seedLUNsOnly(RollbackTest &test) { test.seedLuns(3); }

void seedOneMemberView(RollbackTest &test) {
    test.seedLuns(3);
    test.seedView("hosts", {kHostA}, 1);
}

void seedFullView(RollbackTest &test) {
    test.seedLuns(3);
    test.seedView("hosts", {kHostA, kHostB, kHostC}, 3);
}

CMPIArgs *namingHosts(RollbackTest &test) {
    CMPIArgs *in = test.newArgs();
    test.setController(in, "ProtocolControllers", "hosts");
    return in;
}

const Scenario kScenarios[] = {
    {"create a view with three initiators and two LUNs", "ExposePaths", seedLUNsOnly,
     [](RollbackTest &test) {
         CMPIArgs *in = test.newArgs();
         test.setStrings(in, "InitiatorPortIDs", {kHostA, kHostB, kHostC});
         test.setStrings(in, "LUNames", {RollbackTest::uuid(0), RollbackTest::uuid(1)});
         return in;
     },
     nullptr},
    {"add LUNs to a view", "ExposePaths", seedOneMemberView,
     [](RollbackTest &test) {
         CMPIArgs *in = namingHosts(test);
         test.setStrings(in, "LUNames", {RollbackTest::uuid(1), RollbackTest::uuid(2)});
         return in;
     },
     nullptr},
    {"add LUNs to a view at the numbers asked for", "ExposePaths", seedOneMemberView,
     [](RollbackTest &test) {
         CMPIArgs *in = namingHosts(test);
         test.setStrings(in, "LUNames", {RollbackTest::uuid(1), RollbackTest::uuid(2)});
         test.setStrings(in, "DeviceNumbers", {"9", "4"});
         return in;
     },
     nullptr},
    {"add initiators to a view", "ExposePaths",
     [](RollbackTest &test) {
         seedOneMemberView(test);
         kavel::array::State known;
         known.initiators.push_back({kHostB, "iscsi", "linux"});
         test.seed(known);
     },
     [](RollbackTest &test) {
         CMPIArgs *in = namingHosts(test);
         test.setStrings(in, "InitiatorPortIDs", {kHostB, kHostC});  // kHostC is created implicitly
         return in;
     },
     nullptr},
    {"unmap LUNs", "HidePaths", seedFullView,
     [](RollbackTest &test) {
         CMPIArgs *in = namingHosts(test);
         // Not in id order: an undo that maps again under the lowest free ids would swap lun0 and lun1.
         test.setStrings(in, "LUNames", {RollbackTest::uuid(1), RollbackTest::uuid(0), RollbackTest::uuid(2)});
         return in;
     },
     nullptr},
    {"remove initiators including the last one", "HidePaths", seedFullView,
     [](RollbackTest &test) {
         CMPIArgs *in = namingHosts(test);
         test.setStrings(in, "InitiatorPortIDs", {kHostA, kHostB, kHostC});
         return in;
     },
     nullptr},
    {"delete a view with HidePaths", "HidePaths", seedFullView, namingHosts, nullptr},
    {"delete a view with DeleteProtocolController", "DeleteProtocolController", seedFullView,
     [](RollbackTest &test) {
         CMPIArgs *in = test.newArgs();
         kavel::broker::setArg(in, "ProtocolController", test.protocolControllerPath("hosts"));
         return in;
     },
     nullptr},
};

class RollbackSweep : public RollbackTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RollbackSweep, EveryRefusedRequestIsUndoneOrReported) {
    const Scenario &scenario = GetParam();
    const CallRun clean = runCall(scenario, {}, 0);
    ASSERT_EQ(clean.rc, CMPI_RC_OK) << clean.message;
    ASSERT_EQ(clean.result.value.uint32, 0u);
    ASSERT_FALSE(sameAs(clean.after, clean.before)) << "the clean run changes something";
    const unsigned requests = static_cast<unsigned>(clean.requests.size());
    ASSERT_GT(requests, 0u);

    for (unsigned k = 1; k <= requests; ++k) {
        const CallRun failed = runCall(scenario, {k}, 0);
        const std::string refused = clean.requests[k - 1];
        expectSoundEnd(scenario, clean, failed, "request " + std::to_string(k) + " (" + refused + ") refused");
        bool succeeded = failed.result.type == CMPI_uint32 && failed.result.value.uint32 == 0;
        // A refused change request is the client's error, word for word as the storage system gave it.
        bool change = isChangeRequest(refused);
        if (!succeeded) {
            EXPECT_FALSE(failed.message.empty()) << scenario.name << ", " << refused;
        }
        if (change && !succeeded) {
            EXPECT_NE(failed.message.find("injected fault " + std::to_string(k)), std::string::npos)
                << scenario.name << ", " << refused << ": " << failed.message;
            EXPECT_EQ(failed.result.value.uint32, 4u) << scenario.name << ", " << refused;
        }

        // The undo requests that follow get refused in turn: each refusal stops nothing and the
        // client still sees the first error.
        for (unsigned m = k + 1; m <= failed.requests.size(); ++m) {
            const CallRun twice = runCall(scenario, {k, m}, 0);
            const std::string what = "requests " + std::to_string(k) + " (" + refused + ") and " +
                                     std::to_string(m) + " (" + failed.requests[m - 1] + ") refused";
            SCOPED_TRACE(std::string(scenario.name) + ", " + what);
            EXPECT_EQ(twice.leaked, 0);
            if (succeeded) continue;  // the call went on after the first refusal; the second is another case
            // Whole lists are asked for side by side: of two refused at once, either may be the one reported.
            if (refused.ends_with("-list") && failed.requests[m - 1].ends_with("-list") && !isChangeRequest(refused))
                continue;
            // The cache chooses its reads by what it holds, so a run may take another way to request m.
            const Strings sameWay(failed.requests.begin(), failed.requests.begin() + m);
            if (twice.requests.size() < m || Strings(twice.requests.begin(), twice.requests.begin() + m) != sameWay)
                continue;
            // Reads that follow (a read-back of the refused change) may end early; every undo request is sent.
            EXPECT_EQ(changesOf(twice.requests), changesOf(failed.requests)) << "a refused undo request stopped the undo";
            EXPECT_EQ(twice.rc, failed.rc);
            EXPECT_EQ(twice.message, failed.message) << "the first error is kept";
            EXPECT_EQ(twice.result.value.uint32, failed.result.value.uint32);
        }
    }
}

TEST_P(RollbackSweep, EveryFailingAllocationIsSurvived) {
    const Scenario &scenario = GetParam();
    const CallRun clean = runCall(scenario, {}, 0);
    ASSERT_EQ(clean.rc, CMPI_RC_OK) << clean.message;
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 500u) << "the call never got through";
        const CallRun failed = runCall(scenario, {}, n);
        bool reached = failed.allocations >= n;
        if (!reached) {
            EXPECT_EQ(failed.rc, CMPI_RC_OK) << failed.message;
            EXPECT_EQ(failed.leaked, 0);
            break;
        }
        expectSoundEnd(scenario, clean, failed, "allocation " + std::to_string(n) + " failed");
    }
}

// Every way a storage request can go wrong, at every request of the call: refused, answered with a
// body that is not XML, answered HTTP 500, answered only after the client's time-out (the storage system
// carries it out all the same), cut off, or carried out with its connection closed before the answer.
// An error answer means the storage system is as before the call (the initiators the argument reading
// created aside); a success answer means it is as the clean run left it.
class FaultModeSweep : public RollbackTest, public ::testing::WithParamInterface<Scenario> {
  protected:
    static constexpr unsigned kTimeoutMs = 300;
    static constexpr unsigned kLateAnswerMs = 400;
    void SetUp() override {
        setenv("KAVEL_STORAGE_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
        RollbackTest::SetUp();
    }
    void TearDown() override {
        RollbackTest::TearDown();
        unsetenv("KAVEL_STORAGE_TIMEOUT_MS");
    }
};

TEST_P(FaultModeSweep, EveryKindOfStorageFaultEndsAsBeforeOrAsDocumented) {
    const Scenario &scenario = GetParam();
    const CallRun clean = runCall(scenario, {}, 0);
    ASSERT_EQ(clean.rc, CMPI_RC_OK) << clean.message;
    ASSERT_EQ(clean.result.value.uint32, 0u);
    struct Mode {
        const char *name;
        FaultMode mode;
        unsigned latencyMs;
    };
    const Mode modes[] = {
        {"refused", FaultMode::Fail, 0},         {"malformed answer", FaultMode::Malformed, 0},
        {"HTTP 500", FaultMode::Http500, 0},     {"answer after the time-out", FaultMode::Latency, kLateAnswerMs},
        {"connection closed", FaultMode::Close, 0},
        {"carried out, its answer lost", FaultMode::LostAnswer, 0},
    };
    for (unsigned k = 1; k <= clean.requests.size(); ++k) {
        for (const Mode &mode : modes) {
            const Fault fault{"*", k, mode.mode, 9500, "injected fault", mode.latencyMs};
            const CallRun run = runCallWithFaults(scenario, {fault}, 0);
            SCOPED_TRACE(std::string(scenario.name) + ": request " + std::to_string(k) + " (" +
                         clean.requests[k - 1] + ") " + mode.name);
            EXPECT_EQ(run.leaked, 0);
            const bool succeeded = run.rc == CMPI_RC_OK && run.result.type == CMPI_uint32 && run.result.value.uint32 == 0;
            if (succeeded) {
                EXPECT_TRUE(sameAs(run.after, clean.after)) << "success answered, but not the documented result";
            } else {
                EXPECT_NE(run.rc, CMPI_RC_OK) << "a failure without an error";
                EXPECT_FALSE(run.message.empty());
                EXPECT_TRUE(restored(run)) << "an error answered, but the storage system changed: " << run.message;
            }
        }
    }
}

// A change request held up in the storage system beyond the time-out (2, 4 and 6 times it) at every
// change of the call (a held-up look-up changes nothing; the sweep above holds each up once), and the same call made again by the next client while the held-up request has not landed
// yet. An error answer means the storage system is as before the call (the initiators the argument
// reading created aside) at the answer and after the held-up request has landed: it never lands later.
// The next call then leaves the clean run's result, or, answered an error itself, the state before.
TEST_P(FaultModeSweep, ARequestHeldUpPastTheTimeOutNeverLandsAfterAnErrorAnswer) {
    const Scenario &scenario = GetParam();
    const CallRun clean = runCall(scenario, {}, 0);
    ASSERT_EQ(clean.rc, CMPI_RC_OK) << clean.message;
    for (unsigned k = 1; k <= clean.requests.size(); ++k) {
        if (!isChangeRequest(clean.requests[k - 1])) continue;
        for (unsigned factor : {2u, 4u, 6u}) {
            SCOPED_TRACE(std::string(scenario.name) + ": request " + std::to_string(k) + " (" + clean.requests[k - 1] +
                         ") held up " + std::to_string(factor) + " times the time-out");
            const Fault fault{"*", k, FaultMode::Latency, 0, "", factor * kTimeoutMs};
            const auto heldUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(factor * kTimeoutMs);
            const CallRun first = runCallWithFaults(scenario, {fault}, 0, false);
            const bool failed = !(first.rc == CMPI_RC_OK && first.result.value.uint32 == 0);
            if (!failed) {
                EXPECT_TRUE(sameAs(first.after, clean.after)) << "success answered, but not the documented result";
                std::this_thread::sleep_until(heldUntil + std::chrono::milliseconds(200));
                continue;
            }
            EXPECT_TRUE(restored(first)) << "an error answered, but the storage system changed: " << first.message;
            const CallRun next = runNextCall(scenario, first.before);
            std::this_thread::sleep_until(heldUntil + std::chrono::milliseconds(200));
            const State landed = sim.dump();
            const bool nextSucceeded = next.rc == CMPI_RC_OK && next.result.value.uint32 == 0;
            if (nextSucceeded)
                EXPECT_TRUE(sameAs(landed, clean.after)) << "the held-up request changed the next call's result";
            else
                EXPECT_TRUE(normalized(withoutNewInitiators(landed, first.before)) == normalized(first.before))
                    << "the held-up request landed after two error answers: " << next.message;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultModeSweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(Calls, RollbackSweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
