#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "nn/forward.h"
#include "support/alloc_counter.h"
#include "nn/network.h"
#include "nn/pcg32.h"
#include "nn/reference_training.h"
#include "nn/kernels/entry_points.h"
#include "nn/training.h"
#include "tools/wavgen.h"
#include "wave/training_set.h"
#include "wave/wave_table.h"

// Test names and failure messages read "avx512", not "1-byte object <02>".
void PrintTo(KernelVariant variant, std::ostream* out) { *out << kernelVariantName(variant); }

namespace {

// Whether the processor itself, asked apart from the trainer's own check,
// has what the variant needs.
bool processorHas(KernelVariant variant) {
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (variant == KernelVariant::Avx2) return avx2;
    if (variant == KernelVariant::Avx512) {
        return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    }
#endif
    return variant == KernelVariant::Portable;
}

// A variant this processor can't run is skipped; but where the environment
// sets NETTRAINER_REQUIRE_KERNELS (the test presets do), a variant the
// processor has and the build lacks fails, so a build that lost its kernels
// can't pass by skipping them.
void skipUnlessAvailable(KernelVariant variant) {
    if (kernelVariantAvailable(variant)) return;
    if (std::getenv("NETTRAINER_REQUIRE_KERNELS") != nullptr && processorHas(variant)) {
        FAIL() << "the processor has " << kernelVariantName(variant) << " but this build can't run it";
    }
    GTEST_SKIP() << "this processor can't run " << kernelVariantName(variant);
}

// A network, its training pairs from the example saw wave and the generator
// after drawing both, all from one seed: two of these start identical. The
// plan is laid out for the given kernel variant; a run the reference loop
// trains takes its rounding (plan.summation) from it.
struct TrainingRun {
    WaveTable table;
    TrainingSet set;
    Network net;
    Pcg32 rng;
    TrainingPlan plan;

    TrainingRun(const char* sizeLine, int64_t seed, KernelVariant variant = KernelVariant::Portable) {
        const std::vector<int16_t> saw = wavgen::exampleShape("saw");
        auto* samples = static_cast<int16_t*>(std::malloc(saw.size() * sizeof(int16_t)));
        std::memcpy(samples, saw.data(), saw.size() * sizeof(int16_t));
        replaceWaveSamples(table, samples, saw.size());
        seedFromClock(rng, seed);
        drawTrainingSet(set, table, rng);
        buildNetwork(net, parseModelSize(sizeLine));
        initializeNetwork(net, rng);
        prepareTraining(plan, net, variant);
    }
    ~TrainingRun() {
        releaseNetwork(net);
        releaseTrainingSet(set);
        releaseWaveTable(table);
    }
    TrainingRun(const TrainingRun&) = delete;
    TrainingRun& operator=(const TrainingRun&) = delete;
};

std::vector<uint32_t> parameterBits(const Network& net) {
    std::vector<uint32_t> bits(parameterCount(net));
    if (!bits.empty()) std::memcpy(bits.data(), net.params, bits.size() * sizeof(float));
    return bits;
}

std::vector<float> copyOf(const float* values, int count) { return std::vector<float>(values, values + count); }

// Index and values of the first parameter that differs, for a readable failure.
std::string firstDifference(const Network& a, const Network& b) {
    const std::vector<uint32_t> x = parameterBits(a);
    const std::vector<uint32_t> y = parameterBits(b);
    if (x.size() != y.size()) return "parameter counts differ";
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] != y[i]) {
            return "parameter " + std::to_string(i) + ": " + std::to_string(a.params[i]) + " vs " +
                   std::to_string(b.params[i]);
        }
    }
    return "none";
}

// One epoch as a burst runs it, piece by piece: the reference loop's or the
// fast path's.
float runEpoch(TrainingRun& s, bool fast) {
    float error = 0.0f;
    if (fast) {
        trainEpochBatchesFast(s.plan, s.set);
        error = measureErrorFast(s.plan, s.table, s.rng);
        shuffleTrainingSetFast(s.plan, s.set, s.rng);
    } else {
        trainEpochBatches(s.net, s.set, s.plan.summation);
        error = measureError(s.net, s.table, s.rng);
        shuffleTrainingSet(s.set, s.rng);
    }
    return error;
}

