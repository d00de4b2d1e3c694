#pragma once

// netmodel's commands for looking at and listening to one model: a loop at a
// pitch, the full-resolution picture as SVG, the harmonics side by side, and
// the help of every command.

#include <cstdint>
#include <string>
#include <vector>

#include "nn/network.h"

namespace listen {

// The help of one command, or nullptr for a name that isn't one.
const char* commandHelp(const std::string& command);

// Whether the file starts as a RIFF/WAVE file does (so it isn't a model).
bool looksLikeWav(const char* path);

// A note name as "A4", "C#3", "Eb2" (octaves -1 to 9, A4 = 440 Hz, equal
// temperament) to its frequency. False for anything else.
bool parseNote(const std::string& name, double& hz);

constexpr uint32_t kListenRate = 44100;
constexpr double kMaxListenSeconds = 600.0;

// `seconds` of the model played at `hz`: sample i at phase frac(i * hz / rate).
std::vector<int16_t> renderAtPitch(Network& net, double hz, double seconds, uint32_t rate = kListenRate);

// render MODEL OUT.wav --seconds S (--note N | --hz F)
int runRenderAtPitch(const char* modelPath, const char* outPath, double hz, double seconds);
// plot MODEL [WAV] --svg OUT.svg
int runPlotSvg(const char* modelPath, const char* wavPath, const char* outPath);
// spectrum MODEL WAV
int runSpectrum(const char* modelPath, const char* wavPath);

}  // namespace listen
