#include "product.h"

#include "cimxml_client.h"

#include <signal.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace kavel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto startLimit = 30s;
constexpr auto wbemcliLimit = 60s;

std::string registryFile(const kavel::array::Simulator &array) {
    return std::string("[storage-system.") + storageSystemName + "]\naddress = \"" + array.address() +
           "\"\nport = " + std::to_string(array.port()) + "\ntransport = \"http\"\nuser = \"" + array.user() +
           "\"\npassword = \"" + array.password() + "\"\n";
}

// The project's own provider registration, so the product serves every registered provider and profile.
std::string registrationFile() { return readFile(std::string(KAVEL_SCHEMA_DIR) + "/providers.toml"); }

// The port the server reports once it listens: "listening on http://127.0.0.1:PORT", in what the log
// gained after offset (a restarted server appends to the log of the one before).
std::uint16_t waitForListeningPort(const std::string &log, size_t offset, BackgroundProcess &server) {
    const std::string listening = "listening on http://127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (std::chrono::steady_clock::now() < deadline && server.running()) {
        std::string text = readFile(log);
        size_t found = text.find(listening, offset);
        size_t digits = found == std::string::npos ? 0 : found + listening.size();
        size_t end = text.find_first_not_of("0123456789", digits);
        if (found != std::string::npos && end != std::string::npos && end > digits)
            return static_cast<std::uint16_t>(std::stoul(text.substr(digits, end - digits)));
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("kavel-cimserver did not start; its log:\n" + readFile(log));
}

} // namespace

std::string randomPassword(size_t length) {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string password;
    for (size_t index = 0; index < length; ++index) password += alphabet[pick(source)];
    return password;
}

std::unique_ptr<kavel::array::Simulator> Product::startOwnArray(const ProductOptions &options) {
    kavel::array::Options arrayOptions;
    arrayOptions.systemName = storageSystemName;
    arrayOptions.tgt = options.tgt;
    arrayOptions.tasks = options.tasks;
    if (!options.iscsiPortal.empty()) arrayOptions.iscsiPortal = options.iscsiPortal;
    arrayOptions.durableCommits = options.durableStorage;
    if (!options.storageStateBase.empty()) {
        storageStateFolder_ = std::make_unique<ScratchFolder>(options.storageStateBase);
        arrayOptions.databasePath = storageStateFolder_->file("state.db");
    }
    auto array = std::make_unique<kavel::array::Simulator>(arrayOptions);
    for (const kavel::array::Lun &lun : options.luns) array->seedLun(lun);
    array->start();
    return array;
}

Product::Product(ProductOptions options) : password_(randomPassword()) {
    if (!options.sharedStorage) ownArray_ = startOwnArray(options);
    array_ = options.sharedStorage ? options.sharedStorage : ownArray_.get();
    writeFile(folder_.file("storage-systems.toml"), registryFile(*array_));
    writeFile(folder_.file("providers.toml"), registrationFile(), 0644);
    CommandResult passwd = runCommand({KAVEL_CIMSERVER_PROGRAM, "passwd", "--users", folder_.file("users"),
                                       "--user", user_},
                                      startLimit, {}, password_ + "\n");
    if (passwd.exitCode != 0) throw std::runtime_error("kavel-cimserver passwd failed: " + passwd.err);
    logLevel_ = options.logLevel;
    serverSettings_ = options.serverSettings;
    startServer();
    indirection_ = writeIndirection("wbemcli.ind", user_, password_);
}

Product::~Product() {
    server_.stop();
    if (ownArray_) ownArray_->stop();
}

