#pragma once
// A small Prometheus registry: counters with floating-point values, families keyed by
// name, samples keyed by label values. The registry itself is not thread-safe; callers
// guard it with one mutex (see PrometheusStore). Counter values are atomics and may be
// updated and read without that mutex.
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
    InconsistentFamily,  // same name registered with another help text or label names
    NotRegistered,       // unregistering a counter that is not the registered one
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

class Counter {
    struct Key {};

public:
    // Validates names; labels are kept sorted by name.
    static MetricsResult<std::shared_ptr<Counter>> create(std::string name, std::string help,
                                                         std::vector<Label> labels = {});

    Counter(Key, std::string name, std::string help, std::vector<Label> labels);
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    double value() const noexcept { return value_.load(std::memory_order_relaxed); }
    // A counter only grows: negative and NaN amounts are ignored.
    void inc(double by = 1.0) noexcept;
    // Brings the counter to a value reported by an outside source in one store, so a
    // concurrent reader never sees an intermediate value.
    void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void reset() noexcept { set(0.0); }

    const std::string& name() const noexcept { return name_; }
    const std::string& help() const noexcept { return help_; }
    const std::vector<Label>& labels() const noexcept { return labels_; }
    // The sample's text up to the value: name{label="value",...}, escaped.
    const std::string& series() const noexcept { return series_; }

private:
    std::string name_;
    std::string help_;
    std::vector<Label> labels_;
    std::string series_;
    std::atomic<double> value_{0.0};
};

// What a render needs of one family, taken under the registry's lock. The counters are
// shared, so their values are read while encoding, outside the lock.
struct FamilySnapshot {
    std::string name;
    std::string help;
    std::vector<std::shared_ptr<const Counter>> samples;  // sorted by label values
};

class Registry {
public:
    // Fails when a counter with the same name and label values is registered, or when
    // the family already exists with another help text or other label names.
    MetricsResult<void> register_counter(std::shared_ptr<Counter> counter);
    // Removes exactly this counter object; a different counter with the same name and
    // labels that took its place is left alone. A family that loses its last sample goes.
    MetricsResult<void> unregister_counter(const Counter& counter);

    // Families by ascending name, families without samples left out.
    std::vector<FamilySnapshot> gather() const;

    std::size_t family_count() const noexcept { return families_.size(); }
    std::size_t sample_count() const noexcept { return samples_; }

private:
    struct Family {
        std::string help;
        std::vector<std::string> label_names;
        std::map<std::string, std::shared_ptr<Counter>> samples;  // by the label values, in order
    };
    std::map<std::string, Family, std::less<>> families_;
    std::size_t samples_ = 0;
};

}  // namespace metrics
