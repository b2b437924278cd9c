// A CMPI provider for the object manager's tests (provider name TEST_Provider). It serves the widgets
// "alpha" and "beta" (TEST_Widget), the gadget "gamma" (TEST_Gadget), the link alpha -> beta
// (TEST_WidgetLink) and the methods Resize and Fail. Description carries the principal and namespace the
// context named, so tests see what the object manager handed over. In the namespace root/crowd it serves
// kCrowd widgets instead (enumerated, or as the associators of any widget), releasing each after returning it,
// and tells how far its calls got (TEST_Provider_CrowdReturned and the functions beside it). Its other crowds:
// root/brokencrowd fails halfway (CIM_ERR_FAILED, "the crowd broke up"), root/throng has kThrong widgets.
#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "cmpidt.h"
#include "cmpift.h"

namespace {

const CMPIBroker *broker;

struct Widget {
    const char *className;
    const char *name;
    unsigned size;
};

constexpr Widget kWidgets[] = {{"TEST_Widget", "alpha", 1}, {"TEST_Widget", "beta", 2}, {"TEST_Gadget", "gamma", 3}};

std::string text(const CMPIString *string) {
    const char *chars = string ? string->ft->getCharPtr(string, nullptr) : nullptr;
    return chars ? chars : "";
}

// CMPI_chars values are passed as the characters themselves.
const CMPIValue *chars(const char *text) { return reinterpret_cast<const CMPIValue *>(text); }

bool same(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

CMPIStatus ok() { return CMPIStatus{CMPI_RC_OK, nullptr}; }
CMPIStatus failure(CMPIrc rc, const char *message) {
    return CMPIStatus{rc, broker->eft->newString(broker, message, nullptr)};
}

void trace(const char *textLine) { broker->eft->trace(broker, CMPI_LEV_INFO, "TEST_Provider", textLine, nullptr); }

std::string contextEntry(const CMPIContext *context, const char *name) {
    CMPIData data = context->ft->getEntry(context, name, nullptr);
    return data.type == CMPI_string ? text(data.value.string) : "";
}

std::string nameSpaceOf(const CMPIObjectPath *path) { return text(path->ft->getNameSpace(path, nullptr)); }

CMPIObjectPath *widgetPath(const std::string &nameSpace, const Widget &widget) {
    CMPIObjectPath *path = broker->eft->newObjectPath(broker, nameSpace.c_str(), widget.className, nullptr);
    path->ft->addKey(path, "Name", chars(widget.name), CMPI_chars);
    return path;
}

CMPIInstance *widgetInstance(const CMPIContext *context, const std::string &nameSpace, const Widget &widget,
                             const char **properties) {
    CMPIInstance *instance = broker->eft->newInstance(broker, widgetPath(nameSpace, widget), nullptr);
    if (properties) instance->ft->setPropertyFilter(instance, properties, nullptr);
    CMPIValue value;
    instance->ft->setProperty(instance, "Name", chars(widget.name), CMPI_chars);
    value.uint32 = widget.size;
    instance->ft->setProperty(instance, "Size", &value, CMPI_uint32);
    value.boolean = widget.size % 2;
    instance->ft->setProperty(instance, "Active", &value, CMPI_boolean);
    std::string seen = "seen by " + contextEntry(context, CMPIPrincipal) + " in " +
                       contextEntry(context, CMPIInitNameSpace);
    instance->ft->setProperty(instance, "Description", chars(seen.c_str()), CMPI_chars);
    CMPIArray *tags = broker->eft->newArray(broker, 2, CMPI_string, nullptr);
    for (CMPICount i = 0; i < 2; ++i) {
        CMPIValue tag;
        tag.string = broker->eft->newString(broker, i == 0 ? "red" : "<&>", nullptr);
        tags->ft->setElementAt(tags, i, &tag, CMPI_string);
    }
    value.array = tags;
    instance->ft->setProperty(instance, "Tags", &value, CMPI_stringA);
    if (std::strcmp(widget.className, "TEST_Gadget") == 0) {
        instance->ft->setProperty(instance, "Extra", chars("extra"), CMPI_chars);
        value.inst = widgetInstance(context, nameSpace, kWidgets[0], nullptr);
        instance->ft->setProperty(instance, "Inner", &value, CMPI_instance);
    }
    return instance;
}

// The widget a path names, or nullptr.
const Widget *findWidget(const CMPIObjectPath *path) {
    CMPIData name = path->ft->getKey(path, "Name", nullptr);
    if (name.type != CMPI_string || (name.state & CMPI_nullValue)) return nullptr;
    std::string className = text(path->ft->getClassName(path, nullptr));
    for (const auto &widget : kWidgets)
        if (same(text(name.value.string), widget.name) && same(className, widget.className)) return &widget;
    return nullptr;
}

bool servesClass(const CMPIObjectPath *classPath, const Widget &widget) {
    return same(text(classPath->ft->getClassName(classPath, nullptr)), widget.className);
}

// ------------------------------------------------------------------ the crowd

constexpr unsigned kCrowd = 5000;
constexpr unsigned kThrong = 200000;
std::atomic<unsigned> crowdReturned{0};
std::atomic<unsigned> crowdCallsRunning{0};
std::atomic<unsigned> crowdRefusals{0};

struct Crowd {
    const char *nameSpace;
    unsigned size;
    unsigned breaksAt;  // the size: it does not break
};
constexpr Crowd kCrowds[] = {
    {"root/crowd", kCrowd, kCrowd}, {"root/brokencrowd", kCrowd, kCrowd / 2}, {"root/throng", kThrong, kThrong}};

const Crowd *crowdOf(const CMPIObjectPath *classPath) {
    for (const Crowd &crowd : kCrowds)
        if (nameSpaceOf(classPath) == crowd.nameSpace) return &crowd;
    return nullptr;
}

bool inCrowd(const CMPIObjectPath *classPath) { return crowdOf(classPath) != nullptr; }

// Returns the crowd's widgets one by one, until the object manager refuses one or the crowd breaks.
CMPIStatus returnCrowd(const CMPIResult *result, bool instances, const CMPIObjectPath *where) {
    const Crowd &crowd = *crowdOf(where);
    ++crowdCallsRunning;
    std::string padding(200, 'x');
    for (unsigned index = 0; index < crowd.size; ++index) {
        if (index == crowd.breaksAt) {
            --crowdCallsRunning;
            return failure(CMPI_RC_ERR_FAILED, "the crowd broke up");
        }
        std::string name = "crowd-" + std::to_string(index);
        CMPIObjectPath *path = broker->eft->newObjectPath(broker, crowd.nameSpace, "TEST_Widget", nullptr);
        path->ft->addKey(path, "Name", chars(name.c_str()), CMPI_chars);
        CMPIStatus status{CMPI_RC_OK, nullptr};
        ++crowdReturned;
        if (instances) {
            CMPIInstance *instance = broker->eft->newInstance(broker, path, nullptr);
            instance->ft->setProperty(instance, "Name", chars(name.c_str()), CMPI_chars);
            instance->ft->setProperty(instance, "Description", chars(padding.c_str()), CMPI_chars);
            status = result->ft->returnInstance(result, instance);
            instance->ft->release(instance);
        } else {
            status = result->ft->returnObjectPath(result, path);
        }
        path->ft->release(path);
        if (status.rc != CMPI_RC_OK) {
            ++crowdRefusals;
            --crowdCallsRunning;
            return status;
        }
    }
    result->ft->returnDone(result);
    --crowdCallsRunning;
    return ok();
}

// ------------------------------------------------------------------ instance MI

CMPIStatus cleanupInstance(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean) { return ok(); }

CMPIStatus enumerateInstanceNames(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *result,
                                  const CMPIObjectPath *classPath) {
    trace("enumerateInstanceNames called");
    if (inCrowd(classPath)) return returnCrowd(result, false, classPath);
    for (const auto &widget : kWidgets)
        if (servesClass(classPath, widget)) result->ft->returnObjectPath(result, widgetPath(nameSpaceOf(classPath), widget));
    result->ft->returnDone(result);
    return ok();
}

CMPIStatus enumerateInstances(CMPIInstanceMI *, const CMPIContext *context, const CMPIResult *result,
                              const CMPIObjectPath *classPath, const char **properties) {
    trace("enumerateInstances called");
    if (inCrowd(classPath)) return returnCrowd(result, true, classPath);
    for (const auto &widget : kWidgets)
        if (servesClass(classPath, widget))
            result->ft->returnInstance(result, widgetInstance(context, nameSpaceOf(classPath), widget, properties));
    result->ft->returnDone(result);
    return ok();
}

CMPIStatus getInstance(CMPIInstanceMI *, const CMPIContext *context, const CMPIResult *result,
                       const CMPIObjectPath *path, const char **properties) {
    trace("getInstance called");
    const Widget *widget = findWidget(path);
    if (!widget) return failure(CMPI_RC_ERR_NOT_FOUND, "no such widget");
    result->ft->returnInstance(result, widgetInstance(context, nameSpaceOf(path), *widget, properties));
    result->ft->returnDone(result);
    return ok();
}

CMPIStatus notSupported(...) { return CMPIStatus{CMPI_RC_ERR_NOT_SUPPORTED, nullptr}; }

CMPIStatus createInstance(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                          const CMPIInstance *) {
    return notSupported();
}
CMPIStatus modifyInstance(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                          const CMPIInstance *, const char **) {
    return notSupported();
}
CMPIStatus deleteInstance(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *) {
    return notSupported();
}
CMPIStatus execQuery(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                     const char *, const char *) {
    return notSupported();
}

const CMPIInstanceMIFT instanceFT = {
    CMPIVersion200, CMPIVersion200, "TEST_Provider", cleanupInstance, enumerateInstanceNames, enumerateInstances,
    getInstance, createInstance, modifyInstance, deleteInstance, execQuery, nullptr};
CMPIInstanceMI instanceMI = {nullptr, &instanceFT};

// ------------------------------------------------------------------ method MI

CMPIStatus cleanupMethod(CMPIMethodMI *, const CMPIContext *, CMPIBoolean) { return ok(); }

// Count enumerates TEST_Base (an abstract class) through the object manager, which asks the providers of
// its subclasses.
CMPIStatus countThroughObjectManager(const CMPIContext *context, const CMPIResult *result, const CMPIObjectPath *path) {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIObjectPath *base = broker->eft->newObjectPath(broker, nameSpaceOf(path).c_str(), "TEST_Base", nullptr);
    CMPIEnumeration *names = broker->bft->enumerateInstanceNames(broker, context, base, &status);
    if (status.rc != CMPI_RC_OK) return status;
    CMPIValue count;
    count.uint32 = 0;
    while (names->ft->hasNext(names, nullptr)) {
        names->ft->getNext(names, nullptr);
        ++count.uint32;
    }
    result->ft->returnData(result, &count, CMPI_uint32);
    result->ft->returnDone(result);
    return ok();
}

// Resize answers 2 * NewSize; Previous tells the old size and what the labels and Force were; Peers comes
// back as it went in, or as beta when none were given and Force is true.
CMPIStatus invokeMethod(CMPIMethodMI *, const CMPIContext *context, const CMPIResult *result, const CMPIObjectPath *path,
                        const char *method, const CMPIArgs *in, CMPIArgs *out) {
    trace("invokeMethod called");
    if (same(method, "Fail")) return failure(CMPI_RC_ERR_FAILED, "widget failure");
    if (same(method, "Count")) return countThroughObjectManager(context, result, path);
    if (same(method, "Stall")) {
        CMPIData milliseconds = in->ft->getArg(in, "Milliseconds", nullptr);
        if (milliseconds.type != CMPI_uint32 || (milliseconds.state & CMPI_nullValue))
            return failure(CMPI_RC_ERR_INVALID_PARAMETER, "Milliseconds must be a uint32");
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds.value.uint32));
        CMPIValue answer;
        answer.uint32 = 0;
        result->ft->returnData(result, &answer, CMPI_uint32);
        result->ft->returnDone(result);
        return ok();
    }
    if (!same(method, "Resize")) return failure(CMPI_RC_ERR_METHOD_NOT_FOUND, method);
    const Widget *widget = findWidget(path);
    if (!widget) return failure(CMPI_RC_ERR_NOT_FOUND, "no such widget");
    CMPIData newSize = in->ft->getArg(in, "NewSize", nullptr);
    if (newSize.type != CMPI_uint32 || (newSize.state & CMPI_nullValue))
        return failure(CMPI_RC_ERR_INVALID_PARAMETER, "NewSize must be a uint32");
    std::string previous = "size " + std::to_string(widget->size);
    CMPIData labels = in->ft->getArg(in, "Labels", nullptr);
    if (labels.type == CMPI_stringA && !(labels.state & CMPI_nullValue)) {
        CMPICount count = labels.value.array->ft->getSize(labels.value.array, nullptr);
        for (CMPICount i = 0; i < count; ++i)
        {
            CMPIData label = labels.value.array->ft->getElementAt(labels.value.array, i, nullptr);
            previous += " " + ((label.state & CMPI_nullValue) ? std::string("NULL") : text(label.value.string));
        }
    }
    CMPIData force = in->ft->getArg(in, "Force", nullptr);
    if (force.type == CMPI_boolean && !(force.state & CMPI_nullValue))
        previous += force.value.boolean ? " forced" : " unforced";
    CMPIValue value;
    out->ft->addArg(out, "Previous", chars(previous.c_str()), CMPI_chars);
    CMPIData peers = in->ft->getArg(in, "Peers", nullptr);
    bool peersGiven = peers.type == CMPI_refA && !(peers.state & CMPI_nullValue);
    if (peersGiven) {
        value.array = peers.value.array;
        out->ft->addArg(out, "Peers", &value, CMPI_refA);
    } else if (force.type == CMPI_boolean && force.value.boolean) {
        value.array = broker->eft->newArray(broker, 1, CMPI_ref, nullptr);
        CMPIValue beta;
        beta.ref = widgetPath(nameSpaceOf(path), kWidgets[1]);
        value.array->ft->setElementAt(value.array, 0, &beta, CMPI_ref);
        out->ft->addArg(out, "Peers", &value, CMPI_refA);
    }
    CMPIValue answer;
    answer.uint32 = 2 * newSize.value.uint32;
    result->ft->returnData(result, &answer, CMPI_uint32);
    result->ft->returnDone(result);
    return ok();
}

