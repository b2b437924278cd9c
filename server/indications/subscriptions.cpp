/*
 * Keeps the filters, listener destinations and subscriptions that clients create in one map,
 * entries_, under a key that keyOf derives from the instance path, and writes the lasting ones to
 * an XML file. create completes and checks an instance, derives its path from the key properties
 * and stores it; create, modify and remove undo their change to the map when save fails and call
 * noteChange once it succeeds. Delivery works from the snapshot deliveryView returns and reports
 * trouble through destinationUnreachable and deliveryFailed. These operations take mutex_, a plain
 * std::mutex, so the private helpers they call expect it held and must not lock it again.
 */
#include "server/indications/subscriptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include "server/cimxml/cim_status.h"
#include "server/cimxml/cimxml.h"
#include "server/indications/predefined_filters.h"
#include "server/indications/query.h"
#include "server/providers/interop_namespaces.h"
#include "server/schema/repository.h"

namespace kavel::indications {

using cimom::CimError;
using cimom::CimType;
using cimom::Instance;
using cimom::ObjectPath;
using cimom::Property;
using cimom::Value;

namespace {

constexpr int kCimErrAlreadyExists = 11;
constexpr int kCimErrQueryLanguageNotSupported = 14;
constexpr int kCimErrInvalidQuery = 15;
constexpr const char *kSubscriptionsFile = "indication-subscriptions.xml";
constexpr const char *kSystemClass = "CIM_ComputerSystem";
// Values of a destination's PersistenceType. A transient destination and the subscriptions to it
// live in memory alone, because kept leaves them out of the file.
constexpr int kPermanent = 2;
constexpr int kTransient = 3;

// The indications this server sends, which a filter may select.
const char *const kIndicationClasses[] = {"CIM_InstCreation", "CIM_InstDeletion", "CIM_InstModification",
                                          "CIM_AlertIndication"};

// Every stored path and map key uses this one namespace, so an instance addressed through another
// interop namespace is still the same entry. front needs the list to hold at least one name.
std::string homeNamespace() { return cimom::interopNamespaces().front(); }

// An absent property and one that is null both come back as nullptr, so callers treat them alike.
// The pointer leads into the instance and lives no longer than that property does.
const Value *valueOf(const Instance &instance, std::string_view name) {
    const Property *property = instance.findProperty(name);
    return property && !property->value.isNull ? &property->value : nullptr;
}

// Absent or null gives nullopt, but an array or a value without items is an error, so a malformed
// property is not mistaken for one left out.
std::optional<std::string> textOf(const Instance &instance, std::string_view name) {
    const Value *value = valueOf(instance, name);
    if (!value) return std::nullopt;
    if (value->isArray || value->items.empty())
        throw CimError{cimom::kCimErrInvalidParameter, "property " + std::string(name) + " must be a single value"};
    return value->items.front();
}

// The whole text must be a number: "12" gives 12, while "12x" stops after two of three characters
// and is refused.
std::optional<long long> numberOf(const Instance &instance, std::string_view name) {
    auto text = textOf(instance, name);
    if (!text) return std::nullopt;
    // stoll throws for text without digits and for a number too large for long long. Both are
    // swallowed here so that they reach the same CimError below as trailing characters do.
    try {
        size_t used = 0;
        long long number = std::stoll(*text, &used);
        if (used == text->size()) return number;
    } catch (const std::exception &) {
    }
    throw CimError{cimom::kCimErrInvalidParameter, "property " + std::string(name) + " is not a number: " + *text};
}

void set(Instance &instance, const std::string &name, Value value) { instance.set(name, std::move(value)); }

// A property the client sent as null is filled in too, since valueOf counts null as absent. An
// empty string is a value and stays, which is why create checks the keys for emptiness afterwards.
void setDefault(Instance &instance, const std::string &name, Value value) {
    if (!valueOf(instance, name)) set(instance, name, std::move(value));
}

Value text(const std::string &value) { return Value::scalar(CimType::String, value); }
Value number(CimType type, long long value) { return Value::scalar(type, std::to_string(value)); }

}  // namespace

// Builds the 25-character UTC form that epochSeconds reads back: half a second past 06:07:08 on 5
// January 2024 gives 20240105060708.500000+000. Seconds and microseconds come from one reading of
// the clock, so they belong to the same moment.
std::string cimNow() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    // gmtime_r fills the caller's own struct; plain gmtime shares a static one between threads.
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d.%06lld+000", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
    return buffer;
}

