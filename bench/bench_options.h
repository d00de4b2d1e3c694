#pragma once

#include <string>
#include <vector>

// The benchmark's command line, read apart from running anything so the
// tests can hold it to its usage text.

struct BenchOptions {
    std::vector<std::string> sizes;  // hidden sizes as typed ("8x8x8"); empty: the default list
    std::string kernel;              // "avx512", "avx2", "portable"; empty: the best this processor runs
    bool fastOnly = false;
    bool checkSigmoid = false;
    bool help = false;
};

// Reads argv[1..argc-1]. Returns false with a one-line reason in `error` for
// an unknown option, an option without its value, an unknown kernel name or
// anything that is not a network size the trainer accepts; `--help` sets
// help and stops reading.
bool parseBenchOptions(int argc, const char* const* argv, BenchOptions& options, std::string& error);

// Whether text is a size line the trainer takes as typed: hidden sizes
// joined by 'x', the first from 1 to 9..., none that it would replace by its
// default shape (too many layers, neurons or parameters).
bool isNetworkSize(const std::string& text);

// What --help prints.
const char* benchUsage();
