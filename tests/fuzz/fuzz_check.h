#pragma once

// Property checks of the fuzz targets: a broken property is reported and aborts, so
// that libFuzzer keeps the input as a reproducer.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                  \
  do {                                                          \
    if (!(cond)) {                                              \
      std::fprintf(stderr, "fuzz property failed: %s\n", what); \
      std::abort();                                             \
    }                                                           \
  } while (0)
