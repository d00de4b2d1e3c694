#pragma once

// The few things the batch needs from the operating system that the standard
// library doesn't give: whether standard output is a terminal, and a file
// write that never leaves a half-written file under the target's name.

#include <cstdint>
#include <string>
#include <vector>

namespace toolsys {

// Whether standard output is an interactive terminal (a live status line
// makes sense there; in a pipe or a file it doesn't).
bool stdoutIsTerminal();

// Writes bytes to path through a temporary file created exclusively in the
// same folder: written, flushed, synced to the disk, then renamed over path.
// On any failure the temporary file is removed and an existing file at path
// is left untouched. The temporary name ends in ".tmp" so a leftover of a
// crashed machine is easy to spot.
bool writeFileSafely(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace toolsys
