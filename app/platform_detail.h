#pragma once

#include <cstddef>

// Between the two parts of the platform layer only: the console part's
// handlers remove the temporary files of saves the files part has under way.

namespace platform::detail {

// Removes the temporary file of every save under way. Safe in a POSIX signal
// handler and in the Windows console control handler.
void removePartialFiles();

#if !defined(_WIN32)
// Every signal a handler can catch whose default is to end the process
// (SIGPIPE aside: it is ignored, so a closed output pipe is a write error).
extern const int kFatalSignals[];
extern const size_t kFatalSignalCount;
#endif

}  // namespace platform::detail
