// What the filter makes of its input's bytes, written apart from the program
// so that a fault cannot hide in both: the tests, the fuzzer and the bench's
// model all hold the program's output against this.
#pragma once

#include <string>
#include <string_view>

// Appends to output the mapping of input's bytes up to its first byte 26:
// bytes 32 to 255 stay, a control byte becomes a space, and CR and LF put
// CR LF before that space. Returns whether there was a byte 26, which ends
// the input.
bool AppendFiltered(std::string_view input, std::string& output);

// The mapping of a whole input.
std::string Filtered(std::string_view input);
