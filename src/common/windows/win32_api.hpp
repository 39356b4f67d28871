/*
 * Declares by hand the types, constants and imported functions that process, file and console code
 * needs from Windows. The structures cross the system boundary as raw memory, so field order and
 * width must match the system's own layout; two static_asserts guard the larger ones. The
 * functions keep their real names outside the namespace because the linker resolves them by name.
 * A child process typically runs from SecurityAttributes and StartupInfoW through CreateProcessW
 * to the handles in ProcessInformation, which are waited on and then closed.
 */
#pragma once
// The few Win32 functions the daemon's and the tool's process glue call, declared here so
// no SDK header is needed. Never include this beside <windows.h> (Asio pulls that in).
#include <cstddef>
#include <cstdint>

namespace win32 {

using BOOL = int;
using DWORD = unsigned long;  // 32-bit under LLP64
using UINT = unsigned int;
using HANDLE = void*;
using HMODULE = void*;
using WCHAR = wchar_t;

// A timeout passed in, whereas kWaitFailed below is a result coming back; they merely share a
// value.
inline constexpr DWORD kInfinite = 0xFFFFFFFF;
inline constexpr DWORD kWaitFailed = 0xFFFFFFFF;
// Tells CreateProcessW that the environment block is UTF-16; without it the block is read as ANSI
// text.
inline constexpr DWORD kCreateUnicodeEnvironment = 0x00000400;
// The first thread stays stopped until ResumeThread, which leaves time to put the process into a
// job before it runs any code.
inline constexpr DWORD kCreateSuspended = 0x00000004;
// Selects JobObjectExtendedLimitInformation as the structure given to SetInformationJobObject; the
// two must go together.
inline constexpr int kJobObjectExtendedLimitInformation = 9;
// Goes into limit_flags. When the last handle to the job closes, even because its owner died, the
// processes in the job are ended.
inline constexpr DWORD kJobObjectLimitKillOnJobClose = 0x00002000;
// Without this flag in StartupInfoW::flags the three std_ handles are ignored.
inline constexpr DWORD kStartfUseStdHandles = 0x00000100;
inline constexpr DWORD kGenericRead = 0x80000000;
inline constexpr DWORD kGenericWrite = 0x40000000;
inline constexpr DWORD kFileShareRead = 0x1;
inline constexpr DWORD kFileShareWrite = 0x2;
inline constexpr DWORD kFileShareDelete = 0x4;
// Creation fails with kErrorFileExists if the name is taken, which makes it an exclusive claim on
// that name.
inline constexpr DWORD kCreateNew = 1;
inline constexpr DWORD kOpenExisting = 3;
inline constexpr DWORD kFileAttributeNormal = 0x80;
inline constexpr DWORD kFileAttributeDirectory = 0x10;
inline constexpr DWORD kMoveFileReplaceExisting = 0x1;
inline constexpr DWORD kMoveFileWriteThrough = 0x8;
// Serves as the mask and as the value in SetHandleInformation: mask 1 with flags 0 clears
// inheritance, mask 1 with flags 1 sets it.
inline constexpr DWORD kHandleFlagInherit = 0x1;
inline constexpr DWORD kFormatMessageFromSystem = 0x1000;
inline constexpr DWORD kFormatMessageIgnoreInserts = 0x200;
inline constexpr DWORD kErrorInsufficientBuffer = 122;
inline constexpr DWORD kErrorFileExists = 80;
inline constexpr DWORD kErrorAlreadyExists = 183;
inline constexpr DWORD kCtrlCEvent = 0;
inline constexpr UINT kCpUtf8 = 65001;
// CreateFileW reports failure with this value, not with null. It is const rather than constexpr
// because reinterpret_cast is not allowed in a constant expression.
inline const HANDLE kInvalidHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// length must hold the size of this structure; a null descriptor asks for default security, and a
// nonzero inherit_handle lets child processes inherit the new handle.
struct SecurityAttributes {
    DWORD length;
    void* descriptor;
    BOOL inherit_handle;
};

struct StartupInfoW {
    // Must be set to the size of the structure before the call.
    DWORD cb;
    WCHAR* reserved;
    WCHAR* desktop;
    WCHAR* title;
    DWORD x, y, x_size, y_size, x_count_chars, y_count_chars, fill_attribute, flags;
    unsigned short show_window;
    unsigned short reserved2_size;
    unsigned char* reserved2;
    HANDLE std_input;
    HANDLE std_output;
    HANDLE std_error;
};
// Holds for 64-bit builds only: 4 bytes and 4 of padding, three pointers to 32, eight DWORDs to
// 64, two shorts and padding to 72, then four pointers to 104.
static_assert(sizeof(StartupInfoW) == 104);

// Filled in by CreateProcessW on success; the caller then owns both handles and must close each.
struct ProcessInformation {
    HANDLE process;
    HANDLE thread;
    DWORD process_id;
    DWORD thread_id;
};

struct JobObjectBasicLimitInformation {
    long long per_process_user_time_limit;
    long long per_job_user_time_limit;
    // Chooses which of the limits are in force; fields whose flag is not set are ignored.
    DWORD limit_flags;
    std::size_t minimum_working_set_size;
    std::size_t maximum_working_set_size;
    DWORD active_process_limit;
    std::uintptr_t affinity;
    DWORD priority_class;
    DWORD scheduling_class;
};
struct IoCounters {
    unsigned long long read_operations, write_operations, other_operations;
    unsigned long long read_bytes, write_bytes, other_bytes;
};
struct JobObjectExtendedLimitInformation {
    JobObjectBasicLimitInformation basic;
    IoCounters io;
    std::size_t process_memory_limit;
    std::size_t job_memory_limit;
    std::size_t peak_process_memory_used;
    std::size_t peak_job_memory_used;
};
// 64 bytes of basic limits, 48 of counters and four 8-byte sizes make 144.
static_assert(sizeof(JobObjectBasicLimitInformation) == 64 && sizeof(JobObjectExtendedLimitInformation) == 144);

struct FileAttributeData {
    DWORD attributes;
    // Each pair is a FILETIME, low half first, counting 100-nanosecond steps.
    DWORD creation[2], last_access[2], last_write[2];
    // The file size is size_high * 2^32 + size_low.
    DWORD size_high;
    DWORD size_low;
};

}  // namespace win32

