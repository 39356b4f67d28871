/* Stand-in for wireguard.dll. Records every call and buffer to wireguard.log, and keeps what the
 * driver keeps, in files of the working directory, so that every process there sees one driver:
 *   standin.adapters          adapters by name: a "next <id>" line and "<id> <name, UTF-16 hex>" lines
 *   standin-adapter-<id>.bin  the adapter's interface settings and peers, in the driver's own layout
 *   standin-adapter-<id>.txt  the same, readable; rewritten after every change, for the tests
 * An adapter made by WireGuardCreateAdapter goes, files and all, when the handle that made it is
 * closed. Calls are taken one at a time, as a test reads these files between them.
 * Control lines in standin.ctl (besides "fail <Function>"):
 *   stats <public key hex> <tx> <rx> <handshake, 100 ns since 1601> [<SOCKADDR_INET hex>]
 *       the peer's counters (and roamed endpoint) as traffic would leave them; applied once, at the
 *       next call that reads or changes the adapter holding that peer, then removed from the file
 *   grow <n>              the next n configuration reads find the configuration grown since the
 *                         caller sized its buffer (too small again); counted down in the file
 *   corrupt bytes <n>     configuration reads report only n bytes (fewer than the records need)
 *   corrupt peers <n>     ... with the interface's peer count set to n
 *   corrupt allowed <n>   ... with the last peer's allowed-IP count set to n
 *   corrupt family <n>    ... with the first allowed IP's address family set to n
 *   corrupt endpoint <n>  ... with the first peer's endpoint address family set to n
 *   remove <name, UTF-16 hex>
 *                         the adapter goes as device removal takes it, at the next call of any
 *                         entry point, then the line is removed: every later call on a handle to it
 *                         fails, and opening that name finds nothing until one of it is created again
 * Test code only: never shipped. */
#define __USE_MINGW_ANSI_STDIO 1 /* C99 formats for the 64-bit counters */
#include <stdlib.h>

#include "standin_common.h"

#define LOG "wireguard.log"
#define REGISTRY "standin.adapters"
#define NAME_HEX 2100 /* a 524-unit name; the daemon refuses far shorter ones */

/* The few system calls used, declared here. */
__declspec(dllimport) void STANDIN_CALL SetLastError(unsigned long code);
__declspec(dllimport) void STANDIN_CALL AcquireSRWLockExclusive(void** lock);
__declspec(dllimport) void STANDIN_CALL ReleaseSRWLockExclusive(void** lock);

/* The daemon calls from several threads at once (its periodic checks among them); one call at a
 * time keeps every file whole for the others. Held from here to the end of the calling block. */
static void* g_serial; /* an SRW lock, initially zero */
static void release_serial(int* held) {
    (void)held;
    ReleaseSRWLockExclusive(&g_serial);
}
static int acquire_serial(void) {
    AcquireSRWLockExclusive(&g_serial);
    return 1;
}
#define ONE_CALL_AT_A_TIME int serial_held_ __attribute__((cleanup(release_serial))) = acquire_serial()

enum { ERR_FILE_NOT_FOUND = 2, ERR_GEN_FAILURE = 31, ERR_INVALID_PARAMETER = 87, ERR_ALREADY_EXISTS = 183,
       ERR_MORE_DATA = 234 };

/* The configuration layout: little-endian records, byte offsets. */
enum { IF_SIZE = 80, PEER_SIZE = 136, AIP_SIZE = 24 };
enum { IF_HAS_PUBLIC = 1, IF_HAS_PRIVATE = 2, IF_HAS_PORT = 4, IF_REPLACE_PEERS = 8 };
enum { PEER_HAS_PUBLIC = 1, PEER_HAS_PSK = 2, PEER_HAS_KEEPALIVE = 4, PEER_HAS_ENDPOINT = 8, PEER_REPLACE_AIPS = 32,
       PEER_REMOVE = 64, PEER_UPDATE_ONLY = 128 };
#define PEER_KNOWN_FLAGS 0xEFu
enum { AIP_REMOVE = 1 };
enum { FAMILY_V4 = 2, FAMILY_V6 = 23 };

typedef void(STANDIN_CALL* logger_fn)(int level, uint64_t timestamp, const wchar_t* message);

struct aip {
    uint8_t addr[16];
    uint16_t family;
    uint8_t cidr;
    uint32_t flags;
};

