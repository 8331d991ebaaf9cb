// Symbol visibility of the Kordo shared library: the library builds with
// hidden visibility, and KORDO_API marks what it offers to other deliverables.
#pragma once

#define KORDO_API __attribute__((visibility("default")))

// printf-style checking for every function that takes a format.
#define KORDO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
