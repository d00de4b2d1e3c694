// Every allocation the standard library makes for us can fail. Whichever one
// does, the run (or the read) ends as the README's tables say: a message, the
// exit path and status 1, nothing half-written left on the disk, never an
// uncaught exception.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "nn/model_file.h"
#include "nn/model_reader.h"
#include "nn/network.h"
#include "nn/pcg32.h"
#include "support/alloc_counter.h"
#include "support/temp_dir.h"
#include "tools/wavgen.h"
#include "wave/wav_reader.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/trainer.h"
#endif

namespace fs = std::filesystem;

namespace {

// The allocation to fail moves on from 1 until an operation gets through
// without meeting it; every try before must fail cleanly.
constexpr uint64_t kMostAllocationsTried = 20000;

// Each pass fails the nth counted allocation of one load, counting from 1. The loop ends after the
// first pass that loads, so every earlier pass must have met its failure and reported OutOfMemory
// without throwing.
TEST(OutOfMemory, TheWavReaderReportsItAndKeepsTheTable) {
    ScopedTempDir dir("oom_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("sine.wav");
    ASSERT_TRUE(wavgen::writeFileBytes(path, wavgen::canonicalWav(wavgen::exampleShape("sine"))));
    WaveTable table;
    bool loaded = false;
    uint64_t n = 1;
    for (; n < kMostAllocationsTried && !loaded; ++n) {
        startCountingAllocations();
        failCountedAllocation(n);
        WavStatus status = WavStatus::Ok;
        bool threw = false;
        try {
            status = loadWaveTable(path.c_str(), table);
        } catch (...) {
            threw = true;
        }
        // Clearing the target before stopping keeps it from carrying into a later start, whose
        // count restarts at 0 and could meet the old number.
        failCountedAllocation(0);
        stopCountingAllocations();
        ASSERT_FALSE(threw) << "allocation " << n;
        if (status == WavStatus::Ok) {
            loaded = true;
        } else {
            ASSERT_EQ(status, WavStatus::OutOfMemory) << "allocation " << n;
            // A failed load must leave the table without samples.
            EXPECT_EQ(table.samples, nullptr);
        }
    }
    EXPECT_TRUE(loaded);
    // n is also incremented after the pass that loads, so a load that succeeded on the first pass
    // leaves n at 2. A value above 2 shows that at least one pass failed.
    EXPECT_GT(n, 2u) << "no allocation was ever failed";
    EXPECT_EQ(table.sampleCount, 600u);
    releaseWaveTable(table);
}

// Only std::bad_alloc is caught, so any other exception escapes and fails the test. A caught one
// leaves check at CantRead, and the loop moves on to the next n.
TEST(OutOfMemory, TheModelFileReaderEitherReportsItOrThrowsOnlyBadAlloc) {
    // netmodel catches std::bad_alloc at its top; anything else would be a bug.
    ScopedTempDir dir("oom_test_");
    ASSERT_FALSE(dir.path.empty());
    Network net;
    ASSERT_TRUE(buildNetwork(net, parseModelSize("8x8x8")));
    Pcg32 rng;
    seedFromClock(rng, 5);
    initializeNetwork(net, rng);
    const std::string path = dir.file("m.net");
    ASSERT_TRUE(wavgen::writeFileBytes(path, modelFileBytes(net)));
    Network read;
    bool passed = false;
    for (uint64_t n = 1; n < kMostAllocationsTried && !passed; ++n) {
        startCountingAllocations();
        failCountedAllocation(n);
        ModelCheck check = ModelCheck::CantRead;
        try {
            check = loadModelFile(path.c_str(), read).check;
        } catch (const std::bad_alloc&) {
        }
        failCountedAllocation(0);
        stopCountingAllocations();
        passed = check == ModelCheck::Passed;
    }
    EXPECT_TRUE(passed);
    // The last pass read the file, so read must reproduce exactly the bytes that were written.
    EXPECT_EQ(modelFileBytes(read), modelFileBytes(net));
    releaseNetwork(read);
    releaseNetwork(net);
}

#if !defined(_WIN32)
// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// exited stays false and status stays -1 unless the child ended through a normal exit.
struct InProcessRun {
    bool exited = false;
    int status = -1;
    std::string output;
};

// The whole trainer in a child of this process, keys and lines from a file,
// with the nth allocation of the run failing.
InProcessRun runTrainerFailing(uint64_t n, const ScopedTempDir& dir, const std::string& script,
                               const std::string& waves = "waves") {
    const std::string scriptPath = dir.file("script.txt");
    const std::string outputPath = dir.file("output.txt");
    {
        std::ofstream(scriptPath, std::ios::binary) << script;
    }
    // Stdio buffers are flushed before fork so that text still pending in them is not written once
    // by each process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open(scriptPath.c_str(), O_RDONLY);
        const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 126 marks a child that could not open its files, so it can be told apart from the
        // trainer's own statuses.
        if (in < 0 || out < 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        const std::string folder = dir.path + "/" + waves + "/";
        // Counting starts in the child, whose counters are its own copy after fork, so the
        // parent's counts are untouched. An n of 0 injects no failure.
        startCountingAllocations();
        failCountedAllocation(n);
        const int status = runTrainerIn(1234, folder);
        // _exit skips stdio flushing and static destructors, so output is flushed by hand first
        // and the exit status is the trainer's.
        std::fflush(nullptr);
        _exit(status);
    }
    InProcessRun run;
    int raw = 0;
    // A child killed by a signal, or a failed fork or wait, leaves the run marked as not exited.
    if (child > 0 && waitpid(child, &raw, 0) == child && WIFEXITED(raw)) {
        run.exited = true;
        run.status = WEXITSTATUS(raw);
    }
    run.output = readText(outputPath);
    return run;
}

TEST(OutOfMemory, AFailedAllocationAnywhereInARunEndsItThroughTheExitPath) {
    ScopedTempDir dir("oom_test_");
    ASSERT_FALSE(dir.path.empty());
    const fs::path waves = fs::path(dir.path) / "waves";
    fs::create_directory(waves);
    ASSERT_TRUE(wavgen::writeFileBytes((waves / "sine.wav").string(),
                                       wavgen::canonicalWav(wavgen::exampleShape("sine"))));
    const fs::path model = waves / "lead.net";
    bool completed = false;
    uint64_t n = 1;
    for (; n < kMostAllocationsTried && !completed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Every pass feeds the same script; only the failing allocation moves.
        const InProcessRun run = runTrainerFailing(n, dir, "04\n1slead.net\nk");
        ASSERT_TRUE(run.exited) << run.output;
        ASSERT_NE(run.status, 126);
        // Whether the run succeeds or fails, the output must end with the exit prompt. 24 is the
        // length of that text: two newlines and 22 characters.
        ASSERT_TRUE(run.output.size() >= 24 &&
                    run.output.compare(run.output.size() - 24, 24, "\nPress any key to exit.\n") == 0)
            << run.status << ": " << run.output;
        if (run.status == 0) {
            completed = true;
            EXPECT_EQ(fs::file_size(model), 71u);
        } else {
            ASSERT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find("Error: not enough memory"), std::string::npos) << run.output;
            // A save cut short by it leaves neither a model nor a temporary file.
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(waves)) names.push_back(entry.path().filename());
            // Only the source waveform may remain in the folder.
            EXPECT_EQ(names, std::vector<std::string>{"sine.wav"});
        }
    }
    EXPECT_TRUE(completed);
    // As in the reader test, n ends one past the pass that completed.
    EXPECT_GT(n, 10u) << "too few allocations were failed to mean anything";
}

TEST(InProcessRun, AFolderThatCantBeReadIsNotReportedAsOneWithoutWaveforms) {
    ScopedTempDir dir("oom_test_");
    ASSERT_FALSE(dir.path.empty());
    // An n of 0 runs with no failure injected, against a folder that does not exist.
    const InProcessRun run = runTrainerFailing(0, dir, "k", "missing");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Error: could not read the folder beside the trainer:\n  " + dir.path + "/missing/\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("No .wav files"), std::string::npos);
}
#endif

}  // namespace