struct peer {
    uint32_t flags;
    uint8_t pub[32], psk[32];
    uint16_t keepalive;
    uint8_t endpoint[28]; /* SOCKADDR_INET as the layout has it; all zero: none */
    uint64_t tx, rx, handshake;
    struct aip* aips;
    uint32_t n_aips;
};

/* A decoded buffer: a request, or the adapter's state (then flags holds the IF_HAS_* it has). */
struct config {
    uint32_t flags;
    uint16_t port;
    uint8_t priv[32], pub[32];
    struct peer* peers;
    uint32_t n_peers;
};

struct handle {
    int id;      /* the adapter's; shared by every handle to it */
    int created; /* this handle made the adapter, and closing it removes it */
};

static logger_fn g_logger;

static void say(int level, const wchar_t* message) {
    if (g_logger) g_logger(level, 0, message);
}

/* --- little-endian fields ------------------------------------------------------------------ */

static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t get32(const uint8_t* p) { return (uint32_t)get16(p) | (uint32_t)get16(p + 2) << 16; }
static uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }
static void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void put32(uint8_t* p, uint32_t v) {
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}
static void put64(uint8_t* p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

static int is_zero(const uint8_t* p, size_t n) {
    while (n--)
        if (*p++) return 0;
    return 1;
}

static int unhex(const char* text, uint8_t* out, size_t n) {
    size_t i;
    if (strlen(text) != 2 * n) return 0;
    for (i = 0; i < 2 * n; ++i) {
        char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return 0;
        if (i % 2)
            out[i / 2] |= (uint8_t)v;
        else
            out[i / 2] = (uint8_t)(v << 4);
    }
    return 1;
}

/* --- configurations ------------------------------------------------------------------------ */

static void free_config(struct config* c) {
    uint32_t i;
    for (i = 0; i < c->n_peers; ++i) free(c->peers[i].aips);
    free(c->peers);
    memset(c, 0, sizeof *c);
}

/* Decodes with every bound checked; NULL or why the buffer is refused. */
static const char* parse_config(const uint8_t* b, size_t n, struct config* c) {
    size_t at = IF_SIZE;
    uint32_t i, k, count;
    memset(c, 0, sizeof *c);
    if (n < IF_SIZE) return "shorter than the interface record";
    c->flags = get32(b);
    if (c->flags & ~15u) return "unknown interface flags";
    c->port = get16(b + 4);
    memcpy(c->priv, b + 6, 32);
    memcpy(c->pub, b + 38, 32);
    count = get32(b + 72);
    if (count > (n - IF_SIZE) / PEER_SIZE) return "peer count past the end";
    c->peers = (struct peer*)calloc(count ? count : 1, sizeof *c->peers);
    for (i = 0; i < count; ++i) {
        struct peer* p = &c->peers[i];
        const uint8_t* r = b + at;
        uint32_t naip;
        if (n - at < PEER_SIZE) return "peer record past the end";
        at += PEER_SIZE;
        c->n_peers = i + 1;
        p->flags = get32(r);
        if (p->flags & ~PEER_KNOWN_FLAGS) return "unknown peer flags";
        if (!(p->flags & PEER_HAS_PUBLIC)) return "peer without public key";
        memcpy(p->pub, r + 8, 32);
        memcpy(p->psk, r + 40, 32);
        p->keepalive = get16(r + 72);
        memcpy(p->endpoint, r + 76, 28);
        p->tx = get64(r + 104);
        p->rx = get64(r + 112);
        p->handshake = get64(r + 120);
        if (p->flags & PEER_HAS_ENDPOINT) {
            uint16_t family = get16(p->endpoint);
            if (family != FAMILY_V4 && family != FAMILY_V6) return "endpoint of unknown family";
        }
        naip = get32(r + 128);
        if (naip > (n - at) / AIP_SIZE) return "allowed-IP count past the end";
        p->aips = (struct aip*)calloc(naip ? naip : 1, sizeof *p->aips);
        p->n_aips = naip;
        for (k = 0; k < naip; ++k) {
            struct aip* a = &p->aips[k];
            const uint8_t* q = b + at;
            at += AIP_SIZE;
            memcpy(a->addr, q, 16);
            a->family = get16(q + 16);
            a->cidr = q[18];
            a->flags = get32(q + 20);
            if (a->family != FAMILY_V4 && a->family != FAMILY_V6) return "allowed IP of unknown family";
            if (a->cidr > (a->family == FAMILY_V4 ? 32 : 128)) return "allowed IP prefix too long";
            if (a->flags & ~(uint32_t)AIP_REMOVE) return "unknown allowed-IP flags";
        }
    }
    if (at != n) return "bytes after the last record";
    return NULL;
}

static size_t config_size(const struct config* c) {
    size_t n = IF_SIZE;
    uint32_t i;
    for (i = 0; i < c->n_peers; ++i) n += PEER_SIZE + (size_t)AIP_SIZE * c->peers[i].n_aips;
    return n;
}

/* The state as WireGuardGetConfiguration answers it; `b` holds config_size bytes. */
static void encode_config(const struct config* c, uint8_t* b) {
    size_t at = IF_SIZE;
    uint32_t i, k;
    memset(b, 0, config_size(c));
    put32(b, c->flags & (IF_HAS_PUBLIC | IF_HAS_PRIVATE | IF_HAS_PORT));
    put16(b + 4, c->port);
    memcpy(b + 6, c->priv, 32);
    memcpy(b + 38, c->pub, 32);
    put32(b + 72, c->n_peers);
    for (i = 0; i < c->n_peers; ++i) {
        const struct peer* p = &c->peers[i];
        uint8_t* r = b + at;
        uint32_t flags = PEER_HAS_PUBLIC;
        if (!is_zero(p->psk, 32)) flags |= PEER_HAS_PSK;
        if (p->keepalive) flags |= PEER_HAS_KEEPALIVE;
        if (get16(p->endpoint)) flags |= PEER_HAS_ENDPOINT;
        put32(r, flags);
        memcpy(r + 8, p->pub, 32);
        memcpy(r + 40, p->psk, 32);
        put16(r + 72, p->keepalive);
        memcpy(r + 76, p->endpoint, 28);
        put64(r + 104, p->tx);
        put64(r + 112, p->rx);
        put64(r + 120, p->handshake);
        put32(r + 128, p->n_aips);
        at += PEER_SIZE;
        for (k = 0; k < p->n_aips; ++k) {
            uint8_t* q = b + at;
            memcpy(q, p->aips[k].addr, 16);
            put16(q + 16, p->aips[k].family);
            q[18] = p->aips[k].cidr;
            at += AIP_SIZE;
        }
    }
}

/* --- the driver's semantics ---------------------------------------------------------------- */

static int find_peer(const struct config* c, const uint8_t* pub) {
    uint32_t i;
    for (i = 0; i < c->n_peers; ++i)
        if (memcmp(c->peers[i].pub, pub, 32) == 0) return (int)i;
    return -1;
}

static void remove_peer_at(struct config* c, uint32_t i) {
    free(c->peers[i].aips);
    memmove(&c->peers[i], &c->peers[i + 1], (c->n_peers - i - 1) * sizeof *c->peers);
    --c->n_peers;
}

static struct peer* append_peer(struct config* c, const uint8_t* pub) {
    struct peer* p;
    c->peers = (struct peer*)realloc(c->peers, (c->n_peers + 1) * sizeof *c->peers);
    p = &c->peers[c->n_peers++];
    memset(p, 0, sizeof *p);
    memcpy(p->pub, pub, 32);
    return p;
}

/* The driver keeps networks: host bits beyond the prefix are dropped. */
static void mask(struct aip* a) {
    size_t width = a->family == FAMILY_V4 ? 4 : 16, i;
    for (i = 0; i < 16; ++i) {
        size_t bit = 8 * i;
        if (i >= width || bit >= a->cidr)
            a->addr[i] = 0;
        else if (bit + 8 > a->cidr)
            a->addr[i] &= (uint8_t)(0xFF << (8 - (a->cidr - bit)));
    }
}

static int same_aip(const struct aip* x, const struct aip* y) {
    return x->family == y->family && x->cidr == y->cidr && memcmp(x->addr, y->addr, 16) == 0;
}

static void drop_aip(struct peer* p, const struct aip* a) {
    uint32_t k;
    for (k = 0; k < p->n_aips; ++k)
        if (same_aip(&p->aips[k], a)) {
            memmove(&p->aips[k], &p->aips[k + 1], (p->n_aips - k - 1) * sizeof *p->aips);
            --p->n_aips;
            return;
        }
}

static void apply_config(struct config* state, const struct config* req) {
    uint32_t i, k, j;
    if (req->flags & IF_HAS_PRIVATE) memcpy(state->priv, req->priv, 32);
    if (req->flags & IF_HAS_PUBLIC) memcpy(state->pub, req->pub, 32);
    if (req->flags & IF_HAS_PORT) state->port = req->port;
    state->flags |= req->flags & (IF_HAS_PUBLIC | IF_HAS_PRIVATE | IF_HAS_PORT);
    if (req->flags & IF_REPLACE_PEERS)
        while (state->n_peers) remove_peer_at(state, state->n_peers - 1);
    for (i = 0; i < req->n_peers; ++i) {
        const struct peer* q = &req->peers[i];
        int at = find_peer(state, q->pub);
        struct peer* p;
        if (q->flags & PEER_REMOVE) {
            if (at >= 0) remove_peer_at(state, (uint32_t)at);
            continue;
        }
        if (at < 0 && (q->flags & PEER_UPDATE_ONLY)) continue;
        p = at >= 0 ? &state->peers[at] : append_peer(state, q->pub);
        if (q->flags & PEER_HAS_PSK) memcpy(p->psk, q->psk, 32);
        if (q->flags & PEER_HAS_KEEPALIVE) p->keepalive = q->keepalive;
        if (q->flags & PEER_HAS_ENDPOINT) memcpy(p->endpoint, q->endpoint, 28);
        if (q->flags & PEER_REPLACE_AIPS) p->n_aips = 0;
        for (k = 0; k < q->n_aips; ++k) {
            struct aip a = q->aips[k];
            mask(&a);
            a.flags = 0;
            drop_aip(p, &a);
            if (q->aips[k].flags & AIP_REMOVE) continue;
            /* A network routes to one peer only: it leaves any other that had it. */
            for (j = 0; j < state->n_peers; ++j)
                if (&state->peers[j] != p) drop_aip(&state->peers[j], &a);
            p->aips = (struct aip*)realloc(p->aips, (p->n_aips + 1) * sizeof *p->aips);
            p->aips[p->n_aips++] = a;
        }
    }
}

/* --- files --------------------------------------------------------------------------------- */

/* The whole file, NUL-terminated; NULL when it cannot be read. */
static char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    char* data = NULL;
    size_t used = 0, cap = 0, got;
    if (!f) return NULL;
    do {
        if (cap - used < 4096) data = (char*)realloc(data, cap = cap * 2 + 4096);
        got = fread(data + used, 1, cap - used - 1, f);
        used += got;
    } while (got > 0);
    fclose(f);
    data[used] = 0;
    if (size) *size = used;
    return data;
}

