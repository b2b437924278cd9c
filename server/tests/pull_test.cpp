// Enumeration contexts in the object manager itself: one answers only the user who opened it.
#include <gtest/gtest.h>
#include <string>


#include "test_support.h"
#include "users.h"

namespace kavel::cimom::testing {
namespace {

// Cuts the context id out of an open or pull answer: the text between the parameter's <VALUE> and
// the next '<'. It gives an empty string when the answer has no such parameter, as an error answer
// would, so callers assert on emptiness before they use the id.
std::string contextOf(const std::string &body) {
    const std::string start = "<PARAMVALUE NAME=\"EnumerationContext\" PARAMTYPE=\"string\"><VALUE>";
    size_t found = body.find(start);
    if (found == std::string::npos) return "";
    found += start.size();
    return body.substr(found, body.find('<', found) - found);
}

HttpAnswer callAs(uint16_t port, const std::string &credentials, const std::string &method,
                  const std::string &parameters) {
    HttpRequest request;
    request.body = intrinsicBody(method, parameters);
    request.headers = {"Content-Type: application/xml; charset=\"utf-8\"", "CIMOperation: MethodCall",
                       "CIMMethod: " + method, "CIMObject: root/test"};
    request.credentials = credentials;
    return httpCall(port, request);
}

TEST(PullContexts, AnswerOnlyTheUserWhoOpenedThem) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    // Adds a second valid user beside the one testConfig wrote, before the server is constructed.
    setUserPassword(config.usersFile, "other", "another-pass");
    TestServer server(config);
    const std::string owner = std::string(kUser) + ":" + kPassword;
    // One object per answer spreads the three paths over several pulls, so the context is still
    // open when the other user tries it.
    const std::string pull = "<IPARAMVALUE NAME=\"MaxObjectCount\"><VALUE>1</VALUE></IPARAMVALUE>";

    // TEST_Base: the widgets and the gadget, one provider call per served class
    HttpAnswer open = callAs(server.port(), owner, "OpenEnumerateInstancePaths",
                             "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"TEST_Base\"/></IPARAMVALUE>" + pull);
    std::string id = contextOf(open.body);
    ASSERT_FALSE(id.empty()) << open.body;
    std::string withContext = "<IPARAMVALUE NAME=\"EnumerationContext\"><VALUE>" + id + "</VALUE></IPARAMVALUE>" + pull;

    // The credentials are valid, so a refusal here concerns the context and not the login.
    HttpAnswer stranger = callAs(server.port(), "other:another-pass", "PullInstancePaths", withContext);
    EXPECT_NE(stranger.body.find("CODE=\"21\""), std::string::npos) << stranger.body;
    EXPECT_EQ(stranger.body.find("INSTANCEPATH"), std::string::npos) << stranger.body;

    // Starts at 1 for the path the open call was allowed to return. The first pull below also
    // shows that the refused one did not end the owner's context.
    size_t pulled = 1;
    for (HttpAnswer next = callAs(server.port(), owner, "PullInstancePaths", withContext);;
         next = callAs(server.port(), owner, "PullInstancePaths", withContext)) {
        ASSERT_EQ(next.body.find("<ERROR"), std::string::npos) << next.body;
        // Adds 0 or 1, since an answer holds at most one path. The end marker is looked for only
        // afterwards, because the last answer may carry a path as well.
        pulled += next.body.find("<INSTANCEPATH>") != std::string::npos;
        if (next.body.find("<VALUE>TRUE</VALUE>") != std::string::npos) break;
        ASSERT_LT(pulled, 10u) << "no end";
    }
    // alpha, beta and gamma: one from the open call and two from the pulls.
    EXPECT_EQ(pulled, 3u);
}

}  // namespace
}  // namespace kavel::cimom::testing
