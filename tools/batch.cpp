/*
 * Trains one network per WAV file found under the given sources and writes each model, its
 * reference cycle and a record beside it, then a report for the output folder. Command-line
 * options become an Options value, the sources become a sorted list of unique relative paths, and
 * files already finished with the same settings are dropped from the list. Each remaining file
 * gets K tries, and each try is one numbered work item taken from a shared atomic counter by
 * worker threads. The lock in Run guards the per-file results and the progress counters. The try
 * that finishes a file keeps the lowest-error model and writes its files under that lock. SIGINT
 * and SIGTERM only set a flag: workers stop between epochs, and the report is skipped.
 */
#include "tools/batch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/messages.h"
#include "app/platform_files.h"
#include "nn/model_file.h"
#include "nn/model_output.h"
#include "nn/model_reader.h"
#include "nn/pcg32.h"
#include "nn/training.h"
#include "tools/batch_record.h"
#include "tools/report.h"
#include "tools/utf8_path.h"
#include "tools/wavgen.h"
#include "wave/training_set.h"
#include "wave/wav_reader.h"

namespace fs = std::filesystem;

namespace batch {

const char* const kBatchUsage =
    "usage: netmodel batch SOURCE... -o OUTDIR [--size 8x8x8] [--epochs 5000] [--tries 1]\n"
    "                      [--seed N] [--jobs N] [--shard K/N]\n"
    "Trains a model for every WAV file, as the trainer does, and writes a report.\n"
    "\n"
    "  SOURCE        a WAV file, or a folder searched recursively for .wav files (any case)\n"
    "  -o OUTDIR     where the models go, each under its source's relative path, .wav -> .net\n"
    "  --size S      hidden layer sizes, read as the trainer reads its size line (default 8x8x8)\n"
    "  --epochs N    epochs per model (default 5000)\n"
    "  --tries K     train with seeds N .. N+K-1 and keep the lowest error on compare's grid\n"
    "  --seed N      the clock value the generator is seeded from (default: now, printed)\n"
    "  --jobs N      models trained at once, one per thread (default: the hardware threads)\n"
    "  --shard K/N   only the K-th of N shares of the sorted file list (files dealt out in turn)\n"
    "\n"
    "A model whose file and record show it was made with the same settings is skipped, so\n"
    "an interrupted run (Ctrl+C) resumes where it stopped. Writes OUTDIR/report.csv and\n"
    "OUTDIR/index.html. Exit status 0 when every file gave a model, 1 otherwise, 2 for a\n"
    "command line that isn't understood.\n";

namespace {

// Parses the whole of text as a base-10 number within low..high, leaving value untouched on
// failure. The first-character test rejects an empty string, leading spaces and any sign, which
// strtoll would accept. "12x" fails on the end pointer, and an out-of-range number fails on errno.
bool parseWhole(const char* text, long long low, long long high, long long& value) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// Compares the last four characters without regard to case, so "Song.WAV" matches and "wav" alone,
// being too short, does not.
bool endsWithWav(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".wav";
}

}  // namespace

// Returns an empty string on success and the message to print otherwise. --help returns at once,
// before the other arguments are checked. The word after a value-taking option is always used as
// its value, even if it starts with '-'. A lone "-" counts as a source, and a repeated option
// keeps its last value.
std::string parseOptions(int count, char** args, Options& options) {
    bool outGiven = false;
    for (int i = 0; i < count; ++i) {
        const std::string arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return "";
        }
        const bool takesValue = arg == "-o" || arg == "--size" || arg == "--epochs" || arg == "--tries" ||
                                arg == "--seed" || arg == "--jobs" || arg == "--shard";
        if (!takesValue) {
            if (arg.size() > 1 && arg[0] == '-') return "unknown option '" + arg + "' for batch";
            options.sources.push_back(arg);
            continue;
        }
        if (i + 1 >= count) return arg + " needs a value";
        const char* value = args[++i];
        long long number = 0;
        if (arg == "-o") {
            options.outDir = value;
            outGiven = true;
        } else if (arg == "--size") {
            options.sizeText = value;
        } else if (arg == "--epochs") {
            if (!parseWhole(value, 0, 100000000, number)) {
                return std::string("--epochs takes a whole number from 0 to 100000000, not '") + value + "'";
            }
            options.epochs = static_cast<int>(number);
        } else if (arg == "--tries") {
            if (!parseWhole(value, 1, 1000, number)) {
                return std::string("--tries takes a whole number from 1 to 1000, not '") + value + "'";
            }
            options.tries = static_cast<int>(number);
        } else if (arg == "--seed") {
            // The bounds are inclusive, so 2^62 itself is accepted. Later try seeds are seed + t,
            // and that sum stays far from the int64_t limit.
            if (!parseWhole(value, 0, (1ll << 62), number)) {
                return std::string("--seed takes a whole number from 0 to 2^62, not '") + value + "'";
            }
            options.seed = number;
            options.seedGiven = true;
        } else if (arg == "--jobs") {
            if (!parseWhole(value, 1, 1024, number)) {
                return std::string("--jobs takes a whole number from 1 to 1024, not '") + value + "'";
            }
            options.jobs = static_cast<int>(number);
        } else {
            const std::string shard = value;
            const size_t slash = shard.find('/');
            long long k = 0, n = 0;
            // Both sides must be plain numbers, so "2/" or "/3" fails. K must not exceed N: "3/2"
            // is rejected and "2/2" is accepted.
            if (slash == std::string::npos || !parseWhole(shard.substr(0, slash).c_str(), 1, 1000000, k) ||
                !parseWhole(shard.substr(slash + 1).c_str(), 1, 1000000, n) || k > n) {
                return "--shard takes K/N with 1 <= K <= N, not '" + shard + "'";
            }
            options.shardIndex = static_cast<int>(k);
            options.shardCount = static_cast<int>(n);
        }
    }
    if (options.sources.empty()) return "batch needs at least one WAV file or folder";
    if (!outGiven || options.outDir.empty()) return "batch needs an output folder (-o OUTDIR)";
    return "";
}