static void state_path(int id, const char* ext, char* out, size_t size) {
    snprintf(out, size, "standin-adapter-%d.%s", id, ext);
}

static void load_state(int id, struct config* c) {
    char path[64];
    size_t size = 0;
    char* data;
    const char* why;
    state_path(id, "bin", path, sizeof path);
    data = read_file(path, &size);
    memset(c, 0, sizeof *c);
    if (!data) return;
    why = parse_config((const uint8_t*)data, size, c);
    if (why) {
        standin_log(LOG, "stand-in: state of adapter %d unreadable (%s); starting empty", id, why);
        free_config(c);
    }
    free(data);
}

static void save_state(int id, const struct config* c) {
    char path[64], hex[2 * 32 + 1];
    size_t size = config_size(c);
    uint8_t* b = (uint8_t*)malloc(size);
    uint32_t i, k;
    FILE* f;
    encode_config(c, b);
    state_path(id, "bin", path, sizeof path);
    if ((f = fopen(path, "wb"))) {
        fwrite(b, 1, size, f);
        fclose(f);
    }
    free(b);
    state_path(id, "txt", path, sizeof path);
    if (!(f = fopen(path, "w"))) return;
    standin_hex(c->priv, 32, hex);
    fprintf(f, "interface flags=%u private=%s", (unsigned)c->flags, hex);
    standin_hex(c->pub, 32, hex);
    fprintf(f, " public=%s port=%u\n", hex, (unsigned)c->port);
    for (i = 0; i < c->n_peers; ++i) {
        const struct peer* p = &c->peers[i];
        char ep[2 * 28 + 1];
        standin_hex(p->pub, 32, hex);
        fprintf(f, "peer %s", hex);
        standin_hex(p->psk, 32, hex);
        standin_hex(p->endpoint, 28, ep);
        fprintf(f, " psk=%s keepalive=%u endpoint=%s tx=%llu rx=%llu handshake=%llu allowed=", hex,
                (unsigned)p->keepalive, ep, (unsigned long long)p->tx, (unsigned long long)p->rx,
                (unsigned long long)p->handshake);
        for (k = 0; k < p->n_aips; ++k) {
            const struct aip* a = &p->aips[k];
            char addr[33];
            standin_hex(a->addr, a->family == FAMILY_V4 ? 4 : 16, addr);
            fprintf(f, "%s%u:%s/%u", k ? "," : "", (unsigned)a->family, addr, (unsigned)a->cidr);
        }
        fputc('\n', f);
    }
    fclose(f);
}

