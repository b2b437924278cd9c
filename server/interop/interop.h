// The interop namespace, answered by the object manager itself: CIM_ObjectManager, CIM_Namespace for each
// namespace served, CIM_RegisteredProfile for the profiles the providers declare in their registration
// (and the object manager's own), CIM_ReferencedProfile between them and CIM_ElementConformsToProfile from
// each profile to the instances of its central class, which are enumerated through their provider. The
// conformance association is also answered in the providers' namespaces, so it is followed from either end.
//
// What the Server profile asks of the object manager around it: the computer system hosting it
// (CIM_ComputerSystem, CIM_HostedService), a CIM_CIMXMLCommunicationMechanism for each listener it serves
// (CIM_CommMechanismForManager, CIM_HostedAccessPoint), CIM_NamespaceInManager to each namespace, and its
// software with its version (CIM_SoftwareIdentity, CIM_ElementSoftwareIdentity).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/providers/interop_namespaces.h"
#include "server/providers/providers.h"
#include "server/schema/cim_model.h"

namespace kavel::broker {
class Broker;
}

namespace kavel::cimom {

class Repository;

// The profiles the object manager implements itself (Server, Profile Registration and Indications).
std::vector<ProfileDeclaration> objectManagerProfiles();

// A listener of the object manager: where it serves CIM-XML, and how a client logs in there.
struct AccessPoint {
    bool tls = false;
    std::string address;
    uint16_t port = 0;
    bool basicAuthentication = true;  // false: served without a login
};

// A registered profile: its declaration and its CIM_RegisteredProfile instance ID.
struct RegisteredProfileEntry {
    ProfileDeclaration declaration;
    std::string instanceId;
    bool describesObjectManager = false;  // conforming element: the object manager
};

// What the interop namespace holds apart from the conforming elements; pure data, no provider calls.
class InteropModel {
public:
    InteropModel(const Repository &repository, std::vector<ProfileDeclaration> providerProfiles,
                 std::string hostName);

    const std::vector<RegisteredProfileEntry> &profiles() const { return profiles_; }
    // Instances of exactly className (no subclasses) in an interop namespace, paths in that namespace.
    std::vector<Instance> instancesOf(std::string_view className, const std::string &nameSpace) const;
    ObjectPath objectManagerPath(const std::string &nameSpace) const;
    ObjectPath profilePath(const RegisteredProfileEntry &profile, const std::string &nameSpace) const;
    const RegisteredProfileEntry *findProfile(const ObjectPath &path) const;
    ObjectPath hostSystemPath(const std::string &nameSpace) const;
    ObjectPath softwarePath(const std::string &nameSpace) const;
    std::vector<ObjectPath> communicationMechanismPaths(const std::string &nameSpace) const;
    std::vector<ObjectPath> namespacePaths(const std::string &nameSpace) const;

    // The listeners, once they are open; until then there is no communication mechanism.
    void setAccessPoints(std::vector<AccessPoint> accessPoints);

private:
    const Repository &repository_;
    std::vector<RegisteredProfileEntry> profiles_;
    std::string hostName_;
    mutable std::mutex accessPointsMutex_;
    std::vector<AccessPoint> accessPoints_;

    std::vector<AccessPoint> accessPoints() const;
    Instance objectManager(const std::string &nameSpace) const;
    Instance hostSystem(const std::string &nameSpace) const;
    Instance software(const std::string &nameSpace) const;
    Instance communicationMechanism(const AccessPoint &accessPoint, const std::string &nameSpace) const;
    Instance namespaceInstance(const std::string &served, const std::string &nameSpace) const;
    Instance registeredProfile(const RegisteredProfileEntry &profile, const std::string &nameSpace) const;
};

// The built-in providers of the interop classes: one serving them in the interop namespaces, one serving
// the conformance association in the namespaces of the central classes. The returned object owns the
// model and the MI records the providers point to; it must outlive the provider manager's use of them.
class InteropProviders {
public:
    InteropProviders(const Repository &repository, broker::Broker &broker, std::vector<ProfileDeclaration> profiles,
                     std::string hostName);
    ~InteropProviders();
    InteropProviders(const InteropProviders &) = delete;
    InteropProviders &operator=(const InteropProviders &) = delete;

    // Hands the two providers to the manager.
    void registerWith(ProviderManager &providers);
    // Tells the interop classes which listeners are open.
    void setAccessPoints(std::vector<AccessPoint> accessPoints);

    class Handler;

private:
    std::unique_ptr<Handler> handler_;
};

}  // namespace kavel::cimom
