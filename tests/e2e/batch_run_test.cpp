// netmodel batch from the outside: the trainer's own model at the same clock
// value, a stop by signal that leaves only whole models and resumes to the
// same result, the live status line on a terminal, and the page in a real
// browser.

#include <ctime>
#include <map>
#include <sstream>

#include "e2e/run_driver.h"
#include "nn/model_reader.h"

using namespace e2e;

namespace {

// A finished netmodel run: its status and both streams together (a pseudo-
// terminal's output keeps its carriage returns here).
struct NetmodelRun {
    // Filled by reap: the timeout flag, whether the process exited, its status, or the signal that
    // ended it.
    Finished finished;
    std::string output;
};

// Starts netmodel with the arguments, its output to a pipe or a fresh
// pseudo-terminal.
struct NetmodelProcess {
    pid_t pid = -1;
    int readEnd = -1;
    // Set at construction. The same deadline bounds both the pumping loop and reap, so one
    // watchdog covers the whole run.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(kWatchdogSeconds);
    std::string output;

    // The arguments are copied so that data() gives the non-const char pointers execv needs.
    // "netmodel" becomes argv[0], and the vector ends in nullptr as execv requires.
    NetmodelProcess(const std::vector<std::string>& args, bool terminal) {
        std::vector<char*> argv;
        std::string name = "netmodel";
        argv.push_back(name.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (terminal) {
            winsize size{};
            size.ws_row = 40;
            size.ws_col = 120;
            // forkpty gives the child a 40x120 pseudo-terminal as its controlling terminal.
            // readEnd is the master side, where stdout and stderr both appear.
            pid = forkpty(&readEnd, nullptr, nullptr, &size);
            if (pid == 0) {
                execv(NETTRAINER_NETMODEL_EXE, argv.data());
                // If execv fails, the child leaves at once with 127, so it never goes on to run
                // the test's own code.
                _exit(127);
            }
            return;
        }
        int fds[2];
        // If the pipe can't be made, pid and readEnd stay -1. The caller then sees pid not above
        // 0.
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Both streams go to the same write end, so output holds them interleaved as they were
            // written.
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            // Signal dispositions set to ignore survive execv, so both are reset to default before
            // netmodel starts. The stop tests can then deliver them.
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            execv(NETTRAINER_NETMODEL_EXE, argv.data());
            _exit(127);
        }
        // The parent closes its copy of the write end. Otherwise read would never see end of file,
        // and pump would keep returning true until the deadline.
        close(fds[1]);
        readEnd = fds[0];
    }
    // Kills and reaps a child still running, for example when an ASSERT leaves the test early.
    // finish sets pid to -1, so a reaped child is never killed here.
    ~NetmodelProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (readEnd >= 0) close(readEnd);
    }
    // Reads what is there; false once the output is closed.
    bool pump(int waitMs) {
        pollfd readable{readEnd, POLLIN, 0};
        // A poll timeout or error counts as "still open". Only a read of end of file or an error
        // ends pumping.
        if (poll(&readable, 1, waitMs) <= 0) return true;
        char buffer[4096];
        const ssize_t got = read(readEnd, buffer, sizeof buffer);
        if (got <= 0) return false;
        output.append(buffer, static_cast<size_t>(got));
        return true;
    }
    NetmodelRun finish() {
        // Drains output in steps of up to 50 ms until the stream closes or the deadline passes.
        // Only then is the child reaped.
        while (Clock::now() < deadline && pump(50)) {
        }
        NetmodelRun run;
        reap(pid, run.finished, deadline);
        // The child is already reaped, so the destructor must not signal or wait on this pid
        // again.
        pid = -1;
        run.output = output;
        return run;
    }
};

NetmodelRun runNetmodel(const std::vector<std::string>& args, bool terminal = false) {
    NetmodelProcess process(args, terminal);
    return process.finish();
}

// Makes the parent folders first, then writes a canonical WAV of the named example shape. The
// ASSERT only returns from this helper, not from the calling test.
void writeShape(const fs::path& path, const std::string& shape) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(wavgen::writeFileBytes(path.string(), wavgen::canonicalWav(wavgen::exampleShape(shape))));
}

