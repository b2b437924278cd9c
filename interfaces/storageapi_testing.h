/*
 * Test switches of the storage API library. Not for production callers.
 */
#ifndef KAVEL_STORAGEAPI_TESTING_H
#define KAVEL_STORAGEAPI_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the n-th allocation (counted from this call, 1-based) and only that one fail; n 0 turns the
 * switch off. Counted are the callers' allocations: wsicalloc, wsistrdup, WSIList_new, WSIList_append,
 * _createElement and addStringElement. The library's own internal allocations are not counted. */
void wsiFailAllocationAt(unsigned long n);
/* Allocations counted as above since the last wsiFailAllocationAt call. */
unsigned long wsiAllocationCount(void);
/* Blocks from wsicalloc/wsistrdup not yet given to wsifree (for leak checks in tests). */
long wsiOutstandingAllocations(void);

/* Drops every process-wide cache, so the next lookup reads the storage system afresh. */
void kavelResetCaches(void);
/* Closes every kept-alive connection that no request is using, so the next request opens a new one. */
void kavelDropIdleConnections(void);

#ifdef __cplusplus
}
#endif

#endif
