// Writes a benchmark input to standard output: the same bytes for the same
// kind, size and seed on every machine, so runs can be compared.
//
//   make_input KIND BYTES [SEED]
//
//   text       lines of words with about 3% control bytes, no byte 26
//   words      lines of the same words, an LF about every 40 bytes and no
//              other control byte
//   random     every byte value but 26, equally likely
//   printable  bytes 32 to 255 only
//   mixed      stretches of the three above, runs of control bytes and of line
//              ends, and near the end a byte 26 followed by more bytes
//
// A one-line count of what was written goes to standard error.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned char Stop = 26;

class Random {
public:
  explicit Random(std::uint64_t seed) : State(seed) {}

  // splitmix64: fast, and the same sequence everywhere.
  std::uint64_t Next() {
    std::uint64_t z = (State += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Below limit; the bias of a 64-bit remainder is far too small to matter here.
  std::uint32_t Below(std::uint32_t limit) { return static_cast<std::uint32_t>(Next() % limit); }
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }

private:
  std::uint64_t State;
};

class Source {
public:
  virtual ~Source() = default;
  virtual void Fill(unsigned char* out, std::size_t count) = 0;
};

class RandomBytes : public Source {
public:
  explicit RandomBytes(Random& random) : Rng(random) {}
  void Fill(unsigned char* out, std::size_t count) override {
    for (std::size_t i = 0; i < count;) {
      std::uint64_t bits = Rng.Next();
      for (int k = 0; k < 8 && i < count; ++k, bits >>= 8) {
        auto value = static_cast<unsigned char>(bits);
        // Dropping 26 keeps the other 255 values equally likely.
        if (value != Stop) {
          out[i++] = value;
        }
      }
    }
  }

private:
  Random& Rng;
};

class PrintableBytes : public Source {
public:
  explicit PrintableBytes(Random& random) : Rng(random) {}
  void Fill(unsigned char* out, std::size_t count) override {
    for (std::size_t i = 0; i < count;) {
      std::uint64_t bits = Rng.Next();
      for (int k = 0; k < 4 && i < count; ++k, bits >>= 16) {
        out[i++] = static_cast<unsigned char>(32 + (bits & 0xFFFF) % 224);
      }
    }
  }

private:
  Random& Rng;
};

// Prose-like lines: words, some punctuation and two-byte letters above 127,
// tabs between words and at line starts, colour escapes, now and then another
// control byte, and lines ending in LF or CR LF. Tuned to about 3% control bytes.
// Bare, the lines are only words and spaces, 40 bytes with their LF on average.
class Text : public Source {
public:
  Text(Random& random, bool bare) : Rng(random), Bare(bare) {
    const char* letters = "etaoinshrdlucmfwypvbgkqjxz";
    for (int w = 0; w < 4000; ++w) {
      std::string word;
      std::uint32_t length = 1 + Rng.Below(4) + Rng.Below(5);
      for (std::uint32_t k = 0; k < length; ++k) {
        // Skewed towards the front of the list, as letters are in prose.
        std::uint32_t pick = Rng.Below(26);
        pick = pick * Rng.Below(27) / 26;
        word += letters[pick];
      }
      if (Rng.Chance(0.03)) {
        word += "\xC3\xA9";
      }
      Words.push_back(std::move(word));
    }
  }

  void Fill(unsigned char* out, std::size_t count) override {
    while (count > 0) {
      if (Taken == Pending.size()) {
        MakeLine();
      }
      std::size_t chunk = std::min(count, Pending.size() - Taken);
      std::memcpy(out, Pending.data() + Taken, chunk);
      Taken += chunk;
      out += chunk;
      count -= chunk;
    }
  }

private:
  void MakeLine() {
    Pending.clear();
    Taken = 0;
    if (Bare) {
      // Words overshoot the target by half a word on average.
      std::uint32_t target = 17 + Rng.Below(41);
      while (Pending.size() < target) {
        Pending += Words[Rng.Below(static_cast<std::uint32_t>(Words.size()))];
        Pending += ' ';
      }
      Pending.back() = '\n';
      return;
    }
    if (Rng.Chance(0.15)) {
      Pending += '\t';
    }
    std::uint32_t target = 30 + Rng.Below(80);
    while (Pending.size() < target) {
      if (Rng.Chance(0.03)) {
        static constexpr std::string_view Colours[] = {"\x1B[31m", "\x1B[1m", "\x1B[0m",
                                                       "\x1B[32;1m"};
        Pending += Colours[Rng.Below(4)];
      }
      Pending += Words[Rng.Below(static_cast<std::uint32_t>(Words.size()))];
      if (Rng.Chance(0.003)) {
        static constexpr unsigned char Others[] = {0, 7, 8, 11, 12, 27, 31, 1, 4};
        Pending += static_cast<char>(Others[Rng.Below(sizeof Others)]);
      }
      if (Rng.Chance(0.08)) {
        Pending += ",.;:!?"[Rng.Below(6)];
      }
      Pending += Rng.Chance(0.045) ? '\t' : ' ';
    }
    Pending.back() = '\n';
    if (Rng.Chance(0.1)) {
      Pending.insert(Pending.size() - 1, 1, '\r');
    }
  }

