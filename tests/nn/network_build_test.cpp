/*
 * Checks how a size line becomes a model shape and how that shape becomes a network.
 * `parseModelSize` always adds a one-neuron input layer and a one-neuron output layer around the
 * hidden sizes it reads. It falls back to the default 8x8x8 shape when the line is unusable or the
 * shape breaks the layer or parameter bounds. `buildNetwork` then lays out one parameter array
 * with all biases first and all weights after them. It sizes the per-layer working buffers and can
 * be called again on the same `Network` to reshape it, reusing memory where it fits. The helpers
 * turn shapes and layer tables into vectors so whole layouts compare in one expectation.
 */
#include <gtest/gtest.h>

#include <vector>

#include "nn/allocation_counter.h"
#include "nn/network.h"

namespace {

// Copies only the first `layerCount` entries, so unused slots of the fixed `sizes` array never
// take part in a comparison.
std::vector<int32_t> sizesOf(const ModelShape& shape) {
    return std::vector<int32_t>(shape.sizes, shape.sizes + shape.layerCount);
}

std::vector<int32_t> parsedSizes(const char* line) { return sizesOf(parseModelSize(line)); }

const std::vector<int32_t> kDefaultSizes = {1, 8, 8, 8, 1};

struct Offsets {
    uint32_t bias;
    uint32_t weight;
    bool operator==(const Offsets&) const = default;
};

// Gives one entry per layer, including the input layer 0, which has no parameters and so shares
// the offsets of layer 1.
std::vector<Offsets> offsetsOf(const Network& net) {
    std::vector<Offsets> offsets;
    for (uint64_t l = 0; l < net.layers.size; ++l) {
        offsets.push_back({net.layers[l].biasOffset, net.layers[l].weightOffset});
    }
    return offsets;
}

}  // namespace

// ---- The size line ----

TEST(ParseModelSize, UnusableFirstCharacterSelectsTheDefault) {
    // Each of these lines, as well as a null pointer, yields exactly the default shape, not a
    // partial parse.
    for (const char* line : {"", "\n", " 8", "0x8", "x8", "+8", "-8", "a", "\t8x8"}) {
        EXPECT_EQ(parsedSizes(line), kDefaultSizes) << '"' << line << '"';
    }
    EXPECT_EQ(sizesOf(parseModelSize(nullptr)), kDefaultSizes);
}

TEST(ParseModelSize, ReadsHiddenSizesSeparatedByLowerCaseX) {
    EXPECT_EQ(parsedSizes("8x8x8\n"), kDefaultSizes);
    EXPECT_EQ(parsedSizes("4\n"), (std::vector<int32_t>{1, 4, 1}));
    EXPECT_EQ(parsedSizes("4x32x10x8"), (std::vector<int32_t>{1, 4, 32, 10, 8, 1}));
    // A hidden size of 0 is kept when it is not the first, giving a layer without neurons.
    EXPECT_EQ(parsedSizes("8x0x8"), (std::vector<int32_t>{1, 8, 0, 8, 1}));
}

TEST(ParseModelSize, StopsAtTheFirstCharacterThatDoesNotFitTheFormat) {
    const std::vector<int32_t> one = {1, 8, 1};
    const std::vector<int32_t> two = {1, 8, 8, 1};
    EXPECT_EQ(parsedSizes("8X8"), one);
    EXPECT_EQ(parsedSizes("8 x 8"), one);
    EXPECT_EQ(parsedSizes("8x"), one);
    EXPECT_EQ(parsedSizes("8x\n"), one);
    EXPECT_EQ(parsedSizes("8x-"), one);
    EXPECT_EQ(parsedSizes("8x 8"), two);     // the conversion skips blanks after the x
    EXPECT_EQ(parsedSizes("8x\t 8\n"), two);
    EXPECT_EQ(parsedSizes("8x+8"), two);     // and takes a sign
    EXPECT_EQ(parsedSizes("8x8abc"), two);
    EXPECT_EQ(parsedSizes("8x8xx8"), two);
}

TEST(ParseModelSize, TakesAtMostEightHiddenLayers) {
    // The ninth hidden size is dropped, so with input and output the shape has ten layers.
    EXPECT_EQ(parsedSizes("1x2x3x4x5x6x7x8x9"), (std::vector<int32_t>{1, 1, 2, 3, 4, 5, 6, 7, 8, 1}));
}

