/*
 * Turns gathered metric families into one text page, appending to a single string. encode_text
 * writes each family's header lines and then its samples, taking the already escaped series text
 * from the sample and formatting the value as it goes. Number formatting rewrites scientific
 * digits as plain decimal, and the escaping helpers keep help texts and label values on one line.
 * Nothing is kept between calls.
 */
#include "metrics/text_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace metrics {

void append_value(std::string& out, double v) {
    // NaN and infinity must leave here: their to_chars text has no exponent part, which the
    // parsing below relies on.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Shortest round-trip digits come from scientific form ("d.ddde+XX"); the fixed
    // form of to_chars prints every exact digit of large values instead, so the
    // exponent is expanded here by hand.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::size_t pos = 0;
    if (sci[pos] == '-') {
        out += '-';
        ++pos;
    }
    const std::size_t e_at = sci.find('e', pos);
    char digits[24];
    std::size_t n = 0;
    // Drops the dot, so 1.25e+01 leaves the digits 125; a double needs at most 17 of them.
    for (std::size_t i = pos; i < e_at; ++i)
        if (sci[i] != '.') digits[n++] = sci[i];
    int exp = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // from_chars rejects a leading plus; left in, exp would stay 0 and 1500 would print as 1.5.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    // The value is 0.d1d2d3... * 10^(exp + 1): `point` digits stand before the dot.
    const int point = exp + 1;
    const int count = static_cast<int>(n);
    // 0.0025 is 2.5e-03, so point is -2: "0.", two zeros, then 25.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, n);
    } else if (point >= count) {
        // 1500 has digits 15 and point 4, so two zeros follow; zero has point 1 and prints as a
        // bare 0.
        out.append(digits, n);
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        // 12.5 has digits 125 and point 2, which splits them into 12 and 5.
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, static_cast<std::size_t>(count - point));
    }
}

std::string format_value(double v) {
    std::string out;
    append_value(out, v);
    return out;
}

void append_escaped_help(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
}

void append_escaped_label_value(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        // A bare quote would end the label value early.
        case '"': out += "\\\""; break;
        default: out += c;
        }
    }
}

std::string encode_series(std::string_view name, std::span<const Label> labels) {
    std::string out(name);
    if (labels.empty()) return out;
    out += '{';
    bool first = true;
    for (const auto& l : labels) {
        if (!first) out += ',';
        first = false;
        out += l.name;
        out += "=\"";
        append_escaped_label_value(out, l.value);
        out += '"';
    }
    out += '}';
    return out;
}

std::string encode_text(std::span<const FamilySnapshot> families) {
    // Sized up front: a page of many thousand samples is built without regrowth.
    std::size_t size = 0;
    for (const auto& f : families) {
        size += 2 * f.name.size() + f.help.size() + 32;
        // The 26 covers the space, the line feed and 24 characters of value; a longer value only
        // makes the string grow.
        for (const auto& s : f.samples) size += s->series().size() + 26;
    }
    std::string out;
    out.reserve(size);

    for (const auto& f : families) {
        if (f.samples.empty()) continue;
        out += "# HELP ";
        out += f.name;
        out += ' ';
        append_escaped_help(out, f.help);
        out += "\n# TYPE ";
        out += f.name;
        out += ' ';
        out += type_text(f.type);
        out += '\n';
        for (const auto& s : f.samples) {
            out += s->series();
            out += ' ';
            // The value is loaded at this moment, so samples on one page may reflect slightly
            // different times.
            append_value(out, s->value());
            out += '\n';
        }
    }
    return out;
}

}  // namespace metrics
