// The fused AVX-512 mini-batches for small networks.
#include "nn/kernels/entry_points.h"

#if defined(__x86_64__) || defined(_M_X64)
#include "nn/kernels/avx512_ops.h"
#include "nn/kernels/blocks.h"

namespace {

// The whole mini-batch in one function for networks of one input, one
// sigmoid output and ReLU hidden layers of few neurons, where the layered
// kernels spend most of their time getting in and out of calls and turning
// values between layouts. One kernel, templated on the most groups of 8
// neurons any of its layers has: 1 for hidden layers of up to 8 neurons, 2
// for middle hidden layers of up to 16 between a first and a last of up to 8
// (those two keep the one-group code next to the input and the output).
//
// Layout: a layer is held in groups of 8 neurons; lane 2j + e of group g,
// pair vector p holds neuron 8g + j for sample 2p + e. A neuron's value for
// two consecutive samples is then one 64-bit pair, which one broadcast
// spreads over every neuron of the layer above (the forward sums) or below
// (the backward error sums), against a weight vector with each neuron's
// weight twice. Nothing is transposed but the sample-major copies of the
// deltas the gradients read, one permute per pair.
//
// Groups are padded with neurons whose weights, biases, values and deltas
// are held at 0. Sums over a layer of one group run over all 8 lanes, so
// their loops are fixed: the padding's terms add +0 at the end of a sum,
// which changes nothing the reference could see (at most the sign of a zero
// that ReLU, the sigmoid and sums from +0 all ignore). Sums over a layer of
// two groups run over its real neurons only.
namespace fused {

constexpr int kGroupWidth = 8;  // neurons per group
constexpr int kPairs = kFastBatch / 2;
constexpr int kMaxHidden = kFastMaxLayers - 2;

constexpr uint32_t groupsOf(uint32_t size) { return (size + kGroupWidth - 1) / kGroupWidth; }

// The parameters in the layouts the batch reads, kept from one mini-batch to
// the next and written back to the network at the end. Hidden layer h is
// layer h + 1 of the network; "hidden h >= 1" are those after the first.
template <int Groups>
struct Parameters {
    static constexpr int kMaxSize = kGroupWidth * Groups;
    alignas(64) float first[16];           // hidden 0: weight j in lane 2j, bias j in 2j + 1
    alignas(64) float firstTwice[16];      // lane 2j + e is hidden 0's weight j
    alignas(64) float firstBiasTwice[16];  // lane 2j + e is hidden 0's bias j
    alignas(64) float output[16];          // lane 2i + e is the output neuron's weight i
    // Hidden h >= 1: lane 2i + e of [k][g] is weight (2k + e, 8g + i).
    alignas(64) float pairs[kMaxHidden][kMaxSize / 2][Groups][16];
    alignas(64) float biases[kMaxHidden][kMaxSize];  // hidden h >= 1: bias j
    // Lane 2j + e of [g][i] is weight (8g + j, i): the forward sums.
    alignas(64) float columns[kMaxHidden][Groups][kMaxSize][16];
    // Lane 2i + e of [g][k] is weight (k, 8g + i): the backward error sums.
    alignas(64) float rows[kMaxHidden][Groups][kMaxSize][16];
    alignas(64) float biasesTwice[kMaxHidden][Groups][16];  // lane 2j + e of [g] is bias 8g + j
    float outputBias = 0.0f;
    __mmask16 real[kMaxHidden][Groups] = {};                // pair lanes of real neurons
    __mmask16 realPairs[kMaxHidden][kMaxSize / 2][Groups] = {};  // lanes of pairs[h][k][g] that are real weights
};

// Per mini-batch values, in the pair layout unless named otherwise.
template <int Groups>
struct Batch {
    static constexpr int kMaxSize = kGroupWidth * Groups;
    alignas(64) float values[kMaxHidden][Groups][kPairs][16];
    alignas(64) float deltas[kMaxHidden][Groups][kPairs][16];
    // [h][p]: sample 2p's deltas of every neuron, then sample 2p + 1's.
    alignas(64) float bySample[kMaxHidden][kPairs][2 * kMaxSize];
    alignas(64) float outputDeltas[kFastBatch];
    alignas(64) float pairInputs[kFastBatch];
    alignas(64) float pairTargets[kFastBatch];
};

inline __m512i twiceIndex() { return _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7); }

// The 64-bit pair at p spread over every lane pair.
inline __m512 pairBroadcast(const float* p) {
    double pair;
    memcpy(&pair, p, sizeof pair);
    return _mm512_castpd_ps(_mm512_set1_pd(pair));
}

inline __m512 reluDerivative(__m512 a) {
    return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_GT_OQ), _mm512_set1_ps(1.0f));
}

