/*
 * Tests the benchmark's command-line reading through a parse helper that puts the program's name
 * in front of the words, as argv has it. One more test checks that processorModel gives a
 * non-empty name on one line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/bench_options.h"
#include "bench/host.h"

namespace {

// Parses the words as if typed after the program's name.
bool parse(std::vector<const char*> words, BenchOptions& options, std::string& error) {
    // parseBenchOptions starts at argv[1], so the first word must be the program's name.
    words.insert(words.begin(), "bench_train");
    return parseBenchOptions(static_cast<int>(words.size()), words.data(), options, error);
}

TEST(BenchOptions, NoArgumentsRunTheDefaultsWithTheBestKernel) {
    BenchOptions options;
    std::string error;
    ASSERT_TRUE(parse({}, options, error));
    EXPECT_TRUE(options.sizes.empty());
    EXPECT_TRUE(options.kernel.empty());
    EXPECT_FALSE(options.fastOnly);
    EXPECT_FALSE(options.checkSigmoid);
    EXPECT_FALSE(options.help);
}

TEST(BenchOptions, SizesComeFromListsAndSingleArgumentsInOrder) {
    BenchOptions options;
    std::string error;
    // Mixes a comma list, a lone size and the '=' form. All four sizes must come out in typed
    // order.
    ASSERT_TRUE(parse({"--sizes", "9x9x9,8x17x8", "64", "--sizes=3x200x3", "--kernel", "portable", "--fast-only"},
                      options, error))
        << error;
    EXPECT_EQ(options.sizes, (std::vector<std::string>{"9x9x9", "8x17x8", "64", "3x200x3"}));
    EXPECT_EQ(options.kernel, "portable");
    EXPECT_TRUE(options.fastOnly);
    BenchOptions other;
    ASSERT_TRUE(parse({"--kernel=avx2", "--check-sigmoid"}, other, error)) << error;
    EXPECT_EQ(other.kernel, "avx2");
    EXPECT_TRUE(other.checkSigmoid);
}

// Once, --help was read as a network size and benchmarked the default shape.
TEST(BenchOptions, HelpIsNotASizeAndStopsReading) {
    for (const char* help : {"--help", "-h"}) {
        BenchOptions options;
        std::string error;
        // The unknown option after the help flag would fail if it were read, so passing shows that
        // reading stopped.
        ASSERT_TRUE(parse({"8x8x8", help, "--no-such-option"}, options, error));
        EXPECT_TRUE(options.help);
    }
    const std::string usage = benchUsage();
    // Each option must be named somewhere in the usage text.
    for (const char* option : {"--sizes", "--kernel", "--fast-only", "--check-sigmoid", "--help"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

TEST(BenchOptions, MistakesAreRefusedWithTheReason) {
    const struct {
        std::vector<const char*> words;
        const char* reason;
    } cases[] = {
        {{"--size", "8x8x8"}, "unknown option '--size'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--kernel"}, "--kernel needs a name"},
        {{"--kernel", "sse"}, "unknown kernel 'sse'"},
        {{"--sizes"}, "--sizes needs a list"},
        {{"--sizes="}, "--sizes needs a list"},
        {{"--sizes", "8x8,,4"}, "not a network size: ''"},
        {{"--sizes", "8x8;4"}, "not a network size: '8x8;4'"},
        {{"help"}, "not a network size: 'help'"},
        {{"8x8x"}, "not a network size: '8x8x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        BenchOptions options;
        std::string error;
        EXPECT_FALSE(parse(c.words, options, error));
        // Only the reason has to appear in the message, not the whole text.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// The trainer reads a line it can't use as its default shape; the benchmark
// must not quietly time 8x8x8 in place of what was asked.
TEST(BenchOptions, OnlySizesTheTrainerTakesAsTypedAreSizes) {
    // Eight hidden layers pass while nine layers of 8 below fail. The nine-layer line does not
    // come back from parseModelSize as typed.
    for (const char* good : {"8x8x8", "1", "4x32x10x8", "8x0x8", "1x2x3x4x5x6x7x8"}) {
        EXPECT_TRUE(isNetworkSize(good)) << good;
    }
    for (const char* bad : {"", "0", "08x8", "8X8", "8 x8", "-8", "8x8x8x8x8x8x8x8x8", "99999999999",
                            "65536x65536"}) {
        EXPECT_FALSE(isNetworkSize(bad)) << bad;
    }
}

TEST(BenchHost, TheProcessorHasAName) {
    const std::string model = processorModel();
    EXPECT_FALSE(model.empty());
    // The name must fit on one line.
    EXPECT_EQ(model.find('\n'), std::string::npos);
}

}  // namespace
