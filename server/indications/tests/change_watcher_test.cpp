// The change watcher against a real storage system simulator and the real storage providers, loaded by an
// object manager in this process: changes another client makes directly on the storage system, and the
// storage system going away and coming back, each give the indications a subscriber expects, with the
// instances GetInstance answers; nothing is asked or produced while nobody subscribes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "server/main/cim_server.h"
#include "provutil.h"
#include "server/indications/change_watcher.h"
#include "server/cimxml/cimxml.h"
#include "simulator.h"

namespace {

using kavel::cimom::Instance;
using namespace kavel::indications;

// The server is configured with this namespace, the object names are built in it, and the outlet
// expects it with every indication, so the three have to agree.
constexpr const char *kNamespace = "root/kavel";
constexpr const char *kHost = "iqn.1994-05.com.example:host1";
// SetUp seeds this LUN before any watcher has polled, so its creation is never among the
// indications. Tests map and unmap it without having to create a volume first.
const kavel::array::Lun kLun0{"/vol/vol0/lun0", "uuid-0", 1 << 20, ""};

// The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname reads
// the choice back. The number is needed ahead of the simulator's start because it goes into the
// simulator's options.
uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    // The socket address holds the port in network byte order, while the options take a plain
    // number.
    return ntohs(address.sin_port);
}

