#pragma once

// What every netmodel command does with the files it is given: read a model
// or a WAV file, and say on stderr, once, why one can't be used.

#include <string>

#include "nn/network.h"
#include "wave/wave_table.h"

namespace commandfiles {

// "netmodel: PATH: MESSAGE" on stderr, control bytes of the path shown as
// '?'. Returns 1, the exit status of a file that can't be used.
int fileError(const char* path, const std::string& message);

// The model or the waveform at path; false after saying why not.
bool loadModel(const char* path, Network& net);
bool loadWave(const char* path, WaveTable& table);

// The owned objects of one command, released on every path.
struct Loaded {
    Network net;
    WaveTable table;
    Loaded() = default;
    ~Loaded() {
        releaseNetwork(net);
        releaseWaveTable(table);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
};

}  // namespace commandfiles
