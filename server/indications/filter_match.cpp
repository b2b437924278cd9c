/*
 * Evaluates a filter's parsed query against one indication and cuts the indication down to the
 * selected properties. matches() tests the class, then walks the condition tree with holds(); each
 * comparison brings both operands into a Side through resolve() and picks a null, number, boolean
 * or text comparison from them. Nothing is kept between calls, and a comparison that makes no
 * sense is false rather than an error.
 */
#include "server/indications/filter_match.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace kavel::indications {

using cimom::CimType;
using cimom::Instance;
using cimom::Value;

namespace {

// A side of a comparison: null, or one textual value with what kind of value it is.
struct Side {
    // The defaults describe a usable null, which is what resolve() returns for the literal NULL.
    bool null = true;
    bool usable = true;  // false: missing or an array
    std::string text;
    bool number = false;
    bool boolean = false;
};

// Only these two names lead into an embedded instance; any other gives null, as does one the
// indication does not carry.
const Instance *embedded(const IndicationFacts &facts, std::string_view name) {
    if (cimom::iequals(name, "SourceInstance")) return facts.source;
    if (cimom::iequals(name, "PreviousInstance")) return facts.previous;
    return nullptr;
}

bool isNumber(CimType type) {
    return cimom::isIntegerType(type) || type == CimType::Real32 || type == CimType::Real64;
}

Side fromValue(const cimom::Property *property) {
    Side side;
    if (!property) {
        side.usable = false;
        return side;
    }
    const Value &value = property->value;
    // Null is tested before the array flag, so a null array property still counts as null and can
    // equal NULL.
    if (value.isNull) return side;
    if (value.isArray || value.items.empty()) {
        side.usable = false;
        return side;
    }
    side.null = false;
    side.text = value.items.front();
    side.number = isNumber(value.type);
    side.boolean = value.type == CimType::Boolean;
    return side;
}

// A path of one name is a property of the indication itself, one of two names a property of an
// embedded instance, such as SourceInstance.EnabledState. Longer paths, and ones whose embedded
// instance is absent, are unusable.
Side resolve(const Operand &operand, const IndicationFacts &facts) {
    Side side;
    switch (operand.kind) {
        case Operand::Kind::Null: return side;
        case Operand::Kind::String:
            side.null = false;
            side.text = operand.text;
            return side;
        case Operand::Kind::Number:
            side.null = false;
            side.text = operand.text;
            side.number = true;
            return side;
        case Operand::Kind::Boolean:
            side.null = false;
            side.text = operand.text;
            side.boolean = true;
            return side;
        case Operand::Kind::Path: break;
    }
    const std::vector<std::string> &path = operand.path;
    if (path.size() == 1) return fromValue(facts.indication ? facts.indication->findProperty(path[0]) : nullptr);
    const Instance *inner = embedded(facts, path[0]);
    if (path.size() == 2 && inner) return fromValue(inner->findProperty(path[1]));
    side.usable = false;
    return side;
}

// The whole text must be a number: 12 reads, 12abc does not. Empty text needs its own test, since
// strtod would stop at its end there too.
std::optional<double> numeric(const std::string &text) {
    char *end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return number;
}

// order is negative, zero or positive, as from std::string::compare. Whatever is not named above
// the last line is taken as >=.
bool compare(const std::string &comparison, int order) {
    if (comparison == "=") return order == 0;
    if (comparison == "<>") return order != 0;
    if (comparison == "<") return order < 0;
    if (comparison == "<=") return order <= 0;
    if (comparison == ">") return order > 0;
    return order >= 0;
}

bool comparisonHolds(const Condition &condition, const IndicationFacts &facts) {
    Side left = resolve(condition.left, facts), right = resolve(condition.right, facts);
    if (!left.usable || !right.usable) return false;
    bool nullLiteral = condition.left.kind == Operand::Kind::Null || condition.right.kind == Operand::Kind::Null;
    if (left.null || right.null) {
        // A null property against a real value is false for every operator, so X = 5 and X <> 5
        // both fail when X is null. Only a literal NULL gets further: X <> NULL holds when X is 5,
        // because bothNull is false.
        if (!nullLiteral) return false;
        bool bothNull = left.null && right.null;
        return condition.comparison == "=" ? bothNull : condition.comparison == "<>" ? !bothNull : false;
    }
    // By value, 10 is greater than 9; as text it would come first. A number against a string falls
    // through to the text comparison.
    if (left.number && right.number) {
        auto a = numeric(left.text), b = numeric(right.text);
        if (!a || !b) return false;
        return compare(condition.comparison, *a < *b ? -1 : *a > *b ? 1 : 0);
    }
    // One boolean side is enough, so TRUE equals the string true. Booleans have no order, hence
    // only = and <> can hold.
    if (left.boolean || right.boolean) {
        if (condition.comparison != "=" && condition.comparison != "<>") return false;
        return compare(condition.comparison, cimom::iequals(left.text, right.text) ? 0 : 1);
    }
    return compare(condition.comparison, left.text.compare(right.text));
}

bool holds(const Condition &condition, const IndicationFacts &facts, const IsA &isA) {
    switch (condition.kind) {
        case Condition::Kind::And:
            for (const auto &operand : condition.operands)
                if (!holds(*operand, facts, isA)) return false;
            return true;
        case Condition::Kind::Or:
            for (const auto &operand : condition.operands)
                if (holds(*operand, facts, isA)) return true;
            return false;
        // Logic has two values here: a comparison with a missing property is false, so NOT around
        // it is true.
        case Condition::Kind::Not: return !holds(*condition.operands.front(), facts, isA);
        case Condition::Kind::Isa: {
            const std::vector<std::string> &path = condition.left.path;
            // ISA works on a single name that leads to an embedded instance; without that instance
            // the test is false.
            const Instance *inner = path.size() == 1 ? embedded(facts, path[0]) : nullptr;
            return inner && isA(inner->className, condition.className);
        }
        case Condition::Kind::Compare: return comparisonHolds(condition, facts);
    }
    return false;
}

}  // namespace

bool matches(const Query &query, const IndicationFacts &facts, const IsA &isA) {
    if (!facts.indication || !isA(facts.indication->className, query.className)) return false;
    return !query.where || holds(*query.where, facts, isA);
}

// The copy keeps the class name and path, and the properties stay in the indication's order, not
// the query's. A selected name the indication lacks is passed over.
Instance selected(const Query &query, const Instance &indication) {
    if (query.properties.empty()) return indication;
    Instance kept = indication;
    kept.properties.clear();
    for (const auto &property : indication.properties)
        for (const auto &name : query.properties)
            if (cimom::iequals(name, property.name)) kept.properties.push_back(property);
    return kept;
}

}  // namespace kavel::indications
