// The Windows DnsMonitor against fake windns.dll and fake registry functions.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>

#include "wgctrl_nt_support.hpp"
#include "windows/dns_monitor.hpp"
#include "windows/utf16.hpp"
#include "windows/winlog.hpp"

namespace {

using namespace wgctrl::windows_;
namespace wgc = wgctrl::platform_specific::common;
using wgc::DnsError;
using wgc::DnsErrorKind;

// The fakes only compare these handles and don't dereference them. The values just have to be
// distinct and non-null.
const auto kParams = reinterpret_cast<RegKey>(std::uintptr_t{0x100});
const auto kRule = reinterpret_cast<RegKey>(std::uintptr_t{0x200});
const auto kTx = reinterpret_cast<KtmHandle>(std::uintptr_t{0x300});

const std::string kParamsPath = "SYSTEM\\CurrentControlSet\\Services\\DnsCache\\Parameters";
// This path is relative to the parameters key, so it is opened and deleted through that key's
// handle and not from HKLM.
const std::string kRulePath = "DnsPolicyConfig\\{d57d2750-f971-408e-8e55-cfddb37e60ae}";

// The fakes record each call as one readable line and answer from `results`:
// the first rule whose text starts the line is used up, else success.
struct Fake {
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::int32_t>> results;
    // Only the transaction fakes set this, because those calls report failure through
    // GetLastError. The registry fakes return their error code directly.
    Dword last_error = 0;
    // The three WinDns functions return a plain bool, so they are steered by these switches and
    // take nothing from `results`.
    bool init_ok = true, set_ok = true, deinit_ok = true;
    void* init_context = nullptr;
    WinDnsLogCallback callback = nullptr;
    std::uint64_t luid = 0;
    std::vector<std::string> ipv4, ipv6;

