/*
 * Trains the default network on real single-cycle waveforms found in a folder fixed at build time.
 * For each file present, `trainOn` runs the full pipeline from one fixed seed and records the
 * error before and after a burst of epochs. The test skips, rather than fails, when the folder or
 * all the files are absent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "nn/network.h"
#include "nn/reference_training.h"
#include "nn/training.h"
#include "wave/training_set.h"
#include "wave/wav_reader.h"

// Real single-cycle waveforms from sample packs, when they are beside the
// checkout: the default network must actually learn them, not just run.
namespace {

struct Outcome {
    float initialError = 0.0f;
    float finalError = 0.0f;
};

// Calls must keep this order: the training set, the initialization and the initial error
// measurement all draw from the same generator, so reordering them changes every later value. A
// file that fails to load records a failure and returns zero errors.
Outcome trainOn(const std::string& path, int epochs) {
    WaveTable table;
    Outcome outcome;
    if (loadWaveTable(path.c_str(), table) != WavStatus::Ok) {
        ADD_FAILURE() << "could not load " << path;
        return outcome;
    }
    Pcg32 rng;
    seedFromClock(rng, 20261207);
    TrainingSet set;
    Network net;
    EXPECT_TRUE(drawTrainingSet(set, table, rng));
    EXPECT_TRUE(buildNetwork(net, defaultModelShape()));
    initializeNetwork(net, rng);

    outcome.initialError = measureError(net, table, rng);
    TrainingPlan plan;
    EXPECT_TRUE(prepareTraining(plan, net));
    outcome.finalError = trainBurst(plan, set, table, rng, epochs, nullptr, nullptr);

    releaseNetwork(net);
    releaseTrainingSet(set);
    releaseWaveTable(table);
    return outcome;
}

}  // namespace

TEST(RealWaveforms, TheDefaultNetworkLearnsThemWellBelowItsStartingError) {
    const std::filesystem::path folder = NETTRAINER_SHARED_WAVEFORMS;
    // A missing folder skips the test rather than failing it.
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no real waveforms at " << folder;

    int trained = 0;
    for (const char* name : {"AKWF_sin_0001.wav", "AKWF_saw_0001.wav", "AKWF_cello_0001.wav",
                             "AKWF_stereo_0001.wav"}) {
        const std::filesystem::path path = folder / name;
        // Absent files are passed over; only files that are present count toward `trained`.
        if (!std::filesystem::exists(path)) continue;
        ++trained;
        const Outcome outcome = trainOn(path.string(), 300);
        SCOPED_TRACE(name);
        // Training must at least halve the starting error and end below 10, as a percentage.
        EXPECT_LT(outcome.finalError, outcome.initialError * 0.5f)
            << "from " << outcome.initialError << "% to " << outcome.finalError << "%";
        EXPECT_LT(outcome.finalError, 10.0f);
    }
    if (trained == 0) GTEST_SKIP() << "none of the waveforms this test trains on is in " << folder;
}
