/* The version macros live in the public header; this name stays for the
 * sources that include it. */
#ifndef PYX_VERSION_H
#define PYX_VERSION_H

#include "pyx.h"

#endif
