#pragma once

// The files part of the platform layer (see platform.h): what the trainer
// and netmodel need from the operating system about files and folders. It
// holds no console code, so netmodel links it without the terminal's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nn/inline_vector.h"

namespace platform {

// The path separator that names are appended to.
extern const char kPathSeparator;

enum class LocateStatus { Ok, ModuleHandleFailed, ModuleFileNameFailed };

struct LocateResult {
    LocateStatus status = LocateStatus::Ok;
    int error = 0;  // GetLastError / errno of the failed call
};

// The directory of the running executable, ending in the separator.
LocateResult executableDirectory(std::string& dir);

// Names (no directory) of the files in dir whose name ends in ".wav", in any
// letter case; longestName is the length of the longest. Windows lists them
// in its own order (alphabetical on NTFS), which is kept; POSIX directory
// order is arbitrary, so there they are sorted case-insensitively to give the
// same menu on every run. Only regular files (or links to one) are listed.
// False when the folder could not be read to its end (a read error is told
// from the end of the list); the names read until then are kept.
bool listWavFiles(const std::string& dir, InlineVector<std::string>& names, uint64_t& longestName);

// Moves a completely written file over `to`, replacing any file of that name.
bool replaceFile(const char* from, const char* to);

// Writes bytes to `path` through a temporary file beside it: created
// exclusively under a fresh name (so never through a link planted there, and
// never tripping over one left by a killed run), written, flushed to the disk,
// then moved over `path`, and the folder synced. On any failure the temporary
// file is removed and an existing file at `path` is untouched; a fatal signal
// or a closed console window during the write removes it too (once the
// console part has set up its handlers). Safe to call from several threads
// at once.
bool writeFileReplacing(const std::string& path, const uint8_t* bytes, size_t size);
inline bool writeFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes) {
    return writeFileReplacing(path, bytes.data(), bytes.size());
}

// Whether standard output is an interactive terminal (a status line redrawn
// in place makes sense there; in a pipe or a file it doesn't).
bool stdoutIsTerminal();

}  // namespace platform
