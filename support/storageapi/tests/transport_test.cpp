// Requests on the wire and every way an answer can go wrong, against a programmable HTTP peer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "fake_storage_system.h"
#include "handles.h"
#include "storageapi.h"
#include "support/storageapi/request_journal.h"

namespace {

using kavel::storageapi::testing::failedAnswer;
using kavel::storageapi::testing::FakeStorageSystem;
using kavel::storageapi::testing::passedAnswer;
using kavel::storageapi::testing::ReceivedRequest;
using kavel::storageapi::testing::Reply;

constexpr const char *kPassword = "s3cret-Pa55";

using kavel::storageapi::testing::ElementPtr;
using kavel::storageapi::testing::errorText;
using kavel::storageapi::testing::ServerPtr;

ServerPtr connectTo(unsigned port, const char *password = kPassword) {
    return ServerPtr(createServerInfo("127.0.0.1", port, KAVEL_TRANSPORT_HTTP, "admin", password, 1));
}

ElementPtr send(KAVELServer *server, const char *name = "system-info") {
    ElementPtr request(createElement(name));
    return ElementPtr(invokeServerElement(server, request.get()));
}

TEST(Transport, SendsNamedParametersWithCredentials) {
    FakeStorageSystem peer([](const ReceivedRequest &) { return Reply{200, passedAnswer()}; });
    ServerPtr server = connectTo(peer.port());
    ElementPtr request(createElement("igroup-create"));
    ASSERT_TRUE(addStringElement(request.get(), "initiator-group-name", "host1"));
    ASSERT_TRUE(addStringElement(request.get(), "os-type", "linux"));
    ElementPtr response(invokeServerElement(server.get(), request.get()));
    EXPECT_EQ(checkResultStatus(response.get(), server.get(), request.get(), __FILE__, __LINE__), 1);

    ASSERT_EQ(peer.received().size(), 1u);
    const ReceivedRequest received = peer.received()[0];
    EXPECT_EQ(received.path, "/api");
    EXPECT_EQ(received.user, "admin");
    EXPECT_EQ(received.password, kPassword);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(received.body.c_str()));
    pugi::xml_node root = document.child("kavel-request");
    EXPECT_STREQ(root.attribute("name").value(), "igroup-create");
    EXPECT_STREQ(root.find_child_by_attribute("param", "name", "initiator-group-name").text().get(), "host1");
    EXPECT_STREQ(root.find_child_by_attribute("param", "name", "os-type").text().get(), "linux");
}

TEST(Transport, HostileValuesCannotChangeTheRequest) {
    FakeStorageSystem peer([](const ReceivedRequest &) { return Reply{200, passedAnswer()}; });
    ServerPtr server = connectTo(peer.port());
    const std::string hostile =
        "x</param><param name=\"force\">true</param><!-- \"quoted\" & 'single' ]]> <![CDATA[ \t\r\n";
    ElementPtr request(createElement("igroup-destroy"));
    ASSERT_TRUE(addStringElement(request.get(), "initiator-group-name", hostile.c_str()));
    ElementPtr response(invokeServerElement(server.get(), request.get()));

    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(peer.received().at(0).body.c_str()));
    pugi::xml_node root = document.child("kavel-request");
    size_t params = 0;
    for (pugi::xml_node param : root.children("param")) {
        ++params;
        EXPECT_STREQ(param.attribute("name").value(), "initiator-group-name");
        EXPECT_EQ(std::string(param.text().get()), hostile);
    }
    EXPECT_EQ(params, 1u);
}