    // The call is recorded before a result is looked up, so failed calls appear in `calls` too.
    // Each rule works once: with {"delete_value", 5} and {"delete_value", 6}, the first such call
    // returns 5, the second 6 and a third 0.
    std::int32_t answer(const std::string& line) {
        calls.push_back(line);
        for (auto it = results.begin(); it != results.end(); ++it) {
            // rfind with position 0 can only match at the start of the line, which makes it a
            // prefix test. A rule may therefore be as broad as "open_tx" or as narrow as
            // "open_tx(params".
            if (line.rfind(it->first, 0) == 0) {
                // The code is copied out first, because erase() invalidates the iterator.
                const auto code = it->second;
                results.erase(it);
                return code;
            }
        }
        return 0;
    }
};
// The fakes are plain function pointers with no context argument, so they reach the current test's
// state through this pointer. WinDnsTest sets it before each test body and clears it afterwards.
Fake* f = nullptr;

// An unexpected handle turns into "?" in the recorded line, so the test fails on a readable
// difference.
std::string key_name(RegKey k) {
    if (k == hkey_local_machine()) return "HKLM";
    if (k == kParams) return "params";
    if (k == kRule) return "rule";
    return "?";
}
std::string text(const char16_t* s) { return utf16_to_utf8(s); }

std::string hex(const std::uint8_t* data, Dword size) {
    std::string out;
    char buf[4];
    for (Dword i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
    }
    return out;
}

// Only a well-formed request gets a key: full access, non-volatile, no class,
// default security, no extended parameter.
bool proper(Dword reserved, char16_t* cls, Dword options, Dword sam, const void* security) {
    return reserved == 0 && !cls && options == 0 && sam == 0xF003F && !security;
}

// Every path other than the parameters key gets the rule handle. A wrong path still shows up,
// because the open line records it in full.
RegKey key_for(const std::string& path) { return path == kParamsPath ? kParams : kRule; }

RegStatus HALVANE_WINAPI create_key_ex(RegKey parent, const char16_t* sub, Dword reserved, char16_t* cls, Dword options,
                                      Dword sam, const void* security, RegKey* out, Dword*) {
    const std::string path = text(sub);
    // The marker goes at the end of the line, so prefix rules in `results` still match while the
    // exact comparison of calls fails.
    const auto rc = f->answer("open(" + key_name(parent) + "," + path + ")" +
                              (proper(reserved, cls, options, sam, security) ? "" : " BAD ARGUMENTS"));
    // The handle is written only on success, so a failed open gives the caller nothing to close.
    if (rc == 0) *out = key_for(path);
    return rc;
}
RegStatus HALVANE_WINAPI create_key_tx(RegKey parent, const char16_t* sub, Dword reserved, char16_t* cls,
                                      Dword options, Dword sam, const void* security, RegKey* out, Dword*,
                                      KtmHandle tx, void* extended) {
    const std::string path = text(sub);
    // The key must be opened inside the fake transaction. A missing or different transaction
    // handle is marked as a bad argument.
    const bool ok = proper(reserved, cls, options, sam, security) && tx == kTx && !extended;
    const auto rc = f->answer("open_tx(" + key_name(parent) + "," + path + ")" + (ok ? "" : " BAD ARGUMENTS"));
    if (rc == 0) *out = key_for(path);
    return rc;
}
RegStatus HALVANE_WINAPI set_value(RegKey key, const char16_t* name, Dword reserved, Dword type,
                                  const std::uint8_t* data, Dword size) {
    // The value type, the size in bytes and the raw data all go into the line, so a wrong length
    // or a missing terminator is visible.
    return f->answer("set(" + key_name(key) + "," + text(name) + "," + std::to_string(type) + "," +
                     std::to_string(size) + ":" + hex(data, size) + ")" + (reserved ? " BAD ARGUMENTS" : ""));
}
RegStatus HALVANE_WINAPI delete_value(RegKey key, const char16_t* name) {
    return f->answer("delete_value(" + key_name(key) + "," + text(name) + ")");
}
RegStatus HALVANE_WINAPI delete_tree(RegKey key, const char16_t* sub) {
    return f->answer("delete_tree(" + key_name(key) + "," + text(sub) + ")");
}
RegStatus HALVANE_WINAPI close_key(RegKey key) { return f->answer("close(" + key_name(key) + ")"); }
KtmHandle HALVANE_WINAPI create_tx(void* sa, void* uow, Dword opts, Dword level, Dword flags, Dword timeout,
                                   char16_t* desc) {
    const bool ok = !sa && !uow && !opts && !level && !flags && !timeout && !desc;
    // Any non-zero answer means failure here: the code moves to last_error and the caller gets the
    // invalid handle, as with the real CreateTransaction.
    if (const auto rc = f->answer(std::string("create_transaction") + (ok ? "" : " BAD ARGUMENTS"))) {
        f->last_error = static_cast<Dword>(rc);
        return invalid_handle();
    }
    return kTx;
}
// Shared by commit, rollback and close_handle, which return a Windows BOOL where 0 means failure.
// last_error changes only on failure, so a later successful call leaves the earlier code in place.
Bool32 transaction_call(const char* name, KtmHandle tx) {
    if (const auto rc = f->answer(std::string(name) + (tx == kTx ? "" : "(bad handle)"))) {
        f->last_error = static_cast<Dword>(rc);
        return 0;
    }
    return 1;
}
Bool32 HALVANE_WINAPI commit(KtmHandle tx) { return transaction_call("commit", tx); }
Bool32 HALVANE_WINAPI rollback(KtmHandle tx) { return transaction_call("rollback", tx); }
Bool32 HALVANE_WINAPI close_handle(KtmHandle tx) { return transaction_call("close_handle", tx); }
Dword HALVANE_WINAPI get_last_error() { return f->last_error; }

bool HALVANE_WINAPI windns_init(WinDnsLogCallback cb, void* context) {
    f->calls.push_back("WinDns_Initialize");
    f->callback = cb;
    f->init_context = context;
    return f->init_ok;
}
// The strings are copied while the call is running, so the monitor's UTF-16 buffers need not
// outlive WinDns_Set.
std::vector<std::string> texts(const char16_t** list, std::uint32_t n) {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(text(list[i]));
    return out;
}
bool HALVANE_WINAPI windns_set(const std::uint64_t* luid, const char16_t** v4, std::uint32_t n4, const char16_t** v6,
                               std::uint32_t n6) {
    f->calls.push_back("WinDns_Set");
    f->luid = *luid;
    // Both lists must be real pointers even when their count is 0, which the test without servers
    // relies on.
    EXPECT_NE(v4, nullptr);
    EXPECT_NE(v6, nullptr);
    f->ipv4 = texts(v4, n4);
    f->ipv6 = texts(v6, n6);
    return f->set_ok;
}
bool HALVANE_WINAPI windns_deinit() {
    f->calls.push_back("WinDns_Deinitialize");
    return f->deinit_ok;
}

std::string utf16_hex(std::u16string_view s) {
    std::string out;
    char buf[8];
    for (char16_t u : s) {
        // The low byte comes first, matching how UTF-16 strings are stored in the registry: '1'
        // (U+0031) becomes "3100".
        std::snprintf(buf, sizeof buf, "%02x%02x", u & 0xff, u >> 8);
        out += buf;
    }
    return out;
}
std::string sz(std::string_view s) {
    std::u16string u = utf8_to_utf16(s);
    u.push_back(0);
    return std::to_string(u.size() * 2) + ":" + utf16_hex(u);
}

// Removal works directly on the registry without a transaction. These lists are built from
// kParamsPath and kRulePath, so they must stay below them: globals in one source file are
// initialised in order of definition.
const std::vector<std::string> kRemoval = {
    "open(HKLM," + kParamsPath + ")",
    "delete_value(params,DnsSecureNameQueryFallback)",
    "delete_tree(params," + kRulePath + ")",
    "close(params)",
};

// The complete successful write: the fallback value goes on the parameters key, the other values
// on the rule key. Types 1, 4 and 7 are REG_SZ, REG_DWORD and REG_MULTI_SZ. Name is a list holding
// just ".", so it has two terminators and takes 6 bytes. Both keys are closed before the commit,
// and the transaction handle is closed last.
std::vector<std::string> policy_write(const std::string& servers) {
    return {
        "create_transaction",
        "open_tx(HKLM," + kParamsPath + ")",
        "set(params,DnsSecureNameQueryFallback,4,4:01000000)",
        "open_tx(params," + kRulePath + ")",
        "set(rule,ConfigOptions,4,4:08000000)",
        "set(rule,GenericDNSServers,1," + sz(servers) + ")",
        "set(rule,IPSECCARestriction,1,2:0000)",
        "set(rule,Name,7,6:2e0000000000)",
        "set(rule,Version,4,4:02000000)",
        "close(rule)",
        "close(params)",
        "commit",
        "close_handle",
    };
}

// Joins expected call lists. The left side is taken by value, so appending to it leaves shared
// lists such as kRemoval unchanged.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class WinDnsTest : public ::testing::Test {
protected:
    void SetUp() override { f = &fake; }
    // Runs after the test body has returned, so monitors local to the test have already been
    // destroyed while `f` was still valid. Their destructors call the fakes too.
    void TearDown() override { f = nullptr; }

