// netmodel: reads the trainer's model files back, to check one before it goes
// to the plug-in, to see or hear what it learned, and to measure it against a
// waveform.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/platform_files.h"
#include "app/plot.h"
#include "nn/forward.h"
#include "nn/model_output.h"
#include "nn/model_reader.h"
#include "nn/network.h"
#include "tools/batch.h"
#include "tools/command_files.h"
#include "tools/listen.h"
#include "tools/report.h"
#include "tools/wavgen.h"
#include "wave/wav_reader.h"

namespace {

constexpr int kExitFailure = 1;  // a file that can't be read, fails a check or can't be written
constexpr int kExitUsage = 2;    // a command line we don't understand

// The top-level help; each command's own help comes from listen::commandHelp.
const char* const kUsage =
    "usage: netmodel COMMAND ARGS...\n"
    "Reads model files written by nettrainer.\n"
    "\n"
    "commands:\n"
    "  info FILE...                        check each file and show its layers\n"
    "  plot FILE [WAV] [--svg OUT.svg]     draw the model's output (#), over the waveform (+) if given;\n"
    "                                      or write the full-resolution picture as SVG\n"
    "  render FILE OUT.wav [--frames N]    write one cycle of the output as a 16-bit mono WAV\n"
    "                                      of N frames (default 600)\n"
    "  render FILE OUT.wav --seconds S (--note A2 | --hz F)\n"
    "                                      S seconds of the model at a pitch, for listening\n"
    "  compare FILE WAV [FILE WAV]...      mean absolute error against the waveform, and the worst phase\n"
    "  spectrum FILE WAV                   the first 32 harmonics of waveform and model, in dB\n"
    "  batch SOURCE... -o OUTDIR [...]     train a model for every WAV file, with a report\n"
    "  report OUTDIR                       rebuild a batch folder's report.csv and index.html\n"
    "  COMMAND --help                      the options of one command\n"
    "  --help                              show this text\n"
    "  --version                           show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when a file can't be read, fails a check or can't be written,\n"
    "2 for a command line that isn't understood.\n";

// Every command-line mistake ends here: the message goes to stderr with control bytes made
// printable, and the exit status is 2.
int usageError(const std::string& message) {
    std::fprintf(stderr, "netmodel: %s (try netmodel --help)\n", printableText(message).c_str());
    return kExitUsage;
}

// A path as it may be shown: control bytes in a name become '?'.
std::string shown(const char* path) { return printableText(path); }

using commandfiles::fileError;

using commandfiles::loadModel;
using commandfiles::loadWave;
using Session = commandfiles::Loaded;

// Reads and checks the bytes itself rather than through loadModel, because it needs both the
// shape, to rebuild the layer offsets, and the raw bytes, for their size and positions.
int runInfo(const char* path) {
    // A WAV file gets its own message pointing at compare, ahead of the general model checks.
    if (listen::looksLikeWav(path)) {
        return fileError(path, "is a WAV file, not a model (netmodel compare MODEL WAV measures a model against it)");
    }
    std::vector<uint8_t> bytes;
    // A missing or unreadable file is reported before any check runs.
    if (!readModelFileBytes(path, bytes)) return fileError(path, "can't be opened or read");
    ModelShape shape;
    const ModelReadResult result = checkModelBytes(bytes, shape);
    if (result.check != ModelCheck::Passed) return fileError(path, describeModelReadResult(result));

    Session s;
    // Built from the checked shape to get each layer's size and parameter offsets.
    if (!buildNetwork(s.net, shape)) return fileError(path, "no memory for the parameters");
    const uint64_t layerCount = s.net.layers.size;
    // Parameters start after 4 bytes plus 4 per layer, and each takes 4 bytes: with 5 layers they
    // start at byte 24.
    const uint64_t paramsStart = 4 + 4 * layerCount;

    std::printf("Model: %s\n", shown(path).c_str());
    std::printf("Shape: %s (%llu layers)\n", formatHiddenSizes(shape).c_str(),
                static_cast<unsigned long long>(layerCount));
    std::printf("\n");
    // Parameter indices and the byte offsets where the same values stand in the file.
    std::printf("layer   size  activation  biases  weights  bias bytes  weight bytes\n");
    for (uint64_t l = 0; l < layerCount; ++l) {
        const LayerInfo& layer = s.net.layers[l];
        // Layer 0 is the input and has no activation or parameters; any other layer is sigmoid or,
        // failing that, relu.
        const char* activation = l == 0 ? "(input)" : layer.activation == Sigmoid ? "sigmoid" : "relu";
        if (l == 0) {
            std::printf("%5llu  %5u  %-10s  %6s  %7s  %10s  %12s\n", static_cast<unsigned long long>(l),
                        layerSize(s.net, l), activation, "-", "-", "-", "-");
            continue;
        }
        // Byte positions are paramsStart plus 4 per index: bias index 8 with paramsStart 24 stands
        // at byte 56.
        std::printf("%5llu  %5u  %-10s  %6u  %7u  %10llu  %12llu\n", static_cast<unsigned long long>(l),
                    layerSize(s.net, l), activation, layer.biasOffset, layer.weightOffset,
                    static_cast<unsigned long long>(paramsStart + 4ull * layer.biasOffset),
                    static_cast<unsigned long long>(paramsStart + 4ull * layer.weightOffset));
    }
    std::printf("\n");
    // Every valid model has at least the output bias, so the range is never empty.
    std::printf("Parameters: %u (%u biases, %u weights) at bytes %llu to %llu\n", parameterCount(s.net),
                s.net.biasCount, s.net.weightCount, static_cast<unsigned long long>(paramsStart),
                static_cast<unsigned long long>(paramsStart + 4ull * parameterCount(s.net) - 1));
    // Whatever follows the last parameter, up to the end of the file, is shown as the activation
    // bytes.
    std::printf("Activation bytes at %llu to %llu\n",
                static_cast<unsigned long long>(paramsStart + 4ull * parameterCount(s.net)),
                static_cast<unsigned long long>(bytes.size() - 1));
    std::printf("File size: %llu bytes\n", static_cast<unsigned long long>(bytes.size()));
    std::printf("Checks: all passed\n");
    // A valid file can still hold a model that can't learn or vary.
    for (uint64_t l = 1; l + 1 < layerCount; ++l) {
        if (layerSize(s.net, l) == 0) {
            std::printf("Note: hidden layer %llu has no neurons, so the output does not depend on the phase.\n",
                        static_cast<unsigned long long>(l));
            break;
        }
    }
    return 0;
}

int runPlot(const char* modelPath, const char* wavPath) {
    Session s;
    // Either load failure has already been reported, so only the status is returned.
    if (!loadModel(modelPath, s.net)) return kExitFailure;
    if (wavPath != nullptr && !loadWave(wavPath, s.table)) return kExitFailure;
    PlotCanvas canvas;
    // The canvas is cleared before any trace; the goal goes on first when given, then the model.
    clearPlotCanvas(canvas);
    if (wavPath != nullptr) plotGoalTrace(canvas, s.table);
    plotNetworkTrace(canvas, s.net);
    std::fputs(renderPlotCanvas(canvas).c_str(), stdout);
    std::fputs(kPlotLegend, stdout);
    return 0;
}

// A decimal count from 1 to kMaxRenderFrames, nothing else.
bool parseFrames(const char* text, uint32_t& frames) {
    // A leading digit is required because strtoull would also take a sign or leading spaces: "-1"
    // would wrap to a huge count and " 5" would pass. An empty string fails here too.
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // Anything after the digits, an overflow, 0, or more than kMaxRenderFrames is refused, and
    // frames is left as it was.
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxRenderFrames) return false;
    frames = static_cast<uint32_t>(value);
    return true;
}

