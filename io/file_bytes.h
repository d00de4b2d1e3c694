#pragma once

#include <cstdint>
#include <vector>

// What came of reading a file whole.
enum class FileRead {
    Ok,
    CantOpen,     // missing, a folder, unreadable, or a read error
    NotAFile,     // a FIFO, a device or a socket: never opened, so never waited on
    TooLarge,     // longer than the caller's limit (only when it refuses such files)
    OutOfMemory,  // the bytes could not be held
};

// What to do with a file longer than the limit.
enum class BeyondLimit {
    Refuse,  // TooLarge, and nothing is read
    Cut,     // its first `limit` bytes
};

// Reads a regular file into `bytes` (replacing its contents), block by block
// and never more than `limit` bytes, so a file that grows while it is read
// can't outgrow what a caller can use. Allocation failures come back as
// OutOfMemory, never as an exception.
FileRead readFileBytes(const char* path, uint64_t limit, BeyondLimit beyond, std::vector<uint8_t>& bytes);