// Folders are walked recursively and directly named files are taken as they are, whatever their
// extension. Each SourceFile pairs the path as found with the path relative to its source. A
// directly named file's relative path is just its file name. Failures are appended to problems
// rather than ending the search, and files found before a walk error are kept.
std::vector<SourceFile> findSources(const std::vector<std::string>& sources, std::vector<std::string>& problems,
                                    const std::string& outDir) {
    std::vector<SourceFile> found;
    std::error_code outError;
    // Checked once, so a missing output folder never makes fs::equivalent fail on each entry.
    const bool outExists = !outDir.empty() && fs::is_directory(utf8Path(outDir), outError);
    for (const std::string& source : sources) {
        std::error_code error;
        const fs::path root = utf8Path(source);
        if (fs::is_directory(root, error)) {
            fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
            if (error) {
                problems.push_back(source + ": can't be searched (" + error.message() + ")");
                continue;
            }
            for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (error) {
                    problems.push_back(source + ": can't be searched (" + error.message() + ")");
                    break;
                }
                std::error_code kind;
                // The output folder inside a source holds the batch's own WAV files
                // (the cycles and the listening loops): never waveforms to train.
                if (outExists && it->is_directory(kind) && fs::equivalent(it->path(), utf8Path(outDir), kind)) {
                    // Skips everything below the output folder, while the walk goes on with that
                    // folder's siblings.
                    it.disable_recursion_pending();
                    continue;
                }
                if (!it->is_regular_file(kind) || !endsWithWav(it->path().filename().string())) continue;
                // The generic form uses '/' on every platform, so record sources and model names
                // match between runs on different systems.
                found.push_back({it->path().string(), it->path().lexically_relative(root).generic_string()});
            }
        } else if (fs::exists(root, error)) {
            found.push_back({source, root.filename().generic_string()});
        } else {
            problems.push_back(source + ": no such file or folder");
        }
    }
    // Sorting by relative path, then by full path, fixes the file order for sharding and makes the
    // kept duplicate the same on every run.
    std::sort(found.begin(), found.end(), [](const SourceFile& a, const SourceFile& b) {
        return a.relative != b.relative ? a.relative < b.relative : a.path < b.path;
    });
    // Two sources with the same relative path would write one model: keep the first.
    std::vector<SourceFile> unique;
    for (const SourceFile& file : found) {
        if (!unique.empty() && modelNameFor(unique.back().relative) == modelNameFor(file.relative)) {
            problems.push_back(file.path + ": its model " + modelNameFor(file.relative) + " would replace the one of " +
                               unique.back().path);
            continue;
        }
        unique.push_back(file);
    }
    return unique;
}

