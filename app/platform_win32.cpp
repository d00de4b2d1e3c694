#include "app/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <conio.h>

#include <cstdio>

#include "app/platform_detail.h"

namespace platform {

namespace {

// Whether the standard streams are attached to a console. _getch and _putch
// talk to the console itself, so with input or output redirected they would
// read keys nobody sends or write past the redirection; the standard streams
// are used instead, keeping scripted runs working.
bool stdinIsConsole = true;
bool stdoutIsConsole = true;

bool handleIsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// The console input mode found at start-up, given back when the window is
// closed or the run is stopped with Ctrl+C or Ctrl+Break, which also
// remove the temporary file of a save under way.
DWORD savedInputMode = 0;
volatile LONG haveSavedInputMode = 0;

BOOL WINAPI onConsoleControl(DWORD event) {
    if (haveSavedInputMode) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedInputMode);
    detail::removePartialFiles();
    (void)event;
    // Not handled: the default handler ends the process as before.
    return FALSE;
}

}  // namespace

void initConsole() {
    // No console code page change: names and messages reach the console as
    // the very bytes the program has, and the console's state is left as
    // the user's shell had it.
    stdinIsConsole = handleIsConsole(STD_INPUT_HANDLE);
    stdoutIsConsole = handleIsConsole(STD_OUTPUT_HANDLE);
    if (stdinIsConsole && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &savedInputMode)) haveSavedInputMode = 1;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

int readKey() {
    std::fflush(stdout);
    if (!stdinIsConsole) {
        const int c = std::getchar();
        return c == EOF ? -1 : c;
    }
    const int c = _getch();
    if (c == EOF) return -1;
    // Arrows, function keys and the like come as a prefix and a second code;
    // the second code alone would pass for a letter ('H' for the up arrow),
    // so it is swallowed and the prefix, which no menu uses, stands for the key.
    if (c == 0x00 || c == 0xE0) _getch();
    return c;
}

bool readLine(char* buf, int size) {
    std::fflush(stdout);
    return std::fgets(buf, size, stdin) != nullptr;
}

void putChar(char c) {
    std::fflush(stdout);
    if (stdoutIsConsole) {
        _putch(static_cast<unsigned char>(c));
    } else {
        std::putchar(c);
    }
}

}  // namespace platform
