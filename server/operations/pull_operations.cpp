/*
 * Answers the open, pull, close and count requests of enumerations that are handed out in
 * portions. An open checks its parameters on the request's thread, then starts a writer thread
 * that calls the providers and pushes items, already rendered as XML, into the context's bounded
 * feed, from which requests take them. Between requests a context rests in a table under a random
 * id; a request moves it out while working on it, so two requests never share one. Destroying a
 * context closes its feed and joins its writer, which can take as long as a provider call, so the
 * table's mutex is released first. An expiry thread ends contexts whose time has run out.
 */
#include "server/operations/pull_operations.h"

#include <algorithm>
#include <random>

#include "server/cimxml/cim_status.h"
#include "server/operations/operation_call.h"

namespace kavel::cimom {

namespace {

// Sixteen random bytes give 32 hex digits: a byte of 167 becomes "a7", 167 >> 4 being 10 and 167 &
// 15 being 7. The source is per thread, so it needs no lock.
std::string newContextId() {
    static thread_local std::random_device source;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        unsigned value = byte(source);
        id += hex[value >> 4];
        id += hex[value & 15];
    }
    return id;
}

// Serves both for an id that is not in the table and for one that belongs to somebody else, so
// that the two answers read the same. Callers rely on it not returning: take() uses the found
// entry right after.
[[noreturn]] void invalidContext(const std::string &id) {
    throw CimError{kCimErrInvalidEnumerationContext, "no open enumeration context \"" + id + "\""};
}

// An unsigned 32-bit parameter, or nullopt when it is absent or null.
std::optional<uint32_t> uint32Parameter(const CimRequest &request, const char *name) {
    auto value = text(request, name);
    if (!value) return std::nullopt;
    // Ten characters are enough for 4294967295 and keep std::stoull from overflowing. The digit
    // test is needed because std::stoull would accept leading spaces and a sign. "4294967296"
    // passes here and is refused by the range check below.
    bool digits = !value->empty() && value->size() <= 10 &&
                  std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoull(*value) > UINT32_MAX)
        invalidParameter(std::string(name) + " must be an unsigned 32-bit number, not \"" + *value + "\"");
    return static_cast<uint32_t>(std::stoull(*value));
}

// An open without MaxObjectCount takes no items: it answers with the context alone, unless the
// enumeration turns out to be empty.
uint32_t maxObjectCount(const CimRequest &request) { return uint32Parameter(request, "MaxObjectCount").value_or(0); }

// The parameters every Open operation takes; what it cannot do is refused with the codes meant for that.
void checkOpenParameters(const CimRequest &request, std::initializer_list<const char *> own) {
    // Unknown names are refused first, so a misspelled parameter is reported as such before the
    // checks for unsupported features. Names are compared without regard to case.
    std::vector<const char *> allowed(own);
    for (const char *shared : {"FilterQueryLanguage", "FilterQuery", "OperationTimeout", "ContinueOnError",
                               "MaxObjectCount"})
        allowed.push_back(shared);
    for (const auto &argument : request.arguments) {
        bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char *n) { return iequals(n, argument.name); });
        if (!known) invalidParameter("unknown parameter " + argument.name + " of " + request.methodName);
    }
    if (text(request, "FilterQuery") || text(request, "FilterQueryLanguage"))
        throw CimError{kCimErrFilteredEnumerationNotSupported, "filtered enumerations are not supported"};
    if (flag(request, "ContinueOnError", false))
        throw CimError{kCimErrContinuationOnErrorNotSupported, "ContinueOnError is not supported"};
}

std::chrono::seconds operationTimeout(const CimRequest &request, const EnumerationLimits &limits) {
    auto seconds = uint32Parameter(request, "OperationTimeout");
    if (!seconds) return limits.defaultTimeout;
    // Zero is refused, not read as "no limit": each kept context has a deadline.
    if (*seconds == 0 || std::chrono::seconds(*seconds) > limits.maxTimeout)
        throw CimError{kCimErrInvalidOperationTimeout,
                       "OperationTimeout must be 1 to " + std::to_string(limits.maxTimeout.count()) + " seconds"};
    return std::chrono::seconds(*seconds);
}

// Items are rendered on the writer's thread as fragments without a document around them, so the
// feed can count their bytes and answerPull can insert them unchanged.
std::string pathItem(const ObjectPath &path) {
    XmlWriter item = XmlWriter::fragment();
    writeInstancePath(item, path);
    return item.str();
}

