/*
 * Turns a ModelRecord into record text and back. formatRecord writes the heading, eight "key
 * value" lines and one "try" line per try. parseRecord accepts text only when the heading, every
 * key, every number and the counts all check out, and it fills the caller's record only then.
 * Doubles are written with %.17g and the hash as 16 hex digits, so a record read back holds the
 * same values. The path helpers derive a model's record, goal and model names by cutting or adding
 * suffixes.
 */
#include "tools/batch_record.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace batch {

namespace {

// The first line of every record; parseRecord refuses any text whose first line differs in any
// character.
const char* const kRecordHeading = "netmodel batch record 1";

// %.17g keeps every bit of a double through the text and back.
std::string exact(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Accepts whole decimal text only: empty text, trailing characters or a value outside long long
// fail, and value is left unchanged on failure.
bool parseInt64(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

bool parseUint64(const std::string& text, uint64_t& value, int base = 10) {
    // A leading '-' is refused because strtoull would wrap it, turning "-1" into
    // 18446744073709551615.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

bool parseDouble(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0';
}

}  // namespace

// Each byte is XORed in and the hash is then multiplied by the FNV prime, wrapping modulo 2^64; an
// empty vector gives the offset basis.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string formatRecord(const ModelRecord& r) {
    std::ostringstream out;
    char hash[24];
    // Zero-padded to 16 hex digits; parseRecord reads it back in base 16.
    std::snprintf(hash, sizeof hash, "%016" PRIx64, r.modelHash);
    out << kRecordHeading << "\n"
        << "source " << r.source << "\n"
        << "shape " << r.shape << "\n"
        << "parameters " << r.parameters << "\n"
        << "epochs " << r.epochs << "\n"
        << "tries " << r.tries << "\n"
        << "seed " << r.seed << "\n"
        << "model_bytes " << r.modelBytes << "\n"
        << "model_hash " << hash << "\n";
    for (const TryRecord& t : r.tryRecords) {
        out << "try " << t.seed << " " << exact(t.errorPercent) << " " << exact(t.worstPhase) << " "
            << exact(t.worstErrorPercent) << " " << exact(t.seconds) << " " << (t.kept ? 1 : 0) << "\n";
    }
    return out.str();
}

// Built in a local record, so text that fails anywhere leaves the caller's record as it was.
bool parseRecord(const std::string& text, ModelRecord& record) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kRecordHeading) return false;
    ModelRecord r;
    int fields = 0;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        // Every line needs a key and a space, so a blank line fails the whole record.
        if (space == std::string::npos) return false;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        int64_t number = 0;
        uint64_t unsignedNumber = 0;
        if (key == "source") {
            r.source = value;
        } else if (key == "shape") {
            r.shape = value;
        } else if (key == "parameters") {
            if (!parseUint64(value, unsignedNumber) || unsignedNumber > UINT32_MAX) return false;
            r.parameters = static_cast<uint32_t>(unsignedNumber);
        } else if (key == "epochs" || key == "tries") {
            if (!parseInt64(value, number) || number < 0 || number > INT32_MAX) return false;
            (key == "epochs" ? r.epochs : r.tries) = static_cast<int>(number);
        } else if (key == "seed") {
            if (!parseInt64(value, r.seed)) return false;
        } else if (key == "model_bytes") {
            if (!parseUint64(value, r.modelBytes)) return false;
        } else if (key == "model_hash") {
            if (!parseUint64(value, r.modelHash, 16)) return false;
        } else if (key == "try") {
            std::istringstream parts(value);
            std::string seed, error, phase, worst, seconds, kept, extra;
            // Exactly six fields: fewer, or a seventh, fails.
            if (!(parts >> seed >> error >> phase >> worst >> seconds >> kept) || (parts >> extra)) return false;
            TryRecord t;
            if (!parseInt64(seed, t.seed) || !parseDouble(error, t.errorPercent) ||
                !parseDouble(phase, t.worstPhase) || !parseDouble(worst, t.worstErrorPercent) ||
                !parseDouble(seconds, t.seconds) || (kept != "0" && kept != "1")) {
                return false;
            }
            t.kept = kept == "1";
            r.tryRecords.push_back(t);
            // Try lines skip the field count, because their number is checked against tries
            // instead.
            continue;
        } else {
            return false;
        }
        ++fields;
    }
    // Needs eight non-try lines, at least one try, and one try line per try: tries 3 needs exactly
    // three try lines.
    if (fields != 8 || r.tries < 1 || r.tryRecords.size() != static_cast<size_t>(r.tries)) return false;
    int kept = 0;
    for (const TryRecord& t : r.tryRecords) kept += t.kept ? 1 : 0;
    // Exactly one try may be the kept one.
    if (kept != 1) return false;
    record = r;
    return true;
}

// The record sits beside the model: "cello.net" gives "cello.net.batch".
std::string recordPathFor(const std::string& modelPath) { return modelPath + ".batch"; }

std::string goalPathFor(const std::string& modelPath) {
    // "cello.net" -> "cello.goal.wav"
    return modelPath.substr(0, modelPath.size() - 4) + ".goal.wav";
}

// Drops the last four characters, so "sub/Cello.WAV" gives "sub/Cello.net".
std::string modelNameFor(const std::string& relativeWav) {
    return relativeWav.substr(0, relativeWav.size() - 4) + ".net";
}

}  // namespace batch
