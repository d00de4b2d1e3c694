#include "app/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace platform {

const char kPathSeparator = '/';

namespace {

constexpr int kEscape = 0x1B;

// The terminal settings found at start-up, whether the terminal is at this
// moment switched to single-key mode, and whether a key read is under way
// (so a job stopped and continued during it gets its key mode back). All are
// read by signal handlers.
struct termios savedTerminal;
struct termios keyModeTerminal;
volatile sig_atomic_t haveSavedTerminal = 0;
volatile sig_atomic_t terminalInKeyMode = 0;
volatile sig_atomic_t keyReadActive = 0;

void restoreTerminal() {
    if (haveSavedTerminal && terminalInKeyMode) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        terminalInKeyMode = 0;
    }
}

// Only from the foreground: a background job that touches the settings is
// stopped by SIGTTOU, and its read will stop it anyway until it is brought back.
void resumeKeyMode() {
    if (!haveSavedTerminal || !keyReadActive) return;
    if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    terminalInKeyMode = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &keyModeTerminal);
}

// The temporary file of a save under way, removed by a fatal signal so a
// killed save leaves nothing behind. Written only with the signals that
// end the run blocked.
char partialPath[4352];
volatile sig_atomic_t partialExists = 0;

void onFatalSignal(int signalNumber) {
    restoreTerminal();
    if (partialExists) unlink(partialPath);
    // Die of the same signal, so the parent sees what happened.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// Ctrl+Z: the shell gets the terminal back as it gave it to us, and the job
// stops as it would have without us.
void onStopSignal(int signalNumber) {
    const int savedErrno = errno;
    restoreTerminal();
    struct sigaction stopNow;
    struct sigaction ours;
    std::memset(&stopNow, 0, sizeof stopNow);
    stopNow.sa_handler = SIG_DFL;
    sigemptyset(&stopNow.sa_mask);
    sigaction(signalNumber, &stopNow, &ours);
    sigset_t justThis;
    sigemptyset(&justThis);
    sigaddset(&justThis, signalNumber);
    sigprocmask(SIG_UNBLOCK, &justThis, nullptr);
    raise(signalNumber);  // returns once continued
    sigaction(signalNumber, &ours, nullptr);
    // A job whose process group has no parent in its session is not stopped
    // at all: the key read goes on and needs its mode now, not at a SIGCONT.
    resumeKeyMode();
    errno = savedErrno;
}

void onContinue(int) {
    const int savedErrno = errno;
    resumeKeyMode();
    errno = savedErrno;
}

// Every signal a handler can catch whose default is to end the process
// (SIGPIPE aside: it is ignored, so a closed output pipe is a write error).
constexpr int kFatalSignals[] = {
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

// Blocks the signals that end the run for as long as it lives, so the
// temporary file's name and the flag that says it exists change together.
struct FatalSignalsBlocked {
    sigset_t previous;
    FatalSignalsBlocked() {
        sigset_t all;
        sigemptyset(&all);
        for (int signalNumber : kFatalSignals) sigaddset(&all, signalNumber);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
        for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) sigaddset(&all, signalNumber);
#endif
        sigprocmask(SIG_BLOCK, &all, &previous);
    }
    ~FatalSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

// A signal ignored when we were started (nohup, a background job of a shell
// without job control) stays ignored, as the one who started us asked.
void handleUnlessIgnored(int signalNumber, void (*handler)(int)) {
    struct sigaction inherited;
    if (sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // A stop and continue must not turn a waiting line read into an error.
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

// getchar, retried when a signal handler interrupted the read (getchar then
// reports EOF and sets the stream's error flag).
int getKeyByte() {
    for (;;) {
        errno = 0;
        const int c = std::getchar();
        if (c != EOF || !std::ferror(stdin) || errno != EINTR) return c;
        std::clearerr(stdin);
    }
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

void initConsole() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        keyModeTerminal = savedTerminal;
        keyModeTerminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keyModeTerminal.c_cc[VMIN] = 1;
        keyModeTerminal.c_cc[VTIME] = 0;
        haveSavedTerminal = 1;
    }
    for (int signalNumber : kFatalSignals) handleUnlessIgnored(signalNumber, onFatalSignal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        handleUnlessIgnored(signalNumber, onFatalSignal);
    }
#endif
    handleUnlessIgnored(SIGTSTP, onStopSignal);
    handleUnlessIgnored(SIGCONT, onContinue);
    // A closed pipe on the output ends writes with an error instead of killing us
    // before the terminal is given back.
    signal(SIGPIPE, SIG_IGN);
    std::atexit(restoreTerminal);
}

namespace {

// The next byte of a key that sends several, if the terminal has already sent
// it (a tenth of a second at most); EOF when the key was a lone Esc.
int followingByte() {
    struct termios waitBriefly = keyModeTerminal;
    waitBriefly.c_cc[VMIN] = 0;
    waitBriefly.c_cc[VTIME] = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &waitBriefly);
    const int c = getKeyByte();
    if (c == EOF) std::clearerr(stdin);
    tcsetattr(STDIN_FILENO, TCSANOW, &keyModeTerminal);
    return c;
}

// After an Esc: an arrow or function key (Esc '[' ... final byte, or Esc 'O'
// and one byte) is swallowed whole. Anything else typed after a lone Esc is
// left for the next read, as its own key.
void swallowEscapeSequence() {
    const int introducer = followingByte();
    if (introducer == EOF) return;
    if (introducer != '[' && introducer != 'O') {
        std::ungetc(introducer, stdin);
        return;
    }
    if (introducer == 'O') {
        followingByte();
        return;
    }
    // Parameter and intermediate bytes (0x20 to 0x3F) run up to a final byte.
    for (int c = followingByte(); c != EOF && c >= 0x20 && c <= 0x3F; c = followingByte()) {
    }
}

}  // namespace

int readKey() {
    std::fflush(stdout);
    if (!haveSavedTerminal) {
        const int c = getKeyByte();
        return c == EOF ? -1 : c;
    }
    keyReadActive = 1;
    terminalInKeyMode = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &keyModeTerminal);
    // The same stdio stream as line reads: keys typed ahead of a line stay in order.
    const int c = getKeyByte();
    if (c == kEscape) swallowEscapeSequence();
    keyReadActive = 0;
    restoreTerminal();
    return c == EOF ? -1 : c;
}

bool readLine(char* buf, int size) {
    std::fflush(stdout);
    return std::fgets(buf, size, stdin) != nullptr;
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
    std::string partial;
    {
        // A fresh name each try; O_EXCL refuses any existing name, a symbolic
        // link included, so nothing planted there is ever written through.
        static unsigned counter = 0;
        const unsigned base = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(std::time(nullptr));
        for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08x.partial", base + 0x9E3779B9u * ++counter);
            partial = path + suffix;
            if (partial.size() + 1 > sizeof partialPath) return false;
            FatalSignalsBlocked blocked;
            fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                std::memcpy(partialPath, partial.c_str(), partial.size() + 1);
                partialExists = 1;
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
    partialExists = 0;
    if (written) syncFolder(folder);
    return written;
}

void putChar(char c) { std::putchar(c); }

}  // namespace platform
