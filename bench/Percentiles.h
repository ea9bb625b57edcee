#pragma once

// The middle, the 99th percentile and the largest of a set of measurements.

#include <algorithm>
#include <cstddef>
#include <vector>

struct Summary {
    double p50 = 0, p99 = 0, max = 0;
};

inline Summary summarise(std::vector<double> values) {
    Summary s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = values.back();
    return s;
}
