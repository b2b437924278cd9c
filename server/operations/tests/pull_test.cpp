// Enumeration contexts in the object manager itself: one answers only the user who opened it, and an open one
// holds a bounded number of items however many its provider answers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "server/operations/pull_operations.h"

#include "server/logins/users.h"
#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

// Gives the text between the start marker and the next "<", so an id comes back exactly as the
// server wrote it. An answer without the parameter, such as an error, gives "", which the callers
// assert against before using the id.
std::string contextOf(const std::string &body) {
    const std::string start = "<PARAMVALUE NAME=\"EnumerationContext\" PARAMTYPE=\"string\"><VALUE>";
    size_t found = body.find(start);
    if (found == std::string::npos) return "";
    found += start.size();
    return body.substr(found, body.find('<', found) - found);
}

// The namespace goes into both the body and the CIMObject header from one argument, so the two
// agree in each request.
HttpAnswer callAs(uint16_t port, const std::string &credentials, const std::string &method,
                  const std::string &parameters, const std::string &nameSpace = kNamespace) {
    HttpRequest request;
    request.body = intrinsicBody(method, parameters, nameSpace);
    request.headers = {"Content-Type: application/xml; charset=\"utf-8\"", "CIMOperation: MethodCall",
                       "CIMMethod: " + method, "CIMObject: " + nameSpace};
    request.credentials = credentials;
    return httpCall(port, request);
}

TEST(PullContexts, AnswerOnlyTheUserWhoOpenedThem) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    // The second user is in the users file before the server is constructed from the same config,
    // and has a valid login of its own. The refusal below is therefore about the context and not
    // about failed authentication.
    setUserPassword(config.usersFile, "other", "another-pass");
    TestServer server(config);
    const std::string owner = std::string(kUser) + ":" + kPassword;
    const std::string pull = "<IPARAMVALUE NAME=\"MaxObjectCount\"><VALUE>1</VALUE></IPARAMVALUE>";

    // TEST_Base: the widgets and the gadget, one provider call per served class
    HttpAnswer open = callAs(server.port(), owner, "OpenEnumerateInstancePaths",
                             "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"TEST_Base\"/></IPARAMVALUE>" + pull);
    std::string id = contextOf(open.body);
    ASSERT_FALSE(id.empty()) << open.body;
    // Every pull in this test sends the same id again and asks for one object, so each answer
    // holds at most one path.
    std::string withContext = "<IPARAMVALUE NAME=\"EnumerationContext\"><VALUE>" + id + "</VALUE></IPARAMVALUE>" + pull;

    // The stranger sends the owner's real id in the same namespace, leaving the user as the only
    // difference. The refused pull must also leave the context open, since the owner's pulls below
    // go on with it.
    HttpAnswer stranger = callAs(server.port(), "other:another-pass", "PullInstancePaths", withContext);
    // 21 is the CIM status for an invalid enumeration context.
    EXPECT_NE(stranger.body.find("CODE=\"21\""), std::string::npos) << stranger.body;
    EXPECT_EQ(stranger.body.find("INSTANCEPATH"), std::string::npos) << stranger.body;

    // Starts at one for the path that the open call was asked for with MaxObjectCount 1. The two
    // further paths make up the 3 expected at the end.
    size_t pulled = 1;
    for (HttpAnswer next = callAs(server.port(), owner, "PullInstancePaths", withContext);;
         next = callAs(server.port(), owner, "PullInstancePaths", withContext)) {
        ASSERT_EQ(next.body.find("<ERROR"), std::string::npos) << next.body;
        // Adds 0 or 1, as an answer that only reports the end of the sequence may come without a
        // path.
        pulled += next.body.find("<INSTANCEPATH>") != std::string::npos;
        // TRUE is the EndOfSequence value; without it the loop goes on to another pull.
        if (next.body.find("<VALUE>TRUE</VALUE>") != std::string::npos) break;
        ASSERT_LT(pulled, 10u) << "no end";
    }
    EXPECT_EQ(pulled, 3u);
}

// Counts by moving one character past each match, which is exact for the tags searched for here
// because they cannot overlap themselves.
size_t count(const std::string &body, const std::string &what) {
    size_t found = 0;
    for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++found;
    return found;
}