TEST(ParseModelSize, EveryLayerIsReluButTheSigmoidOutput) {
    const ModelShape shape = parseModelSize("3x5");
    ASSERT_EQ(shape.layerCount, 4);
    EXPECT_EQ(shape.activations[0], Relu);
    EXPECT_EQ(shape.activations[1], Relu);
    EXPECT_EQ(shape.activations[2], Relu);
    EXPECT_EQ(shape.activations[3], Sigmoid);
    const ModelShape fallback = parseModelSize("");
    // The fallback has five layers, so its sigmoid sits at index 4, not 3.
    EXPECT_EQ(fallback.activations[3], Relu);
    EXPECT_EQ(fallback.activations[4], Sigmoid);
}

TEST(ParseModelSize, NegativeAndOversizedShapesFallBackToTheDefault) {
    // Each line has a negative size, a size above `kMaxLayerSize`, a value too large for 32 bits,
    // or a total parameter count above `kMaxParameters`.
    for (const char* line : {"8x-3", "-3", "8x-1x8", "99999999999", "8x99999999999", "2147483648",
                             "4294967304", "65537", "8x65537", "65536x65536", "1547x10830",
                             "4096x4096x4096"}) {
        EXPECT_EQ(parsedSizes(line), kDefaultSizes) << line;
    }
}

TEST(ParseModelSize, ShapesExactlyAtTheBoundsAreAccepted) {
    EXPECT_EQ(kMaxLayerSize, 65536u);
    EXPECT_EQ(kMaxParameters, 16777216u);
    EXPECT_EQ(parsedSizes("65536"), (std::vector<int32_t>{1, 65536, 1}));
    // (1547 + 2) * (10829 + 2) - 3 = 2^24 parameters exactly.
    EXPECT_EQ(parsedSizes("1547x10829"), (std::vector<int32_t>{1, 1547, 10829, 1}));
    // Biases 57+65279+199+1 = 65536 plus weights 57+57·65279+65279·199+199 = 16711680 give 2^24
    // exactly.
    EXPECT_EQ(parsedSizes("57x65279x199"), (std::vector<int32_t>{1, 57, 65279, 199, 1}));
}

// ---- Layer table, counts and buffers ----

TEST(BuildNetwork, DefaultShapeOffsetsAndCounts) {
    Network net;
    ASSERT_TRUE(buildNetwork(net, defaultModelShape()));
    EXPECT_EQ(net.layers.size, 5u);
    // Biases 8+8+8+1 = 25; weights 8·1+8·8+8·8+1·8 = 144. The weights start right after the last
    // bias, at 25.
    EXPECT_EQ(net.biasCount, 25u);
    EXPECT_EQ(net.weightCount, 144u);
    EXPECT_EQ(parameterCount(net), 169u);
    EXPECT_EQ(net.paramCapacity, 169u);
    // Each layer's weight offset advances by that layer's size times the previous layer's size.
    // For example, 25+8 = 33, then 33+64 = 97, then 97+64 = 161.
    EXPECT_EQ(offsetsOf(net), (std::vector<Offsets>{{0, 25}, {0, 25}, {8, 33}, {16, 97}, {24, 161}}));
    // Both delta buffers take the width of the widest layer: 8 here, 32 for 4x32x10x8, and 4 for
    // "4".
    EXPECT_EQ(net.deltaBufferA.size, 8u);
    EXPECT_EQ(net.deltaBufferB.size, 8u);
    EXPECT_EQ(net.layers[0].activation, Relu);
    EXPECT_EQ(net.layers[4].activation, Sigmoid);
    releaseNetwork(net);
}

TEST(BuildNetwork, OtherShapesOffsetsAndCounts) {
    Network net;
    ASSERT_TRUE(buildNetwork(net, parseModelSize("4x32x10x8")));
    // Biases 4+32+10+8+1 = 55; weights 4+128+320+80+8 = 540.
    EXPECT_EQ(net.biasCount, 55u);
    EXPECT_EQ(net.weightCount, 540u);
    EXPECT_EQ(offsetsOf(net),
              (std::vector<Offsets>{{0, 55}, {0, 55}, {4, 59}, {36, 187}, {46, 507}, {54, 587}}));
    EXPECT_EQ(net.deltaBufferA.size, 32u);

    // The same `Network` is rebuilt without being released in between, and each rebuild must fully
    // replace the previous layout.
    ASSERT_TRUE(buildNetwork(net, parseModelSize("8x8x8x8x8")));
    EXPECT_EQ(net.layers.size, 7u);
    EXPECT_EQ(net.biasCount, 41u);
    EXPECT_EQ(net.weightCount, 272u);

    ASSERT_TRUE(buildNetwork(net, parseModelSize("8x0x8")));
    EXPECT_EQ(net.biasCount, 17u);
    EXPECT_EQ(net.weightCount, 16u);
    // The empty layer 2 takes no biases or weights, so layers 2 and 3 start at the same offsets.
    EXPECT_EQ(offsetsOf(net), (std::vector<Offsets>{{0, 17}, {0, 17}, {8, 25}, {8, 25}, {16, 25}}));

    ASSERT_TRUE(buildNetwork(net, parseModelSize("4")));
    EXPECT_EQ(net.layers.size, 3u);
    EXPECT_EQ(net.biasCount, 5u);
    EXPECT_EQ(net.weightCount, 8u);
    EXPECT_EQ(offsetsOf(net), (std::vector<Offsets>{{0, 5}, {0, 5}, {4, 9}}));
    EXPECT_EQ(net.deltaBufferA.size, 4u);
    releaseNetwork(net);
}