std::string instanceItem(const Instance &instance, const InstanceFilter &filter) {
    XmlWriter item = XmlWriter::fragment();
    item.open("VALUE.INSTANCEWITHPATH");
    writeInstancePath(item, instance.path);
    writeInstance(item, instance, filter);
    item.close();
    return item.str();
}

// A null value is written as a PARAMVALUE without a VALUE child; answerPull uses this for the
// context id once the sequence has ended.
void writeOutParameter(XmlWriter &out, const char *name, const char *type, const std::optional<std::string> &value) {
    out.open("PARAMVALUE", {{"NAME", name}, {"PARAMTYPE", type}});
    if (value) out.element("VALUE", *value);
    out.close();
}

}  // namespace

// ------------------------------------------------------------------ the feed

bool ItemFeed::full() const { return !items_.empty() && (items_.size() >= maxItems_ || bytes_ >= maxBytes_); }

// Blocks the writer while the feed is full. The limits are tested before the item is added, so an
// item larger than maxBytes_ still gets through an empty feed. With a limit of 100 bytes and items
// of 60, the second is accepted at 60 and brings the total to 120; the third waits until one is
// taken. False means the feed is closed, and the caller must stop its provider.
bool ItemFeed::push(std::string item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (full() && !closed_) {
        // Tells countWhenKnown that the writer is stuck until somebody pulls. Were it left at
        // Running, a count request would wait for a writer that itself waits for a pull.
        writer_ = Writer::WaitingForRoom;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closed_ || !full(); });
        writer_ = Writer::Running;
    }
    if (closed_) return false;
    bytes_ += item.size();
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
}

// Holds the writer back until the queue is empty, so that the next provider is not asked for items
// nobody has come for. False means the feed was closed meanwhile.
bool ItemFeed::waitUntilTaken() {
    std::unique_lock<std::mutex> lock(mutex_);
    writer_ = Writer::WaitingForPulls;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || items_.empty(); });
    writer_ = Writer::Running;
    return !closed_;
}

// Items still queued stay available; readers see the end only when the queue is empty as well.
void ItemFeed::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_ = Writer::Finished;
    changed_.notify_all();
}

void ItemFeed::fail(CimError error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::move(error);
    writer_ = Writer::Finished;
    changed_.notify_all();
}

// Needs mutex_ held through lock. It cannot hang on a writer that has ended, because the thread in
// EnumerationContext::start finishes or fails the feed on each way out.
void ItemFeed::waitForItemOrEnd(std::unique_lock<std::mutex> &lock) {
    changed_.wait(lock, [&] { return !items_.empty() || writer_ == Writer::Finished; });
}

// Takes the oldest item, waiting for the provider if need be. Nullopt means the end: the writer
// has finished and nothing is queued.
std::optional<std::string> ItemFeed::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    waitForItemOrEnd(lock);
    // A failure is told at once: the items before it belong to an answer that did not pass.
    if (failure_) throw *failure_;
    if (items_.empty()) return std::nullopt;
    std::string item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item.size();
    // Wakes a writer that waits in push for room or in waitUntilTaken for the last item to go.
    changed_.notify_all();
    return item;
}

// Looks ahead without taking anything, and blocks until the question can be answered. A failure of
// the writer is thrown here too.
bool ItemFeed::atEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    waitForItemOrEnd(lock);
    if (failure_) throw *failure_;
    return items_.empty();
}

// Counts the items still to be pulled, not those already handed out: of five items with two
// pulled, a finished writer leaves 3. It waits while the writer is running, and gives nullopt when
// the writer is blocked or has failed; the failure itself is left for the next pull to report.
std::optional<std::size_t> ItemFeed::countWhenKnown() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return writer_ != Writer::Running; });
    if (writer_ != Writer::Finished || failure_) return std::nullopt;
    return items_.size();
}

// Makes push and waitUntilTaken return false, also when the writer is already blocked in one of
// them.
void ItemFeed::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

// ------------------------------------------------------------------ contexts

void EnumerationContext::start(std::function<void(ItemFeed &)> write) {
    // The thread uses this context by address, so the context must not move: only the unique_ptr
    // to it changes hands. An exception leaving the thread would terminate the process, hence the
    // catch-all; a CimError keeps its own status for the client, the rest become kCimErrFailed.
    writer_ = std::thread([this, write = std::move(write)] {
        try {
            write(feed);
            feed.finish();
        } catch (const CimError &error) {
            feed.fail(error);
        } catch (const std::exception &error) {
            feed.fail(CimError{kCimErrFailed, std::string("internal error: ") + error.what()});
        } catch (...) {
            feed.fail(CimError{kCimErrFailed, "internal error"});
        }
    });
}

