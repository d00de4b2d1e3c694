/*
 * Finds a name for the processor the benchmark runs on. processorModel first asks cpuinfoField for
 * the "model name" line of /proc/cpuinfo, then, on x86-64 builds, asks cpuidBrand for the brand
 * string from CPUID leaves 0x80000002 to 0x80000004, and returns "unknown" if both are empty. Both
 * sources pass through trimmed. Nothing is cached, so every call rereads the file.
 */
#include "bench/host.h"

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define NT_X86_64 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace {

// Strips spaces, tabs, carriage returns and newlines from both ends: "  Xeon \n" gives "Xeon", and
// an all-whitespace string gives "".
std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The value of the first "key : value" line of /proc/cpuinfo with this key,
// or "" if there is none (or no such file).
std::string cpuinfoField(const char* key) {
    std::FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return "";
    char line[512];
    std::string value;
    const size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, keyLength) != 0) continue;
        const char* colon = std::strchr(line + keyLength, ':');
        // Only whitespace may sit between the key and the colon, so the key must be a whole field
        // name: key "model" skips "model name : ..." but matches "model : 85".
        if (colon == nullptr || !trimmed(std::string(static_cast<const char*>(line) + keyLength, colon)).empty()) continue;
        value = trimmed(colon + 1);
        break;
    }
    std::fclose(f);
    return value;
}

std::string cpuidBrand() {
#if defined(NT_X86_64)
    unsigned int regs[12] = {};
#if defined(_MSC_VER) && !defined(__clang__)
    int top[4] = {};
    __cpuid(top, static_cast<int>(0x80000000u));
    // Leaf 0x80000000 reports the highest extended leaf. Below 0x80000004 the three brand leaves
    // are not all present, so there is no brand.
    if (static_cast<unsigned int>(top[0]) < 0x80000004u) return "";
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        int r[4] = {};
        __cpuid(r, static_cast<int>(0x80000002u + leaf));
        for (int k = 0; k < 4; ++k) regs[4 * leaf + k] = static_cast<unsigned int>(r[k]);
    }
#else
    if (static_cast<unsigned int>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000004u) return "";
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        __get_cpuid(0x80000002u + leaf, &regs[4 * leaf], &regs[4 * leaf + 1], &regs[4 * leaf + 2],
                    &regs[4 * leaf + 3]);
    }
#endif
    // The 49th byte stays zero, which ends the string even when all 48 bytes are text.
    char brand[49] = {};
    std::memcpy(brand, regs, 48);
    return trimmed(brand);
#else
    return "";
#endif
}

}  // namespace

std::string processorModel() {
    std::string model = cpuinfoField("model name");
#if !defined(NT_X86_64)
    // vendor_id and its x86 model name in the file of a program built for
    // another architecture: an emulator passed the host's file through.
    if (!model.empty() && !cpuinfoField("vendor_id").empty()) return "unknown (emulated on " + model + ")";
#endif
    if (model.empty()) model = cpuidBrand();
    return model.empty() ? "unknown" : model;
}
