/*
 * AVX2 versions of the timing kernels, built only for x86-64 and needing a processor with AVX2 and
 * FMA at run time. fmaLoopAvx2 does each round as one fused multiply-add over 10 chains, and
 * mulAddLoopAvx2 as a separate multiply and add over 12. Both then fold the chains lane-wise,
 * store the 8 lanes and add them to sink.
 */
#include "bench/peak_flops.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

double fmaLoopAvx2(int64_t iterations, float& sink) {
    constexpr int kChains = 10;
    __m256 acc[kChains];
    // Chain c starts at c in every lane, so no two chains hold the same values.
    for (int c = 0; c < kChains; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c));
    const __m256 a = _mm256_set1_ps(0.999999f);
    const __m256 b = _mm256_set1_ps(1e-7f);
    for (int64_t i = 0; i < iterations; ++i) {
        for (int c = 0; c < kChains; ++c) acc[c] = _mm256_fmadd_ps(acc[c], a, b);
    }
    __m256 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm256_add_ps(sum, acc[c]);
    alignas(64) float lanes[8];
    // _mm256_store_ps needs a 32-byte-aligned address, which the array's alignas provides.
    _mm256_store_ps(lanes, sum);
    for (float lane : lanes) sink += lane;
    // For example, 1,000,000 rounds give 1e6 × 10 chains × 8 lanes × 2 = 1.6e8 FLOPs.
    return static_cast<double>(iterations) * kChains * 8 * 2.0;
}

double mulAddLoopAvx2(int64_t iterations, float& sink) {
    constexpr int kChains = 12;
    __m256 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c));
    const __m256 a = _mm256_set1_ps(0.999999f);
    const __m256 b = _mm256_set1_ps(1e-7f);
    for (int64_t i = 0; i < iterations; ++i) {
        for (int c = 0; c < kChains; ++c) acc[c] = _mm256_add_ps(_mm256_mul_ps(acc[c], a), b);
    }
    __m256 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm256_add_ps(sum, acc[c]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    for (float lane : lanes) sink += lane;
    // Twelve chains here against ten in the fused loop: 1e6 rounds give 1e6 × 12 × 8 × 2 = 1.92e8
    // FLOPs.
    return static_cast<double>(iterations) * kChains * 8 * 2.0;
}

#endif
