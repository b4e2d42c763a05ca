// {fmt}, where it is installed, for the benchmarks that set our routines beside it.
#pragma once

#if __has_include(<fmt/format.h>)
#include <fmt/format.h>
#define SMMPOSTCODE_BENCH_FMT 1
#else
#define SMMPOSTCODE_BENCH_FMT 0
#endif
