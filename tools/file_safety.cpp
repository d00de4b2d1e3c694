/*
 * Gives the batch a terminal check and an atomic file write, built on POSIX calls or their Windows
 * CRT counterparts. writeFileSafely picks a temporary name from the process id and a shared
 * counter and creates it exclusively. It then writes every byte, syncs and closes the file, and
 * only then renames it over the target.
 */
#include "tools/file_safety.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace toolsys {

namespace {

#if defined(_WIN32)
int openExclusive(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        // _write takes an unsigned count and returns an int, so data goes out in pieces of at most
        // 1 GiB.
        const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int wrote = _write(fd, data, chunk);
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}
bool syncAndClose(int fd) {
    const bool synced = _commit(fd) == 0;
    // The descriptor is closed even when the commit failed; either failure makes the result false.
    return _close(fd) == 0 && synced;
}
int processId() { return _getpid(); }
#else
int openExclusive(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666); }
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        // An interrupted write is retried; a zero return counts as failure so the loop can't spin.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}
bool syncAndClose(int fd) {
    const bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}
int processId() { return static_cast<int>(getpid()); }
#endif

}  // namespace

bool stdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

bool writeFileSafely(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Threads of one process and processes sharing a folder each get a name
    // of their own; the exclusive create refuses any name already taken.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = path + "." + std::to_string(processId()) + "-" + std::to_string(counter++) + ".tmp";
        fd = openExclusive(temporary);
        // Only a name that is already taken leads to another attempt, up to 100; any other error
        // gives up at once.
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool written = writeAll(fd, bytes.data(), bytes.size());
    // The descriptor is closed whether or not the write succeeded, and a failure of either makes
    // the result false.
    written = syncAndClose(fd) && written;
    if (written) {
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
        written = !error;
    }
    if (!written) std::remove(temporary.c_str());
    return written;
}

}  // namespace toolsys
