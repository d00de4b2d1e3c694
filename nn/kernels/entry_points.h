#pragma once

// What each instruction set's kernel files export, and the shapes the fused
// kernels take. Training picks from these once per model (see
// chooseTrainingPath in nn/training.cpp).

#include <stdint.h>

#include "nn/kernels/plan.h"

// The layered kernels: one mini-batch of 32 inputs and 32 targets, and the
// forward pass of 32 inputs (outputs left in the last layer's values).
using LayeredBatchFunction = void (*)(const FastPlan& plan, const float* inputs, const float* targets);
using ForwardBatchFunction = void (*)(const FastPlan& plan, const float* inputs);

void fastBatchPortable(const FastPlan& plan, const float* inputs, const float* targets);
void fastForwardPortable(const FastPlan& plan, const float* inputs);
void fastSigmoidPortable(const float* z, float* out, uint64_t count);

// x86-64 builds only.
void fastBatchAvx2(const FastPlan& plan, const float* inputs, const float* targets);
void fastForwardAvx2(const FastPlan& plan, const float* inputs);
void fastSigmoidAvx2(const float* z, float* out, uint64_t count);
void fastBatchAvx512(const FastPlan& plan, const float* inputs, const float* targets);
void fastForwardAvx512(const FastPlan& plan, const float* inputs);
// `batches` consecutive mini-batches of a network fusedShape accepts, read
// from pairs side by side (input, target, ...), all in one call that keeps
// the parameters in its own layout in between.
void fusedBatchesAvx512(const FastPlan& plan, const float* pairs, uint32_t batches);

// One input, one sigmoid output and 1 to 8 ReLU hidden layers of 1 to 8
// neurons: small enough for the fused mini-batch.
inline bool fusedShape(const FastPlan& plan) {
    const int hidden = plan.layerCount - 2;
    if (hidden < 1 || hidden > kFastMaxLayers - 2) return false;
    if (plan.layers[0].size != 1 || plan.layers[hidden + 1].size != 1 || !plan.layers[hidden + 1].sigmoid) return false;
    for (int l = 1; l <= hidden; ++l) {
        if (plan.layers[l].size < 1 || plan.layers[l].size > 8 || plan.layers[l].sigmoid) return false;
    }
    return true;
}
// The same for networks fusedShape turns down only for middle hidden layers
// of 9 to 16 neurons: the first and last hidden layers at most 8. (With 24
// or 32 neurons per middle layer the fused batch measured slower than the
// layered kernels.)
void wideFusedBatchesAvx512(const FastPlan& plan, const float* pairs, uint32_t batches);

inline bool wideFusedShape(const FastPlan& plan) {
    const int hidden = plan.layerCount - 2;
    if (hidden < 3 || hidden > kFastMaxLayers - 2 || fusedShape(plan)) return false;
    if (plan.layers[0].size != 1 || plan.layers[hidden + 1].size != 1 || !plan.layers[hidden + 1].sigmoid) return false;
    for (int l = 1; l <= hidden; ++l) {
        const uint32_t bound = l == 1 || l == hidden ? 8 : 16;
        if (plan.layers[l].size < 1 || plan.layers[l].size > bound || plan.layers[l].sigmoid) return false;
    }
    return true;
}
void fastSigmoidAvx512(const float* z, float* out, uint64_t count);
// 32 interleaved pairs split into 32 inputs and 32 targets (64-byte aligned).
void splitPairsAvx512(const float* pairs, float* inputs, float* targets);
// The next `count` (a multiple of 8) outputs of the PCG32 generator whose
// state is *state, each reduced modulo n, and *state advanced past them.
void pcgIndicesAvx512(uint64_t* state, uint64_t multiplier, uint64_t increment, uint32_t n, uint32_t* out,
                      uint32_t count);
// The first n / 8 * 8 exchanges of the shuffle of n interleaved pairs:
// position k with the generator's next output modulo n, k from 0 up, and
// *state advanced past those outputs. Returns how many it made.
uint32_t shufflePairsAvx512(float* pairs, uint64_t* state, uint64_t multiplier, uint64_t increment, uint32_t n);
