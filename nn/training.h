#pragma once

#include <cstdint>

#include "nn/inline_vector.h"
#include "nn/network.h"
#include "nn/pcg32.h"
#include "nn/kernels/entry_points.h"
#include "nn/training_common.h"
#include "wave/training_set.h"
#include "wave/wave_table.h"

// Training as the trainer runs it: bursts of epochs, each the mini-batches of
// the whole set, the error measurement and the shuffle. The mini-batch
// kernels lay the 32 samples of a mini-batch across the vector lanes and keep
// the plain reference loop's order of summation for every single sum, and
// its rounding (see Summation), so they produce the very same parameters,
// errors and generator state as the reference, bit for bit, only sooner.

enum class KernelVariant : uint8_t { Portable, Avx2, Avx512 };

// "portable", "avx2" or "avx512".
const char* kernelVariantName(KernelVariant variant);

// Whether this build holds the variant and this processor can run it.
bool kernelVariantAvailable(KernelVariant variant);

// The widest variant available, decided once.
KernelVariant bestKernelVariant();

// How the variant's training steps round: the AVX2 and AVX-512 kernels fuse
// each multiply-add (every processor they run on has FMA), the portable one
// rounds the product and the sum apart. Models trained on two machines are
// the same bytes when their variants round alike.
Summation kernelSummation(KernelVariant variant);

// Whether this processor can run the reference loop with the given rounding:
// fused needs FMA on x86-64 (it is one instruction there), nothing elsewhere.
bool summationAvailable(Summation summation);

// Which code trains an epoch's mini-batches. chooseTrainingPath holds the
// one table of which path takes which shape.
enum class TrainingPath : uint8_t {
    Layered,       // any shape: one mini-batch at a time, layer by layer
    FusedNarrow,   // AVX-512, hidden layers of 1 to 8: an epoch in one call
    FusedMiddle,   // AVX-512, outer hidden layers of up to 8, middle ones up to 16
    SampleLanes,   // AVX-512, hidden layers of up to 15, samples across the lanes
};

// "layered", "fused-narrow", "fused-middle" or "sample-lanes".
const char* trainingPathName(TrainingPath path);

// Everything a model's training needs besides the network and the set: the
// kernel variant and path chosen for it, and the working buffers of a
// mini-batch, laid out over the network's layer table and parameter array.
// Laid out once per model (again after every buildNetwork); the scratch
// only grows, so a burst allocates nothing.
struct TrainingPlan {
    KernelVariant variant = KernelVariant::Portable;
    Summation summation = Summation::Separate;  // kernelSummation(variant)
    TrainingPath path = TrainingPath::Layered;
    LayeredBatchFunction layeredBatch = nullptr;
    ForwardBatchFunction forwardBatch = nullptr;
    FastPlan fast;                // views into scratch and the network's parameters
    InlineVector<float> scratch;  // (what the layer table needs) a mini-batch's values
    bool ready = false;
};

// Lays the plan out for the network as built, with the given variant (or the
// portable one, if this processor can't run it). False, and the plan not
// ready, for a network the burst can't train: no parameter array, or not one
// input and one output.
bool prepareTraining(TrainingPlan& plan, Network& net, KernelVariant variant = bestKernelVariant());

// The one way to train: `epochs` epochs of the network the plan was laid out
// for, each its mini-batches, the error measurement, a call of report (if
// any) and the shuffle. Returns the last error, or 0 for no epochs (or a plan
// that isn't ready, which trains nothing).
float trainBurst(TrainingPlan& plan, TrainingSet& set, const WaveTable& table, Pcg32& rng, int epochs,
                 EpochCallback report, void* context);

// The pieces of a burst on their own, each equal to its reference
// counterpart, for the tests that hold them to it.
void trainBatchFast(const TrainingPlan& plan, const float* pairs);
void trainEpochBatchesFast(const TrainingPlan& plan, const TrainingSet& set);
float measureErrorFast(const TrainingPlan& plan, const WaveTable& table, Pcg32& rng);
void shuffleTrainingSetFast(const TrainingPlan& plan, TrainingSet& set, Pcg32& rng);

// The sigmoid as the variant's kernels compute it, over an array; for
// checking it against the reference sigmoid.
void sigmoidWithKernel(KernelVariant variant, const float* z, float* out, uint64_t count);
