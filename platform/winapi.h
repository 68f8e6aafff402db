// The few Windows calls the program makes. On Windows they are the real
// ones; elsewhere platform/posix.cpp provides them over POSIX, and the tests
// link a recording fake in their place. The program's own calls around them,
// which have no Windows name, are in process.h.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cstddef>
#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using HANDLE = void*;
using HMODULE = void*;
using LPCSTR = const char*;
using LPVOID = void*;
using SIZE_T = std::size_t;
struct OVERLAPPED;

// A handle is the descriptor number itself.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;

inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_MORE_DATA = 234;

inline constexpr UINT MB_OK = 0;

using BYTE = unsigned char;
using ULONGLONG = std::uint64_t;

// Of Windows' classes of file information, the one the program asks for.
enum FILE_INFO_BY_HANDLE_CLASS { FileIdInfo = 18 };

struct FILE_ID_128 {
  BYTE Identifier[16];
};

// What tells two handles of one file from two files: the volume and the
// file's identity on it.
struct FILE_ID_INFO {
  ULONGLONG VolumeSerialNumber;
  FILE_ID_128 FileId;
};

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 4;

HANDLE GetStdHandle(DWORD which);
DWORD GetFileType(HANDLE handle);
BOOL GetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, void* information,
                                  DWORD size);
BOOL ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* written,
               OVERLAPPED* overlapped);
DWORD GetLastError();
BOOL CloseHandle(HANDLE handle);
DWORD GetModuleFileNameA(HMODULE module, char* path, DWORD size);
BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module);
BOOL MessageBeep(UINT type);
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
[[noreturn]] void ExitProcess(UINT code);
#endif