// Above this many multiply-adds (some seconds of work) a render reports its
// progress on standard error: the largest model at the most frames takes hours.
constexpr uint64_t kQuietRenderWork = uint64_t{1} << 32;

// renderModelCycle, frame by frame, telling how far it got when it takes long.
std::vector<int16_t> renderWithProgress(Network& net, uint32_t frames) {
    // Work is frames times parameters in 64 bits: 600 frames of a 10000-parameter model is
    // 6,000,000, far below 2^32, so that render takes the quiet path.
    const uint64_t work = uint64_t{frames} * parameterCount(net);
    if (work <= kQuietRenderWork) return renderModelCycle(net, frames);
    std::vector<int16_t> samples(frames);
    uint32_t reported = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        // Phases i / frames cover [0, 1) in equal steps, so the cycle loops without repeating a
        // sample.
        const float phase = static_cast<float>(i) / static_cast<float>(frames);
        float output = 0.0f;
        evaluateNetwork(net, &phase, &output);
        samples[i] = sampleOfAmplitude(output);
        // A line goes out each time the percentage enters a new 5% band: with 1000 frames, that
        // happens at frames 50, 100 and so on, and 0% is never printed.
        const uint32_t percent = static_cast<uint32_t>((uint64_t{i} + 1) * 100 / frames);
        if (percent / 5 != reported / 5) {
            reported = percent;
            std::fprintf(stderr, "netmodel: rendered %u%% (%u of %u frames)\n", percent, i + 1, frames);
        }
    }
    return samples;
}

