// A test input whose every byte tells where it came from.
#pragma once

#include <cstddef>
#include <string>

// Printable bytes that differ over more than a block, so that a byte from the
// wrong place shows.
inline std::string Counting(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += static_cast<char>(32 + i % 224);
  }
  return text;
}
