/*
 * Builds the expected output byte by byte, stopping at the first 26.
 */
#include "mapping.h"

bool AppendFiltered(std::string_view input, std::string& output) {
  for (char c : input) {
    // With a signed char, bytes from 128 would count as below 32.
    auto value = static_cast<unsigned char>(c);
    if (value == 26) {
      return true;
    }
    if (value == '\r' || value == '\n') {
      output += "\r\n";
    }
    output += value < 32 ? ' ' : c;
  }
  return false;
}

std::string Filtered(std::string_view input) {
  std::string output;
  AppendFiltered(input, output);
  return output;
}
