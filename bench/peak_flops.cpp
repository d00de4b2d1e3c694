/*
 * A portable timing kernel. mulAddLoopPortable runs independent chains of acc = acc * a + b for
 * the given number of rounds, then adds every lane to sink so the work is used, and returns the
 * FLOPs done. GCC and Clang get 12 chains of four-lane vectors; other compilers get 8 chains of 4
 * scalar lanes.
 */
#include "bench/peak_flops.h"

// The portable multiply-add loop, built with -ffp-contract=off like the
// kernels: a multiply and an add per round.

#if defined(__GNUC__) || defined(__clang__)
typedef float Floats4 __attribute__((vector_size(16)));

double mulAddLoopPortable(int64_t iterations, float& sink) {
    constexpr int kChains = 12;
    Floats4 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = Floats4{0.0f, 1.0f, 2.0f, 3.0f} + static_cast<float>(c);
    // With a just under 1 and b tiny, each lane decays toward b / (1 - a), about 0.1, so values
    // stay finite for any round count.
    const Floats4 a = Floats4{} + 0.999999f;
    const Floats4 b = Floats4{} + 1e-7f;
    for (int64_t i = 0; i < iterations; ++i) {
        for (int c = 0; c < kChains; ++c) acc[c] = acc[c] * a + b;
    }
    for (int c = 0; c < kChains; ++c) sink += acc[c][0] + acc[c][1] + acc[c][2] + acc[c][3];
    // There is a multiply and an add per lane per round, so 1000 rounds give 1000 × 12 × 4 × 2 =
    // 96,000 FLOPs.
    return static_cast<double>(iterations) * kChains * 4 * 2.0;
}
#else
double mulAddLoopPortable(int64_t iterations, float& sink) {
    constexpr int kChains = 8;
    constexpr int kLanes = 4;
    float acc[kChains][kLanes];
    for (int c = 0; c < kChains; ++c) {
        for (int l = 0; l < kLanes; ++l) acc[c][l] = static_cast<float>(c + l);
    }
    const float a = 0.999999f;
    const float b = 1e-7f;
    for (int64_t i = 0; i < iterations; ++i) {
        for (int c = 0; c < kChains; ++c) {
            for (int l = 0; l < kLanes; ++l) acc[c][l] = acc[c][l] * a + b;
        }
    }
    for (int c = 0; c < kChains; ++c) {
        for (int l = 0; l < kLanes; ++l) sink += acc[c][l];
    }
    return static_cast<double>(iterations) * kChains * kLanes * 2.0;
}
#endif
