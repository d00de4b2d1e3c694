#include "app/platform_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "app/platform_detail.h"

namespace platform {

const char kPathSeparator = '/';

namespace detail {

const int kFatalSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPOLL)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};

const size_t kFatalSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

}  // namespace detail

namespace {

// The temporary files of saves under way, one slot each, removed by a fatal
// signal so a killed save leaves nothing behind. A slot's name is written
// before it is marked in use, with the signals that end the run blocked in
// the writing thread; the lock only keeps two writers off one slot.
constexpr int kPartialSlots = 16;
char partialPaths[kPartialSlots][4352];
volatile sig_atomic_t partialInUse[kPartialSlots] = {};
std::mutex partialSlotsLock;

// Blocks the signals that end the run for as long as it lives, so a
// temporary file and its slot come and go together.
struct FatalSignalsBlocked {
    sigset_t previous;
    FatalSignalsBlocked() {
        sigset_t all;
        sigemptyset(&all);
        for (size_t i = 0; i < detail::kFatalSignalCount; ++i) sigaddset(&all, detail::kFatalSignals[i]);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
        for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) sigaddset(&all, signalNumber);
#endif
        pthread_sigmask(SIG_BLOCK, &all, &previous);
    }
    ~FatalSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
};

// The slot that now names `partial`, or -1 if all are taken (the file is
// then only removed by the writer itself).
int recordPartial(const std::string& partial) {
    std::lock_guard<std::mutex> hold(partialSlotsLock);
    for (int slot = 0; slot < kPartialSlots; ++slot) {
        if (partialInUse[slot]) continue;
        std::memcpy(partialPaths[slot], partial.c_str(), partial.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        partialInUse[slot] = 1;
        return slot;
    }
    return -1;
}

void forgetPartial(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> hold(partialSlotsLock);
    partialInUse[slot] = 0;
}

int compareIgnoringCase(const std::string& a, const std::string& b) {
    const size_t length = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < length; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);  // names that differ only in case: a fixed order all the same
}

bool endsWithWavExtension(const char* name) {
    const size_t length = std::strlen(name);
    if (length < 4) return false;
    const char* ext = name + length - 4;
    return ext[0] == '.' && std::tolower(static_cast<unsigned char>(ext[1])) == 'w' &&
           std::tolower(static_cast<unsigned char>(ext[2])) == 'a' &&
           std::tolower(static_cast<unsigned char>(ext[3])) == 'v';
}

}  // namespace

namespace detail {

void removePartialFiles() {
    for (int slot = 0; slot < kPartialSlots; ++slot) {
        if (partialInUse[slot]) unlink(partialPaths[slot]);
    }
}

}  // namespace detail

LocateResult executableDirectory(std::string& dir) {
    LocateResult result;
    std::string path;
#if defined(__APPLE__)
    uint32_t bufferSize = 0;
    _NSGetExecutablePath(nullptr, &bufferSize);
    std::vector<char> buffer(bufferSize + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &bufferSize) != 0) {
        result.status = LocateStatus::ModuleFileNameFailed;
        result.error = ENAMETOOLONG;
        return result;
    }
    char resolved[PATH_MAX];
    path = realpath(buffer.data(), resolved) != nullptr ? resolved : buffer.data();
#else
    std::vector<char> buffer(PATH_MAX + 1, '\0');
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (length <= 0) {
        result.status = LocateStatus::ModuleFileNameFailed;
        result.error = errno;
        return result;
    }
    path.assign(buffer.data(), static_cast<size_t>(length));
#endif
    const size_t cut = path.find_last_of('/');
    dir = cut == std::string::npos ? std::string("./") : path.substr(0, cut + 1);
    return result;
}

bool listWavFiles(const std::string& dir, InlineVector<std::string>& names, uint64_t& longestName) {
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) return false;
    std::vector<std::string> found;
    // readdir returns null both at the end and on an error; errno tells them apart.
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (entry == nullptr) {
            complete = errno == 0;
            break;
        }
        if (!endsWithWavExtension(entry->d_name)) continue;
        // Only regular files (or links to one): a FIFO would block the load,
        // a device never ends, a folder can't be read as one.
        struct stat info;
        if (fstatat(dirfd(folder), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
        found.emplace_back(entry->d_name);
    }
    closedir(folder);
    // Directory order differs between file systems and runs; the menu must not.
    for (size_t i = 1; i < found.size(); ++i) {
        for (size_t j = i; j > 0 && compareIgnoringCase(found[j], found[j - 1]) < 0; --j) {
            std::swap(found[j], found[j - 1]);
        }
    }
    for (const std::string& name : found) {
        if (name.size() > longestName) longestName = name.size();
        names.pushBack(name);
    }
    return complete;
}

bool replaceFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

namespace {

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

// The rename is only lasting once the folder's entry is on the disk too.
void syncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool writeFileReplacing(const std::string& path, const uint8_t* bytes, size_t size) {
    // Everything that allocates comes before the file exists.
    const size_t cut = path.find_last_of('/');
    const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut + 1);
    int fd = -1;
    int slot = -1;
    std::string partial;
    {
        // A fresh name each try; O_EXCL refuses any existing name, a symbolic
        // link included, so nothing planted there is ever written through.
        static std::atomic<unsigned> counter{0};
        const unsigned base = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(std::time(nullptr));
        for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08x.partial", base + 0x9E3779B9u * ++counter);
            partial = path + suffix;
            if (partial.size() + 1 > sizeof partialPaths[0]) return false;
            FatalSignalsBlocked blocked;
            fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                slot = recordPartial(partial);
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (fd < 0) return false;
    }
    bool written = writeAll(fd, bytes, size);
    written = fsync(fd) == 0 && written;
    written = close(fd) == 0 && written;
    FatalSignalsBlocked blocked;
    if (written) written = std::rename(partial.c_str(), path.c_str()) == 0;
    if (!written) unlink(partial.c_str());
    forgetPartial(slot);
    if (written) syncFolder(folder);
    return written;
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

}  // namespace platform
