// Test helper for the Wine service test; never shipped. Text goes out as hex of UTF-16 code
// units (or of UTF-8 bytes where noted) so nothing depends on the console's code page.
//
//   svcquery config <service>        registration, description, and the binary path split
//   svcquery status <service>        the status record with the process id
//   svcquery control <service> <n>   sends control n, prints the system's answer
//   svcquery alive <pid>             whether that process still runs
//   svcquery argv <hex utf-16 line>  CommandLineToArgvW of the line
//   svcquery quote <hex utf-8>...    a line of "x" and each argument quoted by
//                                    util::quote_windows_argument, then split back
//   svcquery hold <file>             stays until the file is gone: while a process of the
//                                    prefix lives, Wine keeps its service manager running
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/wtf8.hpp"
#include "svc/windows/service_api.hpp"

namespace win32 {
// Filled in by the system, so field order and widths must match the Windows layout exactly. The
// string pointers refer to text the call writes into the same caller buffer, so they live only as
// long as that buffer.
struct QueryServiceConfigW {
    DWORD service_type;
    DWORD start_type;
    DWORD error_control;
    WCHAR* binary_path;
    WCHAR* load_order_group;
    DWORD tag;
    WCHAR* dependencies;
    WCHAR* start_name;
    WCHAR* display_name;
};
// Holds for 8-byte pointers only: three DWORDs and padding take 16 bytes, two pointers 16, the tag
// and padding 8, three pointers 24. A 32-bit build stops here.
static_assert(sizeof(QueryServiceConfigW) == 64);
}  // namespace win32

extern "C" {
__declspec(dllimport) win32::BOOL __stdcall QueryServiceConfigW(win32::ScHandle service,
                                                                win32::QueryServiceConfigW* config,
                                                                win32::DWORD size, win32::DWORD* needed);
__declspec(dllimport) win32::BOOL __stdcall QueryServiceConfig2W(win32::ScHandle service, win32::DWORD level,
                                                                 unsigned char* buffer, win32::DWORD size,
                                                                 win32::DWORD* needed);
__declspec(dllimport) win32::DWORD __stdcall GetFileAttributesW(const win32::WCHAR* name);
__declspec(dllimport) win32::HANDLE __stdcall OpenProcess(win32::DWORD access, win32::BOOL inherit,
                                                          win32::DWORD pid);
}

namespace {

constexpr win32::DWORD kServiceAllAccess = 0xF01FF;
constexpr win32::DWORD kProcessQueryLimitedInformation = 0x1000;
constexpr win32::DWORD kStillActive = 259;

// Each unit prints low byte first, so L"A" (0x0041) gives "4100". An empty string gives "-", which
// keeps the field from being blank and distinct from the "(null)" of a null pointer.
std::string hex16(const wchar_t* s, std::size_t n) {
    std::string out;
    char buf[8];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x%02x", unsigned(s[i]) & 0xFF, (unsigned(s[i]) >> 8) & 0xFF);
        out += buf;
    }
    return out.empty() ? "-" : out;
}

std::string hex16(const wchar_t* s) { return s ? hex16(s, std::wcslen(s)) : "(null)"; }

// Takes two digits at a time and drops an unpaired last one: "414" yields the single byte 0x41.
// Testing text[i] first keeps the loop from reading past the terminator.
std::string unhex(const char* text) {
    std::string out;
    for (std::size_t i = 0; text[i] && text[i + 1]; i += 2) {
        const char pair[3] = {text[i], text[i + 1], 0};
        out.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
    }
    return out;
}

// Call it straight after the failing API, since another call may overwrite the last error. The
// message goes to stdout with the other results, and the 1 becomes the exit code.
int fail(const char* what) {
    std::printf("error %lu %s\n", GetLastError(), what);
    return 1;
}

// An empty line does not give an empty list: CommandLineToArgvW then returns the path of the
// running executable.
void print_argv(const std::wstring& line) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    if (!argv) {
        fail("CommandLineToArgvW");
        return;
    }
    for (int i = 0; i < argc; ++i) std::printf("argv %s\n", hex16(argv[i]).c_str());
    // The pointer array and its strings are one allocation, so a single free releases all of it,
    // and only after the loop has printed them.
    LocalFree(argv);
}

// Null means that either the manager or the service could not be opened. On success the caller
// owns the handle.
win32::ScHandle open(const char* name, win32::DWORD access) {
    win32::ScHandle manager = OpenSCManagerW(nullptr, nullptr, 0x1);
    if (!manager) return nullptr;
    // Widens char by char without decoding, so this suits ASCII service names.
    std::wstring wname(name, name + std::strlen(name));
    win32::ScHandle service = OpenServiceW(manager, wname.c_str(), access);
    // The service handle stays valid after the manager's is closed.
    CloseServiceHandle(manager);
    return service;
}