static void remove_state(int id) {
    char path[64];
    state_path(id, "bin", path, sizeof path);
    remove(path);
    state_path(id, "txt", path, sizeof path);
    remove(path);
}

/* --- the adapter registry ------------------------------------------------------------------ */

/* The id of the adapter of that name, or 0. */
static int registry_find(const char* name_hex) {
    char* data = read_file(REGISTRY, NULL);
    char* line;
    int id = 0;
    if (!data) return 0;
    for (line = strtok(data, "\r\n"); line && !id; line = strtok(NULL, "\r\n")) {
        char* space = strchr(line, ' ');
        if (space && strncmp(line, "next ", 5) != 0 && strcmp(space + 1, name_hex) == 0) id = atoi(line);
    }
    free(data);
    return id;
}

static int registry_has(int id) {
    char* data = read_file(REGISTRY, NULL);
    char* line;
    int found = 0;
    if (!data) return 0;
    for (line = strtok(data, "\r\n"); line && !found; line = strtok(NULL, "\r\n"))
        found = strncmp(line, "next ", 5) != 0 && atoi(line) == id;
    free(data);
    return found;
}

/* Rewrites the registry without adapter `drop` (0: none) and, when `add_hex` is given, with a new
 * adapter of that name; returns the new adapter's id. Ids are never reused. */