namespace {

// Seconds since the epoch of a CIM timestamp (yyyymmddhhmmss.mmmmmm followed by the UTC offset in minutes).
std::optional<int64_t> epochSeconds(const std::string &datetime) {
    // The sign of the UTC offset sits at index 21, after 14 digits, the dot and six digits of
    // fraction. Any other length or sign makes the whole text unreadable and gives nullopt rather
    // than an exception.
    if (datetime.size() != 25 || (datetime[21] != '+' && datetime[21] != '-')) return std::nullopt;
    // Checking these digits first means the stoi calls below cannot throw. The dot at 14 and the
    // fraction at 15 to 20 are not looked at, as the result is in whole seconds.
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 22, 23, 24})
        if (datetime[i] < '0' || datetime[i] > '9') return std::nullopt;
    auto field = [&](size_t at, size_t length) { return std::stoi(datetime.substr(at, length)); };
    std::tm utc{};
    // struct tm counts years from 1900 and months from 0, hence the two subtractions.
    utc.tm_year = field(0, 4) - 1900;
    utc.tm_mon = field(4, 2) - 1;
    utc.tm_mday = field(6, 2);
    utc.tm_hour = field(8, 2);
    utc.tm_min = field(10, 2);
    utc.tm_sec = field(12, 2);
    int offsetMinutes = field(22, 3) * (datetime[21] == '-' ? -1 : 1);
    // timegm reads the fields as UTC whatever the server's time zone, and subtracting the offset
    // then gives the true moment: 12:00:00 with +060 is 11:00:00 UTC, and with -300 it is 17:00:00
    // UTC.
    return static_cast<int64_t>(timegm(&utc)) - int64_t{offsetMinutes} * 60;
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Makes a name such as KAVEL:filter:0123456789abcdef from 64 random bits, padded to 16 hexadecimal
// digits. Uniqueness rests on chance alone here; create still refuses a key that is already in the
// map.
std::string generatedName(const std::string &what) {
    // The generator is shared by all callers in the process and changes with each draw, so it has
    // its own lock and does not depend on a registry's mutex_.
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(random()));
    return std::string("KAVEL:") + what + ":" + buffer;
}

