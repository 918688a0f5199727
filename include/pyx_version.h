/*
 * pyx_version.h -- the library's version, written here alone: pyx.h and
 * pyx_archive.h include it, and the build reads it for its project version,
 * pyx.pc and the CMake package.  The numbers suit #if; the string is the
 * three numbers joined by dots.
 */
#ifndef PYX_VERSION_H
#define PYX_VERSION_H

#define PYX_VERSION_MAJOR 0
#define PYX_VERSION_MINOR 1
#define PYX_VERSION_PATCH 0
#define PYX_VERSION_STRING "0.1.0"

/* One number that grows with every release: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define PYX_VERSION_NUMBER (PYX_VERSION_MAJOR * 10000 + PYX_VERSION_MINOR * 100 + PYX_VERSION_PATCH)

#endif /* PYX_VERSION_H */
