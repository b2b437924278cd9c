// The registry of the storage systems this process manages, read from a TOML file (docs/configuration.md).
// It holds passwords, so its file and every password file must be readable by their owner only, and no
// message made here ever carries a password or a line of the file that holds one.
#include "cmpi_status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/settings_file.h"

#include "common/ascii.h"
#include "support/storageapi/connection_values.h"
#include "support/provutil/intent_journal.h"

using namespace kavel::provutil;
using kavel::storageapi::ConnectionValues;

namespace {

constexpr const char *defaultRegistryPath = "/etc/kavel/storage-systems.toml";
constexpr const char *registryPathVariable = "KAVEL_STORAGE_SYSTEMS";
constexpr size_t maximumFileSize = 1 << 20;

struct StorageSystem {
    std::string name;
    ConnectionValues connection;
};

// A reason for refusing the file; thrown while reading it and caught at the top of a load.
struct RegistryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FileContent {
    std::string text;
    mode_t mode = 0;
};

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool readableByOthers(mode_t mode) { return (mode & (S_IRGRP | S_IROTH)) != 0; }

// Reasons name no file: callers say which file they read.
FileContent readWholeFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw RegistryError(std::string("cannot be opened: ") + std::strerror(errno));
    FileContent content;
    struct stat info {};
    std::string problem;
    if (fstat(fd, &info) != 0) {
        problem = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "is not a regular file";
    } else if (static_cast<size_t>(info.st_size) > maximumFileSize) {
        problem = "is larger than 1 MiB";
    } else {
        content.mode = info.st_mode;
        char buffer[4096];
        ssize_t count;
        while ((count = read(fd, buffer, sizeof buffer)) > 0 && content.text.size() <= maximumFileSize)
            content.text.append(buffer, static_cast<size_t>(count));
        if (count < 0) problem = std::string("cannot be read: ") + std::strerror(errno);
    }
    close(fd);
    if (!problem.empty()) throw RegistryError(problem);
    return content;
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string readPasswordFile(const std::string &path) {
    FileContent content;
    try {
        content = readWholeFile(path);
    } catch (const RegistryError &error) {
        throw RegistryError("password file " + path + " " + error.what());
    }
    if (readableByOthers(content.mode))
        throw RegistryError("password file " + path + " has mode " + modeText(content.mode) +
                            ", which lets group or others read it; it must be readable by its owner only "
                            "(chmod 600)");
    std::string &password = content.text;
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) throw RegistryError("password file " + path + " is empty");
    return password;
}

