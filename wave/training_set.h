#pragma once

#include "nn/pcg32.h"
#include "wave/wave_table.h"

constexpr int kTrainingPoints = 50000;

// The fixed examples the network learns from, pair i being
// (pairs[2i], pairs[2i + 1]) = (phase in [0, 1], amplitude in [0, 1)). Side
// by side because every reader wants both together: the mini-batches read
// them in runs of 32, and the shuffle's random exchanges then touch one
// 8-byte pair instead of two floats far apart.
struct TrainingSet {
    float* pairs = nullptr;  // (kTrainingPoints, 2)
};

// Frees the previous pairs, allocates new ones and draws every pair from the
// table with exactly kTrainingPoints generator steps. Returns false (pairs
// absent) when memory can't be had. The table must hold at least one sample
// (the reader never installs an empty one).
bool drawTrainingSet(TrainingSet& set, const WaveTable& table, Pcg32& rng);
void releaseTrainingSet(TrainingSet& set);
