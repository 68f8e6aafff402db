// The call instructions of every family of processors the program is built
// for, read as the processor reads them. The checks of the place a report
// gives hold it against the call that raised: the failure test through the
// decoders below, and tests/return_points.sh, which reads CallFamilies' rows
// out of this file with awk, over a disassembly. Every decoder is compiled
// and tested on every target, whichever family the target's build names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace calls {

// Code is read in the order the processor reads it, which is the target's
// and not the host's: the tables of known encodings run everywhere.
inline std::uint32_t Little16(const unsigned char* code) {
  return std::uint32_t{code[0]} | std::uint32_t{code[1]} << 8;
}
inline std::uint32_t Little32(const unsigned char* code) {
  return Little16(code) | Little16(code + 2) << 16;
}
inline std::uint32_t Big32(const unsigned char* code) {
  return std::uint32_t{code[0]} << 24 | std::uint32_t{code[1]} << 16 | std::uint32_t{code[2]} << 8 |
         code[3];
}

// The low bits of value, as a signed number of that many bits.
inline std::int64_t SignExtend(std::uint32_t value, int bits) {
  const std::uint32_t sign = std::uint32_t{1} << (bits - 1);
  value &= (sign << 1) - 1;
  return static_cast<std::int64_t>(value ^ sign) - static_cast<std::int64_t>(sign);
}

// Each decoder takes the code at address and gives where the call that
// starts there goes, or nothing where no call of its family starts there.
using CallTarget = std::optional<std::uint64_t>;

// call rel32: E8 and a displacement from the next instruction.
inline CallTarget X86Call(const unsigned char* code, std::uint64_t address) {
  if (code[0] != 0xE8) {
    return std::nullopt;
  }
  return address + 5 + SignExtend(Little32(code + 1), 32);
}

// bl: 100101 and a word count from the instruction itself; code is little
// endian whatever the data's order.
inline CallTarget Aarch64Call(const unsigned char* code, std::uint64_t address) {
  const std::uint32_t word = Little32(code);
  if (word >> 26 != 0x25) {
    return std::nullopt;
  }
  return address + SignExtend(word, 26) * 4;
}

// Thumb-2 bl and blx: two halfwords, 11110 S imm10 then 11 J1 X J2 imm11,
// from the instruction's address + 4. bl stays in Thumb state (bit 0 of the
// target set, as in a Thumb function's address); blx goes to ARM code at a
// word boundary.
inline CallTarget ThumbCall(const unsigned char* code, std::uint64_t address) {
  const std::uint32_t first = Little16(code), second = Little16(code + 2);
  if ((first & 0xF800) != 0xF000 || (second & 0xC000) != 0xC000) {
    return std::nullopt;
  }
  const std::uint32_t s = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
  const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
  const std::int64_t offset = SignExtend(
      s << 24 | i1 << 23 | i2 << 22 | (first & 0x3FFu) << 12 | (second & 0x7FFu) << 1, 25);
  const bool thumb = (second >> 12) & 1;
  if (!thumb && (second & 1)) {
    return std::nullopt;
  }
  return thumb ? (address + 4 + offset) | 1 : ((address + 4) & ~std::uint64_t{3}) + offset;
}

// ARM-state bl (a condition, 1011, imm24) and blx (1111 101H imm24), from the
// instruction's address + 8; blx goes to Thumb code, H its halfword.
inline CallTarget ArmCall(const unsigned char* code, std::uint64_t address) {
  const std::uint32_t word = Little32(code);
  const std::int64_t offset = SignExtend(word, 24) * 4;
  if (word >> 28 != 0xF && ((word >> 24) & 0xF) == 0xB) {
    return address + 8 + offset;
  }
  if (word >> 25 == 0x7D) {
    return (address + 8 + offset + ((word >> 23) & 2)) | 1;
  }
  return std::nullopt;
}

// brasl: C0, the return register and 5, then a big-endian count of
// halfwords from the instruction itself.
inline CallTarget S390xCall(const unsigned char* code, std::uint64_t address) {
  if (code[0] != 0xC0 || (code[1] & 0x0F) != 5) {
    return std::nullopt;
  }
  return address + SignExtend(Big32(code + 2), 32) * 2;
}

// bl: 010010, a word count from the instruction itself, then AA clear and LK
// set; code is little endian here.
inline CallTarget Ppc64leCall(const unsigned char* code, std::uint64_t address) {
  const std::uint32_t word = Little32(code);
  if (word >> 26 != 0x12 || (word & 3) != 1) {
    return std::nullopt;
  }
  return address + SignExtend(word & ~3u, 26);
}

