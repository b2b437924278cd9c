// The pull operations through the tests' own CIM-XML client (wbemcli has none): answers in pieces of
// MaxObjectCount, enumeration contexts that end, expire and are bounded, and the errors of what is not served.
#include "cimxml_client.h"
#include "product_suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using kavel::e2e::CimXmlClient;
using kavel::e2e::instanceNameXml;
using kavel::e2e::intrinsicParameter;
using kavel::e2e::intrinsicRequest;
using kavel::e2e::intrinsicValue;
using kavel::e2e::PullAnswer;

// One code stands for several cases provoked below: an id that was never handed out, one that was
// closed or has expired, and a live one used with the wrong pull operation or in another
// namespace.
constexpr int kInvalidEnumerationContext = 21;

// The helpers are static and reach the server through product_, so free-standing test steps and
// pullAll can share them. They build parameters as XML text, send them with call, and get back a
// PullAnswer whose error code the test itself must look at.
class Pull : public kavel::e2e::ProductSuite<Pull> {
protected:
    // A new client, and so a new curl handle, serves each call: an enumeration context must
    // therefore outlive the connection it was opened on. The namespace goes out twice, in the
    // CIMObject header and in the request body.
    static PullAnswer call(const std::string &method, const std::string &nameSpace, const std::string &parameters) {
        CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
        auto answer = client.call(method, nameSpace, intrinsicRequest(method, nameSpace, parameters));
        // A CIM error also arrives with HTTP 200, so only the transport is checked here. The
        // expectation does not stop the call: a body that is not XML makes parsePullAnswer throw.
        EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
        return kavel::e2e::parsePullAnswer(answer.body);
    }
    // The name goes into the XML as it stands, so it must hold no characters that need escaping.
    static std::string className(const std::string &name) {
        return intrinsicParameter("ClassName", "<CLASSNAME NAME=\"" + name + "\"/>");
    }
    // Takes only what fits an unsigned; the refusal cases for -1 and 4294967296 build the
    // parameter with intrinsicValue instead.
    static std::string maxObjects(unsigned count) { return intrinsicValue("MaxObjectCount", std::to_string(count)); }
    static std::string context(const std::string &id) { return intrinsicValue("EnumerationContext", id); }

    // Every item of an enumeration pulled in pieces of `piece`, each answer checked to be no larger.
    static std::vector<std::string> pullAll(const std::string &open, const std::string &pull,
                                            const std::string &nameSpace, const std::string &parameters,
                                            unsigned piece) {
        // Class, source object and filters are given to the open only; the later pulls send just
        // the context and the size. Nine items in pieces of 2 take five answers: 2 from the open,
        // then 2, 2, 2 and 1.
        PullAnswer answer = call(open, nameSpace, parameters + maxObjects(piece));
        std::vector<std::string> items;
        // The bound keeps a server that never reports the end from hanging the test. It also
        // limits a piece of 1 to 100 items, so data for these tests must stay below that.
        for (int answers = 0; answers < 100; ++answers) {
            EXPECT_FALSE(answer.errorCode) << answer.errorDescription;
            EXPECT_LE(answer.items.size(), piece);
            items.insert(items.end(), answer.items.begin(), answer.items.end());
            // A missing EndOfSequence counts as the end. An error answer has none, so the loop
            // stops there instead of reading a context that is not set.
            if (answer.endOfSequence.value_or(true)) {
                EXPECT_FALSE(answer.enumerationContext) << "a finished enumeration keeps no context";
                break;
            }
            // The id comes from the latest answer, not from the open, so a server that hands out a
            // new one with each piece would be followed too.
            answer = call(pull, nameSpace, context(*answer.enumerationContext) + maxObjects(piece));
        }
        // Sorting makes lists from different piece sizes comparable whatever order the server
        // used; duplicates stay in the list so that the caller can find them.
        std::sort(items.begin(), items.end());
        return items;
    }
};