extern "C" {
__declspec(dllimport) win32::DWORD __stdcall GetLastError();
// A path that does not fit is cut short and the return value equals size; otherwise it is the
// length without the terminator.
__declspec(dllimport) win32::DWORD __stdcall GetModuleFileNameW(win32::HMODULE module, win32::WCHAR* name,
                                                                win32::DWORD size);
__declspec(dllimport) win32::BOOL __stdcall CloseHandle(win32::HANDLE handle);
__declspec(dllimport) win32::BOOL __stdcall CreateProcessW(
    const win32::WCHAR* application, win32::WCHAR* command_line, win32::SecurityAttributes* process_attributes,
    win32::SecurityAttributes* thread_attributes, win32::BOOL inherit_handles, win32::DWORD creation_flags,
    void* environment, const win32::WCHAR* current_directory, win32::StartupInfoW* startup_info,
    win32::ProcessInformation* process_information);
__declspec(dllimport) win32::HANDLE __stdcall CreateJobObjectW(win32::SecurityAttributes* security,
                                                              const win32::WCHAR* name);
__declspec(dllimport) win32::BOOL __stdcall SetInformationJobObject(win32::HANDLE job, int info_class, void* info,
                                                                    win32::DWORD size);
__declspec(dllimport) win32::BOOL __stdcall AssignProcessToJobObject(win32::HANDLE job, win32::HANDLE process);
__declspec(dllimport) win32::DWORD __stdcall ResumeThread(win32::HANDLE thread);
__declspec(dllimport) win32::BOOL __stdcall TerminateProcess(win32::HANDLE process, win32::UINT code);
__declspec(dllimport) win32::DWORD __stdcall WaitForSingleObject(win32::HANDLE handle, win32::DWORD ms);
// Gives 259 while the process is still running, so wait for it first.
__declspec(dllimport) win32::BOOL __stdcall GetExitCodeProcess(win32::HANDLE process, win32::DWORD* code);
// Returns strings that each end in a null, with one more null after the last; release the block
// with FreeEnvironmentStringsW.
__declspec(dllimport) win32::WCHAR* __stdcall GetEnvironmentStringsW();
__declspec(dllimport) win32::BOOL __stdcall FreeEnvironmentStringsW(win32::WCHAR* block);
// Returns the length without the terminator on success, but the needed size including it when the
// buffer is too small.
__declspec(dllimport) win32::DWORD __stdcall GetEnvironmentVariableW(const win32::WCHAR* name, win32::WCHAR* buffer,
                                                                     win32::DWORD size);
__declspec(dllimport) win32::WCHAR* __stdcall GetCommandLineW();
__declspec(dllimport) win32::WCHAR** __stdcall CommandLineToArgvW(const win32::WCHAR* command_line, int* argc);
__declspec(dllimport) void* __stdcall LocalFree(void* memory);
__declspec(dllimport) win32::HANDLE __stdcall CreateFileW(const win32::WCHAR* name, win32::DWORD access,
                                                          win32::DWORD share, win32::SecurityAttributes* security,
                                                          win32::DWORD disposition, win32::DWORD flags,
                                                          win32::HANDLE template_file);
__declspec(dllimport) win32::BOOL __stdcall ReadFile(win32::HANDLE file, void* buffer, win32::DWORD size,
                                                     win32::DWORD* read, void* overlapped);
__declspec(dllimport) win32::BOOL __stdcall WriteFile(win32::HANDLE file, const void* buffer, win32::DWORD size,
                                                      win32::DWORD* written, void* overlapped);
__declspec(dllimport) win32::BOOL __stdcall FlushFileBuffers(win32::HANDLE file);
__declspec(dllimport) win32::BOOL __stdcall DeleteFileW(const win32::WCHAR* name);
__declspec(dllimport) win32::BOOL __stdcall MoveFileExW(const win32::WCHAR* from, const win32::WCHAR* to,
                                                        win32::DWORD flags);
__declspec(dllimport) win32::BOOL __stdcall GetFileAttributesExW(const win32::WCHAR* name, int level,
                                                                 win32::FileAttributeData* data);
__declspec(dllimport) win32::DWORD __stdcall FormatMessageW(win32::DWORD flags, const void* source,
                                                            win32::DWORD id, win32::DWORD language,
                                                            win32::WCHAR* buffer, win32::DWORD size, void* args);
__declspec(dllimport) win32::BOOL __stdcall SetHandleInformation(win32::HANDLE handle, win32::DWORD mask,
                                                                 win32::DWORD flags);
// The system calls the handler on a separate thread, so state it shares needs synchronisation.
__declspec(dllimport) win32::BOOL __stdcall SetConsoleCtrlHandler(win32::BOOL(__stdcall* handler)(win32::DWORD),
                                                                  win32::BOOL add);
}
