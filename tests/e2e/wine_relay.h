// The Windows program's own calls, as Wine's relay trace shows them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct TCall {
  std::string Function; // without its DLL, such as "WriteFile"
  std::vector<std::uint64_t> Arguments;
  std::uint64_t Result = 0;
  bool Returned = false; // ExitProcess never does
};

// Words put before the launcher so that Wine's standard error, which carries
// the trace, goes to a file instead of the test's memory.
std::vector<std::string> TraceToFile(const std::string& tracePath);

// The environment that turns the trace on; withConsole adds the text that
// Wine's console receives from each write.
std::string RelayDebugChannels(bool withConsole = false);

// The calls of GetStdHandle, GetFileType, ReadFile, WriteFile, CloseHandle,
// MessageBeep and ExitProcess that the program's own code made, in order;
// or of the functions named.
std::vector<TCall> ProgramCalls(const std::string& tracePath, const std::string& program,
                                const std::set<std::string>& functions = {});

// The text of every write Wine's console received, in order.
std::vector<std::string> ConsoleWrites(const std::string& tracePath);

// The calls in a line that a test can compare whole: "GetStdHandle(-10),
// ReadFile(128), GetFileType=3, WriteFile(8) failed, MessageBeep(0), ...".
std::string Shown(const std::vector<TCall>& calls);

// The sizes of the calls to one function (ReadFile or WriteFile).
std::vector<std::uint64_t> Sizes(const std::vector<TCall>& calls, const std::string& function);
