// Windows side of the tool: random salt, command line, file replacement, own path, child processes.
#ifdef _WIN32

#include "cfgtool/cfgtool.hpp"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <random>

#include "common/command_line.hpp"
#include "common/windows/module_path.hpp"
#include "common/windows/win32_api.hpp"
#include "common/wtf8.hpp"

// bcrypt.dll; NTSTATUS is a long, 0 for success.
extern "C" __declspec(dllimport) long __stdcall BCryptGenRandom(void* algorithm, unsigned char* buffer,
                                                                win32::DWORD size, win32::DWORD flags);

namespace cfgtool {
namespace {

// With this flag no algorithm handle is needed, so system_random passes null as the first
// argument.
constexpr win32::DWORD kBcryptUseSystemPreferredRng = 0x2;

// BCrypt answers with NTSTATUS codes, which are not Win32 error codes.
class NtStatusCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "ntstatus"; }
    std::string message(int status) const override {
        char text[32];
        // The cast to unsigned prints failure codes, which are negative as int, as eight plain hex
        // digits such as 0xC000000D. The result takes 20 bytes with its terminator, well inside
        // the buffer.
        std::snprintf(text, sizeof text, "NTSTATUS 0x%08X", static_cast<unsigned>(status));
        return text;
    }
};
// An error_code points at its category and categories compare by address, so this one object has
// to outlive the codes built on it.
const NtStatusCategory kNtStatus;

// Reads the calling thread's last error, so it must run before another system call can replace the
// value.
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// wchar_t and char16_t are both 16 bits wide on Windows, so the cast leaves the units unchanged,
// and unpaired surrogates survive as WTF-8.
std::string utf8(const std::wstring& text) {
    return util::wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::wstring wide(std::string_view text) {
    auto u16 = util::utf16_from_wtf8(text);
    return std::wstring(u16.begin(), u16.end());
}

}  // namespace

// The system call takes a 32-bit length, so the buffer is filled in chunks: 3 GiB becomes three
// calls of 1 GiB. An empty span succeeds without a call. After an error the buffer may be partly
// filled and must not be used.
std::expected<void, std::error_code> system_random(std::span<unsigned char> out) {
    while (!out.empty()) {
        const auto chunk = static_cast<win32::DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
        if (const long status = BCryptGenRandom(nullptr, out.data(), chunk, kBcryptUseSystemPreferredRng); status != 0)
            return std::unexpected(std::error_code(static_cast<int>(status), kNtStatus));
        out = out.subspan(chunk);
    }
    return {};
}

std::vector<std::string> arguments(int argc, char** argv) {
    // The narrow argv holds the ANSI code page's idea of the arguments; the wide command
    // line holds what the caller really passed.
    int count = 0;
    wchar_t** wide_argv = CommandLineToArgvW(GetCommandLineW(), &count);
    // Without the wide split, the narrow arguments are still better than none.
    if (!wide_argv) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(utf8(wide_argv[i]));
    // The pointer array and the strings it points to are one allocation, so a single free releases
    // both, and only after they have been copied.
    LocalFree(wide_argv);
    return out;
}

// Goes through UTF-16 because a path built from a narrow string would be read in the native narrow
// encoding instead.
std::filesystem::path path_from_text(const std::string& text) { return wide(text); }

