// netmodel batch and report: the trainer's procedure for every file, the same
// bytes whatever the threads or shards, resuming, the records and the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nn/model_file.h"
#include "nn/model_reader.h"
#include "nn/network.h"
#include "nn/pcg32.h"
#include "nn/training.h"
#include "support/netmodel_run.h"
#include "support/temp_dir.h"
#include "tools/batch.h"
#include "tools/batch_record.h"
#include "tools/report.h"
#include "tools/spectrum.h"
#include "tools/utf8_path.h"
#include "tools/wavgen.h"
#include "wave/training_set.h"
#include "wave/wav_reader.h"

namespace fs = std::filesystem;

namespace {

// The temporary folder's path is empty when the folder could not be made; this reports that
// without stopping the test.
struct Dir : ScopedTempDir {
    Dir() : ScopedTempDir("batch_test_") { EXPECT_FALSE(path.empty()) << "no temporary folder"; }
};

using netmodel_run::quoted;
using netmodel_run::readText;
using CliRun = netmodel_run::Result;

// Every CLI test runs the built netmodel with its streams kept in the test's own folder.
CliRun netmodel(const Dir& dir, const std::string& args) { return netmodel_run::run(dir, args); }

// Parent folders are created first, so paths into sub-folders such as keys/ work.
void writeShape(const std::string& path, const std::string& shape, int frames = 600) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(wavgen::writeFileBytes(path, wavgen::canonicalWav(wavgen::exampleShape(shape, frames))));
}

// A small library: files at the top and in a sub-folder, an upper-case
// extension, a file that isn't a waveform at all and one that isn't a WAV.
std::string makeLibrary(const Dir& dir) {
    // Four waveforms of three different lengths, plus notes.txt, which findSources must pass over.
    const std::string lib = dir.file("lib");
    writeShape(lib + "/sine.wav", "sine");
    writeShape(lib + "/saw.wav", "saw", 256);
    writeShape(lib + "/keys/organ.WAV", "organ");
    writeShape(lib + "/keys/bell.wav", "bell", 300);
    std::ofstream(lib + "/notes.txt") << "not a waveform";
    return lib;
}

// Every regular file below a folder, relative path -> bytes.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
    // Keys are generic, forward-slash relative paths in a sorted map, so two trees compare equal
    // whatever the platform's separators or the directory iteration order.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(folder).generic_string()] = readText(entry.path().string());
        }
    }
    return files;
}

std::map<std::string, std::string> modelsBelow(const std::string& folder) {
    std::map<std::string, std::string> models;
    for (const auto& [name, bytes] : filesBelow(folder)) {
        // The length check keeps a bare ".net" from matching and keeps the compare within bounds.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".net") == 0) models[name] = bytes;
    }
    return models;
}

// Copies every file below `from` into `to` as `cp -R from/. to` does, replacing
// files of the same name (the reports); file by file, since MinGW's
// recursive fs::copy onto an existing folder fails.
void copyTree(const std::string& from, const std::string& to) {
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = fs::path(to) / entry.path().lexically_relative(from);
        if (entry.is_directory()) {
            fs::create_directories(target);
        } else {
            fs::create_directories(target.parent_path());
            fs::remove(target);  // MinGW's copy_file refuses to overwrite, whatever the options
            fs::copy_file(entry.path(), target);
        }
    }
}

// The report without its seconds column, the one figure that differs between runs.
std::string withoutSeconds(const std::string& csv) {
    std::istringstream in(csv);
    std::string line, out;
    // Each line is split on commas into the ten report columns, and the ninth, at index 8, is
    // dropped. With the header
    // source,shape,parameters,epochs,seed,error_percent,worst_phase,worst_error_percent,seconds,kept,
    // that column is seconds.
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ',')) fields.push_back(field);
        // A line without ten fields fails the expectation and is passed through whole.
        EXPECT_EQ(fields.size(), 10u) << line;
        if (fields.size() == 10) fields.erase(fields.begin() + 8);
        for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
        out += "\n";
    }
    return out;
}