namespace {

// The path of an instance from its key properties, in the home interop namespace.
ObjectPath pathFromKeys(const Instance &instance, const std::vector<const char *> &keys) {
    ObjectPath path;
    path.nameSpace = homeNamespace();
    path.className = instance.className;
    // The keys are added in the order of the list. The instance must be completed first, because a
    // key property that is missing or null ends the call with an error.
    for (const char *key : keys) {
        const Property *property = instance.findProperty(key);
        if (!property || property->value.isNull)
            throw CimError{cimom::kCimErrInvalidParameter, std::string("key property ") + key + " is missing"};
        path.keys.push_back(cimom::KeyBinding{property->name, property->value});
    }
    return path;
}

const std::vector<const char *> kSystemKeys{"SystemCreationClassName", "SystemName", "CreationClassName", "Name"};
const std::vector<const char *> kSubscriptionKeys{"Filter", "Handler"};

// Compares the class name itself without regard to case; an instance of a subclass does not match.
bool isClass(const Instance &instance, const char *className) { return cimom::iequals(instance.className, className); }

// An absent property passes, so callers that need a value set the default beforehand. A number
// outside the list is answered as not supported, while text that is no number is an invalid
// parameter, raised by numberOf.
void checkChoice(const Instance &instance, const char *name, std::initializer_list<int> allowed) {
    auto value = numberOf(instance, name);
    if (!value) return;
    if (std::find(allowed.begin(), allowed.end(), *value) == allowed.end())
        throw CimError{cimom::kCimErrNotSupported, std::string(name) + " " + std::to_string(*value) + " is not supported"};
}

// A reference property's target in the home interop namespace, host dropped.
ObjectPath referenced(const Instance &instance, const char *name) {
    const Value *value = valueOf(instance, name);
    if (!value || value->type != CimType::Reference || value->refs.empty())
        throw CimError{cimom::kCimErrInvalidParameter, std::string(name) + " must be a reference"};
    ObjectPath path = value->refs.front();
    // A reference without a namespace is taken as one into the interop namespace; a namespace
    // outside it is refused before the path is rewritten below, which would otherwise hide the
    // difference.
    if (!path.nameSpace.empty() && !cimom::isInteropNamespace(path.nameSpace))
        throw CimError{cimom::kCimErrInvalidParameter,
                       std::string(name) + " must name an instance of the interop namespace"};
    path.host.clear();
    path.nameSpace = homeNamespace();
    return path;
}

// Refuses a filter whose query could not be served, with separate status codes for an unsupported
// language and for a bad query. completeFilter uses it on what clients send and
// addPredefinedFilters on the server's own filters, where a refusal just leaves the filter out.
void checkQuery(const cimom::Repository &repository, const Instance &filter) {
    auto language = textOf(filter, "QueryLanguage");
    auto queryText = textOf(filter, "Query");
    if (!language) throw CimError{cimom::kCimErrInvalidParameter, "QueryLanguage is missing"};
    if (!queryText) throw CimError{cimom::kCimErrInvalidParameter, "Query is missing"};
    if (!isSupportedQueryLanguage(*language))
        throw CimError{kCimErrQueryLanguageNotSupported,
                       "query language " + *language + " is not supported: use WQL or DMTF:CQL"};
    Query query;
    try {
        query = parseQuery(*queryText);
    } catch (const QueryError &error) {
        // The parser's own exception type is turned into a CimError here, the type the callers in
        // this registry handle.
        throw CimError{kCimErrInvalidQuery, std::string("query: ") + error.what()};
    }
    bool sent = std::any_of(std::begin(kIndicationClasses), std::end(kIndicationClasses),
                            [&](const char *name) { return cimom::iequals(name, query.className); });
    if (!sent)
        throw CimError{kCimErrInvalidQuery, "query: " + query.className +
                                                " is not an indication this server sends (CIM_InstCreation, "
                                                "CIM_InstDeletion, CIM_InstModification, CIM_AlertIndication)"};
    // findClass may give null when the schema lacks the indication class. The property checks are
    // then skipped, but the classes named by ISA are still checked.
    const cimom::CimClass *indication = repository.findClass(query.className);
    for (const auto &name : query.properties)
        if (indication && !indication->findProperty(name))
            throw CimError{kCimErrInvalidQuery, "query: " + query.className + " has no property " + name};
    // Every class an ISA names must be known.
    std::vector<const Condition *> pending;
    // The condition tree is walked with an explicit stack instead of recursion. The raw pointers
    // are valid because query owns the tree until the function returns.
    if (query.where) pending.push_back(query.where.get());
    while (!pending.empty()) {
        const Condition *condition = pending.back();
        pending.pop_back();
        for (const auto &operand : condition->operands) pending.push_back(operand.get());
        if (condition->kind == Condition::Kind::Isa && !repository.findClass(condition->className))
            throw CimError{kCimErrInvalidQuery, "query: class " + condition->className + " does not exist"};
        // Nodes other than comparisons can go through this loop as well: an operand that was never
        // filled in has kind Null and is passed over. Of a path just the first name is checked, so
        // SourceInstance.Name needs the indication to have SourceInstance, and Name is not looked
        // up.
        for (const Operand *side : {&condition->left, &condition->right})
            if (side->kind == Operand::Kind::Path && indication && !indication->findProperty(side->path.front()))
                throw CimError{kCimErrInvalidQuery, "query: " + query.className + " has no property " +
                                                        side->path.front()};
    }
}

// The seconds a subscription with a SubscriptionDuration has left (0 or less: it has expired); nullopt for
// one without.
std::optional<int64_t> remainingSeconds(const Instance &instance, int64_t now) {
    // Filters and destinations have no end, so removeExpired can run this over the whole map.
    if (!isClass(instance, kSubscriptionClass)) return std::nullopt;
    auto duration = numberOf(instance, "SubscriptionDuration");
    auto start = textOf(instance, "SubscriptionStartTime");
    if (!duration || !start) return std::nullopt;
    auto started = epochSeconds(*start);
    // A start time that cannot be read counts as no end at all, so such a subscription is not
    // removed as expired.
    if (!started) return std::nullopt;
    // With a start at 1000 and a duration of 60, 15 seconds are left at 1045 and 0 at 1060.
    // Passing 0 as now gives the moment of the end itself, 1060, which deliveryView makes use of.
    return *started + *duration - now;
}

// The two values of SubscriptionState the registry works with; create and modify refuse other
// numbers.
constexpr int kEnabled = 2;
constexpr int kDisabled = 4;

// A subscription without a SubscriptionState counts as enabled, in line with the default
// completeSubscription sets.
bool isEnabled(const Instance &subscription) {
    return numberOf(subscription, "SubscriptionState").value_or(kEnabled) == kEnabled;
}

// Joins the map key with the listener URL, so a destination deleted and created again under the
// same name but with another URL gets a different key.
std::string destinationKey(const std::string &key, const Instance &destination) {
    return key + "\n" + textOf(destination, "Destination").value_or("");
}

void disable(Instance &subscription) {
    set(subscription, "SubscriptionState", number(CimType::Uint16, kDisabled));
    set(subscription, "TimeOfLastStateChange", Value::scalar(CimType::Datetime, cimNow()));
}

// The end itself counts as expired: 0 seconds left is already too late.
bool expired(const Instance &instance, int64_t now) {
    auto remaining = remainingSeconds(instance, now);
    return remaining && *remaining <= 0;
}

// The instance as GetInstance answers it: with the time a subscription has left.
Instance shown(const Instance &instance, int64_t now) {
    // The remaining time is worked out for each answer on a copy, so the stored instance does not
    // carry a number that would soon be stale.
    auto remaining = remainingSeconds(instance, now);
    if (!remaining) return instance;
    Instance copy = instance;
    set(copy, "SubscriptionTimeRemaining", number(CimType::Uint64, std::max<int64_t>(*remaining, 0)));
    return copy;
}

// What the server sets and keeps up itself: a client that sends them back (as it read them) changes nothing.
bool keptByServer(std::string_view name) {
    // modify passes over these names before it compares values. Without that, a client sending
    // back an instance it read a moment ago would be refused, as the remaining time has changed
    // since.
    for (const char *kept : {"SubscriptionTimeRemaining", "SubscriptionStartTime", "TimeOfLastStateChange"})
        if (cimom::iequals(kept, name)) return true;
    return false;
}

// The properties a client may change, per class.
std::vector<const char *> writableProperties(const Instance &instance) {
    if (isClass(instance, kSubscriptionClass)) return {"SubscriptionState", "SubscriptionDuration", "SubscriptionInfo"};
    return {"ElementName", "Description"};
}

}  // namespace