EnumerationContext::~EnumerationContext() {
    // The feed must be closed before the join, or a writer waiting for room would never return. A
    // writer inside a provider call notices at its next push, so the join can last until then.
    feed.close();
    // Not joinable when an open threw before it reached start.
    if (writer_.joinable()) writer_.join();
}

EnumerationContexts::EnumerationContexts(EnumerationLimits limits)
    : limits_(limits), expiry_([this] { endExpiredContexts(); }) {}

EnumerationContexts::~EnumerationContexts() {
    {
        // The flag is set under the mutex so that it cannot fall between the expiry thread's test
        // of stopping_ and its wait, where the notification would be lost. The lock is released
        // before the join because that thread needs it to wake up.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    deadlinesChanged_.notify_all();
    expiry_.join();
}

void EnumerationContexts::endExpiredContexts() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        Contexts expired = takeExpired();
        if (!expired.empty()) {
            lock.unlock();
            expired.clear();  // waits for their writers, without holding up the other contexts
            lock.lock();
            // The mutex was free meanwhile, so stopping_ and the deadlines are looked at afresh.
            continue;
        }
        if (contexts_.empty()) {
            deadlinesChanged_.wait(lock);
            continue;
        }
        // Sleeps until the earliest deadline. Waking too early does no harm, since the loop starts
        // again from the current time.
        auto next = contexts_.begin()->second->expires;
        for (const auto &[id, context] : contexts_) next = std::min(next, context->expires);
        deadlinesChanged_.wait_until(lock, next);
    }
}

// The caller must hold mutex_. The contexts are moved out and not destroyed, so that the caller
// can let them go after unlocking.
EnumerationContexts::Contexts EnumerationContexts::takeExpired() {
    Contexts expired;
    auto now = std::chrono::steady_clock::now();
    for (auto it = contexts_.begin(); it != contexts_.end();) {
        // The iterator steps on before the extraction, which invalidates only the iterator to the
        // extracted entry.
        auto current = it++;
        if (current->second->expires <= now) expired.insert(contexts_.extract(current));
    }
    return expired;
}

std::string EnumerationContexts::keep(std::unique_ptr<EnumerationContext> context) {
    // Declared before the lock and therefore destroyed after it: the expired contexts join their
    // writers with the mutex already released. take() depends on the same order.
    Contexts expired;
    std::lock_guard<std::mutex> lock(mutex_);
    expired = takeExpired();
    if (contexts_.size() >= limits_.maxContexts)
        throw CimError{kCimErrServerLimitsExceeded,
                       "too many open enumerations (" + std::to_string(limits_.maxContexts) + "): close or finish one"};
    while (context->id.empty() || contexts_.count(context->id)) context->id = newContextId();
    // The time starts anew whenever a context is put back, so the timeout limits the pause between
    // two requests and not the whole enumeration. The id stays the same, as a new one is drawn
    // only when it is empty or already in use.
    context->expires = std::chrono::steady_clock::now() + context->timeout;
    std::string id = context->id;
    contexts_.emplace(id, std::move(context));
    // The new deadline may be earlier than the one the expiry thread sleeps towards: with 60
    // seconds to go, a context with a timeout of 10 would otherwise end late.
    deadlinesChanged_.notify_all();
    return id;
}

// Gives the context to the caller alone: until keep() puts it back, the id is unknown to other
// requests and the expiry thread cannot end it. If the caller throws, the context ends with it.
// Without paths, either kind of context is accepted.
std::unique_ptr<EnumerationContext> EnumerationContexts::take(const std::string &id, const std::string &nameSpace,
                                                              const std::string &principal, std::optional<bool> paths) {
    Contexts expired;
    std::lock_guard<std::mutex> lock(mutex_);
    // Overdue contexts go first, so one past its deadline is unknown even if the expiry thread has
    // not woken yet.
    expired = takeExpired();
    auto found = contexts_.find(id);
    // Another user's or namespace's context is answered as unknown: its id tells nobody else anything.
    if (found == contexts_.end() || !iequals(found->second->nameSpace, nameSpace) ||
        found->second->principal != principal)
        invalidContext(id);
    // Thrown before the context is moved out, so a pull of the wrong kind leaves the enumeration
    // open.
    if (paths && found->second->paths != *paths)
        throw CimError{kCimErrInvalidEnumerationContext,
                       "enumeration context \"" + id + "\" is one of instance" +
                           (found->second->paths ? " paths: pull it with PullInstancePaths"
                                                 : "s: pull it with PullInstancesWithPath")};
    std::unique_ptr<EnumerationContext> context = std::move(found->second);
    contexts_.erase(found);
    return context;
}