// An instance name without a namespace: the request it is put into says which one is meant.
const std::string systemName =
    instanceNameXml("KAVEL_StorageSystem", {{"CreationClassName", "KAVEL_StorageSystem"}, {"Name", "KAVEL:array1"}});
const std::string arrayProfileName = instanceNameXml("CIM_RegisteredProfile", {{"InstanceID", "KAVEL:SNIA:Array:1.6.1"}});

// Class and keys of an item: the operations without pull name no namespace in enumerations.
std::string withoutNamespace(const std::string &item) {
    // The search for the colon runs backwards from the first dot, because key values may hold
    // colons of their own. In interop:CIM_RegisteredProfile.InstanceID=KAVEL:SNIA:Array:1.6.1 the
    // first dot ends the class name, so the colon after interop is found and not one of those in
    // the key. Without a dot the search starts at the end of the text.
    size_t colon = item.rfind(':', item.find('.'));
    return colon == std::string::npos ? item : item.substr(colon + 1);
}

// Works on its own copy. It has to sort again, since items ordered by namespace first can fall
// into another order once that is cut off.
std::vector<std::string> sortedWithoutNamespaces(std::vector<std::string> items) {
    for (auto &item : items) item = withoutNamespace(item);
    std::sort(items.begin(), items.end());
    return items;
}

// Pulled in pieces of any size, each operation answers what its form without pull answers in one piece;
// across the classes of a namespace (one provider call per class) and for association operations.
TEST_F(Pull, PiecesOfAnySizeAddUpToTheAnswerWithoutPull) {
    const std::string profile = intrinsicParameter("InstanceName", arrayProfileName);
    const std::string system = intrinsicParameter("InstanceName", systemName);
    struct Case {
        const char *open;
        const char *pull;
        const char *nameSpace;
        std::string parameters;
        const char *whole;  // the operation without pull
        // Kept apart from parameters because the association operations call the source object
        // InstanceName when opened for pulling and ObjectName without pull.
        std::string wholeParameters;
        // A lower bound, so that two answers which are both empty do not pass as equal. For
        // CIM_ManagedElement in interop it is 1 object manager + 4 namespaces + 4 profiles = 9.
        size_t atLeast;
    } cases[] = {
        // the object manager, 4 namespaces, the profiles
        {"OpenEnumerateInstances", "PullInstancesWithPath", "interop", className("CIM_ManagedElement"),
         "EnumerateInstances", className("CIM_ManagedElement"), 9},
        {"OpenEnumerateInstancePaths", "PullInstancePaths", "interop", className("CIM_ManagedElement"),
         "EnumerateInstanceNames", className("CIM_ManagedElement"), 9},
        {"OpenEnumerateInstancePaths", "PullInstancePaths", "root/interop", className("CIM_RegisteredProfile"),
         "EnumerateInstanceNames", className("CIM_RegisteredProfile"), 4},
        {"OpenEnumerateInstances", "PullInstancesWithPath", "root/kavel", className("CIM_ManagedElement"),
         "EnumerateInstances", className("CIM_ManagedElement"), 2},
        {"OpenAssociatorInstancePaths", "PullInstancePaths", "interop", profile, "AssociatorNames",
         intrinsicParameter("ObjectName", arrayProfileName), 2},
        {"OpenAssociatorInstances", "PullInstancesWithPath", "root/kavel", system, "Associators",
         intrinsicParameter("ObjectName", systemName), 2},
        {"OpenReferenceInstancePaths", "PullInstancePaths", "root/kavel", system, "ReferenceNames",
         intrinsicParameter("ObjectName", systemName), 2},
        {"OpenReferenceInstances", "PullInstancesWithPath", "interop",
         profile + intrinsicParameter("ResultClass", "<CLASSNAME NAME=\"CIM_ReferencedProfile\"/>"), "References",
         intrinsicParameter("ObjectName", arrayProfileName) +
             intrinsicParameter("ResultClass", "<CLASSNAME NAME=\"CIM_ReferencedProfile\"/>"),
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.open) + " in " + c.nameSpace);
        // The same parser reads the answer without pull; it merely finds no context and no
        // EndOfSequence there.
        PullAnswer expected = call(c.whole, c.nameSpace, c.wholeParameters);
        ASSERT_FALSE(expected.errorCode) << expected.errorDescription;
        // The piece is far larger than the number of instances. This list keeps its namespaces and
        // is what the smaller pieces are compared with below.
        std::vector<std::string> whole = pullAll(c.open, c.pull, c.nameSpace, c.parameters, 100000);
        EXPECT_GE(whole.size(), c.atLeast);
        EXPECT_EQ(sortedWithoutNamespaces(whole), sortedWithoutNamespaces(expected.items));
        // A set drops repeats, so equal sizes mean no item came twice. The comparison above would
        // miss an item that both operations repeat.
        EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()).size(), whole.size()) << "an item twice";
        // A piece of 1 puts a boundary after each item, while 2 and 5 also leave a shorter last
        // piece: 9 items come as 5 and 4.
        for (unsigned piece : {1u, 2u, 5u}) EXPECT_EQ(pullAll(c.open, c.pull, c.nameSpace, c.parameters, piece), whole);
    }
    // Asked in interop, yet the one item expected lies in root/kavel. The namespace is left on for
    // this comparison because crossing over is what is being checked.
    std::vector<std::string> conforming = pullAll("OpenAssociatorInstancePaths", "PullInstancePaths", "interop",
                                                  profile + intrinsicParameter("AssocClass",
                                                      "<CLASSNAME NAME=\"CIM_ElementConformsToProfile\"/>"),
                                                  1);
    EXPECT_EQ(conforming, std::vector<std::string>{
                              "root/kavel:KAVEL_StorageSystem.CreationClassName=KAVEL_StorageSystem,Name=KAVEL:array1"});
}