SubscriptionRegistry::SubscriptionRegistry(const cimom::Repository &repository, IndicationSettings settings,
                                           std::string hostName, std::vector<std::string> namespaces)
    : repository_(repository),
      settings_(std::move(settings)),
      hostName_(std::move(hostName)),
      namespaces_(std::move(namespaces)) {
    // Runs before load can be called, so the predefined filters already hold their keys when the
    // stored entries are added.
    addPredefinedFilters();
}

// The predefined filters whose classes the schema has (a test schema may lack some).
void SubscriptionRegistry::addPredefinedFilters() {
    for (const PredefinedFilter &filter : predefinedFilters()) {
        Instance instance = predefinedFilterInstance(filter, hostName_, namespaces_);
        try {
            checkQuery(repository_, instance);
        } catch (const CimError &error) {
            // One filter the schema cannot support must not stop the server from starting, so it
            // is logged and the rest go on.
            spdlog::debug("indications: predefined filter {} left out: {}", filter.name, error.description);
            continue;
        }
        instance.path = pathFromKeys(instance, kSystemKeys);
        std::string key = keyOf(instance.path);
        // The owner is empty and the last field marks the entry as predefined. That mark is what
        // lets find and list show it to all users, and what keeps it out of the limits and the
        // file.
        entries_.emplace(std::move(key), Entry{"", std::move(instance), true});
    }
}

void SubscriptionRegistry::refuseChangeOfPredefined(const Entry &entry, const char *what) {
    if (entry.predefined)
        throw CimError{cimom::kCimErrAccessDenied,
                       entry.instance.path.toString() + " is a predefined filter of the server: it cannot be " + what};
}

// Turns a path into the map key by removing the differences that do not matter: the host, and
// which interop namespace was named. The references inside the keys are treated likewise, since a
// subscription is identified by the paths of its filter and its handler.
std::string SubscriptionRegistry::keyOf(const ObjectPath &path) {
    ObjectPath compared = path;
    compared.host.clear();
    compared.nameSpace = homeNamespace();
    for (auto &key : compared.keys)
        for (auto &ref : key.value.refs) {
            ref.host.clear();
            // A reference into a namespace outside interop keeps its namespace, so it cannot be
            // confused with an entry here.
            if (ref.nameSpace.empty() || cimom::isInteropNamespace(ref.nameSpace)) ref.nameSpace = homeNamespace();
        }
    return compared.canonical();
}

// Another user's entry looks the same as one that does not exist. Expiry is not checked here:
// create, modify and remove call removeExpired beforehand, and get checks for itself. The pointer
// leads into entries_ and is dead once that entry is erased.
const SubscriptionRegistry::Entry *SubscriptionRegistry::find(const std::string &user, const ObjectPath &path) const {
    auto found = entries_.find(keyOf(path));
    if (found == entries_.end() || (found->second.owner != user && !found->second.predefined)) return nullptr;
    if (!cimom::iequals(found->second.instance.className, path.className)) return nullptr;
    return &found->second;
}

// The defaults come first because the four system properties form the key, from which create
// builds the path straight after this call. The query is checked here once, when the filter is
// created; its text is not among the properties modify lets a client change.
void SubscriptionRegistry::completeFilter(Instance &instance) const {
    setDefault(instance, "SystemCreationClassName", text(kSystemClass));
    setDefault(instance, "SystemName", text(hostName_));
    setDefault(instance, "CreationClassName", text(kFilterClass));
    setDefault(instance, "Name", text(generatedName("filter")));
    checkQuery(repository_, instance);
    const Value *sources = valueOf(instance, "SourceNamespaces");
    std::vector<std::string> named = sources ? sources->items : std::vector<std::string>{};
    if (auto single = textOf(instance, "SourceNamespace")) named.push_back(*single);
    // One namespace that is not served refuses the whole filter; names compare without regard to
    // case.
    for (const auto &ns : named)
        if (std::none_of(namespaces_.begin(), namespaces_.end(), [&](const std::string &s) { return cimom::iequals(s, ns); }))
            throw CimError{cimom::kCimErrInvalidParameter, "source namespace " + ns + " is not served"};
    if (!sources) {
        Value all = Value::null(CimType::String, true);
        all.isNull = false;
        all.items = namespaces_;
        set(instance, "SourceNamespaces", all);
    }
    setDefault(instance, "IndividualSubscriptionSupported", Value::scalar(CimType::Boolean, "true"));
}

void SubscriptionRegistry::completeDestination(Instance &instance) const {
    setDefault(instance, "SystemCreationClassName", text(kSystemClass));
    setDefault(instance, "SystemName", text(hostName_));
    setDefault(instance, "CreationClassName", text(kDestinationClass));
    setDefault(instance, "Name", text(generatedName("listener")));
    // The defaults must stand before the checks below, as checkChoice lets an absent value pass. A
    // destination is permanent unless the client asks for a transient one.
    setDefault(instance, "PersistenceType", number(CimType::Uint16, kPermanent));
    setDefault(instance, "Protocol", number(CimType::Uint16, 2));
    checkChoice(instance, "PersistenceType", {kPermanent, kTransient});
    checkChoice(instance, "Protocol", {2});
    auto destination = textOf(instance, "Destination");
    if (!destination) throw CimError{cimom::kCimErrInvalidParameter, "Destination is missing"};
    try {
        // The URL is checked against the allowed destinations before anything is stored. An
        // invalid_argument raised here reaches the client as access denied, with the text of the
        // exception in the message.
        settings_.allowedDestinations.check(parseListenerUrl(*destination));
    } catch (const std::invalid_argument &error) {
        throw CimError{cimom::kCimErrAccessDenied, "destination " + *destination + " " + error.what() +
                                                       " (allowed: the setting indications.allowed-destinations)"};
    }
}

