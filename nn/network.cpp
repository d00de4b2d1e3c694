/*
 * Turns a typed size line into a layer shape, lays that shape out as a Network, fills its
 * parameters from a generator, and frees it. parseModelSize reads the line with scanInt and checks
 * the result with shapeFits, falling back to defaultModelShape on anything unusable. buildNetwork
 * then sets the layer table, the bias and weight counts, the offsets into one float array and the
 * working buffers for each layer. initializeNetwork needs a successful buildNetwork first, since
 * it writes through the offsets and params that call sets.
 */
#include "nn/network.h"

#include <cmath>
#include <cstdlib>

ModelShape defaultModelShape() {
    ModelShape shape;
    shape.layerCount = 5;
    const int32_t sizes[] = {1, 8, 8, 8, 1};
    for (int l = 0; l < 5; ++l) {
        shape.sizes[l] = sizes[l];
        shape.activations[l] = Relu;
    }
    // The output layer is sigmoid and every other layer ReLU, the same rule parseModelSize applies
    // to parsed shapes.
    shape.activations[4] = Sigmoid;
    return shape;
}

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" conversion: leading blanks, an optional sign, at least one digit.
// Returns the position after the number, or nullptr if no number stands here.
// A number outside 32 bits sets `overflow`.
const char* scanInt(const char* p, int64_t& value, bool& overflow) {
    while (isBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return nullptr;
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        // Once the magnitude passes 2^32 it stops growing, so a long run of digits can't overflow
        // int64 yet still ends out of range; for example, ten 9s already exceed 2^32, and any
        // further digits are consumed without being added.
        if (magnitude <= (int64_t{1} << 32)) magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
    value = negative ? -magnitude : magnitude;
    // "-2147483648" is exactly INT32_MIN and passes; one step further in either direction sets
    // overflow.
    if (value > INT32_MAX || value < INT32_MIN) overflow = true;
    return p;
}

// Counts of a shape in 64 bits, to refuse what would not fit.
bool shapeFits(const ModelShape& shape) {
    uint64_t biases = 0;
    uint64_t weights = 0;
    for (int l = 0; l < shape.layerCount; ++l) {
        // Sizes are bounded before any multiply, so each product is at most 65536 * 65536 = 2^32
        // and the 64-bit sums over at most ten layers can't wrap.
        if (shape.sizes[l] < 0 || static_cast<uint32_t>(shape.sizes[l]) > kMaxLayerSize) return false;
        if (l == 0) continue;
        biases += static_cast<uint64_t>(shape.sizes[l]);
        weights += static_cast<uint64_t>(shape.sizes[l]) * static_cast<uint64_t>(shape.sizes[l - 1]);
    }
    return biases + weights <= kMaxParameters;
}

}  // namespace

ModelShape parseModelSize(const char* line) {
    // The line must start with a digit from 1 to 9, so a leading blank, sign or 0 gives the
    // default shape; numbers after an 'x' may still carry blanks or a sign, as %d allows.
    if (line == nullptr || line[0] < '1' || line[0] > '9') return defaultModelShape();

    int32_t hidden[kMaxHiddenLayers];
    int count = 0;
    const char* p = line;
    bool overflow = false;
    while (count < kMaxHiddenLayers) {
        if (count > 0) {
            // The literal 'x' of the format must match exactly; no blank may precede it.
            if (*p != 'x') break;
            ++p;
        }
        int64_t value = 0;
        const char* next = scanInt(p, value, overflow);
        if (next == nullptr) break;
        // An overflowing number ends the scan, and the flag then forces the default shape.
        hidden[count++] = static_cast<int32_t>(overflow ? 0 : value);
        p = next;
        if (overflow) break;
    }
    // Text after the last readable number is ignored, so "16x8abc" and "16x8x" give the same shape
    // as "16x8".
    if (count == 0 || overflow) return defaultModelShape();

    ModelShape shape;
    // Hidden sizes sit between an input and an output of size 1; for example, "16x8" gives sizes
    // 1,16,8,1 with 25 biases and 152 weights.
    shape.layerCount = count + 2;
    shape.sizes[0] = 1;
    for (int i = 0; i < count; ++i) shape.sizes[i + 1] = hidden[i];
    shape.sizes[count + 1] = 1;
    for (int l = 0; l < shape.layerCount; ++l) shape.activations[l] = Relu;
    shape.activations[shape.layerCount - 1] = Sigmoid;
    // This is the only place negative sizes are refused.
    if (!shapeFits(shape)) return defaultModelShape();
    return shape;
}