bool isLoopbackAddress(const std::string &address) {
    if (kavel::storageapi::equalIgnoringAsciiCase(address, "localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// Reads the settings of one [storage-system.<name>] table.
class SystemReader {
  public:
    SystemReader(const kavel::settings::SettingsFile &file, const std::string &name, const toml::table &table,
                 const std::string &registryDirectory)
        : file_(file), name_(name), table_(table), directory_(registryDirectory) {}

    StorageSystem read(bool &hasInlinePassword) {
        refuseUnknownKeys();
        StorageSystem system;
        system.name = name_;
        ConnectionValues &connection = system.connection;
        connection.address = requiredString("address");
        connection.port = port();
        connection.transport = optionalString("transport").value_or(KAVEL_TRANSPORT_HTTPS);
        if (connection.transport != KAVEL_TRANSPORT_HTTPS && connection.transport != KAVEL_TRANSPORT_HTTP)
            fail("transport must be \"https\" or \"http\", not \"" + connection.transport + "\"");
        if (connection.transport == KAVEL_TRANSPORT_HTTP && !isLoopbackAddress(connection.address))
            fail("transport \"http\" would send the password in the clear; it is allowed only to a loopback "
                 "address, not to \"" + connection.address + "\"");
        connection.user = requiredString("user");
        connection.password = password(hasInlinePassword);
        if (const toml::node *verify = table_.get("verify-certificate")) {
            if (!verify->is_boolean()) fail("verify-certificate must be true or false", verify);
            connection.verifyCertificate = verify->as_boolean()->get();
        }
        return system;
    }

  private:
    // Problems are told at the line of the storage system's table, or of the setting when given.
    [[noreturn]] void fail(const std::string &problem, const toml::node *setting = nullptr) const {
        throw RegistryError(file_.where(setting ? *setting : table_) + ": storage system \"" + name_ + "\": " + problem);
    }

    void refuseUnknownKeys() const {
        kavel::settings::Section(file_, table_, "storage-system \"" + name_ + "\"")
            .allowOnly({"address", "port", "transport", "user", "password", "password-file", "verify-certificate"});
    }

    std::optional<std::string> optionalString(const char *key) const {
        const toml::node *node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) fail(std::string(key) + " must be a string", node);
        return node->as_string()->get();
    }

    std::string requiredString(const char *key) const {
        std::optional<std::string> value = optionalString(key);
        if (!value || value->empty()) fail(std::string(key) + " is missing or empty");
        return *value;
    }

    unsigned port() const {
        const toml::node *node = table_.get("port");
        if (node == nullptr) fail("port is missing");
        if (!node->is_integer()) fail("port must be an integer", node);
        int64_t port = node->as_integer()->get();
        if (port < 1 || port > 65535) fail("port " + std::to_string(port) + " is not between 1 and 65535", node);
        return static_cast<unsigned>(port);
    }

    std::string password(bool &hasInlinePassword) const {
        const toml::node *inlinePassword = table_.get("password");
        std::optional<std::string> file = optionalString("password-file");
        if ((inlinePassword != nullptr) == file.has_value())
            fail("exactly one of password and password-file must be given");
        if (file) {
            if (file->empty()) fail("password-file is empty");
            std::string path = (*file)[0] == '/' ? *file : directory_ + "/" + *file;
            try {
                return readPasswordFile(path);
            } catch (const RegistryError &error) {
                fail(error.what());
            }
        }
        hasInlinePassword = true;
        if (!inlinePassword->is_string()) fail("password must be a string", inlinePassword);
        std::string value = inlinePassword->as_string()->get();
        if (value.empty()) fail("password is empty");
        return value;
    }

    const kavel::settings::SettingsFile &file_;
    const std::string &name_;
    const toml::table &table_;
    const std::string &directory_;
};

// Reasons begin with the file, and the line where there is one.
std::vector<StorageSystem> parseRegistry(const std::string &path) {
    FileContent content;
    try {
        content = readWholeFile(path);
    } catch (const RegistryError &error) {
        throw RegistryError(path + ": " + error.what());
    }
    kavel::settings::SettingsFile file = kavel::settings::SettingsFile::parse(content.text, path);
    const toml::table &document = file.root();
    for (auto &&[key, node] : document)
        if (key.str() != "storage-system")
            throw RegistryError(file.where(key.source()) + ": unknown top-level setting \"" + std::string(key.str()) +
                                "\" (storage systems are tables [storage-system.<name>])");
    std::vector<StorageSystem> systems;
    const toml::node *section = document.get("storage-system");
    if (section == nullptr) return systems;
    if (!section->is_table()) file.fail(*section, "storage-system must be a table of storage systems");
    bool hasInlinePassword = false;
    std::string directory = directoryOf(path);
    for (auto &&[key, node] : *section->as_table()) {
        std::string name(key.str());
        if (name.empty()) file.fail(node, "a storage system needs a non-empty name");
        if (!node.is_table()) file.fail(node, "storage system \"" + name + "\" must be a table of settings");
        systems.push_back(SystemReader(file, name, *node.as_table(), directory).read(hasInlinePassword));
    }
    if (hasInlinePassword && readableByOthers(content.mode))
        throw RegistryError(path + ": holds passwords but has mode " + modeText(content.mode) +
                            ", which lets group or others read it; it must be readable by its owner only "
                            "(chmod 600), or the passwords must move to password files");
    return systems;
}

struct Registry {
    std::mutex mutex;
    bool loaded = false;
    std::vector<StorageSystem> systems; // in name order
    std::string lazyLoadError;          // why the last lazy load failed
    // Every name handed out stays valid for the life of the process, also across reloads.
    std::set<std::string, std::less<>> handedOutNames;
};

Registry &registry() {
    static Registry instance;
    return instance;
}

std::string configuredPath() {
    const char *path = std::getenv(registryPathVariable);
    return path != nullptr && *path != '\0' ? path : defaultRegistryPath;
}

// Loads from path; on failure the registry keeps what it held and the reason is returned.
std::optional<std::string> loadLocked(Registry &state, const std::string &path) {
    try {
        state.systems = parseRegistry(path);
        state.loaded = true;
        state.lazyLoadError.clear();
        return std::nullopt;
    } catch (const std::exception &error) {
        return std::string("Storage-system registry ") + error.what();
    }
}

// Until a load has succeeded, every look-up tries the configured file again, so a fixed file is
// picked up without a restart.
void ensureLoadedLocked(Registry &state) {
    if (state.loaded) return;
    std::optional<std::string> error = loadLocked(state, configuredPath());
    if (error) state.lazyLoadError = *error;
}

std::optional<StorageSystem> findSystem(const char *name, std::string &loadError) {
    Registry &state = registry();
    std::lock_guard lock(state.mutex);
    ensureLoadedLocked(state);
    loadError = state.lazyLoadError;
    for (const StorageSystem &system : state.systems)
        if (system.name == name) return system;
    return std::nullopt;
}

} // namespace

namespace kavel::provutil {

std::optional<ConnectionValues> registeredConnection(const std::string &storageSystem) {
    std::string loadError;
    try {
        std::optional<StorageSystem> system = findSystem(storageSystem.c_str(), loadError);
        if (system) return system->connection;
    } catch (const std::bad_alloc &) {
    }
    return std::nullopt;
}

}  // namespace kavel::provutil

extern "C" {

int kavelRegistryLoad(const char *path, char **error) {
    if (error != nullptr) *error = nullptr;
    std::string file = path != nullptr ? path : configuredPath();
    Registry &state = registry();
    std::optional<std::string> failure;
    {
        std::lock_guard lock(state.mutex);
        failure = loadLocked(state, file);
    }
    if (!failure) return 0;
    if (error != nullptr) *error = wsistrdup(failure->c_str());
    return 1;
}

size_t kavelRegistryCount(void) {
    Registry &state = registry();
    std::lock_guard lock(state.mutex);
    ensureLoadedLocked(state);
    return state.systems.size();
}

const char *kavelRegistryNameAt(size_t index) {
    Registry &state = registry();
    std::lock_guard lock(state.mutex);
    ensureLoadedLocked(state);
    if (index >= state.systems.size()) return nullptr;
    return state.handedOutNames.insert(state.systems[index].name).first->c_str();
}

char *kavelRegistryProblem(void) {
    Registry &state = registry();
    std::lock_guard lock(state.mutex);
    ensureLoadedLocked(state);
    return state.lazyLoadError.empty() ? nullptr : wsistrdup(state.lazyLoadError.c_str());
}

KAVELFiler *getFilerByName(CMPIStatus *status, const CMPIBroker *broker, const CMPIContext *context,
                           const CMPIObjectPath *path, const char *filerName, int flags) {
    (void)context;
    (void)path;
    (void)flags;
    if (filerName == nullptr) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, "No storage system name to look up");
        return nullptr;
    }
    std::string loadError;
    std::optional<StorageSystem> system;
    try {
        system = findSystem(filerName, loadError);
    } catch (const std::bad_alloc &) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, "Insufficient memory to look up a storage system");
        return nullptr;
    }
    if (!system) {
        std::string message = "Storage system \"" + std::string(filerName) + "\" is not configured";
        if (!loadError.empty()) message += " (" + loadError + ")";
        raise(broker, status, CMPI_RC_ERR_NOT_FOUND, message);
        return nullptr;
    }
    // Reads never undo what unfinished calls left: that runs before a call that may change the storage
    // system (kavelJournalBeginCall), outside any read's time budget.
    const ConnectionValues &connection = system->connection;
    KAVELFiler *filer = newFiler(system->name.c_str(), connection.address.c_str(), connection.port,
                                 connection.transport.c_str(), connection.user.c_str(), connection.password.c_str(),
                                 connection.verifyCertificate ? 1 : 0);
    if (filer == nullptr)
        raise(broker, status, CMPI_RC_ERR_FAILED,
              "Could not make the filer record of storage system \"" + system->name + "\"");
    return filer;
}

} // extern "C"
