/* Stand-in for windns.dll: records every call to windns.log. */
#include "standin_common.h"

#define LOG "windns.log"

typedef void(STANDIN_CALL* log_fn)(uintptr_t level, const char* message, const char* context);

static log_fn g_log;
/* Only the pointer is kept, so the string must stay valid for as long as later calls log with it. */
static const char* g_context;

/* Joins the texts as comma-separated UTF-16 hex: L"1" and L"2" become 3100,3200. With a count of
   zero, out is empty and texts is not read. */
static void list(const wchar_t** texts, uint32_t count, char* out, size_t size) {
    uint32_t i;
    size_t used = 0;
    out[0] = 0;
    /* Leaves room for a comma and the NUL; entries that no longer fit are dropped silently. */
    for (i = 0; i < count && used + 2 < size; ++i) {
        if (i) out[used++] = ',';
        standin_wide_hex(texts[i], out + used, size - used);
        used += strlen(out + used);
    }
}

STANDIN_EXPORT int STANDIN_CALL WinDns_Initialize(log_fn log, const char* context) {
    int ok = !standin_told_to("fail", "WinDns_Initialize");
    /* Stored even when told to fail, so the messages below still go out. */
    g_log = log;
    g_context = context;
    standin_log(LOG, "WinDns_Initialize context=%s -> %d", context ? context : "(null)", ok);
    /* An ANSI (code page 1252) e-acute, a line without text and one without context. */
    if (g_log) {
        g_log(2, "windns stand-in ready caf\xe9", g_context);
        g_log(3, NULL, g_context);
        g_log(2, "windns stand-in without context", NULL);
    }
    return ok;
}

STANDIN_EXPORT int STANDIN_CALL WinDns_Set(const uint64_t* luid, const wchar_t** v4, uint32_t v4_count,
                                           const wchar_t** v6, uint32_t v6_count) {
    /* After "fail WinDns_Set 2" the next two calls return 0, yet are logged in full. */
    int ok = !standin_told_to("fail", "WinDns_Set");
    char a[4096], b[4096];
    list(v4, v4_count, a, sizeof a);
    list(v6, v6_count, b, sizeof b);
    standin_log(LOG, "WinDns_Set luid=%llu v4=%u[%s] v6=%u[%s] -> %d", (unsigned long long)(luid ? *luid : 0),
                v4_count, a, v6_count, b, ok);
    if (g_log) g_log(4, "windns stand-in set servers", g_context);
    return ok;
}

STANDIN_EXPORT int STANDIN_CALL WinDns_Deinitialize(void) {
    /* Told to fail or not, the call is logged and changes no state here. */
    int ok = !standin_told_to("fail", "WinDns_Deinitialize");
    standin_log(LOG, "WinDns_Deinitialize -> %d", ok);
    return ok;
}
