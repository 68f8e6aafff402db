// The block filter one byte at a time: the reference for every other body.
// Included by block_filter.h, which states what a body takes and leaves.
#pragma once

#include "attributes.h"
#include "char_filter.h"
#include "stream.h"

#include <cstddef>
#include <cstring>

CTRLFILTER_ALWAYS_INLINE void FilterBlockPlain(const unsigned char*& from,
                                               const unsigned char* fromEnd, unsigned char*& to,
                                               const unsigned char* toEnd, unsigned& beeps) {
  while (from < fromEnd && to < toEnd) {
    const unsigned char value = *from;
    const TByteKind kind = KindOf(value);
    if (kind == TByteKind::Printable) {
      *to++ = value;
    } else if (kind == TByteKind::EndMarker) {
      return;
    } else if (kind == TByteKind::LineEnd) {
      // WriteLineBreak writes the buffer out when the break leaves it full.
      if (toEnd - to < static_cast<std::ptrdiff_t>(LineEndSize)) {
        return;
      }
      std::memcpy(to, LineEndBytes, LineEndSize);
      to += LineEndSize;
      ++beeps;
    } else {
      *to++ = Space;
      ++beeps;
    }
    ++from;
  }
}
