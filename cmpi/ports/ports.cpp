#include "cmpi/ports/ports.h"

#include "cmpi/masking/masking.h"
#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>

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
constexpr std::uint16_t protocolTCP = 4111;
constexpr std::uint16_t protocolIPv4 = 4096;
constexpr std::uint16_t protocolIPv6 = 4097;
constexpr std::uint16_t linkEthernet = 2;

bool isISCSI(const TargetPort &port) { return port.type == "iscsi"; }
bool isFC(const TargetPort &port) { return !isISCSI(port); }

std::optional<std::uint32_t> tcpPortOf(const TargetPort &port) {
    std::uint32_t number = 0;
    const char *end = port.tcpPort.data() + port.tcpPort.size();
    auto [at, error] = std::from_chars(port.tcpPort.data(), end, number);
    if (port.tcpPort.empty() || error != std::errc() || at != end || number > 65535) return std::nullopt;
    return number;
}

// A portal whose IP address and TCP port the storage system reports has its TCP and IP endpoints, and its
// Ethernet port when the storage system names the port that carries the address.
bool hasNetworkEndpoints(const TargetPort &port) {
    in6_addr ignored{};
    return isISCSI(port) && tcpPortOf(port) &&
           (inet_pton(AF_INET, port.ipAddress.c_str(), &ignored) == 1 ||
            inet_pton(AF_INET6, port.ipAddress.c_str(), &ignored) == 1);
}
bool hasEthernetPort(const TargetPort &port) { return hasNetworkEndpoints(port) && !port.ethernetPort.empty(); }

// "02:00:00:00:00:01" as 12 upper-case hexadecimal digits, as CIM writes an Ethernet address.
std::string ethernetAddressOf(const std::string &mac) {
    std::string digits;
    for (char c : mac)
        if (c != ':' && c != '-') digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digits;
}

// The IPv6AddressType of an IPv6 address (RFC 4291: what no other prefix names is global unicast).
std::uint16_t ipv6AddressTypeOf(const in6_addr &address) {
    const unsigned char *bytes = address.s6_addr;
    const bool zeroHead = std::all_of(bytes, bytes + 10, [](unsigned char b) { return b == 0; });
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) return 2;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return 3;
    if (IN6_IS_ADDR_MULTICAST(&address)) return 4;
    if (IN6_IS_ADDR_LINKLOCAL(&address)) return 5;
    if (IN6_IS_ADDR_SITELOCAL(&address)) return 8;
    if (zeroHead && ((bytes[10] == 0xff && bytes[11] == 0xff) || (bytes[10] == 0 && bytes[11] == 0))) return 7;
    return 6;
}

// ---------------------------------------------------------------- names and objects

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

// The TCP endpoint by the portal's address ("host:port"), the IP endpoint by its IP address, the Ethernet
// port by its name on the storage system.
ObjectName tcpEndpointName(SystemScope &scope, const TargetPort &port) {
    return smis::accessPointName(scope, classes::tcpEndpoint, port.address);
}

ObjectName ipEndpointName(SystemScope &scope, const TargetPort &port) {
    return smis::accessPointName(scope, classes::ipEndpoint, port.ipAddress);
}

