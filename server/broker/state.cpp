// Broker state: arenas and call scopes, faults, trace and log lines; the public C++ API.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace kavel::broker::detail {

// ------------------------------------------------------------------ arenas

void Arena::adopt(std::unique_ptr<Object> object)
{
    object->setOwnership(Ownership::Arena);
    object->setArena(this);
    std::lock_guard lock(mutex_);
    objects_.insert(object.release());
}

bool Arena::release(Object *object)
{
    {
        std::lock_guard lock(mutex_);
        if (objects_.erase(object) == 0)
            return false;
    }
    delete object;
    return true;
}

void *Arena::allocate(size_t size, bool zeroed)
{
    void *block = zeroed ? calloc(1, size == 0 ? 1 : size) : malloc(size == 0 ? 1 : size);
    if (block != nullptr) {
        std::lock_guard lock(mutex_);
        blocks_.insert(block);
    }
    return block;
}

void *Arena::reallocate(void *block, size_t size)
{
    std::lock_guard lock(mutex_);
    if (block != nullptr && blocks_.count(block) == 0)
        return nullptr;
    void *moved = realloc(block, size == 0 ? 1 : size);
    if (moved == nullptr)
        return nullptr;
    blocks_.erase(block);
    blocks_.insert(moved);
    return moved;
}

bool Arena::freeBlock(void *block)
{
    {
        std::lock_guard lock(mutex_);
        if (blocks_.erase(block) == 0)
            return false;
    }
    free(block);
    return true;
}

void Arena::clear()
{
    std::unordered_set<Object *> objects;
    std::unordered_set<void *> blocks;
    {
        std::lock_guard lock(mutex_);
        objects.swap(objects_);
        blocks.swap(blocks_);
    }
    for (Object *object : objects)
        delete object;
    for (void *block : blocks)
        free(block);
}

size_t Arena::size() const
{
    std::lock_guard lock(mutex_);
    return objects_.size() + blocks_.size();
}

// ------------------------------------------------------------------ call scopes of this thread

namespace {

struct OpenScope {
    BrokerState *broker;
    Arena *arena;
};
thread_local std::vector<OpenScope> openScopes;

} // namespace

Arena &BrokerState::currentArena()
{
    for (auto it = openScopes.rbegin(); it != openScopes.rend(); ++it)
        if (it->broker == this)
            return *it->arena;
    return ownArena_;
}

void BrokerState::pushScope(Arena *arena) { openScopes.push_back(OpenScope{this, arena}); }

void BrokerState::popScope(Arena *arena)
{
    for (auto it = openScopes.rbegin(); it != openScopes.rend(); ++it) {
        if (it->broker == this && it->arena == arena) {
            openScopes.erase(std::next(it).base());
            return;
        }
    }
}

void BrokerState::attachThisThread()
{
    std::lock_guard lock(mutex_);
    auto &arena = attached_[std::this_thread::get_id()];
    if (arena)
        return;
    arena = std::make_unique<Arena>();
    pushScope(arena.get());
}

void BrokerState::detachThisThread()
{
    std::unique_ptr<Arena> arena;
    {
        std::lock_guard lock(mutex_);
        auto it = attached_.find(std::this_thread::get_id());
        if (it == attached_.end())
            return;
        arena = std::move(it->second);
        attached_.erase(it);
    }
    popScope(arena.get());
}

CMPIrc BrokerState::release(Object *object)
{
    switch (object->ownership()) {
    case Ownership::Arena:
        object->arena()->release(object);
        return CMPI_RC_OK;
    case Ownership::Caller:
        delete object;
        return CMPI_RC_OK;
    case Ownership::Contained:
    case Ownership::Pinned:
        // Held elsewhere: the holder frees it; releasing only says the MI is done with it.
        return CMPI_RC_OK;
    }
    return CMPI_RC_OK;
}

// ------------------------------------------------------------------ strings and statuses

CMPIString *BrokerState::newString(const char *text)
{
    return adopt(std::make_unique<StringObject>(this, text))->cmpi();
}

void BrokerState::setStatus(CMPIStatus *status, CMPIrc rc, const char *message)
{
    if (status == nullptr)
        return;
    status->rc = rc;
    status->msg = message != nullptr ? newString(message) : nullptr;
}

