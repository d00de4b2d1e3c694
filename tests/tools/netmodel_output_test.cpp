// netmodel's outputs when they can't be written: standard output full or
// closed, the rendered file's disk full. Each is a failure with one line on
// standard error, and an older file of the same name stays as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nn/model_file.h"
#include "nn/network.h"
#include "nn/pcg32.h"
#include "support/temp_dir.h"
#include "tools/wavgen.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that can't be opened gives an empty string, so a missing
// capture shows up as a failed comparison.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets up a temporary folder holding an 8x8x8 model from a fixed seed as m.net and the example
// sine as sine.wav, the two inputs every command below is given.
struct Folder {
    ScopedTempDir dir{"netmodel_output_test_"};
    std::string model;
    Folder() {
        Network net;
        EXPECT_TRUE(buildNetwork(net, parseModelSize("8x8x8")));
        Pcg32 rng;
        seedFromClock(rng, 77);
        initializeNetwork(net, rng);
        model = dir.file("m.net");
        EXPECT_TRUE(wavgen::writeFileBytes(model, modelFileBytes(net)));
        releaseNetwork(net);
        EXPECT_TRUE(wavgen::writeFileBytes(dir.file("sine.wav"), wavgen::canonicalWav(wavgen::exampleShape("sine"))));
    }
};

struct Ran {
    // Stays -1 when the child could not be started or did not exit normally, which no test
    // accepts.
    int status = -1;
    std::string err;
};

enum class Output { FullDevice, ClosedPipe };

// Runs netmodel with its standard output on /dev/full or on a pipe whose
// reading end is already closed.
Ran runWithBrokenOutput(const Folder& folder, const std::vector<std::string>& args, Output output) {
    const std::string errPath = folder.dir.file("stderr.txt");
    int pipeEnds[2] = {-1, -1};
    // The pipe is made only for the closed-pipe case; if it can't be made, the default Ran comes
    // back with status -1.
    if (output == Output::ClosedPipe && pipe(pipeEnds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        int out = output == Output::FullDevice ? open("/dev/full", O_WRONLY) : pipeEnds[1];
        if (output == Output::ClosedPipe) close(pipeEnds[0]);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit 126 marks a setup failure in the child, which the expected status 1 can't be
        // mistaken for.
        if (out < 0 || err < 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // An ignored SIGPIPE would survive execv, so the default is restored. For status 1 with
        // one message line, netmodel must then deal with the broken pipe itself.
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("netmodel"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // argv[0] is "netmodel"; 127 is the status when the executable can't be started.
        execv(NETTRAINER_NETMODEL_EXE, argv.data());
        _exit(127);
    }
    // The parent's copies must be closed too; with the reading end still open here, netmodel's
    // writes would simply land in the pipe buffer.
    if (output == Output::ClosedPipe) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
    }
    Ran ran;
    int raw = 0;
    // Only a normal exit sets the status, so a netmodel killed by a signal keeps -1 and fails the
    // test.
    if (child > 0 && waitpid(child, &raw, 0) == child && WIFEXITED(raw)) ran.status = WEXITSTATUS(raw);
    ran.err = readText(errPath);
    return ran;
}

TEST(NetmodelOutput, AFullOrClosedStandardOutputIsAFailureWithOneLine) {
    Folder folder;
    const std::string wav = folder.dir.file("sine.wav");
    const std::vector<std::vector<std::string>> commands = {
        {"info", folder.model}, {"plot", folder.model, wav}, {"compare", folder.model, wav}, {"--help"}};
    for (Output output : {Output::FullDevice, Output::ClosedPipe}) {
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + (output == Output::FullDevice ? " > /dev/full" : " | closed pipe"));
            const Ran ran = runWithBrokenOutput(folder, args, output);
            EXPECT_EQ(ran.status, 1);
            EXPECT_EQ(ran.err, "netmodel: standard output: write failed\n");
        }
    }
}

TEST(NetmodelOutput, ARenderThatCantBeWrittenWholeLeavesTheOldFileAndNoOther) {
    Folder folder;
    const std::string out = folder.dir.file("out.wav");
    // A three-byte file already sits where the render will go, to show that a failed write leaves
    // it as it was.
    ASSERT_TRUE(wavgen::writeFileBytes(out, {'o', 'l', 'd'}));
    // A 1-block file size limit (512 bytes) stands in for a full disk: 600
    // frames need 1244 bytes.
    const std::string command = "trap '' XFSZ; ulimit -f 1; \"" + std::string(NETTRAINER_NETMODEL_EXE) +
                                "\" render \"" + folder.model + "\" \"" + out + "\" >/dev/null 2>\"" +
                                folder.dir.file("err.txt") + "\"";
    const int raw = std::system(("sh -c '" + [&] {
        std::string escaped;
        // The command is wrapped in single quotes for sh -c, and each single quote inside it
        // becomes '\'' (close the quote, an escaped quote, reopen).
        for (char c : command) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return escaped;
    }() + "'").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(readText(folder.dir.file("err.txt")).find("could not be written"), std::string::npos);
    EXPECT_EQ(readText(out), "old");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.dir.path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // Exactly these four names must remain, so no partial or temporary file from the failed render
    // is left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"err.txt", "m.net", "out.wav", "sine.wav"}));
}

}  // namespace
