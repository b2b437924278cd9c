// The broker's operating-system services (threads, thread keys, mutexes, conditions) and its memory
// management table: blocks from cmpiMalloc and friends belong to the current call scope.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <pthread.h>

#include "internal.h"

namespace kavel::broker::detail {

namespace {

// ------------------------------------------------------------------ threads

char *resolveFileName(const char *filename)
{
    if (filename == nullptr)
        return nullptr;
    const std::string name = "lib" + std::string(filename) + ".so";
    return strdup(name.c_str());
}

CMPI_THREAD_TYPE newThread(CMPIThreadFunc start, void *parm, int detached)
{
    pthread_t thread;
    if (start == nullptr || pthread_create(&thread, nullptr, start, parm) != 0)
        return nullptr;
    if (detached != 0)
        pthread_detach(thread);
    return reinterpret_cast<CMPI_THREAD_TYPE>(static_cast<uintptr_t>(thread));
}

pthread_t threadOf(CMPI_THREAD_TYPE thread) { return static_cast<pthread_t>(reinterpret_cast<uintptr_t>(thread)); }

int joinThread(CMPI_THREAD_TYPE thread, CMPI_THREAD_RETURN *retval)
{
    return pthread_join(threadOf(thread), retval);
}

int exitThread(CMPI_THREAD_RETURN returnCode) { pthread_exit(returnCode); }

int cancelThread(CMPI_THREAD_TYPE thread) { return pthread_cancel(threadOf(thread)); }

int threadSleep(CMPIUint32 msec)
{
    struct timespec delay = {static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
    return 0;
}

// Recursive: an initialiser may itself run a once-only initialiser of its own (a library it uses).
std::recursive_mutex onceMutex;

int threadOnce(int *once, CMPIThreadOnceFunc init)
{
    if (once == nullptr || init == nullptr)
        return EINVAL;
    // Done once: every later call (from any provider call) passes without taking the lock.
    std::atomic_ref<int> done(*once);
    if (done.load(std::memory_order_acquire) != 0)
        return 0;
    std::lock_guard lock(onceMutex);
    if (done.load(std::memory_order_relaxed) == 0) {
        init();
        done.store(1, std::memory_order_release);
    }
    return 0;
}

int createThreadKey(CMPI_THREAD_KEY_TYPE *key, CMPIThreadKeyCleanupFunc cleanup)
{
    return key != nullptr ? pthread_key_create(key, cleanup) : EINVAL;
}

int destroyThreadKey(CMPI_THREAD_KEY_TYPE key) { return pthread_key_delete(key); }

void *getThreadSpecific(CMPI_THREAD_KEY_TYPE key) { return pthread_getspecific(key); }

int setThreadSpecific(CMPI_THREAD_KEY_TYPE key, void *value) { return pthread_setspecific(key, value); }

// Recursive, and unlocking a mutex the thread does not hold fails.
CMPI_MUTEX_TYPE newMutex(int)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    auto *mutex = new pthread_mutex_t;
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return mutex;
}

int destroyMutex2(CMPI_MUTEX_TYPE mutex)
{
    if (mutex == nullptr)
        return EINVAL;
    int rc = pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex));
    if (rc == 0)
        delete static_cast<pthread_mutex_t *>(mutex);
    return rc;
}

int lockMutex2(CMPI_MUTEX_TYPE mutex)
{
    return mutex != nullptr ? pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) : EINVAL;
}

int unlockMutex2(CMPI_MUTEX_TYPE mutex)
{
    return mutex != nullptr ? pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) : EINVAL;
}

void destroyMutex(CMPI_MUTEX_TYPE mutex) { destroyMutex2(mutex); }
void lockMutex(CMPI_MUTEX_TYPE mutex) { lockMutex2(mutex); }
void unlockMutex(CMPI_MUTEX_TYPE mutex) { unlockMutex2(mutex); }

CMPI_COND_TYPE newCondition(int)
{
    auto *cond = new pthread_cond_t;
    pthread_cond_init(cond, nullptr);
    return cond;
}

int destroyCondition2(CMPI_COND_TYPE cond)
{
    if (cond == nullptr)
        return EINVAL;
    int rc = pthread_cond_destroy(static_cast<pthread_cond_t *>(cond));
    if (rc == 0)
        delete static_cast<pthread_cond_t *>(cond);
    return rc;
}

void destroyCondition(CMPI_COND_TYPE cond) { destroyCondition2(cond); }

int condWait(CMPI_COND_TYPE cond, CMPI_MUTEX_TYPE mutex)
{
    if (cond == nullptr || mutex == nullptr)
        return EINVAL;
    return pthread_cond_wait(static_cast<pthread_cond_t *>(cond), static_cast<pthread_mutex_t *>(mutex));
}