inline __mmask16 realLanes(uint32_t size, uint32_t g) {
    const uint32_t first = kGroupWidth * g;
    const uint32_t count = size <= first ? 0 : (size - first < kGroupWidth ? size - first : kGroupWidth);
    return static_cast<__mmask16>((1u << (2 * count)) - 1u);
}

template <int Groups>
void load(Parameters<Groups>& q, const FastPlan& plan) {
    q = Parameters<Groups>{};
    const int hidden = plan.layerCount - 2;
    for (int h = 0; h < hidden; ++h) {
        const FastLayer& layer = plan.layers[h + 1];
        for (uint32_t g = 0; g < Groups; ++g) q.real[h][g] = realLanes(layer.size, g);
        for (uint32_t j = 0; j < layer.size; ++j) {
            if (h == 0) {
                q.first[2 * j] = layer.weights[j];
                q.first[2 * j + 1] = layer.biases[j];
                continue;
            }
            q.biases[h][j] = layer.biases[j];
            for (uint32_t i = 0; i < layer.fanIn; ++i) {
                const uint32_t lane = 2 * (i % kGroupWidth) + j % 2;
                q.pairs[h][j / 2][i / kGroupWidth][lane] = layer.weights[j * layer.fanIn + i];
                __mmask16& mask = q.realPairs[h][j / 2][i / kGroupWidth];
                mask = static_cast<__mmask16>(mask | (1u << lane));
            }
        }
    }
    const FastLayer& out = plan.layers[hidden + 1];
    for (uint32_t i = 0; i < out.fanIn; ++i) {
        q.output[2 * i] = out.weights[i];
        q.output[2 * i + 1] = out.weights[i];
    }
    q.outputBias = out.biases[0];
}

template <int Groups>
void store(const Parameters<Groups>& q, const FastPlan& plan) {
    const int hidden = plan.layerCount - 2;
    for (int h = 0; h < hidden; ++h) {
        const FastLayer& layer = plan.layers[h + 1];
        for (uint32_t j = 0; j < layer.size; ++j) {
            if (h == 0) {
                layer.weights[j] = q.first[2 * j];
                layer.biases[j] = q.first[2 * j + 1];
                continue;
            }
            layer.biases[j] = q.biases[h][j];
            for (uint32_t i = 0; i < layer.fanIn; ++i) {
                layer.weights[j * layer.fanIn + i] = q.pairs[h][j / 2][i / kGroupWidth][2 * (i % kGroupWidth) + j % 2];
            }
        }
    }
    const FastLayer& out = plan.layers[hidden + 1];
    for (uint32_t i = 0; i < out.fanIn; ++i) out.weights[i] = q.output[2 * i];
    out.biases[0] = q.outputBias;
}

template <int Groups>
void spreadFirst(Parameters<Groups>& q) {
    const __m512 first = _mm512_load_ps(q.first);
    _mm512_store_ps(q.firstTwice, avx512::moveldup_ps(first));
    _mm512_store_ps(q.firstBiasTwice, avx512::movehdup_ps(first));
}