// Writes a temporary file in full, flushes it, closes it and then moves it over the target, so a
// failure before the move leaves the old file untouched. Errors up to the creation of the
// temporary file carry WriteStage::Create, later ones WriteStage::Write.
std::expected<void, WriteError> write_config_atomically(const std::filesystem::path& path,
                                                        std::string_view text) {
    if (path.empty() || !path.has_filename())
        return std::unexpected(WriteError{WriteStage::Create, std::make_error_code(std::errc::is_a_directory)});

    // A fresh name beside the target, created exclusively, so the final move stays on one volume.
    std::random_device rd;
    std::wstring tmp;
    win32::HANDLE file = win32::kInvalidHandle;
    for (int attempt = 0; attempt < 16 && file == win32::kInvalidHandle; ++attempt) {
        tmp = path.wstring() + L".tmp-" + std::to_wstring(rd());
        file = CreateFileW(tmp.c_str(), win32::kGenericWrite, 0, nullptr, win32::kCreateNew,
                           win32::kFileAttributeNormal, nullptr);
        // Only a name collision is worth another try; an error such as a missing directory would
        // repeat with each new name.
        if (file == win32::kInvalidHandle && GetLastError() != win32::kErrorFileExists)
            return std::unexpected(WriteError{WriteStage::Create, last_error()});
    }
    // Reached with an invalid handle only when all 16 names were taken.
    if (file == win32::kInvalidHandle) return std::unexpected(WriteError{WriteStage::Create, last_error()});

    const auto fail = [&](bool opened) {
        // The error is saved first because CloseHandle and DeleteFileW may overwrite it.
        const auto ec = last_error();
        if (opened) CloseHandle(file);
        DeleteFileW(tmp.c_str());
        return std::unexpected(WriteError{WriteStage::Write, ec});
    };
    while (!text.empty()) {
        win32::DWORD written = 0;
        // Chunks of at most 1 MiB fit the 32-bit length, and the loop advances by what was really
        // written.
        const auto chunk = static_cast<win32::DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!WriteFile(file, text.data(), chunk, &written, nullptr)) return fail(true);
        text.remove_prefix(written);
    }
    // The data must reach the disk before the move, or a crash could leave the final name on
    // incomplete content.
    if (!FlushFileBuffers(file)) return fail(true);
    // The file is opened without sharing, so it has to be closed before it can be moved. A failed
    // close passes false so that the handle is not closed twice.
    if (!CloseHandle(file)) return fail(false);
    if (!MoveFileExW(tmp.c_str(), path.wstring().c_str(),
                     win32::kMoveFileReplaceExisting | win32::kMoveFileWriteThrough))
        return fail(false);
    return {};
}

std::expected<std::filesystem::path, std::error_code> own_executable_path() {
    auto path = win32::own_module_path();
    if (!path) return std::unexpected(std::error_code(static_cast<int>(path.error()), std::system_category()));
    return std::filesystem::path(*path);
}

// Starts the program and blocks without a time limit until it ends. The value is the exit code
// itself, not a packed wait status as on POSIX, and a code above 0x7FFFFFFF comes out negative:
// 0xC0000005 gives -1073741819.
std::expected<int, std::error_code> run_and_wait(const std::filesystem::path& program,
                                                 std::span<const std::string> args) {
    // The children's chatter is not ours to show: their standard handles go to NUL.
    win32::SecurityAttributes inherit{sizeof(win32::SecurityAttributes), nullptr, 1};
    win32::HANDLE null_in = CreateFileW(L"NUL", win32::kGenericRead, win32::kFileShareRead | win32::kFileShareWrite,
                                        &inherit, win32::kOpenExisting, 0, nullptr);
    win32::HANDLE null_out = CreateFileW(L"NUL", win32::kGenericWrite, win32::kFileShareRead | win32::kFileShareWrite,
                                         &inherit, win32::kOpenExisting, 0, nullptr);
    if (null_in == win32::kInvalidHandle || null_out == win32::kInvalidHandle) {
        const auto ec = last_error();
        if (null_in != win32::kInvalidHandle) CloseHandle(null_in);
        if (null_out != win32::kInvalidHandle) CloseHandle(null_out);
        return std::unexpected(ec);
    }
    win32::StartupInfoW startup{};
    startup.cb = sizeof startup;
    startup.flags = win32::kStartfUseStdHandles;
    startup.std_input = null_in;
    startup.std_output = null_out;
    startup.std_error = null_out;

    const std::wstring application = program.wstring();
    // CreateProcessW may write to the command line, so it needs a mutable string. The application
    // is also passed on its own, which spares the system from guessing where the program name
    // ends.
    std::wstring command_line =
        wide(util::windows_command_line(utf8(application), std::vector<std::string>(args.begin(), args.end())));
    win32::ProcessInformation child{};
    const bool started = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, 1, 0, nullptr,
                                        nullptr, &startup, &child);
    // Taken before the two CloseHandle calls, which could replace it; it means something only when
    // started is false.
    const auto start_error = last_error();
    CloseHandle(null_in);
    CloseHandle(null_out);
    if (!started) return std::unexpected(start_error);
    // The thread handle is separate from the process handle, and only the latter is needed for
    // waiting.
    CloseHandle(child.thread);

    win32::DWORD code = 0;
    std::expected<int, std::error_code> result;
    if (WaitForSingleObject(child.process, win32::kInfinite) == win32::kWaitFailed ||
        !GetExitCodeProcess(child.process, &code))
        result = std::unexpected(last_error());
    else
        result = static_cast<int>(code);
    CloseHandle(child.process);
    return result;
}

}  // namespace cfgtool

#endif  // _WIN32