const char* const kShapes[] = {"4",     "8x8x8",  "8x0x8",  "17x33",          "1x2x3x4x5x6x7x8", "4x32x10x8",
                               "5x0",   "2x0",    "16",     "64x64",          "3x70x2",          "33x1x40",
                               "8x8x8x8x8x8x8x8", "1", "8", "5x7", "8x1x8", "7x3x8x2x6", "9x8",
                               "8x16x8", "3x12x16x5", "4x17x8", "20x11x27"};

// Shapes whose wide layers stream through their neurons instead of going
// layer by layer (one hidden layer; a first layer under a second of up to 8
// neurons; a layer between two of up to 8, 12 together with AVX-512), with
// 1 to 15 neurons past the whole vectors, and their neighbours just past
// each limit, which must not stream; then layers whose neuron-lane
// gradients take rows of 2 to 8 inputs whole.
const char* const kStreamedShapes[] = {
    "21",       "33",       "300",      "100x3x2",   "70x8x5",     "37x1x4",   "40x2x5",   "12x4",
    "9x4",      "8x4",      "17x8x1",   "17x9x1",    "40x0x5",     "3x200x3x2", "2x9x4",   "4x33x1x3",
    "1x50x2x60x3", "2x40x3x2", "5x30x7x2", "8x20x4", "7x12x8x3",   "3x9x3",    "3x8x3",    "4x100x8",
    "5x100x8",  "3x40x0x2", "1x31x1x2", "2x17x2",    "2x40x5x3",   "3x45x8x2", "5x33x7",   "2x17x6",
    "8x100x2",  "6x64x3"};

// Shapes of up to 8 neurons per hidden layer, of middle hidden layers of up
// to 16 between such narrow ones, and of up to 15 per hidden layer, which
// AVX-512 trains in one call per epoch (fused, or samples across the
// lanes), and their neighbours that it must leave alone.
const char* const kSmallShapes[] = {"4",     "8",          "1",        "5x7",     "8x8x8",  "8x1x8",
                                    "1x2x3x4x5x6x7x8",    "8x8x8x8x8x8x8x8",   "9x8",     "8x0x8",
                                    "8x16x8", "4x9x8",     "3x16x16x5", "1x11x1", "2x13x10x16x7",
                                    "8x16x16x16x16x16x16x8", "4x17x8", "9x16x8",  "8x16x9",  "4x16x0x8",
                                    "9",      "15",        "15x15x15", "12x1x15", "1x15x2x14x3x13x4x9",
                                    "10x10x10x10x10x10x10x10", "16x15",  "15x16"};

class FastKernel : public testing::TestWithParam<KernelVariant> {
protected:
    void SetUp() override { skipUnlessAvailable(GetParam()); }
};

TEST_P(FastKernel, OneMiniBatchGivesTheReferenceParametersBitForBit) {
    for (const char* shape : kShapes) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 7, GetParam());
        TrainingRun fast(shape, 7, GetParam());
        ASSERT_TRUE(fast.plan.ready);
        trainBatch(reference.net, reference.set.pairs, reference.plan.summation);
        trainBatchFast(fast.plan, fast.set.pairs);
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
    }
}

TEST_P(FastKernel, StreamedWideLayersMatchTheReferenceOverSeveralMiniBatches) {
    for (const char* shape : kStreamedShapes) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 17, GetParam());
        TrainingRun fast(shape, 17, GetParam());
        ASSERT_TRUE(fast.plan.ready);
        for (int b = 0; b < 6; ++b) {
            const int first = b * 389 * kBatchSize % (kTrainingPoints - kBatchSize);
            trainBatch(reference.net, reference.set.pairs + 2 * first, reference.plan.summation);
            trainBatchFast(fast.plan, fast.set.pairs + 2 * first);
        }
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
    }
}

TEST_P(FastKernel, MiniBatchesLaterInTheSetMatchTheReference) {
    for (const char* shape : {"8x8x8", "17x33", "4x32x10x8"}) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 11, GetParam());
        TrainingRun fast(shape, 11, GetParam());
        for (int b = 0; b < 20; ++b) {
            const int first = b * 97 * kBatchSize % (kTrainingPoints - kBatchSize);
            trainBatch(reference.net, reference.set.pairs + 2 * first, reference.plan.summation);
            trainBatchFast(fast.plan, fast.set.pairs + 2 * first);
        }
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
    }
}

