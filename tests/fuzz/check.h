// Shared by the fuzz targets: a property that must hold for every input.
#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts (so libFuzzer keeps the input) when `cond` is false.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)