// The steps share one context and depend on their order: the refused pulls must leave it alive,
// since the pull of nothing and the close after them still need it.
TEST_F(Pull, AContextEndsWhenClosedOrFinishedAndServesOnlyItsOwnKind) {
    // Two of at least nine items are taken, so the enumeration cannot be finished by the open.
    PullAnswer open = call("OpenEnumerateInstancePaths", "interop", className("CIM_ManagedElement") + maxObjects(2));
    ASSERT_TRUE(open.enumerationContext) << open.errorDescription;
    // An unset optional does not equal false, so this also demands that EndOfSequence was sent.
    EXPECT_EQ(open.endOfSequence, false);
    std::string id = *open.enumerationContext;

    // Only the absence of an error is checked here; a number is expected further down, for a small
    // enumeration.
    PullAnswer count = call("EnumerationCount", "interop", context(id));
    EXPECT_FALSE(count.errorCode) << count.errorDescription;
    // The context was opened for paths, so a pull of instances must not be able to use it.
    PullAnswer wrongKind = call("PullInstancesWithPath", "interop", context(id) + maxObjects(1));
    EXPECT_EQ(wrongKind.errorCode, kInvalidEnumerationContext);
    PullAnswer otherNamespace = call("PullInstancePaths", "root/kavel", context(id) + maxObjects(1));
    EXPECT_EQ(otherNamespace.errorCode, kInvalidEnumerationContext);
    // A pull of 0 objects returns nothing and keeps the context under the same id. It also shows
    // that the two refusals before it did not end the enumeration.
    PullAnswer keepAlive = call("PullInstancePaths", "interop", context(id) + maxObjects(0));
    EXPECT_TRUE(keepAlive.items.empty());
    EXPECT_EQ(keepAlive.enumerationContext, id) << keepAlive.errorDescription;

    PullAnswer closed = call("CloseEnumeration", "interop", context(id));
    EXPECT_FALSE(closed.errorCode) << closed.errorDescription;
    for (const char *after : {"PullInstancePaths", "CloseEnumeration", "EnumerationCount"}) {
        // Only the pull takes a MaxObjectCount, and its name is the only one of the three that
        // starts with P. A second close is an error like the rest, not a silent success.
        PullAnswer gone = call(after, "interop", context(id) + (after[0] == 'P' ? maxObjects(1) : ""));
        EXPECT_EQ(gone.errorCode, kInvalidEnumerationContext) << after;
    }

    // All of it in the first answer: no context is kept, and an exact count is known while one is.
    PullAnswer whole = call("OpenEnumerateInstancePaths", "interop", className("CIM_Namespace") + maxObjects(10));
    EXPECT_EQ(whole.items.size(), 4u);
    EXPECT_EQ(whole.endOfSequence, true);
    EXPECT_FALSE(whole.enumerationContext);
    PullAnswer partial = call("OpenEnumerateInstancePaths", "interop", className("CIM_Namespace") + maxObjects(1));
    ASSERT_TRUE(partial.enumerationContext);
    // Four namespaces less the one already taken leave 3. The count is compared as the text of the
    // returned VALUE.
    EXPECT_EQ(call("EnumerationCount", "interop", context(*partial.enumerationContext)).returnedValue, "3");
    // An enumeration left open would go on occupying one of the server's limited contexts until it
    // expired.
    call("CloseEnumeration", "interop", context(*partial.enumerationContext));
}