TEST_P(FastKernel, SmallNetworksMatchTheReferenceOverManyMiniBatches) {
    for (const char* shape : kSmallShapes) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 13, GetParam());
        TrainingRun fast(shape, 13, GetParam());
        for (int b = 0; b < 40; ++b) {
            const int first = b * 61 * kBatchSize % (kTrainingPoints - kBatchSize);
            trainBatch(reference.net, reference.set.pairs + 2 * first, reference.plan.summation);
            trainBatchFast(fast.plan, fast.set.pairs + 2 * first);
        }
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
    }
}

TEST_P(FastKernel, SmallNetworksMatchTheReferenceOverWholeEpochs) {
    for (const char* shape : kSmallShapes) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 4321, GetParam());
        TrainingRun fast(shape, 4321, GetParam());
        for (int epoch = 0; epoch < 3; ++epoch) {
            const float referenceError = runEpoch(reference, false);
            const float fastError = runEpoch(fast, true);
            EXPECT_EQ(fastError, referenceError) << "epoch " << epoch;
        }
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
    }
}

TEST_P(FastKernel, EpochsGiveTheReferenceErrorsParametersOrderAndGeneratorState) {
    for (const char* shape : {"4", "8x8x8", "8x0x8", "17x33", "1x2x3x4x5x6x7x8", "4x32x10x8"}) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 1234, GetParam());
        TrainingRun fast(shape, 1234, GetParam());
        for (int epoch = 0; epoch < 3; ++epoch) {
            const float referenceError = runEpoch(reference, false);
            const float fastError = runEpoch(fast, true);
            EXPECT_EQ(fastError, referenceError) << "epoch " << epoch;
        }
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
        EXPECT_EQ(fast.rng.state, reference.rng.state);
        EXPECT_EQ(copyOf(fast.set.pairs, 2 * kTrainingPoints), copyOf(reference.set.pairs, 2 * kTrainingPoints));
    }
}

// Wide, deep, odd and lopsided shapes that take the layered path, one whole
// epoch each (mini-batches, error and shuffle). Layers of 50, 52 and 60
// neurons leave more than three vectors and less than four after the whole
// blocks of four vectors (with AVX-512; 60 with AVX2 too): the last partial
// vectors of such layers were once left out of the update.
TEST_P(FastKernel, LargerAndLopsidedShapesMatchTheReferenceOverAWholeEpoch) {
    for (const char* shape : {"32x32x32", "64x64x64", "9x9x9", "7x13x5", "3x200x3", "100x3", "52", "16x52", "50x8",
                              "8x60x4", "1000"}) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 2468, GetParam());
        TrainingRun fast(shape, 2468, GetParam());
        EXPECT_EQ(runEpoch(fast, true), runEpoch(reference, false));
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
        EXPECT_EQ(fast.rng.state, reference.rng.state);
        EXPECT_EQ(copyOf(fast.set.pairs, 2 * kTrainingPoints), copyOf(reference.set.pairs, 2 * kTrainingPoints));
    }
}

// The errors a burst reports, in order.
void recordError(void* context, int /*epochInBurst*/, float error) {
    static_cast<std::vector<float>*>(context)->push_back(error);
}

TEST_P(FastKernel, BurstsGiveTheReferenceErrorsParametersOrderAndGeneratorState) {
    for (const char* shape : {"4", "8x8x8", "8x16x8", "4x32x10x8", "17x33", "8x0x8"}) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 777, GetParam());
        TrainingRun fast(shape, 777, GetParam());
        std::vector<float> referenceErrors;
        for (int epoch = 0; epoch < 5; ++epoch) referenceErrors.push_back(runEpoch(reference, false));
        std::vector<float> fastErrors;
        const float last3 = trainBurst(fast.plan, fast.set, fast.table, fast.rng, 3, recordError, &fastErrors);
        const float last2 = trainBurst(fast.plan, fast.set, fast.table, fast.rng, 2, recordError, &fastErrors);
        EXPECT_EQ(fastErrors, referenceErrors);
        EXPECT_EQ(last3, referenceErrors[2]);
        EXPECT_EQ(last2, referenceErrors[4]);
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
        EXPECT_EQ(fast.rng.state, reference.rng.state);
        EXPECT_EQ(copyOf(fast.set.pairs, 2 * kTrainingPoints), copyOf(reference.set.pairs, 2 * kTrainingPoints));
    }
}

