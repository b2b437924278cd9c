/*
 * Runs one PAM transaction per check: start, authenticate, account check, end. PAM calls back into
 * converse for the answers, reading them from a Credentials object on the stack of verify, which
 * therefore has to outlive the handle. Each step runs only if the one before it succeeded, and the
 * last result decides.
 */
#include "server/logins/pam_auth.h"

#include <security/pam_appl.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>

#include "common/logging.h"

namespace kavel::cimom {

namespace {

struct Credentials {
    std::string user;
    std::string password;
};

// Answers every hidden prompt with the password and every visible one with the user name; shows nothing.
int converse(int count, const pam_message **messages, pam_response **responses, void *data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const auto &credentials = *static_cast<const Credentials *>(data);
    // Zeroed, so messages that get no answer keep a null resp and the cleanup below can tell them
    // apart.
    auto *answers = static_cast<pam_response *>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char *text = nullptr;
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) text = credentials.password.c_str();
        else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) text = credentials.user.c_str();
        if (text == nullptr) continue;  // information and error texts need no answer
        // PAM takes over the array and its strings and releases them with free, so each answer is
        // its own heap copy.
        answers[i].resp = strdup(text);
        if (answers[i].resp == nullptr) {
            // On failure PAM receives nothing, so the copies made so far are wiped and freed here.
            for (int j = 0; j < i; ++j) {
                if (answers[j].resp) explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                std::free(answers[j].resp);
            }
            std::free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

}  // namespace

PamAuthenticator::PamAuthenticator(std::string service, std::string configDirectory)
    : service_(std::move(service)), configDirectory_(std::move(configDirectory)) {}

bool PamAuthenticator::verify(std::string_view user, std::string_view password) const {
    // PAM takes C strings: a password "abc" followed by a NUL and more text would be checked as
    // just "abc".
    if (user.empty() || password.empty() || user.find('\0') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos)
        return false;
    Credentials credentials{std::string(user), std::string(password)};
    pam_conv conversation{&converse, &credentials};
    pam_handle_t *handle = nullptr;
    const char *directory = configDirectory_.empty() ? nullptr : configDirectory_.c_str();
    int result = pam_start_confdir(service_.c_str(), credentials.user.c_str(), &conversation, directory, &handle);
    if (result == PAM_SUCCESS) result = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // A correct password is not enough: the account step can still turn down an expired account,
    // for example.
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // A wrong password or unknown user is an ordinary outcome and is not logged here; other
    // failures may point to the setup.
    if (result != PAM_SUCCESS && result != PAM_AUTH_ERR && result != PAM_USER_UNKNOWN)
        spdlog::warn("PAM service {}: user \"{}\": {}", service_, logging::escaped(user),
                     handle ? pam_strerror(handle, result) : "cannot start");
    if (handle != nullptr) pam_end(handle, result);
    // Wiped only after pam_end, as the conversation points to these credentials until then.
    explicit_bzero(credentials.password.data(), credentials.password.size());
    return result == PAM_SUCCESS;
}

}  // namespace kavel::cimom