bool buildNetwork(Network& net, const ModelShape& shape) {
    const uint64_t layerCount = static_cast<uint64_t>(shape.layerCount);

    // Layer table and counts.
    net.biasCount = 0;
    net.weightCount = 0;
    net.layers.clear();
    uint32_t largest = 0;
    for (uint64_t l = 0; l < layerCount; ++l) {
        LayerInfo info;
        info.size = shape.sizes[l];
        info.activation = shape.activations[l];
        net.layers.pushBack(info);
        const uint32_t size = static_cast<uint32_t>(shape.sizes[l]);
        if (size > largest) largest = size;
        if (l >= 1) {
            // Counts are summed in 32 bits; a shape that passed shapeFits keeps them within
            // kMaxParameters.
            net.biasCount += size;
            net.weightCount += size * static_cast<uint32_t>(shape.sizes[l - 1]);
        }
    }

    // Offsets: all biases first, then all weights, layer after layer.
    for (uint64_t l = 0; l < layerCount; ++l) {
        // Layer 0 has no biases or weights and shares layer 1's offsets. Each later layer starts
        // where the one before it ends; for 1,8,8,8,1 (25 biases, 144 weights) the bias offsets
        // are 0,8,16,24 and the weight offsets 25,33,97,161, ending at 169.
        if (l <= 1) {
            net.layers[l].biasOffset = 0;
            net.layers[l].weightOffset = net.biasCount;
        } else {
            const LayerInfo& previous = net.layers[l - 1];
            net.layers[l].biasOffset = previous.biasOffset + layerSize(net, l - 1);
            net.layers[l].weightOffset = previous.weightOffset + layerSize(net, l - 2) * layerSize(net, l - 1);
        }
    }

    // The parameter array only grows.
    const uint32_t count = parameterCount(net);
    // An array that is already large enough is kept with its old values; only growth goes through
    // calloc, which zeroes the floats.
    if (net.paramCapacity < count) {
        // The old array is freed before the new one is requested, so on failure params is null and
        // capacity 0 while the layer table and counts already describe the new shape.
        std::free(net.params);
        net.params = static_cast<float*>(std::calloc(count, sizeof(float)));
        net.paramCapacity = net.params != nullptr ? count : 0;
        if (net.params == nullptr) return false;
    }

    // Working buffers.
    net.deltaBufferA.resize(largest);
    net.deltaBufferB.resize(largest);
    net.preActivations.resize(layerCount);
    net.biasGradients.resize(layerCount);
    net.weightGradients.resize(layerCount);
    net.activations.resize(layerCount);
    net.activations[0].resize(layerSize(net, 0));
    for (uint64_t l = 1; l < layerCount; ++l) {
        const uint32_t size = layerSize(net, l);
        const uint32_t fanIn = layerSize(net, l - 1);
        net.activations[l].resize(size);
        net.preActivations[l].resize(size);
        net.biasGradients[l].resize(size);
        net.weightGradients[l].resize(size);
        for (uint32_t j = 0; j < size; ++j) net.weightGradients[l][j].resize(fanIn);
    }
    return true;
}

void initializeNetwork(Network& net, Pcg32& rng) {
    // A build that couldn't get its parameter array leaves nothing to draw into.
    if (net.params == nullptr) return;
    // Draws go to a copy that is written back at the end; a network without params returns earlier
    // and leaves rng untouched.
    Pcg32 local = rng;
    float* params = net.params;
    uint32_t fanIn = layerSize(net, 0);
    for (uint64_t l = 1; l < net.layers.size; ++l) {
        const LayerInfo& layer = net.layers[l];
        const uint32_t size = layerSize(net, l);
        if (layer.activation == Relu) {
            // For ReLU layers, a unit draw u becomes u * 2 * scale - scale; with fanIn 8, scale is
            // 0.5, so u from 0 to 1 spans -0.5 to 0.5. Biases become 0.1 u + 0.05.
            const float scale = std::sqrt(2.0f / static_cast<float>(fanIn));
            const float span = scale + scale;
            for (uint32_t j = 0; j < size; ++j) {
                params[layer.biasOffset + j] = 0.1f * nextUnit(local) + 0.05f;
                // The row offset j * fanIn is formed in 64 bits.
                float* weights = params + layer.weightOffset + static_cast<uint64_t>(j) * fanIn;
                for (uint32_t i = 0; i < fanIn; ++i) weights[i] = nextUnit(local) * span - scale;
            }
        } else {
            // Each neuron takes its bias before its weights, so the same seed always fills the
            // same slots.
            for (uint32_t j = 0; j < size; ++j) {
                params[layer.biasOffset + j] = nextNormal(local);
                float* weights = params + layer.weightOffset + static_cast<uint64_t>(j) * fanIn;
                for (uint32_t i = 0; i < fanIn; ++i) weights[i] = nextNormal(local);
            }
        }
        fanIn = size;
    }
    rng = local;
}

std::string formatHiddenSizes(const ModelShape& shape) {
    std::string text;
    // Only layers between the input and the output are joined, so a two-layer shape gives an empty
    // string.
    for (int l = 1; l < shape.layerCount - 1; ++l) {
        if (l > 1) text += 'x';
        text += std::to_string(shape.sizes[l]);
    }
    return text;
}

void releaseNetwork(Network& net) {
    // Only the parameter array, counts and layer table are reset; the working buffers keep their
    // storage.
    std::free(net.params);
    net.params = nullptr;
    net.paramCapacity = 0;
    net.biasCount = 0;
    net.weightCount = 0;
    net.layers.clear();
}
