#pragma once

// Runs the built netmodel through the platform's shell with both streams
// captured, for the tests of its commands.

#if !defined(_WIN32)
#include <sys/wait.h>  // WIFEXITED for std::system's status
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace netmodel_run {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Double quotes for sh and cmd.exe alike.
inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The streams go to files in `dir`, outside whatever folders the command reads and writes.
inline Result run(const ScopedTempDir& dir, const std::string& args) {
    const std::string outPath = dir.file("stdout.txt");
    const std::string errPath = dir.file("stderr.txt");
    const std::string exe = std::filesystem::path(NETTRAINER_NETMODEL_EXE).make_preferred().string();
    const std::string command = quoted(exe) + " " + args + " >" + quoted(outPath) + " 2>" + quoted(errPath);
    Result result;
#if defined(_WIN32)
    result.status = std::system(("\"" + command + "\"").c_str());
    const auto withUnixLineEnds = [](const std::string& text) {
        std::string lf;
        for (size_t i = 0; i < text.size(); ++i) {
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
        }
        return lf;
    };
    result.out = withUnixLineEnds(readText(outPath));
    result.err = withUnixLineEnds(readText(errPath));
#else
    const int raw = std::system(command.c_str());
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = readText(outPath);
    result.err = readText(errPath);
#endif
    return result;
}

}  // namespace netmodel_run