// Seeds the generator, draws training points from table, builds and initializes net, and then
// trains epochs single-epoch bursts. It returns false with an empty problem when stop was seen,
// and with a message when memory ran out. net belongs to the caller, which releases it. Each
// finished epoch is added to epochsDone so progress can move during a try.
bool trainLikeTheTrainer(const WaveTable& table, const std::string& sizeText, int epochs, int64_t seed,
                         const std::atomic<bool>* stop, Network& net, std::string& problem,
                         std::atomic<uint64_t>* epochsDone) {
    Pcg32 rng;
    seedFromClock(rng, seed);
    TrainingSet set;
    if (!drawTrainingSet(set, table, rng)) {
        problem = "not enough memory for the training points";
        return false;
    }
    // Releases the training set on every return after a successful draw, including the early
    // memory failures and a stop.
    struct SetOwner {
        TrainingSet& set;
        ~SetOwner() { releaseTrainingSet(set); }
    } owner{set};
    const ModelShape shape = parseModelSize(sizeText.c_str());
    TrainingPlan plan;
    if (!buildNetwork(net, shape)) {
        problem = "not enough memory for this model";
        return false;
    }
    initializeNetwork(net, rng);
    if (!prepareTraining(plan, net)) {
        problem = "not enough memory for this model";
        return false;
    }
    // One epoch per burst: the same training as longer bursts, and a stop
    // request is seen within an epoch.
    for (int e = 0; e < epochs; ++e) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
        trainBurst(plan, set, table, rng, 1, nullptr, nullptr);
        if (epochsDone != nullptr) epochsDone->fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

namespace {

// Set only by the signal handler and read by the workers and runBatch. An atomic store is what
// makes it usable from a handler.
std::atomic<bool> gStop{false};

extern "C" void requestStop(int) { gStop.store(true); }

// A missing or unreadable file gives an empty vector rather than an error.
std::vector<uint8_t> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a run's records must say for a model to count as done.
struct Expected {
    std::string shape;
    int epochs = 0;
    int tries = 0;
    bool seedGiven = false;
    int64_t seed = 0;
};

// The model exists, passes the reader's checks, is the file its record
// describes, and the record shows the same settings (and the same seed, when
// one was given; without --seed any seed will do).
bool alreadyDone(const std::string& modelPath, const std::string& relative, const Expected& expected) {
    std::error_code error;
    if (!fs::is_regular_file(utf8Path(modelPath), error)) return false;
    std::vector<uint8_t> bytes;
    if (!readModelFileBytes(modelPath.c_str(), bytes)) return false;
    ModelShape shape;
    if (checkModelBytes(bytes, shape).check != ModelCheck::Passed) return false;
    const std::vector<uint8_t> recordBytes = readWhole(recordPathFor(modelPath));
    ModelRecord record;
    if (!parseRecord(std::string(recordBytes.begin(), recordBytes.end()), record)) return false;
    if (!fs::is_regular_file(utf8Path(goalPathFor(modelPath)), error)) return false;
    return record.source == relative && record.shape == expected.shape && record.epochs == expected.epochs &&
           record.tries == expected.tries && (!expected.seedGiven || record.seed == expected.seed) &&
           record.modelBytes == bytes.size() && record.modelHash == fnv1a(bytes);
}

// One source file's share of the run. pending counts tries not yet reported back, and tries and
// models are indexed by try number. failed makes later tries of the file be skipped. models is
// emptied once the kept model is written.
struct FileWork {
    SourceFile source;
    std::string modelPath;
    int pending = 0;
    bool failed = false;
    std::vector<TryRecord> tries;
    std::vector<std::vector<uint8_t>> models;
};

// Rounds to whole seconds: 125.4 gives "2:05" and 3725.4 gives "1:02:05".
std::string clockText(double seconds) {
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

// Progress for people: a status line redrawn in place on a terminal, one
// line per model otherwise. Every call holds the batch's lock.
struct Progress {
    bool live = false;
    size_t total = 0;     // models to train
    size_t done = 0;
    size_t failed = 0;
    size_t triesTotal = 0;
    size_t triesDone = 0;
    // Epochs trained (or given up with a failed file) of all tries: the
    // bar and the time left move while the models train, not only when one ends.
    std::atomic<uint64_t> epochsDone{0};
    uint64_t epochsTotal = 0;
    size_t shownWidth = 0;
    double drawnAt = 0.0;  // elapsed seconds at the last redraw
    std::string lastError = "-";
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    void clear() {
        if (!live || shownWidth == 0) return;
        std::printf("\r%*s\r", static_cast<int>(shownWidth), "");
        std::fflush(stdout);
        shownWidth = 0;
    }
    // The fraction follows epochs and falls back to tries when there are zero epochs. With nothing
    // to train at all it counts as full. For example, 60 s elapsed at fraction 0.25 fills 6 of 24
    // marks and shows 180 s left as "3:00". Spaces pad over whatever remains of a longer earlier
    // line.
    void draw() {
        if (!live) return;
        constexpr int kBar = 24;
        // Clamped because a stopped or skipped try can be counted both from training and from the
        // skip path.
        const uint64_t epochs = std::min(epochsDone.load(), epochsTotal);
        const double fraction = epochsTotal > 0   ? static_cast<double>(epochs) / static_cast<double>(epochsTotal)
                                : triesTotal == 0 ? 1.0
                                                  : static_cast<double>(triesDone) / static_cast<double>(triesTotal);
        const int filled = static_cast<int>(fraction * kBar);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kBar - filled), '.');
        const double seconds = elapsed();
        drawnAt = seconds;
        const std::string left = fraction <= 0.0 ? "?" : clockText(seconds / fraction * (1.0 - fraction));
        char line[200];
        std::snprintf(line, sizeof line, "[%s] %zu/%zu models  elapsed %s  left %s  last error %s", bar.c_str(),
                      done + failed, total, clockText(seconds).c_str(), left.c_str(), lastError.c_str());
        const size_t width = std::strlen(line);
        std::printf("\r%s%*s", line, static_cast<int>(shownWidth > width ? shownWidth - width : 0), "");
        std::fflush(stdout);
        shownWidth = std::max(width, shownWidth);
    }
    void finished(const std::string& relative, const std::string& model, const ModelRecord& record, int keptTry) {
        ++done;
        char error[32];
        std::snprintf(error, sizeof error, "%.2f%%", record.tryRecords[static_cast<size_t>(keptTry)].errorPercent);
        lastError = error;
        if (live) {
            draw();
            return;
        }
        std::printf("[%zu/%zu] %s -> %s  %s  error %s", done + failed, total, relative.c_str(), model.c_str(),
                    record.shape.c_str(), error);
        if (record.tries > 1) std::printf(" (try %d of %d)", keptTry + 1, record.tries);
        std::printf("\n");
        std::fflush(stdout);
    }
    // Clears the live line first so the message doesn't land in the middle of it, then draws the
    // line again below.
    void problem(const std::string& text) {
        clear();
        std::fflush(stdout);
        std::fprintf(stderr, "netmodel: %s\n", text.c_str());
        std::fflush(stderr);
        draw();
    }
};

// Success is judged by whether the parent folder exists afterwards, so a folder that is already
// there counts. A path with no parent needs nothing.
bool makeParentFolders(const std::string& path) {
    std::error_code error;
    const fs::path parent = utf8Path(path).parent_path();
    if (parent.empty()) return true;
    fs::create_directories(parent, error);
    return fs::is_directory(parent, error);
}

// options is a reference, so a Run must not outlive the Options it was built from. next hands out
// work items, item = file * tries + try.
struct Run {
    explicit Run(const Options& given) : options(given) {}
    const Options& options;
    std::string shapeText;
    int64_t seed = 0;
    std::vector<FileWork> files;
    std::atomic<size_t> next{0};
    std::mutex lock;
    Progress progress;
};

// The last try of a file is done: keep the best, write the cycle, the model
// and then the record, each whole or not at all. Called with the lock held.
void finishFile(Run& run, FileWork& file, const WaveTable& table) {
    // A strict less-than keeps the earliest try among equal errors.
    size_t best = 0;
    for (size_t t = 1; t < file.tries.size(); ++t) {
        if (file.tries[t].errorPercent < file.tries[best].errorPercent) best = t;
    }
    file.tries[best].kept = true;
    ModelRecord record;
    record.source = file.source.relative;
    record.shape = run.shapeText;
    record.epochs = run.options.epochs;
    record.tries = run.options.tries;
    record.seed = run.seed;
    const std::vector<uint8_t>& bytes = file.models[best];
    record.modelBytes = bytes.size();
    record.modelHash = fnv1a(bytes);
    // Worked from the byte layout: 100 bytes with a first byte of 3 gives (100 - 4 - 15) / 4 = 20
    // with integer division.
    record.parameters = static_cast<uint32_t>((bytes.size() - 4 - 5 * static_cast<uint64_t>(bytes[0])) / 4);
    record.tryRecords = file.tries;

    const std::vector<int16_t> cycle(table.samples, table.samples + table.sampleCount);
    const std::string model = file.modelPath;
    // The cycle and the model are written before the record, and alreadyDone needs all three with
    // a matching hash. Output cut off before the record is written is therefore trained again on
    // the next run.
    if (!makeParentFolders(model) || !platform::writeFileReplacing(goalPathFor(model), wavgen::canonicalWav(cycle)) ||
        !platform::writeFileReplacing(model, bytes) ||
        !platform::writeFileReplacing(recordPathFor(model),
                                  [&] {
                                      const std::string text = formatRecord(record);
                                      return std::vector<uint8_t>(text.begin(), text.end());
                                  }())) {
        file.failed = true;
        ++run.progress.failed;
        run.progress.problem(model + ": could not be written");
        return;
    }
    // Frees the kept and the losing models of a finished file, which would otherwise stay in
    // memory until the run ends.
    file.models.clear();
    run.progress.finished(file.source.relative, modelNameFor(file.source.relative), record, static_cast<int>(best));
}

// Each thread owns its own table and network and reuses them across items. The table is reloaded
// only when the file index changes, which is usually the case with many tries per file, since
// consecutive items of one file tend to go to different threads. Shared state is touched only
// under run.lock, apart from the atomic counters.
void worker(Run& run) {
    WaveTable table;
    Network net;
    const size_t tries = static_cast<size_t>(run.options.tries);
    size_t loadedFile = SIZE_MAX;
    bool loaded = false;
    for (;;) {
        if (gStop.load()) break;
        const size_t item = run.next.fetch_add(1);
        // Once the counter passes the last item, every later fetch also does, so each worker
        // leaves by this test.
        if (item >= run.files.size() * tries) break;
        const size_t f = item / tries;
        // With 3 tries, item 7 is file 2, try 1.
        const size_t t = item % tries;
        FileWork& file = run.files[f];
        {
            std::lock_guard<std::mutex> guard(run.lock);
            if (file.failed) {
                ++run.progress.triesDone;
                // A skipped try still counts its epochs, so the bar and the time left reach the
                // end.
                run.progress.epochsDone += static_cast<uint64_t>(run.options.epochs);
                continue;
            }
        }
        if (loadedFile != f) {
            const WavStatus status = loadWaveTable(file.source.path.c_str(), table);
            loaded = status == WavStatus::Ok;
            loadedFile = f;
            if (!loaded) {
                std::lock_guard<std::mutex> guard(run.lock);
                ++run.progress.triesDone;
                run.progress.epochsDone += static_cast<uint64_t>(run.options.epochs);
                if (!file.failed) {
                    file.failed = true;
                    ++run.progress.failed;
                    run.progress.problem(file.source.path + ": " + wavFailureClause(status));
                }
                continue;
            }
        }
        if (!loaded) continue;
        const auto started = std::chrono::steady_clock::now();
        // Tries of one file use seeds S, S+1, ..., so a repeated run with the same --seed draws
        // the same points.
        const int64_t seed = run.seed + static_cast<int64_t>(t);
        std::string problem;
        const bool trained =
            trainLikeTheTrainer(table, run.options.sizeText, run.options.epochs, seed, &gStop, net, problem,
                                &run.progress.epochsDone);
        // A stopped try leaves triesDone and the file's pending count unchanged, so its file is
        // not written and is trained again on the next run.
        if (!trained && problem.empty()) break;  // stopped
        TryRecord record;
        record.seed = seed;
        std::vector<uint8_t> bytes;
        if (trained) {
            const ModelComparison c = compareModelToWave(net, table);
            record.errorPercent = c.meanErrorPercent;
            record.worstPhase = c.worstPhase;
            record.worstErrorPercent = c.worstErrorPercent;
            bytes = modelFileBytes(net);
        }
        record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::lock_guard<std::mutex> guard(run.lock);
        ++run.progress.triesDone;
        // Another try already failed the file, so this result is dropped.
        if (file.failed) continue;
        if (!trained) {
            file.failed = true;
            ++run.progress.failed;
            run.progress.problem(file.source.path + ": " + problem);
            continue;
        }
        file.tries[t] = record;
        file.models[t] = std::move(bytes);
        // A model whose tries are all done is written even after a stop request: it is whole.
        if (--file.pending == 0) finishFile(run, file, table);
        else run.progress.draw();
    }
    releaseNetwork(net);
    releaseWaveTable(table);
}

}  // namespace

