#pragma once

// Percentiles of a set of measurements, the one way every benchmark takes them.
// Plain C++ only: the start-up benchmark is built without Qt.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

/// The nearest-rank percentile: the least value that at least `share` of the values are not
/// above. Share 0 gives the least value, 0.5 the median (the lower middle of an even count), 1
/// the largest. A set without values has none: `none` stands for it.
inline double percentile(std::vector<double> values, double share, double none = 0) {
    if (values.empty()) {
        return none;
    }
    const auto rank = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::ceil(share * double(values.size()))), 1, values.size());
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

inline double median(const std::vector<double>& values) {
    return percentile(values, 0.5);
}

/// The middle, the 99th percentile and the largest of a set of measurements; all 0 for none.
struct Summary {
    double p50 = 0, p99 = 0, max = 0;
};

inline Summary summarise(const std::vector<double>& values) {
    return {percentile(values, 0.50), percentile(values, 0.99), percentile(values, 1)};
}