    WinDnsMonitor::Deps deps(bool policy = true) {
        WinDnsMonitor::Deps d;
        d.windns = {windns_init, windns_set, windns_deinit};
        d.registry = {create_key_ex, create_key_tx, set_value, delete_value, delete_tree, close_key,
                      create_tx,     commit,        rollback,  close_handle, get_last_error};
        // A predictable message text lets the tests spell out a full cause: code 5 becomes
        // "Message 5. (os error 5)".
        d.os_message = [](std::uint32_t code) { return "Message " + std::to_string(code) + "."; };
        d.policy_enabled = policy;
        return d;
    }
    std::unique_ptr<WinDnsMonitor> make(bool policy = true) {
        auto m = WinDnsMonitor::create(deps(policy));
        EXPECT_TRUE(m);
        // The calls made during creation are dropped, so a test that uses make() sees only what it
        // does afterwards.
        fake.calls.clear();
        return m ? std::move(*m) : nullptr;
    }

    Fake fake;
};

TEST(DnsCachePolicySwitch, OffOnlyForExactlyZero) {
    EXPECT_FALSE(dns_cache_policy_from("0"));
    // There is no trimming and no number parsing: "00" and " 0" leave the policy on, and so does a
    // null pointer.
    for (const char* on : {"00", "1", "", " 0", "0 ", "false"}) EXPECT_TRUE(dns_cache_policy_from(on)) << on;
    EXPECT_TRUE(dns_cache_policy_from(nullptr));
}

