#include "app/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <conio.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace platform {

const char kPathSeparator = '\\';

namespace {

// Longest path the wide-character API can hand back; a module path is never longer.
constexpr DWORD kLongestModulePath = 32768;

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
// closed or the run is stopped with Ctrl+C or Ctrl+Break.
DWORD savedInputMode = 0;
volatile LONG haveSavedInputMode = 0;

// The temporary file of a save under way, removed by the same events so a
// closed window leaves nothing behind. Guarded by the lock, since the
// control handler runs on a thread of its own.
CRITICAL_SECTION partialLock;
char partialPath[33000];
bool partialExists = false;
bool partialLockReady = false;

// Set up on first use: netmodel writes files without setting up a console.
void ensurePartialLock() {
    if (partialLockReady) return;
    InitializeCriticalSection(&partialLock);
    partialLockReady = true;
}

BOOL WINAPI onConsoleControl(DWORD event) {
    if (haveSavedInputMode) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedInputMode);
    EnterCriticalSection(&partialLock);
    if (partialExists) {
        DeleteFileA(partialPath);
        partialExists = false;
    }
    LeaveCriticalSection(&partialLock);
    (void)event;
    // Not handled: the default handler ends the process as before.
    return FALSE;
}

// The pattern "*.wav" also matches "x.wavx" through a short 8.3 name, and
// folders; only files whose own name ends in ".wav" (any case) count.
bool isWavFileEntry(const WIN32_FIND_DATAA& entry) {
    if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return false;
    const size_t length = std::strlen(entry.cFileName);
    if (length < 4) return false;
    const char* ext = entry.cFileName + length - 4;
    return ext[0] == '.' && std::tolower(static_cast<unsigned char>(ext[1])) == 'w' &&
           std::tolower(static_cast<unsigned char>(ext[2])) == 'a' &&
           std::tolower(static_cast<unsigned char>(ext[3])) == 'v';
}

}  // namespace

LocateResult executableDirectory(std::string& dir) {
    LocateResult result;
    HMODULE module = nullptr;
    // The module that holds this very code: the .exe, since everything is linked statically.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&executableDirectory), &module)) {
        result.status = LocateStatus::ModuleHandleFailed;
        result.error = static_cast<int>(GetLastError());
        return result;
    }

    char modulePath[MAX_PATH];
    DWORD length = GetModuleFileNameA(module, modulePath, MAX_PATH);
    if (length == 0) {
        result.status = LocateStatus::ModuleFileNameFailed;
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    std::string path(modulePath, length);
    if (length >= MAX_PATH) {
        // Cut short: a directory taken from half a path would list the wrong
        // folder, so ask again with room for any path Windows allows.
        std::vector<char> longPath(kLongestModulePath, '\0');
        const DWORD longLength = GetModuleFileNameA(module, longPath.data(), kLongestModulePath);
        // Cut short again (or failed): no directory rather than a wrong one.
        if (longLength == 0 || longLength >= kLongestModulePath) {
            result.status = LocateStatus::ModuleFileNameFailed;
            result.error = longLength == 0 ? static_cast<int>(GetLastError()) : ERROR_INSUFFICIENT_BUFFER;
            return result;
        }
        path.assign(longPath.data(), longLength);
    }

    const size_t cut = path.find_last_of(kPathSeparator);
    dir = cut == std::string::npos ? std::string(".\\") : path.substr(0, cut + 1);
    return result;
}

bool listWavFiles(const std::string& dir, InlineVector<std::string>& names, uint64_t& longestName) {
    const std::string pattern = dir + "*.wav";
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    // Listing order as Windows returns it (alphabetical on NTFS), not re-sorted.
    do {
        if (!isWavFileEntry(entry)) continue;
        const std::string name = entry.cFileName;
        if (name.size() > longestName) longestName = name.size();
        names.pushBack(name);
    } while (FindNextFileA(search, &entry));
    // The end of the list, or a read error part of the way through.
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return complete;
}

void initConsole() {
    // No console code page change: names and messages reach the console as
    // the very bytes the program has, and the console's state is left as
    // the user's shell had it.
    stdinIsConsole = handleIsConsole(STD_INPUT_HANDLE);
    stdoutIsConsole = handleIsConsole(STD_OUTPUT_HANDLE);
    ensurePartialLock();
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

bool replaceFile(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

namespace {

bool writeAll(HANDLE file, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD wrote = 0;
        if (!WriteFile(file, bytes, chunk, &wrote, nullptr) || wrote == 0) return false;
        bytes += wrote;
        size -= wrote;
    }
    return true;
}

void forgetPartial() {
    EnterCriticalSection(&partialLock);
    partialExists = false;
    LeaveCriticalSection(&partialLock);
}

}  // namespace

bool writeFileReplacing(const std::string& path, const uint8_t* bytes, size_t size) {
    ensurePartialLock();
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string partial;
    static unsigned counter = 0;
    const unsigned base = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761u ^
                          static_cast<unsigned>(std::time(nullptr));
    for (int attempt = 0; attempt < 64 && file == INVALID_HANDLE_VALUE; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.partial", base + 0x9E3779B9u * ++counter);
        partial = path + suffix;
        if (partial.size() + 1 > sizeof partialPath) return false;
        EnterCriticalSection(&partialLock);
        // CREATE_NEW fails on any existing name, a link included: nothing
        // planted there is written through.
        file = CreateFileA(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            std::memcpy(partialPath, partial.c_str(), partial.size() + 1);
            partialExists = true;
        }
        LeaveCriticalSection(&partialLock);
        if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    bool written = writeAll(file, bytes, size);
    written = FlushFileBuffers(file) != 0 && written;
    written = CloseHandle(file) != 0 && written;
    if (written) written = replaceFile(partial.c_str(), path.c_str());
    if (!written) DeleteFileA(partial.c_str());
    forgetPartial();
    return written;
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
