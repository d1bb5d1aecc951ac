// The library the lazy-binding test binds at its first call: functions
// whose arguments fill every argument register and spill to the stack, a
// result returned through memory, a variadic call, and one function per
// thread of the concurrent first calls. Built twice: in full, which the
// stubs are made from, and without ferrow_lazytest_only_in_full, which the
// test loads.
#include <cstdarg>

#include "testing/lazylib/lazytest.h"

extern "C" {

double ferrow_lazytest_mix(int i1, double d1, int i2, double d2, int i3,
                                                                    double d3, int i4, double d4, int i5, double d5,
                                                                    int i6, double d6, int i7, double d7, int i8,
                                                                    double d8, int i9, double d9) {
  const int is[] = {i1, i2, i3, i4, i5, i6, i7, i8, i9};
  const double ds[] = {d1, d2, d3, d4, d5, d6, d7, d8, d9};
  double sum = 0;
  for (int k = 0; k < 9; ++k) sum += (k + 1) * is[k] + (k + 1) * 100 * ds[k];
  return sum;
}

ferrow_lazytest_quad ferrow_lazytest_quad_of(int64_t base) {
  return {base, base + 1, base + 2, base + 3};
}

double ferrow_lazytest_sum(int n, ...) {
  va_list args;
  va_start(args, n);
  double sum = 0;
  for (int k = 0; k < n; ++k) sum += va_arg(args, double);
  va_end(args);
  return sum;
}

#define FERROW_LAZYTEST_ID(k) \
  int ferrow_lazytest_id##k(int x) { return x * 10 + k; }
FERROW_LAZYTEST_ID(0)
FERROW_LAZYTEST_ID(1)
FERROW_LAZYTEST_ID(2)
FERROW_LAZYTEST_ID(3)
FERROW_LAZYTEST_ID(4)
FERROW_LAZYTEST_ID(5)
FERROW_LAZYTEST_ID(6)
FERROW_LAZYTEST_ID(7)

#ifdef FERROW_LAZYTEST_FULL
int ferrow_lazytest_only_in_full() { return 1; }
#endif
}
