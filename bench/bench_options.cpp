/*
 * Reads the benchmark's arguments into BenchOptions from left to right and stops at the first
 * problem, with a one-line reason in error. Plain flags set booleans. --kernel and --sizes take
 * their value after '=' or from the next argument, through optionValue. Any argument that does not
 * start with '-' is a size. Each size, from a list or alone, must pass isNetworkSize before
 * addSize appends it, so the sizes keep their typed order.
 */
#include "bench/bench_options.h"

#include <cstring>

#include "nn/network.h"

namespace {

// The names --kernel accepts, matched exactly.
const char* const kKernels[] = {"avx512", "avx2", "portable"};

bool isKernelName(const std::string& name) {
    for (const char* k : kKernels) {
        if (name == k) return true;
    }
    return false;
}

// "--name=value" gives value; "--name" takes the next argument. Returns
// false when the option isn't this one; sets missing when it is but has no value.
bool optionValue(const char* arg, const char* name, int argc, const char* const* argv, int& i, std::string& value,
                 bool& missing) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0) return false;
    if (arg[n] == '=') {
        value = arg + n + 1;
        return true;
    }
    // A longer word with this prefix, such as "--kernels", is not this option; the loop then
    // reports it as unknown.
    if (arg[n] != '\0') return false;
    if (i + 1 >= argc) {
        missing = true;
        return true;
    }
    // Advancing i makes the caller's loop skip the value. A following option is taken as the
    // value: "--kernel --fast-only" is refused as an unknown kernel.
    value = argv[++i];
    return true;
}

bool addSize(const std::string& text, BenchOptions& options, std::string& error) {
    if (!isNetworkSize(text)) {
        error = "not a network size: '" + text + "' (hidden sizes joined by x, e.g. 8x8x8)";
        return false;
    }
    options.sizes.push_back(text);
    return true;
}

}  // namespace

bool isNetworkSize(const std::string& text) {
    // Refuses a leading zero ("0", "08x8") but still allows zeros in later sizes, as in "8x0x8".
    if (text.empty() || text[0] < '1' || text[0] > '9') return false;
    for (char c : text) {
        // Only digits and lowercase 'x' pass, so "8X8" and "8 x8" are refused here.
        if ((c < '0' || c > '9') && c != 'x') return false;
    }
    // The trainer reads any other line, or a shape too large, as its default
    // shape: the size must come back from the shape as it was typed.
    return formatHiddenSizes(parseModelSize(text.c_str())) == text;
}

bool parseBenchOptions(int argc, const char* const* argv, BenchOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        std::string value;
        bool missing = false;
        // Returns at once, so later arguments are never checked, even bad ones. Options read
        // before --help stay set.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options.help = true;
            return true;
        }
        if (std::strcmp(arg, "--fast-only") == 0) {
            options.fastOnly = true;
        } else if (std::strcmp(arg, "--check-sigmoid") == 0) {
            options.checkSigmoid = true;
        } else if (optionValue(arg, "--kernel", argc, argv, i, value, missing)) {
            if (missing) {
                error = "--kernel needs a name: avx512, avx2 or portable";
                return false;
            }
            if (!isKernelName(value)) {
                error = "unknown kernel '" + value + "' (avx512, avx2 or portable)";
                return false;
            }
            options.kernel = value;
        } else if (optionValue(arg, "--sizes", argc, argv, i, value, missing)) {
            // "--sizes=" gives an empty value, and it is refused the same way as a missing one.
            if (missing || value.empty()) {
                error = "--sizes needs a list of sizes separated by commas, e.g. 8x8x8,9x9x9";
                return false;
            }
            // Splits at each comma: "8x8,,4" gives "8x8", "" and "4". The empty piece fails as
            // "not a network size: ''", and so does the empty piece after a trailing comma.
            size_t start = 0;
            while (true) {
                const size_t comma = value.find(',', start);
                if (!addSize(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                             options, error)) {
                    return false;
                }
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (arg[0] == '-') {
            error = std::string("unknown option '") + arg + "' (--help lists them)";
            return false;
        } else if (!addSize(arg, options, error)) {
            return false;
        }
    }
    return true;
}

const char* benchUsage() {
    return "usage: bench_train [options] [size ...]\n"
           "\n"
           "Milliseconds per training epoch of the reference loop and the fast kernel,\n"
           "against this processor's single-core FP32 peaks and the epoch's floor.\n"
           "\n"
           "  --sizes LIST      hidden sizes to run, separated by commas (e.g. 8x8x8,9x9x9);\n"
           "                    sizes may also be given one per argument; the default list\n"
           "                    is 8x8x8 4x32x10x8 32x32x32 64x64x64\n"
           "  --kernel NAME     the kernel variant: avx512, avx2 or portable (default: the\n"
           "                    widest this processor runs)\n"
           "  --fast-only       skip the reference loop (for profiling the kernel)\n"
           "  --check-sigmoid   run every float through each vector sigmoid this processor\n"
           "                    runs (or --kernel's) and compare it with the reference\n"
           "                    sigmoid (minutes)\n"
           "  --help            this text\n";
}