// jal ra: 1101111, rd 1, and a count of halfwords from the instruction
// itself, its bits shuffled as imm[20|10:1|11|19:12].
inline CallTarget Riscv64Call(const unsigned char* code, std::uint64_t address) {
  const std::uint32_t word = Little32(code);
  if ((word & 0xFFF) != 0x0EF) {
    return std::nullopt;
  }
  const std::uint32_t offset = (word >> 31) << 20 | ((word >> 12) & 0xFF) << 12 |
                               ((word >> 20) & 1) << 11 | ((word >> 21) & 0x3FF) << 1;
  return address + SignExtend(offset, 21);
}

// bal (bgezal on register 0: 000001 00000 10001 and a word count from the
// delay slot) and jal (000011 and the word index within the 256 MiB region of
// the delay slot). The linker turns a call through a register to a function
// of the same program into a bal. MIPS code is in the data's order.
inline CallTarget MipsCallOf(std::uint32_t word, std::uint64_t address) {
  if (word >> 16 == 0x0411) {
    return address + 4 + SignExtend(word, 16) * 4;
  }
  if (word >> 26 == 0x03) {
    return ((address + 4) & ~std::uint64_t{0x0FFFFFFF}) | (word & 0x03FFFFFF) << 2;
  }
  return std::nullopt;
}
inline CallTarget MipsCall(const unsigned char* code, std::uint64_t address) {
  return MipsCallOf(Big32(code), address);
}
inline CallTarget MipselCall(const unsigned char* code, std::uint64_t address) {
  return MipsCallOf(Little32(code), address);
}

// Where a direct call enters its callee: at its first instruction, or, on
// 64-bit POWER, at the local entry past the two instructions that set the
// callee's table of contents for callers from elsewhere.
enum class Entry { First, Local };
// Whether a code address carries the instruction set in bit 0 (Thumb's does,
// and a return address too, which a report clears).
enum class StateBit { None, Thumb };

struct CallFamily {
  std::string_view Name;
  std::size_t ReturnOffset;   // from the call's first byte to its return point
  std::string_view Mnemonics; // objdump's names of the calls, GNU's and LLVM's
  Entry CallsEnter;
  StateBit State;
  CallTarget (*Decode)(const unsigned char* code, std::uint64_t address);
};

// One row a line, each field where tests/return_points.sh looks for it: the
// family in the first quotes, the return offset after them, the mnemonics in
// the second quotes. A build names its family by CTRLFILTER_CALL_FAMILY.
// clang-format off
inline constexpr CallFamily CallFamilies[] = {
  // family    return  mnemonics            entry         state bit         decoder
    {"x86",      5,    "call callq calll",  Entry::First, StateBit::None,   X86Call},
    {"aarch64",  4,    "bl",                Entry::First, StateBit::None,   Aarch64Call},
    {"thumb",    4,    "bl blx",            Entry::First, StateBit::Thumb,  ThumbCall},
    {"arm",      4,    "bl blx",            Entry::First, StateBit::None,   ArmCall},
    {"s390x",    6,    "brasl",             Entry::First, StateBit::None,   S390xCall},
    {"ppc64le",  4,    "bl",                Entry::Local, StateBit::None,   Ppc64leCall},
    {"riscv64",  4,    "jal",               Entry::First, StateBit::None,   Riscv64Call},
    {"mips",     8,    "bal jal",           Entry::First, StateBit::None,   MipsCall},
    {"mipsel",   8,    "bal jal",           Entry::First, StateBit::None,   MipselCall},
};
// clang-format on

// The row of the family named, or none.
inline const CallFamily* FindCallFamily(std::string_view name) {
  for (const CallFamily& family : CallFamilies) {
    if (family.Name == name) {
      return &family;
    }
  }
  return nullptr;
}

// Where a direct call from the program's own code enters function, at
// address in code. A 64-bit POWER function that needs its table of contents
// begins by setting r2 (addis r2,r12 from its own address in a PIE, lis r2 in
// a fixed-address program, then addi r2,r2); a caller that shares the table
// skips those two instructions.
inline std::uint64_t CallEntry(const CallFamily& family, const unsigned char* code,
                               std::uint64_t address) {
  if (family.CallsEnter == Entry::Local && (Little32(code) & 0xFFE00000) == 0x3C400000 &&
      (Little32(code + 4) & 0xFFFF0000) == 0x38420000) {
    return address + 8;
  }
  return address;
}

} // namespace calls
