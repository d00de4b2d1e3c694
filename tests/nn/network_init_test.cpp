#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nn/network.h"
#include "tools/wavgen.h"
#include "wave/training_set.h"

namespace {

uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

bool normalWouldReject(uint32_t output) {
    return static_cast<uint32_t>(output + 1u) < 2u || unitFromU32(output) == 1.0f;
}

// A built network whose parameter array has been scribbled over, so a test
// sees which values the initialization writes.
void buildScribbled(Network& net, const char* sizeLine) {
    ASSERT_TRUE(buildNetwork(net, parseModelSize(sizeLine)));
    for (uint32_t p = 0; p < net.paramCapacity; ++p) net.params[p] = 1234.5f;
}

// Replays the draws of the default 8x8x8 network in their fixed order
// (layer by layer, neuron by neuron, the bias before the incoming weights; the
// very first draw is the bias of neuron 0 of layer 1), computing u * (2a) - a
// either with separate roundings or as one fused operation.
std::vector<float> replayDefaultInitialization(Pcg32 rng, bool fused) {
    const uint32_t sizes[] = {1, 8, 8, 8, 1};
    const uint32_t biasOffsets[] = {0, 0, 8, 16, 24};
    const uint32_t weightOffsets[] = {25, 25, 33, 97, 161};
    const float scales[] = {0.0f, 1.4142135f, 0.5f, 0.5f};
    std::vector<float> params(169, 0.0f);
    for (int l = 1; l < 5; ++l) {
        const uint32_t fanIn = sizes[l - 1];
        for (uint32_t j = 0; j < sizes[l]; ++j) {
            for (uint32_t i = 0; i <= fanIn; ++i) {
                float value;
                if (l == 4) {
                    value = nextNormal(rng);
                } else if (i == 0) {
                    value = 0.1f * nextUnit(rng) + 0.05f;
                } else {
                    const float u = nextUnit(rng);
                    const float a = scales[l];
                    const float twoA = a + a;
                    value = fused ? std::fma(u, twoA, -a) : u * twoA - a;
                }
                if (i == 0) {
                    params[biasOffsets[l] + j] = value;
                } else {
                    params[weightOffsets[l] + j * fanIn + (i - 1)] = value;
                }
            }
        }
    }
    return params;
}

}  // namespace

TEST(InitializeNetwork, DefaultTakes160UnitAnd9NormalDraws) {
    Pcg32 rng;
    seedFromClock(rng, 987654321);
    Pcg32 expected = rng;
    for (int i = 0; i < 160; ++i) nextU32(expected);
    for (int i = 0; i < 9; ++i) ASSERT_FALSE(normalWouldReject(nextU32(expected)));

    Network net;
    buildScribbled(net, "");
    initializeNetwork(net, rng);
    EXPECT_EQ(rng.state, expected.state);
    releaseNetwork(net);
}

// The replay pins the draw order and the ReLU scales (1.4142135, 0.5, 0.5).
// With contraction, u * (2a) - a becomes one fused operation and the product
// is no longer rounded to single precision; about one ReLU weight in sixteen
// then ends up an ulp away. The build turns contraction off; this catches it
// being lost for the initialization.
TEST(InitializeNetwork, FollowsTheDrawOrderWithTheProductRoundedNotFused) {
    int fusedDiffers = 0;
    for (int64_t clock = 1; clock <= 20; ++clock) {
        Pcg32 rng;
        seedFromClock(rng, clock * 7919);
        const std::vector<float> unfused = replayDefaultInitialization(rng, false);
        const std::vector<float> fused = replayDefaultInitialization(rng, true);
        Network net;
        buildScribbled(net, "");
        initializeNetwork(net, rng);
        for (uint32_t p = 0; p < 169; ++p) {
            ASSERT_EQ(floatBits(net.params[p]), floatBits(unfused[p])) << "clock " << clock << " param " << p;
            if (floatBits(fused[p]) != floatBits(unfused[p])) ++fusedDiffers;
        }
        for (uint32_t p = 0; p < 24; ++p) {
            EXPECT_GE(net.params[p], 0.05f);
            EXPECT_LE(net.params[p], 0.15f);
        }
        releaseNetwork(net);
    }
    // Otherwise the comparison above would not tell the two apart.
    EXPECT_GT(fusedDiffers, 20);
}

