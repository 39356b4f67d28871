/* Stand-in for wireguard.dll: records every call and buffer to wireguard.log. */
#include <stdlib.h>

#include "standin_common.h"

#define LOG "wireguard.log"

typedef void(STANDIN_CALL* logger_fn)(int level, uint64_t timestamp, const wchar_t* message);

struct adapter {
    int id;
};

static logger_fn g_logger;
static int g_next_id = 1;

static void say(int level, const wchar_t* message) {
    if (g_logger) g_logger(level, 0, message);
}

static struct adapter* new_adapter(void) {
    struct adapter* a = (struct adapter*)malloc(sizeof *a);
    a->id = g_next_id++;
    return a;
}

STANDIN_EXPORT void* STANDIN_CALL WireGuardCreateAdapter(const wchar_t* pool, const wchar_t* name, const void* guid) {
    char p[1100], n[1100], g[33];
    standin_wide_hex(pool, p, sizeof p);
    standin_wide_hex(name, n, sizeof n);
    if (guid) standin_hex(guid, 16, g); else strcpy(g, "(null)");
    if (standin_told_to("fail", "WireGuardCreateAdapter")) {
        standin_log(LOG, "WireGuardCreateAdapter pool=%s name=%s guid=%s -> null", p, n, g);
        return NULL;
    }
    {
        struct adapter* a = new_adapter();
        standin_log(LOG, "WireGuardCreateAdapter pool=%s name=%s guid=%s -> %d", p, n, g, a->id);
        /* The console shows warnings and errors: text outside ASCII and the BMP, an unpaired
         * surrogate, a level the driver does not define, and a line without text. */
        say(1, L"stand-in adapter created caf\x00e9 \xd83d\xde00");
        say(2, L"stand-in error \xd800 unpaired");
        say(7, L"stand-in odd level");
        say(0, L"stand-in information");
        say(1, NULL);
        return a;
    }
}

STANDIN_EXPORT void* STANDIN_CALL WireGuardOpenAdapter(const wchar_t* name) {
    char n[1100];
    standin_wide_hex(name, n, sizeof n);
    if (!standin_told_to("exists", n)) {
        standin_log(LOG, "WireGuardOpenAdapter name=%s -> null", n);
        return NULL;
    }
    {
        struct adapter* a = new_adapter();
        standin_log(LOG, "WireGuardOpenAdapter name=%s -> %d", n, a->id);
        return a;
    }
}

STANDIN_EXPORT void STANDIN_CALL WireGuardCloseAdapter(void* handle) {
    struct adapter* a = (struct adapter*)handle;
    standin_log(LOG, "WireGuardCloseAdapter %d", a ? a->id : 0);
    free(a);
}

STANDIN_EXPORT void STANDIN_CALL WireGuardGetAdapterLUID(void* handle, uint64_t* luid) {
    struct adapter* a = (struct adapter*)handle;
    *luid = 0x0006000000000000ull + (uint64_t)a->id;
    standin_log(LOG, "WireGuardGetAdapterLUID %d", a->id);
}

STANDIN_EXPORT unsigned long STANDIN_CALL WireGuardGetRunningDriverVersion(void) {
    standin_log(LOG, "WireGuardGetRunningDriverVersion");
    return 0x00010000;
}

STANDIN_EXPORT int STANDIN_CALL WireGuardDeleteDriver(void) {
    standin_log(LOG, "WireGuardDeleteDriver");
    return 1;
}

STANDIN_EXPORT void STANDIN_CALL WireGuardSetLogger(logger_fn logger) {
    g_logger = logger;
    standin_log(LOG, "WireGuardSetLogger %s", logger ? "set" : "null");
}

#ifndef STANDIN_INCOMPLETE /* the incomplete build lacks this one entry point */
STANDIN_EXPORT int STANDIN_CALL WireGuardSetAdapterLogging(void* handle, int state) {
    standin_log(LOG, "WireGuardSetAdapterLogging %d %d", ((struct adapter*)handle)->id, state);
    return 1;
}
#endif

STANDIN_EXPORT int STANDIN_CALL WireGuardGetAdapterState(void* handle, int* state) {
    standin_log(LOG, "WireGuardGetAdapterState %d", ((struct adapter*)handle)->id);
    *state = 0;
    return 1;
}

STANDIN_EXPORT int STANDIN_CALL WireGuardSetAdapterState(void* handle, int state) {
    int ok = !standin_told_to("fail", "WireGuardSetAdapterState");
    standin_log(LOG, "WireGuardSetAdapterState %d %d -> %d", ((struct adapter*)handle)->id, state, ok);
    return ok;
}

STANDIN_EXPORT int STANDIN_CALL WireGuardGetConfiguration(void* handle, void* config, unsigned long* bytes) {
    (void)config;
    standin_log(LOG, "WireGuardGetConfiguration %d", ((struct adapter*)handle)->id);
    *bytes = 0;
    return 0;
}

STANDIN_EXPORT int STANDIN_CALL WireGuardSetConfiguration(void* handle, const void* config, unsigned long bytes) {
    int ok = !standin_told_to("fail", "WireGuardSetConfiguration");
    char* hex = (char*)malloc(2 * (size_t)bytes + 1);
    standin_hex(config, bytes, hex);
    standin_log(LOG, "WireGuardSetConfiguration %d size=%lu data=%s -> %d", ((struct adapter*)handle)->id, bytes,
                hex, ok);
    free(hex);
    return ok;
}