// Resolves both references and replaces them with the stored paths, so the key create derives
// afterwards does not depend on how the client wrote them. Because find sees the user's own
// entries and predefined ones, a user cannot subscribe with another user's filter or listener.
void SubscriptionRegistry::completeSubscription(const std::string &user, Instance &instance) const {
    for (const char *role : {"Filter", "Handler"}) {
        ObjectPath target = referenced(instance, role);
        const Entry *entry = find(user, target);
        // The class is compared too, so a destination given as Filter is refused just like a path
        // that leads nowhere.
        bool right = entry && (std::string(role) == "Filter" ? isClass(entry->instance, kFilterClass)
                                                            : isClass(entry->instance, kDestinationClass));
        if (!right) throw CimError{cimom::kCimErrInvalidParameter, std::string(role) + " " + target.toString() +
                                                                      " does not exist"};
        set(instance, role, Value::reference(entry->instance.path));
    }
    setDefault(instance, "SubscriptionState", number(CimType::Uint16, 2));
    setDefault(instance, "OnFatalErrorPolicy", number(CimType::Uint16, 2));
    checkChoice(instance, "SubscriptionState", {2, 4});
    checkChoice(instance, "OnFatalErrorPolicy", {2, 3, 4});
    // This property gets no default: it may stay absent, but when given it must be 2.
    checkChoice(instance, "RepeatNotificationPolicy", {2});
    if (auto duration = numberOf(instance, "SubscriptionDuration"); duration && *duration < 0)
        throw CimError{cimom::kCimErrInvalidParameter, "SubscriptionDuration must not be negative"};
    // One reading of the clock serves both properties, so a new subscription starts and last
    // changed state at the same moment.
    std::string now = cimNow();
    setDefault(instance, "SubscriptionStartTime", Value::scalar(CimType::Datetime, now));
    setDefault(instance, "TimeOfLastStateChange", Value::scalar(CimType::Datetime, now));
}

void SubscriptionRegistry::checkLimits(const std::string &className) const {
    // Filters share the number set for subscriptions but are counted on their own: with a limit of
    // 10 there may be 10 subscriptions and 10 filters besides.
    uint32_t limit = cimom::iequals(className, kSubscriptionClass) ? settings_.maxSubscriptions
                     : cimom::iequals(className, kDestinationClass) ? settings_.maxDestinations
                                                                     : settings_.maxSubscriptions;
    // Counts the entries of all users together and leaves out the predefined ones. As create calls
    // this before it adds the entry, a limit of 10 lets the tenth in, with 9 counted, and refuses
    // the eleventh.
    auto count = std::count_if(entries_.begin(), entries_.end(), [&](const auto &entry) {
        return !entry.second.predefined && cimom::iequals(entry.second.instance.className, className);
    });
    if (static_cast<uint64_t>(count) >= limit)
        throw CimError{cimom::kCimErrFailed, "the server holds " + std::to_string(limit) + " instances of " +
                                                 className + " already, its limit"};
}

// Returns the path under which the instance was stored, which the client needs when the server
// made up the name.
ObjectPath SubscriptionRegistry::create(const std::string &user, Instance instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired subscriptions go first, so they neither use up the limit nor block the key of a new
    // one.
    removeExpired();
    // A path sent by the client is dropped; identity comes from the key properties alone.
    instance.path = {};
    if (isClass(instance, kFilterClass)) {
        // Replaces the client's spelling of the class name, which may differ in case, before it
        // goes into the path.
        instance.className = kFilterClass;
        completeFilter(instance);
        instance.path = pathFromKeys(instance, kSystemKeys);
    } else if (isClass(instance, kDestinationClass)) {
        instance.className = kDestinationClass;
        completeDestination(instance);
        instance.path = pathFromKeys(instance, kSystemKeys);
    } else if (isClass(instance, kSubscriptionClass)) {
        instance.className = kSubscriptionClass;
        completeSubscription(user, instance);
        instance.path = pathFromKeys(instance, kSubscriptionKeys);
    } else {
        throw CimError{cimom::kCimErrNotSupported, "instances of " + instance.className + " cannot be created"};
    }
    // Catches a key sent as an empty string, which setDefault leaves alone. References are of
    // another type and were resolved in completeSubscription.
    for (const auto &key : instance.path.keys)
        if (key.value.type == CimType::String && (key.value.items.empty() || key.value.items.front().empty()))
            throw CimError{cimom::kCimErrInvalidParameter, "key property " + key.name + " is empty"};
    checkLimits(instance.className);
    std::string key = keyOf(instance.path);
    // The key holds no owner, so a name taken by one user is taken for all users.
    if (entries_.count(key)) throw CimError{kCimErrAlreadyExists, instance.path.toString() + " exists already"};
    instance.path.nameSpace = homeNamespace();
    entries_.emplace(key, Entry{user, instance});
    try {
        save();
    } catch (...) {
        // The entry must go again when the file could not be written, or the client would be told
        // of a failure while the instance exists.
        entries_.erase(key);
        throw;
    }
    // Comes after save, so an entry that was taken back does not raise the generation.
    noteChange();
    spdlog::info("indications: {} created {}", user, instance.path.toString());
    return instance.path;
}

