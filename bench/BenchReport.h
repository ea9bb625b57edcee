#pragma once

// The figures of one benchmark run, printed the two ways every benchmark ends: one JSON object,
// then a last line "name: key=value ...", with the same keys in the same order.
//
//     BenchReport report("flood");
//     report.count("sent", sent).number("ratio", ratio, 2).goal("loss", lost == 0);
//     report.print();
//
// prints
//
//     {"name":"flood","sent":12,"ratio":1.50,"loss_goal_met":true}
//     flood: sent=12 ratio=1.50 loss_goal=met
//
// Plain C++ only: the start-up benchmark is built without Qt.

#include "Percentiles.h"

#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class BenchReport {
public:
    explicit BenchReport(std::string name) : m_name(std::move(name)) {}

    /// A whole number.
    template <typename Integer, std::enable_if_t<std::is_integral_v<Integer>, int> = 0>
    BenchReport& count(const std::string& key, Integer value) {
        return add(key, std::to_string(value));
    }

    /// A number with decimals places after the point.
    BenchReport& number(const std::string& key, double value, int decimals) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return add(key, text);
    }

    /// A summary's middle, 99th percentile and largest, as "<prefix>_p50_<unit>",
    /// "<prefix>_p99_<unit>" and "<prefix>_max_<unit>".
    BenchReport& summary(const std::string& prefix, const Summary& summary, const std::string& unit,
                         int decimals) {
        return number(prefix + "_p50_" + unit, summary.p50, decimals)
            .number(prefix + "_p99_" + unit, summary.p99, decimals)
            .number(prefix + "_max_" + unit, summary.max, decimals);
    }

    /// Words; a string in the JSON. On the line it stands as it is, so it should hold no space.
    BenchReport& text(const std::string& key, const std::string& value) {
        std::string quoted = "\"";
        for (const char c : value) {
            if (c == '"' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        m_fields.push_back({key, quoted + '"', key, value});
        return *this;
    }

    /// true or false, the same in both.
    BenchReport& flag(const std::string& key, bool value) {
        return add(key, value ? "true" : "false");
    }

    /// Whether a goal was met: "<key>_goal_met" true or false in the JSON, "<key>_goal" met or
    /// missed on the line. Without a value the measurement did not run: false, and not_run.
    BenchReport& goal(const std::string& key, std::optional<bool> met) {
        m_fields.push_back({key + "_goal_met", met.value_or(false) ? "true" : "false",
                            key + "_goal", met ? (*met ? "met" : "missed") : "not_run"});
        return *this;
    }

    void print() const {
        std::string json = "{\"name\":\"" + m_name + "\"";
        std::string line = m_name + ":";
        for (const Field& field : m_fields) {
            json += ",\"" + field.jsonKey + "\":" + field.jsonValue;
            line += " " + field.lineKey + "=" + field.lineValue;
        }
        std::printf("%s}\n%s\n", json.c_str(), line.c_str());
    }

private:
    struct Field {
        std::string jsonKey, jsonValue, lineKey, lineValue;
    };

    BenchReport& add(const std::string& key, const std::string& value) {
        m_fields.push_back({key, value, key, value});
        return *this;
    }

    std::string m_name;
    std::vector<Field> m_fields;
};
