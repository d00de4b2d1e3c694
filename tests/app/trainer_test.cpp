/*
 * Tests the trainer's helpers: when a note follows a burst, which keys start bursts of how many
 * epochs, how a typed line becomes a model path, the limit on path length, the safe model save and
 * the report after initialization. The save tests require the target to end with exactly the
 * model's bytes, a failed or refused save to keep what was there, and no temporary file to remain.
 * The last test runs trainWithProgress beside the reference loop and requires the printed lines
 * and the final error to agree bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "app/trainer.h"
#include "nn/model_file.h"
#include "nn/reference_training.h"
#include "tools/wavgen.h"
#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// dir must stay declared before path: members initialize in declaration order, and path copies
// dir.path.
struct ScratchFolder {
    ScopedTempDir dir{"nettrainer-app-"};
    fs::path path{dir.path};
};

// Whole file as bytes; a missing path gives an empty vector.
std::vector<uint8_t> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream flushes and closes at the end of the statement, so the file is complete
// before the next line reads it.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A small initialized network "4" (71-byte model file).
struct SmallNetwork {
    Network net;
    // Builds shape "4" and initializes it from a generator seeded with 1234; the destructor
    // releases the parameters, so each test frees what it built.
    SmallNetwork() {
        buildNetwork(net, parseModelSize("4"));
        Pcg32 rng;
        seedFromClock(rng, 1234);
        initializeNetwork(net, rng);
    }
    ~SmallNetwork() { releaseNetwork(net); }
};

}  // namespace

// Below 1000 epochs no note is due, not even for an infinite error.
TEST(NoteAfterABurst, NeverBeforeOneThousandEpochs) {
    EXPECT_FALSE(noteIsDue(0, 100.0f));
    EXPECT_FALSE(noteIsDue(999, 100.0f));
    EXPECT_FALSE(noteIsDue(999, std::numeric_limits<float>::infinity()));
}

// From 1000 to 1999 epochs the error must be strictly above 5: exactly 5.0 gives none, the next
// float above it gives one, and NaN gives none.
TEST(NoteAfterABurst, FromOneThousandEpochsOnlyForAnErrorAboveFivePercent) {
    EXPECT_FALSE(noteIsDue(1000, 5.0f));
    EXPECT_TRUE(noteIsDue(1000, std::nextafter(5.0f, 6.0f)));
    EXPECT_TRUE(noteIsDue(1999, 5.01f));
    EXPECT_FALSE(noteIsDue(1999, 0.5f));
    EXPECT_FALSE(noteIsDue(1500, std::numeric_limits<float>::quiet_NaN()));
}

// From 2000 epochs a note is due for any error, zero and NaN included.
TEST(NoteAfterABurst, FromTwoThousandEpochsAlwaysWhateverTheError) {
    EXPECT_TRUE(noteIsDue(2000, 0.0f));
    EXPECT_TRUE(noteIsDue(2000, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(noteIsDue(5000, 0.01f));
}

// Only '1' to '4' start a burst (1, 100, 1000 and 5000 epochs); every other key gives 0.
TEST(CommandKeys, DigitsOneToFourTrainBurstsOthersNone) {
    EXPECT_EQ(epochsForKey('1'), 1);
    EXPECT_EQ(epochsForKey('2'), 100);
    EXPECT_EQ(epochsForKey('3'), 1000);
    EXPECT_EQ(epochsForKey('4'), 5000);
    for (int key : {'0', '5', '9', 'n', 's', 'q', ' ', '\n'}) EXPECT_EQ(epochsForKey(key), 0) << key;
}

TEST(ModelPath, TheNewlineOfTheTypedLineIsRemoved) {
    EXPECT_EQ(modelPathForLine("/d/", "lead.net\n"), "/d/lead.net");
}

// At most one character goes, and only a trailing newline, carriage return or space: after "\r\n"
// the "\r" stays, a trailing tab stays, and "lead" keeps every letter.
TEST(ModelPath, OnlyTheLastCharacterIsEverRemoved) {
    EXPECT_EQ(modelPathForLine("/d/", "lead.net \n"), "/d/lead.net ");
    EXPECT_EQ(modelPathForLine("/d/", "lead.net  "), "/d/lead.net ");
    EXPECT_EQ(modelPathForLine("/d/", "lead.net\r\n"), "/d/lead.net\r");
    EXPECT_EQ(modelPathForLine("/d/", "lead.net\r"), "/d/lead.net");
    EXPECT_EQ(modelPathForLine("/d/", "lead.net\t"), "/d/lead.net\t");
    EXPECT_EQ(modelPathForLine("/d/", "lead"), "/d/lead");
}

// Both a lone newline and an empty line leave just the folder.
TEST(ModelPath, AnEmptyLineLeavesTheFolderItself) {
    EXPECT_EQ(modelPathForLine("/d/", "\n"), "/d/");
    EXPECT_EQ(modelPathForLine("/d/", ""), "/d/");
}

// A 78-character line ending in a space loses only that space; 78 letters stay whole.
TEST(ModelPath, ALineCutAtSeventyEightCharactersLosesOnlyATrailingSpace) {
    const std::string cutWithSpace = std::string(77, 'x') + " ";
    EXPECT_EQ(modelPathForLine("/d/", cutWithSpace.c_str()), "/d/" + std::string(77, 'x'));
    const std::string cut(78, 'x');
    EXPECT_EQ(modelPathForLine("/d/", cut.c_str()), "/d/" + cut);
}

// The folder here is 202 characters; a name that brings the total to exactly kMaxPathLength is
// accepted and the path has that length, while one character more is refused and nothing is cut.
TEST(PathBeside, APathBeyondTheLimitIsRefusedNotCut) {
    std::string path;
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "/" + std::string(...).
    const std::string dir = std::string("/").append(200, 'd').append("/");
    EXPECT_TRUE(buildPathBeside(dir, std::string(kMaxPathLength - dir.size(), 'n').c_str(), path));
    EXPECT_EQ(path.size(), kMaxPathLength);
    EXPECT_FALSE(buildPathBeside(dir, std::string(kMaxPathLength - dir.size() + 1, 'n').c_str(), path));
}

// The folder's single entry shows the temporary file was renamed onto the target, not left beside
// it.
TEST(SafeModelWrite, WritesTheModelBytesAndLeavesNoPartialFile) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    SmallNetwork network;
    const fs::path target = folder.path / "lead.net";
    ASSERT_TRUE(writeModelFileSafely(network.net, target.string()));
    EXPECT_EQ(fileBytes(target), modelFileBytes(network.net));
    EXPECT_EQ(fileBytes(target).size(), 71u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

TEST(SafeModelWrite, ReplacesAnExistingFileAfterACompleteWrite) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    SmallNetwork network;
    const fs::path target = folder.path / "lead.net";
    writeText(target, "an older model");
    ASSERT_TRUE(writeModelFileSafely(network.net, target.string()));
    EXPECT_EQ(fileBytes(target), modelFileBytes(network.net));
}

// The save fails when the parent is missing or is a plain file, and that plain file keeps its
// text.
TEST(SafeModelWrite, FailsInAMissingFolderOrBelowAFile) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    SmallNetwork network;
    EXPECT_FALSE(writeModelFileSafely(network.net, (folder.path / "missing" / "lead.net").string()));
    writeText(folder.path / "plain", "not a folder");
    EXPECT_FALSE(writeModelFileSafely(network.net, (folder.path / "plain" / "lead.net").string()));
    EXPECT_EQ(fileBytes(folder.path / "plain"), bytesOf("not a folder"));
}

TEST(SafeModelWrite, ALeftoverOrPlantedTemporaryNameNeitherBlocksNorIsWrittenThrough) {
    // What a killed run of the old fixed-name scheme left, and what an
    // attacker plants: neither stops a save, and neither is written to.
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    SmallNetwork network;
    const fs::path target = folder.path / "lead.net";
    writeText(target, "the old model");
    fs::create_directory(folder.path / "lead.net.partial");
    writeText(folder.path / "victim.txt", "keep me");
    // A directory at the target name plus ".partial", and a symbolic link at that plus ".link"
    // pointing to victim.txt; creating the link may fail where links aren't allowed, so the
    // expected entry count is 4 with the link and 3 without.
    std::error_code error;
    fs::create_symlink(folder.path / "victim.txt", folder.path / "lead.net.partial.link", error);
    ASSERT_TRUE(writeModelFileSafely(network.net, target.string()));
    EXPECT_EQ(fileBytes(target), modelFileBytes(network.net));
    EXPECT_EQ(fileBytes(folder.path / "victim.txt"), bytesOf("keep me"));
    EXPECT_TRUE(fs::is_directory(folder.path / "lead.net.partial"));
    // Nothing else is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), error ? 3 : 4);
}

TEST(SafeModelWrite, EverySaveGetsAFreshTemporaryName) {
    // Saves that follow each other (and a planted link at whatever name the
    // last one used) never meet an existing temporary file.
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    SmallNetwork network;
    const fs::path target = folder.path / "lead.net";
    // Twenty saves in a row must each succeed and leave only the target.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(writeModelFileSafely(network.net, target.string())) << i;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

#if !defined(_WIN32)
// An existing model survives a write that fails part of the way: the file
// size limit stands in for a full disk, in a child so the test runner keeps
// its own limit.
TEST(SafeModelWrite, AnExistingModelSurvivesAWriteThatFailsMidway) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const fs::path target = folder.path / "lead.net";
    writeText(target, "the good model");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the child; with it ignored, the
        // write call fails instead and the save must report that.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
        SmallNetwork network;  // 71 bytes: the write stops at 40
        // _exit leaves the stdio buffers and exit handlers copied from the parent alone; exit code
        // 3 means the save failed as required.
        _exit(writeModelFileSafely(network.net, target.string()) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The old text is intact and no temporary file remains.
    EXPECT_EQ(fileBytes(target), bytesOf("the good model"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}
#endif

// A directory at the target's name can't be replaced by a file: the save fails, the directory and
// its content stay, and the folder holds only that directory.
TEST(SafeModelWrite, ATargetThatCantBeReplacedFailsAndLeavesNoPartialFile) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    SmallNetwork network;
    const fs::path target = folder.path / "lead.net";
    fs::create_directory(target);
    writeText(target / "inside", "keep");
    EXPECT_FALSE(writeModelFileSafely(network.net, target.string()));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(fileBytes(target / "inside"), bytesOf("keep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

// An empty size or one with a negative part gives 8x8x8; parsing stops at the first non-digit
// ("12x3abc" gives 12x3), and a zero part is kept as built.
TEST(ModelReport, ShowsTheHiddenSizesAsBuilt) {
    EXPECT_EQ(initializedReport(parseModelSize("8x8x8\n")), "Initialized random 8x8x8 model.\n");
    EXPECT_EQ(initializedReport(parseModelSize("")), "Initialized random 8x8x8 model.\n");
    EXPECT_EQ(initializedReport(parseModelSize("8x-3")), "Initialized random 8x8x8 model.\n");
    EXPECT_EQ(initializedReport(parseModelSize("4\n")), "Initialized random 4 model.\n");
    EXPECT_EQ(initializedReport(parseModelSize("8x0x8")), "Initialized random 8x0x8 model.\n");
    EXPECT_EQ(initializedReport(parseModelSize("12x3abc")), "Initialized random 12x3 model.\n");
}

// A burst of the trainer and the reference loop's epochs, from the same clock.
TEST(ProgressLines, OneLinePerEpochNumberedFromTheModelsCreationWithTheReferenceErrors) {
    // Trainer and reference are built by the same steps: the sine shape as the table, a set drawn
    // from it, the default shape initialized, all from a generator seeded with 2024.
    struct Run {
        WaveTable table;
        TrainingSet set;
        Network net;
        Pcg32 rng;
        Run() {
            const std::vector<int16_t> sine = wavgen::exampleShape("sine");
            auto* samples = static_cast<int16_t*>(std::malloc(sine.size() * sizeof(int16_t)));
            std::copy(sine.begin(), sine.end(), samples);
            replaceWaveSamples(table, samples, sine.size());
            seedFromClock(rng, 2024);
            drawTrainingSet(set, table, rng);
            buildNetwork(net, defaultModelShape());
            initializeNetwork(net, rng);
        }
        ~Run() {
            releaseNetwork(net);
            releaseTrainingSet(set);
            releaseWaveTable(table);
        }
    };
    Run trainer;
    Run reference;
    TrainingPlan plan;
    // The plan takes the best variant available; the reference below is given plan.summation, so
    // both round alike.
    ASSERT_TRUE(prepareTraining(plan, trainer.net));

    // epochsTrained counts from the model's creation across calls; each call numbers its lines
    // from it and raises it by the call's epochs.
    int32_t epochsTrained = 0;
    testing::internal::CaptureStdout();
    trainWithProgress(plan, trainer.set, trainer.table, trainer.rng, 1, epochsTrained);
    const float last = trainWithProgress(plan, trainer.set, trainer.table, trainer.rng, 2, epochsTrained);
    const std::string printed = testing::internal::GetCapturedStdout();

    std::string expected;
    // The first call trains 1 epoch, ending at 1; the second trains 2, so epochs 2 and 3 both show
    // "/ 3".
    const int ends[] = {1, 3, 3};
    float referenceError = 0.0f;
    for (int epoch = 1; epoch <= 3; ++epoch) {
        // One epoch per call, so each expected line carries that epoch's own error.
        referenceError = trainEpochsReference(reference.net, reference.set, reference.table, reference.rng, 1,
                                              plan.summation, nullptr, nullptr);
        char line[96];
        std::snprintf(line, sizeof line, "Epoch %d / %d:  Total Error: %.2f%%\n", epoch, ends[epoch - 1],
                      static_cast<double>(referenceError));
        expected += line;
    }
    // The lines show the error to two decimals only, which would hide small differences, so the
    // last error is also compared exactly, and the count must reach 3.
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(epochsTrained, 3);
    EXPECT_EQ(last, referenceError);
}
