#pragma once

// Everything that differs between Windows and POSIX terminals lives behind
// this header: locating the executable, listing "*.wav", single keys without
// echo, and the direct console write.

#include <cstddef>
#include <cstdint>
#include <string>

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

// Prepares the console: installs the handlers that give the terminal back on
// every way out (normal end, and every signal whose default is to end the
// process) and while the job is stopped with Ctrl+Z, taking single-key mode
// up again when it continues.
void initConsole();

// One key, without echo and without Enter; -1 at the end of input. Reads
// from the same stream as line reads, so typed-ahead keys and lines keep
// their order. On a terminal a key that sends several codes (an arrow, a
// function key) comes back as one Esc (27), which no menu uses; from a pipe
// every byte is a key.
int readKey();

// One line into buf as fgets(buf, size, stdin) would. Returns false at the end
// of input with nothing read.
bool readLine(char* buf, int size);

// Moves a completely written file over `to`, replacing any file of that name.
bool replaceFile(const char* from, const char* to);

// Writes bytes to `path` through a temporary file beside it: created
// exclusively under a fresh name (so never through a link planted there, and
// never tripping over one left by a killed run), written, flushed to the disk,
// then moved over `path`, and the folder synced. On any failure the temporary
// file is removed and an existing file at `path` is untouched; a fatal signal
// or a closed console window during the write removes it too.
bool writeFileReplacing(const std::string& path, const uint8_t* bytes, size_t size);

// Writes one character straight to the console, after any formatted output
// that came before it.
void putChar(char c);

}  // namespace platform
