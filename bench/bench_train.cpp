// Training speed of the reference loop and the fast kernel, per epoch as the
// trainer runs it (mini-batches, error measurement, shuffle), against what
// the processor could do at best: the single-core FP32 peaks of an FMA loop
// and of an unfused multiply-and-add loop measured in the same run, and each
// size's floor, its FLOPs at the FMA peak plus the shuffle's exchanges, which
// no arithmetic speeds up. Times are processor time of this process
// (std::clock), so other work on a shared machine inflates them less than it
// would wall-clock time. `bench_train --help` lists the options.

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "bench/bench_options.h"
#include "bench/host.h"
#include "bench/peak_flops.h"
#include "nn/forward.h"
#include "nn/network.h"
#include "nn/pcg32.h"
#include "nn/reference_training.h"
#include "nn/training.h"
#include "tools/wavgen.h"
#include "wave/training_set.h"
#include "wave/wave_table.h"

namespace {

constexpr int64_t kSeed = 20240501;
constexpr int kFastWarmupEpochs = 3;
constexpr int kFastEpochs = 101;
constexpr int kReferenceEpochs = 5;

struct Clock {
    using time_point = std::clock_t;
    static time_point now() { return std::clock(); }
};

double secondsSince(Clock::time_point start) {
    return static_cast<double>(Clock::now() - start) / CLOCKS_PER_SEC;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The single-core FP32 peaks of the variant's instruction set, in GFLOP/s:
// the best of several timed runs of its FMA loop and of its unfused loop,
// taken in turns so both see the same machine.
struct Peaks {
    double fma = 0.0;
    double unfused = 0.0;
    bool fused = true;  // false: the instruction set has no FMA, fma is the unfused loop's
};

Peaks measurePeaks(KernelVariant variant) {
    const int64_t iterations = 4000000;
    Peaks peaks;
    float sink = 0.0f;
    const auto best = [&](double& peak, double (*loop)(int64_t, float&)) {
        const Clock::time_point start = Clock::now();
        const double flops = loop(iterations, sink);
        const double seconds = secondsSince(start);
        if (seconds > 0.0) peak = std::max(peak, flops / seconds * 1e-9);
    };
    double (*fmaLoop)(int64_t, float&) = fmaLoopPortable;
    double (*mulAddLoop)(int64_t, float&) = mulAddLoopPortable;
    peaks.fused = portableHasFma();
#if defined(NETTRAINER_X86_KERNELS)
    if (variant == KernelVariant::Avx512) {
        fmaLoop = fmaLoopAvx512;
        mulAddLoop = mulAddLoopAvx512;
        peaks.fused = true;
    } else if (variant == KernelVariant::Avx2) {
        fmaLoop = fmaLoopAvx2;
        mulAddLoop = mulAddLoopAvx2;
        peaks.fused = true;
    }
#else
    (void)variant;
#endif
    for (int run = 0; run < 5; ++run) {
        best(peaks.fma, fmaLoop);
        best(peaks.unfused, mulAddLoop);
    }
    if (!peaks.fused) {
        // Both loops multiply and add apart then: one peak, the better run.
        peaks.fma = std::max(peaks.fma, peaks.unfused);
        peaks.unfused = peaks.fma;
    }
    if (sink == 12345.0f) std::printf(" ");  // keeps the loops' results alive
    return peaks;
}

// FLOPs of one epoch, a multiply-add counted as 2: the forward and backward
// passes of 49984 samples, 1562 updates and 1000 forward evaluations.
double epochFlops(const Network& net) {
    const double w = net.weightCount;
    const double b = net.biasCount;
    const double firstLayerWeights = static_cast<double>(layerSize(net, 0)) * layerSize(net, 1);
    return 49984.0 * (6.0 * w - 2.0 * firstLayerWeights + b) + 1562.0 * 2.0 * (w + b) + 2000.0 * w;
}

double peakMemoryMegabytes() {
#if defined(_WIN32)
    return 0.0;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
#endif
}

struct Bench {
    WaveTable table;
    TrainingSet set;
    Network net;
    Pcg32 rng;

    explicit Bench(const std::string& size) {
        const std::vector<int16_t> saw = wavgen::exampleShape("saw");
        auto* samples = static_cast<int16_t*>(std::malloc(saw.size() * sizeof(int16_t)));
        if (samples != nullptr) std::memcpy(samples, saw.data(), saw.size() * sizeof(int16_t));
        replaceWaveSamples(table, samples, samples != nullptr ? saw.size() : 0);
        seedFromClock(rng, kSeed);
        drawTrainingSet(set, table, rng);
        buildNetwork(net, parseModelSize(size.c_str()));
        initializeNetwork(net, rng);
    }
    ~Bench() {
        releaseNetwork(net);
        releaseTrainingSet(set);
        releaseWaveTable(table);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // One epoch of the reference loop, rounding as the kernel it measures.
    double timeReferenceEpoch(Summation summation) {
        const Clock::time_point start = Clock::now();
        trainEpochsReference(net, set, table, rng, 1, summation, nullptr, nullptr);
        return secondsSince(start);
    }

    // Epochs of one burst as the trainer runs it, each timed from the end of
    // the one before (so each time holds the shuffle before it rather than
    // after it), without the progress lines.
    double medianFastEpochMs(KernelVariant variant, int warmup, int epochs) {
        struct Times {
            Clock::time_point last;
            std::vector<double> ms;
        } times{Clock::now(), {}};
        times.ms.reserve(static_cast<size_t>(warmup + epochs));
        TrainingPlan plan;
        prepareTraining(plan, net, variant);
        trainBurst(plan, set, table, rng, warmup + epochs,
                   [](void* context, int, float) {
                       Times& t = *static_cast<Times*>(context);
                       const Clock::time_point now = Clock::now();
                       t.ms.push_back(static_cast<double>(now - t.last) * 1e3 / CLOCKS_PER_SEC);
                       t.last = now;
                   },
                   &times);
        times.ms.erase(times.ms.begin(), times.ms.begin() + warmup);
        return median(times.ms);
    }

    double medianReferenceEpochMs(Summation summation, int warmup, int epochs) {
        for (int e = 0; e < warmup; ++e) timeReferenceEpoch(summation);
        std::vector<double> times;
        for (int e = 0; e < epochs; ++e) times.push_back(timeReferenceEpoch(summation) * 1e3);
        return median(times);
    }

    // The shuffle of the 50000 interleaved pairs alone, as a burst runs it
    // between epochs with the variant's plan: its random exchanges are the
    // part of an epoch that no arithmetic can speed up. Runs of several
    // shuffles, so the clock's microseconds don't show.
    double medianShuffleMs(KernelVariant variant) {
        constexpr int kRuns = 41;
        constexpr int kShufflesPerRun = 10;
        TrainingPlan plan;
        prepareTraining(plan, net, variant);
        for (int k = 0; k < kShufflesPerRun; ++k) shuffleTrainingSetFast(plan, set, rng);
        std::vector<double> ms;
        for (int run = 0; run < kRuns; ++run) {
            const Clock::time_point start = Clock::now();
            for (int k = 0; k < kShufflesPerRun; ++k) shuffleTrainingSetFast(plan, set, rng);
            ms.push_back(secondsSince(start) * 1e3 / kShufflesPerRun);
        }
        return median(ms);
    }
};

// Every float bit pattern through the variant's sigmoid; returns the number
// of results that differ from the reference sigmoid in any bit.
uint64_t checkSigmoid(KernelVariant variant) {
    constexpr uint64_t kChunk = 1u << 16;
    std::vector<float> z(kChunk);
    std::vector<float> fast(kChunk);
    uint64_t mismatches = 0;
    for (uint64_t base = 0; base < (uint64_t{1} << 32); base += kChunk) {
        for (uint64_t k = 0; k < kChunk; ++k) {
            const uint32_t bits = static_cast<uint32_t>(base + k);
            std::memcpy(&z[k], &bits, sizeof bits);
        }
        sigmoidWithKernel(variant, z.data(), fast.data(), kChunk);
        for (uint64_t k = 0; k < kChunk; ++k) {
            const float expected = sigmoid(z[k]);
            if (std::memcmp(&expected, &fast[k], sizeof expected) != 0) {
                if (mismatches < 10) {
                    std::printf("  z=%.9g (0x%08x): reference %.9g, %s %.9g\n", static_cast<double>(z[k]),
                                static_cast<uint32_t>(base + k), static_cast<double>(expected),
                                kernelVariantName(variant), static_cast<double>(fast[k]));
                }
                ++mismatches;
            }
        }
    }
    return mismatches;
}

struct Result {
    std::string size;
    double referenceMs = 0.0;
    double fastMs = 0.0;
    double gflops = 0.0;
    double floorMs = 0.0;
};

const char* const kDefaultSizes[] = {"8x8x8", "4x32x10x8", "32x32x32", "64x64x64"};

// Each variant this processor runs, or only the one named.
int checkSigmoids(const std::string& only) {
    int failures = 0;
    for (KernelVariant v : {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Portable}) {
        if (!kernelVariantAvailable(v) || (!only.empty() && only != kernelVariantName(v))) continue;
        const uint64_t mismatches = checkSigmoid(v);
        std::printf("sigmoid %s: %llu of 2^32 floats differ from the reference\n", kernelVariantName(v),
                    static_cast<unsigned long long>(mismatches));
        if (mismatches != 0) ++failures;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    std::string error;
    if (!parseBenchOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "bench_train: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(benchUsage(), stdout);
        return 0;
    }

    KernelVariant variant = bestKernelVariant();
    if (!options.kernel.empty()) {
        for (KernelVariant v : {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Portable}) {
            if (options.kernel == kernelVariantName(v)) variant = v;
        }
        if (!kernelVariantAvailable(variant)) {
            std::fprintf(stderr, "bench_train: kernel %s is not available on this processor or in this build\n",
                         options.kernel.c_str());
            return 2;
        }
    }
    if (options.checkSigmoid) return checkSigmoids(options.kernel);
    std::vector<std::string> sizes = options.sizes;
    if (sizes.empty()) sizes.assign(std::begin(kDefaultSizes), std::end(kDefaultSizes));

    const char* kernel = kernelVariantName(variant);
    const Peaks peaks = measurePeaks(variant);
    double shuffleMs = 0.0;
    {
        Bench bench(kDefaultSizes[0]);
        shuffleMs = bench.medianShuffleMs(variant);
    }
    std::printf("processor: %s\n", processorModel().c_str());
    std::printf("kernel: %s   FP32 peaks (one core): FMA %.0f GFLOP/s%s, unfused multiply and add %.0f GFLOP/s\n",
                kernel, peaks.fma, peaks.fused ? "" : " (no FMA in this instruction set: multiply and add)",
                peaks.unfused);
    std::printf("training steps round: %s (the reference loop alike)\n",
                kernelSummation(variant) == Summation::Fused ? "fused multiply-add" : "multiply and add apart");
    std::printf("shuffle of the %d pairs alone: %.3f ms\n\n", kTrainingPoints, shuffleMs);

    std::vector<Result> results;
    for (const std::string& size : sizes) {
        Result r;
        r.size = size;
        if (!options.fastOnly) {
            Bench bench(size);
            const int epochs = bench.net.weightCount > 4000 ? 3 : kReferenceEpochs;
            r.referenceMs = bench.medianReferenceEpochMs(kernelSummation(variant), 1, epochs);
        }
        {
            Bench bench(size);
            r.fastMs = bench.medianFastEpochMs(variant, kFastWarmupEpochs, options.fastOnly ? 200 : kFastEpochs);
            const double flops = epochFlops(bench.net);
            r.gflops = flops / (r.fastMs * 1e-3) * 1e-9;
            r.floorMs = flops / (peaks.fma * 1e9) * 1e3 + shuffleMs;
        }
        results.push_back(r);
    }

    const auto speedup = [](const Result& r) { return r.referenceMs > 0.0 ? r.referenceMs / r.fastMs : 0.0; };
    std::printf("%-12s %-8s %13s %10s %9s %9s %12s %8s %9s %8s\n", "size", "kernel", "reference ms", "fast ms",
                "speed-up", "GFLOP/s", "s per 5000", "% peak", "floor ms", "x floor");
    for (const Result& r : results) {
        std::printf("%-12s %-8s %13.2f %10.3f %9.1f %9.1f %12.2f %8.1f %9.3f %8.2f\n", r.size.c_str(), kernel,
                    r.referenceMs, r.fastMs, speedup(r), r.gflops, r.fastMs * 5.0, 100.0 * r.gflops / peaks.fma,
                    r.floorMs, r.fastMs / r.floorMs);
    }
    std::printf("\npeak memory: %.1f MB\n\n", peakMemoryMegabytes());
    for (const Result& r : results) {
        std::printf("bench size=%s kernel=%s reference_ms=%.1f fast_ms=%.3f speedup=%.1f gflops=%.1f "
                    "fma_peak_gflops=%.1f unfused_peak_gflops=%.1f peak_pct=%.1f floor_ms=%.3f floor_ratio=%.2f\n",
                    r.size.c_str(), kernel, r.referenceMs, r.fastMs, speedup(r), r.gflops, peaks.fma, peaks.unfused,
                    100.0 * r.gflops / peaks.fma, r.floorMs, r.fastMs / r.floorMs);
    }
    return 0;
}
