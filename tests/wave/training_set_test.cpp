/*
 * Checks that drawTrainingSet fills set.pairs with kTrainingPoints interleaved input and target
 * floats, taken from a Pcg32 and a WaveTable. Each test starts from a seven-sample waveform and a
 * generator seeded from a fixed clock value, so every run draws the same values. Tests may swap
 * the waveform or reseed before drawing, and TearDown releases both the set and the table.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "wave/training_set.h"

namespace {

struct TrainingSetDraw : ::testing::Test {
    WaveTable table;
    TrainingSet set;
    Pcg32 rng;

    void SetUp() override {
        useSamples(std::vector<int16_t>{-32768, -20000, 0, 1000, 32767, 5, -5});
        seedFromClock(rng, 1700000000);
    }
    void TearDown() override {
        releaseTrainingSet(set);
        releaseWaveTable(table);
    }
    void useSamples(const std::vector<int16_t>& samples) {
        auto* copy = static_cast<int16_t*>(std::malloc(samples.size() * sizeof(int16_t)));
        std::memcpy(copy, samples.data(), samples.size() * sizeof(int16_t));
        replaceWaveSamples(table, copy, samples.size());
    }
};

// One nextU32 per pair: a copy advanced kTrainingPoints times must reach the same state, so any
// extra or missing draw shows.
TEST_F(TrainingSetDraw, AdvancesTheGeneratorExactlyOncePerPair) {
    Pcg32 expected = rng;
    for (int i = 0; i < kTrainingPoints; ++i) nextU32(expected);
    ASSERT_TRUE(drawTrainingSet(set, table, rng));
    EXPECT_EQ(rng.state, expected.state);
}

TEST_F(TrainingSetDraw, InputsAreTheGeneratorsUnitValuesInOrder) {
    Pcg32 replay = rng;
    ASSERT_TRUE(drawTrainingSet(set, table, rng));
    int mismatches = 0;
    for (int i = 0; i < kTrainingPoints; ++i) {
        const float expected = nextUnit(replay);
        // Only the first three mismatches are reported one by one, and the count catches the rest.
        if (set.pairs[2 * i] != expected && mismatches++ < 3) ADD_FAILURE() << "input " << i;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(TrainingSetDraw, TargetsAreTheWaveformAtEachPhase) {
    ASSERT_TRUE(drawTrainingSet(set, table, rng));
    const float n = static_cast<float>(table.sampleCount);
    int mismatches = 0;
    for (int i = 0; i < kTrainingPoints; ++i) {
        const float input = set.pairs[2 * i];
        const float target = set.pairs[2 * i + 1];
        // With the fixture's 7 samples n is 7, so an input of 0.5 must give whatever
        // sampleWaveTable returns at phase 3.5. Targets must lie in [0, 1) and inputs in [0, 1].
        const bool ok = target == sampleWaveTable(table, input * n) && target >= 0.0f && target < 1.0f &&
                        input >= 0.0f && input <= 1.0f;
        if (!ok && mismatches++ < 3) ADD_FAILURE() << "pair " << i;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(TrainingSetDraw, PhaseZeroReadsSampleZero) {
    // Clock 0 makes 0 the generator's first output.
    seedFromClock(rng, 0);
    ASSERT_TRUE(drawTrainingSet(set, table, rng));
    EXPECT_EQ(set.pairs[0], 0.0f);
    EXPECT_EQ(set.pairs[1], 0.0f);  // sample -32768
}

TEST_F(TrainingSetDraw, AOneSampleWaveformGivesOneTarget) {
    // 16384 maps to (16384 + 32768) / 65536 = 0.75, and with a single sample every phase reads
    // that sample.
    useSamples({16384});
    ASSERT_TRUE(drawTrainingSet(set, table, rng));
    int others = 0;
    for (int i = 0; i < kTrainingPoints; ++i) others += set.pairs[2 * i + 1] != 0.75f;
    EXPECT_EQ(others, 0);
}

TEST_F(TrainingSetDraw, SameStateAndWaveformGiveTheSamePairs) {
    // Copying the generator before the draw lets the same state be replayed against the same
    // waveform.
    Pcg32 again = rng;
    ASSERT_TRUE(drawTrainingSet(set, table, rng));
    const std::vector<float> pairs(set.pairs, set.pairs + 2 * kTrainingPoints);
    // A second draw replaces the pairs and continues the sequence.
    ASSERT_TRUE(drawTrainingSet(set, table, rng));
    EXPECT_NE(std::vector<float>(set.pairs, set.pairs + 2 * kTrainingPoints), pairs);
    ASSERT_TRUE(drawTrainingSet(set, table, again));
    EXPECT_EQ(std::vector<float>(set.pairs, set.pairs + 2 * kTrainingPoints), pairs);
}

}  // namespace
