/*
 * Platform selection of the CMPI provider interface. These headers serve one platform: Linux with the
 * GNU tool chain (LP64).
 */
#ifndef CMPIPL_H
#define CMPIPL_H

#ifndef CMPI_PLATFORM_LINUX_GENERIC_GNU
#define CMPI_PLATFORM_LINUX_GENERIC_GNU 1
#endif

#endif /* CMPIPL_H */