Instance SubscriptionRegistry::get(const std::string &user, const ObjectPath &path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry *entry = find(user, path);
    int64_t now = nowSeconds();
    // get is const and cannot remove an expired subscription, so it answers as if it were gone
    // already.
    if (!entry || expired(entry->instance, now)) throw CimError{cimom::kCimErrNotFound, "no instance " + path.toString()};
    return shown(entry->instance, now);
}

std::vector<Instance> SubscriptionRegistry::list(const std::string &user, std::string_view className) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Instance> found;
    // One reading of the clock serves the whole list, so an entry that passes the expiry test has
    // at least a second left when shown works out its time.
    int64_t now = nowSeconds();
    for (const auto &[key, entry] : entries_)
        if ((entry.owner == user || entry.predefined) && cimom::iequals(entry.instance.className, className) &&
            !expired(entry.instance, now))
            found.push_back(shown(entry.instance, now));
    return found;
}

void SubscriptionRegistry::modify(const std::string &user, const Instance &modified,
                                  const std::optional<std::vector<std::string>> &propertyList) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before find, because erasing an entry would leave a pointer to it dangling.
    removeExpired();
    const Entry *found = find(user, modified.path);
    if (!found) throw CimError{cimom::kCimErrNotFound, "no instance " + modified.path.toString()};
    refuseChangeOfPredefined(*found, "changed");
    // The changes go into a copy, so a property refused halfway through the loop leaves the stored
    // entry as it was.
    Entry changed = *found;
    std::vector<const char *> writable = writableProperties(changed.instance);
    for (const auto &property : modified.properties) {
        if (!cimom::propertyListed(propertyList, property.name)) continue;
        if (keptByServer(property.name)) continue;
        // An unchanged value is passed over before the question whether it may be changed, so a
        // client can send back a whole instance with one property altered. A null for a property
        // that has no value also counts as unchanged.
        const Value *current = valueOf(changed.instance, property.name);
        bool same = current ? !property.value.isNull && current->items == property.value.items &&
                                  current->refs.size() == property.value.refs.size()
                            : property.value.isNull;
        if (same) continue;
        bool allowed = std::any_of(writable.begin(), writable.end(),
                                   [&](const char *name) { return cimom::iequals(name, property.name); });
        if (!allowed)
            throw CimError{cimom::kCimErrNotSupported, "property " + property.name + " of " +
                                                           changed.instance.className + " cannot be changed"};
        set(changed.instance, property.name, property.value);
        // The new state is checked after it was set, which does no harm as it is still the copy; a
        // refusal throws before the map is touched.
        if (cimom::iequals(property.name, "SubscriptionState")) {
            checkChoice(changed.instance, "SubscriptionState", {2, 4});
            set(changed.instance, "TimeOfLastStateChange", Value::scalar(CimType::Datetime, cimNow()));
        }
    }
    std::string key = keyOf(changed.instance.path);
    // Holds the old entry for the case that save fails. The keys are not writable, so the changed
    // entry goes back under the same key.
    Entry before = entries_.at(key);
    entries_.at(key) = std::move(changed);
    try {
        save();
    } catch (...) {
        entries_.at(key) = std::move(before);
        throw;
    }
    noteChange();
}

void SubscriptionRegistry::remove(const std::string &user, const ObjectPath &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    removeExpired();
    const Entry *entry = find(user, path);
    if (!entry) throw CimError{cimom::kCimErrNotFound, "no instance " + path.toString()};
    refuseChangeOfPredefined(*entry, "deleted");
    std::string key = keyOf(entry->instance.path);
    // A filter or destination that a subscription still refers to cannot be deleted; the
    // subscription has to go first. The search covers the subscriptions of all users.
    if (!isClass(entry->instance, kSubscriptionClass)) {
        for (const auto &[otherKey, other] : entries_) {
            if (!isClass(other.instance, kSubscriptionClass)) continue;
            for (const char *role : {"Filter", "Handler"})
                if (keyOf(referenced(other.instance, role)) == key)
                    throw CimError{cimom::kCimErrFailed, path.toString() + " is in use by subscription " +
                                                             other.instance.path.toString()};
        }
    }
    // Copied before the erase, which destroys what entry points to, so that the entry can be put
    // back if save fails.
    Entry removed = entries_.at(key);
    entries_.erase(key);
    try {
        save();
    } catch (...) {
        entries_.emplace(key, std::move(removed));
        throw;
    }
    noteChange();
    spdlog::info("indications: {} deleted {}", user, path.toString());
}