static int registry_update(int drop, const char* add_hex) {
    char* data = read_file(REGISTRY, NULL);
    char* kept = (char*)calloc(1, (data ? strlen(data) : 0) + 2);
    char* line;
    int next = 1, id = 0;
    FILE* f;
    if (data) {
        for (line = strtok(data, "\r\n"); line; line = strtok(NULL, "\r\n")) {
            int n = atoi(line + (strncmp(line, "next ", 5) == 0 ? 5 : 0));
            if (n >= next) next = strncmp(line, "next ", 5) == 0 ? n : n + 1;
            if (strncmp(line, "next ", 5) == 0 || n == drop) continue;
            strcat(kept, line);
            strcat(kept, "\n");
        }
    }
    if (add_hex) id = next++;
    if ((f = fopen(REGISTRY, "w"))) {
        fprintf(f, "next %d\n%s", next, kept);
        if (add_hex) fprintf(f, "%d %s\n", id, add_hex);
        fclose(f);
    }
    free(kept);
    free(data);
    return id;
}

/* --- the control file ---------------------------------------------------------------------- */

/* The number after "<prefix> " on a line of the control file. */
static int ctl_value(const char* prefix, unsigned long long* value) {
    size_t n, i, plen = strlen(prefix);
    standin_line* lines = standin_ctl_load(&n);
    int found = 0;
    for (i = 0; i < n && !found; ++i)
        if (strncmp(lines[i], prefix, plen) == 0 && lines[i][plen] == ' ') {
            *value = strtoull(lines[i] + plen + 1, NULL, 0);
            found = 1;
        }
    free(lines);
    return found;
}

/* Carries out the remove lines, each once: the adapter leaves the registry and its files go, while
 * the handles to it stay open. */
static void apply_removals(void) {
    size_t n, i;
    standin_line* lines = standin_ctl_load(&n);
    int changed = 0;
    for (i = 0; i < n; ++i) {
        int id;
        if (strncmp(lines[i], "remove ", 7) != 0) continue;
        if ((id = registry_find(lines[i] + 7))) {
            registry_update(id, NULL);
            remove_state(id);
            standin_log(LOG, "stand-in: adapter %d removed: %s", id, lines[i]);
        } else {
            standin_log(LOG, "stand-in: no adapter to remove: %s", lines[i]);
        }
        lines[i][0] = 0;
        changed = 1;
    }
    if (changed) standin_ctl_store(lines, n);
    free(lines);
}

