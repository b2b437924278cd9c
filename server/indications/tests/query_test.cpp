/*
 * Checks parseQuery by printing the parsed tree back as text and comparing it with an expected
 * string, so a change in precedence or grouping shows as a difference between two lines. The
 * overloads of shown build on one another: a query prints its condition, and a condition prints
 * its nested conditions and operands. Refused queries are compared by the whole text of the
 * QueryError, position included. The remaining tests cover the limits on nesting and length and
 * the names of the query languages.
 */
#include "server/indications/query.h"

#include <gtest/gtest.h>

#include <string>

namespace kavel::indications {
namespace {

// A readable form of what was parsed, to compare with the expected tree.
std::string shown(const Operand &operand) {
    // Strings are printed in quotes and the null literal without, so the string 'NULL' and NULL
    // differ in the output. The default prints the text as the parser left it, which is why TRUE
    // in a query is expected back as true.
    switch (operand.kind) {
        case Operand::Kind::Path: {
            std::string path;
            for (const auto &name : operand.path) path += (path.empty() ? "" : ".") + name;
            return path;
        }
        case Operand::Kind::String: return "'" + operand.text + "'";
        case Operand::Kind::Null: return "NULL";
        default: return operand.text;
    }
}

std::string shown(const Condition &condition) {
    switch (condition.kind) {
        case Condition::Kind::Isa: return shown(condition.left) + " ISA " + condition.className;
        case Condition::Kind::Compare:
            return shown(condition.left) + " " + condition.comparison + " " + shown(condition.right);
        // NOT has one operand, the front one; its brackets show how far the negation reaches.
        case Condition::Kind::Not: return "NOT(" + shown(*condition.operands.front()) + ")";
        default: {
            std::string joined;
            // And and Or share this branch. The first operand gets no connective because joined is
            // still empty, and the brackets around every group make precedence visible: a OR b AND
            // c prints as (a OR (b AND c)).
            for (const auto &operand : condition.operands)
                joined += (joined.empty() ? "" : condition.kind == Condition::Kind::And ? " AND " : " OR ") +
                          shown(*operand);
            return "(" + joined + ")";
        }
    }
}

std::string shown(const Query &query) {
    std::string properties;
    // An empty property list is how SELECT * is represented, hence the * below.
    for (const auto &name : query.properties) properties += (properties.empty() ? "" : ",") + name;
    return (properties.empty() ? "*" : properties) + " FROM " + query.className +
           (query.where ? " WHERE " + shown(*query.where) : "");
}

TEST(QueryParser, AcceptsTheCommonSubsetOfWqlAndCql) {
    // Each pair is a query and its printed tree. The second half also fixes what the parser
    // normalises: keywords in any case, != read as <>, double quotes read as single ones, and a
    // doubled quote inside a string read as one.
    const std::pair<const char *, const char *> cases[] = {
        {"SELECT * FROM CIM_InstCreation", "* FROM CIM_InstCreation"},
        {"select * from CIM_InstDeletion where SourceInstance isa CIM_StorageVolume",
         "* FROM CIM_InstDeletion WHERE SourceInstance ISA CIM_StorageVolume"},
        {"SELECT IndicationTime, SourceInstance FROM CIM_InstModification",
         "IndicationTime,SourceInstance FROM CIM_InstModification"},
        {"SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ConcreteJob AND "
         "SourceInstance.JobState <> PreviousInstance.JobState",
         "* FROM CIM_InstModification WHERE (SourceInstance ISA CIM_ConcreteJob AND "
         "SourceInstance.JobState <> PreviousInstance.JobState)"},
        // AND binds tighter than OR; NOT tighter than both; parentheses group
        {"SELECT * FROM CIM_AlertIndication WHERE PerceivedSeverity >= 5 OR AlertType = 2 AND NOT ProbableCause = 0",
         "* FROM CIM_AlertIndication WHERE (PerceivedSeverity >= 5 OR (AlertType = 2 AND NOT(ProbableCause = 0)))"},
        {"SELECT * FROM CIM_InstCreation WHERE (SourceInstance ISA A OR SourceInstance ISA B) AND S.P = TRUE",
         "* FROM CIM_InstCreation WHERE ((SourceInstance ISA A OR SourceInstance ISA B) AND S.P = true)"},
        {"SELECT * FROM CIM_InstCreation WHERE SourceInstance.ElementName = 'it''s' AND 3 < SourceInstance.X",
         "* FROM CIM_InstCreation WHERE (SourceInstance.ElementName = 'it's' AND 3 < SourceInstance.X)"},
        {"SELECT * FROM CIM_InstCreation WHERE SourceInstance.Name != \"a\" OR SourceInstance.Size <= -2.5",
         "* FROM CIM_InstCreation WHERE (SourceInstance.Name <> 'a' OR SourceInstance.Size <= -2.5)"},
        {"SELECT * FROM CIM_InstCreation WHERE SourceInstance.Caption = NULL",
         "* FROM CIM_InstCreation WHERE SourceInstance.Caption = NULL"},
        {"  SELECT\t*\nFROM CIM_InstCreation  ", "* FROM CIM_InstCreation"},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(shown(parseQuery(text)), expected);
    }
}

TEST(QueryParser, RefusesWhatIsOutsideItWithAMessageThatSaysWhere) {
    // Positions count from 1: in "SELECT FROM ..." the word FROM starts at character 8. An
    // unclosed string or a number ending in a dot is reported where it starts, not where it breaks
    // off, so both cases give 27. Where the text runs out, the message says "at the end".
    const std::pair<const char *, const char *> cases[] = {
        {"", "expected SELECT at the end"},
        {"SELECT FROM CIM_InstCreation", "expected a property name or * at character 8"},
        {"SELECT * CIM_InstCreation", "expected FROM at character 10"},
        {"SELECT * FROM", "expected a class name at the end"},
        {"SELECT * FROM A, B", "a query names one class only at character 18"},
        {"SELECT * FROM A WHERE", "expected a property, a string, a number, TRUE, FALSE or NULL at the end"},
        {"SELECT * FROM A WHERE X", "expected a comparison or ISA at the end"},
        {"SELECT * FROM A WHERE X LIKE 'a%'", "LIKE is not supported at character 25"},
        {"SELECT * FROM A WHERE X IS NULL", "IS is not supported at character 25"},
        {"SELECT * FROM A WHERE (X = 1", "expected ) at the end"},
        {"SELECT * FROM A WHERE X = 'open", "a string is not closed at character 27"},
        {"SELECT * FROM A WHERE 1 = 2", "a comparison needs a property on one side at the end"},
        {"SELECT * FROM A WHERE TRUE = FALSE", "a comparison needs a property on one side at the end"},
        {"SELECT * FROM A WHERE 'x' ISA B", "ISA needs a property on its left at character 27"},
        {"SELECT * FROM A WHERE UPPER(X) = 'A'", "functions are not supported at character 28"},
        {"SELECT * FROM A WHERE S.CIM_X::Name = 1", "unexpected character ':' at character 30"},
        {"SELECT * FROM A WHERE X[0] = 1", "unexpected character '[' at character 24"},
        {"SELECT * FROM A WHERE X = 1.", "a number ends in '.' at character 27"},
        {"SELECT * FROM A WHERE X = 1 ORDER BY X", "unexpected 'ORDER' at character 29"},
        {"SELECT * FROM A; DROP", "unexpected character ';' at character 16"},
        {"SELECT * FROM WHERE", "expected a class name at character 15"},
    };
    for (const auto &[text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            parseQuery(text);
            // Reached only when parseQuery returned; it records the failure and lets the loop go
            // on to the next query.
            ADD_FAILURE() << "accepted";
        } catch (const QueryError &error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(QueryParser, BoundsNestingAndLength) {
    // A hundred levels must be refused, whether they come from brackets or from NOTs, and sixty
    // must pass. The test leaves the exact limit open between the two.
    std::string deep = "SELECT * FROM A WHERE " + std::string(100, '(') + "X = 1" + std::string(100, ')');
    EXPECT_THROW(parseQuery(deep), QueryError);
    std::string nots = "SELECT * FROM A WHERE ";
    for (int i = 0; i < 100; ++i) nots += "NOT ";
    EXPECT_THROW(parseQuery(nots + "X = 1"), QueryError);
    // The nesting here is flat, so only the length can be the reason for the refusal.
    EXPECT_THROW(parseQuery("SELECT * FROM A WHERE X = '" + std::string(20000, 'a') + "'"), QueryError);
    std::string nested = "SELECT * FROM A WHERE " + std::string(60, '(') + "X = 1" + std::string(60, ')');
    EXPECT_NO_THROW(parseQuery(nested));
}

TEST(QueryLanguages, AreWqlAndDmtfCql) {
    EXPECT_TRUE(isSupportedQueryLanguage("WQL"));
    EXPECT_TRUE(isSupportedQueryLanguage("wql"));
    EXPECT_TRUE(isSupportedQueryLanguage("DMTF:CQL"));
    // The bare CQL and the longer DMTF:CQLT are refused, so the whole name has to match, prefix
    // included, while case does not matter for WQL.
    EXPECT_FALSE(isSupportedQueryLanguage("CQL"));
    EXPECT_FALSE(isSupportedQueryLanguage("DMTF:CQLT"));
    EXPECT_FALSE(isSupportedQueryLanguage(""));
}

}  // namespace
}  // namespace kavel::indications