// Subscriptions past their SubscriptionDuration end; the file is written without them.
void SubscriptionRegistry::removeExpired() {
    int64_t now = nowSeconds();
    size_t before = entries_.size();
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (!expired(entry->second.instance, now)) {
            ++entry;
            continue;
        }
        spdlog::info("indications: {} expired", entry->second.instance.path.toString());
        // erase returns the iterator to the next entry, so the loop must not advance a second
        // time.
        entry = entries_.erase(entry);
    }
    // The usual case: nothing had expired, so the file is not rewritten and the generation stays.
    if (entries_.size() == before) return;
    noteChange();
    save();
}

// Filters are kept, destinations when permanent, subscriptions when their destination is.
bool SubscriptionRegistry::kept(const Entry &entry) const {
    if (entry.predefined) return false;  // made anew at every start
    const Instance *destination = &entry.instance;
    if (isClass(entry.instance, kFilterClass)) return true;
    if (isClass(entry.instance, kSubscriptionClass)) {
        auto handler = entries_.find(keyOf(referenced(entry.instance, "Handler")));
        // A subscription whose destination is gone has nowhere to deliver to and is not written.
        if (handler == entries_.end()) return false;
        destination = &handler->second.instance;
    }
    // For a subscription, destination now points at its handler, so both follow one
    // PersistenceType. A missing value counts as permanent.
    return numberOf(*destination, "PersistenceType").value_or(kPermanent) == kPermanent;
}

// The whole file anew: a file of its own beside it, owner-only, synced, then renamed over the old one.
void SubscriptionRegistry::save() const {
    // Without a state directory the registry works in memory alone, and this counts as success for
    // the callers.
    if (settings_.stateDirectory.empty()) return;
    cimom::XmlWriter out;
    out.open("SUBSCRIPTIONS", {{"VERSION", "1"}});
    for (const auto &[key, entry] : entries_) {
        if (!kept(entry)) continue;
        out.open("ENTRY", {{"OWNER", entry.owner}});
        out.open("VALUE.NAMEDINSTANCE");
        cimom::writeInstanceName(out, entry.instance.path);
        cimom::writeInstance(out, entry.instance, {});
        out.close();
        out.close();
    }
    out.close();
    const std::string &content = out.str();
    std::filesystem::path file = settings_.stateDirectory / kSubscriptionsFile;
    // Makes just the last directory of the path, open to its owner only; one that exists already
    // is fine.
    if (mkdir(settings_.stateDirectory.c_str(), 0700) != 0 && errno != EEXIST)
        throw CimError{cimom::kCimErrFailed, "cannot make the state directory " + settings_.stateDirectory.string() +
                                                 ": " + std::strerror(errno)};
    // The temporary file lies in the same directory because rename cannot move a file across file
    // systems. mkostemp writes the chosen name over the six X characters.
    std::string temporary = file.string() + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throw CimError{cimom::kCimErrFailed, "cannot keep the subscriptions in " + settings_.stateDirectory.string() +
                                                 ": " + std::strerror(errno)};
    // The steps stop at the first failure, and a write that took fewer bytes than asked counts as
    // one. fsync comes before the rename, so the new name does not stand for content that has not
    // reached the disk.
    bool written = fchmod(fd, 0600) == 0 &&
                   write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && fsync(fd) == 0;
    // Saved at once, because the close that follows may overwrite errno.
    int error = written ? 0 : errno;
    if (close(fd) != 0 && written) written = false, error = errno;
    // rename replaces the old file in one step: a reader finds the whole old file or the whole new
    // one. After any failure before it the old file is untouched.
    if (written && rename(temporary.c_str(), file.c_str()) != 0) written = false, error = errno;
    if (!written) {
        unlink(temporary.c_str());
        throw CimError{cimom::kCimErrFailed, "cannot keep the subscriptions in " + file.string() + ": " +
                                                 std::strerror(error)};
    }
}

void SubscriptionRegistry::load() {
    if (settings_.stateDirectory.empty()) return;
    std::filesystem::path file = settings_.stateDirectory / kSubscriptionsFile;
    std::error_code missing;
    // With an error_code the test does not throw. No file is the normal state of a first start, so
    // nothing is logged.
    if (!std::filesystem::exists(file, missing)) return;
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_file(file.c_str());
    if (!parsed) {
        spdlog::error("indications: {} cannot be read ({}); no subscription was restored", file.string(),
                      parsed.description());
        return;
    }
    // Taken after the file is read and parsed, so that work does not hold up other callers.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t restored = 0;
    for (const auto &node : document.child("SUBSCRIPTIONS").children("ENTRY")) {
        // The try is inside the loop, so one entry that cannot be read costs that entry and not
        // those after it.
        try {
            Instance instance = cimom::parseInstance(node.child("VALUE.NAMEDINSTANCE"));
            instance.path.nameSpace = homeNamespace();
            std::string key = keyOf(instance.path);
            // emplace leaves an entry that already has this key in place, so a predefined filter
            // is not replaced by a stored one.
            entries_.emplace(std::move(key), Entry{node.attribute("OWNER").value(), std::move(instance)});
            ++restored;
        } catch (const CimError &error) {
            spdlog::error("indications: an entry of {} is skipped: {}", file.string(), error.description);
        }
    }
    noteChange();
    spdlog::info("indications: {} filters, destinations and subscriptions restored from {}", restored, file.string());
}

