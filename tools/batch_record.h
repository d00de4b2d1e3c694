#pragma once

// What a batch keeps beside every model it writes: the settings it was made
// with and every try's figures, in a small text file "NAME.net.batch". The
// report is rebuilt from these alone, so the outputs of several machines
// copied into one folder give the same report as one run; and a later run
// skips a model only when its record says it was made with the same settings.

#include <cstdint>
#include <string>
#include <vector>

namespace batch {

struct TryRecord {
    int64_t seed = 0;
    double errorPercent = 0.0;      // mean error on compare's fixed grid
    double worstPhase = 0.0;
    double worstErrorPercent = 0.0;
    double seconds = 0.0;           // wall time of the try: not part of the result
    bool kept = false;
};

struct ModelRecord {
    std::string source;      // the WAV file's path relative to its source folder, '/' separated
    std::string shape;       // hidden sizes as built, e.g. "8x8x8"
    uint32_t parameters = 0;
    int epochs = 0;
    int tries = 0;
    int64_t seed = 0;        // the first try's seed; try i has seed + i
    uint64_t modelBytes = 0; // size and hash of the model file the record belongs to
    uint64_t modelHash = 0;
    std::vector<TryRecord> tryRecords;
};

// 64-bit FNV-1a: enough to tell a model file from another, not a security measure.
uint64_t fnv1a(const std::vector<uint8_t>& bytes);

std::string formatRecord(const ModelRecord& record);
// False for text that isn't a whole record (a damaged or foreign file).
bool parseRecord(const std::string& text, ModelRecord& record);

// Paths beside a model: its record and the copy of the cycle it learned.
std::string recordPathFor(const std::string& modelPath);
std::string goalPathFor(const std::string& modelPath);

// "sub/cello.wav" -> "sub/cello.net" (the extension replaced whatever its case).
std::string modelNameFor(const std::string& relativeWav);

}  // namespace batch
