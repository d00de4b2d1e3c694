#include "nn/training.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "nn/kernels/entry_points.h"

#if defined(NETTRAINER_X86_KERNELS) && defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

static_assert(kFastMaxLayers == kMaxLayers, "the plan holds every layer a network can have");
static_assert(kFastBatch == kBatchSize, "the kernels are unrolled for this batch size");

namespace {

uint64_t roundUp(uint64_t n, uint64_t multiple) { return (n + multiple - 1) / multiple * multiple; }

uint32_t transposedStride(uint32_t size) {
    return static_cast<uint32_t>(roundUp(static_cast<uint64_t>(size) + 1, kFastRowAlign));
}

// Carves the scratch into the plan's buffers (each block a multiple of 16
// floats, the first aligned to 64 bytes). Without `scratch` it only counts.
uint64_t layOutScratch(const Network& net, float* scratch, FastPlan* plan) {
    const uint64_t layerCount = net.layers.size;
    uint64_t used = 0;
    const auto take = [&](uint64_t floats) {
        float* p = scratch != nullptr ? scratch + used : nullptr;
        used += roundUp(floats, kFastRowAlign);
        return p;
    };
    uint32_t largest = 0;
    for (uint64_t l = 0; l < layerCount; ++l) {
        const uint32_t size = layerSize(net, l);
        if (size > largest) largest = size;
        float* values = take(roundUp(size, kFastRowAlign) * kFastBatch);
        float* transposed = l + 1 < layerCount ? take(static_cast<uint64_t>(kFastBatch) * transposedStride(size)) : nullptr;
        if (plan == nullptr) continue;
        FastLayer& layer = plan->layers[l];
        const LayerInfo& info = net.layers[l];
        layer.size = size;
        layer.fanIn = l > 0 ? layerSize(net, l - 1) : 0;
        layer.transposedStride = transposedStride(size);
        layer.sigmoid = info.activation == Sigmoid;
        layer.step = learningRate(info.activation) * kBatchScale;
        layer.biases = net.params + info.biasOffset;
        layer.weights = net.params + info.weightOffset;
        layer.values = values;
        layer.transposed = transposed;
    }
    float* deltaA = take(roundUp(largest, kFastRowAlign) * kFastBatch);
    float* deltaB = take(roundUp(largest, kFastRowAlign) * kFastBatch);
    float* deltaTransposed = take(static_cast<uint64_t>(kFastBatch) * transposedStride(largest));
    if (plan != nullptr) {
        plan->deltaTransposed = deltaTransposed;
        plan->deltaTransposedStride = transposedStride(largest);
        plan->layerCount = static_cast<int>(layerCount);
        plan->deltaA = deltaA;
        plan->deltaB = deltaB;
    }
    return used;
}

// The kernels' view of the network over the scratch (grown to fit), with
// every transposed input set to 0 beyond its values and 1 in the bias
// column, the rows that pad each layer's values set the same way (1 in the
// first, 0 after), and the deltas and transposed deltas to 0. False if the
// network has no parameters or is not one input and one output.
bool layOutPlan(Network& net, InlineVector<float>& scratch, FastPlan& plan) {
    const uint64_t layerCount = net.layers.size;
    if (layerCount < 2 || layerCount > static_cast<uint64_t>(kFastMaxLayers) || net.params == nullptr) return false;
    if (layerSize(net, 0) != 1 || layerSize(net, layerCount - 1) != 1) return false;
    // Room to move the start to a 64-byte boundary.
    scratch.resize(layOutScratch(net, nullptr, nullptr) + kFastRowAlign);
    float* base = scratch.data;
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(base) % 64;
    if (misalignment != 0) base += (64 - misalignment) / sizeof(float);
    layOutScratch(net, base, &plan);
    for (int l = 0; l < plan.layerCount; ++l) {
        const FastLayer& layer = plan.layers[l];
        const uint64_t rows = roundUp(layer.size, kFastRowAlign);
        for (uint64_t j = layer.size; j < rows; ++j) {
            for (int s = 0; s < kFastBatch; ++s) layer.values[j * kFastBatch + s] = j == layer.size ? 1.0f : 0.0f;
        }
    }
    uint32_t largest = 0;
    for (int l = 0; l < plan.layerCount; ++l) largest = plan.layers[l].size > largest ? plan.layers[l].size : largest;
    const uint64_t deltaFloats = roundUp(largest, kFastRowAlign) * kFastBatch;
    for (uint64_t i = 0; i < deltaFloats; ++i) {
        plan.deltaA[i] = 0.0f;
        plan.deltaB[i] = 0.0f;
    }
    for (int l = 0; l + 1 < plan.layerCount; ++l) {
        const FastLayer& layer = plan.layers[l];
        for (int s = 0; s < kFastBatch; ++s) {
            float* row = layer.transposed + static_cast<uint64_t>(s) * layer.transposedStride;
            for (uint32_t i = 0; i < layer.transposedStride; ++i) row[i] = i == layer.size ? 1.0f : 0.0f;
        }
    }
    // Transposes write only a layer's own columns; the lanes after them are
    // loaded and then dropped, and are better finite than whatever was there.
    for (uint64_t i = 0; i < static_cast<uint64_t>(kFastBatch) * plan.deltaTransposedStride; ++i) {
        plan.deltaTransposed[i] = 0.0f;
    }
    return true;
}

#if defined(NETTRAINER_X86_KERNELS)
struct CpuFeatures {
    bool avx2 = false;    // with FMA, as the AVX2 kernels are built
    bool avx512 = false;  // F, BW, DQ and VL
};

CpuFeatures detectCpu() {
    CpuFeatures f;
#if defined(_MSC_VER) && !defined(__clang__)
    int regs[4] = {};
    __cpuid(regs, 0);
    if (regs[0] < 7) return f;
    __cpuid(regs, 1);
    const bool osxsave = (regs[2] & (1 << 27)) != 0;
    const bool avx = (regs[2] & (1 << 28)) != 0;
    const bool fma = (regs[2] & (1 << 12)) != 0;
    if (!osxsave || !avx) return f;
    const unsigned long long xcr0 = _xgetbv(0);
    __cpuidex(regs, 7, 0);
    const unsigned ebx = static_cast<unsigned>(regs[1]);
    const bool ymmState = (xcr0 & 0x6) == 0x6;
    const bool zmmState = (xcr0 & 0xE6) == 0xE6;
    f.avx2 = ymmState && fma && (ebx & (1u << 5)) != 0;
    const unsigned avx512Bits = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);  // F, DQ, BW, VL
    f.avx512 = f.avx2 && zmmState && (ebx & avx512Bits) == avx512Bits;
#else
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#endif
    return f;
}
#endif

