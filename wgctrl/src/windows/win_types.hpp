#pragma once
// The few Windows ABI types and codes the backend speaks, declared for any host
// so the logic around them builds and is tested everywhere.
#include <cstddef>
#include <cstdint>

// The system libraries use the stdcall convention (ignored on x86-64).
#if defined(_WIN32)
#define HALVANE_WINAPI __stdcall
#else
#define HALVANE_WINAPI
#endif

namespace wgctrl::windows_ {

using Bool32 = std::int32_t;      // BOOL: nonzero is true
using Dword = std::uint32_t;      // DWORD
using SysError = std::uint32_t;   // a Win32 error code

constexpr SysError kErrorFileNotFound = 2;
constexpr SysError kErrorPathNotFound = 3;
constexpr SysError kErrorProcNotFound = 127;
constexpr SysError kErrorMoreData = 234;
constexpr SysError kErrorObjectAlreadyExists = 5010;

constexpr std::uint16_t kAfInet = 2;
constexpr std::uint16_t kAfInet6 = 23;

// SOCKADDR_IN / SOCKADDR_IN6 / SOCKADDR_INET. Port and addresses in network order.
struct SockaddrIn {
    std::uint16_t family;
    std::uint16_t port;
    std::uint8_t addr[4];
    std::uint8_t zero[8];
};
struct SockaddrIn6 {
    std::uint16_t family;
    std::uint16_t port;
    std::uint32_t flowinfo;
    std::uint8_t addr[16];
    std::uint32_t scope_id;
};
union SockaddrInet {
    SockaddrIn ipv4;
    SockaddrIn6 ipv6;
    std::uint16_t family;
};
static_assert(sizeof(SockaddrIn) == 16);
static_assert(sizeof(SockaddrIn6) == 28 && offsetof(SockaddrIn6, addr) == 8 && offsetof(SockaddrIn6, scope_id) == 24);
static_assert(sizeof(SockaddrInet) == 28 && alignof(SockaddrInet) == 4);

}  // namespace wgctrl::windows_
