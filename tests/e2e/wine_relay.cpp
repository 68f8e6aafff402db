/*
 * Turns the text of a Wine debug trace into data that tests can compare. One half builds what
 * starts a traced run: the words that redirect standard error and the channels to switch on. The
 * other half reads the finished file line by line, keeping relay lines that belong to the
 * program's thread and return into its image, or the text of console writes. The relay half
 * depends on the loader's line, which must come before the calls it helps to select. The last two
 * functions condense the parsed calls for assertions.
 */
#include "wine_relay.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

namespace {

// Where Wine loaded the program, and its thread: the loader's line names both.
struct TImage {
  // Kept with its colon, as in "0024:", to serve as a line prefix; empty means the loader's line
  // has not been seen yet.
  std::string Thread;
  std::uint64_t Base = 0;
  std::uint64_t Size = 0;
};

// SizeOfImage from the file's PE header; the base is chosen at load time.
std::uint64_t ImageSize(const std::string& program) {
  std::ifstream file(program, std::ios::binary);
  // Reads a little-endian number of at most four bytes. A failed seek or read leaves raw zeroed
  // and gives 0, and an image size of 0 makes ProgramCalls reject every call.
  auto number = [&](std::streamoff at, int bytes) {
    unsigned char raw[4] = {};
    file.seekg(at);
    file.read(reinterpret_cast<char*>(raw), bytes);
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
      value = value << 8 | raw[i];
    }
    return value;
  };
  std::uint64_t header = number(0x3c, 4);
  // Signature, then the 20-byte file header; SizeOfImage is 56 bytes into the optional one.
  return number(static_cast<std::streamoff>(header + 4 + 20 + 56), 4);
}

// Splits at either separator, because the program's path may use slashes while the trace shows
// backslashes. The trace's doubled ones do no harm, as only the last counts.
std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets *end to the first character after the digits, but only on success; without a digit at the
// offset it stays untouched.
std::optional<std::uint64_t> Hex(const std::string& text, std::size_t at, std::size_t* end) {
  std::size_t stop = at;
  while (stop < text.size() && std::isxdigit(static_cast<unsigned char>(text[stop]))) {
    ++stop;
  }
  if (stop == at) {
    return std::nullopt;
  }
  *end = stop;
  return std::stoull(text.substr(at, stop - at), nullptr, 16);
}

// The return address at the end of a Call or Ret line.
std::optional<std::uint64_t> ReturnAddress(const std::string& line) {
  // Searched from the right, since a string argument earlier in the line could hold the same text.
  std::size_t at = line.rfind(" ret=");
  std::size_t end;
  return at == std::string::npos ? std::nullopt : Hex(line, at + 5, &end);
}

const std::set<std::string> Watched = {"GetStdHandle", "GetFileType", "ReadFile",   "WriteFile",
                                       "CloseHandle",  "MessageBeep", "ExitProcess"};

// "KERNEL32.ReadFile(" at the given offset: the name without its DLL.
std::string FunctionAt(const std::string& line, std::size_t at) {
  // For "KERNEL32.ReadFile(" at 0, the parenthesis is at 17 and the last dot before it at 8, which
  // leaves the 8 characters from 9. A line without that shape gives "", which is not in Watched.
  std::size_t open = line.find('(', at);
  std::size_t dot = line.rfind('.', open);
  if (open == std::string::npos || dot == std::string::npos || dot < at) {
    return "";
  }
  return line.substr(dot + 1, open - dot - 1);
}

std::string Unescape(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    char next = text[++i];
    if (next == 'n') {
      plain += '\n';
    } else if (next == 'r') {
      plain += '\r';
    } else if (next == 't') {
      plain += '\t';
    } else if (std::isxdigit(static_cast<unsigned char>(next)) && i + 3 < text.size()) {
      // Any other character shows as four hexadecimal digits.
      plain += static_cast<char>(std::stoul(text.substr(i, 4), nullptr, 16));
      // The digits start at i itself, so three more are skipped and the loop steps past the
      // fourth: \001b becomes the one byte 0x1b.
      i += 3;
    } else {
      plain += next;
    }
  }
  return plain;
}

} // namespace

