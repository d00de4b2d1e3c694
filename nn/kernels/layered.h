#pragma once

// The layered mini-batch kernels, written once over an instruction set's
// vector operations (see vector_ops.h) and instantiated by each instruction
// set's file with its own compiler flags. They train any shape, one layer at
// a time, and know the network only through FastPlan.
//
// Layout: the 32 samples of a mini-batch lie across the vector lanes.
// - Forward and the backward error sums run one neuron per row and the 32
//   samples along the row, so every row is whole vectors whatever the layer
//   size, and each sample's sum is added in the reference loop's order.
// - The gradient sums run over the samples, one after the other in the
//   reference order, so there the lanes hold the inputs of the layer instead:
//   they read a transposed copy of the layer input whose column after the
//   last input is 1.0, which turns the bias gradient into one more weight
//   gradient (1 * delta is exact). The update is applied as each gradient
//   vector is finished. Where the inputs fill whole vectors (no spare lane
//   for the bias) the biases, and where the inputs would fill few lanes (a
//   single input, or a wide layer over a narrow one) the whole gradient,
//   put the neurons across the lanes instead, reading a transposed copy of
//   the deltas. An instruction set with kPairedGradient handles inputs that
//   fill at most half a vector with two neurons per vector instead.
// - A wide layer next to narrow ones streams through its neurons instead
//   (see singleHiddenBatch, firstLayerBackward and streamedMiddleLayer):
//   its values go straight into the sums of the layer above, and its
//   backward pass has its neurons across the lanes and computes each
//   sample's values again rather than reading transposed copies.

#include <stddef.h>
#include <stdint.h>

#include "nn/kernels/blocks.h"
#include "nn/kernels/plan.h"
#include "nn/kernels/vector_ops.h"

