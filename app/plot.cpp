/*
 * Draws the goal waveform and the network's output as marks in a framed character grid, then turns
 * the grid into text. clearPlotCanvas has to run first: it fills the grid with spaces and draws a
 * frame of '+', '-' and '|' with its side edges at columns 0 and 78. The two trace functions then
 * put '+' or '#' marks into 77 columns inside that frame through putMark. A later trace overwrites
 * any cell an earlier one marked.
 */
#include "app/plot.h"

#include "nn/forward.h"

const char* const kPlotLegend = "                 (+) goal     (#) current neural net output\n";

int plotRowOfAmplitude(float y) {
    // Only NaN compares unequal to itself, so NaN draws nothing.
    if (!(y == y)) return -1;
    // Examples: y = 1 gives row 0 and y = 0.5 gives row 9. y = 0 gives 18, which is refused below.
    // Rows between -1 and 0 truncate to 0, so amplitudes just above 1 still land on the top row.
    const float row = 18.0f - 18.0f * y;
    // Outside this range the conversion below would not be defined; such
    // amplitudes draw nothing anyway.
    if (!(row > -1.0f && row < 19.0f)) return -1;
    const int k = static_cast<int>(row);
    return (k >= 0 && k <= 17) ? k : -1;
}

static void putMark(PlotCanvas& canvas, int column, float amplitude, char mark) {
    const int k = plotRowOfAmplitude(amplitude);
    if (k < 0) return;
    // The +1 offsets skip the top border row and the left border column. Row 17 lands on canvas
    // row 18, the last row inside the frame, and trace column 76 lands on column 77.
    canvas.cells[(k + 1) * kPlotColumns + column + 1] = mark;
}

void clearPlotCanvas(PlotCanvas& canvas) {
    for (char& cell : canvas.cells) cell = ' ';
    for (int row : {0, kPlotRows - 1}) {
        for (int c = 0; c < kPlotColumns; ++c) {
            canvas.cells[row * kPlotColumns + c] = (c == 0 || c == 78) ? '+' : '-';
        }
    }
    for (int row = 1; row < kPlotRows - 1; ++row) {
        canvas.cells[row * kPlotColumns] = '|';
        canvas.cells[row * kPlotColumns + 78] = '|';
    }
}

void plotGoalTrace(PlotCanvas& canvas, const WaveTable& table) {
    const float n = static_cast<float>(table.sampleCount);
    for (int i = 0; i < kTraceColumns; ++i) {
        // x starts at 0 and grows by sampleCount/78 per column, up to 77·sampleCount/78.
        const float x = (n * kPhaseStep) * static_cast<float>(i);
        putMark(canvas, i, sampleWaveTable(table, x), '+');
    }
}

void plotNetworkTrace(PlotCanvas& canvas, Network& net) {
    for (int j = 0; j < kTraceColumns; ++j) {
        // The network gets phase j/78 as its single input, the same fraction as the goal's
        // x/sampleCount in that column.
        const float phase = static_cast<float>(j) * kPhaseStep;
        float output = 0.0f;
        evaluateNetwork(net, &phase, &output);
        putMark(canvas, j, output, '#');
    }
}

std::string renderPlotCanvas(const PlotCanvas& canvas) {
    std::string text;
    text.reserve(kPlotRows * kPlotColumns);
    for (int row = 0; row < kPlotRows; ++row) {
        // Each printed line holds 79 characters; the grid's last column is left out.
        text.append(canvas.cells + row * kPlotColumns, kPlotColumns - 1);
        text += '\n';
    }
    return text;
}
