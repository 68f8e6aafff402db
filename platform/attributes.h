// What the program asks of the compiler beyond the language: where code must
// stay out of line, stay inlined, or keep a call of its own.
#pragma once

#define CTRLFILTER_NOINLINE __attribute__((noinline))
#define CTRLFILTER_ALWAYS_INLINE inline __attribute__((always_inline))
// Keeps an optimiser from joining the raising calls of several checks into
// one, after which they could only show one place.
#if defined(__has_attribute) && __has_attribute(nomerge)
#define CTRLFILTER_NOMERGE __attribute__((nomerge))
#else
#define CTRLFILTER_NOMERGE
#endif
