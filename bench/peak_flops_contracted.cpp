#include "bench/peak_flops.h"

// The portable multiply-add loop with contraction allowed (this file alone
// is built with -ffp-contract=fast): where the baseline instruction set has
// a fused multiply-add, each round becomes one.

bool portableHasFma() {
#if defined(__FP_FAST_FMAF)
    return true;
#else
    return false;
#endif
}

#if defined(__GNUC__) || defined(__clang__)
typedef float Floats4 __attribute__((vector_size(16)));

double fmaLoopPortable(int64_t iterations, float& sink) {
    constexpr int kChains = 16;
    Floats4 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = Floats4{0.0f, 1.0f, 2.0f, 3.0f} + static_cast<float>(c);
    const Floats4 a = Floats4{} + 0.999999f;
    const Floats4 b = Floats4{} + 1e-7f;
    for (int64_t i = 0; i < iterations; ++i) {
        for (int c = 0; c < kChains; ++c) acc[c] = acc[c] * a + b;
    }
    for (int c = 0; c < kChains; ++c) sink += acc[c][0] + acc[c][1] + acc[c][2] + acc[c][3];
    return static_cast<double>(iterations) * kChains * 4 * 2.0;
}
#else
double fmaLoopPortable(int64_t iterations, float& sink) { return mulAddLoopPortable(iterations, sink); }
#endif
