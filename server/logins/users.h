// The object manager's users: a file of "name:hash" lines, the hashes made by crypt (yescrypt "$y$" or
// SHA-512 "$6$"). The file holds secrets, so only its owner may read or write it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavel::cimom {

class UsersError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UsersError unless the file is a regular file that no one but its owner can read or write.
void checkOwnerOnly(const std::filesystem::path &file, const char *what);

class PamAuthenticator;

// The users the server accepts: those of the users file, and, when PAM is used, those the PAM service
// accepts. A user of the file is checked against the file only.
class UserStore {
public:
    UserStore();
    ~UserStore();
    UserStore(UserStore &&) noexcept;
    UserStore &operator=(UserStore &&) noexcept;

    // Reads the users file; throws UsersError when it is missing, open to others or malformed.
    static UserStore load(const std::filesystem::path &file);
    // Passes users the file does not name to the PAM service.
    void usePam(std::string service, std::string configDirectory);

    bool verify(std::string_view user, std::string_view password) const;
    size_t size() const { return hashes_.size(); }
    bool usesPam() const { return pam_ != nullptr; }

private:
    std::map<std::string, std::string, std::less<>> hashes_;
    std::unique_ptr<PamAuthenticator> pam_;
};

// A new hash of the password with a fresh salt ("$y$" by default, "$6$" on request).
std::string hashPassword(std::string_view password, const char *prefix = "$y$");

// Sets the user's password in the users file, creating it (mode 0600) when it does not exist; the
// file is replaced whole, so a reader never sees half of it.
void setUserPassword(const std::filesystem::path &file, std::string_view user, std::string_view password);

}  // namespace kavel::cimom
