// The KAVEL storage system simulator: the management API of docs/storage-api.md over HTTP(S), its
// state in SQLite, an admin interface for tests, and optionally real iSCSI targets on a running tgtd.
//
// In-process use (tests):
//     kavel::array::Simulator sim;          // fresh temporary database, random password
//     sim.start();                           // 127.0.0.1, ephemeral port
//     ... connect to sim.address(), sim.port(), sim.user(), sim.password() ...
//     sim.seedLun({"/vol/vol0/lun0", "uuid-0", 1 << 20});
//     sim.requestLog(); sim.dump(); sim.armFault({...});
// See array/README.md.
#ifndef KAVEL_ARRAY_SIMULATOR_H
#define KAVEL_ARRAY_SIMULATOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavel::array {

// Error numbers of the management API (docs/storage-api.md).
enum ErrorNumber : unsigned {
    kBadRequest = 9001,
    kUnknownRequest = 9002,
    kGroupNotFound = 9003,
    kGroupExists = 9004,
    kInitiatorNameInvalid = 9005,
    kInitiatorTypeDiffers = 9006,
    kNotAMember = 9007,
    kAlreadyAMember = 9008,
    kMissingParameter = 9010,
    kInitiatorNotFound = 9011,
    kInitiatorExists = 9012,
    kInitiatorInGroup = 9013,
    kLunNotMapped = 9016,
    kLunNotFound = 9017,
    kLunExists = 9018,
    kGroupNotEmpty = 9020,
    kLunAlreadyMapped = 9023,
    kLunIdInUse = 9039,
    kLunIdClash = 9041,
    kOsTypeConflict = 9051,
    kMaskingGroupNotFound = 9081,
    kMaskingGroupExists = 9082,
    kAlreadyInMaskingGroup = 9083,
    kNotInMaskingGroup = 9084,
    kMaskingGroupInView = 9085,
    kInOtherHostGroup = 9086,
    kNoPortOfViewType = 9087,
    kGroupInOtherViews = 9088,
    kPortNotFound = 9089,
    kNotAView = 9090,
    kTargetRefused = 9060,
    kSpaceShort = 9101,
    kThinDataBeyondSize = 9102,
    kLunInUse = 9103,
    kLunBusy = 9104,
    kTaskNotFound = 9105,
    kTaskState = 9106,
    kChangesNotKept = 9070,
    kRequestSettled = 9071,
    kRequestAlreadyDone = 9072,
    kAuthenticationFailed = 9401,
    kInternalError = 9500,
};

struct Lun {
    std::string path;
    std::string uuid;
    std::uint64_t size = 0;
    std::string backingFile;  // empty: none
    bool thin = false;        // thin: takes from its pools only the data it holds; thick: its whole size
    std::uint64_t used = 0;   // thin: the bytes of data it holds (at most its size)
    bool operator==(const Lun &) const = default;
};

struct Initiator {
    std::string name;
    std::string type;  // "fcp" or "iscsi"
    std::string osType;
    std::string elementName = {};  // a name for people, as initiator-create was given it (may be empty)
    bool operator==(const Initiator &) const = default;
};

struct InitiatorGroup {
    std::string name;
    std::string type;
    std::string osType;
    std::string elementName;
    std::vector<std::string> members;  // in the order they were added
    bool operator==(const InitiatorGroup &) const = default;
};

struct LunMap {
    std::string group;
    std::string path;
    unsigned lunId = 0;
    bool operator==(const LunMap &) const = default;
};

// A host group (initiators), a LUN group (LUN paths) or a port group (target port names): the parts a
// masking view is made of (docs/storage-api.md, "Masking groups and views").
struct MaskingGroup {
    std::string kind;  // "host", "lun" or "port"
    std::string name;
    std::string type;    // host groups: "fcp" or "iscsi"; empty for the others
    std::string osType;  // host groups
    std::string elementName;
    bool deleteOnEmpty = false;
    bool deleteWhenUnassociated = false;
    bool consistentLunIds = true;  // host groups
    std::vector<std::string> members;  // in the order they were added (a LUN group's order is its LUNs' sequence)
    bool operator==(const MaskingGroup &) const = default;
};

// A masking view: the initiator group that realises it and the three groups it joins.
struct View {
    std::string group;  // the initiator group
    std::string hostGroup;
    std::string portGroup;
    std::string lunGroup;
    bool operator==(const View &) const = default;
};

// The whole configuration. Lists are in creation order (maps by group, then LUN id).
struct State {
    std::vector<Lun> luns;
    std::vector<Initiator> initiators;
    std::vector<InitiatorGroup> groups;
    std::vector<LunMap> maps;
    std::vector<MaskingGroup> maskingGroups = {};  // every kind, in creation order
    std::vector<View> views = {};                   // in the order they were made
    bool operator==(const State &) const = default;
};

// One /api request as received, parameters in the order sent.
struct LoggedRequest {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
    // The value of a parameter, if the request carried it.
    std::optional<std::string> param(const std::string &paramName) const;
};

enum class FaultMode {
    Fail,       // answer failed with errorNumber and reason, change nothing
    Latency,    // wait latencyMs, then serve normally
    Close,      // close the connection without an answer
    Malformed,  // answer 200 with a body that is not well-formed XML
    Http500,    // answer HTTP 500 without XML
    LostAnswer, // carry the request out, then close the connection without an answer
};

// A one-shot fault for the nth /api request (counted from arming) whose name matches.
struct Fault {
    std::string request = "*";  // a request name, or "*" for any
    unsigned nth = 1;
    FaultMode mode = FaultMode::Fail;
    unsigned errorNumber = kInternalError;
    std::string reason = "injected fault";
    unsigned latencyMs = 0;
};

