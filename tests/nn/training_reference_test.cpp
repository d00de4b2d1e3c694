#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nn/forward.h"
#include "nn/reference_training.h"
#include "nn/training.h"
#include "tools/wavgen.h"

namespace {

uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

std::vector<uint32_t> paramBits(const Network& net) {
    std::vector<uint32_t> bits(parameterCount(net));
    for (uint32_t p = 0; p < bits.size(); ++p) bits[p] = floatBits(net.params[p]);
    return bits;
}

Pcg32 advanced(Pcg32 rng, int steps) {
    for (int i = 0; i < steps; ++i) nextU32(rng);
    return rng;
}

// Owns a table, a training set drawn from it and an initialized network, all
// from one clock value, and releases them.
struct Fixture {
    WaveTable table;
    TrainingSet set;
    Network net;
    Pcg32 rng;

    explicit Fixture(const std::vector<int16_t>& samples, const char* sizeLine = "", int64_t clock = 2024) {
        auto* copy = static_cast<int16_t*>(std::malloc(samples.size() * sizeof(int16_t)));
        std::memcpy(copy, samples.data(), samples.size() * sizeof(int16_t));
        replaceWaveSamples(table, copy, samples.size());
        seedFromClock(rng, clock);
        drawTrainingSet(set, table, rng);
        buildNetwork(net, parseModelSize(sizeLine));
        initializeNetwork(net, rng);
    }
    ~Fixture() {
        releaseNetwork(net);
        releaseTrainingSet(set);
        releaseWaveTable(table);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
};

std::vector<int16_t> sine() { return wavgen::exampleShape("sine"); }

// Half the squared error summed over a mini-batch, in double precision,
// straight from the parameter layout. Also reports the smallest
// |z| of any hidden neuron, to keep finite differences off the ReLU kink.
double batchLoss(const Network& net, const std::vector<double>& params, const float* pairs,
                 double* smallestHiddenSum = nullptr) {
    double loss = 0.0;
    for (int s = 0; s < kBatchSize; ++s) {
        std::vector<double> below = {pairs[2 * s]};
        for (uint64_t l = 1; l < net.layers.size; ++l) {
            const LayerInfo& layer = net.layers[l];
            std::vector<double> values(layerSize(net, l));
            for (uint32_t j = 0; j < values.size(); ++j) {
                double z = params[layer.biasOffset + j];
                for (uint32_t i = 0; i < below.size(); ++i) z += params[layer.weightOffset + j * below.size() + i] * below[i];
                if (layer.activation == Sigmoid) {
                    values[j] = 1.0 / (1.0 + std::exp(-z));
                } else {
                    values[j] = std::max(z, 0.0);
                    if (smallestHiddenSum != nullptr) *smallestHiddenSum = std::min(*smallestHiddenSum, std::fabs(z));
                }
            }
            below = values;
        }
        loss += 0.5 * (below[0] - pairs[2 * s + 1]) * (below[0] - pairs[2 * s + 1]);
    }
    return loss;
}

}  // namespace

// ---- One mini-batch ----

TEST(TrainBatch, AllZeroNetworkMovesOnlyTheOutputBias) {
    Network net;
    ASSERT_TRUE(buildNetwork(net, defaultModelShape()));
    std::memset(net.params, 0, 169 * sizeof(float));
    float pairs[2 * kBatchSize];
    double deltaSum = 0.0;
    for (int s = 0; s < kBatchSize; ++s) {
        pairs[2 * s] = static_cast<float>(s) / 32.0f;
        pairs[2 * s + 1] = static_cast<float>(s) / 64.0f;
        deltaSum += 0.25 * (0.5 - pairs[2 * s + 1]);  // sigmoid'(0) (sigmoid(0) - t), exact here
    }
    trainBatch(net, pairs, Summation::Separate);
    EXPECT_EQ(net.params[24], static_cast<float>(-0.09375 * deltaSum));
    EXPECT_EQ(net.params[24], -0.193359375f);
    for (uint32_t p = 0; p < 24; ++p) EXPECT_EQ(net.params[p], 0.0f) << "param " << p;
    for (uint32_t p = 25; p < 169; ++p) EXPECT_EQ(net.params[p], 0.0f) << "param " << p;
    releaseNetwork(net);
}

TEST(TrainBatch, ReluNeuronThatNeverFiresIsLeftAlone) {
    // 1-2-1: neuron 1 of the hidden layer has z <= 0 for every sample, first
    // below zero, then exactly zero (the derivative at 0 is 0).
    for (const float deadBias : {-1.0f, 0.0f}) {
        Network net;
        ASSERT_TRUE(buildNetwork(net, parseModelSize("2")));
        const float deadWeight = deadBias < 0.0f ? 0.5f : 0.0f;
        const float params[] = {0.2f, deadBias, 0.1f, 0.5f, deadWeight, 0.7f, 0.9f};
        std::memcpy(net.params, params, sizeof params);
        float pairs[2 * kBatchSize];
        for (int s = 0; s < kBatchSize; ++s) {
            pairs[2 * s] = static_cast<float>(s) / 31.0f;
            pairs[2 * s + 1] = 0.9f - static_cast<float>(s) / 64.0f;
        }
        trainBatch(net, pairs, Summation::Separate);
        EXPECT_EQ(net.params[1], deadBias);    // its bias
        EXPECT_EQ(net.params[4], deadWeight);  // its incoming weight
        EXPECT_EQ(net.params[6], 0.9f);        // its outgoing weight sees a value of 0
        EXPECT_NE(net.params[0], 0.2f);        // the live neuron learns
        EXPECT_NE(net.params[5], 0.7f);
        releaseNetwork(net);
    }
}

// The two roundings are two procedures: over an epoch of mini-batches the
// fused one must end elsewhere, or it isn't fusing; and the model it ends
// with must be as good, not a different kind of result.
TEST(TrainEpoch, FusedRoundingEndsNearButNotOnTheSeparateResult) {
    if (!summationAvailable(Summation::Fused)) GTEST_SKIP() << "this processor has no FMA";
    Fixture separate(sine());
    Fixture fused(sine());
    trainEpochBatches(separate.net, separate.set, Summation::Separate);
    trainEpochBatches(fused.net, fused.set, Summation::Fused);
    EXPECT_NE(paramBits(fused.net), paramBits(separate.net));
    const float separateError = measureError(separate.net, separate.table, separate.rng);
    const float fusedError = measureError(fused.net, fused.table, fused.rng);
    EXPECT_NEAR(fusedError, separateError, 0.05f * separateError);
}

TEST(TrainBatch, LayerWithoutNeuronsCutsTheGradientBelowIt) {
    Fixture f(sine(), "8x0x8");
    const std::vector<uint32_t> before = paramBits(f.net);
    trainBatch(f.net, f.set.pairs, Summation::Separate);
    const std::vector<uint32_t> after = paramBits(f.net);
    // Layer 1: biases 0..7, weights 17..24; nothing flows back through layer 2.
    for (uint32_t p = 0; p < 8; ++p) EXPECT_EQ(after[p], before[p]) << p;
    for (uint32_t p = 17; p < 25; ++p) EXPECT_EQ(after[p], before[p]) << p;
    // Layer 3's biases, its only parameters, and the output layer do learn.
    int changed = 0;
    for (uint32_t p = 8; p < 17; ++p) changed += after[p] != before[p];
    EXPECT_EQ(changed, 9);
    for (uint32_t p = 0; p < 33; ++p) EXPECT_TRUE(std::isfinite(f.net.params[p])) << p;
}

// The update of one mini-batch, divided by each layer's step, is the summed
// gradient of the batch's squared error; it must agree with central
// differences of the same loss computed independently in double precision.
TEST(TrainBatch, UpdateFollowsTheGradientOfTheSquaredError) {
    Network net;
    ASSERT_TRUE(buildNetwork(net, parseModelSize("3x2")));
    const uint32_t count = parameterCount(net);
    ASSERT_EQ(count, 17u);
    // Varied weights; hidden biases raised so that every hidden neuron fires
    // for some samples of the batch and three of them switch off for others.
    for (uint32_t p = 0; p < count; ++p) {
        net.params[p] = static_cast<float>(std::sin(p * 1.7 + 2.6) * 0.5 + (p < 5 ? 0.3 : 0.0));
    }
    float pairs[2 * kBatchSize];
    for (int s = 0; s < kBatchSize; ++s) {
        pairs[2 * s] = (static_cast<float>(s) + 0.5f) / 32.0f;
        pairs[2 * s + 1] = static_cast<float>(0.5 + 0.4 * std::sin(6.283185307179586 * pairs[2 * s]));
    }
    std::vector<double> params(net.params, net.params + count);
    double smallestHiddenSum = 1e9;
    batchLoss(net, params, pairs, &smallestHiddenSum);
    ASSERT_GT(smallestHiddenSum, 1e-4);

    std::vector<double> numeric(count);
    const double h = 1e-6;
    double largest = 0.0;
    for (uint32_t p = 0; p < count; ++p) {
        std::vector<double> plus = params, minus = params;
        plus[p] += h;
        minus[p] -= h;
        numeric[p] = (batchLoss(net, plus, pairs) - batchLoss(net, minus, pairs)) / (2 * h);
        largest = std::max(largest, std::fabs(numeric[p]));
    }
    int nonZero = 0;
    for (double g : numeric) nonZero += std::fabs(g) > 1e-3 * largest;
    ASSERT_GT(largest, 0.05);
    ASSERT_GE(nonZero, 12);  // a dead network would pass trivially

    // Both roundings take the same step, to within rounding.
    for (const Summation summation : {Summation::Separate, Summation::Fused}) {
        if (!summationAvailable(summation)) continue;
        SCOPED_TRACE(summation == Summation::Fused ? "fused" : "separate");
        for (uint32_t p = 0; p < count; ++p) net.params[p] = static_cast<float>(params[p]);
        trainBatch(net, pairs, summation);
        for (uint32_t p = 0; p < count; ++p) {
            const bool outputLayer = p == 5 || p >= 15;  // output bias and its two weights
            const double rate = outputLayer ? 3.0 : 0.05;
            const double fromUpdate = (params[p] - net.params[p]) / (rate / 32.0);
            EXPECT_NEAR(fromUpdate, numeric[p], 1e-3 * std::fabs(numeric[p]) + 2e-4) << "param " << p;
        }
    }
    releaseNetwork(net);
}

// ---- Error, shuffle and epochs ----

TEST(MeasureError, MeanAbsoluteErrorInPercentAtAThousandFreshPhases) {
    Fixture f(std::vector<int16_t>(78, 16384));  // amplitude 0.75 everywhere
    std::memset(f.net.params, 0, 169 * sizeof(float));  // output 0.5 everywhere
    const Pcg32 start = f.rng;
    EXPECT_EQ(measureError(f.net, f.table, f.rng), 25.0f);
    EXPECT_EQ(f.rng.state, advanced(start, 1000).state);
}

TEST(ShuffleTrainingSet, KeepsEveryPairTogetherAndTheSameMultiset) {
    TrainingSet set;
    set.pairs = static_cast<float*>(std::malloc(2 * kTrainingPoints * sizeof(float)));
    ASSERT_NE(set.pairs, nullptr);
    for (int i = 0; i < kTrainingPoints; ++i) {
        set.pairs[2 * i] = static_cast<float>(i);
        set.pairs[2 * i + 1] = -static_cast<float>(i) - 0.5f;
    }
    Pcg32 rng;
    seedFromClock(rng, 1);
    const Pcg32 start = rng;
    shuffleTrainingSet(set, rng);
    EXPECT_EQ(rng.state, advanced(start, kTrainingPoints).state);

    std::vector<float> order(kTrainingPoints);
    int moved = 0;
    for (int k = 0; k < kTrainingPoints; ++k) {
        order[k] = set.pairs[2 * k];
        ASSERT_EQ(set.pairs[2 * k + 1], -set.pairs[2 * k] - 0.5f) << k;
        moved += order[k] != static_cast<float>(k);
    }
    EXPECT_GT(moved, kTrainingPoints / 2);
    std::sort(order.begin(), order.end());
    for (int i = 0; i < kTrainingPoints; ++i) ASSERT_EQ(order[i], static_cast<float>(i));
    releaseTrainingSet(set);
}

TEST(ShuffleTrainingSet, ExchangesEachPositionWithOneFreshDrawInOrder) {
    Fixture shuffled(sine());
    Fixture plain(sine());
    shuffleTrainingSet(shuffled.set, shuffled.rng);
    // The procedure written out one draw and one exchange at a time.
    for (uint32_t k = 0; k < static_cast<uint32_t>(kTrainingPoints); ++k) {
        const uint32_t r = nextIndex(plain.rng, kTrainingPoints);
        std::swap(plain.set.pairs[2 * k], plain.set.pairs[2 * r]);
        std::swap(plain.set.pairs[2 * k + 1], plain.set.pairs[2 * r + 1]);
    }
    EXPECT_EQ(shuffled.rng.state, plain.rng.state);
    EXPECT_EQ(0, std::memcmp(shuffled.set.pairs, plain.set.pairs, 2 * kTrainingPoints * sizeof(float)));
}

TEST(TrainEpoch, UsesTheFirst49984PairsInOrderAndNotTheLast16) {
    // A not-a-number target poisons every parameter it reaches.
    Fixture visited(sine(), "4");
    visited.set.pairs[2 * 49983 + 1] = std::nanf("");
    trainEpochBatches(visited.net, visited.set, Summation::Separate);
    EXPECT_TRUE(std::isnan(visited.net.params[4]));

    Fixture skipped(sine(), "4");
    for (int k = 49984; k < kTrainingPoints; ++k) skipped.set.pairs[2 * k + 1] = std::nanf("");
    trainEpochBatches(skipped.net, skipped.set, Summation::Separate);
    for (uint32_t p = 0; p < 13; ++p) EXPECT_TRUE(std::isfinite(skipped.net.params[p])) << p;
}

// The (epoch in burst, error) pairs a burst reports, in order.
void recordEpoch(void* context, int epochInBurst, float error) {
    static_cast<std::vector<std::pair<int, float>>*>(context)->emplace_back(epochInBurst, error);
}

TEST(TrainEpoch, IsBatchesThenErrorThenShuffleAndTakes51000Steps) {
    Fixture burst(sine());
    Fixture stepwise(sine());
    const Pcg32 start = burst.rng;

    std::vector<std::pair<int, float>> reported;
    const float error = trainEpochsReference(burst.net, burst.set, burst.table, burst.rng, 1, Summation::Separate, recordEpoch, &reported);
    EXPECT_EQ(burst.rng.state, advanced(start, 51000).state);

    trainEpochBatches(stepwise.net, stepwise.set, Summation::Separate);
    EXPECT_EQ(floatBits(measureError(stepwise.net, stepwise.table, stepwise.rng)), floatBits(error));
    shuffleTrainingSet(stepwise.set, stepwise.rng);

    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, 1);
    EXPECT_EQ(floatBits(reported[0].second), floatBits(error));
    EXPECT_EQ(paramBits(burst.net), paramBits(stepwise.net));
    EXPECT_EQ(burst.rng.state, stepwise.rng.state);
    EXPECT_EQ(0, std::memcmp(burst.set.pairs, stepwise.set.pairs, 2 * kTrainingPoints * sizeof(float)));
}

