// The AVX-512 mini-batches for small networks with samples across the lanes.
#include "nn/kernels/entry_points.h"

#if defined(__x86_64__) || defined(_M_X64)
#include "nn/kernels/avx512_ops.h"
#include "nn/kernels/blocks.h"

namespace {

// The whole mini-batch in one function, like the fused kernel, for networks
// whose hidden layers have up to 15 neurons: past 8 the fused kernel's
// groups of 8 neurons double a layer's work for one neuron more, while here
// a neuron costs its own multiply-adds and no more.
//
// Layout: lane s of half h of a neuron's row holds its value (or delta) for
// sample 16h + s. A layer's sums then take each weight by one broadcast, for
// 16 samples at once, and the ReLU and the output sigmoid run on whole
// vectors. Only the gradients need sample-major rows, since each of their
// sums adds the samples in order: the values of the layer below, turned by
// 16x16 transposes (or, for the first hidden layer, computed again in that
// layout from the one input), with a 1.0 past them that adds the delta itself
// to the bias's sum (1 * delta is exact, so the fused add rounds as a plain
// one). The first hidden layer, over its one input, takes its neurons across
// the lanes for its deltas and gradient too (see firstGradient).
namespace lanes {

constexpr int kMaxHidden = kFastMaxLayers - 2;
constexpr int kHalves = kFastBatch / 16;

// Each row of a layer's parameters is one vector: weight i of neuron j in
// lane i, its bias in lane fanIn, 0 past it; the gradient's sums come in the
// same lanes, so the update is one multiply-add per neuron.
struct Parameters {
    alignas(64) float firstWeights[16];  // lane j: first hidden layer's weight j
    alignas(64) float firstBiases[16];   // lane j: its bias j
    // [h][j]: layer h >= 1 of the hidden layers, and the output as layer `hidden`.
    alignas(64) float rows[kMaxHidden + 1][16][16];
};

struct Batch {
    alignas(64) float inputs[kFastBatch];
    alignas(64) float targets[kFastBatch];
    // [h][j][s]; rows past a layer's neurons hold 1.0 (the first) and then 0.
    alignas(64) float values[kMaxHidden][16][kFastBatch];
    // [h][j][s]: the hidden layers' deltas from the second on (the first's
    // are used as they come, never stored), then the output's.
    alignas(64) float deltas[kMaxHidden + 1][16][kFastBatch];
    // [h][s][i]: layer h's values of sample s, then 1.0, then 0.
    alignas(64) float bySample[kMaxHidden][kFastBatch][16];
};

inline __mmask16 lanesBelow(uint32_t count) { return static_cast<__mmask16>((1u << count) - 1u); }

void load(Parameters& q, const FastPlan& plan, int hidden) {
    q = Parameters{};
    const FastLayer& first = plan.layers[1];
    for (uint32_t j = 0; j < first.size; ++j) {
        q.firstWeights[j] = first.weights[j];
        q.firstBiases[j] = first.biases[j];
    }
    for (int h = 1; h <= hidden; ++h) {
        const FastLayer& layer = plan.layers[h + 1];
        for (uint32_t j = 0; j < layer.size; ++j) {
            for (uint32_t i = 0; i < layer.fanIn; ++i) q.rows[h][j][i] = layer.weights[j * layer.fanIn + i];
            q.rows[h][j][layer.fanIn] = layer.biases[j];
        }
    }
}

void store(const Parameters& q, const FastPlan& plan, int hidden) {
    const FastLayer& first = plan.layers[1];
    for (uint32_t j = 0; j < first.size; ++j) {
        first.weights[j] = q.firstWeights[j];
        first.biases[j] = q.firstBiases[j];
    }
    for (int h = 1; h <= hidden; ++h) {
        const FastLayer& layer = plan.layers[h + 1];
        for (uint32_t j = 0; j < layer.size; ++j) {
            for (uint32_t i = 0; i < layer.fanIn; ++i) layer.weights[j * layer.fanIn + i] = q.rows[h][j][i];
            layer.biases[j] = q.rows[h][j][layer.fanIn];
        }
    }
}

// Values of a layer of Count neurons over `fanIn` inputs: each sum starts at
// the bias and adds the inputs in order. All of the layer's sums (two halves
// each) stay in registers, and the more of them side by side the better the
// multiply-adds hide their latency; with 15 neurons that still measured
// faster than two blocks of half as many.
template <int Count>
inline void forwardLayer(const float (*rows)[16], uint32_t fanIn, const float (*below)[kFastBatch],
                         float (*out)[kFastBatch]) {
    __m512 z[Count][kHalves];
    for (int k = 0; k < Count; ++k) {
        const __m512 bias = _mm512_set1_ps(rows[k][fanIn]);
        for (int h = 0; h < kHalves; ++h) z[k][h] = bias;
    }
    for (uint32_t i = 0; i < fanIn; ++i) {
        __m512 a[kHalves];
        for (int h = 0; h < kHalves; ++h) a[h] = _mm512_load_ps(below[i] + 16 * h);
        for (int k = 0; k < Count; ++k) {
            const __m512 w = _mm512_set1_ps(rows[k][i]);
            for (int h = 0; h < kHalves; ++h) z[k][h] = _mm512_fmadd_ps(w, a[h], z[k][h]);
        }
    }
    for (int k = 0; k < Count; ++k) {
        for (int h = 0; h < kHalves; ++h) {
            _mm512_store_ps(out[k] + 16 * h, avx512::max_ps(z[k][h], _mm512_setzero_ps()));
        }
    }
}

// Deltas of a layer of Count neurons below a layer of `size` neurons: the
// error sums over the neurons above in order, with their weights before
// this mini-batch's update, times the ReLU derivative.
template <int Count>
inline void errorLayer(const float (*rows)[16], uint32_t size, const float (*above)[kFastBatch],
                       const float (*values)[kFastBatch], float (*out)[kFastBatch]) {
    // Each sum starts at its first product (size >= 1).
    __m512 e[Count][kHalves];
    {
        __m512 d[kHalves];
        for (int h = 0; h < kHalves; ++h) d[h] = _mm512_load_ps(above[0] + 16 * h);
        for (int k = 0; k < Count; ++k) {
            const __m512 w = _mm512_set1_ps(rows[0][k]);
            for (int h = 0; h < kHalves; ++h) e[k][h] = _mm512_mul_ps(w, d[h]);
        }
    }
    for (uint32_t j = 1; j < size; ++j) {
        __m512 d[kHalves];
        for (int h = 0; h < kHalves; ++h) d[h] = _mm512_load_ps(above[j] + 16 * h);
        for (int k = 0; k < Count; ++k) {
            const __m512 w = _mm512_set1_ps(rows[j][k]);
            for (int h = 0; h < kHalves; ++h) e[k][h] = _mm512_fmadd_ps(w, d[h], e[k][h]);
        }
    }
    for (int k = 0; k < Count; ++k) {
        for (int h = 0; h < kHalves; ++h) {
            const __m512 a = _mm512_load_ps(values[k] + 16 * h);
            _mm512_store_ps(out[k] + 16 * h, Avx512Ops::reluDerivativeTimes(a, e[k][h]));
        }
    }
}

// The gradient of a layer of Size neurons over `fanIn` inputs, the samples
// in order, and its update: lanes up to fanIn (the bias) of each row.
template <int Size>
inline void gradient(float (*rows)[16], uint32_t fanIn, const float (*bySample)[16],
                     const float (*deltas)[kFastBatch], float step) {
    __m512 g[Size];
    for (int j = 0; j < Size; ++j) g[j] = _mm512_setzero_ps();
    for (int s = 0; s < kFastBatch; ++s) {
        const __m512 a = _mm512_load_ps(bySample[s]);
        for (int j = 0; j < Size; ++j) g[j] = _mm512_fmadd_ps(a, _mm512_set1_ps(deltas[j][s]), g[j]);
    }
    const __mmask16 used = lanesBelow(fanIn + 1);
    const __m512 rate = _mm512_set1_ps(step);
    for (int j = 0; j < Size; ++j) {
        _mm512_store_ps(rows[j], _mm512_mask3_fnmadd_ps(g[j], rate, _mm512_load_ps(rows[j]), used));
    }
}

// The first hidden layer's deltas and gradient, sample by sample with its
// neurons across the lanes, and its update: each sample's error sums are the
// rows of the SizeAbove neurons above (held in registers) times their deltas
// for that sample, so nothing is turned, and the gradient's sums follow in
// sample order. Four samples' error sums run side by side.
template <int SizeAbove>
inline void firstGradient(Parameters& q, const Batch& b, uint32_t size, float step) {
    constexpr int kAtOnce = 4;
    __m512 rows[SizeAbove];
    for (int k = 0; k < SizeAbove; ++k) rows[k] = _mm512_load_ps(q.rows[1][k]);
    const float(*above)[kFastBatch] = b.deltas[1];
    __m512 weightSums = _mm512_setzero_ps();
    __m512 biasSums = _mm512_setzero_ps();
    for (int s0 = 0; s0 < kFastBatch; s0 += kAtOnce) {
        __m512 error[kAtOnce];
        for (int m = 0; m < kAtOnce; ++m) error[m] = _mm512_mul_ps(rows[0], _mm512_set1_ps(above[0][s0 + m]));
        for (int k = 1; k < SizeAbove; ++k) {
            for (int m = 0; m < kAtOnce; ++m) {
                error[m] = _mm512_fmadd_ps(rows[k], _mm512_set1_ps(above[k][s0 + m]), error[m]);
            }
        }
        for (int m = 0; m < kAtOnce; ++m) {
            const int s = s0 + m;
            const __m512 d = Avx512Ops::reluDerivativeTimes(_mm512_load_ps(b.bySample[0][s]), error[m]);
            weightSums = _mm512_fmadd_ps(d, _mm512_set1_ps(b.inputs[s]), weightSums);
            biasSums = _mm512_add_ps(biasSums, d);
        }
    }
    const __mmask16 used = lanesBelow(size);
    const __m512 rate = _mm512_set1_ps(step);
    _mm512_store_ps(q.firstWeights, _mm512_mask3_fnmadd_ps(weightSums, rate, _mm512_load_ps(q.firstWeights), used));
    _mm512_store_ps(q.firstBiases, _mm512_mask3_fnmadd_ps(biasSums, rate, _mm512_load_ps(q.firstBiases), used));
}

NT_NOINLINE void batches(const FastPlan& plan, const float* pairs, uint32_t count) {
    const int hidden = plan.layerCount - 2;
    uint32_t sizes[kMaxHidden + 1] = {};  // the hidden layers', then the output's (1)
    float steps[kMaxHidden + 1] = {};
    for (int h = 0; h <= hidden; ++h) {
        sizes[h] = plan.layers[h + 1].size;
        steps[h] = plan.layers[h + 1].step;
    }
    const uint32_t top = sizes[hidden - 1];
    Parameters q;
    Batch b{};
    load(q, plan, hidden);
    const __mmask16 firstOne = static_cast<__mmask16>(1u << sizes[0]);
    // The padding rows: 1.0 for the bias column, 0 past it, never written again.
    for (int h = 0; h < hidden; ++h) {
        for (int s = 0; s < kFastBatch; ++s) b.values[h][sizes[h]][s] = 1.0f;
    }

    for (uint32_t batch = 0; batch < count; ++batch) {
        splitPairsInto(pairs + static_cast<size_t>(batch) * 2 * kFastBatch, b.inputs, b.targets);

        // Forward. The first hidden layer's values come in both layouts: from
        // one input, a sample-major row costs one multiply-add, less than
        // turning the other layout.
        for (uint32_t j = 0; j < sizes[0]; ++j) {
            const __m512 w = _mm512_set1_ps(q.firstWeights[j]);
            const __m512 bias = _mm512_set1_ps(q.firstBiases[j]);
            for (int h = 0; h < kHalves; ++h) {
                const __m512 z = _mm512_fmadd_ps(w, _mm512_load_ps(b.inputs + 16 * h), bias);
                _mm512_store_ps(b.values[0][j] + 16 * h, avx512::max_ps(z, _mm512_setzero_ps()));
            }
        }
        {
            const __m512 w = _mm512_load_ps(q.firstWeights);
            const __m512 bias = _mm512_mask_mov_ps(_mm512_load_ps(q.firstBiases), firstOne, _mm512_set1_ps(1.0f));
            for (int s = 0; s < kFastBatch; ++s) {
                const __m512 z = _mm512_fmadd_ps(w, _mm512_set1_ps(b.inputs[s]), bias);
                _mm512_store_ps(b.bySample[0][s], avx512::max_ps(z, _mm512_setzero_ps()));
            }
        }
        for (int h = 1; h < hidden; ++h) {
            fastkernel::withCount<15>(sizes[h], [&]<int Count>() {
                forwardLayer<Count>(q.rows[h], sizes[h - 1], b.values[h - 1], b.values[h]);
            });
        }
        // The other layers' sample-major values, turned while the output's
        // sums and sigmoid wait on their chain.
        for (int l = 1; l < hidden; ++l) Avx512Ops::transpose(b.bySample[l][0], 16, b.values[l][0], sizes[l]);
        for (int h = 0; h < kHalves; ++h) {
            const float* w = q.rows[hidden][0];
            __m512 z = _mm512_set1_ps(w[top]);
            for (uint32_t i = 0; i < top; ++i) {
                z = _mm512_fmadd_ps(_mm512_set1_ps(w[i]), _mm512_load_ps(b.values[hidden - 1][i] + 16 * h), z);
            }
            const __m512 a = Avx512Ops::sigmoid(z);
            const __m512 error = _mm512_sub_ps(a, _mm512_load_ps(b.targets + 16 * h));
            const __m512 derivative = _mm512_mul_ps(_mm512_sub_ps(_mm512_set1_ps(1.0f), a), a);
            _mm512_store_ps(b.deltas[hidden][0] + 16 * h, _mm512_mul_ps(derivative, error));
        }

        // Deltas, top down, each with the weights above as they were, down
        // to the second hidden layer.
        for (int h = hidden; h >= 2; --h) {
            fastkernel::withCount<15>(sizes[h - 1], [&]<int Count>() {
                errorLayer<Count>(q.rows[h], sizes[h], b.deltas[h], b.values[h - 1], b.deltas[h - 1]);
            });
        }

        // The first hidden layer's deltas and gradient: the next mini-batch
        // waits for them first.
        fastkernel::withCount<15>(sizes[1], [&]<int SizeAbove>() {
            firstGradient<SizeAbove>(q, b, sizes[0], steps[0]);
        });

        // The layers above, lowest first: the next mini-batch needs them in
        // that order.
        for (int h = 1; h <= hidden; ++h) {
            fastkernel::withCount<15>(sizes[h], [&]<int Size>() {
                gradient<Size>(q.rows[h], sizes[h - 1], b.bySample[h - 1], b.deltas[h], steps[h]);
            });
        }
    }
    store(q, plan, hidden);
}

}  // namespace lanes

}  // namespace

void laneBatchesAvx512(const FastPlan& plan, const float* pairs, uint32_t batches) {
    lanes::batches(plan, pairs, batches);
}

#endif