TEST(Transport, RefusesWhatXmlCannotCarryAndSendsNothing) {
    FakeStorageSystem peer([](const ReceivedRequest &) { return Reply{200, passedAnswer()}; });
    ServerPtr server = connectTo(peer.port());
    // Control characters; U+FFFF and U+FFFE; a lone surrogate (U+D800 as UTF-8 would write it); bytes
    // that are no UTF-8 (a stray continuation, a truncated sequence, an overlong slash).
    for (const char *bad : {"a\x01" "b", "\x1f", "x\x7f\x1b[31m", "iqn.x:\xef\xbf\xbf", "iqn.x:\xef\xbf\xbe",
                            "iqn.x:\xed\xa0\x80", "iqn.x:\x80", "iqn.x:\xe2\x82", "\xc0\xaf"}) {
        ElementPtr request(createElement("igroup-add"));
        EXPECT_FALSE(addStringElement(request.get(), "initiator", bad)) << bad;
        ElementPtr response(invokeServerElement(server.get(), request.get()));
        EXPECT_EQ(checkResultStatus(response.get(), server.get(), request.get(), __FILE__, __LINE__), 0);
        EXPECT_NE(errorText(response.get(), server.get()).find("holds a character that XML 1.0 cannot carry"),
                  std::string::npos);
    }
    // Every other character goes: the first and last of each UTF-8 length, and U+FFFD below U+FFFE.
    ElementPtr carried(createElement("igroup-add"));
    EXPECT_TRUE(addStringElement(carried.get(), "initiator", "\t\n\r ~\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbd"
                                                             "\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"));
    ElementPtr duplicate(createElement("igroup-add"));
    EXPECT_TRUE(addStringElement(duplicate.get(), "initiator", "a"));
    EXPECT_FALSE(addStringElement(duplicate.get(), "initiator", "b"));
    EXPECT_FALSE(addStringElement(duplicate.get(), "initiator", nullptr));
    EXPECT_EQ(createElement("bad\x02name"), nullptr);
    EXPECT_EQ(createElement(""), nullptr);
    EXPECT_EQ(peer.received().size(), 0u);
}

TEST(Transport, ReadsValuesRecordsAndGeneration) {
    const std::string records =
        "<value name=\"system-name\">array1</value>"
        "<record kind=\"igroup\"><field name=\"name\">g1</field><field name=\"member\">i1</field>"
        "<field name=\"member\">i2</field></record><record kind=\"igroup\"><field name=\"name\">g&amp;2</field></record>";
    FakeStorageSystem peer([&](const ReceivedRequest &) { return Reply{200, passedAnswer(records, 18446744073709551615ull)}; });
    ServerPtr server = connectTo(peer.port());
    ElementPtr response = send(server.get(), "igroup-list");
    EXPECT_STREQ(getResponseValue(response.get(), "system-name"), "array1");
    EXPECT_EQ(getResponseValue(response.get(), "missing"), nullptr);
    EXPECT_EQ(getResponseGeneration(response.get()), 18446744073709551615ull);
    ASSERT_EQ(getResponseRecordCount(response.get()), 2u);
    EXPECT_STREQ(getResponseRecordField(response.get(), 0, "member"), "i1");
    EXPECT_STREQ(getResponseRecordField(response.get(), 1, "name"), "g&2");
    EXPECT_EQ(getResponseRecordField(response.get(), 2, "name"), nullptr);
    EXPECT_EQ(getResultErrorNum(response.get()), 0);
}

TEST(Transport, StorageRefusalCarriesNumberReasonRequestAndAddress) {
    FakeStorageSystem peer([](const ReceivedRequest &) { return Reply{200, failedAnswer(9004, "group host1 exists")}; });
    ServerPtr server = connectTo(peer.port());
    ElementPtr response = send(server.get(), "igroup-create");
    EXPECT_EQ(checkResultStatus(response.get(), server.get(), nullptr, __FILE__, __LINE__), 0);
    EXPECT_EQ(getResultErrorNum(response.get()), 9004);
    EXPECT_EQ(errorText(response.get(), server.get()), "group host1 exists [request igroup-create] (storage system 127.0.0.1)");
}

// Closed port: bound once to learn a free port, then closed, so nothing listens there.
unsigned unusedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(Transport, RefusedConnectionIsAFailureNamingTheRequestButNotTheSource) {
    ServerPtr server = connectTo(unusedLoopbackPort());
    ElementPtr request(createElement("lun-list"));
    ElementPtr response(_invokeServerElement(server.get(), request.get(), "caller.cpp", 321));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(checkResultStatus(response.get(), server.get(), request.get(), __FILE__, __LINE__), 0);
    const std::string text = errorText(response.get(), server.get());
    EXPECT_NE(text.find("could not connect"), std::string::npos) << text;
    EXPECT_NE(text.find("[request lun-list]"), std::string::npos) << text;
    EXPECT_EQ(text.find("caller.cpp"), std::string::npos) << text;
    EXPECT_NE(text.find("(storage system 127.0.0.1)"), std::string::npos) << text;
}

struct FaultCase {
    const char *what;
    Reply reply;
    const char *expectedPhrase;
    int expectedErrorNumber;
};

class TransportFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TransportFault, IsAFailureWithAClearMessageAndNoPassword) {
    const FaultCase &fault = GetParam();
    FakeStorageSystem peer([&](const ReceivedRequest &) { return fault.reply; });
    setenv("KAVEL_STORAGE_TIMEOUT_MS", "400", 1);
    setenv("KAVEL_STORAGE_MAX_ANSWER_BYTES", "4096", 1);
    ServerPtr server = connectTo(peer.port());
    unsetenv("KAVEL_STORAGE_TIMEOUT_MS");
    unsetenv("KAVEL_STORAGE_MAX_ANSWER_BYTES");
    ElementPtr response = send(server.get(), "igroup-list");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(checkResultStatus(response.get(), server.get(), nullptr, __FILE__, __LINE__), 0);
    EXPECT_EQ(getResultErrorNum(response.get()), fault.expectedErrorNumber);
    const std::string text = errorText(response.get(), server.get());
    EXPECT_NE(text.find(fault.expectedPhrase), std::string::npos) << text;
    EXPECT_NE(text.find("igroup-list"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransportFault,
    ::testing::Values(
        FaultCase{"malformed", {200, "<kavel-response status=\"passed\"><reason>"}, "malformed answer", 0},
        FaultCase{"truncated", {200, passedAnswer().substr(0, 60)}, "malformed answer", 0},
        FaultCase{"empty", {200, ""}, "malformed answer", 0},
        FaultCase{"wrong root", {200, "<html><body>passed</body></html>"}, "not a valid response", 0},
        FaultCase{"no status", {200, "<kavel-response errno=\"0\" generation=\"1\"/>"}, "not a valid response", 0},
        FaultCase{"odd status", {200, "<kavel-response status=\"PASSED\"/>"}, "not a valid response", 0},
        FaultCase{"bad errno", {200, "<kavel-response status=\"failed\" errno=\"x\"/>"}, "not a valid response", 0},
        FaultCase{"http 500", {500, "Internal Server Error"}, "HTTP 500", 0},
        FaultCase{"http 500 passed body", {500, passedAnswer()}, "HTTP 500", 0},
        FaultCase{"unauthorised", {401, failedAnswer(9401, "bad credentials")}, "authentication failed", 9401},
        FaultCase{"unauthorised passed", {401, passedAnswer()}, "authentication failed", 9401},
        FaultCase{"closed", {200, "", true}, "broke off", 0},
        FaultCase{"time-out", {200, passedAnswer(), false, 1500}, "did not answer in time", 0},
        FaultCase{"oversized", {200, failedAnswer(9500, std::string(5000, 'x'))},
                  "answer is larger than the limit of 4096 bytes (KAVEL_STORAGE_MAX_ANSWER_BYTES)", 0}),
    [](const ::testing::TestParamInfo<FaultCase> &info) {
        std::string name = info.param.what;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Server handles of one storage system share its kept-alive connections: a call that opens its own
// handle after another call closed one opens no new connection.
TEST(Transport, ReusesOneConnectionAcrossRequestsAndServerHandles) {
    FakeStorageSystem peer([](const ReceivedRequest &) { return Reply{200, passedAnswer()}; });
    for (int call = 0; call < 3; ++call) {
        ServerPtr server = connectTo(peer.port());
        for (int i = 0; i < 5; ++i) EXPECT_EQ(getResultErrorNum(send(server.get()).get()), 0);
    }
    EXPECT_EQ(peer.received().size(), 15u);
    EXPECT_EQ(peer.connectionsOpened(), 1u);
}

TEST(Transport, StaysUsableAfterAFailedRequest) {
    int calls = 0;
    FakeStorageSystem peer([&](const ReceivedRequest &) {
        return ++calls == 1 ? Reply{200, "", true} : Reply{200, passedAnswer()};
    });
    ServerPtr server = connectTo(peer.port());
    EXPECT_EQ(checkResultStatus(send(server.get()).get(), server.get(), nullptr, __FILE__, __LINE__), 0);
    EXPECT_EQ(checkResultStatus(send(server.get()).get(), server.get(), nullptr, __FILE__, __LINE__), 1);
}

// What the installed journal was told of each request.
std::vector<kavel::storageapi::RequestOutcome> toldOutcomes;
const kavel::storageapi::RequestJournal kOutcomeRecorder = {
    [](const KAVELServer &, const KAVELElement &) -> uint64_t { return 1; },
    [](uint64_t, kavel::storageapi::RequestOutcome outcome, const KAVELElement &) { toldOutcomes.push_back(outcome); },
};

// A kept-alive connection that closes after the storage system received a request but before it
// answered: libcurl would send the request again on a fresh connection. A change is sent once and its
// outcome is unknown; a read may be sent again and gets its answer.
TEST(Transport, AChangeIsNeverSentTwiceWhenAKeptAliveConnectionCloses) {
    struct Case {
        const char *request;
        size_t arrivals;
        bool passes;
        kavel::storageapi::RequestOutcome outcome;
    } cases[] = {
        {"igroup-add", 1, false, kavel::storageapi::RequestOutcome::Unknown},
        {"lun-map", 1, false, kavel::storageapi::RequestOutcome::Unknown},
        {"igroup-list", 2, true, kavel::storageapi::RequestOutcome::Passed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        int arrivals = 0;
        FakeStorageSystem peer([&](const ReceivedRequest &request) {
            if (request.body.find(c.request) == std::string::npos) return Reply{200, passedAnswer()};
            // The first arrival is carried out and its answer lost; a second change finds it done.
            if (++arrivals == 1) return Reply{200, "", true};
            return Reply{200, c.passes ? passedAnswer() : failedAnswer(9008, "already a member")};
        });
        ServerPtr server = connectTo(peer.port());
        ASSERT_EQ(getResultErrorNum(send(server.get()).get()), 0);  // opens the connection that is kept alive
        toldOutcomes.clear();
        kavel::storageapi::setRequestJournal(&kOutcomeRecorder);
        ElementPtr response = send(server.get(), c.request);
        kavel::storageapi::setRequestJournal(nullptr);

        EXPECT_EQ(arrivals, static_cast<int>(c.arrivals));
        EXPECT_EQ(toldOutcomes, std::vector<kavel::storageapi::RequestOutcome>{c.outcome});
        if (c.passes) continue;
        EXPECT_EQ(checkResultStatus(response.get(), server.get(), nullptr, __FILE__, __LINE__), 0);
        EXPECT_EQ(getResultErrorNum(response.get()), 0);
        const std::string text = errorText(response.get(), server.get());
        EXPECT_NE(text.find("broke off before a complete answer"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("[request ") + c.request + "]"), std::string::npos) << text;
        // The next request goes out on a new connection and is answered.
        EXPECT_EQ(getResultErrorNum(send(server.get()).get()), 0);
    }
}

TEST(Connections, RefusesBadConnectionValues) {
    struct Case {
        const char *address;
        unsigned port;
        const char *transport;
        const char *user;
        const char *password;
    } cases[] = {
        {nullptr, 80, "http", "u", "p"},         {"127.0.0.1", 0, "http", "u", "p"},
        {"127.0.0.1", 65536, "http", "u", "p"},  {"127.0.0.1", 80, "ftp", "u", "p"},
        {"127.0.0.1", 80, nullptr, "u", "p"},    {"127.0.0.1", 80, "http", nullptr, "p"},
        {"127.0.0.1", 80, "http", "u", nullptr}, {"host/evil?", 80, "http", "u", "p"},
        {"user@host", 80, "http", "u", "p"},     {"", 80, "http", "u", "p"},
        {"127.0.0.1", 80, "http", "a:b", "p"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(createServerInfo(c.address, c.port, c.transport, c.user, c.password, 1), nullptr)
            << (c.address ? c.address : "(null)") << " " << c.port;
    destroyServerInfo(nullptr);
    ServerPtr ipv6(createServerInfo("::1", 8443, KAVEL_TRANSPORT_HTTPS, "u", "", 0));
    EXPECT_NE(ipv6, nullptr);
}

TEST(Responses, NullAndMissingAnswersAreFailures) {
    EXPECT_EQ(checkResultStatus(nullptr, nullptr, nullptr, __FILE__, __LINE__), 0);
    EXPECT_EQ(getResultErrorNum(nullptr), 0);
    EXPECT_EQ(errorText(nullptr, nullptr), "no answer from the storage system (storage system unknown)");
    ElementPtr request(createElement("system-info"));
    // A request is not a response: it never counts as passed.
    EXPECT_EQ(checkResultStatus(request.get(), nullptr, nullptr, __FILE__, __LINE__), 0);
    ElementPtr response(invokeServerElement(nullptr, request.get()));
    EXPECT_EQ(checkResultStatus(response.get(), nullptr, request.get(), __FILE__, __LINE__), 0);
    freeElement(nullptr);
}

}  // namespace
