// Any bytes as a file on disk, read through the layer netmodel and the
// trainer use: the file reader must hand back exactly the bytes (or their
// first `limit`), refuse what is too long, and the WAV and model loaders must
// come to the same answer from the file as from the same bytes in memory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "io/file_bytes.h"
#include "nn/model_file.h"
#include "nn/model_reader.h"
#include "nn/network.h"
#include "wave/wav_reader.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_file_reader: %s\n", what);
    std::abort();
}

// One scratch file per process, rewritten for every input. A memory-backed
// folder makes each input cost system calls rather than a disk's journal:
// six to seven times the executions per second of /tmp on a disk.
const std::string& scratchPath() {
    static const std::string path = [] {
        const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(folder) + "/fuzz_file_reader_XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) fail("no scratch file");
        close(fd);
        return pattern;
    }();
    // libFuzzer ends through exit(); runs of an hour each should not leave
    // their scratch files behind in memory.
    static const bool removedAtExit = std::atexit([] { unlink(path.c_str()); }) == 0;
    (void)removedAtExit;
    return path;
}

bool sameTable(const WaveTable& a, const WaveTable& b) {
    return a.sampleCount == b.sampleCount &&
           (a.sampleCount == 0 || std::memcmp(a.samples, b.samples, a.sampleCount * sizeof(int16_t)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string& path = scratchPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("can't write the scratch file");
    if (size > 0 && std::fwrite(bytes, 1, size, file) != size) fail("short write");
    if (std::fclose(file) != 0) fail("close failed");
    const std::vector<uint8_t> input(bytes, bytes + size);

    // The limit comes from the input itself, so both sides of it are reached.
    const uint64_t limit = size == 0 ? 0 : bytes[0] % 64 * 8;
    std::vector<uint8_t> read;
    if (readFileBytes(path.c_str(), UINT64_MAX, BeyondLimit::Refuse, read) != FileRead::Ok || read != input) {
        fail("a whole read lost bytes");
    }
    const FileRead refused = readFileBytes(path.c_str(), limit, BeyondLimit::Refuse, read);
    if (size > limit ? refused != FileRead::TooLarge || !read.empty() : refused != FileRead::Ok || read != input) {
        fail("the limit was not kept when refusing");
    }
    if (readFileBytes(path.c_str(), limit, BeyondLimit::Cut, read) != FileRead::Ok ||
        read != std::vector<uint8_t>(input.begin(), input.begin() + static_cast<long>(size < limit ? size : limit))) {
        fail("a cut read is not the first bytes");
    }

    WaveTable fromFile;
    WaveTable fromMemory;
    const WavStatus fileStatus = loadWaveTable(path.c_str(), fromFile);
    const WavStatus memoryStatus = parseWav(bytes, size, fromMemory);
    if (fileStatus != memoryStatus || !sameTable(fromFile, fromMemory)) fail("the WAV file and its bytes differ");
    releaseWaveTable(fromFile);
    releaseWaveTable(fromMemory);

    Network a;
    Network b;
    const ModelCheck fileCheck = loadModelFile(path.c_str(), a).check;
    const ModelCheck memoryCheck = readModelBytes(std::span<const uint8_t>(bytes, size), b).check;
    if (fileCheck != memoryCheck) fail("the model file and its bytes differ");
    if (fileCheck == ModelCheck::Passed && modelFileBytes(a) != modelFileBytes(b)) fail("two reads, two models");
    releaseNetwork(a);
    releaseNetwork(b);
    return 0;
}
