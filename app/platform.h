#pragma once

// Everything that differs between Windows and POSIX terminals lives behind
// this header: the console part here (single keys without echo, lines, the
// direct console write, giving the terminal back on every way out), the
// files part in platform_files.h (locating the executable, listing "*.wav",
// the safe file write), which netmodel uses without the console.

#include "app/platform_files.h"

namespace platform {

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

// Writes one character straight to the console, after any formatted output
// that came before it.
void putChar(char c);

}  // namespace platform
