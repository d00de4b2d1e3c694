#pragma once

// What every instruction set's kernels share: the sigmoid they all compute
// the reference's way, and the attribute that keeps a kernel's blocks out of
// line. Each instruction set supplies a struct of vector operations (V, its
// width, load, store, add, mul, sigmoid, ...) that the templates here and in
// layered.h are written over. Everything is a template or has internal
// linkage, so code built for one instruction set can never stand in for
// another's at link time; for the same reason the kernel headers include
// nothing but plain C headers.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_MSC_VER) && !defined(__clang__)
#define NT_NOINLINE __declspec(noinline)
#else
#define NT_NOINLINE __attribute__((noinline))
#endif

namespace fastkernel {

// The reference sigmoid of one value, for lanes the vector version leaves.
template <typename Ops>
inline float sigmoidOf(float x) {
    const float e = static_cast<float>(exp(-static_cast<double>(x)));
    return 1.0f / (e + 1.0f);
}

// The vector sigmoids compute exp(-z) in double precision to within a few
// units in the last place of a double and round it to float, which gives
// the C library's result unless the double lies within a hair of the middle
// between two floats. Lanes that close to a tie, and lanes whose result would
// not be a normal float or is not a number, go through sigmoidOf instead, so
// every lane equals the reference.
constexpr double kExpLimit = 87.0;              // exp(+-87) stays a normal float
constexpr double kLog2e = 1.4426950408889634;
constexpr double kLn2High = 0.693145751953125;  // few bits, so n * kLn2High is exact
constexpr double kLn2Low = 1.4286068203094173e-06;
constexpr int64_t kTieHalfWidth = 64;  // units of the last double place around a float tie
// Taylor coefficients 1/k! for k = 13 down to 2.
constexpr double kExpTaylor[12] = {
    1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
    1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
    1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        0.5};

// A product added to a sum, or taken from a value, rounded the way the
// instruction set's training rounds it: once (Ops::kFusedTraining, with
// Ops::fmadd and Ops::fnmadd) or once for the product and once for the sum.
// Forward passes outside training (the error measurement) ask for Separate.
template <typename Ops, bool Fused = Ops::kFusedTraining>
inline typename Ops::V addProduct(typename Ops::V sum, typename Ops::V a, typename Ops::V b) {
    if constexpr (Fused) {
        return Ops::fmadd(a, b, sum);
    } else {
        return Ops::add(sum, Ops::mul(a, b));
    }
}

template <typename Ops>
inline typename Ops::V subtractProduct(typename Ops::V from, typename Ops::V a, typename Ops::V b) {
    if constexpr (Ops::kFusedTraining) {
        return Ops::fnmadd(a, b, from);
    } else {
        return Ops::sub(from, Ops::mul(a, b));
    }
}

template <typename Ops>
inline float subtractProduct(float from, float a, float b) {
    if constexpr (Ops::kFusedTraining) {
        return fmaf(-a, b, from);
    } else {
        return from - a * b;
    }
}

// The kernels' sigmoid over an array, whole vectors and then the rest
// through one padded vector.
template <typename Ops>
void sigmoidArray(const float* z, float* out, uint64_t count) {
    constexpr uint64_t W = Ops::kWidth;
    uint64_t i = 0;
    for (; i + W <= count; i += W) Ops::store(out + i, Ops::sigmoid(Ops::load(z + i)));
    if (i == count) return;
    float lanes[W] = {};
    for (uint64_t k = i; k < count; ++k) lanes[k - i] = z[k];
    Ops::store(lanes, Ops::sigmoid(Ops::load(lanes)));
    for (uint64_t k = i; k < count; ++k) out[k] = lanes[k - i];
}

}  // namespace fastkernel
