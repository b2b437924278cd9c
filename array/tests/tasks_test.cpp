// Long LUN requests carried on by tasks after their answer: which requests are long, what a task shows
// while it runs, how it ends (done, failed, cancelled) and what an end that is not done takes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api_client.h"
#include "simulator.h"

namespace kavel::array::testing {
namespace {

// Runs a simulator inside the test process and drives it through its request client, checking
// replies, task states, change-log records and the space left. Each test fills in Options, calls
// start(), then takes a task id from the "task" value of a lun-create or lun-resize reply and
// hands it to the helpers that poll or cancel that task. The tests run against real time, so the
// speeds and delays are chosen to leave a task running while it is being examined. A request that
// makes no task has no "task" value at all, which is how the short cases are told from the long
// ones.
constexpr std::uint64_t kMiB = 1 << 20;

// Thick LUNs above 4 MiB are zeroed at 8 MiB a second: a 16 MiB one takes two seconds.
Options zeroingOptions() {
    Options options;
    // The limit itself is still short: a 4 MiB thick LUN is made at once.
    options.tasks.zeroingThresholdBytes = 4 * kMiB;
    options.tasks.zeroingBytesPerSecond = 8 * kMiB;
    return options;
}

class TasksTest : public ::testing::Test {
protected:
    // Must come before the other helpers, as both pointers are null until then. Called a second
    // time it would build the new simulator while the old one still lives, so a restart resets
    // both pointers first.
    void start(Options options) {
        simulator = std::make_unique<Simulator>(options);
        simulator->start();
        client = std::make_unique<ApiClient>(*simulator);
    }