const CMPIMethodMIFT methodFT = {CMPIVersion200, CMPIVersion200, "TEST_Provider", cleanupMethod, invokeMethod};
CMPIMethodMI methodMI = {nullptr, &methodFT};

// ------------------------------------------------------------------ association MI

CMPIStatus cleanupAssociation(CMPIAssociationMI *, const CMPIContext *, CMPIBoolean) { return ok(); }

struct LinkEnd {
    const Widget *other;
    const char *ownRole;
    const char *otherRole;
};

// The far end of the link alpha (Left) -> beta (Right) from the object, when the filters let it through.
bool linkFrom(const CMPIObjectPath *op, const char *assocClass, const char *resultClass, const char *role,
              const char *resultRole, LinkEnd &end) {
    const Widget *widget = findWidget(op);
    if (!widget) return false;
    if (widget == &kWidgets[0]) end = {&kWidgets[1], "Left", "Right"};
    else if (widget == &kWidgets[1]) end = {&kWidgets[0], "Right", "Left"};
    else return false;
    if (assocClass && !same(assocClass, "TEST_WidgetLink")) return false;
    if (resultClass && !same(resultClass, "TEST_Widget") && !same(resultClass, "TEST_Base")) return false;
    if (role && !same(role, end.ownRole)) return false;
    if (resultRole && !same(resultRole, end.otherRole)) return false;
    return true;
}