int timedCondWait(CMPI_COND_TYPE cond, CMPI_MUTEX_TYPE mutex, struct timespec *wait)
{
    if (cond == nullptr || mutex == nullptr || wait == nullptr)
        return EINVAL;
    return pthread_cond_timedwait(static_cast<pthread_cond_t *>(cond), static_cast<pthread_mutex_t *>(mutex), wait);
}

int signalCondition(CMPI_COND_TYPE cond)
{
    return cond != nullptr ? pthread_cond_signal(static_cast<pthread_cond_t *>(cond)) : EINVAL;
}

} // namespace

const CMPIBrokerExtFT brokerExtFT = {CMPIVersion210,    resolveFileName,   newThread,         joinThread,
                                     exitThread,        cancelThread,      threadSleep,       threadOnce,
                                     createThreadKey,   destroyThreadKey,  getThreadSpecific, setThreadSpecific,
                                     newMutex,          destroyMutex,      lockMutex,         unlockMutex,
                                     newCondition,      destroyCondition,  condWait,          timedCondWait,
                                     signalCondition,   destroyMutex2,     lockMutex2,        unlockMutex2,
                                     destroyCondition2};

// ------------------------------------------------------------------ memory

namespace {

CMPIGcStat *mark(const CMPIBroker *mb, CMPIStatus *rc)
{
    BrokerState *broker = BrokerState::of(mb);
    if (broker == nullptr)
        setRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
    else
        broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIStatus releaseMarked(const CMPIBroker *mb, const CMPIGcStat *)
{
    BrokerState *broker = BrokerState::of(mb);
    return broker == nullptr ? rcOnly(CMPI_RC_ERR_INVALID_HANDLE) : broker->status(CMPI_RC_ERR_NOT_SUPPORTED);
}

void *cmpiMalloc(const CMPIBroker *mb, size_t size)
{
    BrokerState *broker = BrokerState::of(mb);
    return broker != nullptr ? broker->currentArena().allocate(size, false) : nullptr;
}

void *cmpiCalloc(const CMPIBroker *mb, size_t nElems, size_t sizeElem)
{
    BrokerState *broker = BrokerState::of(mb);
    if (broker == nullptr || (sizeElem != 0 && nElems > SIZE_MAX / sizeElem))
        return nullptr;
    return broker->currentArena().allocate(nElems * sizeElem, true);
}

void *cmpiRealloc(const CMPIBroker *mb, void *ptr, size_t size)
{
    BrokerState *broker = BrokerState::of(mb);
    return broker != nullptr ? broker->currentArena().reallocate(ptr, size) : nullptr;
}

char *cmpiStrDup(const CMPIBroker *mb, const char *str)
{
    if (str == nullptr)
        return nullptr;
    const size_t size = strlen(str) + 1;
    char *copy = static_cast<char *>(cmpiMalloc(mb, size));
    if (copy != nullptr)
        memcpy(copy, str, size);
    return copy;
}

void cmpiFree(const CMPIBroker *mb, void *ptr)
{
    BrokerState *broker = BrokerState::of(mb);
    if (broker != nullptr && ptr != nullptr)
        broker->currentArena().freeBlock(ptr);
}

void freeObject(const void *handle)
{
    if (Object *object = asObject(handle))
        object->broker()->release(object);
}

void freeInstance(const CMPIBroker *, CMPIInstance *inst) { freeObject(inst); }
void freeObjectPath(const CMPIBroker *, CMPIObjectPath *obj) { freeObject(obj); }
void freeArgs(const CMPIBroker *, CMPIArgs *args) { freeObject(args); }
void freeString(const CMPIBroker *, CMPIString *str) { freeObject(str); }
void freeArray(const CMPIBroker *, CMPIArray *array) { freeObject(array); }
void freeDateTime(const CMPIBroker *, CMPIDateTime *date) { freeObject(date); }
void freeSelectExp(const CMPIBroker *, CMPISelectExp *) {}
void freeChars(const CMPIBroker *mb, char *chars) { cmpiFree(mb, chars); }

} // namespace

const CMPIBrokerMemFT brokerMemFT = {CMPIVersion210, mark,         releaseMarked,  cmpiMalloc,     cmpiCalloc,
                                     cmpiRealloc,    cmpiStrDup,   cmpiFree,       freeInstance,   freeObjectPath,
                                     freeArgs,       freeString,   freeArray,      freeDateTime,   freeSelectExp,
                                     freeChars};

} // namespace kavel::broker::detail