// The provider of a large class or association is made to wait while nobody pulls: it returns no more than the
// pulls took and one feed's worth besides. Closing or expiring the context ends its call, with what it made freed.
TEST(PullContexts, HoldABoundedFeedAndEndTheProviderCallWhenClosedOrExpired) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    // The crowd provider has to be in the config before the server is built from it.
    serveCrowds(config, dir);
    TestServer server(config);
    Crowd crowd;
    ASSERT_NE(crowd.library, nullptr) << dlerror();
    const size_t feed = EnumerationLimits{}.maxQueuedItems;
    // With the default feed of 256 items the crowd must have more than 1024. A provider that was
    // not made to wait would then run far past the largest bound checked below, 110 + 256 + 1 =
    // 367.
    ASSERT_GT(crowd.size(), 4 * feed);
    const std::string owner = std::string(kUser) + ":" + kPassword;
    const std::string widgets = "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"TEST_Widget\"/></IPARAMVALUE>";
    auto maxObjects = [](unsigned n) { return "<IPARAMVALUE NAME=\"MaxObjectCount\"><VALUE>" + std::to_string(n) + "</VALUE></IPARAMVALUE>"; };
    auto withContext = [](const std::string &id) {
        return "<IPARAMVALUE NAME=\"EnumerationContext\"><VALUE>" + id + "</VALUE></IPARAMVALUE>";
    };
    auto call = [&](const std::string &method, const std::string &parameters) {
        // Opens, pulls and closes share one user and namespace, because a context answers only to
        // the pair that opened it.
        return callAs(server.port(), owner, method, parameters, "root/crowd").body;
    };

    const std::string anyWidget = "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME CLASSNAME=\"TEST_Widget\">"
                                  "<KEYBINDING NAME=\"Name\"><KEYVALUE>crowd-0</KEYVALUE></KEYBINDING>"
                                  "</INSTANCENAME></IPARAMVALUE>";
    // Each open operation is paired with the pull that matches its kind of item; a context of
    // paths refuses a pull for instances and the other way round.
    const struct {
        const char *open;
        const char *pullMethod;
        std::string parameters;
    } kinds[] = {{"OpenEnumerateInstances", "PullInstancesWithPath", widgets},
                 {"OpenEnumerateInstancePaths", "PullInstancePaths", widgets},
                 {"OpenAssociatorInstances", "PullInstancesWithPath", anyWidget},
                 {"OpenAssociatorInstancePaths", "PullInstancePaths", anyWidget}};
    for (const auto &[open, pullMethod, parameters] : kinds) {
        SCOPED_TRACE(open);
        // The counter runs on across the four kinds, so each round measures from its own start.
        unsigned before = crowd.returned();
        std::string first = call(open, parameters + maxObjects(10));
        std::string id = contextOf(first);
        ASSERT_FALSE(id.empty()) << first.substr(0, 500);
        // Counts items of both kinds, since an instance with its path carries one INSTANCEPATH
        // element as well.
        size_t pulled = count(first, "<INSTANCEPATH>");
        EXPECT_EQ(pulled, 10u);
        // The extra one is the item whose return call is waiting for room: the provider has
        // counted it but the feed has not let it in. After 10 pulled the limit is 10 + 256 + 1 =
        // 267. It is an upper bound because the feed may also fill by bytes first.
        EXPECT_LE(crowd.returned() - before, pulled + feed + 1);
        std::string next = call(pullMethod, withContext(id) + maxObjects(100));
        pulled += count(next, "<INSTANCEPATH>");
        EXPECT_EQ(pulled, 110u) << next.substr(0, 500);
        EXPECT_LE(crowd.returned() - before, pulled + feed + 1);
        EXPECT_EQ(crowd.callsRunning(), 1u);

        // Read before closing, so that the difference is the returns refused by this close alone.
        // Exactly one means the provider stopped at its first failed return.
        unsigned refusals = crowd.refusals();
        std::string closed = call("CloseEnumeration", withContext(id));
        EXPECT_EQ(closed.find("<ERROR"), std::string::npos) << closed;
        // Can be checked at once without polling, because ending a context waits for its writer
        // thread before the close is answered.
        EXPECT_EQ(crowd.callsRunning(), 0u) << "the provider call ends with its context";
        EXPECT_EQ(crowd.refusals(), refusals + 1);
    }

    // Pulled to the end in large pieces, every widget comes once.
    std::string answer = call("OpenEnumerateInstancePaths", widgets + maxObjects(2000));
    size_t pulled = count(answer, "<INSTANCEPATH>");
    // Stops at EndOfSequence; the limit of ten pulls keeps a sequence that never ends from hanging
    // the test.
    for (int pulls = 0; answer.find("<VALUE>TRUE</VALUE>") == std::string::npos && pulls < 10; ++pulls) {
        // The id is read from the latest answer each time, not kept from the open.
        answer = call("PullInstancePaths", withContext(contextOf(answer)) + maxObjects(2000));
        pulled += count(answer, "<INSTANCEPATH>");
    }
    EXPECT_EQ(pulled, crowd.size());
    EXPECT_EQ(crowd.callsRunning(), 0u);

    // An expired context is ended when it expires, with nobody asking.
    std::string shortLived = call("OpenEnumerateInstancePaths",
                                  widgets + maxObjects(1) + "<IPARAMVALUE NAME=\"OperationTimeout\"><VALUE>1</VALUE></IPARAMVALUE>");
    ASSERT_FALSE(contextOf(shortLived).empty());
    // One object was taken and the crowd is larger than the feed, so the provider call must still
    // be waiting here.
    EXPECT_EQ(crowd.callsRunning(), 1u);
    // The context expires after one second; the 30 seconds only allow for a slow machine, and the
    // loop leaves as soon as the call has ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (crowd.callsRunning() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(crowd.callsRunning(), 0u);
    // The id of an expired context gets the same status as one that belongs to somebody else.
    std::string expired = call("PullInstancePaths", withContext(contextOf(shortLived)) + maxObjects(1));
    EXPECT_NE(expired.find("CODE=\"21\""), std::string::npos) << expired;
}

}  // namespace
}  // namespace kavel::cimom::testing
