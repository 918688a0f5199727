/* The one place the library's version is written; CMake reads it from here. */
#ifndef PYX_VERSION_H
#define PYX_VERSION_H

#define PYX_VERSION_MAJOR 0
#define PYX_VERSION_MINOR 1
#define PYX_VERSION_PATCH 0
#define PYX_VERSION_STRING "0.1.0"

#endif
