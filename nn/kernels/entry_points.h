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
void fastSigmoidAvx512(const float* z, float* out, uint64_t count);

// How many groups of 8 neurons the fused kernel holds a network's hidden
// layers in, or 0 if it can't take the network: one input, one sigmoid
// output and 1 to 8 ReLU hidden layers, each of 1 to 8 neurons (1 group), or
// 3 to 8 of them whose first and last have at most 8 and the others at most
// 16 (2 groups). (With 24 or 32 neurons per middle layer the fused kernel
// measured slower than the layered kernels.)
inline int fusedGroups(const FastPlan& plan) {
    const int hidden = plan.layerCount - 2;
    if (hidden < 1 || hidden > kFastMaxLayers - 2) return 0;
    if (plan.layers[0].size != 1 || plan.layers[hidden + 1].size != 1 || !plan.layers[hidden + 1].sigmoid) return 0;
    uint32_t widest = 0;
    for (int l = 1; l <= hidden; ++l) {
        const FastLayer& layer = plan.layers[l];
        const uint32_t bound = l == 1 || l == hidden ? 8 : 16;
        if (layer.size < 1 || layer.size > bound || layer.sigmoid) return 0;
        if (layer.size > widest) widest = layer.size;
    }
    return widest <= 8 ? 1 : 2;
}

// `batches` consecutive mini-batches of a network that fusedGroups puts in
// `groups` groups (1 or 2), read from pairs side by side (input, target,
// ...), all in one call that keeps the parameters in its own layout in
// between.
void fusedBatchesAvx512(const FastPlan& plan, const float* pairs, uint32_t batches, int groups);

// Whether the sample-lane kernel can take the network: one input, one
// sigmoid output and 1 to 8 ReLU hidden layers of 1 to 15 neurons (a
// gradient's row holds a layer's inputs and its bias in one vector).
inline bool sampleLanesFit(const FastPlan& plan) {
    const int hidden = plan.layerCount - 2;
    if (hidden < 1 || hidden > kFastMaxLayers - 2) return false;
    if (plan.layers[0].size != 1 || plan.layers[hidden + 1].size != 1 || !plan.layers[hidden + 1].sigmoid) return false;
    for (int l = 1; l <= hidden; ++l) {
        if (plan.layers[l].size < 1 || plan.layers[l].size > 15 || plan.layers[l].sigmoid) return false;
    }
    return true;
}

// `batches` consecutive mini-batches of a network that sampleLanesFit, read
// from pairs side by side, in one call.
void laneBatchesAvx512(const FastPlan& plan, const float* pairs, uint32_t batches);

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
