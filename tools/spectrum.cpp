/*
 * Samples one cycle of a wave table or a network at phases i / points, so the cycle's end point is
 * never repeated, and measures harmonic levels from such a cycle with a direct Fourier sum that
 * treats its input as exactly one period.
 */
#include "tools/spectrum.h"

#include <cmath>
#include <numbers>

#include "nn/forward.h"

namespace spectrum {

// phase × sampleCount gives the read position, so four points of a 600-sample table read positions
// 0, 150, 300 and 450.
std::vector<float> goalCycle(const WaveTable& table, int points) {
    std::vector<float> cycle(static_cast<size_t>(points));
    const float n = static_cast<float>(table.sampleCount);
    for (int i = 0; i < points; ++i) {
        const float phase = static_cast<float>(i) / static_cast<float>(points);
        cycle[static_cast<size_t>(i)] = sampleWaveTable(table, phase * n);
    }
    return cycle;
}

std::vector<float> modelCycle(Network& net, int points) {
    std::vector<float> cycle(static_cast<size_t>(points));
    for (int i = 0; i < points; ++i) {
        const float phase = static_cast<float>(i) / static_cast<float>(points);
        float output = 0.5f;
        evaluateNetwork(net, &phase, &output);
        // Only NaN compares unequal to itself, so NaN outputs become 0.5.
        cycle[static_cast<size_t>(i)] = output == output ? output : 0.5f;
    }
    return cycle;
}

// Amplitude is 2|X_k| / n, a sine's peak, measured against 0.5, so a sine of amplitude 0.5 reads 0
// dB and one of 0.05 reads -20 dB; the constant term is never measured.
std::vector<double> harmonicLevelsDb(const std::vector<float>& cycle, int count) {
    std::vector<double> levels(static_cast<size_t>(count), kFloorDb);
    const size_t n = cycle.size();
    if (n == 0) return levels;
    // One turn in n steps: harmonic k at point i is step (k i) mod n, exact for any k.
    std::vector<double> cosines(n), sines(n);
    for (size_t j = 0; j < n; ++j) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
        cosines[j] = std::cos(angle);
        sines[j] = std::sin(angle);
    }
    for (int k = 1; k <= count; ++k) {
        double re = 0.0, im = 0.0;
        size_t step = 0;
        for (size_t i = 0; i < n; ++i) {
            re += cycle[i] * cosines[step];
            im -= cycle[i] * sines[step];
            // The step advances by k modulo n, so it stays inside the table without forming k × i:
            // for n = 8 and k = 3 it runs 0, 3, 6, 1, 4.
            step = (step + static_cast<size_t>(k)) % n;
        }
        const double amplitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
        const double db = amplitude > 0.0 ? 20.0 * std::log10(amplitude / 0.5) : kFloorDb;
        levels[static_cast<size_t>(k - 1)] = db < kFloorDb ? kFloorDb : db;
    }
    return levels;
}

}  // namespace spectrum
