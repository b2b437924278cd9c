/*
 * Holds the table of ready-made indication filters and builds the CIM objects that stand for them.
 * A row becomes a path through predefinedFilterPath, and predefinedFilterInstance takes its key
 * properties from that same path, so the two agree for equal arguments. The builders keep no
 * state; the table is the only thing shared, and it is constant. The collection is built apart
 * from the rows, and its instance does not list them.
 */
#include "server/indications/predefined_filters.h"

namespace kavel::indications {

using cimom::CimType;
using cimom::Instance;
using cimom::ObjectPath;
using cimom::Value;

namespace {

// Part of each filter's Name key: the row "job-completion" gives
// "KAVEL:predefined:job-completion". A change here or to a row's name changes the path, so paths
// kept by clients would no longer match.
constexpr const char *kNamePrefix = "KAVEL:predefined:";

Value text(const std::string &value) { return Value::scalar(CimType::String, value); }

}  // namespace

// The table is built on the first call and the reference stays good for the life of the program.
// In the job query the brackets matter: AND binds tighter than OR, so without them ISA would guard
// only JobState = 7. The space after the OR that ends a literal matters too, as adjacent literals
// are joined and it would run into SourceInstance.
const std::vector<PredefinedFilter> &predefinedFilters() {
    static const std::vector<PredefinedFilter> filters{
        {"system-creation", "Storage system creation",
         "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_ComputerSystem"},
        {"system-deletion", "Storage system deletion",
         "SELECT * FROM CIM_InstDeletion WHERE SourceInstance ISA CIM_ComputerSystem"},
        // The only change of a storage system the server tells is of its status.
        {"system-status-change", "Storage system status change",
         "SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ComputerSystem"},
        {"system-alert", "Storage system alert",
         "SELECT * FROM CIM_AlertIndication WHERE SystemCreationClassName = 'KAVEL_StorageSystem'"},
        {"volume-creation", "Volume creation", "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_StorageVolume"},
        {"volume-deletion", "Volume deletion", "SELECT * FROM CIM_InstDeletion WHERE SourceInstance ISA CIM_StorageVolume"},
        {"volume-modification", "Volume modification",
         "SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_StorageVolume"},
        {"view-creation", "Masking view creation",
         "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_SCSIProtocolController"},
        {"view-deletion", "Masking view deletion",
         "SELECT * FROM CIM_InstDeletion WHERE SourceInstance ISA CIM_SCSIProtocolController"},
        {"view-modification", "Masking view modification",
         "SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_SCSIProtocolController"},
        {"group-creation", "Masking group creation",
         "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_MaskingGroup"},
        {"group-deletion", "Masking group deletion",
         "SELECT * FROM CIM_InstDeletion WHERE SourceInstance ISA CIM_MaskingGroup"},
        {"group-modification", "Masking group modification",
         "SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_MaskingGroup"},
        // Completed, Terminated, Killed or Exception: a job that runs no more.
        {"job-completion", "Job completion",
         "SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ConcreteJob AND "
         "(SourceInstance.JobState = 7 OR SourceInstance.JobState = 8 OR SourceInstance.JobState = 9 OR "
         "SourceInstance.JobState = 10)"},
    };
    return filters;
}

ObjectPath predefinedFilterPath(const PredefinedFilter &filter, const std::string &hostName,
                                const std::string &nameSpace) {
    return ObjectPath{"",
                      nameSpace,
                      "CIM_IndicationFilter",
                      {{"CreationClassName", text("CIM_IndicationFilter")},
                       {"Name", text(std::string(kNamePrefix) + filter.name)},
                       {"SystemCreationClassName", text("CIM_ComputerSystem")},
                       {"SystemName", text(hostName)}}};
}

// Leaves instance.path unset; a caller that needs it takes it from predefinedFilterPath with the
// namespace it serves.
Instance predefinedFilterInstance(const PredefinedFilter &filter, const std::string &hostName,
                                  const std::vector<std::string> &sourceNamespaces) {
    Instance instance;
    instance.className = "CIM_IndicationFilter";
    // Only the keys are used, so the namespace can be empty. The loop keeps the temporary path
    // alive because keys is a member of it; a function returning a reference would not.
    for (const cimom::KeyBinding &key : predefinedFilterPath(filter, hostName, "").keys)
        instance.properties.push_back(cimom::propertyOf(key.name, key.value));
    auto set = [&](const char *name, Value value) { instance.properties.push_back(cimom::propertyOf(name, std::move(value))); };
    set("ElementName", text(filter.elementName));
    set("Query", text(filter.query));
    set("QueryLanguage", text("DMTF:CQL"));
    // The value starts as null, so isNull is cleared by hand. With no source namespaces the
    // property is then an empty list, not null.
    Value sources = Value::null(CimType::String, true);
    sources.isNull = false;
    sources.items = sourceNamespaces;
    set("SourceNamespaces", sources);
    set("IndividualSubscriptionSupported", Value::scalar(CimType::Boolean, "true"));
    return instance;
}

// Unlike the filter builder, this one sets the path as well. Path and property share one id, so
// they cannot differ: system "S1" gives "S1:predefined-filters".
Instance filterCollectionInstance(const std::string &systemName, const std::string &nameSpace) {
    Instance instance;
    instance.className = kFilterCollectionClass;
    const std::string id = systemName + ":predefined-filters";
    instance.path = ObjectPath{"", nameSpace, kFilterCollectionClass, {{"InstanceID", text(id)}}};
    auto set = [&](const char *name, Value value) { instance.properties.push_back(cimom::propertyOf(name, std::move(value))); };
    set("InstanceID", text(id));
    set("CollectionName", text("Predefined filters of " + systemName));
    set("ElementName", text("Predefined indication filters"));
    return instance;
}

}  // namespace kavel::indications
