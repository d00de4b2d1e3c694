// netmodel's commands for one model besides the batch: many files at once,
// a WAV given as a model, loops at a pitch, the SVG picture, the spectrum,
// and every command's help.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nn/model_file.h"
#include "nn/model_output.h"
#include "nn/network.h"
#include "nn/pcg32.h"
#include "support/netmodel_run.h"
#include "tools/listen.h"
#include "tools/wavgen.h"
#include "wave/wav_reader.h"

using netmodel_run::quoted;

namespace {

// Each test gets its own ScopedTempDir with this prefix; an empty path means no folder could be
// made, and the test is marked failed at construction instead of failing later on every file it
// tries to write.
struct Dir : ScopedTempDir {
    Dir() : ScopedTempDir("listen_test_") { EXPECT_FALSE(path.empty()); }
};

// Builds a network from the size string and initializes it from a generator seeded with seed. It
// writes the model file bytes to name inside dir and releases the network, which the caller no
// longer needs because it only gets the path. Each test passes its own seed, so the models in one
// test differ.
std::string randomModel(const Dir& dir, const char* name, const char* size, int64_t seed) {
    Network net;
    Pcg32 rng;
    seedFromClock(rng, seed);
    EXPECT_TRUE(buildNetwork(net, parseModelSize(size)));
    initializeNetwork(net, rng);
    const std::string path = dir.file(name);
    EXPECT_TRUE(wavgen::writeFileBytes(path, modelFileBytes(net)));
    releaseNetwork(net);
    return path;
}

// The example sine shape as a canonical WAV, the goal waveform that plot, compare and spectrum are
// run against.
std::string sineWav(const Dir& dir) {
    const std::string path = dir.file("sine.wav");
    EXPECT_TRUE(wavgen::writeFileBytes(path, wavgen::canonicalWav(wavgen::exampleShape("sine"))));
    return path;
}

// Counts matches of part, overlaps included, because each search restarts one byte after the last
// match: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// A4 is the 440 Hz reference and each octave down halves it, so A2 is 110. Lower-case letters are
// read too, C#3 and Db3 are the same pitch, and octave -1 is accepted. Each string in the final
// list must be refused: empty, the letter H, a missing octave, octave 10, an accidental with no
// octave, an unknown accidental, a digit first, and octave -2.
TEST(ListenNotes, NamesGiveEqualTemperedFrequencies) {
    double hz = 0.0;
    ASSERT_TRUE(listen::parseNote("A4", hz));
    EXPECT_DOUBLE_EQ(hz, 440.0);
    ASSERT_TRUE(listen::parseNote("A2", hz));
    EXPECT_DOUBLE_EQ(hz, 110.0);
    ASSERT_TRUE(listen::parseNote("c4", hz));
    EXPECT_NEAR(hz, 261.6256, 1e-3);
    double sharp = 0.0, flat = 0.0;
    ASSERT_TRUE(listen::parseNote("C#3", sharp));
    ASSERT_TRUE(listen::parseNote("Db3", flat));
    EXPECT_DOUBLE_EQ(sharp, flat);
    ASSERT_TRUE(listen::parseNote("C-1", hz));
    EXPECT_NEAR(hz, 8.1758, 1e-3);
    for (const char* bad : {"", "H2", "A", "A10", "A#", "Ax4", "4A", "A-2"}) EXPECT_FALSE(listen::parseNote(bad, hz)) << bad;
}

TEST(ListenRender, APitchedLoopRepeatsTheCycleAtThatFrequency) {
    Dir dir;
    Network net;
    Pcg32 rng;
    seedFromClock(rng, 5);
    ASSERT_TRUE(buildNetwork(net, parseModelSize("8x8")));
    initializeNetwork(net, rng);
    // 441 Hz at 44100: exactly 100 frames a cycle, the same samples as one rendered cycle.
    const std::vector<int16_t> loop = listen::renderAtPitch(net, 441.0, 0.5);
    // Half a second at 44100 frames a second is 22050 samples.
    ASSERT_EQ(loop.size(), 22050u);
    const std::vector<int16_t> cycle = renderModelCycle(net, 100);
    // The indices cover both ends, the boundary between the first and second cycle (99, 100) and
    // points far into the loop. For example, 4321 must equal cycle[21], and 22049 must equal
    // cycle[49].
    for (size_t i : {0u, 1u, 57u, 99u, 100u, 4321u, 22049u}) EXPECT_EQ(loop[i], cycle[i % 100]) << i;
    releaseNetwork(net);
}

TEST(ListenCli, InfoAndCompareTakeManyFilesAndInfoKnowsAWav) {
    Dir dir;
    const std::string a = randomModel(dir, "a.net", "4", 1);
    const std::string b = randomModel(dir, "b.net", "8x8x8", 2);
    const std::string wav = sineWav(dir);
    const auto info = netmodel_run::run(dir, "info " + quoted(a) + " " + quoted(b));
    EXPECT_EQ(info.status, 0) << info.err;
    // Each model that reads back whole prints one "Checks: all passed" line, so two files give
    // two.
    EXPECT_EQ(count(info.out, "Checks: all passed\n"), 2u);
    // Three hidden sizes plus the input and output layers make the 5 layers.
    EXPECT_NE(info.out.find("Shape: 8x8x8 (5 layers)"), std::string::npos);

    // A WAV is named as such, not read as 1179011410 layers; the other file is still shown.
    const auto mixed = netmodel_run::run(dir, "info " + quoted(wav) + " " + quoted(a));
    // One file that is not a model makes the whole command exit 1, but the model named after it is
    // still reported, as the count below requires.
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.err.find("sine.wav: is a WAV file, not a model"), std::string::npos) << mixed.err;
    EXPECT_EQ(mixed.err.find("1179011410"), std::string::npos);
    EXPECT_EQ(count(mixed.out, "Checks: all passed\n"), 1u);

