/* Shared by the stand-in driver libraries the Windows tests load in place of the real ones.
 * Every call is appended as one line to a log file in the working directory; a control file
 * there, read on every call, can make calls fail. Test code only: never shipped. */
#ifndef HALVANE_STANDIN_COMMON_H
#define HALVANE_STANDIN_COMMON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define STANDIN_EXPORT __declspec(dllexport)
#define STANDIN_CALL __stdcall

/* "fail <Function>" lines in standin.ctl make that function report failure. */
static int standin_told_to(const char* verb, const char* what) {
    FILE* f = fopen("standin.ctl", "r");
    char line[512];
    int found = 0;
    size_t vlen = strlen(verb);
    if (!f) return 0;
    while (!found && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        if (strncmp(line, verb, vlen) == 0 && line[vlen] == ' ' && strcmp(line + vlen + 1, what) == 0) found = 1;
    }
    fclose(f);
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