// The trainer's procedure written out step by step, for the batch to be held to.
std::vector<uint8_t> trainerModel(const std::string& wav, const char* sizeLine, int64_t clock, int epochs) {
    // Each step takes the generator as the previous one left it, so this keeps the trainer's
    // order: seed, draw the set, build, initialize, plan, then one burst of `epochs`.
    WaveTable table;
    EXPECT_EQ(loadWaveTable(wav.c_str(), table), WavStatus::Ok);
    Pcg32 rng;
    seedFromClock(rng, clock);
    TrainingSet set;
    EXPECT_TRUE(drawTrainingSet(set, table, rng));
    Network net;
    EXPECT_TRUE(buildNetwork(net, parseModelSize(sizeLine)));
    initializeNetwork(net, rng);
    TrainingPlan plan;
    EXPECT_TRUE(prepareTraining(plan, net));
    trainBurst(plan, set, table, rng, epochs, nullptr, nullptr);
    std::vector<uint8_t> bytes = modelFileBytes(net);
    releaseNetwork(net);
    releaseTrainingSet(set);
    releaseWaveTable(table);
    return bytes;
}

std::vector<uint8_t> asBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

TEST(BatchTraining, FollowsTheTrainersProcedureBitForBit) {
    Dir dir;
    writeShape(dir.file("w.wav"), "formant");
    WaveTable table;
    ASSERT_EQ(loadWaveTable(dir.file("w.wav").c_str(), table), WavStatus::Ok);
    // The sizes include a two-layer shape and a zero-width shape. Each trains 7 epochs from clock
    // 1700000123 and must match trainerModel byte for byte.
    for (const char* size : {"8x8x8", "4x3", "5x0x2"}) {
        Network net;
        std::string problem;
        ASSERT_TRUE(batch::trainLikeTheTrainer(table, size, 7, 1700000123, nullptr, net, problem)) << problem;
        // The trainer's size line ends in a newline; the grammar ignores it.
        EXPECT_EQ(modelFileBytes(net), trainerModel(dir.file("w.wav"), (std::string(size) + "\n").c_str(), 1700000123, 7))
            << size;
        releaseNetwork(net);
    }
    releaseWaveTable(table);
}

TEST(BatchTraining, StopsBetweenEpochsWhenAsked) {
    WaveTable table;
    const std::vector<uint8_t> wav = wavgen::canonicalWav(wavgen::exampleShape("sine"));
    ASSERT_EQ(parseWav(wav.data(), wav.size(), table), WavStatus::Ok);
    std::atomic<bool> stop{true};
    Network net;
    std::string problem;
    // With stop already set, the call returns false but leaves problem empty, so a stop is told
    // apart from a failure.
    EXPECT_FALSE(batch::trainLikeTheTrainer(table, "8", 1000000, 1, &stop, net, problem));
    EXPECT_EQ(problem, "");
    releaseNetwork(net);
    releaseWaveTable(table);
}

TEST(BatchSources, FindsWavFilesInAnyCaseSortedByRelativePath) {
    Dir dir;
    const std::string lib = makeLibrary(dir);
    writeShape(dir.file("single/Lone.Wav"), "square");
    std::vector<std::string> problems;
    // The sources mix a folder, a single file whose relative path is just its name, and a path
    // that does not exist. The missing path is reported in problems while the others are still
    // listed.
    const std::vector<batch::SourceFile> found =
        batch::findSources({lib, dir.file("single/Lone.Wav"), dir.file("absent")}, problems);
    std::vector<std::string> relative;
    for (const auto& f : found) relative.push_back(f.relative);
    // Sorting is by bytes, so "Lone.Wav" comes before "keys/..." because 'L' precedes lower-case
    // letters. notes.txt is not listed.
    EXPECT_EQ(relative, (std::vector<std::string>{"Lone.Wav", "keys/bell.wav", "keys/organ.WAV", "saw.wav",
                                                  "sine.wav"}));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("absent: no such file or folder"), std::string::npos);

    // The same name from two sources would write one model: the second is refused.
    problems.clear();
    writeShape(dir.file("other/sine.wav"), "sine");
    // other/sine.wav has the same relative path as lib/sine.wav, so only the library's four are
    // listed.
    EXPECT_EQ(batch::findSources({lib, dir.file("other")}, problems).size(), 4u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("would replace"), std::string::npos);
    // The extension is replaced whatever its case, and the sub-folder is kept.
    EXPECT_EQ(batch::modelNameFor("keys/organ.WAV"), "keys/organ.net");
}