// The forward and backward layouts of hidden layer h >= 1, of OutGroups
// groups over InGroups, from its pairs: every row and column of the groups,
// the padding's included (all 0).
template <int Groups, int OutGroups, int InGroups>
void spread(Parameters<Groups>& q, int h) {
    const __m512i even = _mm512_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    for (int g = 0; g < InGroups; ++g) {
        for (int k = 0; k < kGroupWidth * OutGroups; k += 2) {
            const __m512 pair = _mm512_load_ps(q.pairs[h][k / 2][g]);
            _mm512_store_ps(q.rows[h][g][k], avx512::permutexvar_ps(even, pair));
            _mm512_store_ps(q.rows[h][g][k + 1], avx512::permutexvar_ps(odd, pair));
        }
    }
    // Lane 2j + e of column i: pair vector j / 2, lane 2i + j % 2; the low
    // half from vectors 0 and 1, the high half from 2 and 3.
    const __m512i base = _mm512_setr_epi32(0, 0, 1, 1, 16, 16, 17, 17, 0, 0, 1, 1, 16, 16, 17, 17);
    for (int go = 0; go < OutGroups; ++go) {
        for (int gi = 0; gi < InGroups; ++gi) {
            const __m512 p0 = _mm512_load_ps(q.pairs[h][4 * go][gi]);
            const __m512 p1 = _mm512_load_ps(q.pairs[h][4 * go + 1][gi]);
            const __m512 p2 = _mm512_load_ps(q.pairs[h][4 * go + 2][gi]);
            const __m512 p3 = _mm512_load_ps(q.pairs[h][4 * go + 3][gi]);
            for (int i = 0; i < kGroupWidth; ++i) {
                const __m512i index = _mm512_add_epi32(base, _mm512_set1_epi32(2 * i));
                const __m512 low = _mm512_permutex2var_ps(p0, index, p1);
                const __m512 high = _mm512_permutex2var_ps(p2, index, p3);
                _mm512_store_ps(q.columns[h][go][kGroupWidth * gi + i], _mm512_mask_blend_ps(0xFF00, low, high));
            }
        }
        const __m512 b = _mm512_castps256_ps512(_mm256_load_ps(q.biases[h] + kGroupWidth * go));
        _mm512_store_ps(q.biasesTwice[h][go], avx512::permutexvar_ps(twiceIndex(), b));
    }
}

// Group g of d, the deltas of pair p, into the by-sample rows.
template <int Groups>
inline void storeBySample(Batch<Groups>& b, int h, int g, int p, __m512 d) {
    const __m512i toSamples = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m512 s = avx512::permutexvar_ps(toSamples, d);
    if constexpr (Groups == 1) {
        _mm512_store_ps(b.bySample[h][p], s);
    } else {
        _mm256_store_ps(b.bySample[h][p] + kGroupWidth * g, avx512::castps512_ps256(s));
        _mm256_store_ps(b.bySample[h][p] + Batch<Groups>::kMaxSize + kGroupWidth * g, _mm512_extractf32x8_ps(s, 1));
    }
}

// Sums for SumGroups groups at once over `count` neurons of the layer on the
// other side, SamplePairs sample pairs from p: each of their values is
// broadcast once for all the groups. Weight (g, i) lies at weights + 16 *
// (g * kMaxSize + i); `in` holds the other layer's pair vectors by group.
// Biased sums start at the groups' biases, the others at the first product.
template <int Groups, int SumGroups, int SamplePairs, bool Biased>
inline void groupSums(const float* weights, const float* biases, const float* in, uint32_t count, int p,
                      __m512 (&acc)[SumGroups][SamplePairs]) {
    constexpr int kMaxSize = Parameters<Groups>::kMaxSize;
    const auto weight = [&](int g, uint32_t i) { return _mm512_load_ps(weights + 16 * (g * kMaxSize + i)); };
    const auto value = [&](uint32_t i, int k) {
        return pairBroadcast(in + 16 * ((i / kGroupWidth) * kPairs + p + k) + 2 * (i % kGroupWidth));
    };
    uint32_t i = 0;
    if constexpr (Biased) {
        for (int g = 0; g < SumGroups; ++g) {
            const __m512 bias = _mm512_load_ps(biases + 16 * g);
            for (int k = 0; k < SamplePairs; ++k) acc[g][k] = bias;
        }
    } else {
        __m512 w[SumGroups];
        for (int g = 0; g < SumGroups; ++g) w[g] = weight(g, 0);
        for (int k = 0; k < SamplePairs; ++k) {
            const __m512 v = value(0, k);
            for (int g = 0; g < SumGroups; ++g) acc[g][k] = _mm512_mul_ps(w[g], v);
        }
        i = 1;
    }
    for (; i < count; ++i) {
        __m512 w[SumGroups];
        for (int g = 0; g < SumGroups; ++g) w[g] = weight(g, i);
        for (int k = 0; k < SamplePairs; ++k) {
            const __m512 v = value(i, k);
            for (int g = 0; g < SumGroups; ++g) acc[g][k] = _mm512_fmadd_ps(w[g], v, acc[g][k]);
        }
    }
}