CMPIObjectPath *linkPath(const std::string &nameSpace) {
    CMPIObjectPath *path = broker->eft->newObjectPath(broker, nameSpace.c_str(), "TEST_WidgetLink", nullptr);
    CMPIValue value;
    value.ref = widgetPath(nameSpace, kWidgets[0]);
    path->ft->addKey(path, "Left", &value, CMPI_ref);
    value.ref = widgetPath(nameSpace, kWidgets[1]);
    path->ft->addKey(path, "Right", &value, CMPI_ref);
    return path;
}

CMPIStatus associators(CMPIAssociationMI *, const CMPIContext *context, const CMPIResult *result,
                       const CMPIObjectPath *op, const char *assocClass, const char *resultClass, const char *role,
                       const char *resultRole, const char **properties) {
    trace("associators called");
    if (inCrowd(op)) return returnCrowd(result, true, op);
    LinkEnd end;
    if (linkFrom(op, assocClass, resultClass, role, resultRole, end)) {
        // The far end comes from the object manager, as a provider of an association class would ask for it.
        CMPIStatus status{CMPI_RC_OK, nullptr};
        CMPIInstance *other =
            broker->bft->getInstance(broker, context, widgetPath(nameSpaceOf(op), *end.other), properties, &status);
        if (status.rc != CMPI_RC_OK) return status;
        result->ft->returnInstance(result, other);
    }
    result->ft->returnDone(result);
    return ok();
}

