#include "app/platform_files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "app/platform_detail.h"

namespace platform {

const char kPathSeparator = '\\';

namespace {

// Longest path the wide-character API can hand back; a module path is never longer.
constexpr DWORD kLongestModulePath = 32768;

// The temporary files of saves under way, one slot each, removed by the
// console part when the window is closed or the run stopped with Ctrl+C or
// Ctrl+Break. The console control handler runs on a thread of its own, so
// every use of the slots holds the lock.
constexpr int kPartialSlots = 16;
char partialPaths[kPartialSlots][33000];
bool partialInUse[kPartialSlots] = {};
std::mutex partialSlotsLock;

// The slot that now names `partial`, or -1 if all are taken (the file is
// then only removed by the writer itself).
int recordPartial(const std::string& partial) {
    std::lock_guard<std::mutex> hold(partialSlotsLock);
    for (int slot = 0; slot < kPartialSlots; ++slot) {
        if (partialInUse[slot]) continue;
        std::memcpy(partialPaths[slot], partial.c_str(), partial.size() + 1);
        partialInUse[slot] = true;
        return slot;
    }
    return -1;
}

void forgetPartial(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> hold(partialSlotsLock);
    partialInUse[slot] = false;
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

namespace detail {

void removePartialFiles() {
    std::lock_guard<std::mutex> hold(partialSlotsLock);
    for (int slot = 0; slot < kPartialSlots; ++slot) {
        if (!partialInUse[slot]) continue;
        DeleteFileA(partialPaths[slot]);
        partialInUse[slot] = false;
    }
}

}  // namespace detail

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


}  // namespace

bool writeFileReplacing(const std::string& path, const uint8_t* bytes, size_t size) {
    HANDLE file = INVALID_HANDLE_VALUE;
    int slot = -1;
    std::string partial;
    static std::atomic<unsigned> counter{0};
    const unsigned base = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761u ^
                          static_cast<unsigned>(std::time(nullptr));
    for (int attempt = 0; attempt < 64 && file == INVALID_HANDLE_VALUE; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.partial", base + 0x9E3779B9u * ++counter);
        partial = path + suffix;
        if (partial.size() + 1 > sizeof partialPaths[0]) return false;
        // CREATE_NEW fails on any existing name, a link included: nothing
        // planted there is written through.
        file = CreateFileA(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            slot = recordPartial(partial);
        } else if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    bool written = writeAll(file, bytes, size);
    written = FlushFileBuffers(file) != 0 && written;
    written = CloseHandle(file) != 0 && written;
    if (written) written = replaceFile(partial.c_str(), path.c_str());
    if (!written) DeleteFileA(partial.c_str());
    forgetPartial(slot);
    return written;
}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace platform
