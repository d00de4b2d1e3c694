#pragma once

// Paths from the UTF-8 strings the batch and its report pass around.
//
// On Windows std::filesystem (libstdc++) reads a plain char string in the C
// runtime's locale, byte by byte, while path::string(), the command line and
// the A functions (through the manifest's code page) all speak UTF-8: a name
// outside ASCII turned into a path and back came out garbled ("clé" as
// "clÃ©"). Read as char8_t the string is UTF-8 everywhere; on POSIX it is
// taken byte for byte, as before.

#include <filesystem>
#include <string>
#include <string_view>

inline std::filesystem::path utf8Path(const std::string& text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