// Sample pairs summed at once: as many as the registers hold beside the
// weights.
template <int SumGroups>
constexpr int samplePairsAtOnce() {
    return SumGroups == 1 ? 16 : 8;
}

// Values of hidden layer h >= 1 (OutGroups groups) from those of the layer
// below (InGroups groups, fanIn neurons).
template <int Groups, int OutGroups, int InGroups>
inline void forwardLayer(const Parameters<Groups>& q, Batch<Groups>& b, int h, uint32_t fanIn) {
    if constexpr (OutGroups == 1 && InGroups == 1) {
        // Eight weight vectors stay in registers across the pairs.
        __m512 w[kGroupWidth];
        for (int i = 0; i < kGroupWidth; ++i) w[i] = _mm512_load_ps(q.columns[h][0][i]);
        const __m512 bias = _mm512_load_ps(q.biasesTwice[h][0]);
        for (int p = 0; p < kPairs; ++p) {
            const float* a = b.values[h - 1][0][p];
            __m512 z = bias;
            for (int i = 0; i < kGroupWidth; ++i) z = _mm512_fmadd_ps(w[i], pairBroadcast(a + 2 * i), z);
            _mm512_store_ps(b.values[h][0][p], avx512::max_ps(z, _mm512_setzero_ps()));
        }
    } else {
        constexpr int kAtOnce = samplePairsAtOnce<OutGroups>();
        for (int p = 0; p < kPairs; p += kAtOnce) {
            __m512 z[OutGroups][kAtOnce];
            groupSums<Groups, OutGroups, kAtOnce, true>(q.columns[h][0][0], q.biasesTwice[h][0], b.values[h - 1][0][0],
                                                        fanIn, p, z);
            for (int g = 0; g < OutGroups; ++g) {
                for (int k = 0; k < kAtOnce; ++k) {
                    _mm512_store_ps(b.values[h][g][p + k], avx512::max_ps(z[g][k], _mm512_setzero_ps()));
                }
            }
        }
    }
}

// value in the even lanes, 1.0 in the odd ones: a multiplier that adds a
// product to the even lanes' sums and the delta itself to the odd lanes'
// (1 * delta is exact, so the fused add rounds as a plain one).
inline __m512 evenLanesOrOne(__m512 value) { return _mm512_mask_mov_ps(_mm512_set1_ps(1.0f), 0x5555, value); }

// Pair p's share of the first hidden layer's gradient: weight j's sum in
// lane 2j, bias j's in lane 2j + 1.
inline __m512 addFirstPair(__m512 sums, __m512 d, const float* x) {
    const __m512 d0 = avx512::moveldup_ps(d);
    const __m512 d1 = avx512::movehdup_ps(d);
    sums = _mm512_fmadd_ps(d0, evenLanesOrOne(_mm512_set1_ps(x[0])), sums);
    return _mm512_fmadd_ps(d1, evenLanesOrOne(_mm512_set1_ps(x[1])), sums);
}

// Deltas of hidden layer h - 1 (BelowGroups groups) from those of layer h
// (AboveGroups groups, `size` neurons), with layer h's weights as they were;
// for the first hidden layer only its gradient sums, into firstSums.
template <int Groups, int BelowGroups, int AboveGroups>
inline void errorLayer(const Parameters<Groups>& q, Batch<Groups>& b, int h, uint32_t size, const float* x,
                            __m512& firstSums) {
    const auto finish = [&](int g, int p, __m512 error) {
        const __m512 a = _mm512_load_ps(b.values[h - 1][g][p]);
        const __m512 d = _mm512_maskz_mul_ps(q.real[h - 1][g], reluDerivative(a), error);
        if (h == 1) {
            firstSums = addFirstPair(firstSums, d, x + 2 * p);
            return;
        }
        _mm512_store_ps(b.deltas[h - 1][g][p], d);
        storeBySample(b, h - 1, g, p, d);
    };
    if constexpr (BelowGroups == 1 && AboveGroups == 1) {
        // Eight weight vectors stay in registers across the pairs.
        __m512 w[kGroupWidth];
        for (int k = 0; k < kGroupWidth; ++k) w[k] = _mm512_load_ps(q.rows[h][0][k]);
        for (int p = 0; p < kPairs; ++p) {
            const float* above = b.deltas[h][0][p];
            __m512 error = _mm512_mul_ps(w[0], pairBroadcast(above));
            for (int k = 1; k < kGroupWidth; ++k) {
                error = _mm512_fmadd_ps(w[k], pairBroadcast(above + 2 * k), error);
            }
            finish(0, p, error);
        }
    } else {
        constexpr int kAtOnce = samplePairsAtOnce<BelowGroups>();
        for (int p = 0; p < kPairs; p += kAtOnce) {
            __m512 error[BelowGroups][kAtOnce];
            groupSums<Groups, BelowGroups, kAtOnce, false>(q.rows[h][0][0], nullptr, b.deltas[h][0][0], size, p,
                                                           error);
            for (int g = 0; g < BelowGroups; ++g) {
                for (int k = 0; k < kAtOnce; ++k) finish(g, p + k, error[g][k]);
            }
        }
    }
}