  Random& Rng;
  bool Bare;
  std::vector<std::string> Words;
  std::string Pending;
  std::size_t Taken = 0;
};

// Bytes that stress the paths between the common ones: long runs of control
// bytes, of CR and LF alone and together, and of NUL.
class ControlRuns : public Source {
public:
  explicit ControlRuns(Random& random) : Rng(random) {}
  void Fill(unsigned char* out, std::size_t count) override {
    std::uint32_t style = Rng.Below(4);
    for (std::size_t i = 0; i < count; ++i) {
      switch (style) {
      case 0:
        out[i] = static_cast<unsigned char>(Rng.Below(32));
        if (out[i] == Stop) {
          out[i] = 27;
        }
        break;
      case 1:
        out[i] = Rng.Chance(0.5) ? '\r' : '\n';
        break;
      case 2:
        out[i] = i % 2 == 0 ? '\r' : '\n';
        break;
      default:
        out[i] = 0;
        break;
      }
    }
  }

private:
  Random& Rng;
};

// False when the reader has gone: one that stopped at the byte 26 needs no
// more, and that is not a failure.
bool WriteAll(const unsigned char* data, std::size_t count) {
  while (count > 0) {
    ssize_t put = write(1, data, count);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EPIPE) {
        return false;
      }
      std::perror("make_input: write");
      std::exit(1);
    }
    data += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

std::uint64_t ParseSize(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text) {
    return UINT64_MAX;
  }
  std::string_view unit(end);
  if (unit == "K" || unit == "KiB") {
    value <<= 10;
  } else if (unit == "M" || unit == "MiB") {
    value <<= 20;
  } else if (unit == "G" || unit == "GiB") {
    value <<= 30;
  } else if (!unit.empty()) {
    return UINT64_MAX;
  }
  return value;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr,
                 "usage: make_input text|words|random|printable|mixed BYTES[K|M|G] [SEED]\n");
    return 2;
  }
  std::string_view kind = argv[1];
  std::uint64_t total = ParseSize(argv[2]);
  std::uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1;
  if (total == UINT64_MAX) {
    std::fprintf(stderr, "make_input: bad size %s\n", argv[2]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  Random rng(seed * 0x100000001B3ULL + 7);
  Text text(rng, false);
  RandomBytes random(rng);
  PrintableBytes printable(rng);
  ControlRuns controls(rng);
  Source* only = nullptr;
  // With a generator of its own, so that the other kinds' bytes stay as they were.
  Random wordsRng(seed * 0x100000001B3ULL + 11);
  Text words(wordsRng, true);
  if (kind == "text") {
    only = &text;
  } else if (kind == "words") {
    only = &words;
  } else if (kind == "random") {
    only = &random;
  } else if (kind == "printable") {
    only = &printable;
  } else if (kind != "mixed") {
    std::fprintf(stderr, "make_input: unknown kind %s\n", argv[1]);
    return 2;
  }

  // In the mixed input the byte 26 stands this far before the end, so the
  // bytes after it prove that reading stops there.
  constexpr std::uint64_t Tail = 1000;
  std::uint64_t stopAt = only == nullptr && total > 2 * Tail ? total - Tail : UINT64_MAX;

  std::vector<unsigned char> block(1 << 16);
  std::uint64_t written = 0;
  std::uint64_t control = 0;
  std::uint64_t lineEnds = 0;
  std::uint64_t stretchLeft = 0;
  Source* stretch = only;
  while (written < total) {
    std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - written));
    if (only == nullptr) {
      if (stretchLeft == 0) {
        // Stretch lengths spread from one byte to 256 KiB, so that changes of
        // kind fall anywhere within and across the filter's blocks.
        Source* const kinds[] = {&text,   &text,      &text,      &text,     &random,
                                 &random, &printable, &printable, &controls, &controls};
        stretch = kinds[rng.Below(10)];
        stretchLeft = 1 + (rng.Next() & ((1ULL << rng.Below(19)) - 1));
      }
      count = static_cast<std::size_t>(std::min<std::uint64_t>(count, stretchLeft));
      stretchLeft -= count;
    }
    stretch->Fill(block.data(), count);
    if (written <= stopAt && stopAt < written + count) {
      block[stopAt - written] = Stop;
    }
    for (std::size_t i = 0; i < count; ++i) {
      control += block[i] < 32;
      lineEnds += block[i] == '\n' || block[i] == '\r';
    }
    if (!WriteAll(block.data(), count)) {
      break;
    }
    written += count;
  }
  double share = total ? 100.0 / static_cast<double>(total) : 0.0;
  std::fprintf(stderr, "%-9s %12llu bytes, %5.2f%% control bytes (%.2f%% CR or LF)%s%s\n", argv[1],
               static_cast<unsigned long long>(total), control * share, lineEnds * share,
               stopAt != UINT64_MAX ? ", a byte 26 1000 bytes before the end" : "",
               written < total ? " (the reader stopped before the last block)" : "");
  return 0;
}
