#include "server/logins/users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "server/logins/pam_auth.h"

namespace kavel::cimom {

namespace {

bool validUserName(std::string_view user) {
    if (user.empty() || user.size() > 256) return false;
    for (char c : user)
        if (c == ':' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Compares without an early exit, so the time taken says nothing about where the texts differ.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string cryptWith(std::string_view password, const char *setting) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    std::string secret(password);
    const char *hashed = crypt_r(secret.c_str(), setting, data.get());
    std::string result = hashed && hashed[0] != '*' ? hashed : "";
    explicit_bzero(secret.data(), secret.size());
    explicit_bzero(data.get(), sizeof(crypt_data));
    return result;
}

std::vector<std::string> readLines(const std::filesystem::path &file) {
    std::ifstream in(file);
    if (!in) throw UsersError("cannot read users file " + file.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The status of a regular file no one but its owner can read or write; throws UsersError otherwise.
struct stat ownerOnlyStatus(const std::filesystem::path &file, const char *what) {
    struct stat status{};
    if (stat(file.c_str(), &status) != 0)
        throw UsersError(std::string(what) + " " + file.string() + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) throw UsersError(std::string(what) + " " + file.string() + " is not a regular file");
    if (status.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw UsersError(std::string(what) + " " + file.string() + " has mode " + mode +
                         ": it holds secrets and must be readable by its owner only (chmod 600)");
    }
    return status;
}

// Writes the lines as the new users file, whole or not at all: a file of its own beside it (never one
// that was there), with the given owner and mode, then renamed over it.
void replaceUsersFile(const std::filesystem::path &file, const std::vector<std::string> &lines, uid_t owner,
                      gid_t group, mode_t mode) {
    std::string temporary = file.string() + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throw UsersError("cannot write a new users file in " + std::filesystem::absolute(file).parent_path().string() +
                         ": " + std::strerror(errno));
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    // Only root gives the file away (to its owner of before); anyone else keeps it.
    bool written = fchmod(fd, mode) == 0 && (geteuid() != 0 || fchown(fd, owner, group) == 0) &&
                   write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int error = written ? 0 : errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), file.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        throw UsersError("cannot write users file " + file.string() + ": " + std::strerror(error));
    }
}

}  // namespace

void checkOwnerOnly(const std::filesystem::path &file, const char *what) {
    if (ownerOnlyStatus(file, what).st_uid != geteuid())
        throw UsersError(std::string(what) + " " + file.string() + " belongs to another user");
}

UserStore::UserStore() = default;
UserStore::~UserStore() = default;
UserStore::UserStore(UserStore &&) noexcept = default;
UserStore &UserStore::operator=(UserStore &&) noexcept = default;

void UserStore::usePam(std::string service, std::string configDirectory) {
    pam_ = std::make_unique<PamAuthenticator>(std::move(service), std::move(configDirectory));
}

UserStore UserStore::load(const std::filesystem::path &file) {
    checkOwnerOnly(file, "users file");
    UserStore store;
    int number = 0;
    for (const auto &line : readLines(file)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        auto colon = line.find(':');
        std::string user = line.substr(0, colon);
        std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
        bool knownScheme = hash.rfind("$y$", 0) == 0 || hash.rfind("$6$", 0) == 0;
        if (!validUserName(user) || !knownScheme)
            throw UsersError("users file " + file.string() + " line " + std::to_string(number) +
                             ": expected name:hash with a $y$ or $6$ hash");
        store.hashes_[user] = hash;
    }
    return store;
}

bool UserStore::verify(std::string_view user, std::string_view password) const {
    auto found = hashes_.find(user);
    if (found == hashes_.end() && pam_) return pam_->verify(user, password);
    if (found == hashes_.end()) {
        // Spend the time a known user would cost, so that names cannot be probed by timing.
        static const std::string decoy = hashPassword("decoy");
        cryptWith(password, decoy.c_str());
        return false;
    }
    std::string hashed = cryptWith(password, found->second.c_str());
    return !hashed.empty() && sameText(hashed, found->second);
}

std::string hashPassword(std::string_view password, const char *prefix) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting))
        throw UsersError(std::string("cannot make a salt for ") + prefix + ": " + std::strerror(errno));
    std::string hashed = cryptWith(password, setting);
    if (hashed.empty()) throw UsersError("cannot hash the password");
    return hashed;
}

void setUserPassword(const std::filesystem::path &file, std::string_view user, std::string_view password) {
    if (!validUserName(user)) throw UsersError("a user name must be 1 to 256 characters without ':' or control characters");
    if (password.empty()) throw UsersError("the password is empty");
    std::vector<std::string> lines;
    // A new file is its maker's; an existing one keeps its owner and mode. Root may change the file of the
    // user a server runs as (the installed one is the service user's); anyone else only a file of their own.
    uid_t owner = geteuid();
    gid_t group = getegid();
    mode_t mode = 0600;
    if (std::filesystem::exists(file)) {
        const struct stat status = ownerOnlyStatus(file, "users file");
        if (status.st_uid != geteuid() && geteuid() != 0)
            throw UsersError("users file " + file.string() + " belongs to another user: set its passwords as that user or as root");
        owner = status.st_uid;
        group = status.st_gid;
        mode = status.st_mode & 0700;
        lines = readLines(file);
    }
    std::string entry = std::string(user) + ":" + hashPassword(password);
    bool replaced = false;
    for (auto &line : lines)
        if (line.compare(0, user.size() + 1, std::string(user) + ":") == 0) {
            line = entry;
            replaced = true;
        }
    if (!replaced) lines.push_back(entry);
    replaceUsersFile(file, lines, owner, group, mode);
}

}  // namespace kavel::cimom
