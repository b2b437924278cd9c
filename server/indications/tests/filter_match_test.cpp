/*
 * Checks in memory, without a server, which indications a query lets through and what is left of
 * them. Each query text goes through parseQuery(); matches() then judges it against an
 * IndicationFacts, which points at the indication and its source and previous instances, and asks
 * a callback about class ancestry. selected() applies the query's property list to an indication.
 * One fixture supplies the instances for both tests, and a small table takes the place of a schema
 * for the ancestry.
 */
#include "server/indications/filter_match.h"

#include <gtest/gtest.h>

#include <string>

namespace kavel::indications {
namespace {

using cimom::CimType;
using cimom::Instance;
using cimom::Value;

cimom::Property property(const std::string &name, Value value) {
    return cimom::propertyOf(name, std::move(value));
}

// The class name is set on the path as well, so both places agree whichever one is read.
Instance instance(const std::string &className, std::vector<cimom::Property> properties) {
    Instance result;
    result.className = className;
    result.path.className = className;
    result.properties = std::move(properties);
    return result;
}

// A view whose ElementName changed and whose state went from 2 to 3, as a modification carries it.
struct Fixture {
    // Caption is present but null here, while Exposed is missing altogether from the previous
    // instance below. The table has cases for both, as each makes an ordinary comparison false.
    Instance source = instance("KAVEL_SCSIProtocolController",
                               {property("ElementName", Value::scalar(CimType::String, "after")),
                                property("EnabledState", Value::scalar(CimType::Uint16, "3")),
                                property("Caption", Value::null(CimType::String)),
                                property("Exposed", Value::scalar(CimType::Boolean, "TRUE"))});
    Instance previous = instance("KAVEL_SCSIProtocolController",
                                 {property("ElementName", Value::scalar(CimType::String, "before")),
                                  property("EnabledState", Value::scalar(CimType::Uint16, "2"))});
    // The source and previous instances are not among these properties; they reach matches()
    // through IndicationFacts. The number and order of these three are what the selection test
    // checks.
    Instance indication = instance("CIM_InstModification",
                                   {property("IndicationIdentifier", Value::scalar(CimType::String, "id-1")),
                                    property("PerceivedSeverity", Value::scalar(CimType::Uint16, "2")),
                                    property("SequenceNumber", Value::scalar(CimType::Sint64, "-4"))});
};

// Looks for a direct pair and does not climb from row to row, so every ancestor of a class, near
// or far, needs a row of its own.
bool isA(std::string_view className, std::string_view ancestor) {
    static const std::vector<std::pair<std::string, std::string>> chains = {
        {"KAVEL_SCSIProtocolController", "CIM_SCSIProtocolController"},
        {"KAVEL_SCSIProtocolController", "CIM_ProtocolController"},
        {"CIM_InstModification", "CIM_InstIndication"},
        {"CIM_InstModification", "CIM_Indication"},
    };
    // A class counts as its own ancestor, which a query naming the indication's exact class needs.
    // Names compare without regard to case.
    if (cimom::iequals(className, ancestor)) return true;
    for (const auto &[cls, up] : chains)
        if (cimom::iequals(cls, className) && cimom::iequals(up, ancestor)) return true;
    return false;
}

TEST(FilterMatch, TellsWhichIndicationsPassAQuery) {
    Fixture f;
    // The facts hold pointers into the fixture, so f has to outlive them.
    IndicationFacts facts{&f.indication, &f.source, &f.previous};
    const std::string from = "SELECT * FROM CIM_InstModification WHERE ";
    // Where a row combines conditions, its result follows from the fixture. For the one with OR
    // NOT: the state is 3, so "= 4" is false; severity 2 and sequence number -4 make the bracket
    // true and its NOT false; false OR false gives false.
    const std::pair<std::string, bool> cases[] = {
        {"SELECT * FROM CIM_InstModification", true},
        {"SELECT * FROM CIM_InstIndication", true},  // a superclass of the indication's
        {"SELECT * FROM CIM_InstCreation", false},
        {from + "SourceInstance ISA CIM_ProtocolController", true},
        {from + "SourceInstance ISA CIM_StorageVolume", false},
        {from + "PreviousInstance ISA KAVEL_SCSIProtocolController", true},
        {from + "IndicationIdentifier ISA CIM_Indication", false},  // ISA is of embedded instances only
        {from + "SourceInstance.EnabledState <> PreviousInstance.EnabledState", true},
        {from + "SourceInstance.EnabledState > PreviousInstance.EnabledState", true},
        {from + "SourceInstance.EnabledState = 3", true},
        {from + "SourceInstance.EnabledState = 3.0", true},  // numbers compare by value
        {from + "SourceInstance.EnabledState < 10", true},   // not as text ("3" > "10")
        {from + "SequenceNumber < -3", true},
        {from + "PerceivedSeverity >= 2 AND PerceivedSeverity <= 2", true},
        {from + "SourceInstance.ElementName = 'after'", true},
        {from + "SourceInstance.ElementName = 'AFTER'", false},  // strings as they are
        {from + "SourceInstance.ElementName < 'b'", true},
        {from + "SourceInstance.Exposed = true", true},  // booleans without regard to case
        {from + "SourceInstance.Caption = NULL", true},
        {from + "SourceInstance.Caption <> NULL", false},
        {from + "SourceInstance.ElementName = NULL", false},
        {from + "SourceInstance.Caption = 'x'", false},
        {from + "SourceInstance.Caption <> 'x'", false},     // null compares with nothing but NULL
        {from + "SourceInstance.NoSuchProperty <> 'x'", false},
        {from + "PreviousInstance.Exposed = true", false},   // missing in the previous instance
        {from + "NOT SourceInstance.EnabledState = 3", false},
        {from + "SourceInstance.EnabledState = 4 OR SourceInstance.ElementName = 'after'", true},
        {from + "SourceInstance.EnabledState = 4 OR NOT (PerceivedSeverity = 2 AND SequenceNumber = -4)", false},
        {from + "SourceInstance.ElementName.Deeper = 'x'", false},
    };
    for (const auto &[text, expected] : cases) {
        // Puts the query text into the failure message, since all rows share one expectation.
        SCOPED_TRACE(text);
        EXPECT_EQ(matches(parseQuery(text), facts, isA), expected);
    }
    // A creation carries no previous instance: conditions on it are false, not an error.
    IndicationFacts creation{&f.indication, &f.source, nullptr};
    // With no previous instance the pointer is null, and both an ISA test and a property path
    // through it have to cope with that.
    EXPECT_FALSE(matches(parseQuery(from + "PreviousInstance ISA CIM_ProtocolController"), creation, isA));
    EXPECT_FALSE(matches(parseQuery(from + "PreviousInstance.EnabledState = 2"), creation, isA));
}

TEST(FilterMatch, SelectsTheListedPropertiesOnly) {
    Fixture f;
    Instance all = selected(parseQuery("SELECT * FROM CIM_InstModification"), f.indication);
    EXPECT_EQ(all.properties.size(), 3u);
    // The list is written in another case and in the reverse order on purpose: the result keeps
    // the indication's own spelling and order, so IndicationIdentifier still comes first.
    Instance some = selected(parseQuery("SELECT sequencenumber, IndicationIdentifier FROM CIM_InstModification"),
                             f.indication);
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(some.properties.size(), 2u);
    EXPECT_EQ(some.properties[0].name, "IndicationIdentifier");
    EXPECT_EQ(some.properties[1].name, "SequenceNumber");
}

}  // namespace
}  // namespace kavel::indications
