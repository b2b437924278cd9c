// Subscriptions as clients make them: CreateInstance, GetInstance, EnumerateInstances, ModifyInstance and
// DeleteInstance of filters, listener destinations and subscriptions over HTTP, against a real server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <pugixml.hpp>

#include "server/indications/predefined_filters.h"
#include "server/indications/tests/indication_server.h"
#include "server/logins/users.h"
#include "server/main/cim_server.h"
#include "server/providers/providers.h"
#include "server/testing/test_support.h"

namespace kavel::cimom {
namespace {

using testing::HttpRequest;
using testing::TempDir;

// Adds only the suite name under which these tests are reported.
class Subscriptions : public IndicationServerTest {};

// Valid in both WQL and CQL, so the table of refusals can use it to vary the language alone.
const char *const kVolumes = "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_StorageVolume";
// The server's own filters, which every user sees beside their own.
const size_t kPredefined = indications::predefinedFilters().size();

TEST_F(Subscriptions, BelongToTheUserThatMadeThemWhoAloneSeesChangesAndDeletesThem) {
    // The filter and the destination come first: create returns their names as XML, and the
    // subscription embeds those names as its two references.
    std::string filter = create(filterInstance("volumes", kVolumes));
    std::string handler = create(destinationInstance("listener", "http://127.0.0.1:5999/indications"));
    std::string subscription = create(subscriptionInstance(filter, handler));
    ASSERT_NE(subscription.find("INSTANCENAME"), std::string::npos) << subscription;

    for (const char *cls : {"CIM_IndicationFilter", "CIM_ListenerDestinationCIMXML", "CIM_IndicationSubscription"}) {
        SCOPED_TRACE(cls);
        // The owner sees one object of their own plus the shared ones, the other user just the
        // shared ones: 1 + kPredefined against kPredefined for filters, 1 against 0 for the other
        // classes.
        const size_t shared = iequals(cls, "CIM_IndicationFilter") ? kPredefined : 0;
        EXPECT_EQ(count(cls), 1u + shared);
        EXPECT_EQ(count(cls, kOther), shared);
    }
    // through a superclass and another interop name, too
    EXPECT_EQ(call("EnumerateInstanceNames", className("CIM_ListenerDestination"), testing::kUser, "root/interop").count, 1u);

    Answer got = call("GetInstance", instanceName(subscription));
    EXPECT_EQ(got.code, 0) << got.description;
    EXPECT_NE(got.returned.find("<PROPERTY NAME=\"SubscriptionState\" TYPE=\"uint16\"><VALUE>2</VALUE>"),
              std::string::npos) << got.returned;
    EXPECT_NE(got.returned.find("<PROPERTY NAME=\"OnFatalErrorPolicy\" TYPE=\"uint16\"><VALUE>2</VALUE>"),
              std::string::npos) << got.returned;

    // another user can neither read, nor change, nor delete them, nor subscribe with them
    EXPECT_EQ(call("GetInstance", instanceName(filter), kOther).code, 6);
    EXPECT_EQ(call("DeleteInstance", instanceName(handler), kOther).code, 6);
    // The other user gets a destination of their own, which leaves the borrowed filter as the one
    // thing wrong with the subscription. The helper refusal() takes no user, so the request is
    // written out.
    std::string otherHandler = create(destinationInstance("listener2", "http://127.0.0.1:5999/"), kOther);
    Answer borrowed = call("CreateInstance",
                           "<IPARAMVALUE NAME=\"NewInstance\">" + subscriptionInstance(filter, otherHandler) +
                               "</IPARAMVALUE>",
                           kOther);
    EXPECT_EQ(borrowed.code, 4) << borrowed.description;

    // a filter or destination in use stays
    EXPECT_EQ(call("DeleteInstance", instanceName(filter)).code, 1);
    EXPECT_EQ(call("DeleteInstance", instanceName(handler)).code, 1);

    // the subscription's state is changed; its filter's query is not
    std::string disabled = "<IPARAMVALUE NAME=\"ModifiedInstance\"><VALUE.NAMEDINSTANCE>" + subscription +
                           "<INSTANCE CLASSNAME=\"CIM_IndicationSubscription\">" +
                           property("SubscriptionState", "uint16", "4") + "</INSTANCE></VALUE.NAMEDINSTANCE></IPARAMVALUE>";
    EXPECT_EQ(call("ModifyInstance", disabled).code, 0);
    EXPECT_EQ(call("ModifyInstance", disabled, kOther).code, 6);
    EXPECT_NE(call("GetInstance", instanceName(subscription)).returned.find(
                  "<PROPERTY NAME=\"SubscriptionState\" TYPE=\"uint16\"><VALUE>4</VALUE>"),
              std::string::npos);
    // The owner sends this one, so status 7 is about the change itself and not about who asks.
    std::string requery = "<IPARAMVALUE NAME=\"ModifiedInstance\"><VALUE.NAMEDINSTANCE>" + filter +
                          "<INSTANCE CLASSNAME=\"CIM_IndicationFilter\">" +
                          property("Query", "string", "SELECT * FROM CIM_InstDeletion") +
                          "</INSTANCE></VALUE.NAMEDINSTANCE></IPARAMVALUE>";
    EXPECT_EQ(call("ModifyInstance", requery).code, 7);

    // the same keys twice
    EXPECT_EQ(refusal(filterInstance("volumes", kVolumes)), 11);

    // The subscription goes first; in any other order the filter or the destination would still be
    // in use and answer 1 as above.
    for (const std::string &name : {subscription, filter, handler})
        EXPECT_EQ(call("DeleteInstance", instanceName(name)).code, 0) << name;
    EXPECT_EQ(count("CIM_IndicationFilter"), kPredefined);
    EXPECT_EQ(call("GetInstance", instanceName(filter)).code, 6);
}

TEST_F(Subscriptions, AreRefusedWithTheStatusOfWhatIsWrong) {
    // A code of 0 marks an instance that is accepted, as a counterpart to the refusals around it.
    // An accepted instance stays on the server, so rows that reuse its name and expect another
    // status have to stand before it: every other "d" row precedes the one for [::1].
    const std::pair<std::string, int> cases[] = {
        {filterInstance("f", "SELECT * FROM CIM_InstCreation WHERE"), 15},
        {filterInstance("f", "SELECT * FROM CIM_InstCreation WHERE SourceInstance LIKE 'x'"), 15},
        {filterInstance("f", "SELECT * FROM CIM_Widget"), 15},
        {filterInstance("f", "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_NoSuchClass"), 15},
        {filterInstance("f", "SELECT NoSuchProperty FROM CIM_InstCreation"), 15},
        {filterInstance("f", kVolumes, "CQL"), 14},
        {filterInstance("f", kVolumes, "DMTF:CQL"), 0},
        {"<INSTANCE CLASSNAME=\"CIM_IndicationFilter\">" + property("Name", "string", "g") + "</INSTANCE>", 4},
        {destinationInstance("d", "http://192.0.2.1/"), 2},
        {destinationInstance("d", "http://[2001:db8::1]:5999/"), 2},
        {destinationInstance("d", "ftp://127.0.0.1/"), 2},
        {destinationInstance("d", "http://user@127.0.0.1/"), 2},
        {destinationInstance("d", "127.0.0.1:5999"), 2},
        {destinationInstance("d", "http://127.0.0.1:99999/"), 2},
        {destinationInstance("d", "http://127.0.0.1/", 1), 7},
        {destinationInstance("d", "http://[::1]:5999/"), 0},
        {"<INSTANCE CLASSNAME=\"CIM_IndicationFilter\">" + property("Nonsense", "string", "x") + "</INSTANCE>", 4},
        {"<INSTANCE CLASSNAME=\"CIM_IndicationService\">" + property("Name", "string", "x") + "</INSTANCE>", 7},
    };
    for (const auto &[instance, code] : cases) {
        SCOPED_TRACE(instance);
        EXPECT_EQ(refusal(instance), code);
    }
    std::string missing =
        "<INSTANCENAME CLASSNAME=\"CIM_IndicationFilter\"><KEYBINDING NAME=\"Name\"><KEYVALUE>none</KEYVALUE>"
        "</KEYBINDING></INSTANCENAME>";
    // A valid destination, so the missing filter alone explains status 4.
    std::string handler = create(destinationInstance("d2", "http://127.0.0.1/"));
    EXPECT_EQ(refusal(subscriptionInstance(missing, handler)), 4);
    // The filter itself is valid, and the row with DMTF:CQL has already made an "f" in interop.
    // The answer is still 7 and not 11, because the namespace is what is refused.
    EXPECT_EQ(call("CreateInstance", "<IPARAMVALUE NAME=\"NewInstance\">" + filterInstance("f", kVolumes) +
                                         "</IPARAMVALUE>", testing::kUser, "root/kavel").code, 7);
}

// The server's own filters: every user reads them and may subscribe with them; nobody changes or deletes
// them; they are made anew at each start, not kept in the state file.
TEST_F(Subscriptions, PredefinedFiltersAreReadByAllChangedByNoneAndSubscribedToByAnyone) {
    // All four keys are spelled out. SystemName has to equal the host name the test's server runs
    // under, or the reads below would find nothing.
    const std::string predefined =
        "<INSTANCENAME CLASSNAME=\"CIM_IndicationFilter\">"
        "<KEYBINDING NAME=\"CreationClassName\"><KEYVALUE>CIM_IndicationFilter</KEYVALUE></KEYBINDING>"
        "<KEYBINDING NAME=\"Name\"><KEYVALUE>KAVEL:predefined:volume-creation</KEYVALUE></KEYBINDING>"
        "<KEYBINDING NAME=\"SystemCreationClassName\"><KEYVALUE>CIM_ComputerSystem</KEYVALUE></KEYBINDING>"
        "<KEYBINDING NAME=\"SystemName\"><KEYVALUE>testhost</KEYVALUE></KEYBINDING></INSTANCENAME>";
    for (const char *user : {testing::kUser, kOther}) {
        SCOPED_TRACE(user);
        Answer read = call("GetInstance", instanceName(predefined), user);
        EXPECT_EQ(read.code, 0) << read.description;
        EXPECT_NE(read.returned.find("SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_StorageVolume"),
                  std::string::npos)
            << read.returned;
        EXPECT_NE(read.returned.find("DMTF:CQL"), std::string::npos);
    }
    // Status 2 rather than the 6 given for another user's filter: everyone can see this one, so
    // the refusal need not hide it.
    Answer deleted = call("DeleteInstance", instanceName(predefined), kOther);
    EXPECT_EQ(deleted.code, 2) << deleted.description;
    // Changes the ElementName and not the Query, because a changed query is refused with 7 for any
    // filter and would prove nothing about predefined ones.
    const std::string renamed = "<IPARAMVALUE NAME=\"ModifiedInstance\"><VALUE.NAMEDINSTANCE>" + predefined +
                                "<INSTANCE CLASSNAME=\"CIM_IndicationFilter\">" +
                                property("ElementName", "string", "mine now") + "</INSTANCE></VALUE.NAMEDINSTANCE></IPARAMVALUE>";
    EXPECT_EQ(call("ModifyInstance", renamed).code, 2);
    // The predefined names are taken for users too, so nobody can put a filter of their own in the
    // place of one.
    EXPECT_EQ(refusal(filterInstance("KAVEL:predefined:volume-creation", kVolumes)), 11);

    // Another user subscribes with it; the subscription, not the filter, is kept across a restart.
    const std::string otherUser = kOther;
    Answer handler = call("CreateInstance",
                          "<IPARAMVALUE NAME=\"NewInstance\">" +
                              destinationInstance("listener", "http://127.0.0.1:5999/indications") + "</IPARAMVALUE>",
                          otherUser);
    ASSERT_EQ(handler.code, 0) << handler.description;
    Answer subscribed = call("CreateInstance",
                             "<IPARAMVALUE NAME=\"NewInstance\">" + subscriptionInstance(predefined, handler.returned) +
                                 "</IPARAMVALUE>",
                             otherUser);
    ASSERT_EQ(subscribed.code, 0) << subscribed.description;
    EXPECT_EQ(call("DeleteInstance", instanceName(predefined), kOther).code, 2);
    // The search includes the VALUE tags on purpose. A subscription's reference carries the
    // filter's name as a KEYVALUE, which may well be in the file and does not match; only a stored
    // Name property would.
    std::ifstream kept(dir.path() / "state" / "indication-subscriptions.xml");
    const std::string file((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file.find("<VALUE>KAVEL:predefined:volume-creation</VALUE>"), std::string::npos) << "the filter itself";
    // After the restart the subscription has to find its filter among those made anew, and the
    // filter count must not have grown by a restored copy.
    start();
    EXPECT_EQ(count("CIM_IndicationSubscription", kOther), 1u);
    EXPECT_EQ(count("CIM_IndicationFilter", kOther), kPredefined);
}

TEST_F(Subscriptions, PermanentOnesSurviveARestartInAnOwnerOnlyFileAndTransientOnesDoNot) {
    std::string filter = create(filterInstance("volumes", kVolumes));
    // The last argument is the persistence type: 2 for the destination that has to survive, 3 for
    // the one that must not.
    std::string permanent = create(destinationInstance("kept", "http://127.0.0.1:5999/", 2));
    std::string transient = create(destinationInstance("gone", "http://127.0.0.1:5998/", 3));
    create(subscriptionInstance(filter, permanent));
    create(subscriptionInstance(filter, transient));
    EXPECT_EQ(count("CIM_IndicationSubscription"), 2u);

    struct stat status {};
    // The file has to exist as soon as the CreateInstance calls have answered, as the test does
    // not wait for it. The mask drops the file type bits and leaves the permissions, where 0600
    // means read and write for the owner alone.
    ASSERT_EQ(stat((dir.path() / "state" / "indication-subscriptions.xml").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    start();
    // One of the two destinations is gone, and the subscription that refers to it went as well, so
    // both counts fall from 2 to 1. The filter they shared stays.
    EXPECT_EQ(count("CIM_IndicationFilter"), 1u + kPredefined);
    EXPECT_EQ(count("CIM_ListenerDestinationCIMXML"), 1u);
    EXPECT_EQ(count("CIM_IndicationSubscription"), 1u);
    EXPECT_EQ(count("CIM_IndicationSubscription", kOther), 0u);
    EXPECT_EQ(call("GetInstance", instanceName(permanent)).code, 0);
    EXPECT_EQ(call("GetInstance", instanceName(transient)).code, 6);
    // what was restored is the user's as before
    EXPECT_EQ(call("DeleteInstance", instanceName(filter), kOther).code, 6);
}

TEST_F(Subscriptions, EndAfterTheirDuration) {
    std::string filter = create(filterInstance("volumes", kVolumes));
    std::string handler = create(destinationInstance("listener", "http://127.0.0.1:5999/"));
    std::string lasting = subscriptionInstance(filter, handler);
    // Inserting before the last closing tag puts the property into the subscription itself, after
    // its references.
    lasting.insert(lasting.rfind("</INSTANCE>"), property("SubscriptionDuration", "uint64", "2"));
    std::string subscription = create(lasting);
    Answer got = call("GetInstance", instanceName(subscription));
    // Either 2 or 1 is right, because a second may have begun to run between the creation and the
    // read.
    EXPECT_TRUE(got.returned.find("<PROPERTY NAME=\"SubscriptionTimeRemaining\" TYPE=\"uint64\"><VALUE>2</VALUE>") !=
                    std::string::npos ||
                got.returned.find("<PROPERTY NAME=\"SubscriptionTimeRemaining\" TYPE=\"uint64\"><VALUE>1</VALUE>") !=
                    std::string::npos)
        << got.returned;
    // the instance as read, sent back with another state: the time remaining is no setting
    size_t instanceAt = got.returned.find("<INSTANCE");
    std::string modified = got.returned.substr(instanceAt);
    size_t state = modified.find("<PROPERTY NAME=\"SubscriptionState\" TYPE=\"uint16\"><VALUE>2</VALUE>");
    ASSERT_NE(state, std::string::npos);
    // The search starts at the state property so that an earlier value of 2 is left alone; 16 is
    // the length of "<VALUE>2</VALUE>".
    modified.replace(modified.find("<VALUE>2</VALUE>", state), 16, "<VALUE>4</VALUE>");
    // Compares the description with an empty text instead of the code with 0, so a failure prints
    // the server's reason.
    EXPECT_EQ(call("ModifyInstance", "<IPARAMVALUE NAME=\"ModifiedInstance\"><VALUE.NAMEDINSTANCE>" + subscription +
                                         modified + "</VALUE.NAMEDINSTANCE></IPARAMVALUE>").description, "");
    EXPECT_NE(call("GetInstance", instanceName(subscription)).returned.find(
                  "<PROPERTY NAME=\"SubscriptionState\" TYPE=\"uint16\"><VALUE>4</VALUE>"),
              std::string::npos);

    // The subscription lasts 2 seconds; the extra 1.1 leave room for rounding and a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    EXPECT_EQ(call("GetInstance", instanceName(subscription)).code, 6);
    EXPECT_EQ(count("CIM_IndicationSubscription"), 0u);
    // This succeeds only if the ended subscription has let go of the filter; a filter in use
    // answers 1.
    EXPECT_EQ(call("DeleteInstance", instanceName(filter)).code, 0);
    // An ended subscription must not come back from the state file either.
    start();
    EXPECT_EQ(count("CIM_IndicationSubscription"), 0u);
}

TEST_F(Subscriptions, TheServiceTellsItsRetriesAndLimits) {
    Answer service = call("EnumerateInstances", className("CIM_IndicationService"));
    // Stops here unless there is exactly one service, since the searches below look at the first
    // element only.
    ASSERT_EQ(service.count, 1u);
    EXPECT_NE(service.returned.find("<PROPERTY NAME=\"DeliveryRetryAttempts\" TYPE=\"uint16\"><VALUE>3</VALUE>"),
              std::string::npos) << service.returned;
    EXPECT_NE(service.returned.find("<PROPERTY NAME=\"DeliveryRetryInterval\" TYPE=\"uint32\"><VALUE>30</VALUE>"),
              std::string::npos);
    Answer capabilities = call("EnumerateInstances", className("CIM_IndicationServiceCapabilities"));
    EXPECT_NE(capabilities.returned.find("<PROPERTY NAME=\"SubscriptionsPersisted\" TYPE=\"boolean\"><VALUE>true"),
              std::string::npos) << capabilities.returned;
}

TEST(IndicationSettings, AllowedDestinationsComeFromTheConfigFile) {
    TempDir dir;
    auto file = dir.path() / "cimserver.toml";
    // The stream is a temporary that is closed at the end of the statement, so the text is on disk
    // before applyConfigFile reads it.
    std::ofstream(file) << "[indications]\nallowed-destinations = [\"192.0.2.0/24\"]\ndelivery-retry-attempts = 5\n";
    ServerConfig config;
    applyConfigFile(file, config);
    EXPECT_EQ(config.indications.deliveryRetryAttempts, 5);
    auto allowed = config.indications.allowedDestinations;
    EXPECT_NO_THROW(allowed.check(indications::parseListenerUrl("http://192.0.2.77:5999/")));
    // The loopback address, which the tests above use freely, is refused here: a configured list
    // that does not name it leaves it out.
    EXPECT_THROW(allowed.check(indications::parseListenerUrl("http://127.0.0.1:5999/")), std::invalid_argument);
    // Opening the stream again truncates the file. An IPv4 prefix has at most 32 bits, so /33 has
    // to fail while the config is read and not later at a check.
    std::ofstream(file) << "[indications]\nallowed-destinations = [\"192.0.2.0/33\"]\n";
    EXPECT_THROW(applyConfigFile(file, config), ConfigError);
}

}  // namespace
}  // namespace kavel::cimom
