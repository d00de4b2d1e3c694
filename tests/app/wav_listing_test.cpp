// Which names the waveform menu offers, straight from the platform layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/platform.h"
#include "support/temp_dir.h"
#include "tools/wavgen.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// Copies the first list.size entries into a std::vector, so a whole list can be compared with
// EXPECT_EQ and printed when a check fails.
std::vector<std::string> namesOf(const InlineVector<std::string>& list) {
    std::vector<std::string> names;
    for (uint64_t i = 0; i < list.size; ++i) names.push_back(list[i]);
    return names;
}

// Appends the platform separator, because listWavFiles is given the folder in that form.
std::string withSeparator(const std::string& folder) { return folder + platform::kPathSeparator; }

TEST(WavListing, OnlyRegularFilesEndingInDotWavAreListed) {
    ScopedTempDir dir("wav_listing_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::vector<uint8_t> wav = wavgen::canonicalWav({1, 2, 3});
    // Of these five, only "a.wav" and "b.WAV" end in .wav. The ending matches in any letter case,
    // but "x.wavx", "wav" and "c.wav.txt" must not match.
    for (const char* name : {"b.WAV", "a.wav", "x.wavx", "wav", "c.wav.txt"}) {
        ASSERT_TRUE(wavgen::writeFileBytes(dir.file(name), wav));
    }
    fs::create_directory(dir.file("folder.wav"));
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.file("zero.wav"));
    fs::create_symlink(dir.file("a.wav"), dir.file("link.wav"));  // a link to a file is a file
#endif
    InlineVector<std::string> list;
    uint64_t longest = 0;
    EXPECT_TRUE(platform::listWavFiles(withSeparator(dir.path), list, longest));
#if defined(_WIN32)
    EXPECT_EQ(namesOf(list).size(), 2u);
#else
    // The folder, the FIFO and the link to /dev/zero are left out. The link to a regular file is
    // kept, and the names come back in this order.
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"a.wav", "b.WAV", "link.wav"}));
    // longest is the length of the longest listed name: "link.wav" has 8 characters.
    EXPECT_EQ(longest, 8u);
#endif
}

TEST(WavListing, AFolderThatCantBeReadIsToldFromAnEmptyOne) {
    ScopedTempDir dir("wav_listing_test_");
    ASSERT_FALSE(dir.path.empty());
    InlineVector<std::string> list;
    uint64_t longest = 0;
    EXPECT_TRUE(platform::listWavFiles(withSeparator(dir.path), list, longest));
    EXPECT_EQ(list.size, 0u);
    // A missing folder returns false and leaves the list empty. An empty folder returns true, so a
    // caller can tell the two apart.
    EXPECT_FALSE(platform::listWavFiles(withSeparator(dir.file("missing")), list, longest));
    EXPECT_EQ(list.size, 0u);
}

}  // namespace
