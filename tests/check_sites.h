// The checks of the main loop that can raise, and every way of failing at
// each: the unit tests and the fuzzer both hold each check to one place of
// its own in a report.
#pragma once

#include "counting.h"
#include "fake_os.h"

enum class CheckSite { Read, LineBreak, Write };
inline const char* const SiteNames[] = {"read check", "line break check", "write check"};

struct SiteCase {
  const char* Name;
  CheckSite Site;
  FakeScript Script;
};

// One row a way of failing, as a table reads best.
// clang-format off
inline const SiteCase SiteCases[] = {
    {"first read fails", CheckSite::Read, {.Input = "a\nb", .ReadFailures = {{1, 5}}}},
    {"later read fails", CheckSite::Read, {.Input = "a\nb", .ReadSizes = {1}, .ReadFailures = {{2, 5}}}},
    {"standard input cannot be opened", CheckSite::Read, {.InputInvalid = true}},
    {"line break fails at a console", CheckSite::LineBreak, {.Input = "a\nb", .OutputType = FILE_TYPE_CHAR, .WriteFailures = {{2, 5}}}},
    {"standard output cannot be opened at a line feed", CheckSite::LineBreak, {.Input = "\nab", .OutputOpenFailures = 1}},
    {"line break fills the buffer and its write fails", CheckSite::LineBreak, {.Input = Counting(126) + "\nb", .WriteFailures = {{1, 5}}}},
    {"byte write fails at a console", CheckSite::Write, {.Input = "a\nb", .OutputType = FILE_TYPE_CHAR, .WriteFailures = {{1, 5}}}},
    {"standard output cannot be opened at a printable byte", CheckSite::Write, {.Input = "abc", .OutputOpenFailures = 1}},
    {"full buffer written out for a byte fails on a pipe", CheckSite::Write, {.Input = Counting(200), .OutputType = FILE_TYPE_PIPE, .WriteFailures = {{1, 5}}}},
};
// clang-format on
