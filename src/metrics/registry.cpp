/*
 * Validates metrics, builds them, and keeps them grouped into families by name. Creation runs
 * through checked_labels, which sorts the labels by name; the family comparison and the sample key
 * both rely on that order. Registration then checks the metric against its family and files it
 * under its label values, and gather hands out snapshots that share the metric objects. The
 * registry does no locking of its own, so callers must serialise access to it; a counter's value
 * is atomic and can change meanwhile.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <cmath>

#include "metrics/text_format.hpp"

namespace metrics {
namespace {

// Plain ASCII ranges, so the locale has no say and bytes outside ASCII are refused.
bool is_alpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool valid_metric_name(std::string_view s) {
    if (s.empty() || !(is_alpha_(s[0]) || s[0] == ':')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha_(c) || is_digit(c) || c == ':'; });
}

// [a-zA-Z_][a-zA-Z0-9_]*; names beginning with "__" are reserved for the server.
bool valid_label_name(std::string_view s) {
    if (s.empty() || !is_alpha_(s[0]) || s.starts_with("__")) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha_(c) || is_digit(c); });
}

std::unexpected<MetricsError> fail(MetricsErrorKind kind, std::string msg) {
    return std::unexpected(MetricsError{kind, std::move(msg)});
}

// The label values as one key that sorts as the list of values would: each value with its zero
// bytes written as 0x00 0x01, and ended by 0x00 0x00. Comparing two keys is one memcmp where a
// list of strings costs a pointer chase per value, and the ordered map holds tens of thousands.
std::string sample_key(const Metric& c) {
    // Two bytes per value for its ending; zero bytes inside values add one more each, and the
    // string then grows past this estimate if needed.
    std::size_t size = 0;
    for (const auto& l : c.labels()) size += l.value.size() + 2;
    std::string key;
    key.reserve(size);
    for (const auto& l : c.labels()) {
        for (const char ch : l.value) {
            key += ch;
            // Keeps a zero inside a value apart from an ending: "a" becomes 61 00 00, and "a" plus
            // a zero byte becomes 61 00 01 00 00, which sorts after it.
            if (ch == '\0') key += '\1';
        }
        // Without an ending, the values "ab", "c" and "a", "bc" would share one key.
        key.append(2, '\0');
    }
    return key;
}

}  // namespace

std::string MetricsError::display() const {
    switch (kind) {
    case MetricsErrorKind::InvalidName: return "Invalid metric name: " + msg;
    case MetricsErrorKind::DuplicateLabel: return "Duplicate label name: " + msg;
    case MetricsErrorKind::AlreadyRegistered: return "Metric already registered: " + msg;
    case MetricsErrorKind::InconsistentFamily: return "Inconsistent metric family: " + msg;
    case MetricsErrorKind::NotRegistered: return "Metric not registered: " + msg;
    }
    // Reached only when kind holds none of the listed values.
    return msg;
}

const char* type_text(MetricType type) noexcept {
    return type == MetricType::Gauge ? "gauge" : "counter";
}

MetricsResult<std::vector<Label>> Metric::checked_labels(const std::string& name, std::vector<Label> labels) {
    // Names are checked before sorting, so the error reports the first bad label in the caller's
    // order.
    if (!valid_metric_name(name)) return fail(MetricsErrorKind::InvalidName, name);
    for (const auto& l : labels)
        if (!valid_label_name(l.name)) return fail(MetricsErrorKind::InvalidName, l.name);
    // Two labels of one name are refused below, so the order among equals does not matter.
    std::sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.name < b.name; });
    // Sorting has put equal names side by side, so comparing neighbours is enough: b, a, b becomes
    // a, b, b and fails at index 2.
    for (std::size_t i = 1; i < labels.size(); ++i)
        if (labels[i].name == labels[i - 1].name) return fail(MetricsErrorKind::DuplicateLabel, labels[i].name);
    return labels;
}

// The series text is encoded from the members because the parameters have been moved from by then.
// Members initialise in declaration order, so series_ must stay declared after name_ and labels_.
Metric::Metric(Key, MetricType type, std::string name, std::string help, std::vector<Label> labels)
    : type_(type), name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)),
      series_(encode_series(name_, labels_)) {}

MetricsResult<std::shared_ptr<Counter>> Counter::create(std::string name, std::string help,
                                                       std::vector<Label> labels) {
    auto checked = checked_labels(name, std::move(labels));
    if (!checked) return std::unexpected(std::move(checked.error()));
    // checked_labels only read the name, so it is still intact to be moved here.
    return std::make_shared<Counter>(Key{}, std::move(name), std::move(help), std::move(*checked));
}

MetricsResult<std::shared_ptr<Gauge>> Gauge::create(std::string name, std::string help, std::vector<Label> labels) {
    auto checked = checked_labels(name, std::move(labels));
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::make_shared<Gauge>(Key{}, std::move(name), std::move(help), std::move(*checked));
}

void Counter::inc(double by) noexcept {
    // A negative step is dropped silently, so inc cannot lower the counter.
    if (!(by >= 0.0)) return;  // also rejects NaN
    // Relaxed order is enough for the sum itself; it publishes no other data to readers.
    value_.fetch_add(by, std::memory_order_relaxed);
}

MetricsResult<void> Registry::register_metric(std::shared_ptr<Metric> metric) {
    const auto& labels = metric->labels();
    auto it = families_.find(metric->name());
    if (it != families_.end()) {
        const Family& f = it->second;
        // The four-iterator form also compares lengths, so a metric labelled only "interface"
        // cannot join a family labelled "interface" and "pubk".
        if (f.type != metric->type() || f.help != metric->help() ||
            !std::equal(f.label_names.begin(), f.label_names.end(), labels.begin(), labels.end(),
                        [](const std::string& name, const Label& l) { return name == l.name; }))
            return fail(MetricsErrorKind::InconsistentFamily, metric->name());
    } else {
        std::vector<std::string> names;
        names.reserve(labels.size());
        for (const auto& l : labels) names.push_back(l.name);
        it = families_.emplace(metric->name(), Family{metric->type(), metric->help(), std::move(names), {}}).first;
    }
    // A new family has no samples to collide with, so a duplicate can occur only in an existing
    // one and leaves no empty family behind. Metrics without labels have an empty key, which
    // limits such a family to one sample.
    const auto [at, added] = it->second.samples.try_emplace(sample_key(*metric), metric);
    if (!added) return fail(MetricsErrorKind::AlreadyRegistered, metric->series());
    ++samples_;
    return {};
}

MetricsResult<void> Registry::unregister_metric(const Metric& metric) {
    auto fam = families_.find(metric.name());
    if (fam == families_.end()) return fail(MetricsErrorKind::NotRegistered, metric.series());
    auto& samples = fam->second.samples;
    auto it = samples.find(sample_key(metric));
    // Equal labels are not enough: it must be the very object registered, so a rejected duplicate
    // cannot remove the original.
    if (it == samples.end() || it->second.get() != &metric)
        return fail(MetricsErrorKind::NotRegistered, metric.series());
    samples.erase(it);
    --samples_;
    // Dropping the empty family frees its name for a later metric with another type, help text or
    // label set.
    if (samples.empty()) families_.erase(fam);
    return {};
}

std::vector<FamilySnapshot> Registry::gather() const {
    std::vector<FamilySnapshot> out;
    out.reserve(families_.size());
    for (const auto& [name, f] : families_) {
        if (f.samples.empty()) continue;
        FamilySnapshot snap{name, f.help, {}, f.type};
        snap.samples.reserve(f.samples.size());
        // Copies the pointer, not the value: the metric outlives its unregistration for as long as
        // the snapshot exists.
        for (const auto& [values, c] : f.samples) snap.samples.push_back(c);
        out.push_back(std::move(snap));
    }
    return out;
}

}  // namespace metrics
