// The indication filters the server offers every client ready made: those of the profiles it registers
// (lifecycle of storage systems, volumes, views and masking groups, job completion, storage-system status),
// owned by no user, readable by all, never changed or deleted, members of one CIM_FilterCollection per
// storage system.
#pragma once

#include <string>
#include <vector>

#include "server/schema/cim_model.h"

namespace kavel::indications {

struct PredefinedFilter {
    const char *name;         // the Name key, after "KAVEL:predefined:"
    const char *elementName;  // for people
    const char *query;        // DMTF:CQL
};

const std::vector<PredefinedFilter> &predefinedFilters();

// The filter as the registry keeps it: keys of the host system, the query, its language, every source
// namespace.
cimom::Instance predefinedFilterInstance(const PredefinedFilter &filter, const std::string &hostName,
                                         const std::vector<std::string> &sourceNamespaces);
cimom::ObjectPath predefinedFilterPath(const PredefinedFilter &filter, const std::string &hostName,
                                       const std::string &nameSpace);

inline constexpr const char *kFilterCollectionClass = "CIM_FilterCollection";
// The collection of the predefined filters that a storage system hosts (CIM_HostedCollection), by the
// storage system's CIM system name (its Name key).
cimom::Instance filterCollectionInstance(const std::string &systemName, const std::string &nameSpace);

}  // namespace kavel::indications
