/* Shared by the stand-in driver libraries the Windows tests load in place of the real ones.
 * Every call is appended as one line to a log file in the working directory; a control file
 * there, read on every call, can make calls fail. Test code only: never shipped. */
#ifndef HALVANE_STANDIN_COMMON_H
#define HALVANE_STANDIN_COMMON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STANDIN_EXPORT __declspec(dllexport)
#define STANDIN_CALL __stdcall

#define STANDIN_CONTROL "standin.ctl"

typedef char standin_line[512];

/* The control file's lines, without line ends; NULL (and *count 0) when there is none. */
static standin_line* standin_ctl_load(size_t* count) {
    FILE* f = fopen(STANDIN_CONTROL, "r");
    standin_line* lines = NULL;
    standin_line buf;
    *count = 0;
    if (!f) return NULL;
    while (fgets(buf, sizeof buf, f)) {
        standin_line* grown = (standin_line*)realloc(lines, (*count + 1) * sizeof *lines);
        if (!grown) break;
        lines = grown;
        buf[strcspn(buf, "\r\n")] = 0;
        memcpy(lines[(*count)++], buf, sizeof buf);
    }
    fclose(f);
    return lines;
}

/* Writes the lines back; the ones the caller emptied were used up and are left out. */
static void standin_ctl_store(standin_line* lines, size_t count) {
    FILE* f = fopen(STANDIN_CONTROL, "w");
    size_t i;
    if (!f) return;
    for (i = 0; i < count; ++i)
        if (lines[i][0]) fprintf(f, "%s\n", lines[i]);
    fclose(f);
}

/* "fail <Function>" lines in standin.ctl make every call of that function report failure;
 * "fail <Function> <n>" only the next n calls (the line counts down, and goes at zero). */
static int standin_told_to(const char* verb, const char* what) {
    size_t n, i, vlen = strlen(verb), wlen = strlen(what);
    standin_line* lines = standin_ctl_load(&n);
    int found = 0, counted = 0;
    for (i = 0; i < n && !found; ++i) {
        char* l = lines[i];
        char* tail = l + vlen + 1 + wlen;
        unsigned long left;
        if (strncmp(l, verb, vlen) != 0 || l[vlen] != ' ' || strncmp(l + vlen + 1, what, wlen) != 0) continue;
        if (*tail == 0) {
            found = 1;
        } else if (*tail == ' ' && (left = strtoul(tail + 1, NULL, 10)) > 0) {
            found = counted = 1;
            if (--left)
                snprintf(tail, sizeof(standin_line) - (size_t)(tail - l), " %lu", left);
            else
                l[0] = 0;
        }
    }
    if (counted) standin_ctl_store(lines, n);
    free(lines);
    return found;
}

static void standin_log(const char* file, const char* fmt, ...) {
    FILE* f = fopen(file, "a");
    va_list ap;
    if (!f) return;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

/* Hex of raw bytes, into a caller buffer of at least 2*n+1 bytes. */
static void standin_hex(const void* data, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = (const unsigned char*)data;
    size_t i;
    for (i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = 0;
}

/* UTF-16 text as hex of its code units (little-endian bytes), without the NUL. */
static void standin_wide_hex(const wchar_t* s, char* out, size_t out_size) {
    size_t n = 0;
    if (!s) {
        snprintf(out, out_size, "(null)");
        return;
    }
    while (s[n]) ++n;
    if (2 * n * sizeof(wchar_t) + 1 > out_size) n = (out_size - 1) / (2 * sizeof(wchar_t));
    standin_hex(s, n * sizeof(wchar_t), out);
}

#endif
