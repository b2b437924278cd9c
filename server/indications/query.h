// The filter queries the indication service takes: one grammar for the subset WQL and DMTF:CQL share.
//
//   SELECT * | property {, property} FROM class [WHERE condition]
//   condition: term {OR term};  term: factor {AND factor};  factor: NOT factor | ( condition ) | predicate
//   predicate: path ISA class | operand (= | <> | != | < | <= | > | >=) operand
//   operand: path | 'string' | "string" | number | TRUE | FALSE | NULL
//   path: name {. name}   (SourceInstance.Name, PreviousInstance.OperationalStatus, IndicationTime)
//
// Keywords and names compare without regard to letter case. Anything else (joins, functions, LIKE,
// array indexes, CQL's scoped names) is refused with a message naming where the query stops.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::indications {

class QueryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The query languages a filter may name; false for any other.
bool isSupportedQueryLanguage(std::string_view language);

struct Operand {
    enum class Kind { Path, String, Number, Boolean, Null };
    Kind kind = Kind::Null;
    std::vector<std::string> path;  // Kind::Path: the names between the dots
    std::string text;               // String, Number ("12", "-3.5"), Boolean ("true"/"false")
};

struct Condition {
    enum class Kind { And, Or, Not, Compare, Isa };
    Kind kind = Kind::Compare;
    std::vector<std::unique_ptr<Condition>> operands;  // And, Or: two or more; Not: one
    std::string comparison;                           // Compare: = <> < <= > >=  (!= is read as <>)
    Operand left;                                     // Compare; Isa: the path
    Operand right;                                    // Compare
    std::string className;                            // Isa
};

struct Query {
    std::vector<std::string> properties;  // empty: SELECT *
    std::string className;                // the indication class after FROM
    std::unique_ptr<Condition> where;     // null: no WHERE
};

// Parses a query; throws QueryError saying what is wrong and where.
Query parseQuery(std::string_view text);

}  // namespace kavel::indications