// Weight gradients of NeuronPairs neuron pairs of hidden layer h >= 1
// against all InGroups input groups, summed over the samples in order, and
// applied; each pair of deltas is broadcast once for every input group.
// Every sum is a chain of 32 additions, so all of the layer's run side by
// side, the biases' too.
template <int Groups, int InGroups, int NeuronPairs>
inline void gradientBlock(Parameters<Groups>& q, const Batch<Groups>& b, int h, __m512 step) {
    constexpr int kBiasGroups = (2 * NeuronPairs + kGroupWidth - 1) / kGroupWidth;
    __m512 acc[InGroups][NeuronPairs];
    __m256 biasAcc[kBiasGroups];
    for (int g = 0; g < InGroups; ++g) {
        for (int k = 0; k < NeuronPairs; ++k) acc[g][k] = _mm512_setzero_ps();
    }
    for (int c = 0; c < kBiasGroups; ++c) biasAcc[c] = _mm256_setzero_ps();
    for (int p = 0; p < kPairs; ++p) {
        __m512 a[InGroups];
        for (int g = 0; g < InGroups; ++g) a[g] = _mm512_load_ps(b.values[h - 1][g][p]);
        const float* d = b.bySample[h][p];
        for (int half = 0; half < 2; ++half) {
            const float* ds = d + half * Batch<Groups>::kMaxSize;
            for (int k = 0; k < NeuronPairs; ++k) {
                const __m512 deltas = pairBroadcast(ds + 2 * k);
                for (int g = 0; g < InGroups; ++g) {
                    const __m512 in = half == 0 ? avx512::moveldup_ps(a[g]) : avx512::movehdup_ps(a[g]);
                    acc[g][k] = _mm512_fmadd_ps(in, deltas, acc[g][k]);
                }
            }
            for (int c = 0; c < kBiasGroups; ++c) {
                biasAcc[c] = _mm256_add_ps(biasAcc[c], _mm256_load_ps(ds + kGroupWidth * c));
            }
        }
    }
    for (int k = 0; k < NeuronPairs; ++k) {
        for (int g = 0; g < InGroups; ++g) {
            float* w = q.pairs[h][k][g];
            _mm512_store_ps(w, _mm512_maskz_fnmadd_ps(q.realPairs[h][k][g], acc[g][k], step, _mm512_load_ps(w)));
        }
    }
    for (int c = 0; c < kBiasGroups; ++c) {
        float* bias = q.biases[h] + kGroupWidth * c;
        _mm256_store_ps(bias, _mm256_fnmadd_ps(biasAcc[c], avx512::castps512_ps256(step), _mm256_load_ps(bias)));
    }
}

// The gradient of hidden layer h >= 1 (OutGroups groups, `size` neurons):
// a layer of one group takes all 4 of its pairs, padding included; a wider
// one only the pairs its neurons fill.
template <int Groups, int OutGroups, int InGroups>
void gradient(Parameters<Groups>& q, const Batch<Groups>& b, int h, uint32_t size, float layerStep) {
    const __m512 step = _mm512_set1_ps(layerStep);
    if constexpr (OutGroups == 1) {
        gradientBlock<Groups, InGroups, kGroupWidth / 2>(q, b, h, step);
    } else {
        fastkernel::withCount<Parameters<Groups>::kMaxSize / 2>(
            (size + 1) / 2, [&]<int NeuronPairs>() { gradientBlock<Groups, InGroups, NeuronPairs>(q, b, h, step); });
    }
}

