#pragma once

#include "nn/network.h"
#include "nn/pcg32.h"
#include "nn/training_common.h"
#include "wave/training_set.h"
#include "wave/wave_table.h"

// The training procedure as a plain per-sample loop: the reference that the
// fast path is tested against, bit for bit, and that the benchmark measures
// it by. The trainer itself never runs it. Every function here takes a
// network of one input and one output, as every size line builds.

// One mini-batch of kBatchSize consecutive pairs (input, target, input, ...),
// then one update of every bias and weight, rounding as `summation` says.
// Fused summation on x86-64 needs a processor with FMA, as the kernels that
// fuse do (kernelSummation in nn/training.h says which those are).
void trainBatch(Network& net, const float* pairs, Summation summation);

// Mean absolute error in percent at kErrorPoints fresh random phases.
float measureError(Network& net, const WaveTable& table, Pcg32& rng);

// Exchanges every pair with one drawn from all kTrainingPoints (not
// Fisher-Yates; seeded runs reproduce only with exactly this procedure).
void shuffleTrainingSet(TrainingSet& set, Pcg32& rng);

// One epoch's mini-batches (no error measurement, no shuffle).
void trainEpochBatches(Network& net, const TrainingSet& set, Summation summation);

// `epochs` epochs, each its mini-batches, the error measurement, a call of
// report (if any) and the shuffle. Returns the last error, or 0 for no epochs.
float trainEpochsReference(Network& net, TrainingSet& set, const WaveTable& table, Pcg32& rng, int epochs,
                           Summation summation, EpochCallback report, void* context);
