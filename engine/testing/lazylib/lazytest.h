// The functions of the lazy-binding test's library (lazytest_lib.cpp).
#pragma once

#include <cstdint>

extern "C" {
struct ferrow_lazytest_quad {
  int64_t a, b, c, d;
};
double ferrow_lazytest_mix(int i1, double d1, int i2, double d2, int i3, double d3, int i4, double d4, int i5,
                           double d5, int i6, double d6, int i7, double d7, int i8, double d8, int i9, double d9);
ferrow_lazytest_quad ferrow_lazytest_quad_of(int64_t base);
double ferrow_lazytest_sum(int n, ...);
int ferrow_lazytest_id0(int x);
int ferrow_lazytest_id1(int x);
int ferrow_lazytest_id2(int x);
int ferrow_lazytest_id3(int x);
int ferrow_lazytest_id4(int x);
int ferrow_lazytest_id5(int x);
int ferrow_lazytest_id6(int x);
int ferrow_lazytest_id7(int x);
int ferrow_lazytest_only_in_full();
}