// Windows' std::filesystem read plain char strings byte by byte, so the
// models of "clé.wav" were written as "clÃ©.net" (and their loops garbled twice).
TEST(BatchSources, NamesOutsideAsciiSurviveAPathAndBack) {
    const std::filesystem::path model = utf8Path("modèles") / utf8Path("strings/пила.net");
    // Each conversion must keep the UTF-8 bytes: the filename, the generic form, a relative path,
    // and a round trip through string().
    EXPECT_EQ(model.filename().string(), "пила.net");
    EXPECT_EQ(model.generic_string(), "modèles/strings/пила.net");
    EXPECT_EQ(model.lexically_relative(utf8Path("modèles")).generic_string(), "strings/пила.net");
    EXPECT_EQ(utf8Path(model.string()), model);
}

TEST(BatchSources, ShardsDealTheFilesOutSoEveryFileIsInExactlyOne) {
    for (int n : {1, 2, 3, 7}) {
        for (size_t i = 0; i < 20; ++i) {
            int owners = 0;
            // Shard numbers k run from 1 to n, and every index i from 0 to 19 must belong to
            // exactly one of them.
            for (int k = 1; k <= n; ++k) owners += batch::inShard(i, k, n) ? 1 : 0;
            EXPECT_EQ(owners, 1) << i << " of " << n;
        }
    }
}

TEST(BatchOptions, ReadsEveryOptionAndRefusesWhatItDoesNotUnderstand) {
    auto parse = [](std::vector<std::string> words, batch::Options& options) {
        // words is taken by value so that data() gives writable char buffers that live until
        // parseOptions returns. No program name is put first, so the first word is already an
        // option or a source.
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        return batch::parseOptions(static_cast<int>(args.size()), args.data(), options);
    };
    batch::Options o;
    EXPECT_EQ(parse({"a", "-o", "out", "b", "--size", "4x4", "--epochs", "0", "--tries", "3", "--seed", "42", "--jobs",
                     "2", "--shard", "2/5"},
                    o),
              "");
    // Words that are not options, here "a" and "b", become sources in their order.
    EXPECT_EQ(o.sources, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o.outDir, "out");
    EXPECT_EQ(o.sizeText, "4x4");
    EXPECT_EQ(o.epochs, 0);
    EXPECT_EQ(o.tries, 3);
    EXPECT_TRUE(o.seedGiven);
    EXPECT_EQ(o.seed, 42);
    EXPECT_EQ(o.jobs, 2);
    EXPECT_EQ(o.shardIndex, 2);
    EXPECT_EQ(o.shardCount, 5);

    // Each case pairs the arguments with a piece that its problem message must contain. The cases
    // cover no source, no -o, a flag without its value, an unknown flag, and out-of-range or
    // malformed numbers and shards.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"-o", "out"}, "at least one"},
        {{"a"}, "-o OUTDIR"},
        {{"a", "-o"}, "-o needs a value"},
        {{"a", "-o", "out", "--loud"}, "unknown option '--loud'"},
        {{"a", "-o", "out", "--epochs", "-1"}, "--epochs"},
        {{"a", "-o", "out", "--tries", "0"}, "--tries"},
        {{"a", "-o", "out", "--jobs", "x"}, "--jobs"},
        {{"a", "-o", "out", "--seed", "1e3"}, "--seed"},
        {{"a", "-o", "out", "--shard", "3/2"}, "--shard"},
        {{"a", "-o", "out", "--shard", "0/2"}, "--shard"},
        {{"a", "-o", "out", "--shard", "1"}, "--shard"},
    };
    for (const auto& [words, fragment] : refused) {
        batch::Options options;
        const std::string problem = parse(words, options);
        EXPECT_NE(problem.find(fragment), std::string::npos) << problem;
    }
}