LayeredBatchFunction layeredBatchFunction(KernelVariant variant) {
#if defined(NETTRAINER_X86_KERNELS)
    if (variant == KernelVariant::Avx512) return fastBatchAvx512;
    if (variant == KernelVariant::Avx2) return fastBatchAvx2;
#else
    (void)variant;
#endif
    return fastBatchPortable;
}

ForwardBatchFunction forwardBatchFunction(KernelVariant variant) {
#if defined(NETTRAINER_X86_KERNELS)
    if (variant == KernelVariant::Avx512) return fastForwardAvx512;
    if (variant == KernelVariant::Avx2) return fastForwardAvx2;
#else
    (void)variant;
#endif
    return fastForwardPortable;
}

// Which path trains a shape: the one table of it.
//
//   variant    hidden layers (ReLU; one input, one sigmoid output)   path
//   avx512     1 to 8 layers, each of 1 to 8 neurons                 FusedNarrow
//   avx512     1 to 8 layers, each of 1 to 15 neurons, not all <= 8  SampleLanes
//   avx512     3 to 8 layers, the first and last of 1 to 8 neurons,  FusedMiddle
//              the ones between of 1 to 16, one of them 16
//   any        anything else                                         Layered
//
// (fusedGroups and sampleLanesFit in nn/kernels/entry_points.h hold the
// limits.) Past 8 neurons the sample-lane kernel measured faster than the
// fused one and the layered one on every shape tried; up to 8 the fused
// kernel's groups fit exactly and it is the faster.
TrainingPath chooseTrainingPath(KernelVariant variant, const FastPlan& plan) {
    if (variant != KernelVariant::Avx512) return TrainingPath::Layered;
    const int groups = fusedGroups(plan);
    if (groups == 1) return TrainingPath::FusedNarrow;
    if (sampleLanesFit(plan)) return TrainingPath::SampleLanes;
    return groups == 2 ? TrainingPath::FusedMiddle : TrainingPath::Layered;
}