TEST_P(FastKernel, ABurstOfNoEpochsChangesNothing) {
    TrainingRun reference("8x8x8", 5, GetParam());
    TrainingRun fast("8x8x8", 5, GetParam());
    EXPECT_EQ(trainBurst(fast.plan, fast.set, fast.table, fast.rng, 0, nullptr, nullptr), 0.0f);
    EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net));
    EXPECT_EQ(fast.rng.state, reference.rng.state);
    EXPECT_EQ(copyOf(fast.set.pairs, 2 * kTrainingPoints), copyOf(reference.set.pairs, 2 * kTrainingPoints));
}

// Scales every parameter of both runs, then trains the first mini-batches of
// the set with the reference loop and with the variant.
void scaleAndTrainBoth(TrainingRun& reference, TrainingRun& fast, float factor, int batches) {
    for (uint32_t i = 0; i < parameterCount(reference.net); ++i) {
        reference.net.params[i] *= factor;
        fast.net.params[i] *= factor;
    }
    for (int b = 0; b < batches; ++b) {
        const int first = b * kBatchSize;
        trainBatch(reference.net, reference.set.pairs + 2 * first, reference.plan.summation);
        trainBatchFast(fast.plan, fast.set.pairs + 2 * first);
    }
}

TEST_P(FastKernel, SaturatedSigmoidAndDeadReluNeuronsMatchTheReference) {
    // Weights blown up 300-fold drive the output sigmoid far beyond both ends
    // (exactly 0 and 1) and most ReLU neurons below 0 for whole mini-batches.
    // Layers narrower than a vector check that infinities and NaNs stay out
    // of the unused lanes.
    for (const char* shape : {"8x8x8", "5x3", "3x7x2x8", "21", "3x50x3", "60x2x3", "9x9x9", "15x2x11"}) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 99, GetParam());
        TrainingRun fast(shape, 99, GetParam());
        scaleAndTrainBoth(reference, fast, 300.0f, 10);
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
    }
}

TEST_P(FastKernel, OverflowingNetworksGiveTheReferenceInfinitiesAndNaNs) {
    // Weights near the top of the float range overflow the sums to
    // infinities, and dead ReLU neurons then multiply them by 0: NaNs. The
    // fast kernels must produce each of those values where the reference does
    // (a NaN's sign and payload depend on operand order and mean nothing).
    for (const char* shape : {"17x33", "4x32x10x8", "8x8x8", "9x9x9"}) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 31, GetParam());
        TrainingRun fast(shape, 31, GetParam());
        scaleAndTrainBoth(reference, fast, 1e36f, 3);
        const auto canonical = [](std::vector<uint32_t> bits) {
            for (uint32_t& b : bits) {
                if ((b & 0x7f800000u) == 0x7f800000u && (b & 0x007fffffu) != 0) b = 0x7fc00000u;
            }
            return bits;
        };
        const std::vector<uint32_t> fastBits = canonical(parameterBits(fast.net));
        EXPECT_EQ(fastBits, canonical(parameterBits(reference.net)));
        EXPECT_NE(std::count(fastBits.begin(), fastBits.end(), 0x7fc00000u), 0);  // the case is reached
    }
}

TEST_P(FastKernel, AllZeroNetworkMovesOnlyTheOutputBias) {
    TrainingRun fast("8x8x8", 5, GetParam());
    std::memset(fast.net.params, 0, parameterCount(fast.net) * sizeof(float));
    trainBatchFast(fast.plan, fast.set.pairs);
    float deltaSum = 0.0f;
    for (int s = 0; s < kBatchSize; ++s) deltaSum += 0.25f * (0.5f - fast.set.pairs[2 * s + 1]);
    const uint32_t outputBias = fast.net.layers[4].biasOffset;
    for (uint32_t i = 0; i < parameterCount(fast.net); ++i) {
        if (i == outputBias) {
            EXPECT_EQ(fast.net.params[i], -(deltaSum * 0.09375f));
        } else {
            EXPECT_EQ(fast.net.params[i], 0.0f) << "parameter " << i;
        }
    }
}

