#pragma once

#include <cstddef>
#include <cstdint>

#include "wave/wave_table.h"

// Why a file was refused. The console layer words each kind; nothing here prints.
enum class WavStatus {
    Ok,
    CantOpen,     // the file can't be opened or read
    Unsupported,  // not 16-bit PCM (plain or extensible), or no channels
    NotWav,       // not a RIFF/WAVE file
    CutShort,     // a header or the fmt chunk ends early
    NoFormat,     // no fmt chunk
    NoData,       // no data chunk
    NoSamples,    // the data holds no whole frame
    NotAFile,     // a FIFO, a device or a socket
    TooLarge,     // more than kMaxWavDataBytes of samples
    OutOfMemory,  // the file or its samples could not be held
    MissingPad,   // an odd-sized chunk before the data lacks its pad byte
};

// A single cycle never needs more; a bigger file is refused before it is read.
constexpr uint64_t kMaxWavDataBytes = 64ull << 20;
// The file may carry other chunks (text, markers, pictures) besides.
constexpr uint64_t kMaxWavFileBytes = kMaxWavDataBytes + (1ull << 20);

// The four characters of the chunk a failure is about (MissingPad), as in the
// file: they may be any bytes.
struct WavChunkId {
    char id[5] = {};
};

// Decodes a whole WAV file from memory into the table (replacing its samples).
// Walks the RIFF chunks, takes the format from "fmt " and the samples from
// "data" wherever they stand; never reads past `size` whatever the headers
// claim. On failure the table is left as it was, and `chunk`, when given,
// names the chunk a MissingPad is about.
WavStatus parseWav(const uint8_t* bytes, size_t size, WaveTable& table, WavChunkId* chunk = nullptr);

// Reads the file at path and parses it. On failure the table is left as it was.
WavStatus loadWaveTable(const char* path, WaveTable& table, WavChunkId* chunk = nullptr);