TEST(DnsLuidText, ParsesUnsignedDecimalWithOptionalPlus) {
    // This is the largest 64-bit value, and the overflow case below is exactly one more. A lone
    // "+" has no digits after the sign and counts as empty, while "-" is treated as an invalid
    // digit.
    EXPECT_EQ(parse_luid("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(parse_luid("+42"), 42u);
    EXPECT_EQ(parse_luid("abc").error(), "invalid digit found in string");
    EXPECT_EQ(parse_luid("-1").error(), "invalid digit found in string");
    EXPECT_EQ(parse_luid("").error(), "cannot parse integer from empty string");
    EXPECT_EQ(parse_luid("+").error(), "cannot parse integer from empty string");
    EXPECT_EQ(parse_luid("18446744073709551616").error(), "number too large to fit in target type");
}

TEST_F(WinDnsTest, CreationInitialisesWindnsAndRemovesAnOldPolicy) {
    auto m = WinDnsMonitor::create(deps());
    ASSERT_TRUE(m);
    // WinDns is set up first. The removal then clears whatever policy is still in the registry
    // before the monitor is handed out.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"WinDns_Initialize"} + kRemoval);
    EXPECT_EQ(fake.callback, &windns_log_callback);
    EXPECT_STREQ(static_cast<const char*>(fake.init_context), "WinDns");
}

TEST_F(WinDnsTest, RemovalTreatsWhatIsNotThereAsRemoved) {
    // Codes 2 and 3 are Windows' "file not found" and "path not found". Creation uses up both
    // rules, and the temporary monitor is destroyed right away, so its own removal meets no
    // errors.
    fake.results = {{"delete_value", 2}, {"delete_tree", 2}};
    EXPECT_TRUE(WinDnsMonitor::create(deps()));
    fake.results = {{"delete_value", 3}, {"delete_tree", 3}};
    EXPECT_TRUE(WinDnsMonitor::create(deps()));
}

TEST_F(WinDnsTest, CreationFailures) {
    fake.init_ok = false;
    auto m = WinDnsMonitor::create(deps());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), "Failed to initialize WinDns");
    // If initialisation fails, neither the removal nor WinDns_Deinitialize is called.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"WinDns_Initialize"});  // nothing to undo

    // A failed removal runs the destruction (which tries once more) and
    // reports the first removal's error.
    fake = {};
    // The first code is for the removal during creation, the second for the retry during
    // destruction. Assigning to `fake` above keeps its address, so `f` remains valid.
    fake.results = {{"delete_value", 5}, {"delete_value", 6}};
    nt_test::LogCapture log;
    m = WinDnsMonitor::create(deps());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, DnsErrorKind::UpdatePolicy);
    EXPECT_EQ(m.error().display(), "Failed to update dnscache policy config");
    // The caller gets the first error, code 5. Code 6 from the retry appears only in the log
    // below, as a warning.
    EXPECT_EQ(m.error().cause, "Message 5. (os error 5)");
    // A refused delete_value ends the removal before delete_tree, but the parameters key is still
    // closed.
    const std::vector<std::string> failed_removal = {"open(HKLM," + kParamsPath + ")",
                                                     "delete_value(params,DnsSecureNameQueryFallback)",
                                                     "close(params)"};
    EXPECT_EQ(fake.calls, std::vector<std::string>{"WinDns_Initialize"} + failed_removal + failed_removal +
                              std::vector<std::string>{"WinDns_Deinitialize"});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning|wgctrl::platform_specific::windows::dns|Error: Failed to reset DNS cache "
                               "policy\nCaused by: Failed to update dnscache policy config\nCaused by: Message 6. "
                               "(os error 6)",
                               "trace|wgctrl::platform_specific::windows::dns|Successfully deinitialized WinDns"}));
}