CMPIStatus BrokerState::status(CMPIrc rc, const char *message)
{
    CMPIStatus status;
    setStatus(&status, rc, message);
    return status;
}

// ------------------------------------------------------------------ faults

bool BrokerState::failNow(const char *function, CMPIrc &rc, std::string &message)
{
    // Every CMPI call comes through here: with nothing armed (production) it takes no lock.
    if (!faultsArmed_.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(mutex_);
    auto it = faults_.find(function);
    if (it == faults_.end())
        return false;
    if (++it->second.calls < it->second.nth)
        return false;
    rc = it->second.rc;
    message = it->second.message;
    faults_.erase(it);
    faultsArmed_.store(!faults_.empty(), std::memory_order_release);
    return true;
}

void BrokerState::armFault(const std::string &function, unsigned nth, CMPIrc rc, const std::string &message)
{
    std::lock_guard lock(mutex_);
    faults_[function] = Fault{nth == 0 ? 1 : nth, 0, rc, message};
    faultsArmed_.store(true, std::memory_order_release);
}

void BrokerState::disarmFaults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
    faultsArmed_.store(false, std::memory_order_release);
}

// ------------------------------------------------------------------ trace and log

void BrokerState::trace(int level, const char *component, const char *text)
{
    const TraceSink *sink = traceSink_.load(std::memory_order_acquire);
    if (sink != nullptr && *sink)
        (*sink)(TraceLine{level, component != nullptr ? component : "", text != nullptr ? text : ""});
}

void BrokerState::log(int severity, const char *id, const char *text)
{
    const LogSink *sink = logSink_.load(std::memory_order_acquire);
    if (sink != nullptr && *sink)
        (*sink)(LogLine{severity, id != nullptr ? id : "", text != nullptr ? text : ""});
}

// A sink replaced while another thread may still be calling it stays alive until the broker goes:
// sinks change a handful of times in a process, and the call path reads them without a lock.
void BrokerState::setTraceSink(TraceSink sink)
{
    auto kept = std::make_unique<TraceSink>(std::move(sink));
    std::lock_guard lock(mutex_);
    traceSink_.store(kept.get(), std::memory_order_release);
    traceSinks_.push_back(std::move(kept));
}

void BrokerState::setLogSink(LogSink sink)
{
    auto kept = std::make_unique<LogSink>(std::move(sink));
    std::lock_guard lock(mutex_);
    logSink_.store(kept.get(), std::memory_order_release);
    logSinks_.push_back(std::move(kept));
}

Upcalls *BrokerState::upcalls() const { return upcalls_.load(std::memory_order_acquire); }

void BrokerState::setUpcalls(Upcalls *upcalls) { upcalls_.store(upcalls, std::memory_order_release); }

// ------------------------------------------------------------------ broker record

BrokerState::BrokerState()
{
    cmpi_.hdl = this;
    cmpi_.bft = &brokerFT;
    cmpi_.eft = &brokerEncFT;
    cmpi_.xft = &brokerExtFT;
    cmpi_.mft = &brokerMemFT;
}

BrokerState::~BrokerState() = default;

BrokerState *BrokerState::of(const CMPIBroker *mb)
{
    if (mb == nullptr || mb->eft != &brokerEncFT)
        return nullptr;
    return static_cast<BrokerState *>(const_cast<void *>(mb->hdl));
}

Object *asObject(const void *handle)
{
    if (handle == nullptr)
        return nullptr;
    // Every CMPI object starts with hdl and ft; the table tells which kind it is.
    const void *table = static_cast<const CMPIString *>(handle)->ft;
    if (table == &stringFT)
        return asString(static_cast<const CMPIString *>(handle));
    if (table == &arrayFT)
        return asArray(static_cast<const CMPIArray *>(handle));
    if (table == &objectPathFT)
        return asPath(static_cast<const CMPIObjectPath *>(handle));
    if (table == &instanceFT)
        return asInstance(static_cast<const CMPIInstance *>(handle));
    if (table == &argsFT)
        return asArgs(static_cast<const CMPIArgs *>(handle));
    if (table == &contextFT)
        return asContext(static_cast<const CMPIContext *>(handle));
    if (table == &resultFT)
        return asResult(static_cast<const CMPIResult *>(handle));
    if (table == &enumerationFT)
        return asEnumeration(static_cast<const CMPIEnumeration *>(handle));
    if (table == &dateTimeFT)
        return asDateTime(static_cast<const CMPIDateTime *>(handle));
    return nullptr;
}