// Output pre-activations for 16 samples from 8 pair vectors of the top
// hidden layer's values: lane s of term i is input i of sample s, then the
// sums in order, each product fused into its sum. `weights` holds weight i in
// lane 2i.
__m512 outputSums(const __m512* values, const float* weights, float bias) {
    // Round 1: inputs 4g to 4g + 3 of pair vectors 2m and 2m + 1.
    const __m512i round1[2] = {
        _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23),
        _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31)};
    // Round 2: inputs 2q and 2q + 1 of a group, from four pair vectors.
    const __m512i round2[2] = {
        _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23),
        _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31)};
    // Round 3: one input of all eight pair vectors, samples in order.
    const __m512i round3[2] = {
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23),
        _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31)};
    __m512 r1[4][2];
    for (int m = 0; m < 4; ++m) {
        for (int g = 0; g < 2; ++g) r1[m][g] = _mm512_permutex2var_ps(values[2 * m], round1[g], values[2 * m + 1]);
    }
    __m512 r2[2][2][2];
    for (int mm = 0; mm < 2; ++mm) {
        for (int g = 0; g < 2; ++g) {
            for (int q = 0; q < 2; ++q) {
                r2[mm][g][q] = _mm512_permutex2var_ps(r1[2 * mm][g], round2[q], r1[2 * mm + 1][g]);
            }
        }
    }
    __m512 sum = _mm512_set1_ps(bias);
    for (int i = 0; i < kGroupWidth; ++i) {
        const int g = i / 4;
        const int q = (i / 2) % 2;
        const __m512 input = _mm512_permutex2var_ps(r2[0][g][q], round3[i % 2], r2[1][g][q]);
        sum = _mm512_fmadd_ps(input, _mm512_set1_ps(weights[2 * i]), sum);
    }
    return sum;
}

// run.template operator()<OutGroups, InGroups>() for a layer of `size`
// neurons over `fanIn`: in a kernel of one group every layer is (1, 1).
template <int Groups, typename Run>
inline void withLayerGroups(uint32_t size, uint32_t fanIn, Run&& run) {
    if constexpr (Groups == 1) {
        run.template operator()<1, 1>();
    } else {
        const bool wideOut = groupsOf(size) > 1;
        const bool wideIn = groupsOf(fanIn) > 1;
        if (wideOut && wideIn) {
            run.template operator()<2, 2>();
        } else if (wideOut) {
            run.template operator()<2, 1>();
        } else if (wideIn) {
            run.template operator()<1, 2>();
        } else {
            run.template operator()<1, 1>();
        }
    }
}

