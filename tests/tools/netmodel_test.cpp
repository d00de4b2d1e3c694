/*
 * Tests the routines netmodel is built on, namely sample and amplitude conversion, rendering one
 * cycle of a model and comparing a model with a waveform, and then, when NETTRAINER_NETMODEL_EXE
 * is defined, the netmodel command line itself. The routine tests use constant networks whose
 * output is known exactly, or one network trained once on the example sine and shared through
 * trainedSine. The command-line tests write models and WAVs into a per-test temporary folder and
 * run the executable through the platform shell with both streams redirected to files. They then
 * check its exit status, its text and the files it wrote: status 2 is expected for command lines
 * it can't parse and 1 for files it can't read or write.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>  // WIFEXITED for std::system's status
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/plot.h"
#include "nn/forward.h"
#include "nn/model_file.h"
#include "nn/model_output.h"
#include "nn/model_reader.h"
#include "nn/network.h"
#include "nn/pcg32.h"
#include "nn/reference_training.h"
#include "support/temp_dir.h"
#include "tools/wavgen.h"
#include "wave/training_set.h"
#include "wave/wav_reader.h"
#include "wave/wave_table.h"

namespace {

// Builds the samples into a canonical WAV and parses it back, so the table comes through the same
// reader as a file on disk; the caller must release it.
WaveTable tableFromSamples(const std::vector<int16_t>& samples) {
    WaveTable table;
    const std::vector<uint8_t> wav = wavgen::canonicalWav(samples);
    EXPECT_EQ(parseWav(wav.data(), wav.size(), table), WavStatus::Ok);
    return table;
}

// 1 -> 1 -> 1 network whose output is sigmoid(outputBias) whatever the phase.
void buildConstantModel(Network& net, float outputBias) {
    // With every parameter zero, the hidden neuron passes nothing on. Index 2 is the last of the
    // three layers, so its bias alone sets the output.
    ASSERT_TRUE(buildNetwork(net, parseModelSize("1")));
    for (uint32_t p = 0; p < parameterCount(net); ++p) net.params[p] = 0.0f;
    net.params[net.layers[2].biasOffset] = outputBias;
}

// An 8x8x8 model trained on the example sine for a few epochs with the
// reference kernel; shared by the tests that need a model that learned
// something.
struct TrainedSine {
    Network net;
    WaveTable table;
    // The mean error before any training, kept as the baseline that the trained model must at
    // least halve.
    float untrainedErrorPercent = 0.0f;
};

TrainedSine& trainedSine() {
    // The local static is built on the first call only, so the 20 epochs run once per test binary
    // however many tests use the model. It is never deleted, so its network and table stay valid
    // until the process ends.
    static TrainedSine* trained = [] {
        TrainedSine* t = new TrainedSine;
        t->table = tableFromSamples(wavgen::exampleShape("sine"));
        Pcg32 rng;
        // A fixed seed makes the training set, the initial weights and the shuffles, and therefore
        // the trained model, the same on every run.
        seedFromClock(rng, 20240601);
        TrainingSet set;
        EXPECT_TRUE(drawTrainingSet(set, t->table, rng));
        EXPECT_TRUE(buildNetwork(t->net, parseModelSize("8x8x8")));
        initializeNetwork(t->net, rng);
        t->untrainedErrorPercent = static_cast<float>(compareModelToWave(t->net, t->table).meanErrorPercent);
        for (int epoch = 0; epoch < 20; ++epoch) {
            // Each epoch trains over the whole set in batches, then reshuffles it for the next
            // epoch with the same generator.
            trainEpochBatches(t->net, set, Summation::Separate);
            shuffleTrainingSet(set, rng);
        }
        releaseTrainingSet(set);
        return t;
    }();
    return *trained;
}

TEST(SampleOfAmplitude, InvertsTheAmplitudeScaleForEverySample) {
    int mismatches = 0;
    // Every one of the 65536 sample values must come back unchanged after a trip through the
    // amplitude scale.
    for (int s = -32768; s <= 32767; ++s) {
        if (sampleOfAmplitude(amplitudeOfSample(static_cast<int16_t>(s))) != s) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(SampleOfAmplitude, ClampsTheEndsAndCentresWhatIsNotANumber) {
    // The amplitude scale runs from 0 at -32768 to 1 at 32767, with 0.5 at sample 0. Values
    // outside it clamp to the ends, and NaN gives the centre.
    EXPECT_EQ(sampleOfAmplitude(0.5f), 0);
    EXPECT_EQ(sampleOfAmplitude(1.0f), 32767);
    EXPECT_EQ(sampleOfAmplitude(0.0f), -32768);
    EXPECT_EQ(sampleOfAmplitude(7.0f), 32767);
    EXPECT_EQ(sampleOfAmplitude(-7.0f), -32768);
    EXPECT_EQ(sampleOfAmplitude(std::nanf("")), 0);
}

TEST(RenderModelCycle, GivesOneSampleOfTheOutputPerFrameAtPhaseIOverN) {
    Network& net = trainedSine().net;
    const std::vector<int16_t> samples = renderModelCycle(net, 600);
    ASSERT_EQ(samples.size(), 600u);
    for (uint32_t i : {0u, 1u, 150u, 299u, 599u}) {
        // Frame i of N is the output at phase i/N; for example, frame 150 of 600 is phase 0.25.
        const float phase = static_cast<float>(i) / 600.0f;
        float output = 0.0f;
        evaluateNetwork(net, &phase, &output);
        EXPECT_EQ(samples[i], sampleOfAmplitude(output)) << i;
    }
}

TEST(RenderModelCycle, ConstantModelGivesAConstantCycle) {
    Network net;
    buildConstantModel(net, 0.0f);  // sigmoid(0) = 0.5 -> sample 0
    for (int16_t s : renderModelCycle(net, 37)) EXPECT_EQ(s, 0);
    releaseNetwork(net);
}

TEST(CompareModelToWave, ConstantModelAgainstConstantWaveIsTheirDistance) {
    Network net;
    buildConstantModel(net, 0.0f);
    WaveTable table = tableFromSamples(std::vector<int16_t>(100, 16384));  // amplitude 0.75
    const ModelComparison c = compareModelToWave(net, table);
    // The error is a percentage of the 0 to 1 amplitude range: |0.5 - 0.75| is 25%, the same at
    // every phase.
    EXPECT_NEAR(c.meanErrorPercent, 25.0, 1e-9);
    EXPECT_FLOAT_EQ(c.worstErrorPercent, 25.0f);
    EXPECT_EQ(c.worstPhase, 0.0f);  // the first of equal errors
    EXPECT_EQ(c.worstOutput, 0.5f);
    EXPECT_EQ(c.worstGoal, 0.75f);
    releaseNetwork(net);
    releaseWaveTable(table);
}

TEST(CompareModelToWave, FindsTheWorstPhase) {
    Network net;
    buildConstantModel(net, 0.0f);
    // Silence except for one full-scale sample at position 250 of 1000: the
    // grid phase closest to 0.25 is 1024/4096 exactly.
    std::vector<int16_t> samples(1000, 0);
    samples[250] = 32767;
    WaveTable table = tableFromSamples(samples);
    const ModelComparison c = compareModelToWave(net, table);
    EXPECT_EQ(c.worstPhase, 0.25f);
    // A full-scale goal near 1.0 against the model's 0.5 is the 50% worst error. Everywhere except
    // around that one sample the goal is 0.5, so the mean stays under 0.1%.
    EXPECT_NEAR(c.worstErrorPercent, 50.0f, 0.01f);
    EXPECT_LT(c.meanErrorPercent, 0.1);
    releaseNetwork(net);
    releaseWaveTable(table);
}

TEST(CompareModelToWave, IsTheSameEveryTime) {
    TrainedSine& t = trainedSine();
    const ModelComparison a = compareModelToWave(t.net, t.table);
    const ModelComparison b = compareModelToWave(t.net, t.table);
    // Two runs on the same model and table must give identical values, not merely close ones.
    EXPECT_EQ(a.meanErrorPercent, b.meanErrorPercent);
    EXPECT_EQ(a.worstPhase, b.worstPhase);
}

TEST(CompareModelToWave, ATrainedModelIsCloseToItsWaveform) {
    TrainedSine& t = trainedSine();
    const double error = compareModelToWave(t.net, t.table).meanErrorPercent;
    EXPECT_LT(error, 5.0);
    // Both bounds are required: under 5% absolute, and better than half the untrained error.
    EXPECT_LT(error, t.untrainedErrorPercent / 2);
}

TEST(CompareModelToWave, RenderedCycleReadBackMatchesTheModel) {
    TrainedSine& t = trainedSine();
    // 600 frames is the example sine's own length; 1000 and 4096 check other frame counts.
    for (uint32_t frames : {600u, 1000u, 4096u}) {
        const std::vector<uint8_t> wav = wavgen::canonicalWav(renderModelCycle(t.net, frames));
        WaveTable rendered;
        ASSERT_EQ(parseWav(wav.data(), wav.size(), rendered), WavStatus::Ok);
        ASSERT_EQ(rendered.sampleCount, frames);
        const ModelComparison c = compareModelToWave(t.net, rendered);
        // Only rounding to 16 bits and interpolation between frames remain.
        EXPECT_LT(c.meanErrorPercent, 0.05) << frames;
        // And the rendering is as close to the goal as the model is.
        const double modelError = compareModelToWave(t.net, t.table).meanErrorPercent;
        Network fromFile;
        ASSERT_EQ(readModelBytes(modelFileBytes(t.net), fromFile).check, ModelCheck::Passed);
        // Exact equality: a model read back from its file bytes must compare exactly as the
        // network it was written from.
        EXPECT_EQ(compareModelToWave(fromFile, t.table).meanErrorPercent, modelError);
        releaseNetwork(fromFile);
        releaseWaveTable(rendered);
    }
}

#ifdef NETTRAINER_NETMODEL_EXE

// Each test's own folder for the files it hands netmodel and the streams it captures.
struct TempDir : ScopedTempDir {
    TempDir() : ScopedTempDir("netmodel_test_") { EXPECT_FALSE(path.empty()) << "no temporary folder"; }
};

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Double quotes for sh and cmd.exe alike; the paths quoted here, in the build
// tree and the temporary folder, hold nothing either shell expands inside them.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Runs netmodel through the platform's shell with both streams captured in files.
CliRun runNetmodel(const TempDir& dir, const std::string& args) {
    // The capture files have fixed names in the test's folder, so each run overwrites the previous
    // run's output.
    const std::string outPath = dir.file("stdout.txt");
    const std::string errPath = dir.file("stderr.txt");
    // make_preferred switches the path's separators to the platform's own before it goes into a
    // shell line.
    const std::string exe = std::filesystem::path(NETTRAINER_NETMODEL_EXE).make_preferred().string();
    const std::string command = quoted(exe) + " " + args + " >" + quoted(outPath) + " 2>" + quoted(errPath);
    CliRun run;
#if defined(_WIN32)
    // cmd.exe /c drops the first and the last quote of a line that starts with
    // one; an outer pair leaves the others as they were meant.
    run.status = std::system(("\"" + command + "\"").c_str());
    // Text-mode streams end their lines with CR LF here; the expectations are
    // about the text, which is the same on every platform.
    const auto withUnixLineEnds = [](const std::string& text) {
        std::string lf;
        for (size_t i = 0; i < text.size(); ++i) {
            // Only a CR directly before an LF is dropped, so "a\r\nb\r" becomes "a\nb\r".
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
        }
        return lf;
    };
    run.out = withUnixLineEnds(readText(outPath));
    run.err = withUnixLineEnds(readText(errPath));
#else
    const int raw = std::system(command.c_str());
    // A status from a signal rather than a normal exit is stored as -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readText(outPath);
    run.err = readText(errPath);
#endif
    return run;
}

int lineCount(const std::string& text) {
    int lines = 0;
    // Counts newline bytes, so a last line without a newline is not counted.
    for (char c : text) lines += c == '\n';
    return lines;
}

// One line on standard error, nothing on standard output, a non-zero status.
void expectOneLineError(const CliRun& run, int status, const std::string& fragment) {
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    // rfind at position 0 requires the message to start with the program's name.
    EXPECT_EQ(run.err.rfind("netmodel: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(fragment), std::string::npos) << run.err;
}

std::string writeModel(const TempDir& dir, const char* name, const Network& net) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(wavgen::writeFileBytes(path, modelFileBytes(net)));
    return path;
}

std::string writeSine(const TempDir& dir) {
    const std::string path = dir.file("sine.wav");
    EXPECT_TRUE(wavgen::writeFileBytes(path, wavgen::canonicalWav(wavgen::exampleShape("sine"))));
    return path;
}

TEST(NetmodelCli, HelpListsEveryCommandAndSucceeds) {
    TempDir dir;
    const CliRun run = runNetmodel(dir, "--help");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* command : {"info FILE", "plot FILE [WAV]", "render FILE OUT.wav [--frames N]", "compare FILE WAV",
                                "--version"}) {
        // Each fragment is one usage line that the general help must contain.
        EXPECT_NE(run.out.find(command), std::string::npos) << command;
    }
}

TEST(NetmodelCli, VersionShowsTheProjectVersionAndTakesNoArguments) {
    TempDir dir;
    const CliRun run = runNetmodel(dir, "--version");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The text must be exactly the name, the project version and one newline.
    EXPECT_EQ(run.out, std::string("netmodel ") + NETTRAINER_VERSION + "\n");
    expectOneLineError(runNetmodel(dir, "--version extra"), 2, "--version takes no arguments");
}

TEST(NetmodelCli, CommandLinesItDoesNotUnderstandAreUsageErrors) {
    TempDir dir;
    // Each case is a usage error with status 2: no command, an unknown command, missing or extra
    // arguments, and an unknown option.
    expectOneLineError(runNetmodel(dir, ""), 2, "no command");
    expectOneLineError(runNetmodel(dir, "frobnicate x.net"), 2, "unknown command 'frobnicate'");
    expectOneLineError(runNetmodel(dir, "info"), 2, "info");
    expectOneLineError(runNetmodel(dir, "compare a.net b.wav c.net"), 2, "compare");
    expectOneLineError(runNetmodel(dir, "compare a.net"), 2, "compare");
    expectOneLineError(runNetmodel(dir, "render a.net"), 2, "render");
    expectOneLineError(runNetmodel(dir, "render a.net out.wav --loud"), 2, "--loud");
}

TEST(NetmodelCli, InfoShowsShapeLayersAndParameters) {
    TempDir dir;
    Network net;
    Pcg32 rng;
    seedFromClock(rng, 1);
    ASSERT_TRUE(buildNetwork(net, parseModelSize("4x32x10x8")));
    initializeNetwork(net, rng);
    const std::string model = writeModel(dir, "lead.net", net);
    const CliRun run = runNetmodel(dir, "info " + quoted(model));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Six layers: the input, four hidden sizes and the single output.
    EXPECT_NE(run.out.find("Shape: 4x32x10x8 (6 layers)\n"), std::string::npos) << run.out;
    // Layer 3: 10 neurons, biases from index 36, weights from 187 (bytes 28 + 4 x index).
    EXPECT_NE(run.out.find("    3     10  relu            36      187         172           776\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("    5      1  sigmoid         54      587         244          2376\n"),
              std::string::npos)
        << run.out;
    // The biases are 4 + 32 + 10 + 8 + 1 = 55. The weights are 1x4 + 4x32 + 32x10 + 10x8 + 8x1 =
    // 540. Together they make 595.
    EXPECT_NE(run.out.find("Parameters: 595 (55 biases, 540 weights)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("File size: 2414 bytes\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Checks: all passed\n"), std::string::npos) << run.out;
    releaseNetwork(net);
}

TEST(NetmodelCli, InfoRefusesADamagedFileNamingCheckAndOffset) {
    TempDir dir;
    Network net;
    ASSERT_TRUE(buildNetwork(net, parseModelSize("8x8x8")));
    std::vector<uint8_t> bytes = modelFileBytes(net);
    // Dropping the last byte must be refused with the name of the failing check and the byte
    // offset.
    bytes.pop_back();
    ASSERT_TRUE(wavgen::writeFileBytes(dir.file("short.net"), bytes));
    expectOneLineError(runNetmodel(dir, "info " + quoted(dir.file("short.net"))), 1,
                       "file size check failed at byte 704");
    expectOneLineError(runNetmodel(dir, "info " + quoted(dir.file("absent.net"))), 1, "can't be opened or read");
    releaseNetwork(net);
}

TEST(NetmodelCli, EveryCommandRefusesADamagedModel) {
    TempDir dir;
    const std::string wav = writeSine(dir);
    // A file whose first word holds a layer count of 11, followed by 11 zero words; every command
    // must refuse it at byte 0.
    std::vector<uint8_t> bytes(4 + 4 * 11, 0);
    bytes[0] = 11;
    ASSERT_TRUE(wavgen::writeFileBytes(dir.file("eleven.net"), bytes));
    const std::string model = quoted(dir.file("eleven.net"));
    expectOneLineError(runNetmodel(dir, "plot " + model), 1, "layer count check failed at byte 0");
    expectOneLineError(runNetmodel(dir, "render " + model + " " + quoted(dir.file("out.wav"))), 1, "layer count");
    expectOneLineError(runNetmodel(dir, "compare " + model + " " + quoted(wav)), 1, "layer count");
    // A refused model must not leave a rendered file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
}

#if !defined(_WIN32)  // Windows refuses control characters in file names
// A name can hold escape sequences; no command may pass them to the terminal.
TEST(NetmodelCli, EveryCommandShowsControlBytesOfANameAsQuestionMarks) {
    TempDir dir;
    const std::string wav = writeSine(dir);
    // The name holds an escape byte followed by a terminal command; the file's eight zero bytes
    // make every command fail on reading it.
    ASSERT_TRUE(wavgen::writeFileBytes(dir.file("bad\x1b[2J.net"), std::vector<uint8_t>(8, 0)));
    const std::string model = quoted(dir.file("bad\x1b[2J.net"));
    for (const std::string& args :
         {"info " + model, "plot " + model, "plot " + model + " --svg " + quoted(dir.file("out.svg")),
          "spectrum " + model + " " + quoted(wav), "compare " + model + " " + quoted(wav),
          "render " + model + " " + quoted(dir.file("out.wav")) + " --seconds 0.5 --hz 110"}) {
        SCOPED_TRACE(args);
        const CliRun run = runNetmodel(dir, args);
        // The escape byte must appear as '?' in the single error line, and no raw escape byte may
        // reach standard error.
        expectOneLineError(run, 1, "bad?[2J.net");
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    }
}
#endif

TEST(NetmodelCli, PlotDrawsWhatTheTrainerWouldDraw) {
    TempDir dir;
    TrainedSine& t = trainedSine();
    const std::string model = writeModel(dir, "sine.net", t.net);
    const std::string wav = writeSine(dir);

    // The expected picture is drawn in this process from the same model and table, so the command
    // must produce the exact same text, legend included.
    PlotCanvas canvas;
    clearPlotCanvas(canvas);
    plotGoalTrace(canvas, t.table);
    plotNetworkTrace(canvas, t.net);
    const CliRun run = runNetmodel(dir, "plot " + quoted(model) + " " + quoted(wav));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, renderPlotCanvas(canvas) + kPlotLegend);
    EXPECT_EQ(lineCount(run.out), 21);
}

TEST(NetmodelCli, PlotWithoutAWaveformShowsOnlyTheModel) {
    TempDir dir;
    const std::string model = writeModel(dir, "sine.net", trainedSine().net);
    const CliRun run = runNetmodel(dir, "plot " + quoted(model));
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(lineCount(run.out), 21);
    // Rows are 80 bytes with their newline, so the offset skips row 0 and takes the 18 rows below
    // it. With no WAV given, no '+' may appear there, while '#' must.
    const std::string grid = run.out.substr(80, 18 * 80);  // rows 1 to 18
    EXPECT_EQ(grid.find('+'), std::string::npos);
    EXPECT_NE(grid.find('#'), std::string::npos);
    EXPECT_EQ(run.out.substr(run.out.size() - std::string(kPlotLegend).size()), kPlotLegend);
}

TEST(NetmodelCli, PlotRefusesAFileThatIsNotAWav) {
    TempDir dir;
    const std::string model = writeModel(dir, "sine.net", trainedSine().net);
    ASSERT_TRUE(wavgen::writeFileBytes(dir.file("notes.wav"), {'h', 'e', 'l', 'l', 'o'}));
    expectOneLineError(runNetmodel(dir, "plot " + quoted(model) + " " + quoted(dir.file("notes.wav"))), 1,
                       "not a wav file");
}

TEST(NetmodelCli, RenderWritesTheCycleAsA16BitMonoWav) {
    TempDir dir;
    TrainedSine& t = trainedSine();
    const std::string model = writeModel(dir, "sine.net", t.net);
    for (uint32_t frames : {600u, 128u}) {
        // With no --frames the render has 600 frames.
        const std::string args = frames == 600 ? "" : " --frames 128";
        const CliRun run = runNetmodel(dir, "render " + quoted(model) + " " + quoted(dir.file("out.wav")) + args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lineCount(run.out), 1);
        const std::string text = readText(dir.file("out.wav"));
        const std::vector<uint8_t> expected = wavgen::canonicalWav(renderModelCycle(t.net, frames));
        // The file must match byte for byte the canonical WAV of the cycle rendered in this
        // process.
        EXPECT_EQ(text, std::string(expected.begin(), expected.end())) << frames;
    }
    // The option may come first.
    const CliRun first = runNetmodel(dir, "render --frames 3 " + quoted(model) + " " + quoted(dir.file("three.wav")));
    EXPECT_EQ(first.status, 0) << first.err;
    // Three frames are a 44-byte header plus 3 samples of 2 bytes.
    EXPECT_EQ(readText(dir.file("three.wav")).size(), 44u + 6u);
}

TEST(NetmodelCli, RenderRefusesBadFrameCountsAndUnwritablePaths) {
    TempDir dir;
    const std::string model = writeModel(dir, "sine.net", trainedSine().net);
    const std::string out = quoted(dir.file("out.wav"));
    // Each value is refused as a usage error: zero, negative, not a number, trailing characters,
    // 1048577 (one past 2^20), and a number too large for any integer type.
    for (const char* frames : {"0", "-5", "abc", "12x", "1048577", "99999999999999999999999"}) {
        expectOneLineError(runNetmodel(dir, "render " + quoted(model) + " " + out + " --frames " + frames), 2,
                           "--frames");
    }
    expectOneLineError(runNetmodel(dir, "render " + quoted(model) + " " + out + " --frames"), 2, "--frames");
    // A usage error must leave no output file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
    // A path whose folder doesn't exist is a failure to write, status 1, not a usage error.
    expectOneLineError(runNetmodel(dir, "render " + quoted(model) + " " + quoted(dir.file("no/such/dir.wav"))), 1,
                       "could not be written");
}

TEST(NetmodelCli, CompareReportsMeanAndWorstPhase) {
    TempDir dir;
    TrainedSine& t = trainedSine();
    const std::string model = writeModel(dir, "sine.net", t.net);
    const std::string wav = writeSine(dir);
    const CliRun run = runNetmodel(dir, "compare " + quoted(model) + " " + quoted(wav));
    EXPECT_EQ(run.status, 0) << run.err;
    const ModelComparison c = compareModelToWave(t.net, t.table);
    char mean[100];
    // The expected lines are formatted in this process from the same comparison, so the mean and
    // worst phase must match to the digits printed.
    std::snprintf(mean, sizeof mean, "Mean absolute error: %.2f%% over 4096 phases\n", c.meanErrorPercent);
    char worst[100];
    std::snprintf(worst, sizeof worst, "Worst phase: %.6f", static_cast<double>(c.worstPhase));
    EXPECT_EQ(run.out.rfind(mean, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(worst), std::string::npos) << run.out;
    EXPECT_EQ(lineCount(run.out), 2);
}

TEST(NetmodelCli, RenderThenCompareGivesASmallError) {
    TempDir dir;
    const std::string model = writeModel(dir, "sine.net", trainedSine().net);
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(runNetmodel(dir, "render " + quoted(model) + " " + quoted(out)).status, 0);
    const CliRun run = runNetmodel(dir, "compare " + quoted(model) + " " + quoted(out));
    EXPECT_EQ(run.status, 0) << run.err;
    // Rounding to 16 bits and interpolation are all that separate the render from the model, so
    // the mean error must print as 0.0 followed by more digits.
    EXPECT_EQ(run.out.rfind("Mean absolute error: 0.0", 0), 0u) << run.out;
}

#endif  // NETTRAINER_NETMODEL_EXE

}  // namespace