namespace fastkernel {

enum class RowEpilogue { Relu, Sigmoid, ReluDerivative, SigmoidDerivative };

// out[r][s] = epilogue(start_r + sum over c of coef[r * rowStride + c * colStride] * in[c][s])
// for Rows rows r and all 32 samples s; the sum runs over c in order, each
// term rounded as Fused says (see addProduct). The start is the row's bias,
// or 0 without biases. The derivative epilogues multiply by the derivative
// taken from derivFrom[r][s], the rows' activation values.
template <typename Ops, int Rows, RowEpilogue Epilogue, bool Fused>
NT_NOINLINE void rowBlock(float* out, const float* in, const float* coef, size_t rowStride,
                          size_t colStride, uint32_t cols, const float* biases, const float* derivFrom) {
    using V = typename Ops::V;
    constexpr int W = Ops::kWidth;
    for (int g = 0; g < kFastBatch; g += 2 * W) {
        V acc[Rows][2];
        for (int r = 0; r < Rows; ++r) {
            const V start = Epilogue == RowEpilogue::Relu || Epilogue == RowEpilogue::Sigmoid ? Ops::set1(biases[r]) : Ops::zero();
            acc[r][0] = start;
            acc[r][1] = start;
        }
        const float* x = in + g;
        const float* c = coef;
        for (uint32_t col = 0; col < cols; ++col) {
            const V x0 = Ops::load(x);
            const V x1 = Ops::load(x + W);
            for (int r = 0; r < Rows; ++r) {
                const V w = Ops::set1(c[r * rowStride]);
                acc[r][0] = addProduct<Ops, Fused>(acc[r][0], w, x0);
                acc[r][1] = addProduct<Ops, Fused>(acc[r][1], w, x1);
            }
            x += kFastBatch;
            c += colStride;
        }
        for (int r = 0; r < Rows; ++r) {
            for (int h = 0; h < 2; ++h) {
                float* dst = out + r * kFastBatch + g + h * W;
                const V z = acc[r][h];
                if constexpr (Epilogue == RowEpilogue::Relu) {
                    Ops::store(dst, Ops::relu(z));
                } else if constexpr (Epilogue == RowEpilogue::Sigmoid) {
                    Ops::store(dst, Ops::sigmoid(z));
                } else if constexpr (Epilogue == RowEpilogue::ReluDerivative) {
                    const V a = Ops::load(derivFrom + r * kFastBatch + g + h * W);
                    Ops::store(dst, Ops::reluDerivativeTimes(a, z));
                } else {
                    const V a = Ops::load(derivFrom + r * kFastBatch + g + h * W);
                    const V derivative = Ops::mul(Ops::sub(Ops::set1(1.0f), a), a);
                    Ops::store(dst, Ops::mul(derivative, z));
                }
            }
        }
    }
}

// With 32 vector registers, the last block of 8 rows takes up to 3 rows
// left after it: a block of 1 to 3 rows has too few sums to hide the latency
// of its additions, and costs a call of its own.
template <typename Ops>
constexpr bool mergesShortTail(uint32_t rows, uint32_t block) {
    return Ops::kWidth == 16 && block == 8 && rows > block && rows % block >= 1 && rows % block <= 3;
}

// Every row in blocks: the widest the instruction set unrolls, then 4, 2, 1.
template <typename Ops, RowEpilogue Epilogue, bool Fused>
void rowsWith(float* out, const float* in, const float* coef, size_t rowStride, size_t colStride,
              uint32_t rows, uint32_t cols, const float* biases, const float* derivFrom) {
    const auto block = [&]<int Rows>(uint32_t r) {
        rowBlock<Ops, Rows, Epilogue, Fused>(out + static_cast<size_t>(r) * kFastBatch, in, coef + r * rowStride, rowStride,
                                      colStride, cols, biases != nullptr ? biases + r : nullptr,
                                      derivFrom != nullptr ? derivFrom + static_cast<size_t>(r) * kFastBatch : nullptr);
    };
    if constexpr (Ops::kWidth == 16 && Ops::kRowBlock == 8) {
        if (mergesShortTail<Ops>(rows, 8)) {
            const uint32_t tail = rows % 8;
            const uint32_t r = forEachBlock<8>(0, rows - 8 - tail, block);
            withCount<3>(tail, [&]<int Tail>() { block.template operator()<8 + Tail>(r); });
            return;
        }
    }
    constexpr int kWidest = Ops::kRowBlock;
    forEachBlock<kWidest, (kWidest > 4 ? 4 : kWidest), (kWidest > 2 ? 2 : kWidest), 1>(0, rows, block);
}

template <typename Ops, bool Fused = Ops::kFusedTraining>
void rowsLayer(float* out, const float* in, const float* coef, size_t rowStride, size_t colStride,
               uint32_t rows, uint32_t cols, const float* biases, RowEpilogue epilogue,
               const float* derivFrom) {
    switch (epilogue) {
        case RowEpilogue::Relu:
            rowsWith<Ops, RowEpilogue::Relu, Fused>(out, in, coef, rowStride, colStride, rows, cols, biases, derivFrom);
            break;
        case RowEpilogue::Sigmoid:
            rowsWith<Ops, RowEpilogue::Sigmoid, Fused>(out, in, coef, rowStride, colStride, rows, cols, biases, derivFrom);
            break;
        case RowEpilogue::ReluDerivative:
            rowsWith<Ops, RowEpilogue::ReluDerivative, Fused>(out, in, coef, rowStride, colStride, rows, cols, biases,
                                                     derivFrom);
            break;
        case RowEpilogue::SigmoidDerivative:
            rowsWith<Ops, RowEpilogue::SigmoidDerivative, Fused>(out, in, coef, rowStride, colStride, rows, cols, biases,
                                                        derivFrom);
            break;
    }
}

// The gradients of Rows neurons (rows of `weights`) for InputVectors vectors of inputs
// from vector `firstVector` on, summed over the 32 samples in order, then
// applied: weight -= gradient * step. The vector that holds the bias column
// updates the row's last weights under a mask and the bias from its lane.
template <typename Ops, int Rows, int InputVectors>
NT_NOINLINE void gradientBlock(const float* transposed, uint32_t stride, const float* delta,
                               uint32_t firstVector, float* weights, float* biases, uint32_t fanIn,
                               float step) {
    using V = typename Ops::V;
    constexpr int W = Ops::kWidth;
    V acc[Rows][InputVectors];
    for (int r = 0; r < Rows; ++r) {
        for (int v = 0; v < InputVectors; ++v) acc[r][v] = Ops::zero();
    }
    const float* x = transposed + static_cast<size_t>(firstVector) * W;
    for (int s = 0; s < kFastBatch; ++s) {
        V in[InputVectors];
        for (int v = 0; v < InputVectors; ++v) in[v] = Ops::load(x + v * W);
        for (int r = 0; r < Rows; ++r) {
            const V d = Ops::set1(delta[r * kFastBatch + s]);
            for (int v = 0; v < InputVectors; ++v) acc[r][v] = addProduct<Ops>(acc[r][v], in[v], d);
        }
        x += stride;
    }
    const V stepVector = Ops::set1(step);
    if ((firstVector + InputVectors) * W <= fanIn) {
        // Whole vectors only, none overlapping another: each is read,
        // updated and written in turn, which keeps the weights in registers
        // rather than spilling a block's worth of them to the stack.
        for (int r = 0; r < Rows; ++r) {
            float* row = weights + static_cast<size_t>(r) * fanIn + static_cast<size_t>(firstVector) * W;
            for (int v = 0; v < InputVectors; ++v) {
                Ops::store(row + v * W, subtractProduct<Ops>(Ops::load(row + v * W), acc[r][v], stepVector));
            }
        }
        return;
    }
    // Every weight of the block is read before any is written: a row's
    // partial last vector shares a cache line with the next row, and a load
    // behind a masked store to that line would wait for the store to retire.
    V w[Rows][InputVectors];
    for (int r = 0; r < Rows; ++r) {
        const float* row = weights + static_cast<size_t>(r) * fanIn;
        for (int v = 0; v < InputVectors; ++v) {
            const uint32_t i0 = (firstVector + static_cast<uint32_t>(v)) * W;
            w[r][v] = i0 + W <= fanIn ? Ops::load(row + i0) : Ops::loadPartial(row + i0, fanIn - i0);
        }
    }
    for (int r = 0; r < Rows; ++r) {
        float* row = weights + static_cast<size_t>(r) * fanIn;
        for (int v = 0; v < InputVectors; ++v) {
            const uint32_t i0 = (firstVector + static_cast<uint32_t>(v)) * W;
            const V updated = subtractProduct<Ops>(w[r][v], acc[r][v], stepVector);
            if (i0 + W <= fanIn) {
                Ops::store(row + i0, updated);
                continue;
            }
            Ops::storePartial(row + i0, updated, fanIn - i0);
            biases[r] = subtractProduct<Ops>(biases[r], Ops::lane(acc[r][v], fanIn - i0), step);
        }
    }
}

// Every neuron's gradient for InputVectors vectors of inputs from
// firstVector on, in blocks of as many neurons as the accumulators hold,
// then 8, 4, 2, 1.
template <typename Ops, int InputVectors>
void gradientColumns(uint32_t rows, const float* transposed, uint32_t stride, const float* delta,
                     uint32_t firstVector, float* weights, float* biases, uint32_t fanIn, float step) {
    constexpr int kWidest = Ops::kAccumulators / InputVectors > 0 ? Ops::kAccumulators / InputVectors : 1;
    const auto block = [&]<int Rows>(uint32_t r) {
        gradientBlock<Ops, Rows, InputVectors>(transposed, stride, delta + static_cast<size_t>(r) * kFastBatch,
                                               firstVector, weights + static_cast<size_t>(r) * fanIn, biases + r,
                                               fanIn, step);
    };
    if constexpr (kWidest == 8) {
        if (mergesShortTail<Ops>(rows, 8)) {
            const uint32_t tail = rows % 8;
            const uint32_t r = forEachBlock<8>(0, rows - 8 - tail, block);
            withCount<3>(tail, [&]<int Tail>() { block.template operator()<8 + Tail>(r); });
            return;
        }
    }
    forEachBlock<kWidest, (kWidest > 8 ? 8 : kWidest), (kWidest > 4 ? 4 : kWidest), (kWidest > 2 ? 2 : kWidest), 1>(
        0, rows, block);
}

// Bias gradients of up to NeuronVectors vectors of neurons from j0 on, summed over the
// samples in order from the transposed deltas, and applied.
template <typename Ops, int NeuronVectors>
void biasVectors(uint32_t j0, uint32_t rows, const float* deltaTransposed, uint32_t stride, float* biases,
                 float step) {
    using V = typename Ops::V;
    constexpr uint32_t W = Ops::kWidth;
    V acc[NeuronVectors];
    for (int c = 0; c < NeuronVectors; ++c) acc[c] = Ops::zero();
    const float* x = deltaTransposed + j0;
    for (int s = 0; s < kFastBatch; ++s) {
        for (int c = 0; c < NeuronVectors; ++c) acc[c] = Ops::add(acc[c], Ops::load(x + c * W));
        x += stride;
    }
    const V stepVector = Ops::set1(step);
    for (uint32_t c = 0; c < NeuronVectors; ++c) {
        const uint32_t j = j0 + c * W;
        if (j + W <= rows) {
            Ops::store(biases + j, subtractProduct<Ops>(Ops::load(biases + j), acc[c], stepVector));
        } else if (j < rows) {
            Ops::storePartial(biases + j, subtractProduct<Ops>(Ops::loadPartial(biases + j, rows - j), acc[c], stepVector),
                              rows - j);
        }
    }
}

// Bias gradients with the neurons across the lanes, from a transposed copy
// of the deltas.
template <typename Ops>
NT_NOINLINE void biasesFromDeltas(uint32_t rows, const float* delta, float* biases, float step,
                                  float* deltaTransposed, uint32_t stride) {
    constexpr uint32_t W = Ops::kWidth;
    Ops::transpose(deltaTransposed, stride, delta, rows);
    // Vectors of neurons, the last possibly partial, four at a time.
    forEachBlock<4, 3, 2, 1>(0, (rows + W - 1) / W, [&]<int NeuronVectors>(uint32_t v) {
        biasVectors<Ops, NeuronVectors>(v * W, rows, deltaTransposed, stride, biases, step);
    });
}

// Gradients of up to NeuronVectors vectors of neurons from j0 on, for a layer with a
// single input, and their update.
template <typename Ops, int NeuronVectors>
void singleInputVectors(uint32_t j0, uint32_t rows, const float* input, const float* deltaTransposed,
                        uint32_t stride, float* weights, float* biases, float step) {
    using V = typename Ops::V;
    constexpr uint32_t W = Ops::kWidth;
    V weightAcc[NeuronVectors];
    V biasAcc[NeuronVectors];
    for (int c = 0; c < NeuronVectors; ++c) {
        weightAcc[c] = Ops::zero();
        biasAcc[c] = Ops::zero();
    }
    const float* d = deltaTransposed + j0;
    for (int s = 0; s < kFastBatch; ++s) {
        const V x = Ops::set1(input[s]);
        for (int c = 0; c < NeuronVectors; ++c) {
            const V dv = Ops::load(d + c * W);
            weightAcc[c] = addProduct<Ops>(weightAcc[c], x, dv);
            biasAcc[c] = Ops::add(biasAcc[c], dv);
        }
        d += stride;
    }
    const V stepVector = Ops::set1(step);
    for (uint32_t c = 0; c < NeuronVectors; ++c) {
        const uint32_t j = j0 + c * W;
        if (j >= rows) break;
        const uint32_t count = rows - j < W ? rows - j : W;
        if (count == W) {
            Ops::store(weights + j, subtractProduct<Ops>(Ops::load(weights + j), weightAcc[c], stepVector));
            Ops::store(biases + j, subtractProduct<Ops>(Ops::load(biases + j), biasAcc[c], stepVector));
        } else {
            // The next mini-batch starts by loading these weights and biases
            // one by one. Loads from a masked store wait for it to retire,
            // so the few lanes go out as single floats instead.
            float updatedWeights[W];
            float updatedBiases[W];
            Ops::store(updatedWeights, subtractProduct<Ops>(Ops::loadPartial(weights + j, count), weightAcc[c], stepVector));
            Ops::store(updatedBiases, subtractProduct<Ops>(Ops::loadPartial(biases + j, count), biasAcc[c], stepVector));
            for (uint32_t k = 0; k < count; ++k) {
                weights[j + k] = updatedWeights[k];
                biases[j + k] = updatedBiases[k];
            }
        }
    }
}

// Gradient and update of a layer with a single input (the first hidden
// layer): its weights form one contiguous column, so neurons go across the
// lanes, reading transposed deltas, and the one input is broadcast.
template <typename Ops>
NT_NOINLINE void gradientSingleInput(uint32_t rows, const float* input, const float* delta, float* weights,
                                     float* biases, float step, float* deltaTransposed, uint32_t stride) {
    constexpr uint32_t W = Ops::kWidth;
    Ops::transpose(deltaTransposed, stride, delta, rows);
    // Vectors of neurons, the last possibly partial, four at a time.
    forEachBlock<4, 3, 2, 1>(0, (rows + W - 1) / W, [&]<int NeuronVectors>(uint32_t v) {
        singleInputVectors<Ops, NeuronVectors>(v * W, rows, input, deltaTransposed, stride, weights, biases, step);
    });
}

// Gradients of NeuronVectors vectors of neurons from j0 on for Inputs inputs from i0 on,
// with the neurons across the lanes: each input's value for a sample is
// broadcast from the layer below's values, the deltas come transposed. The
// biases are summed along with the first inputs.
template <typename Ops, int NeuronVectors, int Inputs>
NT_NOINLINE void neuronLanesBlock(uint32_t j0, uint32_t rows, const float* below, uint32_t i0,
                                  const float* deltaTransposed, uint32_t stride, float* weights, float* biases,
                                  uint32_t fanIn, float step, bool withBias) {
    using V = typename Ops::V;
    constexpr uint32_t W = Ops::kWidth;
    V acc[Inputs][NeuronVectors];
    V biasAcc[NeuronVectors];
    for (int c = 0; c < NeuronVectors; ++c) {
        biasAcc[c] = Ops::zero();
        for (int i = 0; i < Inputs; ++i) acc[i][c] = Ops::zero();
    }
    const float* d = deltaTransposed + j0;
    const float* x = below + static_cast<size_t>(i0) * kFastBatch;
    for (int s = 0; s < kFastBatch; ++s) {
        V dv[NeuronVectors];
        for (int c = 0; c < NeuronVectors; ++c) dv[c] = Ops::load(d + c * W);
        for (int i = 0; i < Inputs; ++i) {
            const V xv = Ops::set1(x[i * kFastBatch + s]);
            for (int c = 0; c < NeuronVectors; ++c) acc[i][c] = addProduct<Ops>(acc[i][c], xv, dv[c]);
        }
        if (withBias) {
            for (int c = 0; c < NeuronVectors; ++c) biasAcc[c] = Ops::add(biasAcc[c], dv[c]);
        }
        d += stride;
    }
    // Inputs that are a neuron's whole row: the rows of a vector of neurons
    // lie end to end, and the sums, interleaved, update them whole.
    uint32_t whole = 0;
    if constexpr (Ops::kInterleaveRows >= Inputs && Inputs >= 2) {
        if (fanIn == Inputs) {
            const V stepVector = Ops::set1(step);
            for (uint32_t c = 0; c < NeuronVectors && j0 + (c + 1) * W <= rows; ++c, ++whole) {
                V columns[Inputs];
                for (int i = 0; i < Inputs; ++i) columns[i] = acc[i][c];
                V rowsOfSums[Inputs];
                Ops::template interleaveRows<Inputs>(columns, rowsOfSums);
                float* w = weights + static_cast<size_t>(j0 + c * W) * Inputs;
                for (uint32_t m = 0; m < Inputs; ++m) {
                    Ops::store(w + m * W, subtractProduct<Ops>(Ops::load(w + m * W), rowsOfSums[m], stepVector));
                }
            }
        }
    }
    // Otherwise a neuron's weights lie fanIn apart, so the sums go through
    // memory to be applied one by one.
    float sums[Inputs][NeuronVectors * W];
    for (int i = 0; i < Inputs; ++i) {
        for (int c = 0; c < NeuronVectors; ++c) Ops::store(&sums[i][c * W], acc[i][c]);
    }
    const uint32_t end = rows - j0 < NeuronVectors * W ? rows : j0 + NeuronVectors * W;
    for (uint32_t j = j0 + whole * W; j < end; ++j) {
        float* w = weights + static_cast<size_t>(j) * fanIn + i0;
        for (int i = 0; i < Inputs; ++i) w[i] = subtractProduct<Ops>(w[i], sums[i][j - j0], step);
    }
    if (!withBias) return;
    const V stepVector = Ops::set1(step);
    for (uint32_t c = 0; c < NeuronVectors; ++c) {
        const uint32_t j = j0 + c * W;
        if (j >= rows) break;
        const uint32_t count = rows - j < W ? rows - j : W;
        if (count == W) {
            Ops::store(biases + j, subtractProduct<Ops>(Ops::load(biases + j), biasAcc[c], stepVector));
        } else {
            Ops::storePartial(biases + j, subtractProduct<Ops>(Ops::loadPartial(biases + j, count), biasAcc[c], stepVector),
                              count);
        }
    }
}

// A row of up to kWideInputs inputs in one block (as many sums as the
// accumulators hold, so the updates can go out whole), else four at a time.
template <typename Ops, int NeuronVectors>
void neuronLanesColumns(uint32_t j0, uint32_t rows, const float* below, const float* deltaTransposed,
                        uint32_t stride, float* weights, float* biases, uint32_t fanIn, float step) {
    const auto block = [&]<int Inputs>(uint32_t i0) {
        neuronLanesBlock<Ops, NeuronVectors, Inputs>(j0, rows, below, i0, deltaTransposed, stride, weights, biases,
                                                     fanIn, step, i0 == 0);
    };
    constexpr int kWideInputs = Ops::kAccumulators / NeuronVectors < 8 ? Ops::kAccumulators / NeuronVectors : 8;
    if constexpr (kWideInputs > 4) {
        if (fanIn > 4 && fanIn <= static_cast<uint32_t>(kWideInputs)) {
            withCount<kWideInputs>(fanIn, [&]<int Inputs>() { block.template operator()<Inputs>(0); });
            return;
        }
    }
    forEachBlock<4, 3, 2, 1>(0, fanIn, block);
}

// Whether a layer's gradient costs clearly less with its neurons across the
// lanes than with its inputs across them: so for wide layers over narrow
// ones, where the inputs would fill few lanes. Counted per mini-batch: vector
// multiply-adds, and the neuron layout's one-by-one updates at a quarter each.
template <typename Ops>
constexpr bool neuronLanesCheaper(uint32_t rows, uint32_t fanIn) {
    constexpr uint64_t W = Ops::kWidth;
    if (W == 1 || fanIn < 2) return false;
    const uint64_t inputVectors = fanIn % W != 0 ? fanIn / W + 1 : fanIn / W;
    const uint64_t byInputs = kFastBatch * rows * inputVectors;
    const uint64_t byNeurons = kFastBatch * ((rows + W - 1) / W) * (fanIn + 1) + uint64_t{rows} * fanIn / 4;
    return 4 * byNeurons < 3 * byInputs;
}

// Whether a layer's gradient reads the transposed copy of its input.
template <typename Ops>
constexpr bool gradientReadsTransposedInput(uint32_t rows, uint32_t fanIn) {
    return !(fanIn == 1 && Ops::kWidth > 1) && !neuronLanesCheaper<Ops>(rows, fanIn);
}

// Gradient and update of one layer: `delta` (rows, 32) of its neurons,
// `below` (fanIn, 32) its input and `transposed` the same with the bias
// column. When the inputs fill whole vectors the bias column would cost a
// vector of its own per neuron; the biases are then summed across neurons
// instead.
template <typename Ops>
void gradientLayer(uint32_t rows, const float* below, const float* transposed, uint32_t stride,
                   const float* delta, float* weights, float* biases, uint32_t fanIn, float step,
                   float* deltaTransposed, uint32_t deltaStride) {
    constexpr uint32_t W = Ops::kWidth;
    if (fanIn == 1 && W > 1) {
        gradientSingleInput<Ops>(rows, below, delta, weights, biases, step, deltaTransposed, deltaStride);
        return;
    }
    if constexpr (Ops::kPairedGradient) {
        // Inputs that fill at most half a vector: two neurons share one.
        if (fanIn >= 2 && 2 * fanIn <= W && rows >= 2 && !neuronLanesCheaper<Ops>(rows, fanIn)) {
            Ops::transpose(deltaTransposed, deltaStride, delta, rows);
            Ops::pairedGradient(rows, transposed, stride, deltaTransposed, deltaStride, weights, biases, fanIn, step);
            return;
        }
    }
    if (neuronLanesCheaper<Ops>(rows, fanIn)) {
        Ops::transpose(deltaTransposed, deltaStride, delta, rows);
        uint32_t j0 = 0;
        for (; j0 + W < rows; j0 += 2 * W) {
            neuronLanesColumns<Ops, 2>(j0, rows, below, deltaTransposed, deltaStride, weights, biases, fanIn, step);
        }
        if (j0 < rows) {
            neuronLanesColumns<Ops, 1>(j0, rows, below, deltaTransposed, deltaStride, weights, biases, fanIn, step);
        }
        return;
    }
    const bool biasInLastVector = fanIn % W != 0 || fanIn == 0;
    const uint32_t vectors = biasInLastVector ? fanIn / W + 1 : fanIn / W;
    forEachBlock<4, 3, 2, 1>(0, vectors, [&]<int InputVectors>(uint32_t v) {
        gradientColumns<Ops, InputVectors>(rows, transposed, stride, delta, v, weights, biases, fanIn, step);
    });
    if (!biasInLastVector) biasesFromDeltas<Ops>(rows, delta, biases, step, deltaTransposed, deltaStride);
}

// values (size, 32) to transposed (32, stride), with 1.0 in column `size`
// and 0 after it up to the next multiple of the tile width.
template <typename Ops>
NT_NOINLINE void transposeValues(float* transposed, uint32_t stride, const float* values, uint32_t size) {
    Ops::transpose(transposed, stride, values, size);
}

// delta = f'(z) * (a - t) for the output layer, f' taken from a.
template <typename Ops>
NT_NOINLINE void outputDeltas(float* delta, const FastLayer& layer, const float* targets) {
    if (layer.size == 1 && layer.sigmoid) {
        using V = typename Ops::V;
        for (int s = 0; s < kFastBatch; s += Ops::kWidth) {
            const V a = Ops::load(layer.values + s);
            const V derivative = Ops::mul(Ops::sub(Ops::set1(1.0f), a), a);
            Ops::store(delta + s, Ops::mul(derivative, Ops::sub(a, Ops::load(targets + s))));
        }
        return;
    }
    for (uint32_t j = 0; j < layer.size; ++j) {
        const float* a = layer.values + static_cast<size_t>(j) * kFastBatch;
        float* d = delta + static_cast<size_t>(j) * kFastBatch;
        for (int s = 0; s < kFastBatch; ++s) {
            const float value = a[s];
            const float error = value - targets[static_cast<size_t>(s) * layer.size + j];
            const float derivative = layer.sigmoid ? (1.0f - value) * value : (value > 0.0f ? 1.0f : 0.0f);
            d[s] = derivative * error;
        }
    }
}

// Copies 32 samples' inputs into layer 0 by neuron and, if asked, by sample.
template <typename Ops>
void loadInputs(const FastLayer& input, const float* inputs, bool bySample) {
    if (input.size == 1) {
        for (int s = 0; s < kFastBatch; s += Ops::kWidth) Ops::store(input.values + s, Ops::load(inputs + s));
    } else {
        for (uint32_t i = 0; i < input.size; ++i) {
            for (int s = 0; s < kFastBatch; ++s) {
                input.values[static_cast<size_t>(i) * kFastBatch + s] = inputs[static_cast<size_t>(s) * input.size + i];
            }
        }
    }
    if (!bySample) return;
    for (int s = 0; s < kFastBatch; ++s) {
        for (uint32_t i = 0; i < input.size; ++i) {
            input.transposed[static_cast<size_t>(s) * input.transposedStride + i] =
                inputs[static_cast<size_t>(s) * input.size + i];
        }
    }
}

// A network of one hidden layer (ReLU, over the single input, under the
// sigmoid output) streams through its neurons instead of going layer by
// layer: a wide hidden layer's values and their transposed copies (32
// floats a neuron) would leave the cache, while its parameters (3 floats a
// neuron) stay in it.
inline bool streamsSingleHiddenLayer(const FastPlan& plan) {
    return plan.layerCount == 3 && plan.layers[1].size >= 1 && !plan.layers[1].sigmoid && plan.layers[2].sigmoid;
}

// The output's sums for 32 samples: each hidden neuron's values are computed
// as the layer's forward pass computes them and added to every sample's sum
// right away, neuron after neuron, as the reference adds them.
template <typename Ops, bool Fused>
NT_NOINLINE void singleHiddenForward(const FastPlan& plan, const float* inputs) {
    using V = typename Ops::V;
    constexpr int W = Ops::kWidth;
    constexpr int kVectors = kFastBatch / W;
    const FastLayer& hidden = plan.layers[1];
    const FastLayer& output = plan.layers[2];
    V x[kVectors];
    V sum[kVectors];
    for (int v = 0; v < kVectors; ++v) {
        x[v] = Ops::load(inputs + v * W);
        sum[v] = Ops::set1(output.biases[0]);
    }
    for (uint32_t j = 0; j < hidden.size; ++j) {
        const V w = Ops::set1(hidden.weights[j]);
        const V b = Ops::set1(hidden.biases[j]);
        const V up = Ops::set1(output.weights[j]);
        for (int v = 0; v < kVectors; ++v) {
            const V a = Ops::relu(addProduct<Ops, Fused>(b, w, x[v]));
            sum[v] = addProduct<Ops, Fused>(sum[v], up, a);
        }
    }
    for (int v = 0; v < kVectors; ++v) Ops::store(output.values + v * W, Ops::sigmoid(sum[v]));
}

// Gradients and updates of NeuronVectors vectors of hidden neurons with the
// neurons across the lanes, their lanes' parameters in w1, b1 and w2 (from
// the hidden layer's weights and biases and the output's weights). Each
// sample's hidden values are computed again the way the forward pass did,
// so nothing of the layer's 32 x size values was kept.
template <typename Ops, int NeuronVectors>
inline void singleHiddenGradients(const float* inputs, const float* delta, float* w1, float* b1, float* w2,
                                  float hiddenStep, float outputStep) {
    using V = typename Ops::V;
    constexpr int W = Ops::kWidth;
    V weight[NeuronVectors], bias[NeuronVectors], up[NeuronVectors];
    V weightAcc[NeuronVectors], biasAcc[NeuronVectors], upAcc[NeuronVectors];
    for (int c = 0; c < NeuronVectors; ++c) {
        weight[c] = Ops::load(w1 + c * W);
        bias[c] = Ops::load(b1 + c * W);
        up[c] = Ops::load(w2 + c * W);
        weightAcc[c] = Ops::zero();
        biasAcc[c] = Ops::zero();
        upAcc[c] = Ops::zero();
    }
    for (int s = 0; s < kFastBatch; ++s) {
        const V x = Ops::set1(inputs[s]);
        const V d = Ops::set1(delta[s]);
        for (int c = 0; c < NeuronVectors; ++c) {
            const V a = Ops::relu(addProduct<Ops>(bias[c], weight[c], x));
            // The hidden neuron's error: the output's one term, then the
            // ReLU's derivative.
            const V below = Ops::reluDerivativeTimes(a, addProduct<Ops>(Ops::zero(), up[c], d));
            upAcc[c] = addProduct<Ops>(upAcc[c], a, d);
            weightAcc[c] = addProduct<Ops>(weightAcc[c], x, below);
            biasAcc[c] = Ops::add(biasAcc[c], below);
        }
    }
    const V hiddenStepVector = Ops::set1(hiddenStep);
    const V outputStepVector = Ops::set1(outputStep);
    for (int c = 0; c < NeuronVectors; ++c) {
        Ops::store(w1 + c * W, subtractProduct<Ops>(weight[c], weightAcc[c], hiddenStepVector));
        Ops::store(b1 + c * W, subtractProduct<Ops>(bias[c], biasAcc[c], hiddenStepVector));
        Ops::store(w2 + c * W, subtractProduct<Ops>(up[c], upAcc[c], outputStepVector));
    }
}

// One mini-batch of a network of one hidden layer. The backward pass takes
// the hidden neurons a few vectors at a time, each block's error sums read
// the output weights before the block updates them, and no block reads
// another's parameters, so the updates can follow each block at once.
template <typename Ops>
void singleHiddenBatch(const FastPlan& plan, const float* inputs, const float* targets) {
    constexpr uint32_t W = Ops::kWidth;
    constexpr int kBlock = Ops::kAccumulators / 4 > 0 ? Ops::kAccumulators / 4 : 1;
    const FastLayer& hidden = plan.layers[1];
    const FastLayer& output = plan.layers[2];
    singleHiddenForward<Ops, Ops::kFusedTraining>(plan, inputs);
    float* delta = plan.deltaA;
    outputDeltas<Ops>(delta, output, targets);
    float outputBiasGradient = 0.0f;
    for (int s = 0; s < kFastBatch; ++s) outputBiasGradient += delta[s];

    const uint32_t size = hidden.size;
    const uint32_t whole = size / W * W;
    forEachBlock<kBlock, 1>(0, whole / W, [&]<int NeuronVectors>(uint32_t v) {
        const uint32_t j = v * W;
        singleHiddenGradients<Ops, NeuronVectors>(inputs, delta, hidden.weights + j, hidden.biases + j,
                                                  output.weights + j, hidden.step, output.step);
    });
    if (whole < size) {
        // The last neurons through a vector of copies padded with 0: the
        // next mini-batch reads these parameters one by one, and a load
        // from a masked store would wait for the store to retire.
        const uint32_t count = size - whole;
        float w1[W] = {};
        float b1[W] = {};
        float w2[W] = {};
        for (uint32_t k = 0; k < count; ++k) {
            w1[k] = hidden.weights[whole + k];
            b1[k] = hidden.biases[whole + k];
            w2[k] = output.weights[whole + k];
        }
        singleHiddenGradients<Ops, 1>(inputs, delta, w1, b1, w2, hidden.step, output.step);
        for (uint32_t k = 0; k < count; ++k) {
            hidden.weights[whole + k] = w1[k];
            hidden.biases[whole + k] = b1[k];
            output.weights[whole + k] = w2[k];
        }
    }
    output.biases[0] = subtractProduct<Ops>(output.biases[0], outputBiasGradient, output.step);
}

// The first hidden layer under a narrow second one (at most
// kStreamedAbove ReLU neurons) takes its backward pass together with the
// second layer's gradient, its neurons across the lanes: its values are
// computed again per sample the way the forward pass did, the second
// layer's few deltas are broadcast, and neither the layer's values nor its
// deltas are ever transposed.
constexpr uint32_t kStreamedAbove = 8;

inline bool streamsFirstLayerBackward(const FastPlan& plan) {
    return plan.layerCount >= 4 && plan.layers[1].size >= 1 && plan.layers[2].size >= 1 &&
           plan.layers[2].size <= kStreamedAbove && !plan.layers[1].sigmoid && !plan.layers[2].sigmoid;
}

// NeuronVectors vectors of first-layer neurons: their parameters in w1 and
// b1, the second layer's weights on them in w2 (Above rows, aboveStride
// apart). Per sample the neurons' values again, then for each neuron above
// in order its weight gradient and its term of the error sum, then the
// ReLU's derivative and this layer's gradients; the updates follow.
template <typename Ops, int Above, int NeuronVectors>
inline void firstLayerGradients(const float* inputs, const float* deltaAbove, float* w1, float* b1, float* w2,
                                size_t aboveStride, float step, float stepAbove) {
    using V = typename Ops::V;
    constexpr int W = Ops::kWidth;
    V weight[NeuronVectors], bias[NeuronVectors];
    V weightAcc[NeuronVectors], biasAcc[NeuronVectors], upAcc[Above][NeuronVectors];
    for (int c = 0; c < NeuronVectors; ++c) {
        weight[c] = Ops::load(w1 + c * W);
        bias[c] = Ops::load(b1 + c * W);
        weightAcc[c] = Ops::zero();
        biasAcc[c] = Ops::zero();
        for (int k = 0; k < Above; ++k) upAcc[k][c] = Ops::zero();
    }
    for (int s = 0; s < kFastBatch; ++s) {
        const V x = Ops::set1(inputs[s]);
        V a[NeuronVectors], error[NeuronVectors];
        for (int c = 0; c < NeuronVectors; ++c) {
            a[c] = Ops::relu(addProduct<Ops>(bias[c], weight[c], x));
            error[c] = Ops::zero();
        }
        for (int k = 0; k < Above; ++k) {
            const V d = Ops::set1(deltaAbove[k * kFastBatch + s]);
            for (int c = 0; c < NeuronVectors; ++c) {
                error[c] = addProduct<Ops>(error[c], Ops::load(w2 + k * aboveStride + c * W), d);
                upAcc[k][c] = addProduct<Ops>(upAcc[k][c], a[c], d);
            }
        }
        for (int c = 0; c < NeuronVectors; ++c) {
            const V below = Ops::reluDerivativeTimes(a[c], error[c]);
            weightAcc[c] = addProduct<Ops>(weightAcc[c], x, below);
            biasAcc[c] = Ops::add(biasAcc[c], below);
        }
    }
    const V stepVector = Ops::set1(step);
    const V stepAboveVector = Ops::set1(stepAbove);
    for (int c = 0; c < NeuronVectors; ++c) {
        Ops::store(w1 + c * W, subtractProduct<Ops>(weight[c], weightAcc[c], stepVector));
        Ops::store(b1 + c * W, subtractProduct<Ops>(bias[c], biasAcc[c], stepVector));
        for (int k = 0; k < Above; ++k) {
            float* up = w2 + k * aboveStride + c * W;
            Ops::store(up, subtractProduct<Ops>(Ops::load(up), upAcc[k][c], stepAboveVector));
        }
    }
}

// The second layer's gradient and update, the first layer's error sums,
// gradient and update, from the second layer's deltas (Above rows).
template <typename Ops, int Above>
NT_NOINLINE void firstLayerBackward(const FastPlan& plan, const float* deltaAbove) {
    constexpr uint32_t W = Ops::kWidth;
    constexpr int kFit = Ops::kAccumulators / (Above + 2);
    constexpr int kBlock = kFit < 1 ? 1 : kFit > 4 ? 4 : kFit;
    const FastLayer& first = plan.layers[1];
    const FastLayer& above = plan.layers[2];
    const float* inputs = plan.layers[0].values;
    const uint32_t size = first.size;
    const uint32_t whole = size / W * W;
    forEachBlock<kBlock, 1>(0, whole / W, [&]<int NeuronVectors>(uint32_t v) {
        const uint32_t j = v * W;
        firstLayerGradients<Ops, Above, NeuronVectors>(inputs, deltaAbove, first.weights + j, first.biases + j,
                                                       above.weights + j, size, first.step, above.step);
    });
    if (whole < size) {
        // The last neurons through copies padded with 0 (see singleHiddenBatch).
        const uint32_t count = size - whole;
        float w1[W] = {};
        float b1[W] = {};
        float w2[Above * W] = {};
        for (uint32_t i = 0; i < count; ++i) {
            w1[i] = first.weights[whole + i];
            b1[i] = first.biases[whole + i];
            for (int k = 0; k < Above; ++k) w2[k * W + i] = above.weights[static_cast<size_t>(k) * size + whole + i];
        }
        firstLayerGradients<Ops, Above, 1>(inputs, deltaAbove, w1, b1, w2, W, first.step, above.step);
        for (uint32_t i = 0; i < count; ++i) {
            first.weights[whole + i] = w1[i];
            first.biases[whole + i] = b1[i];
            for (int k = 0; k < Above; ++k) above.weights[static_cast<size_t>(k) * size + whole + i] = w2[k * W + i];
        }
    }
    for (int k = 0; k < Above; ++k) {
        float sum = 0.0f;
        for (int s = 0; s < kFastBatch; ++s) sum += deltaAbove[k * kFastBatch + s];
        above.biases[k] = subtractProduct<Ops>(above.biases[k], sum, above.step);
    }
}

// A hidden layer between two narrow hidden layers (at most kStreamedNarrow
// neurons each, as in 3x200x3) streams through its neurons three times: the
// forward pass adds each neuron's values to the sums of the layer above as
// soon as they are known; the error pass computes each neuron's delta from
// the few deltas above and adds it to the error sums of the few neurons
// below; and one pass with the neurons across the lanes takes both layers'
// gradients, computing each sample's values and deltas of the layer again.
// So the wide layer's sums never run as blocks of rows with a term or
// three each, its deltas are never stored, and nothing of it is transposed.
constexpr uint32_t kStreamedNarrow = 8;

// Which layer streams so: the first that can, or 0 for none.
template <typename Ops>
int streamedMiddleLayer(const FastPlan& plan) {
    // Beyond this many neurons below and above together, the gradient
    // pass's sums and weights no longer fit the registers.
    constexpr uint32_t kNarrowPair = Ops::kAccumulators >= 16 ? 12 : 8;
    for (int l = 2; l + 2 < plan.layerCount; ++l) {
        const FastLayer& below = plan.layers[l - 1];
        const FastLayer& layer = plan.layers[l];
        const FastLayer& above = plan.layers[l + 1];
        if (below.size >= 1 && below.size <= kStreamedNarrow && above.size >= 1 && above.size <= kStreamedNarrow &&
            below.size + above.size <= kNarrowPair && layer.size > kStreamedNarrow && !below.sigmoid && !layer.sigmoid &&
            !above.sigmoid) {
            return l;
        }
    }
    return 0;
}

// Values of layer l and of the layer above, Below and Above neurons wide,
// two vectors of samples at a time; layer l's own are kept only if asked.
template <typename Ops, int Below, int Above, bool Keep>
NT_NOINLINE void streamedForward(const FastPlan& plan, int l) {
    using V = typename Ops::V;
    constexpr int W = Ops::kWidth;
    const FastLayer& above = plan.layers[l + 1];
    // The layers' pointers held apart from the plan, which the compiler
    // would otherwise read again after every store of a value.
    const float* const in = plan.layers[l - 1].values;
    const float* const weights = plan.layers[l].weights;
    const float* const biases = plan.layers[l].biases;
    const float* const upWeights = above.weights;
    float* const values = plan.layers[l].values;
    const uint32_t size = plan.layers[l].size;
    for (int g = 0; g < kFastBatch; g += 2 * W) {
        V sum[Above][2];
        for (int k = 0; k < Above; ++k) sum[k][0] = sum[k][1] = Ops::set1(above.biases[k]);
        for (uint32_t j = 0; j < size; ++j) {
            const float* w = weights + static_cast<size_t>(j) * Below;
            const V bias = Ops::set1(biases[j]);
            V a[2];
            for (int h = 0; h < 2; ++h) {
                V z = bias;
                for (int i = 0; i < Below; ++i) {
                    z = addProduct<Ops>(z, Ops::set1(w[i]), Ops::load(in + i * kFastBatch + g + h * W));
                }
                a[h] = Ops::relu(z);
                if constexpr (Keep) Ops::store(values + static_cast<size_t>(j) * kFastBatch + g + h * W, a[h]);
            }
            for (int k = 0; k < Above; ++k) {
                const V up = Ops::set1(upWeights[static_cast<size_t>(k) * size + j]);
                for (int h = 0; h < 2; ++h) sum[k][h] = addProduct<Ops>(sum[k][h], up, a[h]);
            }
        }
        for (int k = 0; k < Above; ++k) {
            for (int h = 0; h < 2; ++h) Ops::store(above.values + k * kFastBatch + g + h * W, Ops::relu(sum[k][h]));
        }
    }
}

// The deltas of the layer below layer l from those of the layer above it:
// each neuron's delta of layer l in turn, added to the error sums below.
template <typename Ops, int Below, int Above>
NT_NOINLINE void streamedErrors(const FastPlan& plan, int l, const float* deltaAbove, float* deltaBelow) {
    using V = typename Ops::V;
    constexpr int W = Ops::kWidth;
    const FastLayer& below = plan.layers[l - 1];
    const FastLayer& layer = plan.layers[l];
    const FastLayer& above = plan.layers[l + 1];
    const uint32_t size = layer.size;
    for (int g = 0; g < kFastBatch; g += 2 * W) {
        V error[Below][2];
        for (int i = 0; i < Below; ++i) error[i][0] = error[i][1] = Ops::zero();
        V d[Above][2];
        for (int k = 0; k < Above; ++k) {
            for (int h = 0; h < 2; ++h) d[k][h] = Ops::load(deltaAbove + k * kFastBatch + g + h * W);
        }
        for (uint32_t j = 0; j < size; ++j) {
            V e[2] = {Ops::zero(), Ops::zero()};
            for (int k = 0; k < Above; ++k) {
                const V up = Ops::set1(above.weights[static_cast<size_t>(k) * size + j]);
                for (int h = 0; h < 2; ++h) e[h] = addProduct<Ops>(e[h], up, d[k][h]);
            }
            const float* w = layer.weights + static_cast<size_t>(j) * Below;
            for (int h = 0; h < 2; ++h) {
                const V delta = Ops::reluDerivativeTimes(Ops::load(layer.values + static_cast<size_t>(j) * kFastBatch + g + h * W), e[h]);
                for (int i = 0; i < Below; ++i) error[i][h] = addProduct<Ops>(error[i][h], Ops::set1(w[i]), delta);
            }
        }
        for (int i = 0; i < Below; ++i) {
            for (int h = 0; h < 2; ++h) {
                const V a = Ops::load(below.values + i * kFastBatch + g + h * W);
                Ops::store(deltaBelow + i * kFastBatch + g + h * W, Ops::reluDerivativeTimes(a, error[i][h]));
            }
        }
    }
}

// One vector of neurons of layer l: the columns of their weights in
// `columns` (Below rows of W), their biases in `bias`, the weights of the
// layer above on them in `up` (Above rows, upStride apart). Updates the
// biases and the weights above in place and leaves the weights' gradient
// sums in `sums` (Below rows of W).
template <typename Ops, int Below, int Above>
inline void streamedGradientVector(const float* values, const float* deltaAbove, const float* columns, float* bias,
                                   float* up, size_t upStride, float* sums, float step, float stepAbove) {
    using V = typename Ops::V;
    constexpr int W = Ops::kWidth;
    V column[Below], weightAcc[Below], upWeight[Above], upAcc[Above];
    for (int i = 0; i < Below; ++i) {
        column[i] = Ops::load(columns + i * W);
        weightAcc[i] = Ops::zero();
    }
    for (int k = 0; k < Above; ++k) {
        upWeight[k] = Ops::load(up + k * upStride);
        upAcc[k] = Ops::zero();
    }
    const V b = Ops::load(bias);
    V biasAcc = Ops::zero();
    for (int s = 0; s < kFastBatch; ++s) {
        V x[Below];
        V z = b;
        for (int i = 0; i < Below; ++i) {
            x[i] = Ops::set1(values[i * kFastBatch + s]);
            z = addProduct<Ops>(z, column[i], x[i]);
        }
        const V a = Ops::relu(z);
        V e = Ops::zero();
        for (int k = 0; k < Above; ++k) {
            const V d = Ops::set1(deltaAbove[k * kFastBatch + s]);
            e = addProduct<Ops>(e, upWeight[k], d);
            upAcc[k] = addProduct<Ops>(upAcc[k], a, d);
        }
        const V delta = Ops::reluDerivativeTimes(a, e);
        for (int i = 0; i < Below; ++i) weightAcc[i] = addProduct<Ops>(weightAcc[i], x[i], delta);
        biasAcc = Ops::add(biasAcc, delta);
    }
    const V stepVector = Ops::set1(step);
    const V stepAboveVector = Ops::set1(stepAbove);
    Ops::store(bias, subtractProduct<Ops>(b, biasAcc, stepVector));
    for (int k = 0; k < Above; ++k) Ops::store(up + k * upStride, subtractProduct<Ops>(upWeight[k], upAcc[k], stepAboveVector));
    for (int i = 0; i < Below; ++i) Ops::store(sums + i * W, weightAcc[i]);
}

// Gradients and updates of layer l and the layer above, from the deltas
// above (Above rows) and the values below.
template <typename Ops, int Below, int Above>
NT_NOINLINE void streamedGradients(const FastPlan& plan, int l, const float* deltaAbove) {
    constexpr uint32_t W = Ops::kWidth;
    const FastLayer& below = plan.layers[l - 1];
    const FastLayer& layer = plan.layers[l];
    const FastLayer& above = plan.layers[l + 1];
    const uint32_t size = layer.size;
    for (uint32_t j0 = 0; j0 < size; j0 += W) {
        const uint32_t count = size - j0 < W ? size - j0 : W;
        // A neuron's weights lie Below apart: their columns, and the
        // gradient sums back, go one float at a time. The last neurons
        // go through copies padded with 0 (see singleHiddenBatch).
        float columns[Below * W] = {};
        float sums[Below * W];
        float* rows = layer.weights + static_cast<size_t>(j0) * Below;
        if constexpr (Ops::kInterleaveRows >= Below && Below >= 2) {
            // Whole vectors of neurons: the rows to columns and back by permutes.
            if (count == W) {
                using V = typename Ops::V;
                V in[Below], out[Below];
                for (int m = 0; m < Below; ++m) in[m] = Ops::load(rows + m * W);
                Ops::template deinterleaveRows<Below>(in, out);
                for (int i = 0; i < Below; ++i) Ops::store(columns + i * W, out[i]);
                streamedGradientVector<Ops, Below, Above>(below.values, deltaAbove, columns, layer.biases + j0,
                                                          above.weights + j0, size, sums, layer.step, above.step);
                for (int i = 0; i < Below; ++i) out[i] = Ops::load(sums + i * W);
                Ops::template interleaveRows<Below>(out, in);
                const V stepVector = Ops::set1(layer.step);
                for (int m = 0; m < Below; ++m) {
                    Ops::store(rows + m * W, subtractProduct<Ops>(Ops::load(rows + m * W), in[m], stepVector));
                }
                continue;
            }
        }
        for (uint32_t n = 0; n < count; ++n) {
            for (int i = 0; i < Below; ++i) columns[i * W + n] = rows[n * Below + i];
        }
        if (count == W) {
            streamedGradientVector<Ops, Below, Above>(below.values, deltaAbove, columns, layer.biases + j0,
                                                      above.weights + j0, size, sums, layer.step, above.step);
        } else {
            float bias[W] = {};
            float up[Above * W] = {};
            for (uint32_t n = 0; n < count; ++n) {
                bias[n] = layer.biases[j0 + n];
                for (int k = 0; k < Above; ++k) up[k * W + n] = above.weights[static_cast<size_t>(k) * size + j0 + n];
            }
            streamedGradientVector<Ops, Below, Above>(below.values, deltaAbove, columns, bias, up, W, sums, layer.step,
                                                      above.step);
            for (uint32_t n = 0; n < count; ++n) {
                layer.biases[j0 + n] = bias[n];
                for (int k = 0; k < Above; ++k) above.weights[static_cast<size_t>(k) * size + j0 + n] = up[k * W + n];
            }
        }
        for (uint32_t n = 0; n < count; ++n) {
            for (int i = 0; i < Below; ++i) rows[n * Below + i] = subtractProduct<Ops>(rows[n * Below + i], sums[i * W + n], layer.step);
        }
    }
    for (int k = 0; k < Above; ++k) {
        float sum = 0.0f;
        for (int s = 0; s < kFastBatch; ++s) sum += deltaAbove[k * kFastBatch + s];
        above.biases[k] = subtractProduct<Ops>(above.biases[k], sum, above.step);
    }
}

// run.template operator()<Below, Above>() for two narrow layers' sizes.
template <typename Run>
inline void withNarrowPair(uint32_t below, uint32_t above, Run&& run) {
    withCount<kStreamedNarrow>(below, [&]<int B>() {
        withCount<kStreamedNarrow>(above, [&]<int A>() { run.template operator()<B, A>(); });
    });
}

// The network's outputs for 32 samples, left in the last layer's values, each
// product rounded on its own as the model's output is everywhere outside a
// training step.
template <typename Ops>
void forwardBatch(const FastPlan& plan, const float* inputs) {
    if (streamsSingleHiddenLayer(plan)) {
        singleHiddenForward<Ops, false>(plan, inputs);
        return;
    }
    loadInputs<Ops>(plan.layers[0], inputs, false);
    for (int l = 1; l < plan.layerCount; ++l) {
        const FastLayer& layer = plan.layers[l];
        const FastLayer& below = plan.layers[l - 1];
        rowsLayer<Ops, false>(layer.values, below.values, layer.weights, layer.fanIn, 1, layer.size, layer.fanIn,
                     layer.biases, layer.sigmoid ? RowEpilogue::Sigmoid : RowEpilogue::Relu, nullptr);
    }
}

// One mini-batch: forward for all 32 samples, then backward layer by layer
// from the top, each layer's update applied right after the layer below has
// taken its error sums from the weights as they were.
template <typename Ops>
void trainBatch(const FastPlan& plan, const float* inputs, const float* targets) {
    if (streamsSingleHiddenLayer(plan)) {
        singleHiddenBatch<Ops>(plan, inputs, targets);
        return;
    }
    const int last = plan.layerCount - 1;
    loadInputs<Ops>(plan.layers[0], inputs, gradientReadsTransposedInput<Ops>(plan.layers[1].size, plan.layers[0].size));

    const int middle = streamedMiddleLayer<Ops>(plan);
    // A wide first layer under a narrow second one streams its forward pass
    // the same way.
    const bool firstForward = streamsFirstLayerBackward(plan) && plan.layers[2].size <= kStreamedNarrow &&
                              plan.layers[1].size > kStreamedNarrow;
    const auto narrowPair = [&](auto&& run) {
        withNarrowPair(plan.layers[middle - 1].size, plan.layers[middle + 1].size, run);
    };
    for (int l = 1; l <= last; ++l) {
        const FastLayer& layer = plan.layers[l];
        const FastLayer& below = plan.layers[l - 1];
        if (l == middle) {
            narrowPair([&]<int Below, int Above>() { streamedForward<Ops, Below, Above, true>(plan, l); });
            ++l;
            continue;
        }
        if (l == 1 && firstForward) {
            // The first layer's backward pass computes its values again.
            withCount<kStreamedNarrow>(plan.layers[2].size,
                                       [&]<int Above>() { streamedForward<Ops, 1, Above, false>(plan, l); });
            ++l;
            continue;
        }
        rowsLayer<Ops>(layer.values, below.values, layer.weights, layer.fanIn, 1, layer.size, layer.fanIn,
                     layer.biases, layer.sigmoid ? RowEpilogue::Sigmoid : RowEpilogue::Relu, nullptr);
    }
    // The transposed copies for the gradients come after the whole forward
    // pass, so they run while the output activation still waits on its
    // long chain of dependent operations.
    const bool firstStreamed = streamsFirstLayerBackward(plan);
    for (int l = firstStreamed ? 2 : 1; l < last; ++l) {
        const FastLayer& layer = plan.layers[l];
        if (middle != 0 && (l == middle || l == middle - 1)) continue;
        if (gradientReadsTransposedInput<Ops>(plan.layers[l + 1].size, layer.size)) {
            transposeValues<Ops>(layer.transposed, layer.transposedStride, layer.values, layer.size);
        }
    }

    float* delta = plan.deltaA;
    float* deltaBelow = plan.deltaB;
    outputDeltas<Ops>(delta, plan.layers[last], targets);
    for (int l = last; l >= 1; --l) {
        const FastLayer& layer = plan.layers[l];
        const FastLayer& below = plan.layers[l - 1];
        if (middle != 0 && l == middle + 1) {
            // Layers l and l - 1 at once: the error sums below first, from
            // the weights as they were.
            narrowPair([&]<int Below, int Above>() {
                streamedErrors<Ops, Below, Above>(plan, middle, delta, deltaBelow);
                streamedGradients<Ops, Below, Above>(plan, middle, delta);
            });
            float* swap = delta;
            delta = deltaBelow;
            deltaBelow = swap;
            --l;
            continue;
        }
        if (l == 2 && firstStreamed) {
            withCount<kStreamedAbove>(layer.size, [&]<int Above>() { firstLayerBackward<Ops, Above>(plan, delta); });
            break;
        }
        if (l >= 2) {
            // Error of neuron j below: sum over k of w[k][j] * delta[k].
            rowsLayer<Ops>(deltaBelow, delta, layer.weights, 1, layer.fanIn, below.size, layer.size, nullptr,
                         below.sigmoid ? RowEpilogue::SigmoidDerivative : RowEpilogue::ReluDerivative,
                         below.values);
        }
        gradientLayer<Ops>(layer.size, below.values, below.transposed, below.transposedStride, delta, layer.weights,
                         layer.biases, layer.fanIn, layer.step, plan.deltaTransposed,
                         plan.deltaTransposedStride);
        float* swap = delta;
        delta = deltaBelow;
        deltaBelow = swap;
    }
}

}  // namespace fastkernel