void Product::startServer() {
    std::string log = folder_.file("cimserver.log");
    const size_t logSizeBefore = readFile(log).size();
    std::vector<std::string> argv{KAVEL_CIMSERVER_PROGRAM, "--listen", "127.0.0.1", "--port", "0", "--users",
                                  folder_.file("users"), "--schema", KAVEL_SCHEMA_DIR, "--providers",
                                  folder_.file("providers.toml"), "--provider-dir", KAVEL_PROVIDER_DIR,
                                  "--log-level", logLevel_};
    if (!serverSettings_.empty()) {
        writeFile(folder_.file("cimserver.toml"), serverSettings_, 0644);
        argv.insert(argv.end(), {"--config", folder_.file("cimserver.toml")});
    }
    server_.start(argv, log,
                  {"KAVEL_STORAGE_SYSTEMS=" + folder_.file("storage-systems.toml"),
                   "KAVEL_STATE_DIRECTORY=" + folder_.file("state")});
    cimPort_ = waitForListeningPort(log, logSizeBefore, server_);
}

int Product::stopServer() { return server_.stop(std::chrono::seconds(30)); }

void Product::killAndRestartServer() {
    ::kill(server_.pid(), SIGKILL);
    server_.stop(std::chrono::seconds(1));
    startServer();
    indirection_ = writeIndirection("wbemcli.ind", user_, password_);
}

std::string Product::cimUrl() const { return "http://127.0.0.1:" + std::to_string(cimPort_) + "/cimom"; }

std::string Product::registryPath() const { return folder_.file("storage-systems.toml"); }

std::string Product::serverLog() const { return readFile(folder_.file("cimserver.log")); }

std::string Product::writeIndirection(const std::string &name, const std::string &user, const std::string &password) {
    std::string file = folder_.file(name);
    writeFile(file, "kavel: http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(cimPort_) + "\n");
    return file;
}

CommandResult Product::wbemcli(const std::string &operation, const std::string &objectPath,
                               const std::vector<std::string> &more, const std::vector<std::string> &options) {
    std::vector<std::string> argv{"wbemcli", operation};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("kavel/" + objectPath);
    argv.insert(argv.end(), more.begin(), more.end());
    return runCommand(argv, wbemcliLimit, {"WBEMCLI_IND=" + indirection_});
}

CommandResult Product::wbemcliAs(const std::string &user, const std::string &password, const std::string &operation,
                                 const std::string &objectPath) {
    std::string file = writeIndirection("other.ind", user, password);
    return runCommand({"wbemcli", operation, "kavel/" + objectPath}, wbemcliLimit, {"WBEMCLI_IND=" + file});
}

std::string Product::serviceObjectPath() {
    return std::string(kavelNamespace) + ":KAVEL_ControllerConfigurationService.Name=\"" + systemName +
           "\",SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" + systemName +
           "\",CreationClassName=\"KAVEL_ControllerConfigurationService\"";
}

std::string Product::serviceInstanceNameXml() {
    return instanceNameXml("KAVEL_ControllerConfigurationService",
                           {{"Name", systemName},
                            {"SystemCreationClassName", "KAVEL_StorageSystem"},
                            {"SystemName", systemName},
                            {"CreationClassName", "KAVEL_ControllerConfigurationService"}});
}

std::string Product::storageSystemObjectPath() {
    return std::string(kavelNamespace) + ":KAVEL_StorageSystem.CreationClassName=\"KAVEL_StorageSystem\",Name=\"" +
           systemName + "\"";
}

std::string Product::configurationServiceObjectPath() {
    return std::string(kavelNamespace) + ":KAVEL_StorageConfigurationService.Name=\"" + systemName +
           "\",SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" + systemName +
           "\",CreationClassName=\"KAVEL_StorageConfigurationService\"";
}

std::string Product::poolObjectPath(const std::string &pool) {
    return std::string(kavelNamespace) + ":KAVEL_StoragePool.InstanceID=\"" + systemName + ":POOL:" + pool + "\"";
}

std::string Product::volumeObjectPath(const std::string &uuid) {
    return std::string(kavelNamespace) +
           ":KAVEL_StorageVolume.SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" + systemName +
           "\",CreationClassName=\"KAVEL_StorageVolume\",DeviceID=\"" + uuid + "\"";
}

} // namespace kavel::e2e