// A missing property and a null one both read "NULL", so a check for one cannot tell it from the
// other. Array values are joined with commas: items 2 and 5 give "2,5", and a property that is not
// null but has no items gives an empty text.
std::string valueOf(const Instance &instance, const char *name) {
    const kavel::cimom::Property *property = instance.findProperty(name);
    if (!property || property->value.isNull) return "NULL";
    std::string text;
    for (const std::string &item : property->value.items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// The instance an embedded-object property holds, read back from its CIM-XML text.
std::optional<Instance> embedded(const Instance &indication, const char *name) {
    const kavel::cimom::Property *property = indication.findProperty(name);
    // All the ways of having no instance end in nullopt: no such property, a null value, no items,
    // or text that is not XML. The test on items has to come before front(), which must not be
    // called on an empty vector.
    if (!property || property->value.isNull || property->value.items.empty()) return std::nullopt;
    pugi::xml_document document;
    if (!document.load_string(property->value.items.front().c_str())) return std::nullopt;
    return kavel::cimom::parseInstance(document.child("INSTANCE"));
}

// Most tests call poll() themselves, so each turn happens at a known moment on the test's own
// thread. Indications go through outlet() into published_, and told() takes them out and leaves
// them in last_ for closer checks.
class ChangeWatcherTest : public ::testing::Test {
protected:
    // Each part needs the ones before it: the registry file takes its address and port from the
    // simulator, array1 is looked up by its registry name, and the watcher is built from the
    // names, link and reader made just above it.
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // registry file.
        folder_ = std::filesystem::temp_directory_path() / ("change-watcher-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        kavel::array::Options options;
        options.port = freeLoopbackPort();
        options.durableCommits = false;
        array_ = std::make_unique<kavel::array::Simulator>(options);
        array_->seedLun(kLun0);
        array_->start();
        loadRegistry({{"array1", array_.get()}});

        kavel::cimom::ServerConfig config;
        config.httpPort = 0;
        config.allowUnauthenticated = true;
        config.schemaDirectory = KAVEL_SCHEMA_DIR;
        config.providerDirectory = KAVEL_PROVIDER_LIB_DIR;
        config.namespaces = {kNamespace, "interop"};
        config.hostName = "testhost";
        server_ = std::make_unique<kavel::cimom::CimServer>(config);
        reader_ = std::make_unique<ProviderInstanceReader>(server_->broker(), server_->repository());
        link_ = registryStorageLink(server_->broker(), "array1");
        std::optional<std::string> systemName = cimSystemName(server_->broker(), "array1");
        // The name is dereferenced on the next line. A fatal failure in SetUp also keeps the test
        // body from running without a watcher.
        ASSERT_TRUE(systemName);
        names_ = std::make_unique<StorageObjectNames>(kNamespace, *systemName);
        watcher_ = newWatcher(std::chrono::milliseconds(1000));
    }

    // The registry of the storage systems, each by its name.
    void loadRegistry(const std::vector<std::pair<std::string, kavel::array::Simulator *>> &systems) {
        // The file is written anew on each call, so the systems passed are the whole registry: a
        // call with array2 alone takes array1 out of it.
        const std::filesystem::path registry = folder_ / "storage-systems.toml";
        std::ofstream file(registry);
        for (const auto &[name, array] : systems)
            file << "[storage-system." << name << "]\naddress = \"" << array->address() << "\"\nport = " << array->port()
                 << "\ntransport = \"http\"\nuser = \"" << array->user() << "\"\npassword = \"" << array->password()
                 << "\"\n";
        // Closing flushes the stream. The loader opens the file by its path and could otherwise
        // find only part of it.
        file.close();
        // The file holds the password, so it is narrowed to reading and writing by its owner
        // before it is loaded.
        std::filesystem::permissions(registry, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        char *error = nullptr;
        ASSERT_EQ(kavelRegistryLoad(registry.c_str(), &error), 0) << (error ? error : "");
    }

    // The first function answers whether anyone subscribes, the second receives each indication.
    // Both capture the fixture, so no watcher using them may outlive it.
    IndicationOutlet outlet() {
        return {[this] { return subscribed_.load(); }, [this](const std::string &nameSpace, Instance indication) {
                    EXPECT_EQ(nameSpace, kNamespace);
                    // A watcher that was started publishes from its own thread while the test
                    // thread may be counting or taking what has arrived.
                    std::lock_guard lock(publishedMutex_);
                    published_.push_back(std::move(indication));
                }};
    }

    // The host name is the one in the server's configuration, and the tests look for it in
    // SourceInstanceHost and in the model paths.
    static WatchSettings watchSettings(std::chrono::milliseconds pollInterval) {
        WatchSettings settings;
        settings.hostName = "testhost";
        settings.pollInterval = pollInterval;
        return settings;
    }

    std::unique_ptr<ChangeWatcher> newWatcher(std::chrono::milliseconds pollInterval) {
        return std::make_unique<ChangeWatcher>(*names_, *link_, *reader_, outlet(), watchSettings(pollInterval));
    }

    // Counts without taking anything, unlike told(), so a test can wait for a number of
    // indications and then still read them all.
    size_t publishedCount() {
        std::lock_guard lock(publishedMutex_);
        return published_.size();
    }

    void TearDown() override {
        // The watcher goes before the server and the simulator it works against, and the folder
        // goes last, when nothing that was set up from its registry file is left running.
        watcher_.reset();
        server_.reset();
        array_.reset();
        std::filesystem::remove_all(folder_);
    }

    // What the last polls told, one "<indication> <class of SourceInstance>" each, and forgets it.
    std::vector<std::string> told() {
        std::lock_guard lock(publishedMutex_);
        std::vector<std::string> lines;
        for (const Instance &indication : published_) {
            std::optional<Instance> source = embedded(indication, "SourceInstance");
            // An alert carries no SourceInstance and so gives its class name alone,
            // "CIM_AlertIndication".
            lines.push_back(indication.className + (source ? " " + source->className : ""));
        }
        // The indications stay readable in last_ until the next call of told(), which replaces
        // them. Only the test thread touches last_, so it is read without the lock.
        last_ = std::move(published_);
        // A vector that was moved from is left in an unspecified state; clearing it makes sure the
        // next poll starts from an empty list.
        published_.clear();
        return lines;
    }

    kavel::array::testing::Reply call(const std::string &request, const kavel::array::testing::Params &params) {
        return callOn(*array_, request, params);
    }

    static kavel::array::testing::Reply callOn(kavel::array::Simulator &array, const std::string &request,
                                               const kavel::array::testing::Params &params) {
        // The request goes straight to the simulator through a client of its own, not through the
        // provider library, so to the watcher it is a change made by somebody else.
        kavel::array::testing::ApiClient other(array);
        kavel::array::testing::Reply reply = other.call(request, params);
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void. The text shows the request and the answer when the storage system refuses.
        EXPECT_TRUE(reply.passed) << request << ": " << reply.body;
        return reply;
    }

    std::filesystem::path folder_;
    std::unique_ptr<kavel::array::Simulator> array_;
    std::unique_ptr<kavel::cimom::CimServer> server_;
    std::unique_ptr<ProviderInstanceReader> reader_;
    std::unique_ptr<StorageLink> link_;
    std::unique_ptr<StorageObjectNames> names_;
    std::unique_ptr<ChangeWatcher> watcher_;
    // Atomic, because the test thread sets it while a watcher's thread may be asking through the
    // outlet.
    std::atomic<bool> subscribed_ = true;
    std::mutex publishedMutex_;
    std::vector<Instance> published_;
    std::vector<Instance> last_;  // what told() read last
};

TEST_F(ChangeWatcherTest, ChangesOfAnotherClientOnTheStorageSystemAreToldWithTheirInstances) {
    watcher_->poll();  // where the log stands now: nothing before it is told
    ASSERT_EQ(told(), std::vector<std::string>{});

    // The steps build on one another: the view g1 of the first is used until the last destroys it,
    // and lun1 is created, grown and destroyed in three. They cannot be reordered or run singly.
    struct Step {
        const char *what;
        std::vector<std::pair<std::string, kavel::array::testing::Params>> requests;
        std::vector<std::string> expected;
        std::function<void(const std::vector<Instance> &)> check;
    } steps[] = {
        {"a view is created",
         {{"igroup-create", {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}}},
         {"CIM_InstCreation KAVEL_SCSIProtocolController"},
         [](const std::vector<Instance> &told) {
             // Indexing told and dereferencing the embedded instance rely on the loop below, which
             // compares the list of indications, source classes included, before it calls the
             // check.
             std::optional<Instance> view = embedded(told[0], "SourceInstance");
             EXPECT_EQ(valueOf(*view, "ElementName"), "g1");
             EXPECT_EQ(valueOf(*view, "DeviceID"), "KAVEL_PC:g1");
             EXPECT_NE(valueOf(told[0], "IndicationIdentifier"), "NULL");
             // A CIM datetime always has 25 characters: 14 digits of date and time, a point, 6
             // digits of microseconds, a sign and 3 digits of UTC offset.
             EXPECT_EQ(valueOf(told[0], "IndicationTime").size(), 25u);
             EXPECT_EQ(valueOf(told[0], "SourceInstanceHost"), "testhost");
             EXPECT_EQ(valueOf(told[0], "SourceInstanceModelPath"),
                       "//testhost/root/kavel:KAVEL_SCSIProtocolController.SystemCreationClassName=\"KAVEL_"
                       "StorageSystem\",SystemName=\"KAVEL:array1\",CreationClassName=\"KAVEL_"
                       "SCSIProtocolController\",DeviceID=\"KAVEL_PC:g1\"");
         }},
        {"an initiator is created and added to it",
         {{"initiator-create", {{"name", kHost}, {"type", "iscsi"}, {"os-type", "linux"}}},
          {"igroup-add", {{"initiator-group-name", "g1"}, {"initiator", kHost}}}},
         {"CIM_InstCreation KAVEL_StorageHardwareID", "CIM_InstModification KAVEL_SCSIProtocolController"},
         [](const std::vector<Instance> &told) {
             EXPECT_EQ(valueOf(*embedded(told[0], "SourceInstance"), "StorageID"), kHost);
             // A modification carries both states; the earlier one must be of the same view, here
             // the one the first step created.
             std::optional<Instance> previous = embedded(told[1], "PreviousInstance");
             ASSERT_TRUE(previous);
             EXPECT_EQ(valueOf(*previous, "DeviceID"), "KAVEL_PC:g1");
         }},
        {"a LUN is mapped to it",
         {{"lun-map", {{"initiator-group", "g1"}, {"path", kLun0.path}, {"lun-id", "7"}}}},
         {"CIM_InstCreation KAVEL_ProtocolControllerForUnit"},
         [](const std::vector<Instance> &told) {
             // The number is the lun-id given with the mapping. The next step looks for it again
             // once the mapping is gone.
             EXPECT_EQ(valueOf(*embedded(told[0], "SourceInstance"), "DeviceNumber"), "7");
         }},
        {"the LUN is unmapped",
         {{"lun-unmap", {{"initiator-group", "g1"}, {"path", kLun0.path}}}},
         {"CIM_InstDeletion KAVEL_ProtocolControllerForUnit"},
         [](const std::vector<Instance> &told) {
             // The unit as it was last seen, not only its keys.
             EXPECT_EQ(valueOf(*embedded(told[0], "SourceInstance"), "DeviceNumber"), "7");
         }},
        {"the initiator is taken out of the view and destroyed",
         {{"igroup-remove", {{"initiator-group-name", "g1"}, {"initiator", kHost}}},
          {"initiator-destroy", {{"name", kHost}}}},
         {"CIM_InstModification KAVEL_SCSIProtocolController", "CIM_InstDeletion KAVEL_StorageHardwareID"},
         [](const std::vector<Instance> &told) {
             // The initiator no longer exists when the watcher polls, so its StorageID cannot come
             // from reading it then.
             EXPECT_EQ(valueOf(*embedded(told[1], "SourceInstance"), "StorageID"), kHost);
         }},
        {"a volume is created",
         {{"lun-create", {{"path", "/vol/vol0/lun1"}, {"size", "2097152"}}}},
         {"CIM_InstCreation KAVEL_StorageVolume", "CIM_InstModification KAVEL_StoragePool",
          "CIM_InstModification KAVEL_StoragePool"},
         [](const std::vector<Instance> &told) {
             // One volume request touches three objects: the volume itself, told first, and two
             // storage pools whose space it changes. Growing and destroying the volume follow the
             // same pattern.
             EXPECT_EQ(valueOf(*embedded(told[0], "SourceInstance"), "ElementName"), "/vol/vol0/lun1");
         }},
        {"the volume grows",
         {{"lun-resize", {{"path", "/vol/vol0/lun1"}, {"size", "4194304"}}}},
         {"CIM_InstModification KAVEL_StorageVolume", "CIM_InstModification KAVEL_StoragePool",
          "CIM_InstModification KAVEL_StoragePool"},
         [](const std::vector<Instance> &told) {
             std::optional<Instance> now = embedded(told[0], "SourceInstance");
             std::optional<Instance> before = embedded(told[0], "PreviousInstance");
             ASSERT_TRUE(before);
             // The size goes from 2097152 to 4194304 bytes. Comparing the two block counts with
             // each other keeps the check independent of the block size; with blocks of 512 bytes
             // they would be 4096 and 8192.
             EXPECT_EQ(std::stoull(valueOf(*now, "NumberOfBlocks")), 2 * std::stoull(valueOf(*before, "NumberOfBlocks")));
             std::optional<Instance> pool = embedded(told[1], "PreviousInstance");
             ASSERT_TRUE(pool);
             // The pool's remaining space has to differ between the two instances. Equal values
             // would mean that the earlier state had been read only after the change.
             EXPECT_NE(valueOf(*pool, "RemainingManagedSpace"),
                       valueOf(*embedded(told[1], "SourceInstance"), "RemainingManagedSpace"));
         }},
        {"the volume is destroyed",
         {{"lun-destroy", {{"path", "/vol/vol0/lun1"}}}},
         {"CIM_InstDeletion KAVEL_StorageVolume", "CIM_InstModification KAVEL_StoragePool",
          "CIM_InstModification KAVEL_StoragePool"},
         [](const std::vector<Instance> &told) {
             EXPECT_EQ(valueOf(*embedded(told[0], "SourceInstance"), "ElementName"), "/vol/vol0/lun1");
         }},
        {"a masking group is created",
         {{"hostgroup-create", {{"host-group-name", "hosts1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}}},
         {"CIM_InstCreation KAVEL_InitiatorMaskingGroup"},
         [](const std::vector<Instance> &told) {
             EXPECT_EQ(valueOf(*embedded(told[0], "SourceInstance"), "InstanceID"), "KAVEL:array1:IMG:hosts1");
         }},
        {"the view, with a LUN mapped, is destroyed",
         {{"lun-map", {{"initiator-group", "g1"}, {"path", kLun0.path}}},
          {"igroup-destroy", {{"initiator-group-name", "g1"}, {"force", "true"}}}},
         {"CIM_InstCreation KAVEL_ProtocolControllerForUnit", "CIM_InstDeletion KAVEL_ProtocolControllerForUnit",
          "CIM_InstDeletion KAVEL_SCSIProtocolController"},
         [](const std::vector<Instance> &told) {
             // Both requests are over before the poll, so the mapping has come and gone by then.
             // It is still told as a creation and a deletion, each in its place in the log, which
             // puts the view itself third.
             EXPECT_EQ(valueOf(*embedded(told[2], "SourceInstance"), "ElementName"), "g1");
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // All requests of a step are made before the one poll, so the expected list is what a
        // single turn tells for them together.
        for (const auto &[request, params] : step.requests) call(request, params);
        watcher_->poll();
        // Fatal on purpose: the check indexes into this list, and the later steps need the state
        // this one leaves.
        ASSERT_EQ(told(), step.expected);
        step.check(last_);
    }
}

TEST_F(ChangeWatcherTest, NothingIsAskedOrToldWhileNobodySubscribes) {
    // Set before the first poll, so the watcher has not yet noted any place in the change log when
    // the view is created.
    subscribed_ = false;
    array_->clearLog();
    call("igroup-create", {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    for (int turn = 0; turn < 3; ++turn) watcher_->poll();
    EXPECT_EQ(told(), std::vector<std::string>{});
    // The log was cleared just before the view was created, so a single request from any of the
    // three polls would make the count 2.
    ASSERT_EQ(array_->requestLog().size(), 1u);  // the other client's own request alone

    // A subscriber is told of changes from when it came, not of what happened before.
    subscribed_ = true;
    // The first poll with a subscriber only finds where the log stands. The creation of g1 lies
    // before that place and is not told; its destruction below lies after it and is.
    watcher_->poll();
    EXPECT_EQ(told(), std::vector<std::string>{});
    call("igroup-destroy", {{"initiator-group-name", "g1"}});
    watcher_->poll();
    EXPECT_EQ(told(), std::vector<std::string>{"CIM_InstDeletion KAVEL_SCSIProtocolController"});
}

// A change this process makes on the storage system (a provider's request) wakes the watcher: it is told at
// once, not after the rest of a long poll interval; another client's waits for the next turn.
TEST_F(ChangeWatcherTest, AChangeThisProcessMakesIsToldWithoutWaitingForTheNextTurn) {
    // The waits in this test last about five seconds at most, so with ten minutes between turns a
    // second turn cannot come from the interval running out.
    watcher_ = newWatcher(std::chrono::minutes(10));
    watcher_->poll();  // where the log stands
    // Cleared after the poll made by hand, so that a change-list found from here on was asked by
    // the watcher's thread.
    array_->clearLog();
    watcher_->start();
    auto asked = [&](const char *request) {
        for (const kavel::array::LoggedRequest &logged : array_->requestLog())
            if (logged.name == request) return true;
        return false;
    };
    // The thread's first turn; the next is ten minutes away.
    for (int turn = 0; turn < 500 && !asked("change-list"); ++turn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The thread's first turn has to be under way before anything is changed. Otherwise that turn
    // could pick up both views, and the test would pass without any wake-up.
    ASSERT_TRUE(asked("change-list"));

    call("igroup-create", {{"initiator-group-name", "theirs"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    // This request goes through the provider library in this process, which is what wakes the
    // watcher. The view "theirs", made just before through the other client, does not.
    KAVELServer *server = createServerInfo(array_->address().c_str(), array_->port(), "http", array_->user().c_str(),
                                           array_->password().c_str(), 1);
    KAVELElement *request = createElement("igroup-create");
    ASSERT_TRUE(addStringElement(request, "initiator-group-name", "ours"));
    ASSERT_TRUE(addStringElement(request, "initiator-group-type", "iscsi"));
    ASSERT_TRUE(addStringElement(request, "os-type", "linux"));
    KAVELElement *response = invokeServerElement(server, request);
    EXPECT_EQ(getResultErrorNum(response), 0);
    // Request, response and server description are separate allocations, each released here by its
    // own call.
    freeElement(response);
    freeElement(request);
    destroyServerInfo(server);

    // Waits up to 500 times 10 ms, about five seconds, and ends early once both indications are
    // there.
    for (int turn = 0; turn < 500 && publishedCount() < 2; ++turn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stopped before the results are read, so nothing more is added while told() and last_ are
    // compared.
    watcher_->stop();
    // Both, as the log has them, at the turn our own change brought about.
    EXPECT_EQ(told(), (std::vector<std::string>{"CIM_InstCreation KAVEL_SCSIProtocolController",
                                                "CIM_InstCreation KAVEL_SCSIProtocolController"}));
    ASSERT_EQ(last_.size(), 2u);
    // The log's order decides: "theirs" was created first and is told first, although it was
    // "ours" that brought the turn about.
    EXPECT_EQ(valueOf(*embedded(last_[0], "SourceInstance"), "DeviceID"), "KAVEL_PC:theirs");
    EXPECT_EQ(valueOf(*embedded(last_[1], "SourceInstance"), "DeviceID"), "KAVEL_PC:ours");
}

TEST_F(ChangeWatcherTest, AStorageSystemThatStopsAnsweringAndComesBackIsToldWithAnAlert) {
    // This poll sees the storage system answering, which gives the next one a state to differ from
    // and a PreviousInstance to show.
    watcher_->poll();
    array_->stop();
    watcher_->poll();
    ASSERT_EQ(told(), (std::vector<std::string>{"CIM_InstModification KAVEL_StorageSystem", "CIM_AlertIndication"}));
    EXPECT_EQ(valueOf(*embedded(last_[0], "SourceInstance"), "OperationalStatus"), "13");  // Lost Communication
    ASSERT_TRUE(embedded(last_[0], "PreviousInstance"));
    EXPECT_EQ(valueOf(*embedded(last_[0], "PreviousInstance"), "OperationalStatus"), "2");
    EXPECT_EQ(valueOf(last_[1], "PerceivedSeverity"), "5");
    EXPECT_EQ(valueOf(last_[1], "ProbableCause"), "5");
    EXPECT_EQ(valueOf(last_[1], "AlertingElementFormat"), "2");
    EXPECT_EQ(valueOf(last_[1], "AlertingManagedElement"),
              "//testhost/root/kavel:KAVEL_StorageSystem.CreationClassName=\"KAVEL_StorageSystem\",Name=\"KAVEL:"
              "array1\"");

    watcher_->poll();  // still down: told once
    EXPECT_EQ(told(), std::vector<std::string>{});

    array_->start();
    // Made while the watcher has not yet noticed the return. The one poll that follows tells the
    // recovery first and then this creation, so the place in the log is kept across the outage.
    call("igroup-create", {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    watcher_->poll();
    ASSERT_EQ(told(), (std::vector<std::string>{"CIM_InstModification KAVEL_StorageSystem", "CIM_AlertIndication",
                                                "CIM_InstCreation KAVEL_SCSIProtocolController"}));
    // The two states are those of the outage, exchanged: 13 was the new status then and is the
    // previous one now. The alert's severity and cause differ from the first alert's as well.
    EXPECT_EQ(valueOf(*embedded(last_[0], "SourceInstance"), "OperationalStatus"), "2");
    EXPECT_EQ(valueOf(*embedded(last_[0], "PreviousInstance"), "OperationalStatus"), "13");
    EXPECT_EQ(valueOf(last_[1], "PerceivedSeverity"), "2");
    EXPECT_EQ(valueOf(last_[1], "ProbableCause"), "59");
}

// The watchers follow the registry: a storage system added after the first subscription is watched, and
// one removed is asked nothing more.
TEST_F(ChangeWatcherTest, AStorageSystemAddedToTheRegistryIsWatchedAndARemovedOneNoLonger) {
    kavel::array::Options options;
    options.port = freeLoopbackPort();
    options.durableCommits = false;
    // Declared ahead of the watchers below, so it is destroyed after them and is still there for
    // as long as they may ask it something.
    kavel::array::Simulator second(options);
    second.start();
    auto asked = [](kavel::array::Simulator &array, const char *request) {
        for (const kavel::array::LoggedRequest &logged : array.requestLog())
            if (logged.name == request) return true;
        return false;
    };
    // Tries for about five seconds, 500 turns of 10 ms, and asks once more at the end, so the
    // answer reflects the state at return and not that of the last turn.
    auto eventually = [](const std::function<bool()> &done) {
        for (int turn = 0; turn < 500 && !done(); ++turn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // The fixture's own watcher_ is neither polled nor started in this test, so whatever reaches
    // the shared outlet comes from these watchers.
    ChangeWatchers watchers(server_->broker(), server_->repository(), kNamespace, outlet(),
                            watchSettings(std::chrono::milliseconds(50)));
    watchers.start();
    ASSERT_TRUE(eventually([&] { return asked(*array_, "change-list"); }));

    loadRegistry({{"array1", array_.get()}, {"array2", &second}});
    // The view on the second system may only be created once that system's log has been asked for;
    // a change made before its watcher knows where the log stands would not be told.
    ASSERT_TRUE(eventually([&] { return asked(second, "change-list"); })) << "the added system is watched";
    call("igroup-create", {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    EXPECT_TRUE(callOn(second, "igroup-create",
                       {{"initiator-group-name", "g2"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}})
                    .passed);
    ASSERT_TRUE(eventually([&] { return publishedCount() >= 2; }));
    EXPECT_EQ(told(), (std::vector<std::string>{"CIM_InstCreation KAVEL_SCSIProtocolController",
                                                "CIM_InstCreation KAVEL_SCSIProtocolController"}));
    std::vector<std::string> systems;
    for (const Instance &indication : last_) systems.push_back(valueOf(*embedded(indication, "SourceInstance"), "SystemName"));
    // Nothing orders the indications of two storage systems against each other, so the names are
    // sorted before the comparison. The class lines above are equal and need no sorting.
    std::sort(systems.begin(), systems.end());
    EXPECT_EQ(systems, (std::vector<std::string>{*cimSystemName(server_->broker(), "array1"),
                                                 *cimSystemName(server_->broker(), "array2")}));

    loadRegistry({{"array2", &second}});
    // 300 ms are six poll intervals of 50 ms, time for the watchers to notice the new registry and
    // for a request under way to finish before the logs are cleared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    array_->clearLog();
    second.clearLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(array_->requestLog().empty()) << "the removed system is asked nothing";
    // Shows that the silence of the first system comes from its removal and not from the watchers
    // having stopped altogether.
    EXPECT_TRUE(asked(second, "change-list")) << "the one kept still is";
    watchers.stop();
}

}  // namespace