std::string typeName(CMPIType type)
{
    static const std::pair<CMPIType, const char *> names[] = {
        {CMPI_null, "null"},         {CMPI_boolean, "boolean"},   {CMPI_char16, "char16"},
        {CMPI_real32, "real32"},     {CMPI_real64, "real64"},     {CMPI_uint8, "uint8"},
        {CMPI_uint16, "uint16"},     {CMPI_uint32, "uint32"},     {CMPI_uint64, "uint64"},
        {CMPI_sint8, "sint8"},       {CMPI_sint16, "sint16"},     {CMPI_sint32, "sint32"},
        {CMPI_sint64, "sint64"},     {CMPI_instance, "instance"}, {CMPI_ref, "ref"},
        {CMPI_args, "args"},         {CMPI_class, "class"},       {CMPI_filter, "filter"},
        {CMPI_enumeration, "enumeration"}, {CMPI_string, "string"}, {CMPI_chars, "chars"},
        {CMPI_dateTime, "dateTime"}, {CMPI_ptr, "ptr"},           {CMPI_charsptr, "charsptr"}};
    const CMPIType base = type & ~CMPI_ARRAY;
    for (const auto &[code, name] : names)
        if (code == base)
            return std::string(name) + ((type & CMPI_ARRAY) != 0 ? "[]" : "");
    return "type " + std::to_string(type);
}

} // namespace kavel::broker::detail

// ================================================================== public API