/* Applies the stats lines that name peers of this adapter, once. Returns whether any did. */
static int apply_stats(int id, struct config* c) {
    size_t n, i;
    standin_line* lines = standin_ctl_load(&n);
    int changed = 0;
    for (i = 0; i < n; ++i) {
        standin_line copy;
        char* word[7];
        int words = 0, at;
        uint8_t pub[32], ep[28];
        if (strncmp(lines[i], "stats ", 6) != 0) continue;
        memcpy(copy, lines[i], sizeof copy);
        for (word[words] = strtok(copy, " "); word[words] && words < 6; word[words] = strtok(NULL, " ")) ++words;
        if (words < 5 || !unhex(word[1], pub, 32) || (words == 6 && !unhex(word[5], ep, 28))) {
            standin_log(LOG, "stand-in: control line not understood: %s", lines[i]);
            continue;
        }
        if ((at = find_peer(c, pub)) < 0) continue;
        c->peers[at].tx = strtoull(word[2], NULL, 10);
        c->peers[at].rx = strtoull(word[3], NULL, 10);
        c->peers[at].handshake = strtoull(word[4], NULL, 10);
        if (words == 6) memcpy(c->peers[at].endpoint, ep, 28);
        standin_log(LOG, "stand-in: adapter %d: %s", id, lines[i]);
        lines[i][0] = 0;
        changed = 1;
    }
    if (changed) standin_ctl_store(lines, n);
    free(lines);
    return changed;
}

/* Counts a "grow" line down; whether this read finds the configuration grown. */
static int take_growth(void) {
    size_t n, i;
    standin_line* lines = standin_ctl_load(&n);
    unsigned long long left;
    int grown = 0;
    for (i = 0; i < n && !grown; ++i)
        if (strncmp(lines[i], "grow ", 5) == 0 && (left = strtoull(lines[i] + 5, NULL, 10)) > 0) {
            grown = 1;
            if (--left)
                snprintf(lines[i], sizeof lines[i], "grow %llu", left);
            else
                lines[i][0] = 0;
        }
    if (grown) standin_ctl_store(lines, n);
    free(lines);
    return grown;
}

/* Spoils an encoded answer as told; returns the byte count to report. */
static size_t corrupt_answer(const struct config* c, uint8_t* b, size_t size, int* spoiled) {
    unsigned long long v;
    *spoiled = 0;
    if (ctl_value("corrupt peers", &v)) {
        put32(b + 72, (uint32_t)v);
        *spoiled = 1;
    }
    if (c->n_peers && ctl_value("corrupt endpoint", &v)) {
        put16(b + IF_SIZE + 76, (uint16_t)v);
        *spoiled = 1;
    }
    if (c->n_peers && ctl_value("corrupt allowed", &v)) {
        size_t last = size - PEER_SIZE - (size_t)AIP_SIZE * c->peers[c->n_peers - 1].n_aips;
        put32(b + last + 128, (uint32_t)v);
        *spoiled = 1;
    }
    if (ctl_value("corrupt family", &v)) {
        uint32_t i;
        size_t at = IF_SIZE;
        for (i = 0; i < c->n_peers; at += PEER_SIZE + (size_t)AIP_SIZE * c->peers[i].n_aips, ++i)
            if (c->peers[i].n_aips) {
                put16(b + at + PEER_SIZE + 16, (uint16_t)v);
                *spoiled = 1;
                break;
            }
    }
    if (ctl_value("corrupt bytes", &v) && v < size) {
        *spoiled = 1;
        return (size_t)v;
    }
    return size;
}

/* --- entry points -------------------------------------------------------------------------- */

/* Every call that touches adapters begins so. */
#define BEGIN_CALL       \
    ONE_CALL_AT_A_TIME; \
    apply_removals()

static struct handle* new_handle(int id, int created) {
    struct handle* h = (struct handle*)malloc(sizeof *h);
    h->id = id;
    h->created = created;
    return h;
}

