// The whole product on loopback for end-to-end tests and benchmarks: the storage system simulator
// (in-process, real HTTP and SQLite) and the object manager (the real kavel-cimserver program) with the
// provider, the schema, a users file with a hashed password and a storage-system registry.
#ifndef KAVEL_E2E_PRODUCT_H
#define KAVEL_E2E_PRODUCT_H

#include "process.h"
#include "simulator.h"

#include <memory>
#include <string>
#include <vector>

namespace kavel::e2e {

constexpr const char *kavelNamespace = "root/kavel";
constexpr const char *storageSystemName = "array1";     // the registry name of the one storage system
constexpr const char *systemName = "KAVEL:array1";      // its CIM system name

struct ProductOptions {
    std::vector<kavel::array::Lun> luns;  // seeded before the servers start
    kavel::array::TgtOptions tgt;         // iSCSI targets on a running tgtd
    kavel::array::TaskOptions tasks;      // which volume requests the storage system carries on as tasks
    std::string iscsiPortal;              // the simulated iSCSI portal ("host:port"); empty: the simulator's default
    std::string logLevel = "debug";       // of the object manager
    bool durableStorage = true;           // the simulator syncs each change to disk (see Options::durableCommits)
    std::string storageStateBase;         // where the simulator's database goes; empty: beside the rest
    std::string serverSettings;           // more of its configuration file (TOML), e.g. "[server]\nthreads = 16\n"
    // Another product's storage system, which this one's object manager then manages too (as a second
    // object manager would); the options above that shape a simulator of its own are not used then.
    kavel::array::Simulator *sharedStorage = nullptr;
};

class Product {
public:
    explicit Product(ProductOptions options = {});
    ~Product();
    Product(const Product &) = delete;
    Product &operator=(const Product &) = delete;

    kavel::array::Simulator &array() { return *array_; }
    std::uint16_t cimPort() const { return cimPort_; }
    pid_t serverPid() const { return server_.pid(); }
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    std::string cimUrl() const;    // http://127.0.0.1:PORT/cimom, without credentials
    std::string serverLog() const;
    // The storage-system registry the object manager reads at its first look-up.
    std::string registryPath() const;
    // Stops the object manager and returns its exit status (0 for a clean stop; a sanitizer build
    // reports leaks and errors found at exit through it).
    int stopServer();
    // Kills the object manager with SIGKILL, as a crash would, and starts it again on a new port.
    void killAndRestartServer();

    // wbemcli with the credentials in an indirection file, so no password is on a command line.
    // objectPath is what follows "<host>/", e.g. "root/kavel:KAVEL_StorageSystem".
    CommandResult wbemcli(const std::string &operation, const std::string &objectPath,
                          const std::vector<std::string> &more = {}, const std::vector<std::string> &options = {});
    // The same with other credentials.
    CommandResult wbemcliAs(const std::string &user, const std::string &password, const std::string &operation,
                            const std::string &objectPath);

    // Object paths in wbemcli's form.
    static std::string serviceObjectPath();
    static std::string storageSystemObjectPath();
    // The storage configuration service, a storage pool and a storage volume of the storage system.
    static std::string configurationServiceObjectPath();
    static std::string poolObjectPath(const std::string &pool);
    static std::string volumeObjectPath(const std::string &uuid);
    // The service's INSTANCENAME element, for requests written by hand.
    static std::string serviceInstanceNameXml();

private:
    std::string writeIndirection(const std::string &name, const std::string &user, const std::string &password);
    void startServer();
    std::unique_ptr<kavel::array::Simulator> startOwnArray(const ProductOptions &options);

    ScratchFolder folder_;
    std::unique_ptr<ScratchFolder> storageStateFolder_;
    std::unique_ptr<kavel::array::Simulator> ownArray_;
    kavel::array::Simulator *array_ = nullptr;  // ownArray_, or another product's
    BackgroundProcess server_;
    std::uint16_t cimPort_ = 0;
    std::string logLevel_;
    std::string serverSettings_;
    std::string user_ = "operator";
    std::string password_;
    std::string indirection_;
};

// A random password of letters and digits.
std::string randomPassword(size_t length = 20);

} // namespace kavel::e2e

#endif