namespace kavel::broker {

using namespace detail;

Broker::Broker() : state_(std::make_unique<BrokerState>()) {}
Broker::~Broker() = default;

const CMPIBroker *Broker::cmpi() const { return state_->cmpi(); }

Broker::CallScope::CallScope(BrokerState *broker) : broker_(broker), arena_(std::make_unique<Arena>())
{
    broker_->pushScope(arena_.get());
}

Broker::CallScope::CallScope(CallScope &&other) noexcept : broker_(other.broker_), arena_(std::move(other.arena_)) {}

Broker::CallScope::~CallScope() { end(); }

void Broker::CallScope::end()
{
    if (!arena_)
        return;
    broker_->popScope(arena_.get());
    arena_.reset();
}

size_t Broker::CallScope::objectCount() const { return arena_ ? arena_->size() : 0; }

Broker::CallScope Broker::beginCall() { return CallScope(state_.get()); }

void Broker::setTraceSink(TraceSink sink) { state_->setTraceSink(std::move(sink)); }
void Broker::setLogSink(LogSink sink) { state_->setLogSink(std::move(sink)); }

struct TraceRecorder::Lines {
    std::mutex mutex;
    std::vector<TraceLine> traces;
    std::vector<LogLine> logs;
};

TraceRecorder::TraceRecorder(Broker &broker) : broker_(broker), lines_(std::make_shared<Lines>())
{
    broker_.setTraceSink([lines = lines_](const TraceLine &line) {
        std::lock_guard lock(lines->mutex);
        lines->traces.push_back(line);
    });
    broker_.setLogSink([lines = lines_](const LogLine &line) {
        std::lock_guard lock(lines->mutex);
        lines->logs.push_back(line);
    });
}

TraceRecorder::~TraceRecorder()
{
    broker_.setTraceSink(nullptr);
    broker_.setLogSink(nullptr);
}

std::vector<TraceLine> TraceRecorder::traceLines() const
{
    std::lock_guard lock(lines_->mutex);
    return lines_->traces;
}

std::vector<LogLine> TraceRecorder::logLines() const
{
    std::lock_guard lock(lines_->mutex);
    return lines_->logs;
}

void TraceRecorder::clear()
{
    std::lock_guard lock(lines_->mutex);
    lines_->traces.clear();
    lines_->logs.clear();
}

void Broker::armFault(const std::string &function, unsigned nth, CMPIrc rc, const std::string &message)
{
    state_->armFault(function, nth, rc, message);
}
void Broker::disarmFaults() { state_->disarmFaults(); }

void Broker::setUpcalls(Upcalls *upcalls) { state_->setUpcalls(upcalls); }

CMPIString *Broker::newString(const std::string &text) { return state_->newString(text.c_str()); }

CMPIObjectPath *Broker::newObjectPath(const std::string &nameSpace, const std::string &className,
                                      const std::vector<std::pair<std::string, std::string>> &stringKeys)
{
    auto path = std::make_unique<PathObject>(state_.get(), nameSpace.c_str(), className.c_str());
    for (const auto &[name, value] : stringKeys) {
        Value key;
        Value::from(state_.get(), reinterpret_cast<const CMPIValue *>(value.c_str()), CMPI_chars, key);
        key.markKey();
        path->keys.set(name.c_str(), std::move(key));
    }
    return state_->adopt(std::move(path))->cmpi();
}

CMPIInstance *Broker::newInstance(const CMPIObjectPath *path, const char **propertyList)
{
    PathObject *source = asPath(path);
    if (source == nullptr)
        return nullptr;
    InstanceObject *instance = state_->adopt(std::make_unique<InstanceObject>(state_.get(), *source));
    if (propertyList != nullptr) {
        instance->filtered = true;
        for (const char **name = propertyList; *name != nullptr; ++name)
            instance->allowed.emplace_back(*name);
    }
    return instance->cmpi();
}

CMPIArgs *Broker::newArgs() { return state_->adopt(std::make_unique<ArgsObject>(state_.get()))->cmpi(); }

CMPIArray *Broker::newArray(CMPIType elementType, CMPICount size)
{
    CMPIType type = elementType & ~CMPI_ARRAY;
    return state_->adopt(std::make_unique<ArrayObject>(state_.get(), size, type == CMPI_chars ? CMPI_string : type))
        ->cmpi();
}

CMPIArray *Broker::newStringArray(const std::vector<std::string> &values)
{
    auto array = std::make_unique<ArrayObject>(state_.get(), 0, CMPI_string);
    for (const auto &text : values) {
        Value element;
        Value::from(state_.get(), reinterpret_cast<const CMPIValue *>(text.c_str()), CMPI_chars, element);
        array->elements().push_back(std::move(element));
    }
    return state_->adopt(std::move(array))->cmpi();
}

CMPIArray *Broker::newUint16Array(const std::vector<std::uint16_t> &values)
{
    auto array = std::make_unique<ArrayObject>(state_.get(), 0, CMPI_uint16);
    for (std::uint16_t number : values) {
        CMPIValue value;
        value.uint16 = number;
        Value element;
        Value::from(state_.get(), &value, CMPI_uint16, element);
        array->elements().push_back(std::move(element));
    }
    return state_->adopt(std::move(array))->cmpi();
}

CMPIArray *Broker::newRefArray(const std::vector<const CMPIObjectPath *> &paths)
{
    auto array = std::make_unique<ArrayObject>(state_.get(), 0, CMPI_ref);
    for (const CMPIObjectPath *path : paths) {
        CMPIValue value;
        value.ref = const_cast<CMPIObjectPath *>(path);
        Value element;
        Value::from(state_.get(), &value, CMPI_ref, element);
        array->elements().push_back(std::move(element));
    }
    return state_->adopt(std::move(array))->cmpi();
}

CMPIContext *Broker::newContext(const std::string &nameSpace, const std::string &principal, CMPIFlags flags)
{
    ContextObject *context = state_->adopt(std::make_unique<ContextObject>(state_.get()));
    context->setOwnership(Ownership::Pinned);
    auto add = [&](const char *name, const CMPIValue *value, CMPIType type) {
        Value entry;
        Value::from(state_.get(), value, type, entry);
        context->entries.entries().push_back(NamedValues::Entry{name, std::move(entry)});
    };
    CMPIValue value;
    value.uint32 = flags;
    add(CMPIInitNameSpace, reinterpret_cast<const CMPIValue *>(nameSpace.c_str()), CMPI_chars);
    add(CMPIPrincipal, reinterpret_cast<const CMPIValue *>(principal.c_str()), CMPI_chars);
    add(CMPIInvocationFlags, &value, CMPI_uint32);
    return context->cmpi();
}

Result Broker::newResult()
{
    ResultObject *result = state_->adopt(std::make_unique<ResultObject>(state_.get()));
    result->setOwnership(Ownership::Pinned);
    return Result(result);
}

Result Broker::newResult(ResultSink sink)
{
    Result result = newResult();
    result.object_->sink = std::move(sink);
    return result;
}

CMPIEnumeration *Broker::newEnumeration(const std::vector<CMPIData> &items)
{
    std::vector<Value> values;
    for (const CMPIData &item : items) {
        Value value;
        if ((item.state & CMPI_nullValue) != 0)
            value = Value::null(item.type);
        else
            Value::from(state_.get(), &item.value, item.type, value);
        values.push_back(std::move(value));
    }
    return state_->adopt(std::make_unique<EnumerationObject>(state_.get(), std::move(values)))->cmpi();
}

// ------------------------------------------------------------------ Result

CMPIResult *Result::cmpi() const { return object_->cmpi(); }

std::vector<CMPIData> Result::items() const
{
    std::vector<CMPIData> items;
    for (const Value &item : object_->items)
        items.push_back(item.data());
    return items;
}

std::vector<const CMPIInstance *> Result::instances() const
{
    std::vector<const CMPIInstance *> instances;
    for (const Value &item : object_->items)
        if (item.type() == CMPI_instance && !item.isNull())
            instances.push_back(item.raw().inst);
    return instances;
}

std::vector<const CMPIObjectPath *> Result::objectPaths() const
{
    std::vector<const CMPIObjectPath *> paths;
    for (const Value &item : object_->items)
        if (item.type() == CMPI_ref && !item.isNull())
            paths.push_back(item.raw().ref);
    return paths;
}

bool Result::done() const { return object_->done; }

// ------------------------------------------------------------------ helpers

std::optional<std::string> stringOf(const CMPIData &data)
{
    const char *chars = charsOf(data);
    if (chars == nullptr)
        return std::nullopt;
    return std::string(chars);
}

std::string pathText(const CMPIObjectPath *path)
{
    PathObject *object = asPath(path);
    return object != nullptr ? object->toString() : std::string();
}

namespace {

// Test helpers bypass the fault switch: building a fixture must not use up an armed fault.
CMPIrc putArg(CMPIArgs *args, const char *name, const CMPIValue *value, CMPIType type)
{
    ArgsObject *object = asArgs(args);
    if (object == nullptr)
        return CMPI_RC_ERR_INVALID_HANDLE;
    if (name == nullptr)
        return CMPI_RC_ERR_INVALID_PARAMETER;
    Value arg;
    CMPIrc rc = Value::from(object->broker(), value, type, arg);
    if (rc == CMPI_RC_OK)
        object->args.set(name, std::move(arg));
    return rc;
}

} // namespace

CMPIrc setArg(CMPIArgs *args, const char *name, const char *value)
{
    return putArg(args, name, reinterpret_cast<const CMPIValue *>(value), CMPI_chars);
}

CMPIrc setArg(CMPIArgs *args, const char *name, std::uint16_t number)
{
    CMPIValue value;
    value.uint16 = number;
    return putArg(args, name, &value, CMPI_uint16);
}

CMPIrc setArg(CMPIArgs *args, const char *name, const CMPIObjectPath *ref)
{
    CMPIValue value;
    value.ref = const_cast<CMPIObjectPath *>(ref);
    return putArg(args, name, &value, CMPI_ref);
}

CMPIrc setArg(CMPIArgs *args, const char *name, const CMPIArray *array)
{
    ArrayObject *object = asArray(array);
    CMPIValue value;
    value.array = const_cast<CMPIArray *>(array);
    const CMPIType type = CMPI_ARRAY | (object != nullptr ? object->elementType() : CMPI_string);
    return putArg(args, name, &value, type);
}

} // namespace kavel::broker
