#!/bin/sh
# Cross-builds the trainer for 64-bit ARM Linux (preset arm64-cross) and runs
# the unit tests under qemu-user: the portable kernel with NEON held to the
# reference loop bit for bit, and the trained models' bytes to the digests
# every other build gives. Installs nothing; where the cross compiler,
# qemu-user or the GoogleTest sources are missing it says so and exits 0.
#
# Left out: the tests that start the built programs (the end-to-end runs in a
# pseudo-terminal, netmodel's command line). qemu-user runs one program; the
# programs those tests start would need the system to hand ARM executables
# to qemu by itself. Left out for time (emulated, the unit tests take many
# times as long as on the host): the three slowest tests that train or
# read nothing architecture-specific the others don't (the real-waveform
# training with the reference loop, a cycle rendered at every frame, a file
# beyond the largest model). Everything that holds the portable kernel to
# the reference loop, and the model-bytes digests, run.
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

# The suites that start the built programs (see the top).
STARTS_PROGRAMS="InATerminal.*:ThroughAPipe.*:*InATerminalStopped.*:AFullDisk.*:CtrlZ.*:OutputToAClosedPipe.*"
STARTS_PROGRAMS="$STARTS_PROGRAMS:TerminalHungUp.*:*DuringABurst.*:NetmodelCli.*"
SLOWEST="RealWaveforms.*:RenderModelCycle.GivesOneSampleOfTheOutputPerFrameAtPhaseIOverN"
SLOWEST="$SLOWEST:ModelReaderFile.AFileBeyondTheLargestModelIsReadOnlyToItsLimit"

echo "== Unit tests under qemu-aarch64 (without the ones that start programs, and the slowest)"
"$QEMU" -L "$SYSROOT" "$BUILD/tests/unit_tests" "--gtest_filter=-$STARTS_PROGRAMS:$SLOWEST"

echo "== Benchmark tests under qemu-aarch64"
"$QEMU" -L "$SYSROOT" "$BUILD/bench/bench_tests" --gtest_brief=1
"$QEMU" -L "$SYSROOT" "$BUILD/bench/bench_train" --help >/dev/null

echo "ARM64 tests passed."