// Prints source problems, builds the work list from the files of this shard that are not already
// done, and trains with the chosen number of threads while this thread redraws the status. It
// writes the report only when no stop was requested. The exit status is 1 when any source, model
// or the report failed, or when a stop was requested.
int runBatch(const Options& options) {
    std::error_code error;
    fs::create_directories(utf8Path(options.outDir), error);
    if (!fs::is_directory(utf8Path(options.outDir), error)) {
        std::fprintf(stderr, "netmodel: %s: the output folder can't be made\n", options.outDir.c_str());
        return 1;
    }
    std::vector<std::string> problems;
    const std::vector<SourceFile> all = findSources(options.sources, problems, options.outDir);
    for (const std::string& problem : problems) std::fprintf(stderr, "netmodel: %s\n", problem.c_str());

    Run run(options);
    // The size is normalized as the trainer reads it, so "8x8x8" and another spelling of the same
    // shape compare equal in records.
    run.shapeText = formatHiddenSizes(parseModelSize(options.sizeText.c_str()));
    // Without --seed the clock's seconds are used, and alreadyDone then accepts any recorded seed.
    run.seed = options.seedGiven ? options.seed : static_cast<int64_t>(std::time(nullptr));

    Expected expected{run.shapeText, options.epochs, options.tries, options.seedGiven, run.seed};
    size_t inShardCount = 0, skipped = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (!inShard(i, options.shardIndex, options.shardCount)) continue;
        ++inShardCount;
        const std::string model = (utf8Path(options.outDir) / utf8Path(modelNameFor(all[i].relative))).string();
        if (alreadyDone(model, all[i].relative, expected)) {
            ++skipped;
            continue;
        }
        FileWork work;
        work.source = all[i];
        work.modelPath = model;
        work.pending = options.tries;
        work.tries.resize(static_cast<size_t>(options.tries));
        work.models.resize(static_cast<size_t>(options.tries));
        run.files.push_back(std::move(work));
    }

    // hardware_concurrency may report 0, which becomes 1 thread.
    unsigned jobs = options.jobs > 0 ? static_cast<unsigned>(options.jobs) : std::thread::hardware_concurrency();
    if (jobs == 0) jobs = 1;
    const size_t items = run.files.size() * static_cast<size_t>(options.tries);
    // Never more threads than items, and at least one, so the loop below still runs when nothing
    // is left to train.
    if (jobs > items) jobs = static_cast<unsigned>(std::max<size_t>(items, 1));

    std::printf("Seed: %lld%s\n", static_cast<long long>(run.seed),
                options.seedGiven ? "" : " (the clock; give --seed to repeat this run)");
    if (run.shapeText != options.sizeText) {
        std::printf("Size: '%s' is read as %s, as the trainer reads it\n", options.sizeText.c_str(),
                    run.shapeText.c_str());
    }
    std::printf("%zu WAV files", inShardCount);
    if (options.shardCount > 1) std::printf(" in shard %d/%d (of %zu)", options.shardIndex, options.shardCount, all.size());
    std::printf(", %zu already done; training %zu models of %s, %d epochs, %d %s each, on %u %s\n", skipped,
                run.files.size(), run.shapeText.c_str(), options.epochs, options.tries,
                options.tries == 1 ? "try" : "tries", jobs, jobs == 1 ? "thread" : "threads");
    std::fflush(stdout);

    run.progress.live = platform::stdoutIsTerminal();
    run.progress.total = run.files.size();
    run.progress.triesTotal = items;
    run.progress.epochsTotal = items * static_cast<uint64_t>(options.epochs);
    gStop.store(false);
    // Installed only now, so Ctrl+C during the file search still ends the process at once.
    void (*previousInt)(int) = std::signal(SIGINT, requestStop);
    void (*previousTerm)(int) = std::signal(SIGTERM, requestStop);
    {
        std::lock_guard<std::mutex> guard(run.lock);
        run.progress.draw();
    }
    // The workers train; this thread keeps the status line's clock going.
    std::atomic<unsigned> running{jobs};
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < jobs; ++j) {
        threads.emplace_back([&run, &running] {
            worker(run);
            running.fetch_sub(1);
        });
    }
    while (running.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> guard(run.lock);
        // Redraws at most about once a second, so elapsed and left keep moving during long tries.
        if (run.progress.live && run.progress.elapsed() - run.progress.drawnAt >= 1.0) run.progress.draw();
    }
    for (std::thread& thread : threads) thread.join();
    run.progress.clear();

    // Source problems, duplicates included, count as failures for the exit status.
    const size_t failed = run.progress.failed + problems.size();
    if (gStop.load()) {
        // std::signal returns SIG_ERR when installing failed, and the default handling is restored
        // in that case.
        std::signal(SIGINT, previousInt == SIG_ERR ? SIG_DFL : previousInt);
        std::signal(SIGTERM, previousTerm == SIG_ERR ? SIG_DFL : previousTerm);
        std::printf("Stopped: %zu models finished and written; run the same command again to train the rest.\n",
                    run.progress.done);
        return 1;
    }
    // The handlers stay through the report, so a stop there too leaves no temporary file.
    std::vector<std::string> reportProblems;
    const std::vector<report::Entry> entries = report::collectEntries(options.outDir, reportProblems);
    // gStop is passed so a signal during report writing also stops it. The handlers are restored
    // only after it returns.
    const bool reported = report::writeReport(options.outDir, entries, reportProblems, &gStop);
    std::signal(SIGINT, previousInt == SIG_ERR ? SIG_DFL : previousInt);
    std::signal(SIGTERM, previousTerm == SIG_ERR ? SIG_DFL : previousTerm);
    for (const std::string& problem : reportProblems) std::fprintf(stderr, "netmodel: %s\n", problem.c_str());
    std::printf("Done in %s: %zu trained, %zu already done, %zu failed. Report: %s (%zu models)\n",
                clockText(run.progress.elapsed()).c_str(), run.progress.done, skipped, failed,
                (utf8Path(options.outDir) / "index.html").string().c_str(), entries.size());
    return failed == 0 && reported ? 0 : 1;
}

}  // namespace batch