    // compare reads its arguments as model and WAV pairs, so four names give two comparisons, the
    // second labelled with b.net.
    const auto compare = netmodel_run::run(dir, "compare " + quoted(a) + " " + quoted(wav) + " " + quoted(b) + " " + quoted(wav));
    EXPECT_EQ(compare.status, 0) << compare.err;
    EXPECT_EQ(count(compare.out, "Mean absolute error: "), 2u);
    EXPECT_NE(compare.out.find("b.net against "), std::string::npos);
}

TEST(ListenCli, RenderAtAPitchWritesTheLoop) {
    Dir dir;
    const std::string model = randomModel(dir, "m.net", "6x6", 3);
    // A2 is 110 Hz, and 0.5 seconds gives the 22050 samples checked below.
    const auto run = netmodel_run::run(dir, "render " + quoted(model) + " " + quoted(dir.file("a2.wav")) + " --seconds 0.5 --note A2");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("at 110.00 Hz"), std::string::npos) << run.out;
    WaveTable table;
    ASSERT_EQ(loadWaveTable(dir.file("a2.wav").c_str(), table), WavStatus::Ok);
    EXPECT_EQ(table.sampleCount, 22050u);
    releaseWaveTable(table);

    // Each of these is a usage error with exit status 2 and nothing on standard output: seconds
    // without a pitch, a pitch without seconds, zero seconds, 30000 Hz, the unknown note Q, and
    // --frames mixed with --seconds.
    for (const char* args : {" --seconds 1", " --note A2", " --seconds 0 --hz 100", " --seconds 1 --hz 30000",
                             " --seconds 1 --note Q", " --frames 10 --seconds 1 --hz 100"}) {
        const auto bad = netmodel_run::run(dir, "render " + quoted(model) + " " + quoted(dir.file("x.wav")) + args);
        EXPECT_EQ(bad.status, 2) << args;
        EXPECT_EQ(bad.out, "") << args;
    }
}

TEST(ListenCli, PlotSvgAndSpectrum) {
    Dir dir;
    const std::string model = randomModel(dir, "m.net", "8x8x8", 4);
    const std::string wav = sineWav(dir);
    const auto plot = netmodel_run::run(dir, "plot " + quoted(model) + " " + quoted(wav) + " --svg " + quoted(dir.file("p.svg")));
    EXPECT_EQ(plot.status, 0) << plot.err;
    const std::string svg = netmodel_run::readText(dir.file("p.svg"));
    // rfind with position 0 only matches at the very start, so this checks that the file begins
    // with the svg element.
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    // Full resolution: one point per sample of the 600-sample waveform, in each trace.
    const size_t goal = svg.find("class=\"goal\" points=\"");
    ASSERT_NE(goal, std::string::npos);
    // The 21 skipped bytes are the length of the class="goal" points=" prefix, so the search finds
    // the quote that closes the point list. Each x,y point holds one comma, so 600 commas mean 600
    // points.
    const std::string goalPoints = svg.substr(goal, svg.find('"', goal + 21) - goal);
    EXPECT_EQ(count(goalPoints, ","), 600u);
    // Two polylines are expected: the goal trace and the model trace.
    EXPECT_EQ(count(svg, "<polyline"), 2u);

    const auto spectrum = netmodel_run::run(dir, "spectrum " + quoted(model) + " " + quoted(wav));
    EXPECT_EQ(spectrum.status, 0) << spectrum.err;
    EXPECT_EQ(count(spectrum.out, "\n"), 33u);
    // The example sine is 0.9 of full scale: its fundamental is at 20 log10(0.9) dB.
    EXPECT_NE(spectrum.out.find("       1      -0.9"), std::string::npos) << spectrum.out;
}

TEST(ListenCli, EveryCommandHasItsHelp) {
    Dir dir;
    // For each command, --help must exit 0, begin its standard output with "usage: netmodel" and
    // that command's name, and leave standard error empty.
    for (const char* command : {"info", "plot", "render", "compare", "spectrum", "batch", "report"}) {
        const auto help = netmodel_run::run(dir, std::string(command) + " --help");
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.out.rfind(std::string("usage: netmodel ") + command, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
    }
}
