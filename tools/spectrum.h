#pragma once

// Harmonic levels of one cycle, for comparing a model with its waveform by
// ear's measure: a small mean error can still hide upper harmonics many dB off.

#include <vector>

#include "nn/network.h"
#include "wave/wave_table.h"

namespace spectrum {

constexpr int kHarmonics = 32;
// Levels below this are shown as this (silence has no level in dB).
constexpr double kFloorDb = -120.0;

// The waveform at phases i / points, read as the training reads it.
std::vector<float> goalCycle(const WaveTable& table, int points);
// The model's output at phases i / points; an output that is not a number counts as the middle (0.5).
std::vector<float> modelCycle(Network& net, int points);

// Levels of harmonics 1 .. count of one cycle of amplitudes, in dB relative to
// a full-scale sine (amplitude 0.5 around the middle), floored at kFloorDb.
std::vector<double> harmonicLevelsDb(const std::vector<float>& cycle, int count = kHarmonics);

// The grid the spectra are taken on: compare's fixed phases.
constexpr int kSpectrumPoints = 4096;

}  // namespace spectrum
