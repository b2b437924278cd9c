/*
 * Answers reads of the interop namespace that describe the object manager itself: its host,
 * software, listeners, namespaces and registered profiles, and the associations between them.
 * InteropModel builds these instances at each call from the repository, the declared profiles and
 * the current access points. InteropProviders::Handler puts CMPI function tables in front of the
 * model, and registerWith hands them to the provider manager. Associations are computed as Links:
 * links() collects candidates, associate() keeps those with an end at the requested object, and
 * instances() turns the same links into instances for enumeration and GetInstance.
 */
#include "server/interop/interop.h"

#include <algorithm>

#include "broker.h"
#include "kavel_build_info.h"
#include "server/cimxml/cim_status.h"
#include "server/indications/indication_provider.h"
#include "server/indications/predefined_filters.h"
#include "server/providers/builtin_provider.h"
#include "server/providers/cmpi_bridge.h"
#include "server/schema/repository.h"

namespace kavel::cimom {

namespace {

// Part of the keys of the object manager, its namespaces, its listeners and its software, so
// changing it changes the paths of all of these.
constexpr const char *kObjectManagerName = "KAVEL:cimom";
constexpr const char *kSystemClass = "CIM_ComputerSystem";
constexpr const char *kConformsTo = "CIM_ElementConformsToProfile";
constexpr const char *kReferencedProfile = "CIM_ReferencedProfile";
constexpr const char *kRegisteredProfile = "CIM_RegisteredProfile";
constexpr const char *kObjectManager = "CIM_ObjectManager";
constexpr const char *kNamespace = "CIM_Namespace";
constexpr const char *kCimXmlMechanism = "CIM_CIMXMLCommunicationMechanism";
constexpr const char *kHostedService = "CIM_HostedService";
constexpr const char *kHostedAccessPoint = "CIM_HostedAccessPoint";
constexpr const char *kCommMechanismForManager = "CIM_CommMechanismForManager";
constexpr const char *kNamespaceInManager = "CIM_NamespaceInManager";
constexpr const char *kSoftwareIdentity = "CIM_SoftwareIdentity";
constexpr const char *kElementSoftwareIdentity = "CIM_ElementSoftwareIdentity";
constexpr const char *kHostedCollection = "CIM_HostedCollection";
constexpr const char *kMemberOfCollection = "CIM_MemberOfCollection";
constexpr const char *kIndicationFilter = "CIM_IndicationFilter";
constexpr const char *kElementCapabilities = "CIM_ElementCapabilities";
// The association classes the interop provider answers, in the interop namespaces.
const std::vector<const char *> kInteropAssociations{
    kConformsTo,         kReferencedProfile,       kHostedService,    kHostedAccessPoint,  kCommMechanismForManager,
    kNamespaceInManager, kElementSoftwareIdentity, kHostedCollection, kMemberOfCollection, kElementCapabilities};
// The other classes whose instances the interop provider answers itself, in the interop namespaces.
const std::vector<const char *> kInteropClasses{kObjectManager,   kNamespace,        kRegisteredProfile,
                                                kSystemClass,     kCimXmlMechanism,  kSoftwareIdentity,
                                                indications::kFilterCollectionClass};
// The organization codes are sent to clients as RegisteredOrganization, and they also decide the
// organization's name in a profile's InstanceID and the roles in referencedProfileLink.
constexpr int kSnia = 11;
constexpr int kDmtf = 2;

// A reference from one of the object manager's own profiles to a profile of another organization: the
// Server profile references the Indications profile, which the object manager implements beside it.
struct ForeignReference {
    // The first pair identifies the referencing profile, the second pair the one it refers to.
    int organization;
    const char *name;
    int referencedOrganization;
    const char *referencedName;
};
// The relation has one direction: Server references Indications, and the reverse pair matches
// nothing.
const ForeignReference kForeignReferences[] = {{kSnia, "Server", kDmtf, "Indications"}};

// Whether the one profile references the other: by name within its organization, or across organizations
// as the object manager's own profiles do.
bool referencesProfile(const ProfileDeclaration &referencing, const ProfileDeclaration &referenced) {
    // Within one organization the declared list decides. It holds names without versions, so a
    // reference matches every registered version of the named profile.
    if (referencing.organization == referenced.organization)
        return std::any_of(referencing.references.begin(), referencing.references.end(),
                           [&](const std::string &name) { return iequals(name, referenced.name); });
    // Across organizations the declared list is not consulted; a pair counts only if the table
    // above has it in this direction.
    return std::any_of(std::begin(kForeignReferences), std::end(kForeignReferences), [&](const ForeignReference &by) {
        return by.organization == referencing.organization && iequals(by.name, referencing.name) &&
               by.referencedOrganization == referenced.organization && iequals(by.referencedName, referenced.name);
    });
}

std::string organizationName(int organization) {
    if (organization == kSnia) return "SNIA";
    if (organization == kDmtf) return "DMTF";
    // An organization without a name here shows up in the InstanceID as its number.
    return std::to_string(organization);
}

Value text(const std::string &value) { return Value::scalar(CimType::String, value); }
// Values keep their content as text whatever their type, so 5 as a Uint16 is stored as "5".
Value number(CimType type, long value) { return Value::scalar(type, std::to_string(value)); }
Value flag(bool value) { return Value::scalar(CimType::Boolean, value ? "true" : "false"); }
Value numbers(CimType type, std::initializer_list<long> values) {
    // Starts from a null array of the type and then clears the null mark, so that even an empty
    // list would count as a value that is present.
    Value value = Value::null(type, true);
    value.isNull = false;
    for (long item : values) value.items.push_back(std::to_string(item));
    return value;
}
Value texts(std::initializer_list<std::string> values) {
    Value value = Value::null(CimType::String, true);
    value.isNull = false;
    value.items.assign(values.begin(), values.end());
    return value;
}

Property property(const std::string &name, Value value) { return propertyOf(name, std::move(value)); }

// An instance whose key properties are also its path's keys.
Instance instanceWithKeys(const std::string &className, const std::string &nameSpace, std::vector<Property> keys,
                          std::vector<Property> others) {
    Instance instance;
    instance.className = className;
    instance.path.nameSpace = nameSpace;
    instance.path.className = className;
    for (auto &key : keys) {
        // The binding copies the key before the next line moves it into the properties; in the
        // other order the path would receive an emptied property.
        instance.path.keys.push_back(KeyBinding{key.name, key.value});
        instance.properties.push_back(std::move(key));
    }
    for (auto &other : others) instance.properties.push_back(std::move(other));
    return instance;
}

// The first of the interop names is the home one; the list must not be empty.
std::string homeNamespace() { return interopNamespaces().front(); }

// The namespace a path is compared in: every interop name stands for the one interop namespace.
std::string comparedNamespace(const std::string &nameSpace) {
    // With "interop" and "root/interop" both among the interop names, they compare as equal. Any
    // other namespace is only lower-cased, so Root/KAVEL equals root/kavel.
    return isInteropNamespace(nameSpace) ? homeNamespace() : toLower(nameSpace);
}

// Takes copies because it rewrites them before comparing. The host is dropped, so a path that
// names a host matches the same path without one; class and keys are left to canonical().
bool samePath(ObjectPath a, ObjectPath b) {
    a.host.clear();
    b.host.clear();
    a.nameSpace = comparedNamespace(a.nameSpace);
    b.nameSpace = comparedNamespace(b.nameSpace);
    return a.canonical() == b.canonical();
}

}  // namespace

std::vector<ProfileDeclaration> objectManagerProfiles() {
    // Profile Registration and Server have no central class, so no provider is asked for their
    // conforming elements. Server still gets one, the object manager, through the flag the
    // constructor sets; Profile Registration gets none.
    ProfileDeclaration registration{"Profile Registration", kDmtf, "1.0.0", "", {}, {}};
    ProfileDeclaration server{"Server", kSnia, "1.6.1", "", {}, {}};
    // DSP1054: subscriptions in the interop namespace, delivered to CIM-XML listeners
    ProfileDeclaration indications{"Indications", kDmtf, "1.2.0", "CIM_IndicationService", {},
                                   {interopNamespaces().front()}};
    return {registration, server, indications};
}

// ------------------------------------------------------------------ the model

InteropModel::InteropModel(const Repository &repository, std::vector<ProfileDeclaration> providerProfiles,
                           std::string hostName)
    : repository_(repository), hostName_(std::move(hostName)) {
    // The InstanceID is the profile's only key and is derived from the declaration, which keeps it
    // the same across restarts: Profile Registration becomes
    // "KAVEL:DMTF:Profile-Registration:1.0.0", with the blank replaced by a dash. A new version of
    // a profile therefore has a new path.
    auto add = [&](const ProfileDeclaration &declaration, bool objectManager) {
        std::string id = "KAVEL:" + organizationName(declaration.organization) + ":" + declaration.name + ":" +
                         declaration.version;
        std::replace(id.begin(), id.end(), ' ', '-');
        profiles_.push_back(RegisteredProfileEntry{declaration, id, objectManager});
    };
    // The name decides only among the object manager's own profiles. Profiles from providers are
    // added with false even if one is called Server, so the object manager is never presented as
    // conforming to a provider's profile.
    for (const auto &declaration : objectManagerProfiles()) add(declaration, declaration.name == "Server");
    for (const auto &declaration : providerProfiles) add(declaration, false);
}

// Taken from the full instance, so the path and the instance cannot disagree about the keys; the
// host system and the software do the same.
ObjectPath InteropModel::objectManagerPath(const std::string &nameSpace) const { return objectManager(nameSpace).path; }

// Built without the instance, so the key here has to stay the same as the one registeredProfile()
// sets.
ObjectPath InteropModel::profilePath(const RegisteredProfileEntry &profile, const std::string &nameSpace) const {
    return ObjectPath{"", nameSpace, kRegisteredProfile, {KeyBinding{"InstanceID", text(profile.instanceId)}}};
}

// Returns null for another class, for a namespace outside interop and for an unknown InstanceID.
// The pointer leads into profiles_, and links() relies on that by comparing it with the addresses
// of the entries.
const RegisteredProfileEntry *InteropModel::findProfile(const ObjectPath &path) const {
    if (!iequals(path.className, kRegisteredProfile) || !isInteropNamespace(path.nameSpace)) return nullptr;
    for (const auto &profile : profiles_)
        if (samePath(path, profilePath(profile, path.nameSpace))) return &profile;
    return nullptr;
}

ObjectPath InteropModel::hostSystemPath(const std::string &nameSpace) const { return hostSystem(nameSpace).path; }

ObjectPath InteropModel::softwarePath(const std::string &nameSpace) const { return software(nameSpace).path; }

// One path for each listener, in the order of the access points at the time of the call.
std::vector<ObjectPath> InteropModel::communicationMechanismPaths(const std::string &nameSpace) const {
    std::vector<ObjectPath> paths;
    for (const auto &accessPoint : accessPoints()) paths.push_back(communicationMechanism(accessPoint, nameSpace).path);
    return paths;
}

std::vector<ObjectPath> InteropModel::namespacePaths(const std::string &nameSpace) const {
    std::vector<ObjectPath> paths;
    for (const auto &served : repository_.namespaces()) paths.push_back(namespaceInstance(served, nameSpace).path);
    return paths;
}

// Replaces the whole list under the lock, so a request that reads it at the same time sees the old
// list or the new one and no mixture.
void InteropModel::setAccessPoints(std::vector<AccessPoint> accessPoints) {
    std::lock_guard<std::mutex> lock(accessPointsMutex_);
    accessPoints_ = std::move(accessPoints);
}

// Returns a copy, so callers can loop over it without holding the lock while they build instances.
std::vector<AccessPoint> InteropModel::accessPoints() const {
    std::lock_guard<std::mutex> lock(accessPointsMutex_);
    return accessPoints_;
}

// The computer system the object manager runs on, named as the object manager's keys name it.
Instance InteropModel::hostSystem(const std::string &nameSpace) const {
    return instanceWithKeys(kSystemClass, nameSpace,
                            {property("CreationClassName", text(kSystemClass)), property("Name", text(hostName_))},
                            {property("ElementName", text(hostName_)), property("NameFormat", text("IP")),
                             property("Description", text("The computer system the KAVEL CIM object manager runs on")),
                             property("OperationalStatus", numbers(CimType::Uint16, {2})),
                             property("HealthState", number(CimType::Uint16, 5)),
                             property("EnabledState", number(CimType::Uint16, 2)),
                             property("RequestedState", number(CimType::Uint16, 12))});
}

// The object manager's own software: this build's version ("major.minor.revision").
Instance InteropModel::software(const std::string &nameSpace) const {
    // Splits the version at its dots into up to three numeric properties. "1.4.2" gives 1, 4 and
    // 2; "1.4" gives just the first two; a fourth part would be ignored.
    std::string version = KAVEL_VERSION;
    std::vector<Property> parts;
    const char *names[] = {"MajorVersion", "MinorVersion", "RevisionNumber"};
    size_t start = 0;
    for (const char *name : names) {
        size_t dot = version.find('.', start);
        std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Stops at the first part that is empty or not all digits, because later numbers would
        // mean little without the earlier ones: "1.4.2-rc1" gives 1 and 4 and no revision. The
        // full text is still sent as VersionString.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) break;
        parts.push_back(property(name, Value::scalar(CimType::Uint16, part)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::vector<Property> others{property("ElementName", text("KAVEL CIM object manager")),
                                 property("VersionString", text(version)), property("Manufacturer", text("KAVEL")),
                                 // 5: instrumentation
                                 property("Classifications", numbers(CimType::Uint16, {5}))};
    for (auto &part : parts) others.push_back(std::move(part));
    return instanceWithKeys(kSoftwareIdentity, nameSpace,
                            {property("InstanceID", text(std::string(kObjectManagerName) + ":software"))},
                            std::move(others));
}

// One listener as CIM-XML over HTTP(S). The operations are those the object manager serves: the basic
// reads (GetClass, EnumerateClasses/ClassNames, GetInstance, EnumerateInstances/InstanceNames,
// GetProperty), the association traversals, indications (subscriptions, delivered to CIM-XML listeners)
// and the pulled reads with EnumerationCount; one request per
// message (MULTIREQ is refused); Basic authentication unless the server was started without logins.
Instance InteropModel::communicationMechanism(const AccessPoint &accessPoint, const std::string &nameSpace) const {
    std::string scheme = accessPoint.tls ? "https" : "http";
    std::string where = accessPoint.address + ":" + std::to_string(accessPoint.port);
    // The codes and the names are parallel arrays, 3 with "Basic" and 2 with "None", so both must
    // be chosen by the same condition.
    Value authentication = accessPoint.basicAuthentication ? numbers(CimType::Uint16, {3}) : numbers(CimType::Uint16, {2});
    Value authenticationNames = accessPoint.basicAuthentication ? texts({"Basic"}) : texts({"None"});
    // The key Name is made of the scheme and the port, for example
    // "KAVEL:cimom:cim-xml:https:5989". The functional profile codes and their descriptions are
    // matched by position, from 2 with "Basic Read" to 11 with "Pulled Read Count", so an entry
    // has to be added to or removed from both lists at the same place.
    return instanceWithKeys(
        kCimXmlMechanism, nameSpace,
        {property("SystemCreationClassName", text(kSystemClass)), property("SystemName", text(hostName_)),
         property("CreationClassName", text(kCimXmlMechanism)),
         property("Name", text(std::string(kObjectManagerName) + ":cim-xml:" + scheme + ":" +
                               std::to_string(accessPoint.port)))},
        {property("ElementName", text("CIM-XML over " + std::string(accessPoint.tls ? "HTTPS" : "HTTP") + " at " + where)),
         property("Description", text(scheme + "://" + where + "/cimom")),
         property("CommunicationMechanism", number(CimType::Uint16, 2)),
         property("Version", text("1.2")),
         property("CIMXMLProtocolVersion", number(CimType::Uint16, 1)),
         property("CIMValidated", flag(false)),
         property("FunctionalProfilesSupported", numbers(CimType::Uint16, {2, 6, 9, 10, 11})),
         property("FunctionalProfileDescriptions",
                  texts({"Basic Read", "Association Traversal", "Indications", "Pulled Read", "Pulled Read Count"})),
         property("MultipleOperationsSupported", flag(false)),
         property("AuthenticationMechanismsSupported", std::move(authentication)),
         property("AuthenticationMechanismDescriptions", std::move(authenticationNames)),
         // 2: not advertised (no SLP)
         property("AdvertiseTypes", numbers(CimType::Uint16, {2})),
         property("OperationalStatus", numbers(CimType::Uint16, {2})),
         property("EnabledState", number(CimType::Uint16, 2)),
         property("RequestedState", number(CimType::Uint16, 12))});
}

// SystemName here and the Name of the host system both come from hostName_, so a client can match
// the object manager's keys with the computer system. The listeners and namespaces repeat the same
// system keys.
Instance InteropModel::objectManager(const std::string &nameSpace) const {
    return instanceWithKeys(kObjectManager, nameSpace,
                            {property("SystemCreationClassName", text(kSystemClass)),
                             property("SystemName", text(hostName_)),
                             property("CreationClassName", text(kObjectManager)),
                             property("Name", text(kObjectManagerName))},
                            {property("ElementName", text("KAVEL CIM object manager")),
                             // Clients read the server's version from the words after "version".
                             property("Description", text(std::string("The CIM object manager of the KAVEL "
                                                                      "storage service, version ") + KAVEL_VERSION)),
                             property("OperationalStatus", numbers(CimType::Uint16, {2})),
                             property("HealthState", number(CimType::Uint16, 5)),
                             property("EnabledState", number(CimType::Uint16, 2)),
                             property("RequestedState", number(CimType::Uint16, 12)),
                             property("EnabledDefault", number(CimType::Uint16, 2)),
                             property("Started", flag(true)),
                             property("GatherStatisticalData", flag(false))});
}

// The two names play different parts: served is the namespace being described, such as root/kavel,
// and nameSpace is the interop namespace this instance itself is in. The ObjectManager keys must
// repeat those set in objectManager().
Instance InteropModel::namespaceInstance(const std::string &served, const std::string &nameSpace) const {
    return instanceWithKeys(kNamespace, nameSpace,
                            {property("SystemCreationClassName", text(kSystemClass)),
                             property("SystemName", text(hostName_)),
                             property("ObjectManagerCreationClassName", text(kObjectManager)),
                             property("ObjectManagerName", text(kObjectManagerName)),
                             property("CreationClassName", text(kNamespace)), property("Name", text(served))},
                            {property("ElementName", text(served)),
                             property("ClassInfo", number(CimType::Uint16, 1)),
                             property("DescriptionOfClassInfo", text("CIM 2.41.0")),
                             property("ClassType", number(CimType::Uint16, 2)),
                             property("ClassTypeVersion", text("2.41.0"))});
}

// The same name is given as ElementName and as RegisteredName, while the InstanceID is the derived
// one from the constructor.
Instance InteropModel::registeredProfile(const RegisteredProfileEntry &profile, const std::string &nameSpace) const {
    const ProfileDeclaration &declaration = profile.declaration;
    return instanceWithKeys(kRegisteredProfile, nameSpace, {property("InstanceID", text(profile.instanceId))},
                            {property("ElementName", text(declaration.name)),
                             property("RegisteredName", text(declaration.name)),
                             property("RegisteredVersion", text(declaration.version)),
                             property("RegisteredOrganization", number(CimType::Uint16, declaration.organization)),
                             property("SpecificationType", number(CimType::Uint16, 2)),
                             // 2: not advertised (no SLP)
                             property("AdvertiseTypes", numbers(CimType::Uint16, {2}))});
}

// Compares the class name without regard to case but does not look at subclasses, and gives an
// empty list for a class the model does not know. Filter collections and associations are not
// covered here: they may need a provider call within the request, so Handler::instances() adds
// them.
std::vector<Instance> InteropModel::instancesOf(std::string_view className, const std::string &nameSpace) const {
    std::vector<Instance> instances;
    if (iequals(className, kObjectManager)) instances.push_back(objectManager(nameSpace));
    if (iequals(className, kNamespace))
        for (const auto &served : repository_.namespaces()) instances.push_back(namespaceInstance(served, nameSpace));
    if (iequals(className, kRegisteredProfile))
        for (const auto &profile : profiles_) instances.push_back(registeredProfile(profile, nameSpace));
    if (iequals(className, kSystemClass)) instances.push_back(hostSystem(nameSpace));
    if (iequals(className, kSoftwareIdentity)) instances.push_back(software(nameSpace));
    if (iequals(className, kCimXmlMechanism))
        for (const auto &accessPoint : accessPoints())
            instances.push_back(communicationMechanism(accessPoint, nameSpace));
    return instances;
}

// ------------------------------------------------------------------ the providers

namespace {

// One association instance: two ends, each a role and the path it refers to.
struct Link {
    // Each role is the name of the reference property that holds the path after it.
    std::string assocClass;
    std::string roleA;
    ObjectPath a;
    std::string roleB;
    ObjectPath b;

    // Both references become keys and there are no other properties, so two links with the same
    // class and ends have the same path.
    Instance instance(const std::string &nameSpace) const {
        return instanceWithKeys(assocClass, nameSpace,
                                {property(roleA, Value::reference(a)), property(roleB, Value::reference(b))}, {});
    }
};

// What an association call asks for; empty names match everything.
struct LinkFilter {
    std::string assocClass;
    std::string resultClass;
    std::string role;
    std::string resultRole;
};

// CMPI passes null for a filter the client left out; as an empty text it restricts nothing.
std::string textOf(const char *chars) { return chars ? chars : ""; }

// The namespace the request was sent to, or an empty text if the context has no such entry or the
// entry is not a string. Callers use it when an object path comes without a namespace.
std::string contextNamespace(const CMPIContext *ctx) {
    CMPIData entry = ctx->ft->getEntry(ctx, CMPIInitNameSpace, nullptr);
    if (entry.type != CMPI_string || !entry.value.string) return "";
    return textOf(entry.value.string->ft->getCharPtr(entry.value.string, nullptr));
}

}  // namespace

// The CMPI side of the interop provider. Each MI holds a pointer to this object, and the provider
// manager is given pointers to the MIs, so a handler must stay at one address for as long as it is
// registered; InteropProviders keeps it on the heap for that.
class InteropProviders::Handler {
public:
    Handler(const Repository &repository, broker::Broker &broker, std::vector<ProfileDeclaration> profiles,
            std::string hostName)
        : repository_(repository), broker_(broker), model_(repository, std::move(profiles), std::move(hostName)) {
        // Stores this as the handle, which of() turns back into the handler when CMPI calls one of
        // the static functions.
        instanceMI_ = CMPIInstanceMI{this, &instanceFT_};
        associationMI_ = CMPIAssociationMI{this, &associationFT_};
    }

    CMPIInstanceMI *instanceMI() { return &instanceMI_; }
    CMPIAssociationMI *associationMI() { return &associationMI_; }
    const InteropModel &model() const { return model_; }
    void setAccessPoints(std::vector<AccessPoint> accessPoints) { model_.setAccessPoints(std::move(accessPoints)); }

    // Where the conformance association is answered outside the interop namespaces.
    std::vector<std::string> conformanceNamespaces() const {
        // Leaves out profiles without a central class, since they have no elements to start from,
        // as well as interop namespaces, which the main registration covers. Names that differ
        // only in case are kept once, in the first spelling: root/kavel and ROOT/KAVEL give one
        // entry.
        std::vector<std::string> names;
        for (const auto &profile : model_.profiles())
            for (const auto &ns : profile.declaration.namespaces)
                if (!profile.declaration.centralClass.empty() && !isInteropNamespace(ns) &&
                    std::none_of(names.begin(), names.end(), [&](const std::string &n) { return iequals(n, ns); }))
                    names.push_back(ns);
        return names;
    }

private:
    // Both are borrowed, so the repository and the broker have to outlive the handler.
    const Repository &repository_;
    broker::Broker &broker_;
    InteropModel model_;
    CMPIInstanceMI instanceMI_{};
    CMPIAssociationMI associationMI_{};
    static const CMPIInstanceMIFT instanceFT_;
    static const CMPIAssociationMIFT associationFT_;

    // The counterpart of the constructor's assignment: the handle must be one this class has set,
    // as the cast checks nothing.
    static Handler &of(const void *hdl) { return *static_cast<Handler *>(const_cast<void *>(hdl)); }

    CMPIStatus failure(int code, const std::string &message) { return failureStatus(broker_, code, message); }

    // Runs an MI call, turning what it throws into its status.
    template <typename Body>
    CMPIStatus guarded(Body &&body) {
        return guardedStatus(broker_, "interop", std::forward<Body>(body));
    }

    void returnInstances(const CMPIResult *result, const std::vector<Instance> &instances, bool namesOnly) {
        // The full name is needed: the member function of the same name hides the free one, and an
        // unqualified call would look only at the member.
        kavel::cimom::returnInstances(broker_, repository_, result, instances, namesOnly);
    }

    // The instances of the central class of a profile, through its provider, in each of its namespaces.
    std::vector<ObjectPath> conformingElements(const CMPIContext *ctx, const RegisteredProfileEntry &profile,
                                               const std::string &nameSpace) {
        // For the Server profile the answer is known without a provider: the object manager, in
        // the interop namespace the caller works in.
        if (profile.describesObjectManager) return {model_.objectManagerPath(nameSpace)};
        std::vector<ObjectPath> elements;
        const ProfileDeclaration &declaration = profile.declaration;
        if (declaration.centralClass.empty()) return elements;
        CmpiBridge bridge(broker_.cmpi(), repository_);
        for (const auto &ns : declaration.namespaces) {
            CMPIObjectPath *classPath = broker_.newObjectPath(ns, declaration.centralClass);
            CMPIStatus status{CMPI_RC_OK, nullptr};
            const CMPIBroker *cmpi = broker_.cmpi();
            // Goes through the broker with the context of the request, so the class's own provider
            // lists its instances.
            CMPIEnumeration *names = cmpi->bft->enumerateInstanceNames(cmpi, ctx, classPath, &status);
            // A failure in one namespace ends the whole call; a partial list is not returned as if
            // it were complete.
            throwOnError(status, "enumerating " + declaration.centralClass + " in " + ns);
            while (names && names->ft->hasNext(names, nullptr)) {
                CMPIData item = names->ft->getNext(names, nullptr);
                if (item.type != CMPI_ref || !item.value.ref) continue;
                ObjectPath path = bridge.fromObjectPath(item.value.ref);
                // A provider may leave the namespace out of its paths. The one just enumerated is
                // filled in, because samePath() compares namespaces and the path is later used to
                // read the instance.
                if (path.nameSpace.empty()) path.nameSpace = ns;
                path.host.clear();
                elements.push_back(std::move(path));
            }
        }
        return elements;
    }

    // Every association instance that may touch the object (all of them when object is null), with interop
    // ends in the given interop namespace.
    std::vector<Link> links(const CMPIContext *ctx, const ObjectPath *object, const std::string &interopNs,
                            const LinkFilter &filter) {
        std::vector<Link> result;
        // The filter may name a superclass. A request for CIM_Dependency, for instance, also wants
        // CIM_HostedService, because isA follows the schema's inheritance. An empty filter wants
        // every class.
        auto wanted = [&](const char *assocClass) {
            return filter.assocClass.empty() || repository_.isA(assocClass, filter.assocClass);
        };
        // No object means an enumeration of the association class, which is asked for in interop,
        // so it is treated like an interop object.
        bool fromInterop = !object || isInteropNamespace(object->nameSpace);
        const RegisteredProfileEntry *objectProfile = object ? model_.findProfile(*object) : nullptr;
        if (wanted(kConformsTo)) {
            for (const auto &profile : model_.profiles()) {
                const ProfileDeclaration &declaration = profile.declaration;
                // an interop object conforms only to a profile whose central class is served in interop
                bool centralHere = object && !declaration.centralClass.empty() &&
                                   repository_.isA(object->className, declaration.centralClass) &&
                                   (!fromInterop || std::any_of(declaration.namespaces.begin(),
                                                                declaration.namespaces.end(), isInteropNamespace));
                // Finding the conforming elements can mean a provider call, so a profile is
                // skipped unless the object could be one of its ends: the profile itself, the
                // object manager, or an instance of the central class. This is a rough choice;
                // associate() makes the exact comparison.
                bool relevant = !object || objectProfile == &profile ||
                                (profile.describesObjectManager && iequals(object->className, kObjectManager)) ||
                                centralHere;
                if (!relevant) continue;
                // All elements of the profile are linked, also when the object is just one of
                // them; the ones that do not touch it are dropped later.
                for (auto &element : conformingElements(ctx, profile, interopNs))
                    result.push_back(Link{kConformsTo, "ConformantStandard", model_.profilePath(profile, interopNs),
                                          "ManagedElement", std::move(element)});
            }
        }
        // Both ends are profiles in interop, so an object from elsewhere cannot have such a link.
        // Every ordered pair is tried, and the direction matters: Server with Indications gives a
        // link, Indications with Server does not.
        if (wanted(kReferencedProfile) && fromInterop) {
            for (const auto &referencing : model_.profiles())
                for (const auto &referenced : model_.profiles())
                    if (referencesProfile(referencing.declaration, referenced.declaration))
                        result.push_back(referencedProfileLink(referencing, referenced, interopNs));
        }
        // Does not look at the object at all, since these links are few and cost no provider call.
        if (fromInterop) objectManagerLinks(interopNs, wanted, result);
        // Tested here because filterCollectionLinks lists the storage systems, which asks their
        // provider; requests for other associations are spared that.
        if (wanted(kHostedCollection) || wanted(kMemberOfCollection))
            filterCollectionLinks(ctx, object, interopNs, wanted, result);
        return result;
    }

    // The storage systems: the conforming elements of the Array profile, when a provider declares it.
    std::vector<ObjectPath> storageSystems(const CMPIContext *ctx, const std::string &interopNs) {
        // The first SNIA profile called Array decides. Without one the list is empty, and there
        // are then no filter collections and no links to them.
        for (const auto &profile : model_.profiles())
            if (profile.declaration.organization == kSnia && iequals(profile.declaration.name, "Array"))
                return conformingElements(ctx, profile, interopNs);
        return {};
    }

    // Gives an empty text when the path has no Name key or the key has no value.
    static std::string systemNameOf(const ObjectPath &system) {
        const KeyBinding *name = system.findKey("Name");
        return name && !name->value.items.empty() ? name->value.items.front() : "";
    }

    // Each storage system hosts a collection of the predefined indication filters, every one its member.
    template <typename Wanted>
    void filterCollectionLinks(const CMPIContext *ctx, const ObjectPath *object, const std::string &interopNs,
                               const Wanted &wanted, std::vector<Link> &result) {
        const bool fromInterop = !object || isInteropNamespace(object->nameSpace);
        // Returns before any provider is asked if the object cannot be an end of these links. In
        // interop that leaves filter collections and filters, elsewhere computer systems and their
        // subclasses.
        if (object && (fromInterop ? !iequals(object->className, indications::kFilterCollectionClass) &&
                                         !iequals(object->className, kIndicationFilter)
                                   : !repository_.isA(object->className, kSystemClass)))
            return;
        // Two different system names are in use here: a collection is named after its storage
        // system, while the predefined filters carry the name of the host the object manager runs
        // on. Exchanging them would produce paths that match no instance.
        const ObjectPath host = model_.hostSystemPath(interopNs);
        const std::string hostName = systemNameOf(host);
        for (const ObjectPath &system : storageSystems(ctx, interopNs)) {
            // Asked from a storage system, only that system's collection is of interest.
            if (object && !fromInterop && !samePath(system, *object)) continue;
            ObjectPath collection = indications::filterCollectionInstance(systemNameOf(system), interopNs).path;
            if (wanted(kHostedCollection))
                result.push_back(Link{kHostedCollection, "Antecedent", system, "Dependent", collection});
            // Both ends of a membership are in interop, so it is skipped when the object is a
            // storage system in another namespace.
            if (!wanted(kMemberOfCollection) || !fromInterop) continue;
            for (const indications::PredefinedFilter &filter : indications::predefinedFilters())
                result.push_back(Link{kMemberOfCollection, "Collection", collection, "Member",
                                      indications::predefinedFilterPath(filter, hostName, interopNs)});
        }
    }

    // SNIA profiles name the referencing profile Antecedent, as SNIA clients read them; the DMTF's the
    // referenced one.
    Link referencedProfileLink(const RegisteredProfileEntry &referencing, const RegisteredProfileEntry &referenced,
                               const std::string &interopNs) const {
        // The organization of the referencing profile chooses the roles. For Server, a SNIA
        // profile, referencing Indications, Server is the Antecedent and Indications the
        // Dependent; a DMTF profile that references another would be the Dependent.
        ObjectPath referencingPath = model_.profilePath(referencing, interopNs);
        ObjectPath referencedPath = model_.profilePath(referenced, interopNs);
        if (referencing.declaration.organization == kSnia)
            return Link{kReferencedProfile, "Antecedent", referencingPath, "Dependent", referencedPath};
        return Link{kReferencedProfile, "Antecedent", referencedPath, "Dependent", referencingPath};
    }

    // The object manager's place: its host, its communication mechanisms, its namespaces and its software;
    // the indication service on the same host, and its capabilities.
    template <typename Wanted>
    void objectManagerLinks(const std::string &interopNs, const Wanted &wanted, std::vector<Link> &result) const {
        ObjectPath host = model_.hostSystemPath(interopNs);
        ObjectPath manager = model_.objectManagerPath(interopNs);
        // Uses the name of the host system, as the service runs there. It has to match the path
        // under which the indication provider serves it, or a client could not read the far end.
        ObjectPath indicationService = indications::indicationServicePath(systemNameOf(host), interopNs);
        if (wanted(kHostedService)) {
            result.push_back(Link{kHostedService, "Antecedent", host, "Dependent", manager});
            result.push_back(Link{kHostedService, "Antecedent", host, "Dependent", indicationService});
        }
        if (wanted(kElementCapabilities))
            result.push_back(Link{kElementCapabilities, "ManagedElement", indicationService, "Capabilities",
                                  indications::indicationServiceCapabilitiesPath(interopNs)});
        // The mechanisms are the far end of two associations, so their paths are built once for
        // both, and not at all if neither is wanted.
        if (wanted(kHostedAccessPoint) || wanted(kCommMechanismForManager)) {
            for (const auto &mechanism : model_.communicationMechanismPaths(interopNs)) {
                if (wanted(kHostedAccessPoint))
                    result.push_back(Link{kHostedAccessPoint, "Antecedent", host, "Dependent", mechanism});
                if (wanted(kCommMechanismForManager))
                    result.push_back(Link{kCommMechanismForManager, "Antecedent", manager, "Dependent", mechanism});
            }
        }
        if (wanted(kNamespaceInManager))
            for (const auto &served : model_.namespacePaths(interopNs))
                result.push_back(Link{kNamespaceInManager, "Antecedent", manager, "Dependent", served});
        // The software is the Antecedent and the object manager the Dependent, unlike the links
        // above, where the manager is the Antecedent or the host is.
        if (wanted(kElementSoftwareIdentity))
            result.push_back(Link{kElementSoftwareIdentity, "Antecedent", model_.softwarePath(interopNs), "Dependent",
                                  manager});
    }

    // Whether the interop provider answers the class's instances itself (else the class's provider does).
    static bool servedHere(const std::string &className) {
        // Indication filters are deliberately not in this list although filter links end at them,
        // so associate() reads those through the broker.
        return std::any_of(kInteropClasses.begin(), kInteropClasses.end(),
                           [&](const char *name) { return iequals(className, name); });
    }

    // The interop namespace the answer's interop ends are in: the request's when it is one, else the home one.
    static std::string interopNamespaceFor(const std::string &requestNamespace) {
        // A client that asks in root/interop gets paths in root/interop back and can use them as
        // they are; one that asks in root/kavel gets the home name.
        return isInteropNamespace(requestNamespace) ? requestNamespace : homeNamespace();
    }

    // The far ends (associators) or the association instances (references) of the object.
    void associate(const CMPIContext *ctx, const CMPIResult *result, const CMPIObjectPath *op, const LinkFilter &filter,
                   bool associators, bool namesOnly) {
        CmpiBridge bridge(broker_.cmpi(), repository_);
        ObjectPath object = bridge.fromObjectPath(op);
        std::string requestNs = contextNamespace(ctx);
        if (object.nameSpace.empty()) object.nameSpace = requestNs;
        // Follows the namespace of the request, whereas the object's own namespace decides in
        // links() which associations are possible.
        std::string interopNs = interopNamespaceFor(requestNs);
        std::vector<Instance> answers;
        std::vector<ObjectPath> farEnds;
        for (const auto &link : links(ctx, &object, interopNs, filter)) {
            // Looks at the link from both sides, because the object may be either end. For the
            // host and CIM_HostedService the object is side a and the far end is the manager; for
            // the manager it is the other way round.
            for (int side = 0; side < 2; ++side) {
                const ObjectPath &near = side == 0 ? link.a : link.b;
                const ObjectPath &far = side == 0 ? link.b : link.a;
                const std::string &role = side == 0 ? link.roleA : link.roleB;
                const std::string &farRole = side == 0 ? link.roleB : link.roleA;
                // The exact test: links() also returns links that do not touch the object.
                if (!samePath(near, object)) continue;
                if (!filter.role.empty() && !iequals(filter.role, role)) continue;
                if (associators) {
                    // Result role and result class concern the far end and apply to associators
                    // only. The result class may name a superclass of the far end's class.
                    if (!filter.resultRole.empty() && !iequals(filter.resultRole, farRole)) continue;
                    if (!filter.resultClass.empty() && !repository_.isA(far.className, filter.resultClass)) continue;
                    farEnds.push_back(far);
                } else {
                    // The association instance is placed in the namespace the request came from,
                    // also when its ends are in others.
                    answers.push_back(link.instance(requestNs));
                }
            }
        }
        if (!associators) return returnInstances(result, answers, namesOnly);
        for (const auto &far : farEnds) {
            if (namesOnly) {
                // Names need no reading of the far end, so one that has disappeared meanwhile can
                // still be listed.
                result->ft->returnObjectPath(result, bridge.toObjectPath(far));
                continue;
            }
            // Instances this handler makes itself are built directly, without going round through
            // the broker.
            if (isInteropNamespace(far.nameSpace) && servedHere(far.className)) {
                // Builds all instances of the class and returns the one with the far end's path;
                // if none has it any more, nothing is returned for this end.
                for (auto &instance : instances(ctx, far.className, far.nameSpace))
                    if (samePath(instance.path, far)) result->ft->returnInstance(result, bridge.toInstance(instance));
                continue;
            }
            const CMPIBroker *cmpi = broker_.cmpi();
            CMPIStatus status{CMPI_RC_OK, nullptr};
            CMPIInstance *instance = cmpi->bft->getInstance(cmpi, ctx, bridge.toObjectPath(far), nullptr, &status);
            if (status.rc == CMPI_RC_ERR_NOT_FOUND) continue;  // gone since it was listed
            // Any other error ends the call, although instances returned before it have already
            // been handed to the result.
            throwOnError(status, "reading " + far.toString());
            if (instance) result->ft->returnInstance(result, instance);
        }
        result->ft->returnDone(result);
    }

    void enumerate(const CMPIContext *ctx, const CMPIResult *result, const CMPIObjectPath *classPath, bool namesOnly) {
        CmpiBridge bridge(broker_.cmpi(), repository_);
        ObjectPath requested = bridge.fromObjectPath(classPath);
        // The namespace in the class path has precedence; that of the request fills in when the
        // path has none.
        std::string nameSpace = requested.nameSpace.empty() ? contextNamespace(ctx) : requested.nameSpace;
        returnInstances(result, instances(ctx, requested.className, nameSpace), namesOnly);
    }

    // Every instance of exactly className in the namespace.
    std::vector<Instance> instances(const CMPIContext *ctx, const std::string &className, const std::string &nameSpace) {
        // The second registration covers other namespaces for association calls only, so there is
        // nothing to enumerate or get outside interop.
        if (!isInteropNamespace(nameSpace)) return {};
        std::vector<Instance> found = model_.instancesOf(className, nameSpace);
        // Made here and not in the model because the storage systems have to be asked from their
        // provider. Each system gives one collection.
        if (iequals(className, indications::kFilterCollectionClass))
            for (const ObjectPath &system : storageSystems(ctx, nameSpace))
                found.push_back(indications::filterCollectionInstance(systemNameOf(system), nameSpace));
        bool association = std::any_of(kInteropAssociations.begin(), kInteropAssociations.end(),
                                       [&](const char *name) { return iequals(className, name); });
        if (association) {
            // links() also returns subclasses of the class in the filter, so the loop checks for
            // the exact name. Otherwise a link could be returned once for its own class and again
            // for a superclass that is listed here too.
            LinkFilter filter{className, "", "", ""};
            for (const auto &link : links(ctx, nullptr, nameSpace, filter))
                if (iequals(link.assocClass, className)) found.push_back(link.instance(nameSpace));
        }
        return found;
    }

    // Computes all instances of the class and picks the one with the requested path, so a
    // GetInstance costs as much as an enumeration but can never disagree with it.
    void get(const CMPIContext *ctx, const CMPIResult *result, const CMPIObjectPath *instPath) {
        CmpiBridge bridge(broker_.cmpi(), repository_);
        ObjectPath path = bridge.fromObjectPath(instPath);
        if (path.nameSpace.empty()) path.nameSpace = contextNamespace(ctx);
        for (auto &instance : instances(ctx, path.className, path.nameSpace))
            if (samePath(instance.path, path)) return returnInstances(result, {instance}, false);
        // Thrown on purpose: get() runs inside guarded(), which turns the error into the CMPI
        // status of the call.
        throw CimError{kCimErrNotFound, "no instance " + path.toString()};
    }

    // ---- the CMPI function tables

    static CMPIStatus cleanupInstance(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean) { return {CMPI_RC_OK, nullptr}; }
    // Neither cleanup frees anything, because the handler belongs to InteropProviders and serves
    // both MIs.
    static CMPIStatus cleanupAssociation(CMPIAssociationMI *, const CMPIContext *, CMPIBoolean) {
        return {CMPI_RC_OK, nullptr};
    }
    // This function and those after it only unpack the handle and the arguments; the work is done
    // inside guarded(), so that no C++ exception crosses the CMPI function table.
    static CMPIStatus enumerateInstanceNames(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                             const CMPIObjectPath *classPath) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.enumerate(ctx, rslt, classPath, true); });
    }
    // The property list in the last parameter is not used; the instances are handed over with all
    // their properties.
    static CMPIStatus enumerateInstances(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                         const CMPIObjectPath *classPath, const char **) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.enumerate(ctx, rslt, classPath, false); });
    }
    static CMPIStatus getInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                  const CMPIObjectPath *instPath, const char **) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.get(ctx, rslt, instPath); });
    }
    // One answer for creating, changing and deleting, and for execQuery as well.
    static CMPIStatus readOnly(CMPIInstanceMI *mi) {
        return of(mi->hdl).failure(kCimErrNotSupported, "the interop classes are read-only");
    }
    static CMPIStatus createInstance(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                                     const CMPIInstance *) {
        return readOnly(mi);
    }
    static CMPIStatus modifyInstance(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                                     const CMPIInstance *, const char **) {
        return readOnly(mi);
    }
    static CMPIStatus deleteInstance(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *) {
        return readOnly(mi);
    }
    static CMPIStatus execQuery(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                                const char *, const char *) {
        return readOnly(mi);
    }
    static CMPIStatus enumerateInstancesFiltered(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *,
                                                 const CMPIObjectPath *, const char **, const char *, const char *,
                                                 CMPIBoolean) {
        return of(mi->hdl).failure(kCimErrNotSupported, "queries are not supported");
    }
    static CMPIStatus associators(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                  const CMPIObjectPath *op, const char *assocClass, const char *resultClass,
                                  const char *role, const char *resultRole, const char **) {
        Handler &self = of(mi->hdl);
        LinkFilter filter{textOf(assocClass), textOf(resultClass), textOf(role), textOf(resultRole)};
        // The two flags say whether far ends are wanted and whether names are enough; the four
        // association calls are the four combinations.
        return self.guarded([&] { self.associate(ctx, rslt, op, filter, true, false); });
    }
    static CMPIStatus associatorNames(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                      const CMPIObjectPath *op, const char *assocClass, const char *resultClass,
                                      const char *role, const char *resultRole) {
        Handler &self = of(mi->hdl);
        LinkFilter filter{textOf(assocClass), textOf(resultClass), textOf(role), textOf(resultRole)};
        return self.guarded([&] { self.associate(ctx, rslt, op, filter, true, true); });
    }
    static CMPIStatus references(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                 const CMPIObjectPath *op, const char *resultClass, const char *role, const char **) {
        Handler &self = of(mi->hdl);
        // In a references call the result class restricts the association and not the far end, so
        // it goes into assocClass. The two far-end fields stay empty, as there is no far end to
        // select.
        LinkFilter filter{textOf(resultClass), "", textOf(role), ""};
        return self.guarded([&] { self.associate(ctx, rslt, op, filter, false, false); });
    }
    static CMPIStatus referenceNames(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                     const CMPIObjectPath *op, const char *resultClass, const char *role) {
        Handler &self = of(mi->hdl);
        LinkFilter filter{textOf(resultClass), "", textOf(role), ""};
        return self.guarded([&] { self.associate(ctx, rslt, op, filter, false, true); });
    }
    static CMPIStatus associatorsFiltered(CMPIAssociationMI *mi, const CMPIContext *, const CMPIResult *,
                                          const CMPIObjectPath *, const char *, const char *, const char *,
                                          const char *, const char **, const char *, const char *, CMPIBoolean) {
        return of(mi->hdl).failure(kCimErrNotSupported, "queries are not supported");
    }
    static CMPIStatus referencesFiltered(CMPIAssociationMI *mi, const CMPIContext *, const CMPIResult *,
                                         const CMPIObjectPath *, const char *, const char *, const char **,
                                         const char *, const char *, CMPIBoolean) {
        return of(mi->hdl).failure(kCimErrNotSupported, "queries are not supported");
    }
};