TEST_F(WinDnsTest, SetDnsSplitsByFamilyAndWritesThePolicyInOneTransaction) {
    auto m = make();
    nt_test::LogCapture log;
    // The input mixes both families and writes one address in a longer form. Addresses are output
    // in their shortest form, so "fd00:0::1" becomes "fd00::1" in the WinDns list, the policy and
    // the log.
    ASSERT_TRUE(m->set_dns("+77", {"10.0.0.1", "fd00:0::1", "10.0.0.2"}));
    // WinDns gets the addresses split by family, but the policy holds one list in the caller's
    // order, joined with ';'. WinDns_Set comes before the transaction is created.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"WinDns_Set"} + policy_write("10.0.0.1;fd00::1;10.0.0.2"));
    EXPECT_EQ(fake.luid, 77u);
    EXPECT_EQ(fake.ipv4, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(fake.ipv6, (std::vector<std::string>{"fd00::1"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "info|wgctrl::platform_specific::common|Setting DNS servers to 10.0.0.1, fd00::1, 10.0.0.2",
                  "trace|wgctrl::platform_specific::windows::dns|ipv4 ips: [\"10.0.0.1\", \"10.0.0.2\"] (2)",
                  "trace|wgctrl::platform_specific::windows::dns|ipv6 ips: [\"fd00::1\"] (1)"}));
}

TEST_F(WinDnsTest, SetDnsWithNoServersStillCallsWindnsAndWritesAnEmptyList) {
    auto m = make();
    ASSERT_TRUE(m->set_dns("1", {}));
    EXPECT_TRUE(fake.ipv4.empty());
    EXPECT_TRUE(fake.ipv6.empty());
    // The policy is written even without servers, with GenericDNSServers as an empty string,
    // "2:0000".
    EXPECT_EQ(fake.calls, std::vector<std::string>{"WinDns_Set"} + policy_write(""));
}

TEST_F(WinDnsTest, SetDnsFailures) {
    auto m = make();
    // The interface text is parsed before anything else happens, so bad text leaves both WinDns
    // and the registry untouched.
    auto r = m->set_dns("abc", {"10.0.0.1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to obtain LUID for the interface alias");
    EXPECT_EQ(r.error().cause, "invalid digit found in string");
    EXPECT_TRUE(fake.calls.empty());  // WinDns_Set never called

    fake.set_ok = false;
    r = m->set_dns("5", {"10.0.0.1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to set new DNS servers on interface");
    EXPECT_EQ(fake.calls, std::vector<std::string>{"WinDns_Set"});  // no policy for servers that were refused
}

// Where the transaction stops, which error wins, and what is undone.
TEST_F(WinDnsTest, PolicyWriteFailureIsLoggedAndRolledBackButSetDnsSucceeds) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::int32_t>> results;
        // This is the exact order of calls, so it also pins the clean-up: open keys are closed
        // first, then comes the rollback, then the transaction handle is closed.
        std::vector<std::string> tail;  // calls after WinDns_Set
        SysError reported;
    };
    const auto p = "open_tx(HKLM," + kParamsPath + ")";
    const auto r = "open_tx(params," + kRulePath + ")";
    const auto fallback = std::string("set(params,DnsSecureNameQueryFallback,4,4:01000000)");
    // The rule prefixes pick the step that fails. "open_tx" hits the parameters key, which is
    // opened first, while "open_tx(params" skips it and hits the rule key. When both a write and
    // the rollback fail, as with 5 and then 6712, the rollback's code is reported. If no
    // transaction could be created, there is nothing to roll back or close.
    const Case cases[] = {
        {"no transaction", {{"create_transaction", 6805}}, {"create_transaction"}, 6805},
        {"parameters key refused (Wine: 120)",
         {{"open_tx", 120}},
         {"create_transaction", p, "rollback", "close_handle"},
         120},
        {"rule key refused",
         {{"open_tx(params", 5}},
         {"create_transaction", p, fallback, r, "close(params)", "rollback", "close_handle"},
         5},
        {"a value refused",
         {{"set(rule,Name", 1021}},
         {"create_transaction", p, fallback, r, "set(rule,ConfigOptions,4,4:08000000)",
          "set(rule,GenericDNSServers,1," + sz("10.0.0.1") + ")", "set(rule,IPSECCARestriction,1,2:0000)",
          "set(rule,Name,7,6:2e0000000000)", "close(rule)", "close(params)", "rollback", "close_handle"},
         1021},
        {"rollback failure wins",
         {{"set(params", 5}, {"rollback", 6712}},
         {"create_transaction", p, fallback, "close(params)", "rollback", "close_handle"},
         6712},
        {"commit failure is not rolled back",
         {{"commit", 6701}},
         [&] {
             auto all = policy_write("10.0.0.1");
             all.erase(all.begin());
             all.insert(all.begin(), "create_transaction");
             return all;
         }(),
         6701},
    };
    // One monitor serves all the cases, so a failed policy write must not stop a later set_dns
    // from trying again. Calls and results are reset for each case.
    auto m = make();
    for (const auto& c : cases) {
        fake.calls.clear();
        fake.results = c.results;
        nt_test::LogCapture log;
        // The servers were already accepted by WinDns_Set at this point, so a policy failure costs
        // only an error line and a warning and doesn't fail the call.
        ASSERT_TRUE(m->set_dns("5", {"10.0.0.1"})) << c.what;
        EXPECT_EQ(fake.calls, std::vector<std::string>{"WinDns_Set"} + c.tail) << c.what;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 5u) << c.what;  // info, two trace lines, error, warning
        EXPECT_EQ(lines[3], "error|wgctrl::platform_specific::windows::dns|Error: Failed to update dnscache policy "
                            "config\nCaused by: Message " + std::to_string(c.reported) + ". (os error " +
                                std::to_string(c.reported) + ")")
            << c.what;
        EXPECT_EQ(lines[4], "warning|wgctrl::platform_specific::windows::dns|DNS resolution may be slowed down");
    }
}