// The exchanges of the reference shuffle on the pairs. With AVX-512 the
// vector generator draws the positions alongside the exchanges; otherwise
// they are drawn a chunk ahead, so the exchanges don't wait on the
// generator's serial steps.
void shufflePairs(float* pairs, Pcg32& rng, KernelVariant variant) {
    constexpr uint32_t kPoints = static_cast<uint32_t>(kTrainingPoints);
    uint32_t done = 0;
#if defined(NETTRAINER_X86_KERNELS)
    if (variant == KernelVariant::Avx512) {
        done = shufflePairsAvx512(pairs, &rng.state, kPcgMultiplier, kPcgIncrement, kPoints);
    }
#else
    (void)variant;
#endif
    constexpr uint32_t kChunk = 1024;
    uint32_t positions[kChunk];
    for (uint32_t first = done; first < kPoints; first += kChunk) {
        const uint32_t count = kPoints - first < kChunk ? kPoints - first : kChunk;
        for (uint32_t i = 0; i < count; ++i) positions[i] = nextIndex(rng, kPoints);
        for (uint32_t i = 0; i < count; ++i) {
            float* here = pairs + 2 * static_cast<uint64_t>(first + i);
            float* there = pairs + 2 * static_cast<uint64_t>(positions[i]);
            uint64_t a = 0;
            uint64_t b = 0;
            std::memcpy(&a, here, sizeof a);
            std::memcpy(&b, there, sizeof b);
            std::memcpy(here, &b, sizeof b);
            std::memcpy(there, &a, sizeof a);
        }
    }
}

void splitPairs(KernelVariant variant, const float* pairs, float* inputs, float* targets) {
#if defined(NETTRAINER_X86_KERNELS)
    if (variant == KernelVariant::Avx512) {
        splitPairsAvx512(pairs, inputs, targets);
        return;
    }
#else
    (void)variant;
#endif
    for (int s = 0; s < kFastBatch; ++s) {
        inputs[s] = pairs[2 * s];
        targets[s] = pairs[2 * s + 1];
    }
}

// `batches` consecutive mini-batches from the pairs, on the plan's path.
void trainBatches(const TrainingPlan& plan, const float* pairs, uint32_t batches) {
    switch (plan.path) {
#if defined(NETTRAINER_X86_KERNELS)
        case TrainingPath::FusedNarrow: fusedBatchesAvx512(plan.fast, pairs, batches, 1); return;
        case TrainingPath::FusedMiddle: fusedBatchesAvx512(plan.fast, pairs, batches, 2); return;
        case TrainingPath::SampleLanes: laneBatchesAvx512(plan.fast, pairs, batches); return;
#else
        case TrainingPath::FusedNarrow:
        case TrainingPath::FusedMiddle:
        case TrainingPath::SampleLanes:
#endif
        case TrainingPath::Layered: break;
    }
    alignas(64) float inputs[kFastBatch];
    alignas(64) float targets[kFastBatch];
    for (uint32_t b = 0; b < batches; ++b) {
        splitPairs(plan.variant, pairs + static_cast<uint64_t>(b) * 2 * kFastBatch, inputs, targets);
        plan.layeredBatch(plan.fast, inputs, targets);
    }
}

}  // namespace

const char* kernelVariantName(KernelVariant variant) {
    switch (variant) {
        case KernelVariant::Avx512: return "avx512";
        case KernelVariant::Avx2: return "avx2";
        case KernelVariant::Portable: break;
    }
    return "portable";
}

bool kernelVariantAvailable(KernelVariant variant) {
    if (variant == KernelVariant::Portable) return true;
#if defined(NETTRAINER_X86_KERNELS)
    static const CpuFeatures cpu = detectCpu();
    if (variant == KernelVariant::Avx512) return cpu.avx512;
    if (variant == KernelVariant::Avx2) return cpu.avx2;
#endif
    return false;
}