// The entries are matched by position with the members of the CMPI table, so their order must not
// change. Several neighbours have the same type, and the compiler would accept them exchanged.
const CMPIInstanceMIFT InteropProviders::Handler::instanceFT_ = {
    CMPICurrentVersion, CMPICurrentVersion, "KAVEL_Interop", cleanupInstance, enumerateInstanceNames,
    enumerateInstances, getInstance, createInstance, modifyInstance, deleteInstance, execQuery,
    enumerateInstancesFiltered};

// Also filled by position. The main and the conformance registration share this table and the MI
// it belongs to.
const CMPIAssociationMIFT InteropProviders::Handler::associationFT_ = {
    CMPICurrentVersion, CMPICurrentVersion, "KAVEL_Interop", cleanupAssociation, associators, associatorNames,
    references, referenceNames, associatorsFiltered, referencesFiltered};

InteropProviders::InteropProviders(const Repository &repository, broker::Broker &broker,
                                   std::vector<ProfileDeclaration> profiles, std::string hostName)
    : handler_(std::make_unique<Handler>(repository, broker, std::move(profiles), std::move(hostName))) {}

// Defined here, where Handler is a complete type, as the unique_ptr needs that to destroy it.
InteropProviders::~InteropProviders() = default;

// Takes effect for the next request, since listeners are read from the model each time; nothing
// has to be registered again.
void InteropProviders::setAccessPoints(std::vector<AccessPoint> accessPoints) {
    handler_->setAccessPoints(std::move(accessPoints));
}