CMPIStatus associatorNames(CMPIAssociationMI *, const CMPIContext *, const CMPIResult *result,
                           const CMPIObjectPath *op, const char *assocClass, const char *resultClass,
                           const char *role, const char *resultRole) {
    trace("associatorNames called");
    if (inCrowd(op)) return returnCrowd(result, false, op);
    LinkEnd end;
    if (linkFrom(op, assocClass, resultClass, role, resultRole, end))
        result->ft->returnObjectPath(result, widgetPath(nameSpaceOf(op), *end.other));
    result->ft->returnDone(result);
    return ok();
}

CMPIStatus references(CMPIAssociationMI *, const CMPIContext *, const CMPIResult *result, const CMPIObjectPath *op,
                      const char *resultClass, const char *role, const char **) {
    trace("references called");
    LinkEnd end;
    if (linkFrom(op, resultClass, nullptr, role, nullptr, end)) {
        CMPIObjectPath *path = linkPath(nameSpaceOf(op));
        CMPIInstance *link = broker->eft->newInstance(broker, path, nullptr);
        CMPIValue value;
        value.ref = widgetPath(nameSpaceOf(op), kWidgets[0]);
        link->ft->setProperty(link, "Left", &value, CMPI_ref);
        value.ref = widgetPath(nameSpaceOf(op), kWidgets[1]);
        link->ft->setProperty(link, "Right", &value, CMPI_ref);
        result->ft->returnInstance(result, link);
    }
    result->ft->returnDone(result);
    return ok();
}