int runRender(const char* modelPath, const char* outPath, uint32_t frames) {
    Session s;
    if (!loadModel(modelPath, s.net)) return kExitFailure;
    const std::vector<int16_t> samples = renderWithProgress(s.net, frames);
    // Through a temporary file: a full disk or a kill leaves the old file whole.
    const std::vector<uint8_t> bytes = wavgen::canonicalWav(samples);
    if (!platform::writeFileReplacing(outPath, bytes.data(), bytes.size())) {
        return fileError(outPath, "could not be written");
    }
    std::printf("Wrote %u frames (16-bit mono, 44100 Hz) to %s\n", frames, shown(outPath).c_str());
    return 0;
}

int runCompare(const char* modelPath, const char* wavPath) {
    Session s;
    if (!loadModel(modelPath, s.net)) return kExitFailure;
    if (!loadWave(wavPath, s.table)) return kExitFailure;
    // All the measuring is done by compareModelToWave; this function only prints its figures.
    const ModelComparison c = compareModelToWave(s.net, s.table);
    std::printf("Mean absolute error: %.2f%% over %u phases\n", c.meanErrorPercent, kComparePhases);
    std::printf("Worst phase: %.6f (error %.2f%%, model %.5f, goal %.5f)\n", static_cast<double>(c.worstPhase),
                static_cast<double>(c.worstErrorPercent), static_cast<double>(c.worstOutput),
                static_cast<double>(c.worstGoal));
    return 0;
}

