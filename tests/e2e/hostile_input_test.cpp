// What a hostile user, or an unlucky folder, hands the trainer: names with
// escape sequences, files that are no files, NUL bytes and arrow keys in the
// typed lines, and signals nobody expects.
#include "e2e/run_driver.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace e2e {
namespace {

TEST(HostileNames, ControlBytesInAFileNameAreShownAsQuestionMarks) {
    RunFolder folder;
    const std::string hostile = "\x1b[2Jx\x7f.wav";
    folder.addSine(hostile);
    const Finished run = runThroughPipe(folder, "0\n1s\nq");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
    EXPECT_NE(run.output.find("0) ?[2Jx?.wav   \n"), std::string::npos);
    EXPECT_NE(run.output.find("Wav is: ?[2Jx?.wav\n"), std::string::npos);
    EXPECT_EQ(run.status, 0);
}

TEST(HostileNames, AFifoADeviceAndAFolderNamedWavAreNotListed) {
    RunFolder folder;
    folder.addSine("sine.wav");
    ASSERT_EQ(mkfifo((folder.path / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder.path / "zero.wav");
    fs::create_directory(folder.path / "folder.wav");
    fs::create_symlink(folder.path / "gone", folder.path / "broken.wav");
    const Finished run = runThroughPipe(folder, "q");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.output, kBanner + kMenuHeading + "0) sine.wav   \n\n" + kExitPrompt);
    EXPECT_EQ(run.status, 1);
}

TEST(TypedLines, KeysFromAPipeStayByteByByteAnEscapeSequenceIncluded) {
    RunFolder folder;
    folder.addSine("a.wav");
    folder.addSine("sine.wav");
    // Through a pipe "ESC [ 1" is three keys: the '1' picks the second file.
    const Finished run = runThroughPipe(folder, "\x1b[1\n1s\nqk");
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.output.find("Wav is: sine.wav\n"), std::string::npos);
    EXPECT_EQ(run.status, 0);
}

TEST(TypedLines, ANulByteDoesNotLetTheRestOfAnOverlongNameRunAsKeys) {
    RunFolder folder;
    folder.addSine("sine.wav");
    // '0', NUL and 77 letters fill the line; "snul.net" after them must be
    // dropped, not read as 's' and a name. The line holds a control byte, so
    // it is refused as a name.
    const std::string line = std::string("0") + '\0' + std::string(77, 'x') + "snul.net\n";
    const Finished run = runThroughPipe(folder, "0\n\ns" + line + "qk");
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.output.find(failedSave(folder.dir() + "0") + kCommandMenu + kExitPrompt), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.path / "nul.net"));
    EXPECT_FALSE(fs::exists(folder.path / "0"));
    EXPECT_EQ(run.status, 0);
}

TEST(InATerminal, ArrowKeysAreIgnoredAndALoneEscLeavesTheNextKeyAlone) {
    RunFolder folder;
    for (int i = 0; i < 12; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "w%02d.wav", i);
        folder.addSine(name);
    }
    PtyRun run(folder);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.waitFor(kMenuHeading));
    // Up (would be 'a', entry 10), an application-mode down, F5, then Esc and
    // 'B': entry 11.
    ASSERT_TRUE(run.sendKeys("\x1b[A"));
    ASSERT_TRUE(run.sendKeys("\x1bOB"));
    ASSERT_TRUE(run.sendKeys("\x1b[15~"));
    ASSERT_TRUE(run.sendKeys("\x1b" "B"));
    ASSERT_TRUE(run.waitFor(kSizePrompt));
    ASSERT_TRUE(run.sendLine("4"));
    ASSERT_TRUE(run.waitFor(kCommandMenu));
    // An arrow at the command menu is no command either; 's' then is.
    ASSERT_TRUE(run.sendKeys("\x1b[D"));
    ASSERT_TRUE(run.sendKeys("s"));
    ASSERT_TRUE(run.waitFor("Wav is: w11.wav\n"));
    // Left arrow while typing the name writes ESC [ D into the line.
    ASSERT_TRUE(run.sendLine("ab\x1b[Dc.net"));
    ASSERT_TRUE(run.waitFor(failedSave(folder.dir() + "ab?[Dc.net")));
    ASSERT_TRUE(run.waitFor(kCommandMenu, 2));
    ASSERT_TRUE(run.sendKeys("q"));
    ASSERT_TRUE(run.waitFor(kExitPrompt));
    ASSERT_TRUE(run.sendKeys("k"));
    const Finished done = run.finish();
    ASSERT_FALSE(done.timedOut);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(occurrences(done.output, kSizePrompt), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 13);
    EXPECT_TRUE(run.givenBack());
}

void outputToAFullDevice() {
    const int full = open("/dev/full", O_WRONLY);
    if (full >= 0) {
        dup2(full, STDOUT_FILENO);
        dup2(full, STDERR_FILENO);
    }
}

// As with a closed pipe: the output is only a view of the run.
TEST(OutputToAFullDevice, ASaveIsStillWrittenAndEndsTheRunWithStatusZero) {
    RunFolder folder;
    folder.addSine("sine.wav");
    const Finished run = runThroughPipe(folder, "04\n2slead.net\nk", outputToAFullDevice);
    ASSERT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(fileBytes(folder.path / "lead.net").size(), 71u);
}

class AnyFatalSignal : public ::testing::TestWithParam<int> {};

TEST_P(AnyFatalSignal, AtAKeyWaitGivesTheTerminalBackAndEndsOfThatSignal) {
    const int signalNumber = GetParam();
    RunFolder folder;
    folder.addSine("sine.wav");
    PtyRun run(folder);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.waitFor(kMenuHeading));
    ASSERT_TRUE(run.sendKeys(""));
    ASSERT_TRUE(run.inKeyMode());
    kill(run.pid, signalNumber);
    const Finished done = run.finish();
    ASSERT_FALSE(done.timedOut);
    EXPECT_FALSE(done.exited);
    EXPECT_EQ(done.signal, signalNumber);
    EXPECT_TRUE(run.givenBack());
}

INSTANTIATE_TEST_SUITE_P(BeyondInterruptTermAndHangUp, AnyFatalSignal,
                         ::testing::Values(SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGXCPU, SIGABRT, SIGVTALRM,
                                           SIGRTMIN),
                         [](const ::testing::TestParamInfo<int>& info) {
                             if (info.param == SIGRTMIN) return std::string("RealTime");
                             const char* name = sigabbrev_np(info.param);
                             return std::string(name != nullptr ? name : "Unknown");
                         });

}  // namespace
}  // namespace e2e