TEST(TrainEpochs, BurstsOfOneAndTwoEndWhereOneBurstOfThreeEnds) {
    Fixture split(sine());
    std::vector<std::pair<int, float>> splitReports;
    trainEpochsReference(split.net, split.set, split.table, split.rng, 1, Summation::Separate, recordEpoch, &splitReports);
    const float last = trainEpochsReference(split.net, split.set, split.table, split.rng, 2, Summation::Separate, recordEpoch, &splitReports);

    Fixture whole(sine());
    std::vector<std::pair<int, float>> wholeReports;
    trainEpochsReference(whole.net, whole.set, whole.table, whole.rng, 3, Summation::Separate, recordEpoch, &wholeReports);

    EXPECT_EQ(paramBits(whole.net), paramBits(split.net));
    EXPECT_EQ(whole.rng.state, split.rng.state);
    ASSERT_EQ(splitReports.size(), 3u);
    ASSERT_EQ(wholeReports.size(), 3u);
    // Each burst numbers its own epochs from 1; the errors run on unchanged.
    EXPECT_EQ(splitReports[0].first, 1);
    EXPECT_EQ(splitReports[1].first, 1);
    EXPECT_EQ(splitReports[2].first, 2);
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(wholeReports[e].first, e + 1);
        EXPECT_EQ(floatBits(wholeReports[e].second), floatBits(splitReports[e].second)) << e;
    }
    EXPECT_EQ(floatBits(last), floatBits(wholeReports[2].second));
    EXPECT_EQ(trainEpochsReference(whole.net, whole.set, whole.table, whole.rng, 0, Summation::Separate, recordEpoch, &wholeReports), 0.0f);
    EXPECT_EQ(wholeReports.size(), 3u);
}