// With sh -c, the word after the script becomes $0 and the rest "$@", so neither the path nor the
// command needs quoting inside the script. The exec puts the command in the shell's place.
std::vector<std::string> TraceToFile(const std::string& tracePath) {
  return {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", tracePath};
}

std::string RelayDebugChannels(bool withConsole) {
  return withConsole ? "WINEDEBUG=+relay,+loaddll,+console" : "WINEDEBUG=+relay,+loaddll";
}

std::vector<TCall> ProgramCalls(const std::string& tracePath, const std::string& program,
                                const std::set<std::string>& functions) {
  const std::set<std::string>& watched = functions.empty() ? Watched : functions;
  std::vector<TCall> calls;
  std::ifstream trace(tracePath);
  const std::string loaded = "trace:loaddll:build_module Loaded L\"";
  const std::string name = BaseName(program);
  TImage image;
  std::string line;
  while (std::getline(trace, line)) {
    if (image.Thread.empty()) {
      // 0024:trace:loaddll:build_module Loaded L"Z:\\dir\\ctrlfilter.exe" at 0000000140000000:
      // native
      // A 32-bit program loads at 00400000, and its trace gives every address
      // and argument in eight digits, not sixteen: numbers are read whatever
      // their width.
      std::size_t at = line.find(loaded);
      // If the marker is absent, this search starts at npos and fails too; the test below checks
      // both before taking the substring.
      std::size_t quote = line.find("\" at ", at);
      if (at == std::string::npos || quote == std::string::npos ||
          BaseName(line.substr(at + loaded.size(), quote - at - loaded.size())) != name) {
        continue;
      }
      std::size_t end;
      image.Thread = line.substr(0, line.find(':')) + ":";
      image.Base = Hex(line, quote + 5, &end).value_or(0);
      image.Size = ImageSize(program);
      continue;
    }
    if (line.compare(0, image.Thread.size(), image.Thread) != 0) {
      continue;
    }
    bool call = line.compare(image.Thread.size(), 5, "Call ") == 0;
    // Two spaces pad "Ret" to the width of "Call ", so the function's name starts five characters
    // after the prefix in both.
    bool ret = line.compare(image.Thread.size(), 5, "Ret  ") == 0;
    if (!call && !ret) {
      continue;
    }
    std::optional<std::uint64_t> from = ReturnAddress(line);
    // Keeps calls made from the image itself: with base 0x140000000 and size 0x15000, a return to
    // 0x140001234 passes, while one into a DLL elsewhere does not.
    if (!from || *from < image.Base || *from >= image.Base + image.Size) {
      continue;
    }
    std::string function = FunctionAt(line, image.Thread.size() + 5);
    if (!watched.count(function)) {
      continue;
    }
    if (call) {
      TCall made;
      made.Function = function;
      std::size_t at = line.find('(', image.Thread.size()) + 1, end;
      while (auto argument = Hex(line, at, &end)) {
        made.Arguments.push_back(*argument);
        at = end + 1;
        // Anything but a comma after the digits ends the list, so later arguments are dropped.
        // (00000007,0021fd50,00000080) gives 7, 0x21fd50 and 128.
        if (end >= line.size() || line[end] != ',') {
          break;
        }
      }
      calls.push_back(made);
    } else {
      std::size_t at = line.find(" retval=");
      std::size_t end;
      // The program's calls do not nest, so a return belongs to the last call.
      if (!calls.empty() && calls.back().Function == function && at != std::string::npos) {
        calls.back().Result = Hex(line, at + 8, &end).value_or(0);
        calls.back().Returned = true;
      }
    }
  }
  return calls;
}

std::vector<std::string> ConsoleWrites(const std::string& tracePath) {
  std::vector<std::string> writes;
  std::ifstream trace(tracePath);
  const std::string marker = ":trace:console:write_console L\"";
  std::string line;
  while (std::getline(trace, line)) {
    std::size_t at = line.find(marker);
    std::size_t end = line.rfind('"');
    // Requires a closing quote beyond the marker's own opening one; an empty text still counts as
    // a write.
    if (at != std::string::npos && end > at + marker.size() - 1) {
      writes.push_back(Unescape(line.substr(at + marker.size(), end - at - marker.size())));
    }
  }
  return writes;
}

std::string Shown(const std::vector<TCall>& calls) {
  std::string shown;
  for (const TCall& call : calls) {
    auto argument = [&](std::size_t i) {
      return i < call.Arguments.size() ? call.Arguments[i] : 0;
    };
    std::string text = call.Function;
    if (call.Function == "GetStdHandle") {
      // The cast keeps the low 32 bits as a signed number, so fffffff6 shows as -10 at either
      // trace width.
      text += "(" + std::to_string(static_cast<std::int32_t>(argument(0))) + ")";
    } else if (call.Function == "GetFileType") {
      text += "=" + std::to_string(call.Result);
    } else if (call.Function == "ReadFile" || call.Function == "WriteFile") {
      // Result starts at 0, so a call whose return was never seen also shows as failed.
      text += "(" + std::to_string(argument(2)) + ")" + (call.Result == 0 ? " failed" : "");
    } else if (call.Function == "MessageBeep" || call.Function == "ExitProcess") {
      text += "(" + std::to_string(argument(0)) + ")";
    }
    shown += (shown.empty() ? "" : ", ") + text;
  }
  return shown;
}

std::vector<std::uint64_t> Sizes(const std::vector<TCall>& calls, const std::string& function) {
  std::vector<std::uint64_t> sizes;
  for (const TCall& call : calls) {
    // The byte count is the third argument; a call with fewer parsed arguments is left out, not
    // counted as 0.
    if (call.Function == function && call.Arguments.size() > 2) {
      sizes.push_back(call.Arguments[2]);
    }
  }
  return sizes;
}
