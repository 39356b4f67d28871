#pragma once
// A small Prometheus registry: counters and gauges with floating-point values, families
// keyed by name, samples keyed by label values. The registry itself is not thread-safe;
// callers guard it with one mutex (see PrometheusStore). Sample values are atomics and may
// be updated and read without that mutex.
#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

enum class MetricsErrorKind {
    InvalidName,         // metric or label name outside the Prometheus alphabet
    DuplicateLabel,      // one label name given twice
    AlreadyRegistered,   // same name and label values already present
    InconsistentFamily,  // same name registered with another type, help text or label names
    NotRegistered,       // unregistering a sample that is not the registered one
};

struct MetricsError {
    MetricsErrorKind kind;
    std::string msg;

    std::string display() const;
    bool operator==(const MetricsError&) const = default;
};

template <class T>
using MetricsResult = std::expected<T, MetricsError>;

struct Label {
    std::string name;
    std::string value;
};

enum class MetricType { Counter, Gauge };

// "counter" / "gauge", as the TYPE line spells it.
const char* type_text(MetricType type) noexcept;

// One sample: name, help, labels and its current value. Counter and Gauge say which
// updates make sense; the registry and the encoder only need this part.
class Metric {
protected:
    struct Key {};

public:
    Metric(Key, MetricType type, std::string name, std::string help, std::vector<Label> labels);
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

    double value() const noexcept { return value_.load(std::memory_order_relaxed); }
    // Brings the sample to a value reported by an outside source in one store, so a
    // concurrent reader never sees an intermediate value.
    void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void reset() noexcept { set(0.0); }

    MetricType type() const noexcept { return type_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& help() const noexcept { return help_; }
    const std::vector<Label>& labels() const noexcept { return labels_; }
    // The sample's text up to the value: name{label="value",...}, escaped.
    const std::string& series() const noexcept { return series_; }

protected:
    // Validates names; labels come back sorted by name.
    static MetricsResult<std::vector<Label>> checked_labels(const std::string& name, std::vector<Label> labels);

    std::atomic<double> value_{0.0};

private:
    MetricType type_;
    std::string name_;
    std::string help_;
    std::vector<Label> labels_;
    std::string series_;
};

class Counter final : public Metric {
public:
    // Validates names; labels are kept sorted by name.
    static MetricsResult<std::shared_ptr<Counter>> create(std::string name, std::string help,
                                                         std::vector<Label> labels = {});

    Counter(Key k, std::string name, std::string help, std::vector<Label> labels)
        : Metric(k, MetricType::Counter, std::move(name), std::move(help), std::move(labels)) {}

    // A counter only grows: negative and NaN amounts are ignored.
    void inc(double by = 1.0) noexcept;
};

// A value that goes up and down, set from what an outside source reports.
class Gauge final : public Metric {
public:
    static MetricsResult<std::shared_ptr<Gauge>> create(std::string name, std::string help,
                                                       std::vector<Label> labels = {});

    Gauge(Key k, std::string name, std::string help, std::vector<Label> labels)
        : Metric(k, MetricType::Gauge, std::move(name), std::move(help), std::move(labels)) {}
};

// What a render needs of one family, taken under the registry's lock. The samples are
// shared, so their values are read while encoding, outside the lock.
struct FamilySnapshot {
    std::string name;
    std::string help;
    std::vector<std::shared_ptr<const Metric>> samples;  // sorted by label values
    MetricType type = MetricType::Counter;
};

class Registry {
public:
    // Fails when a sample with the same name and label values is registered, or when
    // the family already exists with another type, help text or other label names.
    MetricsResult<void> register_metric(std::shared_ptr<Metric> metric);
    // Removes exactly this sample object; a different one with the same name and labels
    // that took its place is left alone. A family that loses its last sample goes.
    MetricsResult<void> unregister_metric(const Metric& metric);

    // Families by ascending name, families without samples left out.
    std::vector<FamilySnapshot> gather() const;

    std::size_t family_count() const noexcept { return families_.size(); }
    std::size_t sample_count() const noexcept { return samples_; }

private:
    struct Family {
        MetricType type;
        std::string help;
        std::vector<std::string> label_names;
        std::map<std::string, std::shared_ptr<Metric>> samples;  // by the label values, in order
    };
    std::map<std::string, Family, std::less<>> families_;
    std::size_t samples_ = 0;
};

}  // namespace metrics