int config(const char* name) {
    win32::ScHandle service = open(name, kServiceAllAccess);
    if (!service) return fail("OpenServiceW");
    // Must hold the struct and all its strings; a configuration that does not fit makes the call
    // fail instead of being cut short.
    std::vector<unsigned char> buf(8192);
    win32::DWORD needed = 0;
    auto* qc = reinterpret_cast<win32::QueryServiceConfigW*>(buf.data());
    if (!QueryServiceConfigW(service, qc, static_cast<win32::DWORD>(buf.size()), &needed))
        return fail("QueryServiceConfigW");
    std::printf("type %lu\nstart %lu\nerror %lu\ntag %lu\n", qc->service_type, qc->start_type, qc->error_control,
                qc->tag);
    std::printf("binary %s\ngroup %s\naccount %s\ndisplay %s\n", hex16(qc->binary_path).c_str(),
                hex16(qc->load_order_group).c_str(), hex16(qc->start_name).c_str(), hex16(qc->display_name).c_str());
    // Counts the terminator of each entry but not the final empty one: "A\0B\0\0" stops at 4. An
    // empty list stops at 0 and prints "-".
    std::size_t deps = 0;  // a list ended by an empty entry
    if (qc->dependencies)
        while (qc->dependencies[deps] || (deps > 0 && qc->dependencies[deps - 1])) ++deps;
    std::printf("dependencies %s\n", qc->dependencies ? hex16(qc->dependencies, deps).c_str() : "(null)");
    // A second buffer, because qc still points into the first and its binary path is read again
    // below.
    std::vector<unsigned char> desc(8192);
    if (!QueryServiceConfig2W(service, win32::kServiceConfigDescription, desc.data(),
                              static_cast<win32::DWORD>(desc.size()), &needed))
        return fail("QueryServiceConfig2W");
    std::printf("description %s\n", hex16(reinterpret_cast<win32::ServiceDescriptionW*>(desc.data())->description).c_str());
    if (qc->binary_path) print_argv(qc->binary_path);
    CloseServiceHandle(service);
    return 0;
}

int status(const char* name) {
    win32::ScHandle service = open(name, kServiceAllAccess);
    if (!service) return fail("OpenServiceW");
    win32::ServiceStatusProcess st{};
    win32::DWORD needed = 0;
    if (!QueryServiceStatusEx(service, win32::kScStatusProcessInfo, reinterpret_cast<unsigned char*>(&st), sizeof st,
                              &needed))
        return fail("QueryServiceStatusEx");
    // The pid is 0 when the service has no running process.
    std::printf("type %lu\nstate %lu\naccepted %lu\nexit %lu\nspecific %lu\ncheckpoint %lu\nwaithint %lu\npid %lu\n",
                st.status.service_type, st.status.current_state, st.status.controls_accepted,
                st.status.win32_exit_code, st.status.service_specific_exit_code, st.status.check_point,
                st.status.wait_hint, st.process_id);
    CloseServiceHandle(service);
    return 0;
}

int control(const char* name, const char* code) {
    win32::ScHandle service = open(name, kServiceAllAccess);
    if (!service) return fail("OpenServiceW");
    win32::ServiceStatus st{};
    // Base 0 accepts decimal and hex, so "128" and "0x80" send the same control.
    if (!ControlService(service, std::strtoul(code, nullptr, 0), &st)) return fail("ControlService");
    std::printf("ok state %lu\n", st.current_state);
    CloseServiceHandle(service);
    return 0;
}

int alive(const char* pid) {
    // A pid that no longer exists fails here and prints an error line; "alive 0" appears for a
    // process that has ended but can still be opened.
    win32::HANDLE process = OpenProcess(kProcessQueryLimitedInformation, 0, std::strtoul(pid, nullptr, 0));
    if (!process) return fail("OpenProcess");
    win32::DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return fail("GetExitCodeProcess");
    std::printf("alive %d\n", code == kStillActive ? 1 : 0);
    CloseHandle(process);
    return 0;
}

// Polls every 200 ms. The file has to exist before the start, or the first check fails and this
// returns at once.
int hold(const char* file) {
    const std::wstring name(file, file + std::strlen(file));
    while (GetFileAttributesW(name.c_str()) != 0xFFFFFFFF) Sleep(200);
    return 0;
}

}  // namespace

// A known command with too few arguments falls through to the usage text and exit code 2, while a
// failed system call in a command gives 1.
int main(int argc, char** argv) {
    if (argc >= 3 && !std::strcmp(argv[1], "config")) return config(argv[2]);
    if (argc >= 3 && !std::strcmp(argv[1], "status")) return status(argv[2]);
    if (argc >= 4 && !std::strcmp(argv[1], "control")) return control(argv[2], argv[3]);
    if (argc >= 3 && !std::strcmp(argv[1], "alive")) return alive(argv[2]);
    if (argc >= 3 && !std::strcmp(argv[1], "hold")) return hold(argv[2]);
    if (argc >= 3 && !std::strcmp(argv[1], "argv")) {
        const std::string raw = unhex(argv[2]);
        std::wstring line;
        // Reverses hex16: bytes 41 00 join as 0x0041. The unsigned casts stop a byte of 0x80 or
        // more from sign-extending over the other half.
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
            line.push_back(static_cast<wchar_t>((unsigned char)raw[i] | ((unsigned char)raw[i + 1] << 8)));
        print_argv(line);
        return 0;
    }
    if (argc >= 2 && !std::strcmp(argv[1], "quote")) {
        // The "x" fills the program name's place, which CommandLineToArgvW parses by different
        // rules, so the quoted arguments all get the ordinary ones. With no arguments the line is
        // just "x".
        std::string line = "x";
        for (int i = 2; i < argc; ++i) {
            line += ' ';
            line += util::quote_windows_argument(unhex(argv[i]));
        }
        const std::u16string u16 = util::utf16_from_wtf8(line);
        // The cast relies on wchar_t being 16 bits wide, as on Windows.
        std::printf("line %s\n", hex16(reinterpret_cast<const wchar_t*>(u16.data()), u16.size()).c_str());
        print_argv(std::wstring(u16.begin(), u16.end()));
        return 0;
    }
    std::fprintf(stderr, "usage: svcquery config|status|control|alive|argv|quote|hold ...\n");
    return 2;
}
