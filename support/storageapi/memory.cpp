// wsicalloc, wsistrdup, wsifree and the test switch that fails a chosen allocation and counts blocks.
#include "allocation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "storageapi.h"
#include "storageapi_testing.h"

namespace {

std::atomic<unsigned long> allocationsSinceReset{0};
std::atomic<unsigned long> failingAllocation{0};
std::atomic<long> outstandingBlocks{0};

// Counts one caller allocation; true when the test switch says this one must fail.
bool countAndCheckInjectedFailure() {
    const unsigned long ordinal = allocationsSinceReset.fetch_add(1) + 1;
    const unsigned long failAt = failingAllocation.load();
    return failAt != 0 && ordinal == failAt;
}

void *allocateZeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    // A zero-sized request still yields a distinct block, so that NULL always means failure.
    const std::size_t bytes = count * size == 0 ? 1 : count * size;
    void *block = std::calloc(1, bytes);
    if (block) outstandingBlocks.fetch_add(1);
    return block;
}

}  // namespace

namespace kavel::storageapi {

void *internalCalloc(std::size_t count, std::size_t size) { return allocateZeroed(count, size); }

bool callerAllocationFails() { return countAndCheckInjectedFailure(); }

char *internalStrdup(std::string_view text) {
    char *copy = static_cast<char *>(allocateZeroed(text.size() + 1, 1));
    if (copy) std::memcpy(copy, text.data(), text.size());
    return copy;
}

}  // namespace kavel::storageapi

extern "C" {

void *wsicalloc(size_t count, size_t size) {
    if (countAndCheckInjectedFailure()) return nullptr;
    return allocateZeroed(count, size);
}

char *wsistrdup(const char *string) {
    if (!string) return nullptr;
    if (countAndCheckInjectedFailure()) return nullptr;
    return kavel::storageapi::internalStrdup(string);
}

void wsifree(void *pointer) {
    if (!pointer) return;
    outstandingBlocks.fetch_sub(1);
    std::free(pointer);
}

void wsiFailAllocationAt(unsigned long n) {
    failingAllocation.store(n);
    allocationsSinceReset.store(0);
}

unsigned long wsiAllocationCount(void) { return allocationsSinceReset.load(); }

long wsiOutstandingAllocations(void) { return outstandingBlocks.load(); }

}  // extern "C"