TEST(BatchRecord, SurvivesTheTextAndRefusesDamage) {
    batch::ModelRecord r;
    // The source holds a comma and a space, so formatting must keep it intact through the text.
    r.source = "keys/organ, deep.WAV";
    r.shape = "8x8x8";
    r.parameters = 169;
    r.epochs = 5000;
    r.tries = 2;
    r.seed = 1700000000;
    r.modelBytes = 705;
    r.modelHash = 0xfedcba9876543210ull;
    r.tryRecords = {{1700000000, 1.0 / 3.0, 0.25, 7.5, 1.25, false}, {1700000001, 0.1, 0.5, 2.0, 1.5, true}};
    const std::string text = batch::formatRecord(r);
    batch::ModelRecord back;
    ASSERT_TRUE(batch::parseRecord(text, back));
    // Formatting what was parsed must give the same text, and the exact compare of 1.0 / 3.0 shows
    // the double survives without rounding.
    EXPECT_EQ(batch::formatRecord(back), text);
    EXPECT_EQ(back.tryRecords[0].errorPercent, 1.0 / 3.0);

    EXPECT_FALSE(batch::parseRecord(text.substr(0, text.size() - 10), back));  // cut short
    EXPECT_FALSE(batch::parseRecord("", back));
    std::string twoKept = text;
    // The first " 0" before a line end becomes " 1", and parseRecord must refuse the result.
    twoKept.replace(twoKept.find(" 0\n"), 3, " 1\n");
    EXPECT_FALSE(batch::parseRecord(twoKept, back));
    std::string badNumber = text;
    // Both strings are 11 characters long, so only the number changes.
    badNumber.replace(badNumber.find("epochs 5000"), 11, "epochs 5x00");
    EXPECT_FALSE(batch::parseRecord(badNumber, back));
}

TEST(Spectrum, FindsTheHarmonicsOfKnownCycles) {
    std::vector<float> sine(512), square(512);
    for (size_t i = 0; i < 512; ++i) {
        // Three whole cycles in 512 samples, swinging 0.5 around 0.5.
        sine[i] = 0.5f + 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 3 * i / 512.0));
        square[i] = i < 256 ? 0.75f : 0.25f;
    }
    const std::vector<double> s = spectrum::harmonicLevelsDb(sine);
    // There are 32 levels, one per harmonic starting from the first, so index 2 is the third.
    ASSERT_EQ(s.size(), 32u);
    EXPECT_NEAR(s[2], 0.0, 0.01);  // full scale at the third harmonic
    EXPECT_LT(s[0], -100.0);
    EXPECT_LT(s[3], -100.0);
    // A square of amplitude 0.25 has odd harmonics 4/(pi k) * 0.25 and no even ones.
    const std::vector<double> q = spectrum::harmonicLevelsDb(square);
    // Levels are relative to an amplitude of 0.5, which the sine reads as 0 dB. The square's first
    // harmonic, 4 / pi * 0.25 = 0.318, is therefore about -3.9 dB.
    EXPECT_NEAR(q[0], 20 * std::log10(4 / 3.14159265358979 * 0.25 / 0.5), 0.01);
    // The third harmonic is a third of the first, about 9.5 dB below it.
    EXPECT_NEAR(q[2] - q[0], 20 * std::log10(1.0 / 3.0), 0.05);
    EXPECT_LT(q[1], -100.0);
}

TEST(BatchCli, OneFileIsTheTrainersModelAtThatClockValue) {
    Dir dir;
    writeShape(dir.file("w/lead.wav"), "pulse");
    // This is a single job with an explicit seed, so the model must equal the trainer's at that
    // clock value, with size line "4x6\n" and 9 epochs.
    const CliRun run = netmodel(dir, "batch " + quoted(dir.file("w/lead.wav")) + " -o " + quoted(dir.file("out")) +
                                         " --seed 1700000042 --epochs 9 --size 4x6 --jobs 1");
    // A clean run prints the seed it used and writes nothing on stderr.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Seed: 1700000042\n"), std::string::npos) << run.out;
    EXPECT_EQ(asBytes(readText(dir.file("out/lead.net"))), trainerModel(dir.file("w/lead.wav"), "4x6\n", 1700000042, 9));
}