// Contexts that a request has taken out at the moment are not counted.
std::size_t EnumerationContexts::openCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_.size();
}

// ------------------------------------------------------------------ operations

// What a context's writer needs of the Open request, which is gone when it runs.
struct Operations::PullJob {
    CimRequest request;
    std::string principal;
    CMPIFlags flags = 0;
    bool paths = false;
    // Kept as names and looked up again when the writer reaches them.
    std::vector<std::string> classes;  // an enumeration's served classes, in order
    EnumerationShape shape;
    AssociationQuery query;  // an association operation's
};

namespace {

std::unique_ptr<EnumerationContext> newContext(const CimRequest &request, const std::string &principal, bool paths,
                                               const EnumerationLimits &limits) {
    auto context = std::make_unique<EnumerationContext>(limits);
    context->nameSpace = request.nameSpace;
    context->principal = principal;
    context->paths = paths;
    // Throws for a bad timeout while no writer has been started yet.
    context->timeout = operationTimeout(request, limits);
    return context;
}

}  // namespace

std::shared_ptr<Operations::PullJob> Operations::newPullJob(const Call &call, bool paths) const {
    // Shared because the writer's lambda goes into a std::function, which must be copyable. The
    // request and principal are copied, since the call ends before the writer does.
    auto job = std::make_shared<PullJob>();
    job->request = call.request;
    job->principal = call.principal;
    job->flags = invocationFlags(call.request);
    job->paths = paths;
    return job;
}

void Operations::openEnumeration(Call &call, XmlWriter &out, bool paths) const {
    const CimRequest &request = call.request;
    if (paths) checkOpenParameters(request, {"ClassName"});
    else checkOpenParameters(request, {"ClassName", "DeepInheritance", "IncludeClassOrigin", "PropertyList"});
    // Class and parameter errors up to start are thrown on the request's thread and become the
    // answer to the open itself.
    const CimClass &cls = call.requireClass(call.className("ClassName", true), kCimErrInvalidClass);
    auto context = newContext(request, call.principal, paths, contexts_.limits());
    auto job = newPullJob(call, paths);
    for (const CimClass *served : servedClasses(request.nameSpace, cls)) job->classes.push_back(served->name);
    job->shape = enumerationShape(request, cls);
    // The job must be complete here: the writer reads it without a lock from now on. The captured
    // this stays valid because contexts_ is the last member of Operations, so its destructor joins
    // the writers of kept contexts before the other members go.
    context->start([this, job](ItemFeed &feed) { writeEnumeration(*job, feed); });
    answerPull(out, std::move(context), maxObjectCount(request));
}

void Operations::openAssociation(Call &call, XmlWriter &out, bool associators, bool paths) const {
    const CimRequest &request = call.request;
    if (associators && paths)
        checkOpenParameters(request, {"InstanceName", "AssocClass", "ResultClass", "Role", "ResultRole"});
    else if (associators)
        checkOpenParameters(request, {"InstanceName", "AssocClass", "ResultClass", "Role", "ResultRole",
                                      "IncludeClassOrigin", "PropertyList"});
    else if (paths)
        checkOpenParameters(request, {"InstanceName", "ResultClass", "Role"});
    else
        checkOpenParameters(request, {"InstanceName", "ResultClass", "Role", "IncludeClassOrigin", "PropertyList"});
    if (call.objectName("InstanceName").isClassPath()) invalidParameter("InstanceName must name an instance");
    auto context = newContext(request, call.principal, paths, contexts_.limits());
    auto job = newPullJob(call, paths);
    // Checked here and not in the writer, so a bad role or class fails the open directly.
    job->query = associationQuery(call, associators, paths, "InstanceName");
    context->start([this, job](ItemFeed &feed) { writeAssociation(*job, feed); });
    answerPull(out, std::move(context), maxObjectCount(request));
}

