/*
 * Wraps the model and WAV loaders so that each reports its own failure once on stderr as
 * "netmodel: PATH: MESSAGE"; callers only test the bool and return 1.
 */
#include "tools/command_files.h"

#include <cstdio>

#include "app/messages.h"
#include "nn/model_reader.h"
#include "wave/wav_reader.h"

namespace commandfiles {

int fileError(const char* path, const std::string& message) {
    std::fprintf(stderr, "netmodel: %s: %s\n", printableText(path).c_str(), message.c_str());
    return 1;
}

bool loadModel(const char* path, Network& net) {
    const ModelReadResult result = loadModelFile(path, net);
    if (result.check == ModelCheck::Passed) return true;
    fileError(path, describeModelReadResult(result));
    return false;
}

bool loadWave(const char* path, WaveTable& table) {
    WavChunkId chunk;
    // The loader fills in the chunk to say where a failed read stopped, for the message.
    const WavStatus status = loadWaveTable(path, table, &chunk);
    if (status == WavStatus::Ok) return true;
    fileError(path, wavFailureClause(status, chunk));
    return false;
}

}  // namespace commandfiles