// Realising iSCSI groups on a running tgtd (see array/README.md).
struct TgtOptions {
    bool enabled = false;
    std::string tgtadm = "tgtadm";  // program, looked up on PATH when it has no slash
    std::string controlPort;        // tgtd's control port (-C); empty: tgtd's default instance
    std::string iqnPrefix = "iqn.2026-12.kavel";
    std::string portal;             // the address tgtd serves iSCSI on ("127.0.0.1:3260"); empty: Options::iscsiPortal
    // Not a setting: the portals tgtd serves on, read from it when the simulator starts (what port-list reports).
    std::vector<std::string> servedPortals;
};

// An Ethernet port of the storage system: its name and permanent (MAC) address.
struct EthernetPort {
    std::string name;
    std::string macAddress;  // six colon-separated pairs of lower-case hexadecimal digits
};

// Which lun-create and lun-resize requests are long, and how long they take (docs/storage-api.md, "Tasks").
struct TaskOptions {
    // A thick LUN made larger than this, or grown by more, has the blocks it gains zeroed before use.
    std::uint64_t zeroingThresholdBytes = std::uint64_t{64} << 30;
    std::uint64_t zeroingBytesPerSecond = std::uint64_t{1} << 30;
    // Above 0: every lun-create and every lun-resize that grows a LUN is a task taking at least this long, so
    // that tests reach the long road with small LUNs.
    unsigned slowMilliseconds = 0;
    // How long an ended task stays listed.
    unsigned keptSeconds = 300;
};

struct Options {
    std::string databasePath;  // empty: a fresh temporary database, removed when the simulator is destroyed
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 0;    // 0: an ephemeral port, see Simulator::port()
    std::string user = "admin";
    std::string password;      // empty: a random password for this instance, see Simulator::password()
    std::string certificateFile;  // PEM; with keyFile, serve HTTPS
    std::string keyFile;
    std::string systemName = "array1";
    std::string systemId = "sn0001";  // lower-case letters, digits, '-' and '.'
    std::string version = "1.0";
    // Each change synced to disk before it is answered. Without: still one atomic transaction per request,
    // also when the simulator is killed, but the newest changes may be lost on a power cut; benchmarks use
    // this to measure the object manager rather than the disk.
    bool durableCommits = true;
    // The request log keeps the newest this many /api requests (0: none), so a long run stays bounded.
    std::size_t requestLogCapacity = 100000;
    // Target ports and space that port-list and pool-list report (docs/storage-api.md).
    std::string iscsiPortal = "127.0.0.1:3260";
    // The Ethernet port of the simulated portal (outside tgt mode; there it is the interface holding the address).
    EthernetPort iscsiEthernetPort = {"e0a", "02:00:00:00:00:01"};
    std::vector<std::string> fcPorts = {"50:0a:09:81:00:00:00:01", "50:0a:09:82:00:00:00:01"};
    std::uint64_t aggregateBytes = std::uint64_t{16} << 40;
    unsigned aggregateDisks = 4;  // the disks the aggregate is made of (disk-list)
    std::uint64_t volumeBytes = std::uint64_t{1} << 40;
    // Volumes that pool-list reports while they hold no LUN (a volume holding one is reported anyway).
    std::vector<std::string> volumes = {"vol0"};
    // Where tgt mode keeps the sparse backing files of the LUNs lun-create makes; empty: "luns" beside the
    // database.
    std::string lunFolder;
    unsigned connectionLimit = 256;
    unsigned connectionTimeoutSeconds = 60;
    TgtOptions tgt;
    TaskOptions tasks = {};
};

// A refused admin call of the C++ API, with the error number the wire would carry.
class SimulatorError : public std::runtime_error {
public:
    SimulatorError(unsigned errorNumber, const std::string &reason)
        : std::runtime_error(reason), errorNumber_(errorNumber) {}
    unsigned errorNumber() const { return errorNumber_; }

private:
    unsigned errorNumber_;
};

class Simulator {
public:
    explicit Simulator(Options options = {});
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Opens the database (creating it), brings tgtd in step when enabled, and starts serving.
    // Throws std::runtime_error with the reason when it cannot.
    void start();
    // Stops serving; the database stays. Idempotent; the destructor calls it.
    void stop();
    bool running() const;

    std::uint16_t port() const;
    const std::string &address() const;
    bool tls() const;
    std::string baseUrl() const;  // "http://127.0.0.1:PORT" (https with TLS)
    const std::string &user() const;
    const std::string &password() const;
    const std::string &databasePath() const;
    const Options &options() const;

    // Admin functions, the same as the /admin requests. They work before start() too.
    void reset();
    void seedLun(const Lun &lun);          // throws SimulatorError 9018 when path or uuid exists
    void seed(const State &state);         // bulk: everything in one transaction, all or nothing
    State dump() const;
    std::vector<LoggedRequest> requestLog() const;
    void clearLog();
    void armFault(const Fault &fault);
    void clearFaults();
    // Every /api request waits this long before it is served (0: none), as a storage system with a fixed
    // latency would: benchmarks use it to measure where the object manager, not the storage system, limits.
    void setAnswerLatency(unsigned milliseconds);
    std::uint64_t generation() const;

    // The iSCSI target name under which the tgt mode realises a group (see targetIqn).
    std::string targetName(const std::string &group) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The target name of a group in tgt mode: prefix "." systemId ":" and the group name with every byte outside
// a-z, 0-9 and '-' written as '.' and two lower-case hex digits ("Linux Hosts_1" -> ".4cinux.20.48osts.5f1").
std::string targetIqn(const std::string &prefix, const std::string &systemId, const std::string &group);

// Parses the wire names of fault modes ("fail", "latency", "close", "malformed", "http500").
std::optional<FaultMode> parseFaultMode(const std::string &name);

}  // namespace kavel::array

#endif
