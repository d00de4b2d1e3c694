/*
 * Tests parseWav and loadWaveTable on byte images built by wavgen, either whole or cut, patched or
 * placed on disk. The tests cover canonical and multi-channel files, extra chunks, refused
 * formats, broken headers, size bounds, status messages and special files. The fixture loads a
 * three-sample waveform before each test, so every refusal can check that the table keeps that
 * earlier buffer and its samples. Multi-channel frames are expected as the average of their
 * channels, truncated toward zero. Trailing bytes that make no whole frame are expected to be
 * dropped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "app/messages.h"
#include "tools/wavgen.h"
#include "wave/wav_reader.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

// Failures read as their message rather than as raw bytes.
static void PrintTo(WavStatus status, std::ostream* os) {
    *os << (status == WavStatus::Ok ? "Ok" : wavFailureMessage(status));
}

namespace {

using wavgen::canonicalWav;
using wavgen::Chunk;
using wavgen::sampleBytes;
using wavgen::WavLayout;
using wavgen::wavFileBytes;

// A recognisable ramp that covers both ends of the 16-bit range.
std::vector<int16_t> ramp(size_t count) {
    std::vector<int16_t> out(count);
    // The ramp steps by 64 and wraps every 1024 values. For example i = 0 gives -32768, i = 512
    // gives 0 and i = 1023 gives 32704.
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(static_cast<int>(i * 64) % 65536 - 32768);
    return out;
}

// Copies the loaded samples into a vector so whole waveforms compare with EXPECT_EQ.
std::vector<int16_t> samplesOf(const WaveTable& table) {
    return {table.samples, table.samples + table.sampleCount};
}

struct WavReader : ::testing::Test {
    WaveTable table;
    const std::vector<int16_t> previous = {7, -7, 7};

    // The waveform loaded here is the one that expectRefused requires to survive each failing
    // parse.
    void SetUp() override { ASSERT_EQ(parse(canonicalWav(previous)), WavStatus::Ok); }
    void TearDown() override { releaseWaveTable(table); }

    WavStatus parse(const std::vector<uint8_t>& bytes) { return parseWav(bytes.data(), bytes.size(), table); }

    // Every refusal leaves the waveform loaded before it in place.
    void expectRefused(const std::vector<uint8_t>& bytes, WavStatus expected) {
        // Comparing the pointer as well as the contents shows that the buffer was not replaced,
        // not merely refilled with equal values.
        const int16_t* before = table.samples;
        EXPECT_EQ(parse(bytes), expected);
        EXPECT_EQ(table.samples, before);
        EXPECT_EQ(samplesOf(table), previous);
    }
};

// --- Canonical files ---------------------------------------------------------

TEST_F(WavReader, CanonicalMonoGivesTheSamplesAsStored) {
    // 1024 samples of 2 bytes each give the 2048 data bytes.
    const std::vector<int16_t> stored = ramp(1024);  // D = 2048
    ASSERT_EQ(parse(canonicalWav(stored)), WavStatus::Ok);
    EXPECT_EQ(table.sampleCount, 1024u);
    EXPECT_EQ(samplesOf(table), stored);
}

TEST_F(WavReader, StereoMixesDownRoundingTowardZero) {
    std::vector<int16_t> interleaved(2048, 0);  // D = 4096, 1024 frames
    // Each row holds left, right and the expected mix. For example (3 + -6) / 2 = -1.5 becomes -1,
    // (1 + 2) / 2 = 1.5 becomes 1, and (-32768 + -32767) / 2 becomes -32767.
    const int16_t frames[][3] = {
        {3, -6, -1}, {32767, 32767, 32767}, {-32768, -32767, -32767}, {-3, 0, -1}, {1, 2, 1}, {-32768, -32768, -32768},
    };
    for (size_t f = 0; f < std::size(frames); ++f) {
        interleaved[2 * f] = frames[f][0];
        interleaved[2 * f + 1] = frames[f][1];
    }
    interleaved[2046] = 100;  // last frame: (100 + 51) / 2
    interleaved[2047] = 51;
    ASSERT_EQ(parse(canonicalWav(interleaved, 2)), WavStatus::Ok);
    ASSERT_EQ(table.sampleCount, 1024u);
    for (size_t f = 0; f < std::size(frames); ++f) EXPECT_EQ(table.samples[f], frames[f][2]) << "frame " << f;
    EXPECT_EQ(table.samples[1023], 75);
}

TEST_F(WavReader, MoreThanTwoChannelsAverageTheWholeFrame) {
    // 3 channels; the 2 trailing values make no whole frame and are not read.
    const std::vector<int16_t> interleaved = {1, 2, 4, -1, -1, -2, 32767, 32767, 32767, -32768, -32768, -32767, 9, 9};
    ASSERT_EQ(parse(canonicalWav(interleaved, 3)), WavStatus::Ok);
    // (1 + 2 + 4) / 3 = 2.33 becomes 2, and (-1 - 1 - 2) / 3 = -1.33 becomes -1. (-32768 - 32768 -
    // 32767) / 3 = -32767.67 becomes -32767, so the sum must not be limited to 16 bits.
    EXPECT_EQ(samplesOf(table), (std::vector<int16_t>{2, -1, 32767, -32767}));
}

TEST_F(WavReader, OddDataSizeIgnoresTheLastByte) {
    std::vector<uint8_t> data = sampleBytes(ramp(1024));
    // 2049 bytes hold 1024 whole samples and one stray byte.
    data.push_back(0x7F);  // D = 2049
    ASSERT_EQ(parse(wavFileBytes(data, WavLayout{})), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), ramp(1024));
}

// The same data under two layouts differing only in sample rate must give identical samples.
TEST_F(WavReader, SampleRateHasNoEffect) {
    WavLayout slow;
    slow.sampleRate = 8000;
    WavLayout fast;
    fast.sampleRate = 192000;
    const std::vector<uint8_t> data = sampleBytes(ramp(600));
    ASSERT_EQ(parse(wavFileBytes(data, slow)), WavStatus::Ok);
    const std::vector<int16_t> fromSlow = samplesOf(table);
    ASSERT_EQ(parse(wavFileBytes(data, fast)), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), fromSlow);
    EXPECT_EQ(fromSlow, ramp(600));
}

// --- Files as audio editors write them ---------------------------------------

TEST_F(WavReader, FindsTheDataBehindOtherChunks) {
    // The 7-byte LIST body is followed by a pad byte, so the reader must step over 8 bytes to
    // reach the fact chunk.
    WavLayout layout;
    layout.beforeData = {Chunk{"LIST", {'I', 'N', 'F', 'O', 'a', 'b', 'c'}},  // odd: padded
                         Chunk{"fact", {0x58, 0x02, 0, 0}}};
    ASSERT_EQ(parse(wavFileBytes(sampleBytes(ramp(600)), layout)), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), ramp(600));
}

TEST_F(WavReader, IgnoresChunksAfterTheData) {
    std::vector<uint8_t> data = sampleBytes(ramp(600));
    // 1201 data bytes: the reader stops after the data and never parses the smpl or LIST chunks
    // that follow.
    data.push_back(0x11);  // odd data size, so a pad byte precedes the next chunk
    WavLayout layout;
    layout.afterData = {Chunk{"smpl", std::vector<uint8_t>(36, 0xAA)}, Chunk{"LIST", {1, 2, 3}}};
    ASSERT_EQ(parse(wavFileBytes(data, layout)), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), ramp(600));
}

TEST_F(WavReader, AcceptsALongerFmtChunk) {
    // The fmt chunk carries 2 or 24 bytes beyond its 16, and the reader must skip them. The stereo
    // mix gives (10 + 20) / 2 = 15 and (-10 - 21) / 2 = -15.5, which becomes -15.
    for (uint32_t extra : {2u, 24u}) {  // 18- and 40-byte fmt chunks
        WavLayout layout;
        layout.fmtExtraBytes = extra;
        layout.channels = 2;
        ASSERT_EQ(parse(wavFileBytes(sampleBytes({10, 20, -10, -21}), layout)), WavStatus::Ok) << extra;
        EXPECT_EQ(samplesOf(table), (std::vector<int16_t>{15, -15})) << extra;
    }
}

// --- Formats we refuse --------------------------------------------------------

TEST_F(WavReader, RefusesAnythingButSixteenBitPcm) {
    // Each case changes only the format tag, bit depth or channel count of a canonical layout, and
    // each must end in Unsupported with the previous waveform kept.
    struct Case {
        const char* what;
        uint16_t formatTag, bits, channels;
    };
    const Case cases[] = {
        {"8-bit", 1, 8, 1},      {"24-bit", 1, 24, 1},         {"32-bit", 1, 32, 1},
        {"32-bit float", 3, 32, 1},
        {"16-bit float tag", 3, 16, 1}, {"extensible", 0xFFFE, 16, 2}, {"no channels", 1, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WavLayout layout;
        layout.formatTag = c.formatTag;
        layout.bitsPerSample = c.bits;
        layout.channels = c.channels;
        expectRefused(wavFileBytes(sampleBytes(ramp(600)), layout), WavStatus::Unsupported);
    }
}

// --- The extensible format ---------------------------------------------------

// A WAVE_FORMAT_EXTENSIBLE file as encoders write multi-channel audio: a
// 40-byte fmt chunk whose extension names the sub-format.
std::vector<uint8_t> extensibleWav(const std::vector<int16_t>& interleaved, uint16_t channels,
                                   const uint8_t (&subFormat)[16], uint16_t containerBits = 16,
                                   uint16_t validBits = 16) {
    // The layout produces a 40-byte fmt chunk, and the lines below overwrite its extension in
    // place. cbSize sits at bytes 36 to 37, the valid bits at 38 to 39, the channel mask at 40 to
    // 43 and the sub-format at 44 to 59.
    WavLayout layout;
    layout.formatTag = 0xFFFE;
    layout.channels = channels;
    layout.bitsPerSample = containerBits;
    layout.fmtExtraBytes = 24;
    std::vector<uint8_t> bytes = wavFileBytes(sampleBytes(interleaved), layout);
    // The fmt body starts at byte 20; its extension at body offset 16.
    bytes[36] = 22;  // cbSize
    bytes[37] = 0;
    bytes[38] = static_cast<uint8_t>(validBits);
    bytes[39] = static_cast<uint8_t>(validBits >> 8);
    bytes[40] = 0x33;  // channel mask: front left and right, back left and right
    std::memcpy(bytes.data() + 44, subFormat, 16);
    return bytes;
}

// kPcmGuid is the sub-format the reader accepts in the test below, and kFloatGuid is one it
// refuses.
constexpr uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

TEST_F(WavReader, ExtensibleSixteenBitPcmIsReadLikePlainPcm) {
    // Four channels, as sox writes them: each frame's channels are averaged.
    const std::vector<int16_t> quad = {4, 8, 12, 16, -4, -4, -4, -5, 32767, 32767, 32767, 32767};
    ASSERT_EQ(parse(extensibleWav(quad, 4, kPcmGuid)), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), (std::vector<int16_t>{10, -4, 32767}));
    ASSERT_EQ(parse(extensibleWav(ramp(600), 1, kPcmGuid)), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), ramp(600));
}

TEST_F(WavReader, ExtensibleWithAnotherSubFormatOrOtherBitsIsRefused) {
    // The cases are a non-PCM sub-format, 12 valid bits in a 16-bit container, a 24-bit container
    // and a 32-bit container holding 16 valid bits.
    expectRefused(extensibleWav(ramp(600), 2, kFloatGuid), WavStatus::Unsupported);
    expectRefused(extensibleWav(ramp(600), 2, kPcmGuid, 16, 12), WavStatus::Unsupported);  // 12 valid bits
    expectRefused(extensibleWav(ramp(600), 2, kPcmGuid, 24, 24), WavStatus::Unsupported);
    expectRefused(extensibleWav(ramp(600), 2, kPcmGuid, 32, 16), WavStatus::Unsupported);
    // The tag without its extension (a 16- or 18-byte fmt chunk).
    for (uint32_t extra : {0u, 2u}) {
        WavLayout bare;
        bare.formatTag = 0xFFFE;
        bare.fmtExtraBytes = extra;
        expectRefused(wavFileBytes(sampleBytes(ramp(600)), bare), WavStatus::Unsupported);
    }
    // An extension size too small to hold the sub-format.
    std::vector<uint8_t> shortExtension = extensibleWav(ramp(600), 2, kPcmGuid);
    // A cbSize of 10 stops short of the 22 bytes that the valid bits, channel mask and sub-format
    // need together.
    shortExtension[36] = 10;
    expectRefused(shortExtension, WavStatus::Unsupported);
}

// --- Misleading layouts -----------------------------------------------------

TEST_F(WavReader, AFourteenByteFmtChunkIsAnUnsupportedFormatNotACutFile) {
    // The old WAVEFORMAT: tag, channels, rate, byte rate, block align; no bits.
    std::vector<uint8_t> bytes = canonicalWav(ramp(600));
    // Byte 16 is the fmt chunk's size. Erasing bytes 34 and 35 removes the bits-per-sample field,
    // and the RIFF size is then rewritten for the shorter file.
    bytes[16] = 14;
    bytes.erase(bytes.begin() + 34, bytes.begin() + 36);
    const uint32_t riffSize = static_cast<uint32_t>(bytes.size() - 8);
    std::memcpy(bytes.data() + 4, &riffSize, 4);  // the tests run on little-endian hosts
    expectRefused(bytes, WavStatus::Unsupported);
}

TEST_F(WavReader, AnOddChunkWithoutItsPadByteIsFineAtTheEndAndNamedInTheMiddle) {
    // At the end: the data's missing pad byte is no problem.
    std::vector<uint8_t> atEnd = sampleBytes(ramp(600));
    atEnd.push_back(0x42);
    ASSERT_EQ(parse(wavFileBytes(atEnd, WavLayout{})), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), ramp(600));

    // In the middle: a 7-byte LIST chunk followed at once by the data.
    WavLayout layout;
    layout.beforeData = {Chunk{"LIST", {'I', 'N', 'F', 'O', 'a', 'b', 'c'}}};
    std::vector<uint8_t> bytes = wavFileBytes(sampleBytes(ramp(600)), layout);
    // The fmt chunk ends at byte 36, the LIST header takes 8 bytes and its body 7, so the pad byte
    // sits at 51. Without it, the data chunk's header starts one byte early.
    const size_t padAt = 36 + 8 + 7;
    ASSERT_EQ(bytes[padAt], 0);
    bytes.erase(bytes.begin() + static_cast<long>(padAt));
    WavChunkId chunk;
    const int16_t* before = table.samples;
    // The optional out-parameter receives the id of the chunk that lacked its pad, and
    // wavFailureMessage puts that id into its text.
    EXPECT_EQ(parseWav(bytes.data(), bytes.size(), table, &chunk), WavStatus::MissingPad);
    EXPECT_EQ(table.samples, before);
    EXPECT_STREQ(chunk.id, "LIST");
    EXPECT_EQ(wavFailureMessage(WavStatus::MissingPad, chunk),
              "Error: the wav file's \"LIST\" chunk has an odd size but no pad byte before the next chunk.\n");
}

TEST_F(WavReader, DataBeyondTheBoundIsRefusedButTheBoundItselfIsRead) {
    // Claimed and present: the data chunk's size counts, not the header's claim.
    const size_t bound = static_cast<size_t>(kMaxWavDataBytes);
    // canonicalWav({}) gives a bare 44-byte header whose data size sits at byte 40. The data is
    // then grown to bound + 2 bytes, with all of them present.
    std::vector<uint8_t> bytes = canonicalWav({});
    bytes.resize(44 + bound + 2, 0);
    const uint32_t dataSize = static_cast<uint32_t>(bound + 2);
    std::memcpy(bytes.data() + 40, &dataSize, 4);
    expectRefused(bytes, WavStatus::TooLarge);
    // Shrunk to exactly the bound, the same file loads and yields bound / 2 samples.
    bytes.resize(44 + bound);
    const uint32_t exact = static_cast<uint32_t>(bound);
    std::memcpy(bytes.data() + 40, &exact, 4);
    ASSERT_EQ(parse(bytes), WavStatus::Ok);
    EXPECT_EQ(table.sampleCount, bound / 2);
}

// --- Broken files ---------------------------------------------------------------

TEST_F(WavReader, RefusesFilesThatAreNotRiffWave) {
    std::vector<uint8_t> riffx = canonicalWav(ramp(8));
    // RIFX changes byte 3, and the AVI variant changes the form type at byte 8. Plain text and an
    // empty buffer are also expected to give NotWav.
    riffx[3] = 'X';
    std::vector<uint8_t> avi = canonicalWav(ramp(8));
    std::memcpy(avi.data() + 8, "AVI ", 4);
    const std::string text = "hello, this is not a sound file at all";
    expectRefused(riffx, WavStatus::NotWav);
    expectRefused(avi, WavStatus::NotWav);
    expectRefused({text.begin(), text.end()}, WavStatus::NotWav);
    expectRefused({}, WavStatus::NotWav);
}

TEST_F(WavReader, RefusesAHeaderCutShortAnywhere) {
    // The whole file is 60 bytes: a 12-byte RIFF header, a 24-byte fmt chunk, an 8-byte data
    // header and 16 bytes of samples. Length 45 thus holds a single data byte. Lengths 4 to 11 are
    // recognisable but cut.
    const std::vector<uint8_t> whole = canonicalWav(ramp(8));
    for (size_t length = 1; length < 46; ++length) {
        SCOPED_TRACE(length);
        // Ends inside "RIFF" it can't be recognised; ending exactly where a chunk
        // would start, the chunk is simply missing; one byte of data is no frame.
        const WavStatus expected = length < 4     ? WavStatus::NotWav
                                   : length == 12 ? WavStatus::NoFormat
                                   : length == 36 ? WavStatus::NoData
                                   : length >= 44 ? WavStatus::NoSamples
                                                  : WavStatus::CutShort;
        expectRefused({whole.begin(), whole.begin() + static_cast<long>(length)}, expected);
    }
}

TEST_F(WavReader, ReadsOnlyTheWholeFramesPresentWhenTheDataIsCut) {
    std::vector<uint8_t> mono = canonicalWav(ramp(600));
    // 1001 bytes give 500 whole samples, and the half sample is dropped.
    mono.resize(44 + 1001);  // 500 samples and a half
    ASSERT_EQ(parse(mono), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), ramp(500));

    std::vector<uint8_t> stereo = canonicalWav(std::vector<int16_t>(1200, -4), 2);
    // Stereo frames take 4 bytes each, so 1003 bytes hold 250 frames and 3 leftover bytes.
    stereo.resize(44 + 1003);  // 250 whole frames
    ASSERT_EQ(parse(stereo), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), std::vector<int16_t>(250, -4));
}

TEST_F(WavReader, AHugeClaimedSizeIsBoundedByTheFile) {
    WavLayout layout;
    layout.overrideDataSize = true;
    // The data chunk claims 0xFFFFFFFF bytes, yet only 1200 follow. The load succeeds with 600
    // samples, not TooLarge, because the bound applies to the bytes present.
    layout.claimedDataSize = 0xFFFFFFFF;
    ASSERT_EQ(parse(wavFileBytes(sampleBytes(ramp(600)), layout)), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), ramp(600));
}

TEST_F(WavReader, AChunkClaimingMoreThanTheFileIsNotSkippedOver) {
    WavLayout hidden;
    hidden.beforeData = {Chunk{"LIST", {1, 2, 3, 4}}};
    std::vector<uint8_t> bytes = wavFileBytes(sampleBytes(ramp(600)), hidden);
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Byte 40 is the size field of the LIST chunk that follows the fmt chunk. Trusting the size
    // would jump past the end of the file, so CutShort is expected instead.
    std::memcpy(bytes.data() + 40, huge, 4);  // the LIST chunk's size
    expectRefused(bytes, WavStatus::CutShort);
}

TEST_F(WavReader, RefusesAFileWithoutAFmtChunk) {
    std::vector<uint8_t> bytes = canonicalWav(ramp(600));
    // Byte 12 is the fmt chunk's id, so renaming it leaves the file with no fmt chunk.
    std::memcpy(bytes.data() + 12, "junk", 4);
    expectRefused(bytes, WavStatus::NoFormat);
}

TEST_F(WavReader, RefusesAFileWithoutADataChunk) {
    std::vector<uint8_t> bytes = canonicalWav(ramp(600));
    // Byte 36 is the data chunk's id.
    std::memcpy(bytes.data() + 36, "dat4", 4);
    expectRefused(bytes, WavStatus::NoData);

    WavLayout layout;
    layout.beforeData = {Chunk{"LIST", {1, 2, 3}}};
    std::vector<uint8_t> onlyChunks = wavFileBytes({}, layout);
    // Dropping the final 8 bytes removes the empty data chunk's header and leaves only the fmt and
    // LIST chunks.
    onlyChunks.resize(onlyChunks.size() - 8);  // drop the empty data chunk
    expectRefused(onlyChunks, WavStatus::NoData);
}

TEST_F(WavReader, RefusesDataWithoutAWholeFrame) {
    expectRefused(canonicalWav({}), WavStatus::NoSamples);
    // One byte is less than a mono sample, and three bytes are less than a 4-byte stereo frame.
    expectRefused(wavFileBytes({0x01}, WavLayout{}), WavStatus::NoSamples);
    WavLayout stereo;
    stereo.channels = 2;
    expectRefused(wavFileBytes({0x01, 0x02, 0x03}, stereo), WavStatus::NoSamples);
}

// --- Messages -------------------------------------------------------------------

TEST(WavStatusMessage, TheTwoClassicMessagesAreExact) {
    // Ok has no failure text, so its message is the empty string.
    EXPECT_EQ(wavFailureMessage(WavStatus::CantOpen), "Error: could not open wav file.\n");
    EXPECT_EQ(wavFailureMessage(WavStatus::Unsupported), "Error: only 16-bit PCM wav files are supported.\n");
    EXPECT_EQ(wavFailureMessage(WavStatus::Ok), "");
}

TEST(WavStatusMessage, EveryFailureHasItsOwnErrorLine) {
    const WavStatus failures[] = {WavStatus::CantOpen,  WavStatus::Unsupported, WavStatus::NotWav,
                                  WavStatus::CutShort,  WavStatus::NoFormat,    WavStatus::NoData,
                                  WavStatus::NoSamples, WavStatus::NotAFile,    WavStatus::TooLarge,
                                  WavStatus::OutOfMemory, WavStatus::MissingPad};
    std::vector<std::string> seen;
    // Each message must start with "Error: ", end in a newline and differ from every message
    // before it.
    for (WavStatus status : failures) {
        const std::string message = wavFailureMessage(status);
        EXPECT_EQ(message.rfind("Error: ", 0), 0u) << message;
        EXPECT_EQ(message.back(), '\n') << message;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), message), 0) << message;
        seen.push_back(message);
    }
}

// --- Files on disk ----------------------------------------------------------------

TEST_F(WavReader, LoadsAFileFromDisk) {
    // An empty path means the temporary directory could not be made, and the test stops there.
    ScopedTempDir dir("wav_reader_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("ramp.wav");
    ASSERT_TRUE(wavgen::writeFileBytes(path, canonicalWav(ramp(600))));
    ASSERT_EQ(loadWaveTable(path.c_str(), table), WavStatus::Ok);
    EXPECT_EQ(samplesOf(table), ramp(600));
}

TEST_F(WavReader, AMissingFileOrADirectoryCannotBeOpened) {
    ScopedTempDir dir("wav_reader_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::string missing = dir.file("missing.wav");
    const int16_t* before = table.samples;
    EXPECT_EQ(loadWaveTable(missing.c_str(), table), WavStatus::CantOpen);
    EXPECT_EQ(loadWaveTable(dir.path.c_str(), table), WavStatus::CantOpen);
    EXPECT_EQ(table.samples, before);
    EXPECT_EQ(samplesOf(table), previous);
}

TEST_F(WavReader, AFileBeyondTheBoundIsRefusedBeforeItIsRead) {
    ScopedTempDir dir("wav_reader_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("huge.wav");
    {
        std::ofstream out(path, std::ios::binary);
        // The 60 bytes are the whole canonical file for eight samples.
        out << std::string(reinterpret_cast<const char*>(canonicalWav(ramp(8)).data()), 60);
    }
    // A sparse file: its length costs no disk.
    std::filesystem::resize_file(path, kMaxWavFileBytes + 1);
    const int16_t* before = table.samples;
    EXPECT_EQ(loadWaveTable(path.c_str(), table), WavStatus::TooLarge);
    EXPECT_EQ(table.samples, before);
}

#if !defined(_WIN32)
TEST_F(WavReader, AFifoOrADeviceIsRefusedWithoutWaitingOnIt) {
    ScopedTempDir dir("wav_reader_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO would block this test for ever: no writer ever comes.
    EXPECT_EQ(loadWaveTable(fifo.c_str(), table), WavStatus::NotAFile);
    const std::string zeros = dir.file("zeros.wav");
    // Through the symlink the loader reaches a character device, which would yield zeros without
    // end if it were read.
    ASSERT_EQ(symlink("/dev/zero", zeros.c_str()), 0);
    EXPECT_EQ(loadWaveTable(zeros.c_str(), table), WavStatus::NotAFile);
    EXPECT_EQ(samplesOf(table), previous);
}
#endif

TEST(WavFailureMessage, NewRefusalsHaveTheirOwnLinesAndNamesShowNoControlBytes) {
    WavChunkId hostile;
    // A chunk id with an escape byte must reach the message with that byte shown as '?', as the
    // find below checks.
    std::memcpy(hostile.id, "\x1b[2J", 4);
    const std::string message = wavFailureMessage(WavStatus::MissingPad, hostile);
    EXPECT_EQ(message.find('\x1b'), std::string::npos);
    EXPECT_NE(message.find("\"?[2J\""), std::string::npos);
    EXPECT_EQ(wavFailureMessage(WavStatus::NotAFile), "Error: the wav file is not a regular file.\n");
    EXPECT_EQ(wavFailureMessage(WavStatus::TooLarge), "Error: the wav file is too large (over 64 MiB of samples).\n");
    EXPECT_EQ(wavFailureMessage(WavStatus::OutOfMemory), "Error: not enough memory for the wav file.\n");
}

TEST(WavReaderSharedFiles, EveryRealWaveformLoadsWith600Frames) {
    // The folder comes from a build-time macro, and the test is skipped when the folder is not
    // there. The error_code overloads keep filesystem failures from throwing.
    const std::filesystem::path folder = NETTRAINER_SHARED_WAVEFORMS;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) GTEST_SKIP() << "no folder " << folder;
    int loaded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string extension = entry.path().extension().string();
        // Extensions are lowercased, so files ending in .WAV are tested too.
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension != ".wav") continue;
        WaveTable table;
        EXPECT_EQ(loadWaveTable(entry.path().string().c_str(), table), WavStatus::Ok) << entry.path();
        EXPECT_EQ(table.sampleCount, 600u) << entry.path();
        releaseWaveTable(table);
        ++loaded;
    }
    // A folder with no wav files fails this check, so the test cannot pass without loading at
    // least one file.
    EXPECT_GT(loaded, 0);
}

}  // namespace