TEST(BuildNetwork, WorkingBuffersTakeTheLayerShapes) {
    Network net;
    ASSERT_TRUE(buildNetwork(net, parseModelSize("4x32x10x8")));
    const uint32_t sizes[] = {1, 4, 32, 10, 8, 1};
    ASSERT_EQ(net.activations.size, 6u);
    ASSERT_EQ(net.preActivations.size, 6u);
    ASSERT_EQ(net.biasGradients.size, 6u);
    ASSERT_EQ(net.weightGradients.size, 6u);
    EXPECT_EQ(net.activations[0].size, 1u);
    // The input layer holds only its activation; it has no pre-activation or gradients.
    EXPECT_EQ(net.preActivations[0].size, 0u);
    EXPECT_EQ(net.biasGradients[0].size, 0u);
    EXPECT_EQ(net.weightGradients[0].size, 0u);
    for (uint64_t l = 1; l < 6; ++l) {
        EXPECT_EQ(net.activations[l].size, sizes[l]);
        EXPECT_EQ(net.preActivations[l].size, sizes[l]);
        EXPECT_EQ(net.biasGradients[l].size, sizes[l]);
        ASSERT_EQ(net.weightGradients[l].size, sizes[l]);
        // Layer l keeps one weight-gradient row per neuron, each as long as layer l−1.
        for (uint64_t j = 0; j < sizes[l]; ++j) EXPECT_EQ(net.weightGradients[l][j].size, sizes[l - 1]);
    }
    // One-neuron layers never leave their inline element.
    EXPECT_EQ(net.activations[0].data, &net.activations[0].inlineElement);
    EXPECT_EQ(net.activations[5].data, &net.activations[5].inlineElement);
    releaseNetwork(net);
}

TEST(BuildNetwork, ParameterArrayIsReusedWhenSmallerAndReplacedZeroFilledWhenLarger) {
    Network net;
    ASSERT_TRUE(buildNetwork(net, defaultModelShape()));
    float* const params = net.params;
    for (uint32_t p = 0; p < 169; ++p) params[p] = 1.0f + static_cast<float>(p);

    // A shape needing fewer parameters than `paramCapacity` keeps the same array and its old
    // contents.
    ASSERT_TRUE(buildNetwork(net, parseModelSize("4")));
    EXPECT_EQ(net.params, params);
    EXPECT_EQ(net.paramCapacity, 169u);
    EXPECT_EQ(net.params[168], 169.0f);  // not cleared: initialization overwrites what it uses

    ASSERT_TRUE(buildNetwork(net, parseModelSize("4x32x10x8")));
    EXPECT_EQ(net.paramCapacity, 595u);
    // A shape needing more replaces the array with 55+540 = 595 zeroed values.
    for (uint32_t p = 0; p < 595; ++p) ASSERT_EQ(net.params[p], 0.0f) << p;

    releaseNetwork(net);
    EXPECT_EQ(net.params, nullptr);
    EXPECT_EQ(net.paramCapacity, 0u);
}

// `AllocationScope` counts heap allocations made while it lives. Shrinking to 8x4 and growing back
// to 16x16x16 must reuse every buffer sized by the first build.
TEST(BuildNetwork, RebuildingWithinCapacityAllocatesNothing) {
    Network net;
    ASSERT_TRUE(buildNetwork(net, parseModelSize("16x16x16")));
    float* const params = net.params;
    {
        AllocationScope scope;
        ASSERT_TRUE(buildNetwork(net, parseModelSize("8x4")));
        EXPECT_EQ(scope.count(), 0u);
    }
    {
        AllocationScope scope;
        ASSERT_TRUE(buildNetwork(net, parseModelSize("16x16x16")));
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_EQ(net.params, params);
    // Biases 16+16+16+1 = 49 plus weights 16+256+256+16 = 544, for 593.
    EXPECT_EQ(net.paramCapacity, 16u + 16u + 16u + 1u + 16u + 256u + 256u + 16u);
    EXPECT_EQ(net.weightGradients[2][15].size, 16u);
    releaseNetwork(net);
}