// The code matters as much as the refusal. Code 4 covers a missing context or MaxObjectCount, a
// count of -1 or of 4294967296 (one more than 32 bits hold), a parameter the operation does not
// take, and a class name where an instance name belongs.
TEST_F(Pull, WhatIsNotServedIsRefusedWithItsCode) {
    struct Case {
        const char *method;
        std::string parameters;
        int code;
    } cases[] = {
        {"PullInstancesWithPath", context("0123456789abcdef0123456789abcdef") + maxObjects(1), kInvalidEnumerationContext},
        {"PullInstancePaths", maxObjects(1), 4},
        {"PullInstancesWithPath", context("0123456789abcdef0123456789abcdef"), 4},
        {"OpenEnumerateInstances", className("CIM_ManagedElement") + intrinsicValue("FilterQueryLanguage", "DMTF:FQL") +
                                       intrinsicValue("FilterQuery", "Name = 'x'"),
         25},
        {"OpenEnumerateInstances", className("CIM_ManagedElement") + intrinsicValue("ContinueOnError", "true"), 26},
        {"OpenEnumerateInstancePaths", className("CIM_ManagedElement") + intrinsicValue("OperationTimeout", "0"), 22},
        {"OpenEnumerateInstancePaths", className("CIM_ManagedElement") + intrinsicValue("OperationTimeout", "100000"), 22},
        {"OpenEnumerateInstancePaths", className("CIM_ManagedElement") + intrinsicValue("MaxObjectCount", "-1"), 4},
        {"OpenEnumerateInstancePaths", className("CIM_ManagedElement") + intrinsicValue("MaxObjectCount", "4294967296"), 4},
        {"OpenEnumerateInstancePaths", className("CIM_ManagedElement") + intrinsicValue("LocalOnly", "true"), 4},
        {"OpenEnumerateInstancePaths", className("CIM_Nothing"), 5},
        {"OpenAssociatorInstancePaths", intrinsicParameter("InstanceName", "<CLASSNAME NAME=\"CIM_RegisteredProfile\"/>"), 4},
        {"OpenQueryInstances", intrinsicValue("FilterQueryLanguage", "DMTF:CQL") + intrinsicValue("FilterQuery", "x"), 7},
    };
    for (const auto &c : cases) {
        PullAnswer answer = call(c.method, "interop", c.parameters);
        EXPECT_EQ(answer.errorCode, c.code) << c.method << " " << c.parameters << ": " << answer.errorDescription;
    }
}

