/*
 * Fills the set with random phases and the table's amplitude at each, writing the generator back
 * only once every pair is drawn.
 */
#include "wave/training_set.h"

#include <cstdlib>

void releaseTrainingSet(TrainingSet& set) {
    std::free(set.pairs);
    // Nulled so a later draw's release never frees twice.
    set.pairs = nullptr;
}

bool drawTrainingSet(TrainingSet& set, const WaveTable& table, Pcg32& rng) {
    releaseTrainingSet(set);
    set.pairs = static_cast<float*>(std::malloc(2 * kTrainingPoints * sizeof(float)));
    if (set.pairs == nullptr) return false;
    const float n = static_cast<float>(table.sampleCount);
    Pcg32 local = rng;
    for (int i = 0; i < kTrainingPoints; ++i) {
        const float phase = nextUnit(local);
        set.pairs[2 * i] = phase;
        // Scales the phase to a sample position: phase 0.5 of 1000 samples reads position 500.
        set.pairs[2 * i + 1] = sampleWaveTable(table, phase * n);
    }
    rng = local;
    return true;
}