TEST_P(FastKernel, RebuiltNetworkOfAnotherSizeStillMatchesTheReference) {
    TrainingRun reference("64x64", 3, GetParam());
    TrainingRun fast("64x64", 3, GetParam());
    for (const char* shape : {"4", "40x3x17", "8x8x8"}) {
        SCOPED_TRACE(shape);
        for (TrainingRun* s : {&reference, &fast}) {
            buildNetwork(s->net, parseModelSize(shape));
            initializeNetwork(s->net, s->rng);
        }
        ASSERT_TRUE(prepareTraining(fast.plan, fast.net, GetParam()));
        trainBatch(reference.net, reference.set.pairs, reference.plan.summation);
        trainBatchFast(fast.plan, fast.set.pairs);
        EXPECT_EQ(parameterBits(fast.net), parameterBits(reference.net)) << firstDifference(fast.net, reference.net);
    }
}

TEST_P(FastKernel, ErrorMeasurementEqualsTheReferenceAndDrawsTheSame) {
    for (const char* shape : {"4", "8x8x8", "8x0x8", "17x33"}) {
        SCOPED_TRACE(shape);
        TrainingRun reference(shape, 77, GetParam());
        TrainingRun fast(shape, 77, GetParam());
        EXPECT_EQ(measureErrorFast(fast.plan, fast.table, fast.rng),
                  measureError(reference.net, reference.table, reference.rng));
        EXPECT_EQ(fast.rng.state, reference.rng.state);
    }
}

