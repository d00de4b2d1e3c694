#!/bin/sh
# Cross-builds the trainer for 64-bit ARM Linux (preset arm64-cross) and runs
# the unit tests under qemu-user: the portable kernel with NEON held to the
# reference loop bit for bit, and the trained models' bytes to the digests
# every other build gives. Installs nothing; where the cross compiler,
# qemu-user or the GoogleTest sources are missing it says so and exits 0.
#
# Run: the tests of the library's own code (network, training against the
# reference loop bit for bit, the kernels, model files, the WAV reader, the
# generator, the plot and menu text) and the trained models' byte digests,
# by suite name. Left out: everything that starts the built programs (the
# end-to-end runs, netmodel's command line, the batch): qemu-user runs one
# program, and the programs those tests start would need the system to hand
# ARM executables to qemu by itself; and, for time, the real-waveform
# training with the reference loop (emulated, it takes many minutes).
#
# Packages (Debian 12): g++-aarch64-linux-gnu qemu-user googletest
set -eu

cd "$(dirname "$0")/.."

skip() {
    echo "SKIPPED: ARM64 tests: $1"
    exit 0
}

command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 ||
    skip "aarch64-linux-gnu-g++ not found (apt-get install g++-aarch64-linux-gnu)"
QEMU=$(command -v qemu-aarch64 2>/dev/null || command -v qemu-aarch64-static 2>/dev/null || true)
[ -n "$QEMU" ] || skip "qemu-aarch64 not found (apt-get install qemu-user)"
[ -f /usr/src/googletest/CMakeLists.txt ] ||
    skip "GoogleTest sources not found in /usr/src/googletest (apt-get install googletest)"

BUILD=build/arm64-cross
SYSROOT=/usr/aarch64-linux-gnu

echo "== ARM64 cross build (g++-aarch64-linux-gnu)"
cmake --preset arm64-cross
cmake --build --preset arm64-cross --target unit_tests bench_tests bench_train

# GCC for ARM64 contracts a * b + c into one rounding by default: every file
# of the library must be built without it, or the bit-for-bit tests below
# would test a build the trainer isn't.
missing=$(ninja -C "$BUILD" -t commands nettrainer_core | grep -e ' -c ' | grep -v -e '-ffp-contract=off' || true)
if [ -n "$missing" ]; then
    echo "ARM64 build compiles without -ffp-contract=off:"
    echo "$missing"
    exit 1
fi

# The library's suites (see the top).
SUITES="Variants/FastKernel.*:FastKernelChoice.*:FastShuffle.*:ModelBytesAcrossPlatforms.*"
SUITES="$SUITES:TrainBatch.*:TrainEpoch.*:TrainEpochs.*:MeasureError.*:ShuffleTrainingSet.*:TrainingSetDraw.*"
SUITES="$SUITES:NoAllocation.*:AllocationCounter.*:InitializeNetwork.*:BuildNetwork.*:ParseModelSize.*"
SUITES="$SUITES:EvaluateNetwork.*:Activations.*:GoldenValues.*:Pcg32.*:InlineVector.*:ModelFile.*:ModelReader.*"
SUITES="$SUITES:ModelReaderDamage.*:TrainerShapes/ModelRoundTrip.*:SampleWaveTable.*:AmplitudeScale.*:WavReader.*"
SUITES="$SUITES:WavgenShapes.*:WavgenWriter.*:PlotFrame.*:PlotRows.*:PlotLegend.*:GoalTrace.*:NetworkTrace.*"
SUITES="$SUITES:WaveMenuKeys.*:WaveMenuLayout.*"

echo "== Unit tests of the library under qemu-aarch64"
"$QEMU" -L "$SYSROOT" "$BUILD/tests/unit_tests" "--gtest_filter=$SUITES"

echo "== Benchmark tests under qemu-aarch64"
"$QEMU" -L "$SYSROOT" "$BUILD/bench/bench_tests" --gtest_brief=1
"$QEMU" -L "$SYSROOT" "$BUILD/bench/bench_train" --help >/dev/null

echo "ARM64 tests passed."