template <int Groups>
NT_NOINLINE void batches(const FastPlan& plan, const float* pairs, uint32_t count) {
    const int hidden = plan.layerCount - 2;
    const int top = hidden - 1;
    const float outputStep = plan.layers[hidden + 1].step;
    uint32_t sizes[kMaxHidden] = {};
    for (int h = 0; h < hidden; ++h) sizes[h] = plan.layers[h + 1].size;
    Parameters<Groups> q;
    Batch<Groups> b;
    load(q, plan);
    spreadFirst(q);
    for (int h = 1; h < hidden; ++h) {
        withLayerGroups<Groups>(sizes[h], sizes[h - 1], [&]<int Out, int In>() { spread<Groups, Out, In>(q, h); });
    }

    for (uint32_t batch = 0; batch < count; ++batch) {
        splitPairsInto(pairs + static_cast<size_t>(batch) * 2 * kFastBatch, b.pairInputs, b.pairTargets);
        const float* x = b.pairInputs;
        const float* t = b.pairTargets;

        // Forward.
        {
            const __m512 w = _mm512_load_ps(q.firstTwice);
            const __m512 bias = _mm512_load_ps(q.firstBiasTwice);
            for (int p = 0; p < kPairs; ++p) {
                const __m512 z = _mm512_fmadd_ps(w, pairBroadcast(x + 2 * p), bias);
                _mm512_store_ps(b.values[0][0][p], avx512::max_ps(z, _mm512_setzero_ps()));
            }
        }
        for (int h = 1; h < hidden; ++h) {
            withLayerGroups<Groups>(sizes[h], sizes[h - 1],
                                    [&]<int Out, int In>() { forwardLayer<Groups, Out, In>(q, b, h, sizes[h - 1]); });
        }
        const __m512 outputWeights = _mm512_load_ps(q.output);
        for (int half = 0; half < 2; ++half) {
            __m512 values[8];
            for (int p = 0; p < 8; ++p) values[p] = _mm512_load_ps(b.values[top][0][8 * half + p]);
            const __m512 a = Avx512Ops::sigmoid(outputSums(values, q.output, q.outputBias));
            const __m512 error = _mm512_sub_ps(a, _mm512_loadu_ps(t + 16 * half));
            const __m512 derivative = _mm512_mul_ps(_mm512_sub_ps(_mm512_set1_ps(1.0f), a), a);
            _mm512_store_ps(b.outputDeltas + 16 * half, _mm512_mul_ps(derivative, error));
        }

        // Deltas of the top hidden layer, with the output's weights as they
        // were, and beside them the output's gradient: input i's sum in
        // lane 2i, the bias's in every odd lane. The first layer's gradient,
        // which the next mini-batch waits for, is summed as its deltas come.
        __m512 firstSums = _mm512_setzero_ps();
        __m512 outputGradient = _mm512_setzero_ps();
        for (int p = 0; p < kPairs; ++p) {
            const __m512 a = _mm512_load_ps(b.values[top][0][p]);
            const __m512 error = _mm512_mul_ps(outputWeights, pairBroadcast(b.outputDeltas + 2 * p));
            const __m512 d = _mm512_maskz_mul_ps(q.real[top][0], reluDerivative(a), error);
            _mm512_store_ps(b.deltas[top][0][p], d);
            storeBySample(b, top, 0, p, d);
            if (top == 0) firstSums = addFirstPair(firstSums, d, x + 2 * p);
            const __m512 d0 = _mm512_set1_ps(b.outputDeltas[2 * p]);
            const __m512 d1 = _mm512_set1_ps(b.outputDeltas[2 * p + 1]);
            outputGradient = _mm512_fmadd_ps(d0, evenLanesOrOne(a), outputGradient);
            outputGradient = _mm512_fmadd_ps(d1, evenLanesOrOne(avx512::movehdup_ps(a)), outputGradient);
        }
        {
            const __m512 step = _mm512_set1_ps(outputStep);
            const __m512 gradient = avx512::moveldup_ps(outputGradient);
            _mm512_store_ps(q.output, _mm512_maskz_fnmadd_ps(q.real[top][0], gradient, step, outputWeights));
            const float biasGradient = _mm_cvtss_f32(_mm_movehdup_ps(avx512::castps512_ps128(outputGradient)));
            q.outputBias = fmaf(-biasGradient, outputStep, q.outputBias);
        }

        // Deltas of each layer below with the weights above before their
        // update: the chain the next mini-batch waits for, so the hidden
        // layers' gradients come after the first layer's update.
        for (int h = top; h >= 1; --h) {
            withLayerGroups<Groups>(sizes[h], sizes[h - 1], [&]<int Out, int In>() {
                errorLayer<Groups, In, Out>(q, b, h, sizes[h], x, firstSums);
            });
        }
        {
            const __m512 step = _mm512_set1_ps(plan.layers[1].step);
            _mm512_store_ps(q.first, _mm512_maskz_fnmadd_ps(q.real[0][0], firstSums, step, _mm512_load_ps(q.first)));
            spreadFirst(q);
        }
        // Gradients of the hidden layers above the first, lowest first: the
        // next mini-batch needs them in that order.
        for (int h = 1; h <= top; ++h) {
            withLayerGroups<Groups>(sizes[h], sizes[h - 1], [&]<int Out, int In>() {
                gradient<Groups, Out, In>(q, b, h, sizes[h], plan.layers[h + 1].step);
                spread<Groups, Out, In>(q, h);
            });
        }
    }
    store(q, plan);
}

}  // namespace fused

}  // namespace

void fusedBatchesAvx512(const FastPlan& plan, const float* pairs, uint32_t batches, int groups) {
    if (groups == 1) {
        fused::batches<1>(plan, pairs, batches);
    } else {
        fused::batches<2>(plan, pairs, batches);
    }
}

#endif