CMPIStatus referenceNames(CMPIAssociationMI *, const CMPIContext *, const CMPIResult *result,
                          const CMPIObjectPath *op, const char *resultClass, const char *role) {
    trace("referenceNames called");
    LinkEnd end;
    if (linkFrom(op, resultClass, nullptr, role, nullptr, end)) result->ft->returnObjectPath(result, linkPath(nameSpaceOf(op)));
    result->ft->returnDone(result);
    return ok();
}

const CMPIAssociationMIFT associationFT = {CMPIVersion200, CMPIVersion200, "TEST_Provider", cleanupAssociation,
                                           associators, associatorNames, references, referenceNames,
                                           nullptr, nullptr};
CMPIAssociationMI associationMI = {nullptr, &associationFT};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CMPIInstanceMI *TEST_Provider_Create_InstanceMI(const CMPIBroker *mb,
                                                                                         const CMPIContext *,
                                                                                         CMPIStatus *rc) {
    broker = mb;
    if (rc) *rc = ok();
    return &instanceMI;
}

__attribute__((visibility("default"))) CMPIMethodMI *TEST_Provider_Create_MethodMI(const CMPIBroker *mb,
                                                                                     const CMPIContext *,
                                                                                     CMPIStatus *rc) {
    broker = mb;
    if (rc) *rc = ok();
    return &methodMI;
}

__attribute__((visibility("default"))) CMPIAssociationMI *TEST_Provider_Create_AssociationMI(
    const CMPIBroker *mb, const CMPIContext *, CMPIStatus *rc) {
    broker = mb;
    if (rc) *rc = ok();
    return &associationMI;
}

__attribute__((visibility("default"))) unsigned TEST_Provider_CrowdSize() { return kCrowd; }
__attribute__((visibility("default"))) unsigned TEST_Provider_CrowdReturned() { return crowdReturned; }
__attribute__((visibility("default"))) unsigned TEST_Provider_CrowdCallsRunning() { return crowdCallsRunning; }
__attribute__((visibility("default"))) unsigned TEST_Provider_CrowdRefusals() { return crowdRefusals; }
}