STANDIN_EXPORT void* STANDIN_CALL WireGuardCreateAdapter(const wchar_t* name, const wchar_t* tunnel_type,
                                                         const void* guid) {
    BEGIN_CALL;
    char n[NAME_HEX], t[NAME_HEX], g[33];
    int id;
    standin_wide_hex(name, n, sizeof n);
    standin_wide_hex(tunnel_type, t, sizeof t);
    if (guid) standin_hex(guid, 16, g); else strcpy(g, "(null)");
    if (standin_told_to("fail", "WireGuardCreateAdapter")) {
        standin_log(LOG, "WireGuardCreateAdapter name=%s type=%s guid=%s -> null (told to fail)", n, t, g);
        SetLastError(ERR_GEN_FAILURE);
        return NULL;
    }
    if (!name || !name[0]) {
        standin_log(LOG, "WireGuardCreateAdapter name=%s type=%s guid=%s -> null (no name)", n, t, g);
        SetLastError(ERR_INVALID_PARAMETER);
        return NULL;
    }
    if (registry_find(n)) {
        standin_log(LOG, "WireGuardCreateAdapter name=%s type=%s guid=%s -> null (name taken)", n, t, g);
        SetLastError(ERR_ALREADY_EXISTS);
        return NULL;
    }
    id = registry_update(0, n);
    {
        struct config empty;
        memset(&empty, 0, sizeof empty);
        save_state(id, &empty);
    }
    standin_log(LOG, "WireGuardCreateAdapter name=%s type=%s guid=%s -> %d", n, t, g, id);
    /* The console shows warnings and errors: text outside ASCII and the BMP, an unpaired
     * surrogate, a level the driver does not define, and a line without text. */
    say(1, L"stand-in adapter created caf\x00e9 \xd83d\xde00");
    say(2, L"stand-in error \xd800 unpaired");
    say(7, L"stand-in odd level");
    say(0, L"stand-in information");
    say(1, NULL);
    return new_handle(id, 1);
}

STANDIN_EXPORT void* STANDIN_CALL WireGuardOpenAdapter(const wchar_t* name) {
    BEGIN_CALL;
    char n[NAME_HEX];
    int id;
    standin_wide_hex(name, n, sizeof n);
    if (!(id = name ? registry_find(n) : 0)) {
        standin_log(LOG, "WireGuardOpenAdapter name=%s -> null", n);
        SetLastError(ERR_FILE_NOT_FOUND);
        return NULL;
    }
    standin_log(LOG, "WireGuardOpenAdapter name=%s -> %d", n, id);
    return new_handle(id, 0);
}

STANDIN_EXPORT void STANDIN_CALL WireGuardCloseAdapter(void* handle) {
    BEGIN_CALL;
    struct handle* h = (struct handle*)handle;
    if (!h) {
        standin_log(LOG, "WireGuardCloseAdapter 0");
        return;
    }
    if (!registry_has(h->id)) {
        standin_log(LOG, "WireGuardCloseAdapter %d (gone)", h->id);
        free(h);
        return;
    }
    standin_log(LOG, "WireGuardCloseAdapter %d%s", h->id, h->created ? " (removed)" : "");
    if (h->created) {
        registry_update(h->id, NULL);
        remove_state(h->id);
    }
    free(h);
}

STANDIN_EXPORT void STANDIN_CALL WireGuardGetAdapterLUID(void* handle, uint64_t* luid) {
    BEGIN_CALL;
    struct handle* h = (struct handle*)handle;
    /* Kept in the handle: it answers even for an adapter that is gone. */
    *luid = 0x0006000000000000ull + (uint64_t)h->id;
    standin_log(LOG, "WireGuardGetAdapterLUID %d%s", h->id, registry_has(h->id) ? "" : " (adapter gone)");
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
    BEGIN_CALL;
    int id = ((struct handle*)handle)->id;
    if (!registry_has(id)) {
        standin_log(LOG, "WireGuardSetAdapterLogging %d %d -> 0 error=2 (adapter gone)", id, state);
        SetLastError(ERR_FILE_NOT_FOUND);
        return 0;
    }
    standin_log(LOG, "WireGuardSetAdapterLogging %d %d", id, state);
    return 1;
}
#endif

STANDIN_EXPORT int STANDIN_CALL WireGuardGetAdapterState(void* handle, int* state) {
    BEGIN_CALL;
    int id = ((struct handle*)handle)->id;
    if (!registry_has(id)) {
        standin_log(LOG, "WireGuardGetAdapterState %d -> 0 error=2 (adapter gone)", id);
        SetLastError(ERR_FILE_NOT_FOUND);
        return 0;
    }
    standin_log(LOG, "WireGuardGetAdapterState %d -> 1", id);
    *state = 0;
    return 1;
}

