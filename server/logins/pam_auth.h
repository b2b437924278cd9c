// Checking a user's password through PAM, beside the users file: the service's stack decides (for
// example pam_unix against the system's accounts, or a directory service). Off unless configured.
#pragma once

#include <string>
#include <string_view>

namespace kavel::cimom {

class PamAuthenticator {
public:
    // service names the PAM stack (/etc/pam.d/<service>); configDirectory, when not empty, is read
    // instead of /etc/pam.d (a stack of one's own, e.g. in tests).
    PamAuthenticator(std::string service, std::string configDirectory);

    // Runs the service's auth and account steps for the user with this password. The password goes to
    // PAM only through the conversation, never into a message.
    bool verify(std::string_view user, std::string_view password) const;

    const std::string &service() const { return service_; }

private:
    std::string service_;
    std::string configDirectory_;
};

}  // namespace kavel::cimom
