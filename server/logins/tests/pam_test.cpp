// PAM beside the users file, through a PAM stack of the test's own (the machine's stack is not touched):
// pam_exec hands the password the conversation gave to a script that knows one user and password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "server/logins/pam_auth.h"
#include "server/logins/users.h"
#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

constexpr const char *kService = "kavel-test";

// A PAM configuration directory with one service that accepts alice with "open sesame:42" only.
std::string writePamStack(const TempDir &dir) {
    auto script = dir.path() / "check-password";
    std::ofstream(script) << "#!/bin/sh\n"
                             "password=$(tr -d '\\000')\n"
                             "[ \"$PAM_USER\" = alice ] && [ \"$password\" = 'open sesame:42' ]\n";
    chmod(script.c_str(), 0700);
    auto directory = dir.path() / "pam.d";
    std::filesystem::create_directory(directory);
    std::ofstream(directory / kService) << "auth required pam_exec.so quiet expose_authtok " << script.string() << "\n"
                                        << "account required pam_permit.so\n";
    // As in /etc/pam.d, a service without a file of its own gets "other", which refuses everyone. (Without
    // it libpam itself leaks the handle it started.)
    std::ofstream(directory / "other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
    return directory.string();
}

TEST(Pam, TheServiceDecidesForUsersTheFileDoesNotName) {
    TempDir dir;
    std::string stack = writePamStack(dir);
    PamAuthenticator pam(kService, stack);
    struct Case {
        const char *user;
        std::string password;
        bool accepted;
    };
    for (const Case &c : std::vector<Case>{
             {"alice", "open sesame:42", true},
             {"alice", "open sesame:43", false},
             {"alice", "", false},
             {"alice", std::string("open sesame:42\0x", 16), false},
             {"bob", "open sesame:42", false},
         }) {
        EXPECT_EQ(pam.verify(c.user, c.password), c.accepted) << c.user << " " << c.password;
    }
    EXPECT_FALSE(PamAuthenticator("kavel-no-such-service", stack).verify("alice", "open sesame:42"));
}

TEST(Pam, ServerAcceptsFileUsersAndPamUsersButAFileUserOnlyWithItsFilePassword) {
    TempDir dir;
    ServerConfig config = testConfig(dir);  // kUser in the users file
    config.pamService = kService;
    config.pamConfigDirectory = writePamStack(dir);
    setUserPassword(config.usersFile, "alice", "file password of alice");
    TestServer server(config);
    struct Case {
        std::string credentials;
        long status;
    };
    for (const Case &c : std::vector<Case>{
             {std::string(kUser) + ":" + kPassword, 200},
             {"alice:file password of alice", 200},
             {"alice:open sesame:42", 401},  // alice is in the file: PAM is not asked
         }) {
        HttpRequest request;
        request.credentials = c.credentials;
        request.body = intrinsicBody("EnumerateClassNames", "");
        request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
        EXPECT_EQ(httpCall(server.port(), request).status, c.status) << c.credentials;
    }

    TempDir pamOnly;
    ServerConfig noFile = testConfig(pamOnly);
    noFile.usersFile.clear();
    noFile.pamService = kService;
    noFile.pamConfigDirectory = writePamStack(pamOnly);
    TestServer pamServer(noFile);
    HttpRequest request;
    request.credentials = "alice:open sesame:42";
    request.body = intrinsicBody("EnumerateClassNames", "");
    request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
    EXPECT_EQ(httpCall(pamServer.port(), request).status, 200);
    request.credentials = "alice:wrong";
    EXPECT_EQ(httpCall(pamServer.port(), request).status, 401);
}

}  // namespace
}  // namespace kavel::cimom::testing
