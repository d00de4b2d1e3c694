// How names from outside reach the console.
#include <gtest/gtest.h>

#include <string>

#include "app/messages.h"

namespace {

TEST(PrintableText, ControlBytesBecomeQuestionMarksAndEverythingElseStays) {
    EXPECT_EQ(printableText("lead.net"), "lead.net");
    EXPECT_EQ(printableText("Grüße 波形.wav"), "Grüße 波形.wav");  // UTF-8 bytes are not control bytes
    EXPECT_EQ(printableText("\x1b[2J\x7f\t\r\n.wav"), "?[2J????.wav");
    EXPECT_EQ(printableText(std::string("a\0b", 3)), "a?b");
    EXPECT_EQ(printableText("\x1f\x20~\x7e"), "? ~~");  // 0x20 and 0x7E are the printable ends
}

TEST(HoldsControlBytes, AnyByteBelowSpaceOrDeleteCounts) {
    EXPECT_FALSE(holdsControlBytes("lead.net"));
    EXPECT_FALSE(holdsControlBytes("été.net"));
    EXPECT_FALSE(holdsControlBytes(""));
    EXPECT_TRUE(holdsControlBytes("ab\x1b[Dc.net"));
    EXPECT_TRUE(holdsControlBytes(std::string("a\0b", 3)));
    EXPECT_TRUE(holdsControlBytes("lead.net\r"));
    EXPECT_TRUE(holdsControlBytes("x\x7f"));
}

}  // namespace
