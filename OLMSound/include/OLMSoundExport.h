/*
 * Gives marked symbols default visibility when OLMSOUND_BUILD is defined, otherwise nothing.
 */
#pragma once

#if defined(OLMSOUND_BUILD)
#define OLMSOUND_API __attribute__((visibility("default")))
#else
#define OLMSOUND_API
#endif