STANDIN_EXPORT int STANDIN_CALL WireGuardSetAdapterState(void* handle, int state) {
    BEGIN_CALL;
    int id = ((struct handle*)handle)->id;
    if (!registry_has(id)) {
        standin_log(LOG, "WireGuardSetAdapterState %d %d -> 0 error=2 (adapter gone)", id, state);
        SetLastError(ERR_FILE_NOT_FOUND);
        return 0;
    }
    int ok = !standin_told_to("fail", "WireGuardSetAdapterState");
    standin_log(LOG, "WireGuardSetAdapterState %d %d -> %d", id, state, ok);
    return ok;
}

STANDIN_EXPORT int STANDIN_CALL WireGuardGetConfiguration(void* handle, void* config, unsigned long* bytes) {
    BEGIN_CALL;
    struct handle* h = (struct handle*)handle;
    unsigned long given = bytes ? *bytes : 0;
    struct config c;
    size_t size, report;
    uint8_t* answer;
    int spoiled;
    if (!bytes || (given && !config)) {
        standin_log(LOG, "WireGuardGetConfiguration %d given=%lu -> 0 error=87", h->id, given);
        SetLastError(ERR_INVALID_PARAMETER);
        return 0;
    }
    if (!registry_has(h->id)) {
        standin_log(LOG, "WireGuardGetConfiguration %d given=%lu -> 0 error=2 (adapter gone)", h->id, given);
        SetLastError(ERR_FILE_NOT_FOUND);
        return 0;
    }
    if (standin_told_to("fail", "WireGuardGetConfiguration")) {
        standin_log(LOG, "WireGuardGetConfiguration %d given=%lu -> 0 error=31 (told to fail)", h->id, given);
        SetLastError(ERR_GEN_FAILURE);
        return 0;
    }
    load_state(h->id, &c);
    if (apply_stats(h->id, &c)) save_state(h->id, &c);
    size = config_size(&c);
    if (take_growth()) {
        /* Peers arrived since the caller learnt the size: whatever it has is too small now. */
        *bytes = (unsigned long)((given > size ? given : size) + PEER_SIZE + AIP_SIZE);
        standin_log(LOG, "WireGuardGetConfiguration %d given=%lu -> 0 error=234 needed=%lu (grown)", h->id, given,
                    *bytes);
        free_config(&c);
        SetLastError(ERR_MORE_DATA);
        return 0;
    }
    if (given < size) {
        *bytes = (unsigned long)size;
        standin_log(LOG, "WireGuardGetConfiguration %d given=%lu -> 0 error=234 needed=%lu", h->id, given, *bytes);
        free_config(&c);
        SetLastError(ERR_MORE_DATA);
        return 0;
    }
    answer = (uint8_t*)malloc(size);
    encode_config(&c, answer);
    report = corrupt_answer(&c, answer, size, &spoiled);
    memcpy(config, answer, report);
    *bytes = (unsigned long)report;
    standin_log(LOG, "WireGuardGetConfiguration %d given=%lu -> 1 bytes=%lu%s", h->id, given, *bytes,
                spoiled ? " (corrupt)" : "");
    free(answer);
    free_config(&c);
    return 1;
}

STANDIN_EXPORT int STANDIN_CALL WireGuardSetConfiguration(void* handle, const void* config, unsigned long bytes) {
    BEGIN_CALL;
    struct handle* h = (struct handle*)handle;
    char* hex = (char*)malloc(2 * (size_t)bytes + 1);
    const char* why = NULL;
    struct config state, req;
    standin_hex(config, bytes, hex);
    memset(&req, 0, sizeof req);
    memset(&state, 0, sizeof state);
    if (!registry_has(h->id)) {
        why = "adapter gone";
        SetLastError(ERR_FILE_NOT_FOUND);
    } else {
        load_state(h->id, &state);
        if (apply_stats(h->id, &state)) save_state(h->id, &state);
        if (standin_told_to("fail", "WireGuardSetConfiguration")) {
            why = "told to fail";
            SetLastError(ERR_GEN_FAILURE);
        } else if ((why = parse_config((const uint8_t*)config, bytes, &req))) {
            SetLastError(ERR_INVALID_PARAMETER);
        } else {
            apply_config(&state, &req);
            save_state(h->id, &state);
        }
    }
    if (why)
        standin_log(LOG, "WireGuardSetConfiguration %d size=%lu data=%s -> 0 (%s)", h->id, bytes, hex, why);
    else
        standin_log(LOG, "WireGuardSetConfiguration %d size=%lu data=%s -> 1", h->id, bytes, hex);
    free_config(&req);
    free_config(&state);
    free(hex);
    return !why;
}
