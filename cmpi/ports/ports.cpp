#include "cmpi/ports/ports.h"

#include "cmpi/masking/masking.h"
#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"

namespace kavel::ports {
namespace {

using provutil::CacheData;
using provutil::TargetPort;
using smis::CimObject;
using smis::ObjectName;
using smis::ObjectSink;
using smis::PairSink;
using smis::SystemScope;
using smis::Value;
namespace classes = smis::classes;

constexpr std::uint16_t connectionFibreChannel = 2;
constexpr std::uint16_t connectionISCSI = 7;
constexpr std::uint16_t roleTarget = 3;

bool isISCSI(const TargetPort &port) { return port.type == "iscsi"; }

// The iSCSI endpoint is named "<node name>,t,<portal group tag>"; an FC port and its endpoint by the
// port's WWN as 16 hexadecimal digits.
std::string endpointNameOf(const TargetPort &port) {
    return isISCSI(port) ? port.name + ",t," + portalGroupTag : masking::storageIDOf(port.name, "fcp");
}

ObjectName endpointName(SystemScope &scope, const TargetPort &port) {
    return smis::accessPointName(scope, isISCSI(port) ? classes::iscsiEndpoint : classes::fcEndpoint,
                                 endpointNameOf(port));
}

ObjectName fcPortName(SystemScope &scope, const TargetPort &port) {
    return smis::deviceName(scope, classes::fcPort, masking::storageIDOf(port.name, "fcp"));
}

CimObject endpointObject(SystemScope &scope, const TargetPort &port) {
    CimObject object{endpointName(scope, port), {}};
    object.set("ElementName", Value::string(isISCSI(port) ? "iSCSI portal " + port.address : "FC port " + port.name))
        .set("Description", Value::string(isISCSI(port) ? "iSCSI target " + port.name + " at " + port.address
                                                         : "SCSI target on FC port " + port.name))
        .set("ConnectionType", Value::uint16(isISCSI(port) ? connectionISCSI : connectionFibreChannel))
        .set("Role", Value::uint16(roleTarget))
        .set("OperationalStatus", smis::operationalStatusOK())
        .set("EnabledState", smis::enabledStateEnabled());
    if (isISCSI(port)) object.set("Identifier", Value::string(portalGroupTag));
    return object;
}

CimObject fcPortObject(SystemScope &scope, const TargetPort &port) {
    CimObject object{fcPortName(scope, port), {}};
    object.set("ElementName", Value::string(port.name))
        .set("PermanentAddress", Value::string(masking::storageIDOf(port.name, "fcp")))
        .set("PortType", Value::uint16(10))         // N port
        .set("LinkTechnology", Value::uint16(4))    // FC
        .set("UsageRestriction", Value::uint16(2))  // front-end only
        .set("SupportedFC4Types", Value::uint16s({8}))  // SCSI - FCP
        .set("ActiveFC4Types", Value::uint16s({8}))
        .set("OperationalStatus", smis::operationalStatusOK())
        .set("EnabledState", smis::enabledStateEnabled());
    return object;
}

// The target ports of one kind ("iscsi" or "fcp").
std::vector<TargetPort> portsOfType(SystemScope &scope, const char *type) {
    std::vector<TargetPort> ports;
    if (!scope.readPorts(ports)) return {};
    std::erase_if(ports, [&](const TargetPort &port) { return port.type != type; });
    return ports;
}

void listEndpoints(SystemScope &scope, const char *type, const ObjectSink &sink) {
    for (const TargetPort &port : portsOfType(scope, type))
        if (!sink(endpointObject(scope, port))) return;
}

void listISCSIEndpoints(SystemScope &scope, const ObjectSink &sink) { listEndpoints(scope, "iscsi", sink); }
void listFCEndpoints(SystemScope &scope, const ObjectSink &sink) { listEndpoints(scope, "fcp", sink); }

void listFCPorts(SystemScope &scope, const ObjectSink &sink) {
    for (const TargetPort &port : portsOfType(scope, "fcp"))
        if (!sink(fcPortObject(scope, port))) return;
}

// The port of a type an endpoint or FC port name names.
std::optional<TargetPort> portNamed(SystemScope &scope, const ObjectName &name, const char *type) {
    for (const TargetPort &port : portsOfType(scope, type))
        if (smis::sameObject(name, endpointName(scope, port)) ||
            (!isISCSI(port) && smis::sameObject(name, fcPortName(scope, port))))
            return port;
    return std::nullopt;
}

std::optional<CimObject> getISCSIEndpoint(SystemScope &scope, const ObjectName &name) {
    if (!name.isOfClass(classes::iscsiEndpoint)) return std::nullopt;
    std::optional<TargetPort> port = portNamed(scope, name, "iscsi");
    return port ? std::optional<CimObject>(endpointObject(scope, *port)) : std::nullopt;
}

std::optional<CimObject> getFCEndpoint(SystemScope &scope, const ObjectName &name) {
    if (!name.isOfClass(classes::fcEndpoint)) return std::nullopt;
    std::optional<TargetPort> port = portNamed(scope, name, "fcp");
    return port ? std::optional<CimObject>(endpointObject(scope, *port)) : std::nullopt;
}

std::optional<CimObject> getFCPort(SystemScope &scope, const ObjectName &name) {
    if (!name.isOfClass(classes::fcPort)) return std::nullopt;
    std::optional<TargetPort> port = portNamed(scope, name, "fcp");
    return port ? std::optional<CimObject>(fcPortObject(scope, *port)) : std::nullopt;
}

// ---------------------------------------------------------------- associations

void systemToEndpoints(SystemScope &scope, const ObjectName *system, const ObjectName *endpoint, const PairSink &sink) {
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    std::vector<TargetPort> ports;
    if (!scope.readPorts(ports)) return;
    const ObjectName group = smis::systemObjectName(scope);
    for (const TargetPort &port : ports) {
        ObjectName name = endpointName(scope, port);
        if (endpoint != nullptr && !smis::sameObject(*endpoint, name)) continue;
        if (!sink(group, name, {})) return;
    }
}

// The views (all, or the one a name names), with their group types, to visit.
void forEachView(SystemScope &scope, const ObjectName *view,
                 const std::function<bool(std::pair<ObjectName, std::string> &&)> &visit) {
    std::optional<std::string> group;
    if (view != nullptr && !(group = smis::groupOfView(scope, *view))) return;
    smis::sinkInBatches<std::pair<ObjectName, std::string>>(
        scope, provutil::kGroups,
        [&](const CacheData &data, std::vector<std::string> &keys) {
            if (group) keys.push_back(*group);
            else smis::groupNames(data, keys);
        },
        [&](const CacheData &data, const std::string &name, std::vector<std::pair<ObjectName, std::string>> &views) {
            if (auto found = data.groups.find(name); found != data.groups.end())
                views.emplace_back(smis::viewName(scope, name), found->second.type);
        },
        visit);
}

// Every view is on every target port of its type (ExposePaths does not choose target ports).
void portsToViews(SystemScope &scope, const ObjectName *port, const ObjectName *view, bool fcPortsOnly,
                  const std::function<bool(const ObjectName &, const ObjectName &)> &visit) {
    std::vector<TargetPort> ports;
    if (!scope.readPorts(ports)) return;
    std::vector<std::pair<ObjectName, TargetPort>> ends;
    for (const TargetPort &target : ports) {
        if (fcPortsOnly && isISCSI(target)) continue;
        ObjectName name = fcPortsOnly ? fcPortName(scope, target) : endpointName(scope, target);
        if (port == nullptr || smis::sameObject(*port, name)) ends.emplace_back(std::move(name), target);
    }
    if (ends.empty()) return;
    forEachView(scope, view, [&](std::pair<ObjectName, std::string> &&found) {
        for (const auto &[name, target] : ends)
            if (target.type == found.second && !visit(name, found.first)) return false;
        return true;
    });
}

void endpointsToViews(SystemScope &scope, const ObjectName *endpoint, const ObjectName *view, const PairSink &sink) {
    portsToViews(scope, endpoint, view, false,
                 [&](const ObjectName &port, const ObjectName &viewName) { return sink(port, viewName, {}); });
}

void viewsToFCPorts(SystemScope &scope, const ObjectName *view, const ObjectName *port, const PairSink &sink) {
    portsToViews(scope, port, view, true,
                 [&](const ObjectName &portName, const ObjectName &viewName) { return sink(viewName, portName, {}); });
}

void fcPortsToEndpoints(SystemScope &scope, const ObjectName *port, const ObjectName *endpoint, const PairSink &sink) {
    for (const TargetPort &target : portsOfType(scope, "fcp")) {
        ObjectName portName = fcPortName(scope, target);
        ObjectName endpointObjectName = endpointName(scope, target);
        if (port != nullptr && !smis::sameObject(*port, portName)) continue;
        if (endpoint != nullptr && !smis::sameObject(*endpoint, endpointObjectName)) continue;
        if (!sink(portName, endpointObjectName, {})) return;
    }
}

const smis::ClassDef iscsiEndpointClass{classes::iscsiEndpoint, false, listISCSIEndpoints, getISCSIEndpoint};
const smis::ClassDef fcEndpointClass{classes::fcEndpoint, false, listFCEndpoints, getFCEndpoint};
const smis::ClassDef fcPortClass{classes::fcPort, true, listFCPorts, getFCPort};

const smis::AssocDef hostedAccessPoint{classes::hostedAccessPoint, {"Antecedent", "Dependent"}, nullptr,
                                       systemToEndpoints};
const smis::AssocDef sapAvailableForElement{classes::sapAvailableForElement, {"AvailableSAP", "ManagedElement"},
                                            nullptr, endpointsToViews};
const smis::AssocDef controllerForPort{classes::controllerForPort, {"Antecedent", "Dependent"}, nullptr,
                                       viewsToFCPorts};
const smis::AssocDef deviceSAPImplementation{classes::deviceSAPImplementation, {"Antecedent", "Dependent"}, nullptr,
                                             fcPortsToEndpoints};

}  // namespace

const smis::ProviderDef provider{
    "KAVEL_PortsProvider",
    {&iscsiEndpointClass, &fcEndpointClass, &fcPortClass},
    {&hostedAccessPoint, &sapAvailableForElement, &controllerForPort, &deviceSAPImplementation},
    {},
};

}  // namespace kavel::ports

KAVEL_SMIS_FACTORIES(KAVEL_PortsProvider, kavel::ports::provider)