// To be called with mutex_ held after a change to entries_. It counts the enabled subscriptions
// afresh instead of adjusting the old number, so the count cannot drift, and stores it before the
// generation rises.
void SubscriptionRegistry::noteChange() {
    size_t enabled = 0;
    for (const auto &[key, entry] : entries_)
        if (isClass(entry.instance, kSubscriptionClass) && isEnabled(entry.instance)) ++enabled;
    enabledCount_.store(enabled, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Copies all that delivery needs under one lock, so the result stays usable after the lock is
// released and while entries_ changes.
DeliveryView SubscriptionRegistry::deliveryView() const {
    std::lock_guard<std::mutex> lock(mutex_);
    DeliveryView view;
    // Read under the same lock that noteChange runs under, so the number belongs to the very
    // entries copied below.
    view.generation = generation();
    for (const auto &[key, entry] : entries_) {
        // Destinations are listed even when no enabled subscription uses them.
        if (isClass(entry.instance, kDestinationClass)) view.destinationKeys.push_back(destinationKey(key, entry.instance));
        if (!isClass(entry.instance, kSubscriptionClass) || !isEnabled(entry.instance)) continue;
        auto filter = entries_.find(keyOf(referenced(entry.instance, "Filter")));
        auto destination = entries_.find(keyOf(referenced(entry.instance, "Handler")));
        // A subscription restored without its filter or destination stays in the map but is left
        // out of delivery.
        if (filter == entries_.end() || destination == entries_.end()) continue;
        ActiveSubscription active;
        active.path = entry.instance.path;
        active.filterName = textOf(filter->second.instance, "Name").value_or("");
        active.query = textOf(filter->second.instance, "Query").value_or("");
        if (const Value *sources = valueOf(filter->second.instance, "SourceNamespaces")) active.sourceNamespaces = sources->items;
        active.destination = textOf(destination->second.instance, "Destination").value_or("");
        active.destinationKey = destinationKey(destination->first, destination->second.instance);
        active.destinationPath = destination->second.instance.path;
        // With 0 as now the result is the end in seconds since the epoch, so the snapshot does not
        // go stale as time passes. Without a duration, endsAt keeps its initial value.
        if (auto remaining = remainingSeconds(entry.instance, 0)) active.endsAt = *remaining;
        view.subscriptions.push_back(std::move(active));
    }
    return view;
}

// A change delivery made: kept when it can be, logged when not (delivery goes on as changed either way).
void SubscriptionRegistry::keepDeliveryChange() {
    noteChange();
    try {
        save();
    } catch (const CimError &error) {
        spdlog::error("indications: {}; the change is lost at the next restart", error.description);
    }
}

// Disables the enabled subscriptions to this destination, whoever owns them. They stay in the map,
// so a client can enable them again through modify.
void SubscriptionRegistry::destinationUnreachable(const ObjectPath &destination) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string key = keyOf(destination);
    size_t disabled = 0;
    for (auto &[entryKey, entry] : entries_) {
        Instance &instance = entry.instance;
        if (!isClass(instance, kSubscriptionClass) || !isEnabled(instance)) continue;
        if (keyOf(referenced(instance, "Handler")) != key) continue;
        disable(instance);
        ++disabled;
    }
    // Nothing was changed, so neither the file nor the generation is touched, as when the same
    // destination is reported twice.
    if (!disabled) return;
    spdlog::warn("indications: {} subscriptions to {} are disabled: it took no indication for {} s", disabled,
                 destination.toString(), settings_.subscriptionRemovalSeconds());
    keepDeliveryChange();
}

// Applies the subscription's own OnFatalErrorPolicy and returns it, so the caller knows what was
// done. A subscription already gone is answered with Ignore, as nothing is left to act on.
FatalErrorPolicy SubscriptionRegistry::deliveryFailed(const ObjectPath &subscription) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(keyOf(subscription));
    if (found == entries_.end()) return FatalErrorPolicy::Ignore;
    Instance &instance = found->second.instance;
    auto policy = static_cast<FatalErrorPolicy>(numberOf(instance, "OnFatalErrorPolicy").value_or(2));
    if (policy == FatalErrorPolicy::Ignore) return policy;
    if (policy == FatalErrorPolicy::Disable) {
        // Already disabled, so it is not logged or saved a second time.
        if (!isEnabled(instance)) return policy;
        disable(instance);
        spdlog::warn("indications: {} is disabled: its listener stays unreachable", subscription.toString());
    } else {
        // The erase ends the life of instance, so the log line below uses the path passed in.
        entries_.erase(found);
        spdlog::warn("indications: {} is removed: its listener stays unreachable", subscription.toString());
    }
    keepDeliveryChange();
    return policy;
}

}  // namespace kavel::indications
