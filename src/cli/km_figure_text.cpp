// What the figure's file name and axes need that does not draw: the format of a file name,
// and the axes' ticks and their labels.
#include <cctype>
#include <cmath>
#include <cstdio>

#include "cli/km_figure.h"

namespace sptrend {

FigureFormat figure_format_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    std::string extension;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) extension = path.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".svg") return FigureFormat::svg;
    if (extension == ".pdf") return FigureFormat::pdf;
    if (extension == ".png") return FigureFormat::png;
    throw FigureError("cannot write figure " + path + ": the extension must be .svg, .pdf or .png");
}

std::vector<double> round_ticks(double high, int target) {
    if (!(high > 0) || target < 1) return {0};
    // Of the round steps around high / target, the one whose number of intervals up to
    // `high` is nearest the target.
    const double magnitude = std::pow(10.0, std::floor(std::log10(high / target)));
    double step = magnitude;
    for (double multiple : {1.0, 2.0, 5.0, 10.0}) {
        const double candidate = multiple * magnitude;
        if (std::abs(high / candidate - target) < std::abs(high / step - target)) step = candidate;
    }
    std::vector<double> ticks;
    // Each tick is k * step, not a running sum, so no rounding accumulates; the slack lets a
    // tick that equals `high` up to rounding in.
    for (int k = 0; k * step <= high * (1 + 1e-9); ++k) ticks.push_back(k * step);
    return ticks;
}

std::string tick_label(double value, double step) {
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string label(buffer);
    if (label.find_first_not_of("-0.") == std::string::npos && label.front() == '-') label.erase(0, 1);  // no "-0"
    return label;
}

}  // namespace sptrend
