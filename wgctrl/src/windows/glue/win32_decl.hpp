/*
 * Gives the glue the types, flags and imported functions it needs to call Windows directly.
 * Handles become opaque pointer types and DWORD-sized arguments fixed-width integers, while extern
 * "C", __stdcall and dllimport make the names and calling convention match the libraries. The
 * linker matches names, not C parameter types, so a wrong declaration here may show up only at run
 * time.
 */
#pragma once
// The Windows functions and constants the glue calls, declared here from their
// documentation; the SDK headers are never included.
#include <cstdint>

#include "windows/dns_monitor.hpp"

namespace wgctrl::windows_::win32 {

// Never defined: it only makes a module handle a pointer type of its own, distinct from the void*
// used for other handles.
struct ModuleTag;
using Module = ModuleTag*;                 // HMODULE
using Proc = std::intptr_t(__stdcall*)();  // FARPROC
using Bool = int;                          // BOOL

// Limits the search for the module to the System32 folder.
constexpr std::uint32_t kLoadLibrarySearchSystem32 = 0x00000800;
// The system then returns critical errors to the caller instead of showing a dialog.
constexpr std::uint32_t kSemFailCriticalErrors = 0x0001;
constexpr std::uint32_t kSemNoOpenFileErrorBox = 0x8000;
// Leaves placeholders such as %1 in the message untouched, so no argument array is needed.
constexpr std::uint32_t kFormatMessageIgnoreInserts = 0x00000200;
constexpr std::uint32_t kFormatMessageFromSystem = 0x00001000;
// The system's default ANSI code page.
constexpr std::uint32_t kCpAcp = 0;
// Lets BCryptGenRandom pick the generator itself; the algorithm handle must then be null.
constexpr std::uint32_t kBcryptUseSystemPreferredRng = 0x00000002;

}  // namespace wgctrl::windows_::win32

extern "C" {

// kernel32
__declspec(dllimport) wgctrl::windows_::win32::Module __stdcall LoadLibraryExW(const wchar_t* file_name, void* file,
                                                                               std::uint32_t flags);
// Returns null when the export is missing. The result has a generic type and must be cast to the
// real signature before a call.
__declspec(dllimport) wgctrl::windows_::win32::Proc __stdcall GetProcAddress(wgctrl::windows_::win32::Module module,
                                                                             const char* proc_name);
__declspec(dllimport) wgctrl::windows_::win32::Bool __stdcall FreeLibrary(wgctrl::windows_::win32::Module module);
// Returns zero on failure; the previous mode goes to old_mode if that is not null.
__declspec(dllimport) wgctrl::windows_::win32::Bool __stdcall SetThreadErrorMode(std::uint32_t new_mode,
                                                                                 std::uint32_t* old_mode);
__declspec(dllimport) std::uint32_t __stdcall GetLastError();
// A null module stands for the program's own executable. A path that does not fit is truncated and
// the return value equals `size`.
__declspec(dllimport) std::uint32_t __stdcall GetModuleFileNameW(void* module, wchar_t* file_name, std::uint32_t size);
__declspec(dllimport) wgctrl::windows_::win32::Bool __stdcall CloseHandle(void* handle);
// Returns the number of characters written without the NUL, or 0 on failure.
__declspec(dllimport) std::uint32_t __stdcall FormatMessageW(std::uint32_t flags, const void* source,
                                                             std::uint32_t message_id, std::uint32_t language_id,
                                                             wchar_t* buffer, std::uint32_t size, void* arguments);
// Called with wide_length 0 it writes nothing and returns the size needed, in wide characters.
__declspec(dllimport) int __stdcall MultiByteToWideChar(std::uint32_t code_page, std::uint32_t flags,
                                                        const char* multi_byte, int multi_byte_length,
                                                        wchar_t* wide, int wide_length);

// bcrypt: NTSTATUS, 0 on success.
__declspec(dllimport) std::int32_t __stdcall BCryptGenRandom(void* algorithm, unsigned char* buffer,
                                                             std::uint32_t size, std::uint32_t flags);

// windns.dll, through the import library made from windns.def.
__declspec(dllimport) bool __stdcall WinDns_Initialize(wgctrl::windows_::WinDnsLogCallback callback, void* context);
// Each address family is an array of string pointers with its own count; the signature must agree
// with WinDnsApi::set, which is filled from it.
__declspec(dllimport) bool __stdcall WinDns_Set(const std::uint64_t* luid, const char16_t** ipv4,
                                                std::uint32_t ipv4_count, const char16_t** ipv6,
                                                std::uint32_t ipv6_count);
__declspec(dllimport) bool __stdcall WinDns_Deinitialize();

}  // extern "C"