KernelVariant bestKernelVariant() {
    if (kernelVariantAvailable(KernelVariant::Avx512)) return KernelVariant::Avx512;
    if (kernelVariantAvailable(KernelVariant::Avx2)) return KernelVariant::Avx2;
    return KernelVariant::Portable;
}

Summation kernelSummation(KernelVariant variant) {
    return variant == KernelVariant::Portable ? Summation::Separate : Summation::Fused;
}

bool summationAvailable(Summation summation) {
#if defined(NETTRAINER_X86_KERNELS)
    return summation == Summation::Separate || kernelVariantAvailable(KernelVariant::Avx2);
#else
    (void)summation;
    return true;
#endif
}

const char* trainingPathName(TrainingPath path) {
    switch (path) {
        case TrainingPath::FusedNarrow: return "fused-narrow";
        case TrainingPath::FusedMiddle: return "fused-middle";
        case TrainingPath::SampleLanes: return "sample-lanes";
        case TrainingPath::Layered: break;
    }
    return "layered";
}

bool prepareTraining(TrainingPlan& plan, Network& net, KernelVariant variant) {
    plan.ready = false;
    if (!kernelVariantAvailable(variant)) variant = KernelVariant::Portable;
    if (!layOutPlan(net, plan.scratch, plan.fast)) return false;
    plan.variant = variant;
    plan.summation = kernelSummation(variant);
    plan.path = chooseTrainingPath(variant, plan.fast);
    plan.layeredBatch = layeredBatchFunction(variant);
    plan.forwardBatch = forwardBatchFunction(variant);
    plan.ready = true;
    return true;
}

void trainBatchFast(const TrainingPlan& plan, const float* pairs) {
    if (plan.ready) trainBatches(plan, pairs, 1);
}

void trainEpochBatchesFast(const TrainingPlan& plan, const TrainingSet& set) {
    if (plan.ready) trainBatches(plan, set.pairs, kTrainingPoints / kBatchSize);
}

float measureErrorFast(const TrainingPlan& plan, const WaveTable& table, Pcg32& rng) {
    if (!plan.ready) return 0.0f;
    const float* outputs = plan.fast.layers[plan.fast.layerCount - 1].values;
    Pcg32 local = rng;
    const float n = static_cast<float>(table.sampleCount);
    float sum = 0.0f;
    for (int first = 0; first < kErrorPoints; first += kBatchSize) {
        const int count = kErrorPoints - first < kBatchSize ? kErrorPoints - first : kBatchSize;
        float phases[kBatchSize] = {};
        float targets[kBatchSize] = {};
        for (int p = 0; p < count; ++p) {
            phases[p] = nextUnit(local);
            targets[p] = sampleWaveTable(table, phases[p] * n);
        }
        plan.forwardBatch(plan.fast, phases);
        for (int p = 0; p < count; ++p) sum += std::fabs(outputs[p] - targets[p]);
    }
    rng = local;
    return sum * kErrorScale;
}

void shuffleTrainingSetFast(const TrainingPlan& plan, TrainingSet& set, Pcg32& rng) {
    shufflePairs(set.pairs, rng, plan.variant);
}

float trainBurst(TrainingPlan& plan, TrainingSet& set, const WaveTable& table, Pcg32& rng, int epochs,
                 EpochCallback report, void* context) {
    if (!plan.ready) return 0.0f;
    float error = 0.0f;
    for (int e = 0; e < epochs; ++e) {
        trainEpochBatchesFast(plan, set);
        error = measureErrorFast(plan, table, rng);
        if (report != nullptr) report(context, e + 1, error);
        shuffleTrainingSetFast(plan, set, rng);
    }
    return error;
}

void sigmoidWithKernel(KernelVariant variant, const float* z, float* out, uint64_t count) {
#if defined(NETTRAINER_X86_KERNELS)
    if (variant == KernelVariant::Avx512 && kernelVariantAvailable(variant)) {
        fastSigmoidAvx512(z, out, count);
        return;
    }
    if (variant == KernelVariant::Avx2 && kernelVariantAvailable(variant)) {
        fastSigmoidAvx2(z, out, count);
        return;
    }
#else
    (void)variant;
#endif
    fastSigmoidPortable(z, out, count);
}