TEST(BatchCli, SameSeedSameBytesForAnyJobsAndTheBestTryIsKept) {
    Dir dir;
    const std::string lib = makeLibrary(dir);
    const std::string common = "batch " + quoted(lib) + " --seed 77 --epochs 3 --size 5x5 --tries 3";
    // The same settings with one job and with three must give the same models and, seconds aside,
    // the same report.
    const CliRun one = netmodel(dir, common + " -o " + quoted(dir.file("one")) + " --jobs 1");
    const CliRun three = netmodel(dir, common + " -o " + quoted(dir.file("three")) + " --jobs 3");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(three.status, 0) << three.err;
    const auto models = modelsBelow(dir.file("one"));
    EXPECT_EQ(models.size(), 4u);
    EXPECT_EQ(models, modelsBelow(dir.file("three")));
    EXPECT_EQ(withoutSeconds(readText(dir.file("one/report.csv"))),
              withoutSeconds(readText(dir.file("three/report.csv"))));
    // Not a terminal: one plain line per model.
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 4 + 3) << one.out;

    // Every try is in the report, and the model kept is the try of lowest error.
    std::vector<std::string> problems;
    const std::vector<report::Entry> entries = report::collectEntries(dir.file("one"), problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(entries.size(), 4u);
    // The first entry must be keys/bell.net, the least of the four in byte order.
    EXPECT_EQ(entries[0].relativeModel, "keys/bell.net");
    for (const report::Entry& e : entries) {
        // Every file keeps a record of all 3 tries.
        ASSERT_EQ(e.record.tryRecords.size(), 3u);
        size_t kept = 0;
        for (size_t t = 0; t < 3; ++t) {
            // Try t of each file is seeded 77 + t, so the kept try's seed recreates its model
            // below.
            EXPECT_EQ(e.record.tryRecords[t].seed, 77 + static_cast<int64_t>(t));
            if (e.record.tryRecords[t].kept) kept = t;
        }
        // The kept try's error is no higher than that of any other try.
        for (const auto& t : e.record.tryRecords) EXPECT_LE(e.record.tryRecords[kept].errorPercent, t.errorPercent);
        // Source paths in the record are relative to the library.
        const std::string wav = lib + "/" + e.record.source;
        EXPECT_EQ(asBytes(readText(e.modelPath)), trainerModel(wav, "5x5", 77 + static_cast<int64_t>(kept), 3))
            << e.record.source;
    }
    const std::string csv = readText(dir.file("one/report.csv"));
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "source,shape,parameters,epochs,seed,error_percent,worst_phase,worst_error_percent,seconds,kept");
    // One header line plus a row for each of 3 tries of 4 files gives 13 newlines.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 4 * 3);
    // 46 fits size 5x5 with one input and one output: weights 5 + 25 + 5 and biases 5 + 5 + 1.
    EXPECT_NE(csv.find("\nkeys/organ.WAV,5x5,46,3,77,"), std::string::npos) << csv;
}

TEST(BatchCli, ARefusedFileIsNamedWithItsReasonAndTheRestAreTrained) {
    Dir dir;
    const std::string lib = makeLibrary(dir);
    wavgen::WavLayout eightBit;
    eightBit.bitsPerSample = 8;
    // 64 bytes of 8-bit silence make a readable WAV that this tool refuses.
    ASSERT_TRUE(wavgen::writeFileBytes(lib + "/keys/cheap.wav", wavgen::wavFileBytes(std::vector<uint8_t>(64, 128), eightBit)));
    std::ofstream(lib + "/text.wav") << "hello";
    const CliRun run = netmodel(dir, "batch " + quoted(lib) + " -o " + quoted(dir.file("out")) + " --seed 5 --epochs 1");
    // The status is 1 when some files failed, but the 4 good models are still written.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cheap.wav: only 16-bit PCM wav files are supported\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("text.wav: not a wav file"), std::string::npos) << run.err;
    EXPECT_EQ(modelsBelow(dir.file("out")).size(), 4u);
    EXPECT_NE(run.out.find("2 failed"), std::string::npos) << run.out;
}

