/*
 * Turns the WAV reader's statuses into console error text, and keeps control bytes from outside
 * names off the screen. wavFailureClause reuses wavFailureMessage's wording, so the two never
 * drift apart. printableText and holdsControlBytes share one byte test, so they always agree on
 * which bytes count.
 */
#include "app/messages.h"

namespace {

// Bytes 0x80 and above fall outside this test, so UTF-8 names pass untouched.
bool isControlByte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

}  // namespace

std::string wavFailureMessage(WavStatus status, const WavChunkId& chunk) {
    switch (status) {
        case WavStatus::Ok: return "";
        case WavStatus::CantOpen: return "Error: could not open wav file.\n";
        case WavStatus::Unsupported: return "Error: only 16-bit PCM wav files are supported.\n";
        case WavStatus::NotWav: return "Error: not a wav file (no RIFF/WAVE header).\n";
        case WavStatus::CutShort: return "Error: the wav file is cut short.\n";
        case WavStatus::NoFormat: return "Error: the wav file has no format (fmt) chunk.\n";
        case WavStatus::NoData: return "Error: the wav file has no data chunk.\n";
        case WavStatus::NoSamples: return "Error: the wav file holds no samples.\n";
        case WavStatus::NotAFile: return "Error: the wav file is not a regular file.\n";
        case WavStatus::TooLarge: return "Error: the wav file is too large (over 64 MiB of samples).\n";
        case WavStatus::OutOfMemory: return "Error: not enough memory for the wav file.\n";
        case WavStatus::MissingPad:
            // The id is four bytes read from the file and not NUL-terminated, so it is taken by
            // length and filtered like any outside name.
            return "Error: the wav file's \"" + printableText(std::string(chunk.id, 4)) +
                   "\" chunk has an odd size but no pad byte before the next chunk.\n";
    }
    // Reached only for a value outside the listed enumerators.
    return "Error: could not open wav file.\n";
}

std::string printableText(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
        if (isControlByte(c)) c = '?';
    }
    return shown;
}

bool holdsControlBytes(const std::string& text) {
    for (char c : text) {
        if (isControlByte(c)) return true;
    }
    return false;
}

std::string wavFailureClause(WavStatus status, const WavChunkId& chunk) {
    std::string text = wavFailureMessage(status, chunk);
    const std::string prefix = "Error: ";
    // An Ok status gives "", which stays "". "Error: the wav file is cut short.\n" loses its
    // prefix here, then its newline and final dot below, giving "the wav file is cut short".
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
    return text;
}
