#pragma once
// Prometheus text exposition format, version 0.0.4.
#include <span>
#include <string>
#include <string_view>

#include "metrics/registry.hpp"

namespace metrics {

// Plain decimal, never an exponent, the fewest significant digits that read back to the
// same double; whole numbers without a fraction. NaN, +Inf, -Inf as the format spells them.
std::string format_value(double v);
void append_value(std::string& out, double v);

// Help texts escape backslash and line feed; label values also the double quote.
void append_escaped_help(std::string& out, std::string_view text);
void append_escaped_label_value(std::string& out, std::string_view text);

// name{a="x",b="y"} with labels in the given order; just name without labels.
std::string encode_series(std::string_view name, std::span<const Label> labels);

// One HELP line, one TYPE line, then one line per sample, for every family in order.
std::string encode_text(std::span<const FamilySnapshot> families);

}  // namespace metrics