TEST(BatchCli, ResumingSkipsWhatIsDoneAndRedoesWhatIsMissingOrDamaged) {
    Dir dir;
    const std::string lib = makeLibrary(dir);
    const std::string common = "batch " + quoted(lib) + " --seed 9 --epochs 4 --size 6";
    ASSERT_EQ(netmodel(dir, common + " -o " + quoted(dir.file("whole"))).status, 0);
    const std::string out = dir.file("resumed");
    ASSERT_EQ(netmodel(dir, common + " -o " + quoted(out)).status, 0);
    // One model lost with its record, one cut short, one whose record was left by other settings.
    fs::remove(out + "/saw.net");
    fs::remove(out + "/saw.net.batch");
    // sine.net is rewritten one byte short and bell's record is changed to 5 epochs, which leaves
    // organ as the only model still done.
    const std::string sine = readText(out + "/sine.net");
    ASSERT_TRUE(wavgen::writeFileBytes(out + "/sine.net", asBytes(sine.substr(0, sine.size() - 1))));
    std::string record = readText(out + "/keys/bell.net.batch");
    record.replace(record.find("epochs 4"), 8, "epochs 5");
    ASSERT_TRUE(wavgen::writeFileBytes(out + "/keys/bell.net.batch", asBytes(record)));

    const CliRun again = netmodel(dir, common + " -o " + quoted(out));
    EXPECT_EQ(again.status, 0) << again.err;
    // Three models are retrained, and because the seed is fixed the results equal the
    // uninterrupted run.
    EXPECT_NE(again.out.find("4 WAV files, 1 already done; training 3 models"), std::string::npos) << again.out;
    EXPECT_EQ(modelsBelow(out), modelsBelow(dir.file("whole")));
    EXPECT_EQ(withoutSeconds(readText(out + "/report.csv")), withoutSeconds(readText(dir.file("whole/report.csv"))));

    // Without --seed any seed counts as the same settings; other epochs don't.
    const std::string noSeed = "batch " + quoted(lib) + " --epochs 4 --size 6 -o " + quoted(out);
    EXPECT_NE(netmodel(dir, noSeed).out.find("4 already done; training 0 models"), std::string::npos);
    EXPECT_NE(netmodel(dir, "batch " + quoted(lib) + " --epochs 2 --size 6 -o " + quoted(out)).out.find(
                  "0 already done; training 4 models"),
              std::string::npos);
}

TEST(BatchCli, ShardsCopiedTogetherGiveTheUnshardedModelsAndReport) {
    Dir dir;
    const std::string lib = makeLibrary(dir);
    const std::string common = "batch " + quoted(lib) + " --seed 31 --epochs 2 --size 3x3";
    // The whole library trained in one run is the reference for the merged shards.
    ASSERT_EQ(netmodel(dir, common + " -o " + quoted(dir.file("all"))).status, 0);
    const CliRun first = netmodel(dir, common + " --shard 1/2 -o " + quoted(dir.file("s1")));
    ASSERT_EQ(first.status, 0) << first.err;
    // Shard 1 of 2 takes 2 of the 4 files.
    EXPECT_NE(first.out.find("2 WAV files in shard 1/2 (of 4)"), std::string::npos) << first.out;
    ASSERT_EQ(netmodel(dir, common + " --shard 2/2 -o " + quoted(dir.file("s2"))).status, 0);
    EXPECT_EQ(modelsBelow(dir.file("s1")).size(), 2u);

    // Copied together as from two machines, then the report rebuilt.
    const std::string merged = dir.file("merged");
    copyTree(dir.file("s1"), merged);
    copyTree(dir.file("s2"), merged);
    // report rebuilds report.csv from what the merged folder holds.
    const CliRun rebuilt = netmodel(dir, "report " + quoted(merged));
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.out.find("Report of 4 models"), std::string::npos);
    EXPECT_EQ(modelsBelow(merged), modelsBelow(dir.file("all")));
    // The merged shards must equal the single run in models and, seconds aside, in the report.
    EXPECT_EQ(withoutSeconds(readText(merged + "/report.csv")), withoutSeconds(readText(dir.file("all/report.csv"))));
}

