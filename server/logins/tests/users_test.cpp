// Users file, password hashes and the passwd subcommand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "server/logins/users.h"
#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

// The file is written by hand because setUserPassword only makes $y$ entries; this way a $6$ entry
// and a comment line go through load as well.
TEST(Users, VerifiesHashedPasswordsOfBothSchemes) {
    TempDir dir;
    auto file = dir.path() / "users";
    {
        std::ofstream out(file);
        out << "# comment\n"
            << "yes:" << hashPassword("one") << "\n"
            << "sha:" << hashPassword("two", "$6$") << "\n";
    }
    // The stream creates the file with whatever mode the umask leaves, often 0644, and load
    // refuses any group or other permission bit.
    chmod(file.c_str(), 0600);
    UserStore users = UserStore::load(file);
    EXPECT_TRUE(users.verify("yes", "one"));
    EXPECT_TRUE(users.verify("sha", "two"));
    EXPECT_FALSE(users.verify("yes", "two"));
    EXPECT_FALSE(users.verify("yes", ""));
    // A name in neither the file nor PAM is still hashed, against a decoy, before verify returns
    // false.
    EXPECT_FALSE(users.verify("nobody", "one"));
    EXPECT_NE(hashPassword("one"), hashPassword("one")) << "every hash has its own salt";
}

TEST(Users, RefusesAFileOthersCanReadOrAMalformedOne) {
    TempDir dir;
    auto file = dir.path() / "users";
    setUserPassword(file, "admin", "pw");
    // Each mode leaves a different bit inside the group and other mask: 0640 group read, 0604 read
    // by others, 0660 group read and write.
    for (mode_t mode : {0640, 0604, 0660}) {
        chmod(file.c_str(), mode);
        // EXPECT_THROW would check the type only; the catch also checks that the mode, and not
        // some other fault, caused the refusal.
        try {
            UserStore::load(file);
            ADD_FAILURE() << "mode " << std::oct << mode << " accepted";
        } catch (const UsersError &error) {
            EXPECT_NE(std::string(error.what()).find("readable by its owner only"), std::string::npos) << error.what();
        }
    }
    chmod(file.c_str(), 0600);
    EXPECT_EQ(UserStore::load(file).size(), 1u);
    // In turn: a hash without a known prefix, a line without a colon (its hash counts as empty),
    // an empty user name, and a scheme other than $y$ and $6$. Rewriting the file keeps its mode
    // of 0600, so the error comes from the parsing and not from the mode check.
    for (const char *line : {"admin:plaintext", "admin", ":$y$abc", "admin:$1$md5"}) {
        std::ofstream(file) << line << "\n";
        EXPECT_THROW(UserStore::load(file), UsersError) << line;
    }
    EXPECT_THROW(UserStore::load(dir.path() / "absent"), UsersError);
}

TEST(Users, PasswdSubcommandWritesAnOwnerOnlyFileAndReplacesEntries) {
    TempDir dir;
    auto file = dir.path() / "users";
    std::string command = std::string(KAVEL_CIMSERVER) + " passwd --users " + file.string() + " --user ";
    auto first = runCommand(command + "alice", "first secret\n");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(first.output.find("first secret"), std::string::npos) << "the password is not echoed";
    ASSERT_EQ(runCommand(command + "bob", "bobs\n").exitCode, 0);
    // The second password for alice replaces her line in place instead of adding one, so she stays
    // on the first line and the file still holds two users.
    ASSERT_EQ(runCommand(command + "alice", "second\n").exitCode, 0);

    struct stat status{};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.rfind("alice:$y$", 0), 0u) << text;
    UserStore users = UserStore::load(file);
    EXPECT_EQ(users.size(), 2u);
    EXPECT_TRUE(users.verify("alice", "second"));
    EXPECT_FALSE(users.verify("alice", "first secret"));
    EXPECT_TRUE(users.verify("bob", "bobs"));

    // A colon ends the name when the file is read, so this entry would come back as user "bad"
    // with a broken hash.
    EXPECT_NE(runCommand(command + "\"bad:name\"", "x\n").exitCode, 0);
    EXPECT_NE(runCommand(command + "carol", "").exitCode, 0) << "an empty password is refused";
}

// The installed users file belongs to the service's user and lies in a folder only root may write: root
// sets passwords in it and it keeps its owner and mode; another user may not touch it.
TEST(Users, RootSetsPasswordsInAnotherUsersFileWhichKeepsItsOwnerAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t serviceUser = 65534;  // nobody
    TempDir dir;
    // Another user must be able to reach the file through this directory, or the last part would
    // fail at the lookup and never get to the ownership check.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    auto file = dir.path() / "users";
    std::string command = std::string(KAVEL_CIMSERVER) + " passwd --users " + file.string() + " --user ";
    ASSERT_EQ(runCommand(command + "alice", "first\n").exitCode, 0);
    ASSERT_EQ(chown(file.c_str(), serviceUser, serviceUser), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);

    // Root writes the new file under a temporary name and gives it to the previous owner before
    // renaming it, which the checks below confirm.
    ASSERT_EQ(runCommand(command + "kavel", "service secret\n").exitCode, 0);
    struct stat status{};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, serviceUser);
    EXPECT_EQ(status.st_gid, serviceUser);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no new file left beside it";

    // Read as the service's user reads it.
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    // load wants the file to belong to the effective user, even when that is root, hence the
    // change of owner just before.
    UserStore users = UserStore::load(file);
    EXPECT_TRUE(users.verify("alice", "first"));
    EXPECT_TRUE(users.verify("kavel", "service secret"));

    // A user other than root and the owner is refused, and the file stays as it was.
    const std::string other = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // The file now belongs to root, so uid 65534 is neither its owner nor root and is turned away
    // before anything is read or written.
    auto refused = runCommand(other + command + "kavel", "other\n");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("users file " + file.string() +
                                  " belongs to another user: set its passwords as that user or as root"),
              std::string::npos)
        << refused.output;
    EXPECT_TRUE(UserStore::load(file).verify("kavel", "service secret"));
}

TEST(Users, ServerRefusesToStartWithAnOpenUsersFileAndSaysWhy) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    // testConfig has made a valid users file; read permission for group and others is the one
    // thing wrong with it.
    chmod(config.usersFile.c_str(), 0644);
    auto result = runCommand(std::string(KAVEL_CIMSERVER) + " --port 0 --users " + config.usersFile +
                             " --schema " + KAVEL_TEST_MOF_DIR + " --namespace root/test");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("must be readable by its owner only"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace kavel::cimom::testing
