// Whether an indication passes a filter's query, and what of it the query selects.
#pragma once

#include <functional>
#include <string_view>

#include "server/indications/query.h"
#include "server/schema/cim_model.h"

namespace kavel::indications {

// An indication about to be sent: its own properties, and the instances its SourceInstance and
// PreviousInstance embed (null where it has none).
struct IndicationFacts {
    const cimom::Instance *indication = nullptr;
    const cimom::Instance *source = nullptr;
    const cimom::Instance *previous = nullptr;
};

// True when className is ancestor or derives from it.
using IsA = std::function<bool(std::string_view className, std::string_view ancestor)>;

// The query's class must be the indication's or one of its ancestors, and its condition true. A comparison
// with a property that is missing, null or an array is false (NULL compares equal only to a null property);
// numbers compare by value when both sides are numbers, booleans without regard to letter case, strings as
// they are.
bool matches(const Query &query, const IndicationFacts &facts, const IsA &isA);

// The indication with only the properties the query selects (all of them for SELECT *).
cimom::Instance selected(const Query &query, const cimom::Instance &indication);

}  // namespace kavel::indications