TEST(BatchCli, AnOutputFolderInsideTheLibraryIsNotTakenForWaveforms) {
    Dir dir;
    const std::string lib = makeLibrary(dir);
    // -o points inside the library itself.
    const std::string command = "batch " + quoted(lib) + " --seed 8 --epochs 1 --size 3 -o " + quoted(lib + "/models");
    ASSERT_EQ(netmodel(dir, command).status, 0);
    // The cycles and the listening loops it wrote there are WAV files too.
    const CliRun again = netmodel(dir, command);
    EXPECT_EQ(again.status, 0) << again.err;
    // The models folder now holds WAV files too, yet the count stays at 4 and all four are already
    // done.
    EXPECT_NE(again.out.find("4 WAV files, 4 already done; training 0 models"), std::string::npos) << again.out;
}

TEST(BatchCli, ReportLeavesOutAModelThatIsNotTheOneItsRecordDescribes) {
    Dir dir;
    const std::string lib = makeLibrary(dir);
    const std::string out = dir.file("out");
    ASSERT_EQ(netmodel(dir, "batch " + quoted(lib) + " --seed 3 --epochs 1 -o " + quoted(out)).status, 0);
    std::string model = readText(out + "/saw.net");
    model[30] = static_cast<char>(model[30] ^ 1);  // a parameter's bit: still a valid model, not this one
    ASSERT_TRUE(wavgen::writeFileBytes(out + "/saw.net", asBytes(model)));
    const CliRun run = netmodel(dir, "report " + quoted(out));
    // The status is 1, the model is named, and its row is left out, giving 1 header + 3 rows.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("saw.net: missing, damaged or not the model its record describes"), std::string::npos)
        << run.err;
    const std::string csv = readText(out + "/report.csv");
    EXPECT_EQ(csv.find("saw.wav"), std::string::npos);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 3);
}

TEST(BatchCli, WritesAPageWithOneCardPerModelAndTheListeningLoops) {
    Dir dir;
    const std::string lib = makeLibrary(dir);
    const std::string out = dir.file("out");
    ASSERT_EQ(netmodel(dir, "batch " + quoted(lib) + " --seed 3 --epochs 1 -o " + quoted(out)).status, 0);
    const std::string page = readText(out + "/index.html");
    size_t cards = 0;
    // Counts each opening of a card div, searching on from one past the last match.
    for (size_t at = page.find("<div class=\"card "); at != std::string::npos; at = page.find("<div class=\"card ", at + 1)) {
        ++cards;
    }
    EXPECT_EQ(cards, 4u);
    EXPECT_EQ(page.find("http"), std::string::npos) << "the page must not reach the network";
    EXPECT_NE(page.find("src=\"listen/keys/organ.goal.wav\""), std::string::npos);
    for (const char* loop : {"/listen/keys/organ.goal.wav", "/listen/keys/organ.model.wav"}) {
        WaveTable table;
        ASSERT_EQ(loadWaveTable((out + loop).c_str(), table), WavStatus::Ok) << loop;
        EXPECT_EQ(table.sampleCount, 44100u) << "one second at 44100 Hz";
        // 196 whole cycles: the loop repeats every 225 frames and has no seam.
        EXPECT_EQ(table.samples[0], table.samples[225]);
        // 44100 - 225 = 43875 is a multiple of 225, so that frame repeats frame 0 as well.
        EXPECT_EQ(table.samples[44100 - 225], table.samples[0]);
        releaseWaveTable(table);
    }
}

TEST(BatchCli, HelpAndUsageErrors) {
    Dir dir;
    const CliRun help = netmodel(dir, "batch --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--shard K/N"), std::string::npos);
    EXPECT_EQ(netmodel(dir, "report --help").status, 0);
    const CliRun bad = netmodel(dir, "batch x.wav -o out --tries 0");
    // Usage errors exit with status 2 and write only to stderr.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("--tries"), std::string::npos);
    // report without a folder is also a usage error.
    EXPECT_EQ(netmodel(dir, "report").status, 2);
    // The top-level help lists the batch usage.
    EXPECT_NE(netmodel(dir, "--help").out.find("batch SOURCE... -o OUTDIR"), std::string::npos);
}