TEST(InitializeNetwork, LayerWithoutNeuronsDrawsNothingAndTheNextDrawsOnlyBiases) {
    Pcg32 rng;
    seedFromClock(rng, 5);
    Pcg32 draws = rng;
    float layer1[16];
    for (float& u : layer1) u = nextUnit(draws);
    float layer3[8];
    for (float& u : layer3) u = nextUnit(draws);
    Pcg32 expected = draws;
    for (int i = 0; i < 9; ++i) ASSERT_FALSE(normalWouldReject(nextU32(expected)));

    Network net;
    buildScribbled(net, "8x8x8");
    ASSERT_TRUE(buildNetwork(net, parseModelSize("8x0x8")));
    initializeNetwork(net, rng);
    EXPECT_EQ(rng.state, expected.state);
    // Layer 3 (biases 8 to 15) takes draws 16 to 23, one per bias.
    for (int j = 0; j < 8; ++j) EXPECT_EQ(net.params[8 + j], 0.1f * layer3[j] + 0.05f) << j;
    EXPECT_EQ(net.params[1], 0.1f * layer1[2] + 0.05f);
    // Nothing outside B + W = 33 is written.
    EXPECT_EQ(net.params[33], 1234.5f);
    releaseNetwork(net);
}

// Golden values for clock 1234567 and the generated 600-frame sine. They pin
// the whole random sequence and every single-precision rounding from the seed
// to the initial network: the first training pairs (phase, target) and the
// 169 initial parameters of the default network, as float bit patterns. A
// change to the generator, the sampling, the draw order or the arithmetic
// (including fused multiply-adds) shows up here, and so does a change to the
// generated sine itself. They were recorded once from this implementation,
// after it had passed the generator's known vectors and the replay above.
TEST(GoldenValues, FirstTrainingPairsAndInitialDefaultNetwork) {
    static const uint32_t kFirstPairs[8][2] = {
        {0x3c16b41eu, 0x3f06a759u}, {0x3b9ea6a5u, 0x3f0380bcu}, {0x3f2bbba2u, 0x3dd61d14u},
        {0x3f470a1fu, 0x3d685712u}, {0x3cacb764u, 0x3f0f36f0u}, {0x3f0443d2u, 0x3ee7ec85u},
        {0x3f50bafdu, 0x3db30a38u}, {0x3d0f9cc2u, 0x3f192c20u},
    };
    static const uint32_t kInitialParams[169] = {
    0x3dd39b6cu, 0x3dd4c8c4u, 0x3db85ba3u, 0x3e00f335u, 0x3db6c832u, 0x3e0af4a7u, 0x3dd68029u, 0x3df5225cu,
    0x3dadf34du, 0x3d77c982u, 0x3d96fc17u, 0x3dd9a236u, 0x3dcaf85cu, 0x3df4e546u, 0x3d98c215u, 0x3d567882u,
    0x3dc3eba0u, 0x3e05ac3eu, 0x3d8fc8c4u, 0x3d59f94du, 0x3e0cee05u, 0x3dbf8e1au, 0x3dade638u, 0x3df67586u,
    0x4045c6c9u, 0xbf1ae94au, 0xbeafa9e0u, 0xbf7f408eu, 0x3facdbf3u, 0x3eef72e8u, 0x3f8c1e1fu, 0x3e859fc0u,
    0xbf2ea6ddu, 0xbe7d0742u, 0xbe261332u, 0xbe85090eu, 0x3e6f7528u, 0xbdd1ad38u, 0xbee6b236u, 0x3e816fd4u,
    0xbd19d9a0u, 0x3e8806e8u, 0xbef6ffc7u, 0x3e54669cu, 0xbe4ee480u, 0x3eeeb31cu, 0x3e90c916u, 0x3e250aa0u,
    0x3eb91768u, 0x3e6f25dcu, 0xbdd86cd0u, 0xbca3bd00u, 0x3ec5d792u, 0xbde5e9e4u, 0xbeced3acu, 0x3e883b6cu,
    0x3cbaafc0u, 0xbebd8607u, 0x3ea5793au, 0xbea17176u, 0xbec1be8cu, 0xbee0877bu, 0x3edc26e0u, 0xbedcead9u,
    0x3e8eaae6u, 0x3ea28ce0u, 0x3cd6a440u, 0x3dcec2b0u, 0x3ea9fccau, 0xbe2e10bau, 0xbe79d246u, 0xbe9168beu,
    0xbeef0444u, 0xbeeee2b9u, 0x3eb38a6eu, 0x3ed1fc5eu, 0xbbbbb980u, 0xbed90606u, 0xbeb8769cu, 0x3ea54d96u,
    0xbe36b1eau, 0x3d2a75c0u, 0x3e2d2200u, 0xbebf9b66u, 0x3e92556cu, 0x3e92eae0u, 0x3d751360u, 0x3da98120u,
    0x3e3afd10u, 0xbdf33050u, 0xbe9df119u, 0xbe544338u, 0xbd19ae50u, 0x3d226670u, 0xbe210c10u, 0xbef0b068u,
    0x3c818760u, 0xbef9e0e7u, 0xbec75816u, 0x3ea485cau, 0x3e2ea074u, 0xbe02caceu, 0xbeb80f0cu, 0x3db27c58u,
    0x3e0afb44u, 0x3ee35440u, 0x3e60b624u, 0xbe951397u, 0x3c4fba00u, 0x3ebd6876u, 0xbd17ac08u, 0x3ed6674cu,
    0x3e793ec4u, 0x3ea94968u, 0x3ef2225eu, 0xbed936f6u, 0x3ee6a84eu, 0x3eb4f92eu, 0xbc4c3d60u, 0xbe622790u,
    0xbe45053eu, 0x3ea6cee2u, 0x3e89ccf0u, 0x3dd55388u, 0xbef86685u, 0xbdf652ccu, 0xbe8eca27u, 0xbed6081eu,
    0x3e37e598u, 0x3e3af81cu, 0x3e75d824u, 0xbeac1eacu, 0xbea4b311u, 0xbe8e4e9au, 0x3e51528cu, 0xbe2a0ed4u,
    0xbef305a8u, 0xbeb74d40u, 0xbed6bc54u, 0xbe9420f1u, 0x3e967a62u, 0xbd96eb24u, 0x3e8e06c6u, 0xbe572b4eu,
    0xbeac4e0cu, 0x3e9cca1eu, 0x3ecba52au, 0xbe3fad24u, 0xbdfcc01cu, 0xbd9fa8b0u, 0xbe92c101u, 0xbe1cc07eu,
    0x3eef36f2u, 0x3ecde31cu, 0xbe4ef702u, 0xbd28b3e0u, 0x3e9d066cu, 0xbe62ac10u, 0xbe4c9898u, 0xbe8f1d6eu,
    0xbeb27ae3u, 0x3eb3ba0au, 0xbd0bfd28u, 0xbf9740e4u, 0xbf35ccf0u, 0xbf4ca39eu, 0xbf3961cdu, 0x3ed05e04u,
    0xbfcf5de0u,
    };

    const std::vector<int16_t> sine = wavgen::exampleShape("sine");
    ASSERT_EQ(sine.size(), 600u);
    auto* samples = static_cast<int16_t*>(std::malloc(sine.size() * sizeof(int16_t)));
    ASSERT_NE(samples, nullptr);
    std::memcpy(samples, sine.data(), sine.size() * sizeof(int16_t));
    WaveTable table;
    replaceWaveSamples(table, samples, sine.size());

    Pcg32 rng;
    seedFromClock(rng, 1234567);
    TrainingSet set;
    ASSERT_TRUE(drawTrainingSet(set, table, rng));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(floatBits(set.pairs[2 * i]), kFirstPairs[i][0]) << "pair " << i;
        EXPECT_EQ(floatBits(set.pairs[2 * i + 1]), kFirstPairs[i][1]) << "pair " << i;
    }

    Network net;
    ASSERT_TRUE(buildNetwork(net, parseModelSize("\n")));
    initializeNetwork(net, rng);
    for (uint32_t p = 0; p < 169; ++p) EXPECT_EQ(floatBits(net.params[p]), kInitialParams[p]) << "param " << p;

    releaseNetwork(net);
    releaseTrainingSet(set);
    releaseWaveTable(table);
}
