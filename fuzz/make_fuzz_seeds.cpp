// Writes the seed corpora of the fuzz targets, made by our own generator:
//   make_fuzz_seeds FOLDER
// gives FOLDER/wav_reader, FOLDER/size_line, FOLDER/model_file,
// FOLDER/model_reader and FOLDER/file_reader (the folders must exist). The
// corpora checked in under fuzz/seeds were written by it.
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/wavgen.h"

namespace {

// Joins folder and name with a slash and writes the bytes. On failure it names the path on stderr
// and returns false, and the callers' && chains then skip every later write.
bool writeSeed(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = folder + "/" + name;
    if (!wavgen::writeFileBytes(path, bytes)) {
        std::fprintf(stderr, "make_fuzz_seeds: could not write %s\n", path.c_str());
        return false;
    }
    return true;
}

// Copies the characters only, with no terminating zero byte, so each seed file holds exactly the
// line's text.
std::vector<uint8_t> textBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Short cycles keep the fuzzer's inputs small and fast.
constexpr int kSeedFrames = 64;

// Every WAV seed is built from 64-frame shapes. The function returns false once any write fails,
// because && skips the writes after it.
bool wavSeeds(const std::string& folder) {
    const std::vector<int16_t> sine = wavgen::exampleShape("sine", kSeedFrames);
    const std::vector<int16_t> saw = wavgen::exampleShape("saw", kSeedFrames);
    std::vector<int16_t> stereo;
    // Interleaves frame by frame, sine then saw, so stereo holds 128 samples for 64 two-channel
    // frames.
    for (int i = 0; i < kSeedFrames; ++i) {
        stereo.push_back(sine[i]);
        stereo.push_back(saw[i]);
    }
    // The sine's samples as raw data bytes, reused below as the data of layouts that differ from
    // each other only in their headers.
    const std::vector<uint8_t> sineData = wavgen::sampleBytes(sine);
    bool ok = writeSeed(folder, "mono.wav", wavgen::canonicalWav(sine)) &&
              writeSeed(folder, "stereo.wav", wavgen::canonicalWav(stereo, 2)) &&
              writeSeed(folder, "one_sample.wav", wavgen::canonicalWav({-32768}));

    wavgen::WavLayout extra;
    // The fmt chunk is 2 bytes longer than 16, a 5-byte LIST chunk comes before the data and a
    // 12-byte smpl chunk after it, so the reader must skip chunks on both sides.
    extra.fmtExtraBytes = 2;
    extra.beforeData.push_back({"LIST", {'I', 'N', 'F', 'O', 'o'}});
    extra.afterData.push_back({"smpl", std::vector<uint8_t>(12, 7)});
    ok = ok && writeSeed(folder, "extra_chunks.wav", wavgen::wavFileBytes(sineData, extra));

    wavgen::WavLayout eightBit;
    eightBit.bitsPerSample = 8;
    // 64 data bytes, each 128, at 8 bits per sample.
    ok = ok && writeSeed(folder, "eight_bit.wav", wavgen::wavFileBytes(std::vector<uint8_t>(kSeedFrames, 128), eightBit));

    wavgen::WavLayout extensible;
    extensible.formatTag = 0xFFFE;
    extensible.fmtExtraBytes = 24;
    ok = ok && writeSeed(folder, "extensible.wav", wavgen::wavFileBytes(sineData, extensible));

    wavgen::WavLayout threeChannels;
    threeChannels.channels = 3;
    // The 128 stereo samples under a 3-channel header make 42 whole frames with 2 samples left
    // over.
    ok = ok && writeSeed(folder, "three_channels.wav", wavgen::wavFileBytes(wavgen::sampleBytes(stereo), threeChannels));

    wavgen::WavLayout truncated;
    truncated.overrideDataSize = true;
    // The header claims 0xFFFFFFF0 data bytes while only the sine's 128 follow.
    truncated.claimedDataSize = 0xFFFFFFF0u;
    ok = ok && writeSeed(folder, "huge_claim.wav", wavgen::wavFileBytes(sineData, truncated));

    // The extensible format as encoders write four channels: cbSize 22, 16
    // valid bits, a channel mask and the PCM sub-format GUID.
    std::vector<int16_t> quad;
    for (int i = 0; i < kSeedFrames; ++i) {
        // Within each frame, channels 0 and 2 take the saw and channels 1 and 3 the sine.
        for (int c = 0; c < 4; ++c) quad.push_back(c % 2 ? sine[i] : saw[i]);
    }
    wavgen::WavLayout extensiblePcm;
    extensiblePcm.formatTag = 0xFFFE;
    extensiblePcm.channels = 4;
    extensiblePcm.fmtExtraBytes = 24;
    std::vector<uint8_t> quadFile = wavgen::wavFileBytes(wavgen::sampleBytes(quad), extensiblePcm);
    const uint8_t extension[24] = {22, 0, 16, 0, 0x33, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // With fmt at offset 12, offset 36 is the first byte after its 8-byte chunk header and 16-byte
    // body, so these 24 bytes fill the extension that fmtExtraBytes reserved.
    std::copy(extension, extension + 24, quadFile.begin() + 36);
    ok = ok && writeSeed(folder, "extensible_pcm_quad.wav", quadFile);

    // The old 14-byte WAVEFORMAT, without bits per sample.
    std::vector<uint8_t> waveFormat = wavgen::canonicalWav(sine);
    // Byte 16 is the low byte of the fmt chunk's size, here made 14. Bytes 34 and 35 hold bits per
    // sample in the canonical header, and removing them makes the chunk really 14 bytes long.
    waveFormat[16] = 14;
    waveFormat.erase(waveFormat.begin() + 34, waveFormat.begin() + 36);
    ok = ok && writeSeed(folder, "waveformat14.wav", waveFormat);

    // An odd LIST chunk without its pad byte before the data.
    wavgen::WavLayout odd;
    odd.beforeData.push_back({"LIST", {'I', 'N', 'F', 'O', 'x'}});
    std::vector<uint8_t> missingPad = wavgen::wavFileBytes(sineData, odd);
    // The LIST chunk starts at 36, after a plain 16-byte fmt body. Past its 8-byte header and 5
    // body bytes sits its pad byte, which is removed here.
    missingPad.erase(missingPad.begin() + 36 + 8 + 5);
    ok = ok && writeSeed(folder, "missing_pad.wav", missingPad);
    return ok;
}

// Writes little-endian, low byte first: 0x01020304 appends 04 03 02 01.
void appendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A model file of the given layer sizes (input and output included), its
// parameters a recognisable ramp of floats.
std::vector<uint8_t> modelBytes(const std::vector<uint32_t>& sizes) {
    // The layout is the layer count, each size, the parameters as float bits, then one activation
    // byte per layer.
    std::vector<uint8_t> out;
    appendU32(out, static_cast<uint32_t>(sizes.size()));
    for (uint32_t size : sizes) appendU32(out, size);
    uint32_t parameters = 0;
    // Layer l needs sizes[l] values plus sizes[l] × sizes[l-1] more, so {1, 4, 1} gives 4 + 4 and
    // 1 + 4, 13 in all.
    for (size_t l = 1; l < sizes.size(); ++l) parameters += sizes[l] + sizes[l] * sizes[l - 1];
    for (uint32_t p = 0; p < parameters; ++p) {
        // Cycles through (p mod 17 - 8) × 0.125, from -1.0 at p = 0 through 0 at p = 8 to 1.0 at p
        // = 16, each exact in a float.
        const float value = static_cast<float>(static_cast<int>(p % 17) - 8) * 0.125f;
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        appendU32(out, bits);
    }
    // Every layer but the last gets activation byte 1 and the last gets 0, so {1, 4, 1} ends 01 01
    // 00.
    for (size_t l = 0; l < sizes.size(); ++l) out.push_back(l + 1 == sizes.size() ? 0 : 1);
    return out;
}

bool modelReaderSeeds(const std::string& folder) {
    // small is 71 bytes: 4 for the count, 12 for the sizes, 52 for 13 parameters and 3 activation
    // bytes.
    const std::vector<uint8_t> small = modelBytes({1, 4, 1});
    const std::vector<uint8_t> standard = modelBytes({1, 8, 8, 8, 1});
    // cut drops only the final activation byte of standard.
    std::vector<uint8_t> cut(standard.begin(), standard.end() - 1);
    std::vector<uint8_t> nan = small;
    const uint8_t quietNan[4] = {0x00, 0x00, 0xC0, 0x7F};
    // Offset 16 is the first parameter of small, right after its 16 header bytes.
    std::copy(quietNan, quietNan + 4, nan.begin() + 16);
    std::vector<uint8_t> activation = small;
    // Sets the last layer's activation byte, which modelBytes leaves 0, to 1.
    activation.back() = 1;
    std::vector<uint8_t> eleven = small;
    // Changes the low byte of the layer count from 3 to 11 while only three sizes follow.
    eleven[0] = 11;
    return writeSeed(folder, "small.net", small) && writeSeed(folder, "default.net", standard) &&
           writeSeed(folder, "cut.net", cut) && writeSeed(folder, "nan.net", nan) &&
           writeSeed(folder, "activation.net", activation) && writeSeed(folder, "eleven.net", eleven) &&
           writeSeed(folder, "empty_layer.net", modelBytes({1, 8, 0, 8, 1}));
}

bool sizeLineSeeds(const std::string& folder) {
    const char* const lines[] = {
        "8x8x8\n", "4\n", "\n", "4x32x10x8\n", "8x0x8\n", "1x2x3x4x5x6x7x8x9\n", "8X8\n", "8 x 8\n",
        "8x 8\n", "8x-3\n", "99999999999x2\n", "65536\n", "4096x4096\n", "0x8\n", " 8\n", "8x8abc\n",
    };
    // The seeds are named line0 to line15, in the order of lines.
    int index = 0;
    for (const char* line : lines) {
        if (!writeSeed(folder, "line" + std::to_string(index++), textBytes(line))) return false;
    }
    return true;
}

bool modelFileSeeds(const std::string& folder) {
    // First byte: hidden layer count - 1; then the sizes; then two activation
    // masks; then parameter bits.
    const std::vector<std::vector<uint8_t>> shapes = {
        {2, 8, 8, 8, 0x0F, 0x00, 0x00, 0x00, 0x80, 0x3F},      // 8x8x8, Relu..Sigmoid, 1.0f
        {0, 4, 0x03, 0x00},                                    // 4
        {2, 8, 0, 8, 0x0F, 0x00, 0x00, 0x00, 0xC0, 0x7F},      // 8x0x8, a NaN
        {7, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0x01, 0xFF, 0xFF},   // eight hidden layers
        {3, 40, 40, 40, 40, 0x1F, 0x00},                       // the largest fuzzed layers
    };
    // The seeds are named shape0 to shape4, in the order of shapes.
    int index = 0;
    for (const std::vector<uint8_t>& shape : shapes) {
        if (!writeSeed(folder, "shape" + std::to_string(index++), shape)) return false;
    }
    return true;
}

}  // namespace

// Exits with 2 on wrong usage, 1 if any seed fails to write and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // The file reader meets both kinds of file.
    const bool ok = wavSeeds(folder + "/wav_reader") && sizeLineSeeds(folder + "/size_line") &&
                    modelFileSeeds(folder + "/model_file") && modelReaderSeeds(folder + "/model_reader") &&
                    wavSeeds(folder + "/file_reader") && modelReaderSeeds(folder + "/file_reader");
    // The && chain stops at the first failing folder, so folders after it stay unwritten.
    // file_reader receives both the WAV and the model seeds, whose names end in .wav and .net and
    // so do not collide.
    return ok ? 0 : 1;
}
