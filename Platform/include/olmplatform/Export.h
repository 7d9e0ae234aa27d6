/*
 * Makes marked functions visible outside the shared library while OLMPLATFORM_BUILD is defined.
 */
#pragma once

#if defined(OLMPLATFORM_BUILD)
#define OLMPLATFORM_API __attribute__((visibility("default")))
#else
#define OLMPLATFORM_API
#endif