// Every file below a folder, relative path -> bytes, but the report's page
// (its seconds differ from run to run).
std::map<std::string, std::vector<uint8_t>> filesBelow(const fs::path& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        // report.csv, index.html and the .net.batch records are skipped. What remains is the
        // models and any other files, compared byte for byte.
        if (name == "report.csv" || name == "index.html" || endsWith(name, ".net.batch")) continue;
        files[name] = fileBytes(entry.path());
    }
    return files;
}

size_t countFiles(const fs::path& folder, const std::string& ending) {
    size_t count = 0;
    std::error_code error;
    // The error_code overload makes a folder that does not exist yet count as 0 instead of
    // throwing. The stop test relies on this while it waits for the output folder to appear.
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        // Counts any entry by the end of its file name. "sine.net.batch" ends in ".batch", so it
        // is not counted as ".net".
        if (endsWith(entry.path().filename().string(), ending)) ++count;
    }
    return count;
}

std::string readAll(const fs::path& path) {
    const std::vector<uint8_t> bytes = fileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(BatchAgainstTheTrainer, OneFileGivesTheBytesTheTrainerSavesAtTheSameClockValue) {
    RunFolder folder;
    folder.addSine("sine.wav");
    // Size 4x6, a burst of 1 and one of 100 epochs, then save.
    const int64_t before = std::time(nullptr);
    const Finished trainer = runThroughPipe(folder, "04x6\n12slead.net\nk");
    const int64_t after = std::time(nullptr);
    ASSERT_FALSE(trainer.timedOut);
    ASSERT_EQ(trainer.status, 0) << trainer.output;
    const std::vector<uint8_t> saved = fileBytes(folder.path / "lead.net");
    // The 4 layers are 1,4,6,1. The count field and four 4-byte sizes plus four activation bytes
    // give 4 + 5*4. Then come 45 floats: biases 4+6+1 and weights 4+24+6, for 204 bytes in all.
    ASSERT_EQ(saved.size(), 4u + 5 * 4 + 4 * (4 + 6 + 1 + 4 + 24 + 6));

    // The trainer seeded from the clock somewhere in [before, after]; the batch
    // at one of those values must write the very same file.
    int matches = 0;
    // Tries every whole second the trainer could have read. Exactly one value must reproduce its
    // file; a second match would mean the seed does not change the model.
    for (int64_t clock = before; clock <= after; ++clock) {
        const fs::path out = folder.path / ("out" + std::to_string(clock));
        const NetmodelRun batch = runNetmodel({"batch", (folder.path / "sine.wav").string(), "-o", out.string(),
                                               "--seed", std::to_string(clock), "--epochs", "101", "--size", "4x6"});
        ASSERT_FALSE(batch.finished.timedOut);
        ASSERT_EQ(batch.finished.status, 0) << batch.output;
        if (fileBytes(out / "sine.net") == saved) ++matches;
    }
    EXPECT_EQ(matches, 1);
}

class BatchStop : public ::testing::TestWithParam<int> {};

TEST_P(BatchStop, ASignalLeavesOnlyWholeModelsAndTheSameCommandFinishesTheJob) {
    RunFolder folder;
    const char* shapes[] = {"sine", "triangle", "saw", "square", "pulse", "organ", "bell", "formant"};
    // Eight inputs, trained two at a time, so models are still being trained when the first record
    // appears.
    for (const char* shape : shapes) writeShape(folder.path / "lib" / (std::string(shape) + ".wav"), shape);
    const fs::path out = folder.path / "out";
    const std::vector<std::string> command = {"batch", (folder.path / "lib").string(), "-o", out.string(),
                                              "--seed", "11", "--epochs", "150", "--jobs", "2", "--size", "4"};
    {
        NetmodelProcess process(command, false);
        ASSERT_GT(process.pid, 0);
        // Once the first model is written, the rest are still training.
        while (countFiles(out, ".net.batch") == 0) {
            ASSERT_LT(Clock::now(), process.deadline) << process.output;
            // Reading keeps the pipe drained, so netmodel never blocks on a full pipe while the
            // test waits.
            process.pump(10);
        }
        // Sends SIGINT or SIGTERM, whichever this instantiation is running.
        kill(process.pid, GetParam());
        const NetmodelRun stopped = process.finish();
        ASSERT_FALSE(stopped.finished.timedOut);
        EXPECT_TRUE(stopped.finished.exited) << "the batch ends by itself after the signal";
        EXPECT_EQ(stopped.finished.status, 1);
        EXPECT_NE(stopped.output.find("Stopped: "), std::string::npos) << stopped.output;
    }
    EXPECT_EQ(countFiles(out, ".tmp"), 0u) << "no temporary file is left";
    const size_t models = countFiles(out, ".net");
    EXPECT_GE(models, 1u);
    EXPECT_LT(models, 8u) << "the signal came after every model was done; nothing was interrupted";
    EXPECT_EQ(countFiles(out, ".net.batch"), models) << "every model written has its record";
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() != ".net") continue;
        std::vector<uint8_t> bytes;
        ModelShape shape;
        // Each surviving model must pass every content check, so the interrupted run left no
        // partly written file under a .net name.
        ASSERT_TRUE(readModelFileBytes(entry.path().c_str(), bytes));
        EXPECT_EQ(checkModelBytes(bytes, shape).check, ModelCheck::Passed) << entry.path();
    }

    const NetmodelRun resumed = runNetmodel(command);
    EXPECT_EQ(resumed.finished.status, 0) << resumed.output;
    // The rerun reports the models it found finished, for example "3 already done".
    EXPECT_NE(resumed.output.find(std::to_string(models) + " already done"), std::string::npos) << resumed.output;

    std::vector<std::string> fresh = command;
    // Index 3 is the value after "-o". The fresh run writes elsewhere with the same seed and
    // options.
    fresh[3] = (folder.path / "fresh").string();
    ASSERT_EQ(runNetmodel(fresh).finished.status, 0);
    // The resumed output must match a run that was never stopped, in every file except the report,
    // the page and the records.
    EXPECT_EQ(filesBelow(out), filesBelow(folder.path / "fresh"));
}