// Registers up to two providers that share one handler. The MIs are passed as plain pointers into
// it, so this object has to live for as long as the provider manager may call them.
void InteropProviders::registerWith(ProviderManager &providers) {
    auto interop = std::make_unique<LoadedProvider>();
    interop->registration.name = "KAVEL_Interop";
    interop->registration.classes.assign(kInteropClasses.begin(), kInteropClasses.end());
    interop->registration.classes.insert(interop->registration.classes.end(), kInteropAssociations.begin(),
                                         kInteropAssociations.end());
    // Registered under every interop name, so a request reaches the same handler whichever name
    // the client uses.
    interop->registration.namespaces = interopNamespaces();
    interop->registration.instance = interop->registration.association = true;
    interop->instanceMI = handler_->instanceMI();
    interop->associationMI = handler_->associationMI();
    providers.addBuiltIn(std::move(interop));

    // Clients also ask from the other end, starting at a storage system in its own namespace. A
    // second registration lets those association calls reach the handler, and it is left out when
    // no profile has a central class outside interop.
    std::vector<std::string> conformance = handler_->conformanceNamespaces();
    if (conformance.empty()) return;
    auto conforms = std::make_unique<LoadedProvider>();
    conforms->registration.name = "KAVEL_InteropConformance";
    conforms->registration.classes = {kConformsTo, kHostedCollection};  // from the storage systems' side too
    conforms->registration.namespaces = conformance;
    // Association calls only: no instance MI is set, so the second registration does not offer the
    // enumeration of these classes in the providers' namespaces.
    conforms->registration.association = true;
    conforms->associationMI = handler_->associationMI();
    providers.addBuiltIn(std::move(conforms));
}

}  // namespace kavel::cimom
