#pragma once

// netmodel batch: trains a model for every WAV file of a library, each by
// exactly the trainer's procedure (the generator seeded from a clock value,
// the training pairs, the size line, the initialization, the epochs), on
// several threads, with a record beside every model from which the report
// is made.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nn/network.h"
#include "wave/wave_table.h"

namespace batch {

struct Options {
    std::vector<std::string> sources;
    std::string outDir;
    std::string sizeText = "8x8x8";
    int epochs = 5000;
    int tries = 1;
    int64_t seed = 0;
    bool seedGiven = false;
    int jobs = 0;  // 0: the hardware threads
    int shardIndex = 1;
    int shardCount = 1;
    bool help = false;
};

extern const char* const kBatchUsage;

// Reads the arguments after "batch". Returns "" or what is wrong with them.
std::string parseOptions(int count, char** args, Options& options);

struct SourceFile {
    std::string path;      // as found, to open
    std::string relative;  // below its source folder, '/' separated; the file name for a file given as such
};

// Every WAV file of the sources (files as given, folders searched
// recursively for names ending in ".wav" in any case), sorted by relative
// path. A source that doesn't exist or can't be searched, or two files that
// would write the same model, are listed in `problems`. The output folder,
// when it lies inside a source folder, is not searched.
std::vector<SourceFile> findSources(const std::vector<std::string>& sources, std::vector<std::string>& problems,
                                    const std::string& outDir = "");

// Whether the i-th file of the sorted list (from 0) belongs to shard K of N:
// the files are dealt out in turn, so each shard gets a fair share of every folder.
inline bool inShard(size_t index, int shardIndex, int shardCount) {
    return static_cast<int>(index % static_cast<size_t>(shardCount)) == shardIndex - 1;
}

// One try as the trainer makes a model: the generator seeded from `seed` as
// from the clock, the training pairs drawn from the table, the size line
// parsed, the network built and initialized, `epochs` epochs trained. Checks
// `stop` between epochs and gives up (false, `net` half trained) once it is
// set; false with `problem` set when memory can't be had. Counts every epoch
// trained in `epochsDone`, if given.
bool trainLikeTheTrainer(const WaveTable& table, const std::string& sizeText, int epochs, int64_t seed,
                         const std::atomic<bool>* stop, Network& net, std::string& problem,
                         std::atomic<uint64_t>* epochsDone = nullptr);

// The whole command; prints progress and returns the exit status.
int runBatch(const Options& options);

}  // namespace batch
