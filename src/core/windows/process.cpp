// Windows side of the start-up facilities. Text crosses this boundary as WTF-8, so paths,
// arguments and environment values reach the system exactly as they came from it.
#include "core/process.hpp"

#include <cstdio>
#include <cwchar>

#include "common/command_line.hpp"
#include "common/windows/error_text.hpp"
#include "common/windows/module_path.hpp"
#include "common/windows/win32_api.hpp"
#include "common/wtf8.hpp"

namespace process {
namespace {

std::wstring wide(std::string_view text) {
    auto u16 = util::utf16_from_wtf8(text);
    return std::wstring(u16.begin(), u16.end());
}

std::string narrow(const wchar_t* text, std::size_t size) {
    return util::wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), size));
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

std::string last_error_text() { return win32::error_text(GetLastError()); }

bool same_name(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](wchar_t c) { return c >= L'a' && c <= L'z' ? wchar_t(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

// A job that ends its processes when its last handle closes, as the parent's does when the
// parent ends in any way (taskkill, the task manager): the child holds the port and the tunnels,
// and must not outlive the process the service manager knows. Null when the system refuses; the
// child then runs untied, as before.
win32::HANDLE kill_on_close_job() {
    win32::HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    win32::JobObjectExtendedLimitInformation limits{};
    limits.basic.limit_flags = win32::kJobObjectLimitKillOnJobClose;
    if (!SetInformationJobObject(job, win32::kJobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The console's Ctrl-C reaches the child as well; the parent only waits for it to finish.
win32::BOOL __stdcall ignore_console_event(win32::DWORD) { return 1; }

}  // namespace

std::expected<std::string, std::string> executable_path() {
    auto path = win32::own_module_path();
    if (!path) return std::unexpected(win32::error_text(path.error()));
    return narrow(*path);
}

std::string parent_directory(const std::string& path) {
    auto pos = path.find_last_of("\\/");
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "";
    return path.substr(0, pos);
}

bool is_runnable(const std::string& path) {
    const std::wstring name = wide(path);
    win32::FileAttributeData info{};
    return GetFileAttributesExW(name.c_str(), 0, &info) && !(info.attributes & win32::kFileAttributeDirectory);
}

std::optional<std::string> read_file(const std::string& path) {
    const std::wstring name = wide(path);
    win32::FileAttributeData info{};
    if (!GetFileAttributesExW(name.c_str(), 0, &info) || (info.attributes & win32::kFileAttributeDirectory))
        return std::nullopt;
    win32::HANDLE file = CreateFileW(name.c_str(), win32::kGenericRead,
                                     win32::kFileShareRead | win32::kFileShareWrite | win32::kFileShareDelete,
                                     nullptr, win32::kOpenExisting, win32::kFileAttributeNormal, nullptr);
    if (file == win32::kInvalidHandle) return std::nullopt;
    std::string out;
    char chunk[65536];
    for (;;) {
        win32::DWORD n = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
            CloseHandle(file);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(chunk, n);
    }
    CloseHandle(file);
    return out;
}

std::vector<std::string> arguments(int, char**) {
    // The narrow argv holds the ANSI code page's idea of the arguments; the wide command
    // line holds what the caller really passed.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> out;
    if (!argv) return out;
    for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i], std::wcslen(argv[i])));
    LocalFree(argv);
    return out;
}

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wname = wide(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        const win32::DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<win32::DWORD>(buf.size()));
        if (n == 0) {
            // Set but empty, or absent: only the error code tells them apart.
            if (GetLastError() == 203) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(n);
    }
}

std::expected<int, std::string> spawn_and_wait(const std::string& path, const std::vector<std::string>& args,
                                               const std::vector<EnvVar>& extra_env) {
    std::wstring block;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            std::wstring_view kv(e);
            // Skip the leading '=' of the per-drive entries ("=C:=C:\dir") when finding the name.
            const auto eq = kv.find(L'=', 1);
            const std::wstring_view name = kv.substr(0, eq);
            bool replaced = false;
            for (const auto& v : extra_env)
                if (same_name(name, wide(v.name))) replaced = true;
            if (!replaced) block.append(kv).push_back(L'\0');
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& v : extra_env) block.append(wide(v.name + "=" + v.value)).push_back(L'\0');
    block.push_back(L'\0');

    std::wstring command_line = wide(util::windows_command_line(path, args));
    const std::wstring application = wide(path);
    win32::StartupInfoW startup{};
    startup.cb = sizeof startup;
    win32::ProcessInformation child{};
    // The job's handle is not inherited, so only this process holds it open.
    win32::HANDLE job = kill_on_close_job();
    if (!job) std::fprintf(stderr, "Warning: the daemon may outlive this process: %s\n", last_error_text().c_str());
    // Suspended until it is in the job, so it can start nothing outside it.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, 0,
                        win32::kCreateUnicodeEnvironment | win32::kCreateSuspended, block.data(), nullptr, &startup,
                        &child)) {
        auto error = last_error_text();
        if (job) CloseHandle(job);
        return std::unexpected(error);
    }
    if (job && !AssignProcessToJobObject(job, child.process)) {
        std::fprintf(stderr, "Warning: the daemon may outlive this process: %s\n", last_error_text().c_str());
        CloseHandle(job);
        job = nullptr;
    }
    if (ResumeThread(child.thread) == static_cast<win32::DWORD>(-1)) {
        auto error = last_error_text();
        TerminateProcess(child.process, 1);
        CloseHandle(child.thread);
        CloseHandle(child.process);
        if (job) CloseHandle(job);
        return std::unexpected(error);
    }
    CloseHandle(child.thread);

    SetConsoleCtrlHandler(ignore_console_event, 1);
    std::expected<int, std::string> result;
    win32::DWORD code = 0;
    if (WaitForSingleObject(child.process, win32::kInfinite) == win32::kWaitFailed ||
        !GetExitCodeProcess(child.process, &code))
        result = std::unexpected(last_error_text());
    else
        result = static_cast<int>(code);
    SetConsoleCtrlHandler(ignore_console_event, 0);
    CloseHandle(child.process);
    if (job) CloseHandle(job);  // the child has ended: nothing left to end
    return result;
}

}  // namespace process
