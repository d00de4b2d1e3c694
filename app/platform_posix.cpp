#include "app/platform.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/platform_detail.h"

namespace platform {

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

void onFatalSignal(int signalNumber) {
    restoreTerminal();
    detail::removePartialFiles();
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

}  // namespace

void initConsole() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        keyModeTerminal = savedTerminal;
        keyModeTerminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keyModeTerminal.c_cc[VMIN] = 1;
        keyModeTerminal.c_cc[VTIME] = 0;
        haveSavedTerminal = 1;
    }
    for (size_t i = 0; i < detail::kFatalSignalCount; ++i) handleUnlessIgnored(detail::kFatalSignals[i], onFatalSignal);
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

void putChar(char c) { std::putchar(c); }

}  // namespace platform