// On the context's thread: one provider call per served class, each in a call scope of its own, asked when
// every item before it has been pulled.
void Operations::writeEnumeration(const PullJob &job, ItemFeed &feed) const {
    for (std::size_t index = 0; index < job.classes.size(); ++index) {
        // If the first class gives three items and the client pulls two at a time, the second
        // class's provider is called during the second pull, once the third item is taken.
        if (index > 0 && !feed.waitUntilTaken()) return;
        const CimClass *served = repository_.findClass(job.classes[index]);
        // A class or provider that is gone since the open is passed over without an error.
        if (!served || !providers_.instanceProvider(job.request.nameSpace, served->name)) continue;
        AnswerParts parts;  // a pull's items go to its feed
        Call chunk(*this, job.request, job.principal, job.flags, parts);
        // Keeps the result of the last push, because the forEach functions return nothing: false
        // ends the provider's run and then this loop.
        bool pulled = true;
        if (job.paths) {
            forEachInstanceNameOf(chunk, *served, [&](ObjectPath &path) {
                chunk.complete(path);
                return pulled = feed.push(pathItem(path));
            });
        } else {
            forEachInstanceOf(chunk, *served, job.shape, [&](Instance &instance) {
                chunk.complete(instance.path);
                return pulled = feed.push(instanceItem(instance, job.shape.filter));
            });
        }
        if (!pulled) return;
    }
}

void Operations::writeAssociation(const PullJob &job, ItemFeed &feed) const {
    AnswerParts parts;  // a pull's items go to its feed
    Call call(*this, job.request, job.principal, job.flags, parts);
    // A false from push stops the provider, as the feed has been closed.
    forEachAssociated(
        call, job.query, [&](ObjectPath &path) { return feed.push(pathItem(path)); },
        [&](Instance &instance) { return feed.push(instanceItem(instance, job.query.filter)); });
}

void Operations::answerPull(XmlWriter &out, std::unique_ptr<EnumerationContext> context, uint32_t maxObjects) const {
    out.open("IRETURNVALUE");
    for (uint32_t sent = 0; sent < maxObjects; ++sent) {
        // Waits for slow providers, so an answer holds fewer than maxObjects items only when the
        // sequence has ended.
        std::optional<std::string> item = context->feed.next();
        if (!item) break;
        out.raw(*item);
    }
    out.close();
    // Waits for the next item, so that the end is told as soon as it is reached.
    bool end = context->feed.atEnd();
    std::optional<std::string> id;
    // At the end the context is not kept: it is destroyed on return and the client gets a null id
    // with TRUE. With two items and maxObjects 2, the first answer already says so; with three, it
    // carries an id and FALSE.
    if (!end) id = contexts_.keep(std::move(context));
    writeOutParameter(out, "EnumerationContext", "string", id);
    writeOutParameter(out, "EndOfSequence", "boolean", std::string(end ? "TRUE" : "FALSE"));
}

void Operations::pull(Call &call, XmlWriter &out, bool paths) const {
    const CimRequest &request = call.request;
    allowOnly(request, {"EnumerationContext", "MaxObjectCount"});
    auto id = text(request, "EnumerationContext");
    if (!id) invalidParameter("EnumerationContext is missing");
    // A pull must say how much it takes: without it, a client would be answered nothing forever.
    auto maxObjects = uint32Parameter(request, "MaxObjectCount");
    if (!maxObjects) invalidParameter("MaxObjectCount is missing");
    // Taken only after both parameters have been checked, so a malformed pull does not cost the
    // client its enumeration.
    std::unique_ptr<EnumerationContext> context = contexts_.take(*id, request.nameSpace, call.principal, paths);
    answerPull(out, std::move(context), *maxObjects);
}

void Operations::closeEnumeration(Call &call, XmlWriter &) const {
    const CimRequest &request = call.request;
    allowOnly(request, {"EnumerationContext"});
    auto id = text(request, "EnumerationContext");
    if (!id) invalidParameter("EnumerationContext is missing");
    // The returned context is dropped at once, which closes the feed and waits for the writer.
    // This happens after take() has released the table's mutex.
    contexts_.take(*id, request.nameSpace, call.principal);
}

// Cheap only when every item has been written: then the count is exact; otherwise it is unknown (null).
void Operations::enumerationCount(Call &call, XmlWriter &out) const {
    const CimRequest &request = call.request;
    allowOnly(request, {"EnumerationContext"});
    auto id = text(request, "EnumerationContext");
    if (!id) invalidParameter("EnumerationContext is missing");
    std::unique_ptr<EnumerationContext> context = contexts_.take(*id, request.nameSpace, call.principal);
    std::optional<std::size_t> count = context->feed.countWhenKnown();
    // Putting the context back also restarts its timeout, so asking for the count keeps an
    // enumeration alive.
    contexts_.keep(std::move(context));
    out.open("IRETURNVALUE");
    if (count) out.element("VALUE", std::to_string(*count));
    out.close();
}

}  // namespace kavel::cimom
