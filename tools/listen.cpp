/*
 * Implements the commands for looking at and listening to a model, on top of the shared loaders.
 * Each run function loads into a commandfiles::Loaded, so the network and table are released on
 * every return. The pitched render evaluates the network once per frame at phase frac(i * hz /
 * rate). The SVG plot and the spectrum sample goal and model over the same number of points so
 * that the two line up. commandHelp looks a command up in a fixed table of texts.
 */
#include "tools/listen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "app/messages.h"
#include "app/platform_files.h"
#include "nn/forward.h"
#include "nn/model_output.h"
#include "nn/model_reader.h"
#include "tools/command_files.h"
#include "tools/report.h"
#include "tools/spectrum.h"
#include "tools/wavgen.h"
#include "wave/wav_reader.h"

namespace listen {

namespace {

struct Help {
    const char* command;
    const char* text;
};

// One entry per command that has its own help; commandHelp returns nullptr for any name not listed
// here.
const Help kHelp[] = {
    {"info",
     "usage: netmodel info FILE...\n"
     "Checks each model file byte by byte and shows its layers, the parameter indices and\n"
     "where they stand in the file. Exit status 1 if any file fails a check.\n"},
    {"plot",
     "usage: netmodel plot FILE [WAV] [--svg OUT.svg]\n"
     "Draws the model's output (#) over one cycle, over the waveform (+) if given, as the\n"
     "trainer draws it. With --svg, writes the full-resolution picture to OUT.svg instead.\n"},
    {"render",
     "usage: netmodel render FILE OUT.wav [--frames N]\n"
     "       netmodel render FILE OUT.wav --seconds S (--note A2 | --hz F)\n"
     "Writes one cycle of the model's output as a 16-bit mono WAV of N frames (default 600),\n"
     "or S seconds of it played at a pitch (a note name, A4 = 440 Hz, or a frequency) at\n"
     "44100 Hz, for listening.\n"},
    {"compare",
     "usage: netmodel compare FILE WAV [FILE WAV]...\n"
     "For each pair: the mean absolute error of the model against the waveform on a fixed\n"
     "grid of 4096 phases, and the worst phase.\n"},
    {"spectrum",
     "usage: netmodel spectrum FILE WAV\n"
     "The levels of the first 32 harmonics of the waveform and of the model, side by side,\n"
     "in dB relative to a full-scale sine, and their difference.\n"},
};

using commandfiles::fileError;
using commandfiles::loadModel;
using commandfiles::loadWave;
using Owned = commandfiles::Loaded;

bool writeText(const char* path, const std::string& text) {
    return platform::writeFileReplacing(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

const char* commandHelp(const std::string& command) {
    for (const Help& h : kHelp) {
        if (command == h.command) return h.text;
    }
    return nullptr;
}

// Only the first 12 bytes are read: "RIFF", a 4-byte size, then "WAVE". A file that can't be
// opened or is shorter than that fails.
bool looksLikeWav(const char* path) {
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    if (!in.read(head, sizeof head)) return false;
    return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

bool parseNote(const std::string& name, double& hz) {
    // Semitones above C for each letter, indexed by letter - 'A'.
    static const int kSemitoneOfLetter[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G from C
    if (name.empty()) return false;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (letter < 'A' || letter > 'G') return false;
    int semitone = kSemitoneOfLetter[letter - 'A'];
    size_t at = 1;
    // At most one accidental, '#' or lowercase 'b'. It may cross the octave, so "B#3" lands on C4
    // and "Cb4" on B3.
    if (at < name.size() && (name[at] == '#' || name[at] == 'b')) {
        semitone += name[at] == '#' ? 1 : -1;
        ++at;
    }
    const std::string octaveText = name.substr(at);
    // Only "-1" or a single digit is accepted, so "A10" or a bare "A" is refused before stoi sees
    // it.
    if (octaveText != "-1" && !(octaveText.size() == 1 && octaveText[0] >= '0' && octaveText[0] <= '9')) return false;
    const int octave = std::stoi(octaveText);
    // MIDI numbering with A4 = 69: A2 gives 3 * 12 + 9 = 45, so 440 * 2^(-24/12) = 110 Hz.
    const int midi = (octave + 1) * 12 + semitone;
    hz = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
    return true;
}

std::vector<int16_t> renderAtPitch(Network& net, double hz, double seconds, uint32_t rate) {
    // Rounded to the nearest frame: 2 s at 44100 Hz gives 88200 frames.
    const uint64_t frames = static_cast<uint64_t>(std::llround(seconds * rate));
    std::vector<int16_t> samples(frames);
    const double step = hz / rate;
    for (uint64_t i = 0; i < frames; ++i) {
        // The phase from the frame number each time, so it never drifts.
        const double turns = static_cast<double>(i) * step;
        // Only the fraction is kept: at 110 Hz and a 44100 Hz rate, frame 1000 is about 2.494
        // turns, so its phase is about 0.494.
        const float phase = static_cast<float>(turns - std::floor(turns));
        float output = 0.0f;
        evaluateNetwork(net, &phase, &output);
        samples[i] = sampleOfAmplitude(output);
    }
    return samples;
}

int runRenderAtPitch(const char* modelPath, const char* outPath, double hz, double seconds) {
    Owned o;
    if (!loadModel(modelPath, o.net)) return 1;
    const std::vector<int16_t> samples = renderAtPitch(o.net, hz, seconds);
    if (!platform::writeFileReplacing(outPath, wavgen::canonicalWav(samples))) {
        return fileError(outPath, "could not be written");
    }
    std::printf("Wrote %zu frames (%.3f s at %.2f Hz, 16-bit mono, 44100 Hz) to %s\n", samples.size(), seconds, hz,
                outPath);
    return 0;
}

int runPlotSvg(const char* modelPath, const char* wavPath, const char* outPath) {
    Owned o;
    if (!loadModel(modelPath, o.net)) return 1;
    if (wavPath != nullptr && !loadWave(wavPath, o.table)) return 1;
    // Every sample of the waveform (or compare's grid without one), at most 4096 points.
    const uint64_t points = wavPath != nullptr ? std::clamp<uint64_t>(o.table.sampleCount, 2, kComparePhases)
                                               : kComparePhases;
    const std::vector<float> goal =
        wavPath != nullptr ? spectrum::goalCycle(o.table, static_cast<int>(points)) : std::vector<float>();
    const std::vector<float> model = spectrum::modelCycle(o.net, static_cast<int>(points));
    std::string svg = report::waveSvg(goal, model);
    // Standalone, the file needs its namespace and its own colours.
    svg.replace(0, 4, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"400\"");
    // The style and a white background go right after the first '>', ahead of every drawn element.
    svg.insert(svg.find('>') + 1,
               "<style>polyline{fill:none;stroke-width:1.5;vector-effect:non-scaling-stroke}"
               ".goal{stroke:#1f6feb}.model{stroke:#e5534b}.axis{stroke:#ccc}</style>"
               "<rect width=\"600\" height=\"200\" fill=\"#fff\"/>");
    if (!writeText(outPath, svg + "\n")) return fileError(outPath, "could not be written");
    std::printf("Wrote %llu points of the model%s to %s\n", static_cast<unsigned long long>(points),
                wavPath != nullptr ? " and the waveform" : "", outPath);
    return 0;
}

int runSpectrum(const char* modelPath, const char* wavPath) {
    Owned o;
    if (!loadModel(modelPath, o.net)) return 1;
    if (!loadWave(wavPath, o.table)) return 1;
    // Both cycles use the same point count, so entry k of each vector is the same harmonic.
    const std::vector<double> goal = spectrum::harmonicLevelsDb(spectrum::goalCycle(o.table, spectrum::kSpectrumPoints));
    const std::vector<double> model = spectrum::harmonicLevelsDb(spectrum::modelCycle(o.net, spectrum::kSpectrumPoints));
    std::printf("harmonic   goal dB   model dB   difference\n");
    for (size_t k = 0; k < goal.size(); ++k) {
        // The difference is model minus goal: goal -20.0 dB and model -17.5 dB print +2.5.
        std::printf("%8zu  %8.1f  %9.1f  %+11.1f\n", k + 1, goal[k], model[k], model[k] - goal[k]);
    }
    return 0;
}

}  // namespace listen