ObjectName ethernetPortName(SystemScope &scope, const TargetPort &port) {
    return smis::deviceName(scope, classes::ethernetPort, port.ethernetPort);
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

CimObject tcpEndpointObject(SystemScope &scope, const TargetPort &port) {
    CimObject object{tcpEndpointName(scope, port), {}};
    object.set("ElementName", Value::string("TCP " + port.address))
        .set("Description", Value::string("TCP port of iSCSI portal " + port.address))
        .set("PortNumber", Value::uint32(*tcpPortOf(port)))
        .set("ProtocolIFType", Value::uint16(protocolTCP))
        .set("OperationalStatus", smis::operationalStatusOK())
        .set("EnabledState", smis::enabledStateEnabled());
    return object;
}

CimObject ipEndpointObject(SystemScope &scope, const TargetPort &port) {
    CimObject object{ipEndpointName(scope, port), {}};
    object.set("ElementName", Value::string(port.ipAddress))
        .set("Description", Value::string("IP address of iSCSI portal " + port.address));
    in6_addr v6{};
    if (inet_pton(AF_INET6, port.ipAddress.c_str(), &v6) == 1) {
        object.set("IPv6Address", Value::string(port.ipAddress))
            .set("IPv6AddressType", Value::uint16(ipv6AddressTypeOf(v6)))
            .set("ProtocolIFType", Value::uint16(protocolIPv6));
    } else {
        object.set("IPv4Address", Value::string(port.ipAddress)).set("ProtocolIFType", Value::uint16(protocolIPv4));
    }
    object.set("OperationalStatus", smis::operationalStatusOK()).set("EnabledState", smis::enabledStateEnabled());
    return object;
}

CimObject ethernetPortObject(SystemScope &scope, const TargetPort &port) {
    CimObject object{ethernetPortName(scope, port), {}};
    const std::string address = ethernetAddressOf(port.macAddress);
    object.set("ElementName", Value::string(port.ethernetPort))
        .set("Description", Value::string("Ethernet port of iSCSI portal " + port.address))
        .set("LinkTechnology", Value::uint16(linkEthernet))
        .set("OperationalStatus", smis::operationalStatusOK())
        .set("EnabledState", smis::enabledStateEnabled());
    if (!address.empty()) object.set("PermanentAddress", Value::string(address)).set("NetworkAddresses", Value::strings({address}));
    return object;
}

// ---------------------------------------------------------------- one model for listings and GetInstance

// An object that some target ports have: which ones, its name and the object.
struct PortObjectKind {
    const char *className;
    bool (*has)(const TargetPort &port);
    ObjectName (*name)(SystemScope &scope, const TargetPort &port);
    CimObject (*object)(SystemScope &scope, const TargetPort &port);
};

const PortObjectKind iscsiEndpoints{classes::iscsiEndpoint, isISCSI, endpointName, endpointObject};
const PortObjectKind fcEndpoints{classes::fcEndpoint, isFC, endpointName, endpointObject};
const PortObjectKind fcPorts{classes::fcPort, isFC, fcPortName, fcPortObject};
const PortObjectKind tcpEndpoints{classes::tcpEndpoint, hasNetworkEndpoints, tcpEndpointName, tcpEndpointObject};
const PortObjectKind ipEndpoints{classes::ipEndpoint, hasNetworkEndpoints, ipEndpointName, ipEndpointObject};
const PortObjectKind ethernetPorts{classes::ethernetPort, hasEthernetPort, ethernetPortName, ethernetPortObject};

bool alreadyGiven(const std::vector<ObjectName> &given, const ObjectName &name) {
    return std::any_of(given.begin(), given.end(), [&](const ObjectName &other) { return smis::sameObject(other, name); });
}

// Each object of a kind once (portals may share an IP address or an Ethernet port), with the port it is of.
void forEachOfKind(SystemScope &scope, const std::vector<TargetPort> &ports, const PortObjectKind &kind,
                   const std::function<bool(const TargetPort &, ObjectName &&)> &visit) {
    std::vector<ObjectName> given;
    for (const TargetPort &port : ports) {
        if (!kind.has(port)) continue;
        ObjectName name = kind.name(scope, port);
        if (alreadyGiven(given, name)) continue;
        given.push_back(name);
        if (!visit(port, std::move(name))) return;
    }
}

template <const PortObjectKind &kind>
void listOfKind(SystemScope &scope, const ObjectSink &sink) {
    std::vector<TargetPort> ports;
    if (!scope.readPorts(ports)) return;
    forEachOfKind(scope, ports, kind, [&](const TargetPort &port, ObjectName &&) { return sink(kind.object(scope, port)); });
}

template <const PortObjectKind &kind>
std::optional<CimObject> getOfKind(SystemScope &scope, const ObjectName &name) {
    std::vector<TargetPort> ports;
    if (!name.isOfClass(kind.className) || !scope.readPorts(ports)) return std::nullopt;
    for (const TargetPort &port : ports)
        if (kind.has(port) && smis::sameObject(name, kind.name(scope, port))) return kind.object(scope, port);
    return std::nullopt;
}

// ---------------------------------------------------------------- associations

// The system hosts every access point: the target endpoints and the portals' TCP and IP endpoints.
void systemToAccessPoints(SystemScope &scope, const ObjectName *system, const ObjectName *endpoint,
                          const PairSink &sink) {
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    std::vector<TargetPort> ports;
    if (!scope.readPorts(ports)) return;
    const ObjectName host = smis::systemObjectName(scope);
    bool more = true;
    for (const PortObjectKind *kind : {&iscsiEndpoints, &fcEndpoints, &tcpEndpoints, &ipEndpoints}) {
        forEachOfKind(scope, ports, *kind, [&](const TargetPort &, ObjectName &&name) {
            if (endpoint != nullptr && !smis::sameObject(*endpoint, name)) return true;
            return more = sink(host, name, {});
        });
        if (!more) return;
    }
}

// What one object of a port rests on: the antecedent's kind and the dependent's.
struct PortLink {
    const PortObjectKind &antecedent;
    const PortObjectKind &dependent;
};

void linkedPairs(SystemScope &scope, std::initializer_list<PortLink> links, const ObjectName *antecedent,
                 const ObjectName *dependent, const PairSink &sink) {
    std::vector<TargetPort> ports;
    if (!scope.readPorts(ports)) return;
    std::vector<std::pair<ObjectName, ObjectName>> given;  // each pair once: portals share endpoints
    for (const PortLink &link : links) {
        for (const TargetPort &port : ports) {
            if (!link.antecedent.has(port) || !link.dependent.has(port)) continue;
            ObjectName lower = link.antecedent.name(scope, port);
            ObjectName upper = link.dependent.name(scope, port);
            if (antecedent != nullptr && !smis::sameObject(*antecedent, lower)) continue;
            if (dependent != nullptr && !smis::sameObject(*dependent, upper)) continue;
            if (std::any_of(given.begin(), given.end(), [&](const auto &pair) {
                    return smis::sameObject(pair.first, lower) && smis::sameObject(pair.second, upper);
                }))
                continue;
            given.emplace_back(lower, upper);
            if (!sink(lower, upper, {})) return;
        }
    }
}

// The iSCSI endpoint is bound to the portal's TCP port, which is bound to its IP address.
void bindings(SystemScope &scope, const ObjectName *antecedent, const ObjectName *dependent, const PairSink &sink) {
    linkedPairs(scope, {{tcpEndpoints, iscsiEndpoints}, {ipEndpoints, tcpEndpoints}}, antecedent, dependent, sink);
}

// An FC port implements its SCSI endpoint, an Ethernet port the IP endpoint of its address.
void deviceImplementations(SystemScope &scope, const ObjectName *device, const ObjectName *endpoint,
                           const PairSink &sink) {
    linkedPairs(scope, {{fcPorts, fcEndpoints}, {ethernetPorts, ipEndpoints}}, device, endpoint, sink);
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
    std::vector<ObjectName> given;  // the portal's addresses share its endpoint
    for (const TargetPort &target : ports) {
        if (fcPortsOnly && isISCSI(target)) continue;
        ObjectName name = fcPortsOnly ? fcPortName(scope, target) : endpointName(scope, target);
        if ((port != nullptr && !smis::sameObject(*port, name)) || alreadyGiven(given, name)) continue;
        given.push_back(name);
        ends.emplace_back(std::move(name), target);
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

const smis::ClassDef iscsiEndpointClass{classes::iscsiEndpoint, false, listOfKind<iscsiEndpoints>,
                                        getOfKind<iscsiEndpoints>};
const smis::ClassDef fcEndpointClass{classes::fcEndpoint, false, listOfKind<fcEndpoints>, getOfKind<fcEndpoints>};
const smis::ClassDef fcPortClass{classes::fcPort, true, listOfKind<fcPorts>, getOfKind<fcPorts>};
const smis::ClassDef tcpEndpointClass{classes::tcpEndpoint, false, listOfKind<tcpEndpoints>, getOfKind<tcpEndpoints>};
const smis::ClassDef ipEndpointClass{classes::ipEndpoint, false, listOfKind<ipEndpoints>, getOfKind<ipEndpoints>};
const smis::ClassDef ethernetPortClass{classes::ethernetPort, true, listOfKind<ethernetPorts>,
                                       getOfKind<ethernetPorts>};

const smis::AssocDef hostedAccessPoint{classes::hostedAccessPoint, {"Antecedent", "Dependent"}, nullptr,
                                       systemToAccessPoints};
const smis::AssocDef sapAvailableForElement{classes::sapAvailableForElement, {"AvailableSAP", "ManagedElement"},
                                            nullptr, endpointsToViews};
const smis::AssocDef controllerForPort{classes::controllerForPort, {"Antecedent", "Dependent"}, nullptr,
                                       viewsToFCPorts};
const smis::AssocDef deviceSAPImplementation{classes::deviceSAPImplementation, {"Antecedent", "Dependent"}, nullptr,
                                             deviceImplementations};
const smis::AssocDef bindsTo{classes::bindsTo, {"Antecedent", "Dependent"}, nullptr, bindings};

}  // namespace

std::optional<std::string> iscsiNodeName(SystemScope &scope) {
    std::vector<TargetPort> ports;
    if (!scope.readPorts(ports)) return std::nullopt;
    auto portal = std::find_if(ports.begin(), ports.end(), isISCSI);
    return portal == ports.end() ? std::nullopt : std::optional<std::string>(portal->name);
}

const smis::ProviderDef provider{
    "KAVEL_PortsProvider",
    {&iscsiEndpointClass, &fcEndpointClass, &fcPortClass, &tcpEndpointClass, &ipEndpointClass, &ethernetPortClass},
    {&hostedAccessPoint, &sapAvailableForElement, &controllerForPort, &deviceSAPImplementation, &bindsTo},
    {},
};

ObjectName targetEndpointName(SystemScope &scope, const TargetPort &port) { return endpointName(scope, port); }

}  // namespace kavel::ports

KAVEL_SMIS_FACTORIES(KAVEL_PortsProvider, kavel::ports::provider)
