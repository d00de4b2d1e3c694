#include "wave/wav_reader.h"

#include "io/file_bytes.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int16_t readI16(const uint8_t* p) { return static_cast<int16_t>(readU16(p)); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The sub-format GUID of plain PCM, 00000001-0000-0010-8000-00AA00389B71, as stored.
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Chunk ids are four printable ASCII characters; anything else means the walk
// has lost step with the chunks.
bool looksLikeChunkId(const uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    }
    return true;
}

// Whether a fmt chunk body describes 16-bit integer samples: the plain PCM
// tag, or the extensible tag whose sub-format is PCM with 16 valid bits.
bool isSixteenBitPcm(const uint8_t* body, uint64_t bodySize) {
    const uint16_t tag = readU16(body);
    const uint16_t bits = readU16(body + 14);
    if (bits != 16) return false;
    if (tag == kFormatPcm) return true;
    if (tag != kFormatExtensible || bodySize < 40) return false;
    const uint16_t extensionSize = readU16(body + 16);
    const uint16_t validBits = readU16(body + 18);
    return extensionSize >= 22 && validBits == 16 && std::memcmp(body + 24, kPcmSubFormat, 16) == 0;
}

}  // namespace

WavStatus parseWav(const uint8_t* bytes, size_t size, WaveTable& table, WavChunkId* chunk) {
    if (size < 12) return size >= 4 && std::memcmp(bytes, "RIFF", 4) == 0 ? WavStatus::CutShort : WavStatus::NotWav;
    if (std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) return WavStatus::NotWav;

    bool haveFormat = false;
    bool pcm16 = false;
    uint16_t channels = 0;
    const uint8_t* data = nullptr;
    uint64_t dataSize = 0;

    // The RIFF size field is often wrong in the wild; the file's own length rules.
    // A walk that stops inside a chunk header or body means the file was cut
    // short, which explains a missing chunk better than "there is none".
    bool cutShort = false;
    size_t pos = 12;
    for (;;) {
        if (size - pos < 8) {
            cutShort = size != pos;
            break;
        }
        const uint8_t* header = bytes + pos;
        const uint64_t chunkSize = readU32(header + 4);
        const size_t bodyStart = pos + 8;
        const uint64_t available = size - bodyStart;
        if (std::memcmp(header, "fmt ", 4) == 0 && !haveFormat) {
            // A fmt chunk shorter than 16 bytes that is all there (the old
            // WAVEFORMAT, without bits per sample) is a format we can't read.
            if (chunkSize < 16 && available >= chunkSize) return WavStatus::Unsupported;
            if (available < 16) return WavStatus::CutShort;
            const uint64_t bodySize = chunkSize < available ? chunkSize : available;
            pcm16 = isSixteenBitPcm(bytes + bodyStart, bodySize);
            channels = readU16(bytes + bodyStart + 2);
            haveFormat = true;
        } else if (std::memcmp(header, "data", 4) == 0 && data == nullptr) {
            data = bytes + bodyStart;
            // A truncated or streamed file claims more than it holds: take what is there.
            dataSize = chunkSize < available ? chunkSize : available;
        }
        if (haveFormat && data != nullptr) break;
        // Writers often leave out the pad byte after an odd last chunk; only a
        // body that itself runs past the end counts as cut short.
        if (chunkSize > available) {
            cutShort = true;
            break;
        }
        const uint64_t advance = chunkSize + (chunkSize & 1);
        if (advance >= available) break;
        const size_t next = bodyStart + static_cast<size_t>(advance);
        // Before the end, a chunk without its pad byte puts the walk one byte
        // off: the next id is garbage where the unpadded position holds one.
        if ((chunkSize & 1) != 0 && size - next >= 4 && !looksLikeChunkId(bytes + next) &&
            looksLikeChunkId(bytes + next - 1)) {
            if (chunk != nullptr) {
                std::memcpy(chunk->id, header, 4);
                chunk->id[4] = '\0';
            }
            return WavStatus::MissingPad;
        }
        pos = next;
    }

    if (!haveFormat) return cutShort ? WavStatus::CutShort : WavStatus::NoFormat;
    if (!pcm16 || channels == 0) return WavStatus::Unsupported;
    if (data == nullptr) return cutShort ? WavStatus::CutShort : WavStatus::NoData;
    if (dataSize > kMaxWavDataBytes) return WavStatus::TooLarge;

    const uint64_t frames = (dataSize / 2) / channels;
    if (frames == 0) return WavStatus::NoSamples;
    int16_t* samples = static_cast<int16_t*>(std::malloc(frames * sizeof(int16_t)));
    if (samples == nullptr) return WavStatus::OutOfMemory;

    const uint64_t frameBytes = 2ull * channels;
    for (uint64_t f = 0; f < frames; ++f) {
        const uint8_t* frame = data + f * frameBytes;
        if (channels == 1) {
            samples[f] = readI16(frame);
        } else {
            // Rounded toward zero, so a stereo frame (a + b) / 2 as integer division.
            int64_t sum = 0;
            for (uint16_t c = 0; c < channels; ++c) sum += readI16(frame + 2 * c);
            samples[f] = static_cast<int16_t>(sum / channels);
        }
    }
    replaceWaveSamples(table, samples, frames);
    return WavStatus::Ok;
}

WavStatus loadWaveTable(const char* path, WaveTable& table, WavChunkId* chunk) {
    std::vector<uint8_t> bytes;
    switch (readFileBytes(path, kMaxWavFileBytes, BeyondLimit::Refuse, bytes)) {
        case FileRead::Ok: break;
        case FileRead::CantOpen: return WavStatus::CantOpen;
        case FileRead::NotAFile: return WavStatus::NotAFile;
        case FileRead::TooLarge: return WavStatus::TooLarge;
        case FileRead::OutOfMemory: return WavStatus::OutOfMemory;
    }
    return parseWav(bytes.data(), bytes.size(), table, chunk);
}
