/*
 * AVX-512 versions of the timing kernels, built only for x86-64 and needing AVX-512F at run time.
 * Both run 16 chains of 16 lanes: fmaLoopAvx512 does each round as one fused multiply-add, while
 * mulAddLoopAvx512 uses a separate multiply and add. Each sums the chains lane-wise, stores the 16
 * lanes and adds them to sink.
 */
#include "bench/peak_flops.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

double fmaLoopAvx512(int64_t iterations, float& sink) {
    constexpr int kChains = 16;
    __m512 acc[kChains];
    // Chain c starts at c in every lane, so no two chains hold the same values.
    for (int c = 0; c < kChains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c));
    const __m512 a = _mm512_set1_ps(0.999999f);
    const __m512 b = _mm512_set1_ps(1e-7f);
    for (int64_t i = 0; i < iterations; ++i) {
        for (int c = 0; c < kChains; ++c) acc[c] = _mm512_fmadd_ps(acc[c], a, b);
    }
    __m512 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm512_add_ps(sum, acc[c]);
    alignas(64) float lanes[16];
    // _mm512_store_ps needs a 64-byte-aligned address, which the array's alignas provides.
    _mm512_store_ps(lanes, sum);
    for (float lane : lanes) sink += lane;
    // For example, 1,000,000 rounds give 1e6 × 16 chains × 16 lanes × 2 = 5.12e8 FLOPs.
    return static_cast<double>(iterations) * kChains * 16 * 2.0;
}

double mulAddLoopAvx512(int64_t iterations, float& sink) {
    constexpr int kChains = 16;
    __m512 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c));
    const __m512 a = _mm512_set1_ps(0.999999f);
    const __m512 b = _mm512_set1_ps(1e-7f);
    for (int64_t i = 0; i < iterations; ++i) {
        for (int c = 0; c < kChains; ++c) acc[c] = _mm512_add_ps(_mm512_mul_ps(acc[c], a), b);
    }
    __m512 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm512_add_ps(sum, acc[c]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    for (float lane : lanes) sink += lane;
    return static_cast<double>(iterations) * kChains * 16 * 2.0;
}

#endif