INSTANTIATE_TEST_SUITE_P(CtrlCAndTerm, BatchStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(BatchProgress, OnATerminalOneStatusLineIsRedrawnInPlaceAndClearedAtTheEnd) {
    RunFolder folder;
    for (const char* shape : {"sine", "saw", "square"}) {
        writeShape(folder.path / "lib" / (std::string(shape) + ".wav"), shape);
    }
    const NetmodelRun run = runNetmodel({"batch", (folder.path / "lib").string(), "-o", (folder.path / "out").string(),
                                         "--seed", "2", "--epochs", "5", "--jobs", "1", "--size", "4"},
                                        true);
    ASSERT_FALSE(run.finished.timedOut);
    EXPECT_EQ(run.finished.status, 0) << run.output;
    // No line per model: the status line is redrawn after a carriage return.
    EXPECT_EQ(run.output.find("sine.wav ->"), std::string::npos) << run.output;
    // The first status line: an empty 24-cell bar, no models done and no estimate yet, written
    // after a carriage return.
    EXPECT_NE(run.output.find("\r[........................] 0/3 models  elapsed 0:00  left ?  last error -"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("] 3/3 models  elapsed "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[########################] 3/3"), std::string::npos) << run.output;
    // Cleared at the end: blanks over the last status line, then the summary at the line's start.
    const size_t done = run.output.find("Done in ");
    ASSERT_NE(done, std::string::npos);
    // The summary starts right after a carriage return, at the line's start.
    EXPECT_EQ(run.output[done - 1], '\r');
    const std::string beforeSummary = run.output.substr(0, done - 1);
    const size_t lastReturn = beforeSummary.rfind('\r');
    // Between the previous carriage return and the summary's there are only blanks, which
    // overwrite the last status line.
    EXPECT_EQ(beforeSummary.find_first_not_of(' ', lastReturn + 1), std::string::npos);
}

// ------------------------------------------------------- the page ----

namespace {

// Returns the first of the two paths that can be executed, or an empty string, which makes the
// page test skip.
std::string chromiumPath() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

// Runs headless chromium with a fresh profile; returns its status and
// collects both streams in `log`.
int runChromium(const std::string& exe, const fs::path& profile, const std::string& what, const std::string& url,
                const fs::path& out, std::string& log) {
    const fs::path logPath = profile.parent_path() / "chromium.log";
    // Runs through the shell with a 150-second timeout and paths in single quotes. stdout goes to
    // out, stderr to the log beside the profile folder.
    const std::string command = "timeout 150 '" + exe +
                                "' --headless --no-sandbox --disable-gpu --disable-background-networking "
                                "--no-first-run --disable-component-update --disable-sync --enable-logging=stderr "
                                "--window-size=1300,1600 --user-data-dir='" +
                                profile.string() + "' " + what + " '" + url + "' >'" + out.string() + "' 2>'" +
                                logPath.string() + "'";
    const int status = std::system(command.c_str());
    log = readAll(logPath);
    // Returns the shell's exit code, or -1 if it did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(BatchPage, LoadsInABrowserWithOneCardPerModelSortedByError) {
    const std::string chromium = chromiumPath();
    if (chromium.empty()) {
        GTEST_SKIP() << "SKIPPED: no chromium to load the page in (apt-get install chromium)";
    }
    RunFolder folder;
    const char* shapes[] = {"sine", "saw", "square", "bell", "formant"};
    for (const char* shape : shapes) writeShape(folder.path / "lib" / (std::string(shape) + ".wav"), shape);
    const fs::path out = folder.path / "out";
    const NetmodelRun batch = runNetmodel({"batch", (folder.path / "lib").string(), "-o", out.string(), "--seed", "4",
                                           "--epochs", "3", "--size", "5"});
    ASSERT_EQ(batch.finished.status, 0) << batch.output;
    // The page is loaded as a local file; "#sort=error" is added below to ask the script to sort.
    const std::string page = "file://" + (out / "index.html").string();

    std::string log;
    const fs::path dom = folder.path / "dom.html";
    ASSERT_EQ(runChromium(chromium, folder.path / "profile1", "--dump-dom", page + "#sort=error", dom, log), 0) << log;
    const std::string text = readAll(dom);
    // The attribute checks show the page's own error count was zero and the script ran to sorting.
    // The log check catches uncaught exceptions.
    EXPECT_NE(text.find("data-errors=\"0\""), std::string::npos) << "a script error on the page";
    EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
    EXPECT_NE(text.find("data-sorted=\"error\""), std::string::npos) << "the script did not run";
    // The cards in the order the script left them: errors from the worst down.
    std::vector<double> errors;
    const std::string marker = "data-error=\"";
    // Collects each card's error in document order. stod reads the number that follows the opening
    // quote.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        errors.push_back(std::stod(text.substr(at + marker.size())));
    }
    ASSERT_EQ(errors.size(), 5u);
    // Sorted on the reversed range means the values do not rise in document order: worst first.
    EXPECT_TRUE(std::is_sorted(errors.rbegin(), errors.rend())) << "not sorted by error";
    // If all five errors were equal, both orders would count as sorted and the sort check would
    // prove nothing.
    EXPECT_FALSE(std::is_sorted(errors.begin(), errors.end()) && std::is_sorted(errors.rbegin(), errors.rend()));

    // The screenshot shows something: far more to compress than an empty page.
    const fs::path blankPage = folder.path / "blank.html";
    // A blank page is the baseline screenshot.
    std::ofstream(blankPage) << "<!DOCTYPE html><html><body></body></html>";
    ASSERT_EQ(runChromium(chromium, folder.path / "profile2", "--screenshot=" + (folder.path / "page.png").string(),
                          page, folder.path / "shot.txt", log),
              0)
        << log;
    ASSERT_EQ(runChromium(chromium, folder.path / "profile3", "--screenshot=" + (folder.path / "blank.png").string(),
                          "file://" + blankPage.string(), folder.path / "shot.txt", log),
              0)
        << log;
    const size_t shot = fileBytes(folder.path / "page.png").size();
    const size_t blank = fileBytes(folder.path / "blank.png").size();
    EXPECT_GT(blank, 0u);
    // A plain image compresses to very little, so a page with five cards should come out more than
    // ten times the size of the blank one.
    EXPECT_GT(shot, 10 * blank) << "the screenshot looks blank";
}