TEST_P(FastKernel, VectorSigmoidEqualsTheReferenceOnSampledAndSpecialFloats) {
    std::vector<float> z = {0.0f, -0.0f, 1.0f, -1.0f, 16.6355f, 88.7f, -88.7f, 88.73f, -88.73f, 87.0f, -87.0f,
                            87.00001f, -87.00001f, 103.97f, -103.97f, 1e-30f, -1e-30f, 1e30f, -1e30f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min()};
    for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) {
        const uint32_t pattern = static_cast<uint32_t>(bits);
        float value;
        std::memcpy(&value, &pattern, sizeof value);
        z.push_back(value);
    }
    std::vector<float> out(z.size());
    sigmoidWithKernel(GetParam(), z.data(), out.data(), z.size());
    uint64_t mismatches = 0;
    for (size_t i = 0; i < z.size(); ++i) {
        const float expected = sigmoid(z[i]);
        if (std::memcmp(&expected, &out[i], sizeof expected) != 0 && ++mismatches <= 5) {
            ADD_FAILURE() << "sigmoid(" << z[i] << "): " << out[i] << " instead of " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_P(FastKernel, AnEpochAllocatesNothing) {
    for (const char* shape : {"4x32x10x8", "8x8x8"}) {
        SCOPED_TRACE(shape);
        TrainingRun fast(shape, 8, GetParam());
        startCountingAllocations();
        trainEpochBatchesFast(fast.plan, fast.set);
        trainBurst(fast.plan, fast.set, fast.table, fast.rng, 2, nullptr, nullptr);
        EXPECT_EQ(stopCountingAllocations(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, FastKernel,
                         testing::Values(KernelVariant::Portable, KernelVariant::Avx2, KernelVariant::Avx512),
                         [](const testing::TestParamInfo<KernelVariant>& info) {
                             return std::string(kernelVariantName(info.param));
                         });

// Which path trains which shape, as the trainer chooses it once per model.
TEST(FastKernelChoice, EachShapeTakesThePathTheTableGivesIt) {
    skipUnlessAvailable(KernelVariant::Avx512);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) return;
    const struct {
        const char* shape;
        TrainingPath path;
    } expected[] = {
        {"8x8x8", TrainingPath::FusedNarrow},       {"1", TrainingPath::FusedNarrow},
        {"8x8x8x8x8x8x8x8", TrainingPath::FusedNarrow}, {"8x16x8", TrainingPath::FusedMiddle},
        {"3x12x16x5", TrainingPath::FusedMiddle},   {"9x8", TrainingPath::SampleLanes},
        {"9x9x9", TrainingPath::SampleLanes},       {"8x15x8", TrainingPath::SampleLanes},
        {"15x1x15x15x15x15x15x15", TrainingPath::SampleLanes}, {"16", TrainingPath::Layered},
        {"4x17x8", TrainingPath::Layered},          {"16x16x16", TrainingPath::Layered},
        {"8x16", TrainingPath::Layered},            {"8x0x8", TrainingPath::Layered},
        {"64x64x64", TrainingPath::Layered},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.shape);
        TrainingRun run(e.shape, 1, KernelVariant::Avx512);
        EXPECT_STREQ(trainingPathName(run.plan.path), trainingPathName(e.path));
    }
    TrainingRun portable("8x8x8", 1, KernelVariant::Portable);
    EXPECT_EQ(portable.plan.path, TrainingPath::Layered);
}

#if defined(__x86_64__) || defined(_M_X64)
// The shuffle's positions come from eight generators advanced together and a
// remainder taken in double precision; small divisors put many draws right on
// a multiple, where a quotient off by one would show.
TEST(FastShuffle, VectorDrawsEqualTheGeneratorsRemainders) {
    skipUnlessAvailable(KernelVariant::Avx512);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) return;
    for (const uint32_t n : {1u, 2u, 3u, 7u, 1000u, 50000u, 65536u, 2147483648u, 4294967291u, 4294967295u}) {
        SCOPED_TRACE(n);
        Pcg32 scalar{0x853c49e6748fea9bULL + n};
        uint64_t state = scalar.state;
        std::vector<uint32_t> drawn(4096);
        pcgIndicesAvx512(&state, kPcgMultiplier, kPcgIncrement, n, drawn.data(), 4096);
        std::vector<uint32_t> expected(drawn.size());
        for (uint32_t& e : expected) e = nextIndex(scalar, n);
        EXPECT_EQ(drawn, expected);
        EXPECT_EQ(state, scalar.state);
    }
}

// The exchanges draw each block's positions while making the block before's:
// every exchange must still use its own draw, and the ones past the last
// whole block are left to the caller.
TEST(FastShuffle, ExchangesAlongsideTheDrawsEqualTheSerialShuffle) {
    skipUnlessAvailable(KernelVariant::Avx512);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) return;
    for (const uint32_t n : {1u, 8u, 9u, 16u, 61u, 1000u}) {
        SCOPED_TRACE(n);
        std::vector<float> pairs(2 * n);
        for (uint32_t i = 0; i < 2 * n; ++i) pairs[i] = static_cast<float>(i);
        std::vector<float> expected = pairs;
        Pcg32 scalar{0x9e3779b97f4a7c15ULL + n};
        uint64_t state = scalar.state;
        const uint32_t made = shufflePairsAvx512(pairs.data(), &state, kPcgMultiplier, kPcgIncrement, n);
        EXPECT_EQ(made, n / 8 * 8);
        for (uint32_t k = 0; k < made; ++k) {
            const uint32_t r = nextIndex(scalar, n);
            std::swap(expected[2 * k], expected[2 * r]);
            std::swap(expected[2 * k + 1], expected[2 * r + 1]);
        }
        EXPECT_EQ(pairs, expected);
        EXPECT_EQ(state, scalar.state);
    }
}
#endif

TEST(FastKernelChoice, PortableIsAlwaysAvailableAndTheBestIsAvailable) {
    EXPECT_TRUE(kernelVariantAvailable(KernelVariant::Portable));
    EXPECT_TRUE(kernelVariantAvailable(bestKernelVariant()));
}

TEST(FastKernelChoice, ScratchGrowsWithTheNetworkAndNeverShrinks) {
    Network net;
    TrainingPlan plan;
    buildNetwork(net, parseModelSize("64x64"));
    ASSERT_TRUE(prepareTraining(plan, net));
    const uint64_t large = plan.scratch.capacity;
    buildNetwork(net, parseModelSize("4"));
    ASSERT_TRUE(prepareTraining(plan, net));
    EXPECT_EQ(plan.scratch.capacity, large);
    releaseNetwork(net);
}

TEST(FastKernelChoice, ANetworkWithoutParametersIsNotReady) {
    Network net;
    TrainingPlan plan;
    EXPECT_FALSE(prepareTraining(plan, net));
    EXPECT_FALSE(plan.ready);
}

}  // namespace