// Contexts expire after their OperationTimeout without a pull, and no more than the limit are open at once.
TEST_F(Pull, ContextsExpireAndTheirNumberIsBounded) {
    // One of four namespaces is taken, so an unfinished enumeration is left behind to expire.
    PullAnswer shortLived = call("OpenEnumerateInstancePaths", "interop",
                                 className("CIM_Namespace") + maxObjects(1) + intrinsicValue("OperationTimeout", "1"));
    ASSERT_TRUE(shortLived.enumerationContext) << shortLived.errorDescription;
    // Half a second beyond the timeout of 1 s leaves the server some margin to notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    PullAnswer expired = call("PullInstancePaths", "interop", context(*shortLived.enumerationContext) + maxObjects(1));
    EXPECT_EQ(expired.errorCode, kInvalidEnumerationContext);

    std::vector<std::string> open;
    PullAnswer refused;
    for (int i = 0; i < 200; ++i) {
        // Asking for 0 objects opens an enumeration that cannot finish in its first answer, so
        // each success holds one more context. The 200 rounds only end the loop if no limit is
        // ever met.
        PullAnswer answer = call("OpenEnumerateInstancePaths", "interop", className("CIM_Namespace") + maxObjects(0));
        if (answer.errorCode) {
            refused = answer;
            break;
        }
        open.push_back(*answer.enumerationContext);
    }
    // The exact number holds only if nothing else is open, so the expired context above must no
    // longer count.
    EXPECT_EQ(open.size(), 64u);
    // Had no open been refused, refused would still be empty and its missing code would fail here.
    EXPECT_EQ(refused.errorCode, 27) << refused.errorDescription;
    for (const auto &id : open) call("CloseEnumeration", "interop", context(id));
    // Closing must give the places back: an open just like the refused one now succeeds.
    PullAnswer again = call("OpenEnumerateInstancePaths", "interop", className("CIM_Namespace") + maxObjects(0));
    EXPECT_FALSE(again.errorCode) << again.errorDescription;
    call("CloseEnumeration", "interop", context(*again.enumerationContext));
}

}  // namespace

// A server stopped while an enumeration's provider call waits for pulls ends that call and exits cleanly.
TEST(PullShutdown, AStopWithAnOpenEnumerationEndsItsProviderCallAndExits) {
    // This test stops its server, so it makes a product of its own instead of using the one of the
    // Pull suite.
    kavel::e2e::Product product;
    kavel::array::State state;
    for (int index = 0; index < 2000; ++index) {
        const std::string host = "iqn.2026-12.shutdown:h" + std::to_string(index);
        // Index and names run together, so each of the 2,000 groups holds exactly one initiator
        // that no other group has.
        state.initiators.push_back({host, "iscsi", "linux"});
        state.groups.push_back({"shutdown-g" + std::to_string(index), "iscsi", "linux", "", {host}});
    }
    product.array().seed(state);
    CimXmlClient client(product.cimUrl(), product.user(), product.password());
    const std::string open =
        intrinsicParameter("ClassName", "<CLASSNAME NAME=\"KAVEL_SCSIProtocolController\"/>") +
        intrinsicValue("MaxObjectCount", "1");
    auto answer = client.call("OpenEnumerateInstances", kavel::e2e::kavelNamespace,
                              intrinsicRequest("OpenEnumerateInstances", kavel::e2e::kavelNamespace, open));
    PullAnswer pulled = kavel::e2e::parsePullAnswer(answer.body);
    ASSERT_FALSE(pulled.errorCode) << pulled.errorDescription;
    // One object was asked for, which leaves 1,999 of the 2,000 views to be delivered when the
    // stop comes.
    ASSERT_TRUE(pulled.enumerationContext) << "2,000 views do not fit one feed: the provider call is still open";
    // No pull and no close is sent before the stop, so the server has to end the waiting call by
    // itself; exit code 0 tells a clean end from a kill.
    EXPECT_EQ(product.stopServer(), 0) << "a stop that hangs is killed after its grace\n" << product.serverLog();
}