    Reply create(const std::string &path, std::uint64_t size, const char *provisioning = "thick") {
        return client->call("lun-create", {{"path", path}, {"size", std::to_string(size)}, {"provisioning", provisioning}});
    }
    Reply task(const std::string &id) { return client->call("task-list", {{"id", id}}); }
    // The task's state once it is no longer running (waiting at most ten seconds).
    std::string ended(const std::string &id) {
        for (int i = 0; i < 200; ++i) {
            Reply reply = task(id);
            // A refused or vanished task gives text that matches no state, so the caller's
            // comparison fails at once and prints the reply body instead of using up the wait.
            if (!reply.passed || reply.records.size() != 1) return "unreadable: " + reply.body;
            if (reply.field(0, "state") != "running") return reply.field(0, "state");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "still running";
    }
    std::uint64_t volumeFree() {
        Reply reply = client->call("pool-list");
        for (size_t i = 0; i < reply.records.size(); ++i)
            if (reply.field(i, "name") == "vol0") return std::stoull(reply.field(i, "free"));
        return 0;
    }
    // The newest change-log record.
    std::vector<std::pair<std::string, std::string>> lastChange() {
        // Counts back one generation from the current one, so it is meant for use after a change.
        // Only the last record is returned, so a check on a task's end has to come before the next
        // change.
        Reply reply = client->call("change-list", {{"since", std::to_string(simulator->generation() - 1)}});
        return reply.records.empty() ? std::vector<std::pair<std::string, std::string>>{} : reply.records.back().second;
    }

    // Declared before the client so that it is destroyed after it; the client is built on this
    // simulator.
    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<ApiClient> client;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Only a thick LUN above the threshold, or a thick LUN grown by more than it, is zeroed by a task; while the
// task runs its LUN is listed but neither given to hosts nor changed, and once done it is an ordinary LUN.
TEST_F(TasksTest, ThickLunsAboveTheThresholdAreZeroedByATaskBeforeUse) {
    start(zeroingOptions());
    // One LUN sits exactly on the threshold, the other is far above it but thin, so neither size
    // nor provisioning alone makes a task.
    for (auto [path, size, provisioning] : {std::tuple{"/vol/vol0/small", 4 * kMiB, "thick"},
                                            std::tuple{"/vol/vol0/sparse", 64 * kMiB, "thin"}}) {
        Reply done = create(path, size, provisioning);
        ASSERT_TRUE(done.passed) << done.body;
        EXPECT_EQ(done.values.count("task"), 0u) << path << " is made at once";
    }
    // Both groups exist beforehand, so the refusals below can only come from the busy LUN and not
    // from a missing group.
    ASSERT_TRUE(client->call("igroup-create", {{"initiator-group-name", "hosts"}, {"initiator-group-type", "iscsi"},
                                               {"os-type", "linux"}}).passed);
    ASSERT_TRUE(client->call("lungroup-create", {{"lun-group-name", "data"}}).passed);

    Reply made = create("/vol/vol0/big", 16 * kMiB);
    ASSERT_TRUE(made.passed) << made.body;
    const std::string id = made.values["task"];
    ASSERT_FALSE(id.empty()) << made.body;
    EXPECT_EQ(made.records[0].second.back(), (std::pair<std::string, std::string>{"task", id}));
    Reply running = task(id);
    ASSERT_EQ(running.records.size(), 1u) << running.body;
    EXPECT_EQ(running.field(0, "request"), "lun-create");
    EXPECT_EQ(running.field(0, "path"), "/vol/vol0/big");
    EXPECT_EQ(running.field(0, "uuid"), made.values["uuid"]);
    EXPECT_EQ(running.field(0, "state"), "running");
    // Progress depends on the time passed, so only the upper bound is fixed while the task runs.
    EXPECT_LT(std::stoul(running.field(0, "percent")), 100u);
    // zeroingOptions() leaves the keeping time alone, so this is the default.
    EXPECT_EQ(running.field(0, "kept-seconds"), "300");
    EXPECT_EQ(client->call("lun-list", {{"path", "/vol/vol0/big"}}).records.size(), 1u) << "listed while zeroed";
    const std::pair<const char *, Params> refused[] = {
        {"lun-map", {{"initiator-group", "hosts"}, {"path", "/vol/vol0/big"}}},
        {"lungroup-add", {{"lun-group-name", "data"}, {"path", "/vol/vol0/big"}}},
        {"lun-resize", {{"path", "/vol/vol0/big"}, {"size", std::to_string(32 * kMiB)}}},
        {"lun-destroy", {{"path", "/vol/vol0/big"}}},
    };
    // The reason has to name the task as well, so that a client learns which one to wait for or
    // cancel.
    for (const auto &[request, params] : refused) {
        Reply reply = client->call(request, params);
        EXPECT_EQ(reply.errorNumber, kLunBusy) << request << ": " << reply.body;
        EXPECT_NE(reply.reason.find("task " + id), std::string::npos) << reply.reason;
    }

    EXPECT_EQ(ended(id), "done");
    Reply done = task(id);
    EXPECT_EQ(done.field(0, "percent"), "100");
    // 16 MiB at 8 MiB a second is 2000 milliseconds; the check allows 100 less.
    EXPECT_GE(std::stoull(done.field(0, "elapsed")), 1900u);
    // The end of a task is a change with its own generation. A done task has nothing to take back,
    // so its record carries no step.
    EXPECT_EQ(lastChange(), (Fields{{"generation", std::to_string(simulator->generation())}, {"request", "task-end"},
                                    {"id", id}, {"state", "done"}}));
    EXPECT_TRUE(client->call("lun-map", {{"initiator-group", "hosts"}, {"path", "/vol/vol0/big"}}).passed);

    // Growth counts, not the new size: 4 to 8 MiB adds 4, which is not above the threshold, while
    // 8 to 16 MiB below adds 8, which is.
    Reply grownLittle = client->call("lun-resize", {{"path", "/vol/vol0/small"}, {"size", std::to_string(8 * kMiB)}});
    EXPECT_TRUE(grownLittle.passed && grownLittle.values.count("task") == 0) << grownLittle.body;
    Reply grownMuch = client->call("lun-resize", {{"path", "/vol/vol0/small"}, {"size", std::to_string(16 * kMiB)}});
    ASSERT_TRUE(grownMuch.passed) << grownMuch.body;
    ASSERT_EQ(grownMuch.values.count("task"), 1u) << "8 MiB more are zeroed";
    EXPECT_EQ(task(grownMuch.values["task"]).field(0, "request"), "lun-resize");
}

// A task that does not end done takes its request back in one change, whose record lists the steps a
// follower applies: a made LUN goes (with its space), a grown one gets its old size back.
TEST_F(TasksTest, FailedAndCancelledTasksTakeTheirRequestBack) {
    Options options;
    // Every new LUN now gets a task lasting 600 milliseconds, whatever its size or provisioning.
    options.tasks.slowMilliseconds = 600;
    start(options);
    const std::uint64_t spaceBefore = volumeFree();

    // Armed before the request, yet lun-create itself still passes: the fault strikes the task,
    // whose errno and reason repeat the number and text given here. The later tasks are not hit by
    // it.
    simulator->armFault({"task", 1, FaultMode::Fail, 9500, "disk failed while zeroing"});
    Reply failing = create("/vol/vol0/failing", 8 * kMiB);
    ASSERT_TRUE(failing.passed) << failing.body;
    EXPECT_EQ(ended(failing.values["task"]), "failed");
    Reply failed = task(failing.values["task"]);
    EXPECT_EQ(failed.field(0, "errno"), "9500");
    EXPECT_EQ(failed.field(0, "reason"), "disk failed while zeroing");
    // A failed task keeps the progress it had reached.
    EXPECT_EQ(failed.field(0, "percent"), "50");
    EXPECT_EQ(lastChange(), (Fields{{"generation", std::to_string(simulator->generation())}, {"request", "task-end"},
                                    {"id", failing.values["task"]}, {"state", "failed"}, {"step", "lun-destroy"},
                                    {"path", "/vol/vol0/failing"}, {"uuid", failing.values["uuid"]}}));
    EXPECT_TRUE(simulator->dump().luns.empty());
    EXPECT_EQ(volumeFree(), spaceBefore);

    Reply cancelled = create("/vol/vol0/cancelled", 8 * kMiB);
    ASSERT_TRUE(cancelled.passed) << cancelled.body;
    Reply cancel = client->call("task-cancel", {{"id", cancelled.values["task"]}});
    ASSERT_TRUE(cancel.passed) << cancel.body;
    // The reply to a cancel carries the change record itself, under the request name task-cancel
    // where a failure is logged as task-end. The undo step is the same in both.
    EXPECT_EQ(cancel.records[0].second, (Fields{{"generation", std::to_string(cancel.generation)}, {"request", "task-cancel"},
                                                {"id", cancelled.values["task"]}, {"state", "cancelled"},
                                                {"step", "lun-destroy"}, {"path", "/vol/vol0/cancelled"},
                                                {"uuid", cancelled.values["uuid"]}}));
    EXPECT_EQ(task(cancelled.values["task"]).field(0, "state"), "cancelled");
    EXPECT_TRUE(simulator->dump().luns.empty());

    Reply thin = create("/vol/vol0/thin", 8 * kMiB, "thin");
    ASSERT_EQ(ended(thin.values["task"]), "done") << "the slow setting makes every LUN long";
    Reply grow = client->call("lun-resize", {{"path", "/vol/vol0/thin"}, {"size", std::to_string(24 * kMiB)}});
    ASSERT_TRUE(grow.passed && grow.values.count("task") == 1) << grow.body;
    // A shrink is short work, but it is refused all the same while the growth runs.
    Reply shrink = client->call("lun-resize", {{"path", "/vol/vol0/thin"}, {"size", std::to_string(4 * kMiB)}});
    EXPECT_EQ(shrink.errorNumber, kLunBusy) << shrink.body;
    ASSERT_TRUE(client->call("task-cancel", {{"id", grow.values["task"]}}).passed);
    // The two earlier LUNs were taken back, so the thin one is the only entry: 8 MiB, grown to 24,
    // is 8 again.
    EXPECT_EQ(simulator->dump().luns.at(0).size, 8 * kMiB);
    EXPECT_EQ(lastChange(), (Fields{{"generation", std::to_string(simulator->generation())}, {"request", "task-cancel"},
                                    {"id", grow.values["task"]}, {"state", "cancelled"}, {"step", "lun-resize"},
                                    {"path", "/vol/vol0/thin"}, {"uuid", thin.values["uuid"]},
                                    {"size", std::to_string(8 * kMiB)}, {"used", "0"}}));
    Reply shrunk = client->call("lun-resize", {{"path", "/vol/vol0/thin"}, {"size", std::to_string(4 * kMiB)}});
    EXPECT_TRUE(shrunk.passed && shrunk.values.count("task") == 0) << "a shrink zeroes nothing: " << shrunk.body;
}

// Cancelling or deleting a task is refused in the wrong state, an unknown task is named as such, and a
// deleted or long-ended task is no longer listed.
TEST_F(TasksTest, TasksAreCancelledWhileRunningAndDeletedOnceEnded) {
    Options options;
    // A minute is far longer than the test, so a task here ends only by being cancelled.
    options.tasks.slowMilliseconds = 60000;
    // The second counts from a task's end, so the checks on the cancelled task have to follow its
    // cancel closely.
    options.tasks.keptSeconds = 1;
    start(options);
    const std::string running = create("/vol/vol0/running", 8 * kMiB).values["task"];
    const std::string other = create("/vol/vol0/other", 8 * kMiB).values["task"];
    ASSERT_TRUE(client->call("task-cancel", {{"id", other}}).passed);
    // A number no task has is not found, while an id that is no number is a bad request.
    const std::tuple<const char *, std::string, unsigned> refused[] = {
        {"task-delete", running, kTaskState}, {"task-cancel", other, kTaskState}, {"task-cancel", "999", kTaskNotFound},
        {"task-delete", "999", kTaskNotFound}, {"task-list", "999", kTaskNotFound}, {"task-cancel", "one", kBadRequest},
    };
    for (const auto &[request, id, errorNumber] : refused)
        EXPECT_EQ(client->call(request, {{"id", id}}).errorNumber, errorNumber) << request << " " << id;
    // The refused calls changed nothing: the running and the cancelled task are both still listed.
    EXPECT_EQ(client->call("task-list").records.size(), 2u);
    ASSERT_TRUE(client->call("task-delete", {{"id", other}}).passed);
    Reply listed = client->call("task-list");
    ASSERT_EQ(listed.records.size(), 1u);
    EXPECT_EQ(listed.field(0, "id"), running);

    ASSERT_TRUE(client->call("task-cancel", {{"id", running}}).passed);
    // Waits up to five seconds for a task that is kept for one.
    for (int i = 0; i < 100 && !client->call("task-list").records.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(client->call("task-list").records.empty()) << "kept one second after it ended";
}

// A task outlives the simulator: started again on the same database, it finds the task and ends it.
TEST_F(TasksTest, ATaskCarriesOnAfterARestart) {
    // The process id keeps test runs going on at the same time out of each other's database.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("kavel-tasks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Options options;
    options.databasePath = (folder / "state.db").string();
    // Has to outlast the restart, or the task would no longer be running at the first check after
    // it.
    options.tasks.slowMilliseconds = 1500;
    start(options);
    Reply made = create("/vol/vol0/lun", 8 * kMiB);
    ASSERT_TRUE(made.passed) << made.body;
    // The client goes before the simulator it uses, and the old simulator is gone before a new one
    // opens the same database.
    client.reset();
    simulator.reset();
    start(options);
    EXPECT_EQ(task(made.values["task"]).field(0, "state"), "running");
    EXPECT_EQ(ended(made.values["task"]), "done");
    // Both are released before the folder is removed, so the database is no longer in use.
    client.reset();
    simulator.reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kavel::array::testing
