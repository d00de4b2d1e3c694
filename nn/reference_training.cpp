/*
 * Runs the reference training loop: every epoch trains its mini-batches with trainBatch, measures
 * the error, reports and shuffles. The caller's generator is advanced by the measurement and then
 * by the shuffle, in that order, in each epoch.
 */
#include "nn/reference_training.h"

#include <cmath>

#include "nn/forward.h"
#include "nn/reference_batch.h"

void trainBatch(Network& net, const float* pairs, Summation summation) {
    // Fused summation uses the instantiation compiled in reference_training_fused.cpp; separate
    // summation is instantiated here.
    if (summation == Summation::Fused) {
        reference::trainBatchFused(net, pairs);
    } else {
        reference::trainBatchWith<Summation::Separate>(net, pairs);
    }
}

float measureError(Network& net, const WaveTable& table, Pcg32& rng) {
    Pcg32 local = rng;
    const float n = static_cast<float>(table.sampleCount);
    float sum = 0.0f;
    for (int p = 0; p < kErrorPoints; ++p) {
        // Each phase is a fresh draw, and its target samples the table at phase times the sample
        // count.
        const float phase = nextUnit(local);
        const float target = sampleWaveTable(table, phase * n);
        float output = 0.0f;
        evaluateNetwork(net, &phase, &output);
        sum += std::fabs(output - target);
    }
    rng = local;
    return sum * kErrorScale;
}

void shuffleTrainingSet(TrainingSet& set, Pcg32& rng) {
    Pcg32 local = rng;
    float* pairs = set.pairs;
    for (uint32_t k = 0; k < static_cast<uint32_t>(kTrainingPoints); ++k) {
        const uint32_t r = nextIndex(local, kTrainingPoints);
        for (int half = 0; half < 2; ++half) {
            const float value = pairs[2 * k + half];
            // Both halves are exchanged, so an input stays with its target.
            pairs[2 * k + half] = pairs[2 * r + half];
            pairs[2 * r + half] = value;
        }
    }
    rng = local;
}

void trainEpochBatches(Network& net, const TrainingSet& set, Summation summation) {
    // Pairs past the last whole mini-batch go untrained this epoch.
    const uint32_t batches = kTrainingPoints / kBatchSize;
    for (uint32_t b = 0; b < batches; ++b) {
        trainBatch(net, set.pairs + static_cast<uint64_t>(b) * 2 * kBatchSize, summation);
    }
}

float trainEpochsReference(Network& net, TrainingSet& set, const WaveTable& table, Pcg32& rng, int epochs,
                           Summation summation, EpochCallback report, void* context) {
    float lastError = 0.0f;
    for (int e = 0; e < epochs; ++e) {
        trainEpochBatches(net, set, summation);
        lastError = measureError(net, table, rng);
        if (report != nullptr) report(context, e + 1, lastError);
        shuffleTrainingSet(set, rng);
    }
    return lastError;
}
