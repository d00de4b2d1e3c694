#include "io/file_bytes.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

namespace {

// Everything but the failed allocation, which the caller turns into a result.
FileRead readOrThrowBadAlloc(const char* path, uint64_t limit, BeyondLimit beyond, std::vector<uint8_t>& bytes,
                             std::FILE*& file) {
    // Asked before opening: opening a FIFO would wait for a writer, and a
    // device such as /dev/zero never ends.
    std::error_code error;
    // Taken as UTF-8, which names are on Windows (the manifest makes it the
    // code page of the A functions) and which on POSIX is passed on as bytes:
    // a plain char path would go through a narrower code page there.
    const std::filesystem::path name(std::u8string_view(reinterpret_cast<const char8_t*>(path), std::strlen(path)));
    const std::filesystem::file_status status = std::filesystem::status(name, error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return FileRead::CantOpen;
    if (!std::filesystem::is_regular_file(status)) return FileRead::NotAFile;
    const uintmax_t length = std::filesystem::file_size(name, error);
    if (error) return FileRead::CantOpen;
    if (length > limit && beyond == BeyondLimit::Refuse) return FileRead::TooLarge;

    file = std::fopen(path, "rb");
    if (file == nullptr) return FileRead::CantOpen;
    // One byte beyond the limit tells a refused file that grew while it was read.
    const uint64_t cap = beyond == BeyondLimit::Refuse && limit < UINT64_MAX ? limit + 1 : limit;
    bytes.reserve(static_cast<size_t>(length < limit ? length : limit));
    uint8_t block[65536];
    while (bytes.size() < cap) {
        const size_t got = std::fread(block, 1, sizeof block, file);
        const uint64_t room = cap - bytes.size();
        bytes.insert(bytes.end(), block, block + (got < room ? got : static_cast<size_t>(room)));
        if (got < sizeof block) {
            if (std::ferror(file) != 0) return FileRead::CantOpen;
            break;
        }
    }
    return bytes.size() > limit ? FileRead::TooLarge : FileRead::Ok;
}

}  // namespace

FileRead readFileBytes(const char* path, uint64_t limit, BeyondLimit beyond, std::vector<uint8_t>& bytes) {
    bytes.clear();
    std::FILE* file = nullptr;
    FileRead result;
    try {
        result = readOrThrowBadAlloc(path, limit, beyond, bytes, file);
    } catch (const std::bad_alloc&) {
        result = FileRead::OutOfMemory;
    } catch (const std::exception&) {
        // A name that isn't UTF-8 can't be converted for the wide API.
        result = FileRead::CantOpen;
    }
    if (file != nullptr) std::fclose(file);
    if (result != FileRead::Ok) {
        bytes.clear();
        bytes.shrink_to_fit();
    }
    return result;
}
