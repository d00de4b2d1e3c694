/*
 * Checks that platform::writeFileReplacing holds up when six threads write into one folder at
 * once. Each thread writes twenty files of its own, first with three zero bytes and then with
 * their real contents. Afterwards no call may have failed, every file must read back exactly as
 * its second write, and the folder must hold only the 120 .net files, with nothing else beside
 * them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/platform_files.h"
#include "support/temp_dir.h"

namespace {

// Reads the whole file as raw bytes; a missing or unreadable file yields an empty vector, which
// then fails the comparison.
std::vector<uint8_t> bytesIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// netmodel's batch saves from several threads at once: every file must come
// out whole under its own name, and no temporary file may be left over.
TEST(SafeFileWrite, WritesFromSeveralThreadsAtOnceEachLandWholeAndLeaveNoTemporaryFile) {
    ScopedTempDir dir("nettrainer-files-");
    ASSERT_FALSE(dir.path.empty());
    constexpr int kThreads = 6;
    constexpr int kFilesEach = 20;
    // Sizes differ by file and thread (thread 2, file 3 gives 1000 + 111 + 2 = 1113 bytes), and
    // the byte pattern depends on both, so a file cut short or holding another file's bytes can't
    // match.
    const auto contents = [](int thread, int file) {
        std::vector<uint8_t> bytes(1000 + 37 * file + thread);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + thread * 31 + file);
        return bytes;
    };
    const auto name = [&](int thread, int file) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "t%d_%d.net", thread, file);
        return dir.file(leaf);
    };
    // One counter per thread, each touched only by its own thread, so the threads share no written
    // state.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int f = 0; f < kFilesEach; ++f) {
                // Every file written twice: the second write replaces the first.
                if (!platform::writeFileReplacing(name(t, f), std::vector<uint8_t>(3, 0))) ++failures[t];
                if (!platform::writeFileReplacing(name(t, f), contents(t, f))) ++failures[t];
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        for (int f = 0; f < kFilesEach; ++f) EXPECT_EQ(bytesIn(name(t, f)), contents(t, f)) << name(t, f);
    }
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        ++entries;
        EXPECT_EQ(entry.path().extension(), ".net") << entry.path();
    }
    EXPECT_EQ(entries, kThreads * kFilesEach);
}

}  // namespace
