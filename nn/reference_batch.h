#pragma once

// The reference mini-batch, written once for both ways of rounding a
// multiply-add and built twice: in reference_training.cpp with every product
// rounded on its own, and in reference_training_fused.cpp, on x86-64 with the
// FMA instruction set, so std::fma there is one instruction rather than a
// call into the C library (whose own may be slow, or on some Windows
// runtimes not exact). Included by those two files only.

#include <cmath>
#include <cstdint>

#include "nn/forward.h"
#include "nn/network.h"
#include "nn/training_common.h"

namespace reference {

// The fused build's mini-batch, defined in reference_training_fused.cpp;
// trainBatch calls it for Summation::Fused.
void trainBatchFused(Network& net, const float* pairs);

template <Summation S>
inline float addProduct(float sum, float a, float b) {
    if constexpr (S == Summation::Fused) {
        return std::fma(a, b, sum);
    } else {
        return sum + a * b;
    }
}

template <Summation S>
inline float subtractProduct(float from, float a, float b) {
    if constexpr (S == Summation::Fused) {
        return std::fma(-a, b, from);
    } else {
        return from - a * b;
    }
}

template <Summation S>
void trainBatchWith(Network& net, const float* pairs) {
    const uint64_t layerCount = net.layers.size;
    const uint64_t last = layerCount - 1;
    float* params = net.params;

    for (uint64_t l = 1; l < layerCount; ++l) {
        const uint32_t size = layerSize(net, l);
        const uint32_t fanIn = layerSize(net, l - 1);
        for (uint32_t j = 0; j < size; ++j) {
            net.biasGradients[l][j] = 0.0f;
            for (uint32_t i = 0; i < fanIn; ++i) net.weightGradients[l][j][i] = 0.0f;
        }
    }

    for (int sample = 0; sample < kBatchSize; ++sample) {
        const float* pair = pairs + 2 * sample;
        net.activations[0][0] = pair[0];
        const float target = pair[1];

        // Forward, keeping every pre-activation z for the backward pass.
        for (uint64_t l = 1; l < layerCount; ++l) {
            const LayerInfo& layer = net.layers[l];
            const uint32_t size = layerSize(net, l);
            const uint32_t fanIn = layerSize(net, l - 1);
            const float* a = net.activations[l - 1].data;
            float* z = net.preActivations[l].data;
            float* out = net.activations[l].data;
            const bool isSigmoid = layer.activation == Sigmoid;
            for (uint32_t j = 0; j < size; ++j) {
                const float* w = params + layer.weightOffset + static_cast<uint64_t>(j) * fanIn;
                float sum = params[layer.biasOffset + j];
                for (uint32_t i = 0; i < fanIn; ++i) sum = addProduct<S>(sum, w[i], a[i]);
                z[j] = sum;
                out[j] = isSigmoid ? sigmoid(sum) : relu(sum);
            }
        }

        // Backward: delta = f'(z) * dE/da, layers in reverse, the two delta
        // buffers taking turns (this layer's, and the layer above's).
        float* delta = net.deltaBufferA.data;
        float* deltaAbove = net.deltaBufferB.data;
        for (uint64_t l = last; l >= 1; --l) {
            const LayerInfo& layer = net.layers[l];
            const uint32_t size = layerSize(net, l);
            const uint32_t fanIn = layerSize(net, l - 1);
            const float* z = net.preActivations[l].data;
            const float* a = net.activations[l].data;
            const float* below = net.activations[l - 1].data;
            const bool isSigmoid = layer.activation == Sigmoid;
            for (uint32_t j = 0; j < size; ++j) {
                float error;
                if (l == last) {
                    error = a[j] - target;
                } else {
                    const LayerInfo& above = net.layers[l + 1];
                    const uint32_t sizeAbove = layerSize(net, l + 1);
                    error = 0.0f;
                    for (uint32_t k = 0; k < sizeAbove; ++k) {
                        error = addProduct<S>(error, params[above.weightOffset + static_cast<uint64_t>(k) * size + j],
                                              deltaAbove[k]);
                    }
                }
                const float d = (isSigmoid ? sigmoidDerivative(z[j]) : reluDerivative(z[j])) * error;
                delta[j] = d;
                net.biasGradients[l][j] += d;
                float* weightGradient = net.weightGradients[l][j].data;
                for (uint32_t i = 0; i < fanIn; ++i) weightGradient[i] = addProduct<S>(weightGradient[i], below[i], d);
            }
            float* swap = delta;
            delta = deltaAbove;
            deltaAbove = swap;
        }
    }

    // One update per mini-batch: the mean gradient times the layer's rate.
    for (uint64_t l = 1; l < layerCount; ++l) {
        const LayerInfo& layer = net.layers[l];
        const uint32_t size = layerSize(net, l);
        const uint32_t fanIn = layerSize(net, l - 1);
        const float step = learningRate(layer.activation) * kBatchScale;
        for (uint32_t j = 0; j < size; ++j) {
            params[layer.biasOffset + j] = subtractProduct<S>(params[layer.biasOffset + j], net.biasGradients[l][j], step);
            float* w = params + layer.weightOffset + static_cast<uint64_t>(j) * fanIn;
            const float* weightGradient = net.weightGradients[l][j].data;
            for (uint32_t i = 0; i < fanIn; ++i) w[i] = subtractProduct<S>(w[i], weightGradient[i], step);
        }
    }
}

}  // namespace reference