// Dispatches on argv[1]; args and operands cover everything after the command.
int runCommand(int argc, char** argv) {
    if (argc < 2) return usageError("no command given");
    const std::string command = argv[1];
    const int operands = argc - 2;
    char** args = argv + 2;

    // Three spellings of the top-level help, each of which refuses extra arguments.
    if (command == "--help" || command == "-h" || command == "help") {
        if (operands != 0) return usageError("--help takes no arguments");
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        if (operands != 0) return usageError("--version takes no arguments");
        std::printf("netmodel %s\n", NETTRAINER_VERSION);
        return 0;
    }
    // Per-command help is given only when --help is the sole operand and the command has a table
    // entry; otherwise the command parses it like any other argument.
    if (operands == 1 && (std::strcmp(args[0], "--help") == 0 || std::strcmp(args[0], "-h") == 0)) {
        if (const char* help = listen::commandHelp(command)) {
            std::fputs(help, stdout);
            return 0;
        }
    }
    if (command == "info") {
        if (operands < 1) return usageError("info takes one or more model files");
        int status = 0;
        // Every file is tried even after one fails, and the status is 1 if any failed. stdout is
        // flushed before each file so its output stays in order with stderr messages.
        for (int i = 0; i < operands; ++i) {
            if (i > 0) std::printf("\n");
            std::fflush(stdout);
            if (runInfo(args[i]) != 0) status = kExitFailure;
        }
        return status;
    }
    if (command == "plot") {
        const char* svg = nullptr;
        std::vector<const char*> files;
        for (int i = 0; i < operands; ++i) {
            if (std::strcmp(args[i], "--svg") == 0) {
                if (i + 1 >= operands) return usageError("--svg needs a file name");
                svg = args[++i];
            } else if (args[i][0] == '-' && args[i][1] != '\0') {
                return usageError(std::string("unknown option '") + args[i] + "' for plot");
            } else {
                files.push_back(args[i]);
            }
        }
        // A model and an optional WAV; with --svg, the same files go to the SVG writer.
        if (files.size() != 1 && files.size() != 2) return usageError("plot takes a model file and an optional WAV file");
        const char* wav = files.size() == 2 ? files[1] : nullptr;
        if (svg != nullptr) return listen::runPlotSvg(files[0], wav, svg);
        return runPlot(files[0], wav);
    }
    if (command == "render") {
        uint32_t frames = kDefaultRenderFrames;
        double seconds = 0.0, hz = 0.0;
        bool framesGiven = false;
        std::vector<const char*> files;
        for (int i = 0; i < operands; ++i) {
            // These three options each take a value, and together they select the pitched render.
            const bool pitched = std::strcmp(args[i], "--seconds") == 0 || std::strcmp(args[i], "--note") == 0 ||
                                 std::strcmp(args[i], "--hz") == 0;
            if (std::strcmp(args[i], "--frames") == 0) {
                if (i + 1 >= operands) return usageError("--frames needs a count");
                if (!parseFrames(args[i + 1], frames)) {
                    return usageError("--frames takes a whole number from 1 to " + std::to_string(kMaxRenderFrames) +
                                      ", not '" + args[i + 1] + "'");
                }
                framesGiven = true;
                ++i;
            } else if (pitched) {
                if (i + 1 >= operands) return usageError(std::string(args[i]) + " needs a value");
                const std::string option = args[i];
                const char* value = args[++i];
                char* end = nullptr;
                const double number = std::strtod(value, &end);
                // A leading digit is required, so signs, spaces, ".5", "inf" and "nan" are refused
                // even though strtod reads them.
                const bool isNumber = value[0] >= '0' && value[0] <= '9' && *end == '\0';
                if (option == "--seconds") {
                    // Written as a negated range so that any value outside (0, 600] fails: "1e999"
                    // parses as infinity and is refused here.
                    if (!isNumber || !(number > 0.0 && number <= listen::kMaxListenSeconds)) {
                        return usageError(std::string("--seconds takes a duration above 0 and up to 600, not '") +
                                          value + "'");
                    }
                    seconds = number;
                } else if (option == "--hz") {
                    // 22050 is half of the 44100 Hz listening rate.
                    if (!isNumber || !(number > 0.0 && number < 22050.0)) {
                        return usageError(std::string("--hz takes a frequency above 0 and below 22050, not '") +
                                          value + "'");
                    }
                    hz = number;
                } else if (!listen::parseNote(value, hz)) {
                    return usageError(std::string("--note takes a note name such as A2, C#4 or Eb3, not '") + value +
                                      "'");
                }
            } else if (args[i][0] == '-' && args[i][1] != '\0') {
                return usageError(std::string("unknown option '") + args[i] + "' for render");
            } else {
                files.push_back(args[i]);
            }
        }
        if (files.size() != 2) return usageError("render takes a model file and an output WAV file");
        // Any pitch or duration selects the pitched render, which needs both and refuses --frames;
        // otherwise the one-cycle render runs with frames, or the default.
        if (seconds > 0.0 || hz > 0.0) {
            if (framesGiven) return usageError("render takes --frames or --seconds with a pitch, not both");
            if (seconds <= 0.0 || hz <= 0.0) return usageError("render --seconds needs a pitch (--note or --hz), and a pitch needs --seconds");
            return listen::runRenderAtPitch(files[0], files[1], hz, seconds);
        }
        return runRender(files[0], files[1], frames);
    }
    if (command == "compare") {
        // An even count of at least two: one model and one WAV per pair.
        if (operands < 2 || operands % 2 != 0) return usageError("compare takes pairs of a model file and a WAV file");
        int status = 0;
        for (int i = 0; i < operands; i += 2) {
            // Headings appear only when more than one pair is compared, with a blank line between
            // pairs.
            if (operands > 2) std::printf("%s%s against %s\n", i > 0 ? "\n" : "", args[i], args[i + 1]);
            std::fflush(stdout);
            if (runCompare(args[i], args[i + 1]) != 0) status = kExitFailure;
        }
        return status;
    }
    if (command == "spectrum") {
        if (operands != 2) return usageError("spectrum takes a model file and a WAV file");
        return listen::runSpectrum(args[0], args[1]);
    }
    if (command == "batch") {
        batch::Options options;
        const std::string problem = batch::parseOptions(operands, args, options);
        // Help is answered before any problem, so batch --help prints the usage whatever else was
        // given; the comma expression returns 0 after printing.
        if (options.help) return std::fputs(batch::kBatchUsage, stdout), 0;
        if (!problem.empty()) return usageError(problem);
        return batch::runBatch(options);
    }
    // The report command parses its own arguments.
    if (command == "report") return report::runReportCommand(operands, args);
    return usageError("unknown command '" + command + "'");
}

}  // namespace

// Standard output is checked once at the end: a report that never arrived
// (a full disk, a closed pipe) is a failure like any other.
int main(int argc, char** argv) {
    // A closed pipe is a failed write to report, not a silent death.
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Starts as a usage error and is replaced by the command's status; running out of memory
    // anywhere in a command becomes status 1 with a message.
    int status = kExitUsage;
    try {
        status = runCommand(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("netmodel: not enough memory\n", stderr);
        status = kExitFailure;
    }
    // The flush pushes out anything still buffered, and ferror also catches a write that failed
    // earlier in the run.
    const bool outputFailed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (outputFailed) {
        std::fputs("netmodel: standard output: write failed\n", stderr);
        // A failed output turns success into 1 but keeps an earlier non-zero status, such as 2.
        if (status == 0) status = kExitFailure;
    }
    return status;
}