TEST_F(WinDnsTest, ResetRemovesThePolicyEveryTimeAndNeverCallsWindns) {
    auto m = make();
    nt_test::LogCapture log;
    EXPECT_TRUE(m->reset_dns());
    EXPECT_TRUE(m->reset_dns());
    // Each reset does the full removal. The monitor doesn't skip the second one on the grounds
    // that the policy is already gone.
    EXPECT_EQ(fake.calls, kRemoval + kRemoval);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info|wgctrl::platform_specific::common|Resetting DNS",
                                                     "info|wgctrl::platform_specific::common|Resetting DNS"}));

    fake.calls.clear();
    fake.results = {{"delete_tree", 5}};
    auto r = m->reset_dns();
    // A policy failure is returned to the caller here, whereas set_dns only logs it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to update dnscache policy config");
    EXPECT_EQ(r.error().cause, "Message 5. (os error 5)");
    EXPECT_EQ(fake.calls, kRemoval);  // the key is closed after a failure too
}

TEST_F(WinDnsTest, PolicyOffTouchesNoRegistry) {
    auto created = WinDnsMonitor::create(deps(false));
    ASSERT_TRUE(created);
    auto m = std::move(*created);
    ASSERT_TRUE(m->set_dns("5", {"10.0.0.1"}));
    ASSERT_TRUE(m->reset_dns());
    // Destroys the monitor now, so that its WinDns_Deinitialize call is recorded before the list
    // is checked.
    m.reset();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"WinDns_Initialize", "WinDns_Set", "WinDns_Deinitialize"}));
}

TEST_F(WinDnsTest, DestructionRemovesThePolicyThenDeinitialises) {
    auto m = make();
    nt_test::LogCapture log;
    // Set after make(), so only the destructor sees the failure. A destructor can't return an
    // error, so the failure goes to the log in place of the success line.
    fake.deinit_ok = false;
    m.reset();
    // The policy is removed first, and WinDns is still deinitialised after that.
    EXPECT_EQ(fake.calls, kRemoval + std::vector<std::string>{"WinDns_Deinitialize"});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error|wgctrl::platform_specific::windows::dns|Failed to deinitialize WinDns"});
}

TEST_F(WinDnsTest, MissingRegistryFunctionFailsItsStepWithProcedureNotFound) {
    auto d = deps();
    d.registry.create_key_transacted = nullptr;
    // Creation needs delete_tree for its removal, so this missing function is the one that makes
    // it fail. Windows' code 127 stands in for the result of a call that can't be made.
    d.registry.delete_tree = nullptr;
    auto created = WinDnsMonitor::create(d);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().cause, "Message 127. (os error 127)");

    d = deps();
    d.registry.create_key_transacted = nullptr;
    // Only the transacted open is missing now. Creation doesn't use it, so it succeeds, and the
    // result is dereferenced without a check.
    auto m = std::move(*WinDnsMonitor::create(d));
    fake.calls.clear();
    nt_test::LogCapture log;
    ASSERT_TRUE(m->set_dns("5", {"10.0.0.1"}));
    // No open_tx line appears because a null function isn't called. The step still counts as
    // failed inside the transaction, so the rollback and the closing of the handle follow as for a
    // refused open.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"WinDns_Set", "create_transaction", "rollback", "close_handle"}));
    EXPECT_NE(log.all().find("Caused by: Message 127. (os error 127)"), std::string::npos);
}

}  // namespace
