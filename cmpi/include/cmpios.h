/*
 * Platform dependent parts of the CMPI provider interface: thread, mutex and condition handle types,
 * symbol export and linkage of the MI factory functions. Linux with the GNU tool chain only.
 */
#ifndef CMPIOS_H
#define CMPIOS_H

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#define CMPI_THREAD_RETURN void *
#define CMPI_THREAD_TYPE void *
#define CMPI_MUTEX_TYPE void *
#define CMPI_COND_TYPE void *
#define CMPI_THREAD_KEY_TYPE pthread_key_t
#define CMPI_THREAD_CDECL

#define CMPI_EXPORT __attribute__((visibility("default")))
#define CMPI_IMPORT /* empty */

#ifdef __cplusplus
#define CMPI_EXTERN_C extern "C" CMPI_EXPORT
#else
#define CMPI_EXTERN_C CMPI_EXPORT
#endif

#endif /* CMPIOS_H */
