// Every family's call decoder over encodings its own toolchain made, on
// every target: the failure test runs only the decoder of the target's own
// family on the program's code, and a target is the only place that would
// otherwise find a decoder's wrong mask or a wrong return offset.
#include "call_instructions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using calls::CallFamilies;
using calls::FindCallFamily;

struct Encoding {
  std::string_view Family;
  std::string_view What; // objdump's reading of it
  std::uint64_t Address;
  std::vector<unsigned char> Code; // in the order it lies in memory
  std::optional<std::uint64_t> Target;
};

// Taken from the cross objdumps of the program and of small programs built
// for the purpose (a jal, an ARM blx to Thumb code); each family has a call
// forward, one backward and an instruction that resembles a call but is none.
const Encoding Encodings[] = {
    {"x86", "call 3a30", 0x2215, {0xE8, 0x16, 0x18, 0x00, 0x00}, 0x3A30},
    {"x86", "call 21e0 (x86-64)", 0x2228, {0xE8, 0xB3, 0xFF, 0xFF, 0xFF}, 0x21E0},
    {"x86", "call 1140 (i686)", 0x125B, {0xE8, 0xE0, 0xFE, 0xFF, 0xFF}, 0x1140},
    {"x86", "mov $0x3e8,%edi", 0x222D, {0xBF, 0xE8, 0x03, 0x00, 0x00}, std::nullopt},
    {"aarch64", "bl 1574", 0x12B4, {0xB0, 0x00, 0x00, 0x94}, 0x1574},
    {"aarch64", "bl 1320", 0x1524, {0x7F, 0xFF, 0xFF, 0x97}, 0x1320},
    {"aarch64", "b 1520", 0x1530, {0xFC, 0xFF, 0xFF, 0x17}, std::nullopt},
    {"thumb", "bl d10", 0xD18, {0xFF, 0xF7, 0xFA, 0xFF}, 0xD11},
    {"thumb", "blx cd4 (to ARM code)", 0xD12, {0xFF, 0xF7, 0xE0, 0xEF}, 0xCD4},
    {"thumb", "b.w 2b1c", 0x29A8, {0x00, 0xF0, 0xB8, 0xB8}, std::nullopt},
    {"thumb", "b.w e78", 0x1B24, {0xFF, 0xF7, 0xA8, 0xB9}, std::nullopt},
    {"arm", "bl d98", 0xB28, {0x9A, 0x00, 0x00, 0xEB}, 0xD98},
    {"arm", "bl cc4", 0xD04, {0xEE, 0xFF, 0xFF, 0xEB}, 0xCC4},
    {"arm", "blx 100b8 (to Thumb code)", 0x100D0, {0xF8, 0xFF, 0xFF, 0xFA}, 0x100B9},
    {"arm", "b d3c", 0xD4C, {0xFA, 0xFF, 0xFF, 0xEA}, std::nullopt},
    {"s390x", "brasl %r14,3040", 0x15BC, {0xC0, 0xE5, 0x00, 0x00, 0x0D, 0x42}, 0x3040},
    {"s390x", "brasl %r14,1450", 0x15DA, {0xC0, 0xE5, 0xFF, 0xFF, 0xFF, 0x3B}, 0x1450},
    {"s390x", "larl %r1,7240", 0x15C2, {0xC0, 0x10, 0x00, 0x00, 0x2E, 0x3F}, std::nullopt},
    {"ppc64le", "bl 3ab8 (a local entry)", 0x15D8, {0xE1, 0x24, 0x00, 0x48}, 0x3AB8},
    {"ppc64le", "bl 1180", 0x11C4, {0xBD, 0xFF, 0xFF, 0x4B}, 0x1180},
    {"ppc64le", "b 15f0", 0x1604, {0xEC, 0xFF, 0xFF, 0x4B}, std::nullopt},
    {"riscv64", "jal 29ae", 0x1536, {0xEF, 0x10, 0x80, 0x47}, 0x29AE},
    {"riscv64", "jal 14b0", 0x1548, {0xEF, 0xF0, 0x9F, 0xF6}, 0x14B0},
    {"riscv64", "j 10188", 0x10188, {0x6F, 0x00, 0x00, 0x00}, std::nullopt},
    {"mips", "bal 336c", 0x10A8, {0x04, 0x11, 0x08, 0xB0}, 0x336C},
    {"mips", "bal 1150", 0x1220, {0x04, 0x11, 0xFF, 0xCB}, 0x1150},
    {"mips", "jal 400130", 0x400140, {0x0C, 0x10, 0x00, 0x4C}, 0x400130},
    {"mips", "jalr t9 (through a register)", 0x106C, {0x03, 0x20, 0xF8, 0x09}, std::nullopt},
    {"mips", "bgez v0,1b94", 0x1C88, {0x04, 0x41, 0xFF, 0xC2}, std::nullopt},
    {"mipsel", "bal 3c50 (mips64el)", 0x19C8, {0xA1, 0x08, 0x11, 0x04}, 0x3C50},
    {"mipsel", "bal 1150", 0x1220, {0xCB, 0xFF, 0x11, 0x04}, 0x1150},
    {"mipsel", "jal 120000190 (mips64el)", 0x1200001A0, {0x64, 0x00, 0x00, 0x0C}, 0x120000190},
    {"mipsel", "bal 1308, in the other order", 0x3DA8, {0x04, 0x11, 0xF5, 0x57}, std::nullopt},
    {"mipsel", "bgez v0,1b94", 0x1C88, {0xC2, 0xFF, 0x41, 0x04}, std::nullopt},
};

std::string Hex(std::optional<std::uint64_t> target) {
  return target ? "0x" + (std::stringstream() << std::hex << *target).str() : "no call";
}

TEST(CallInstructions, EachFamilyDecodesItsOwnToolchainsCallsAndNoOtherInstruction) {
  std::set<std::string_view> called, uncalled;
  for (const Encoding& e : Encodings) {
    SCOPED_TRACE(std::string(e.Family) + ": " + std::string(e.What));
    const calls::CallFamily* family = FindCallFamily(e.Family);
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(Hex(family->Decode(e.Code.data(), e.Address)), Hex(e.Target));
    (e.Target ? called : uncalled).insert(e.Family);
  }
  for (const calls::CallFamily& family : CallFamilies) {
    EXPECT_TRUE(called.count(family.Name)) << family.Name << " has no call among the encodings";
    EXPECT_TRUE(uncalled.count(family.Name)) << family.Name << " has no other instruction";
  }
}

} // namespace
