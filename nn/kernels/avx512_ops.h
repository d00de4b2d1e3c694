#pragma once

// The AVX-512 (F, BW, DQ, VL) vector operations the kernels are written over,
// with the sigmoid the reference's way and the split of interleaved pairs.
// Included only by files built with those instruction sets, and only ever
// run after the processor has been checked for them. Everything here has
// internal linkage, so no other file's code can stand in for it.

#include <immintrin.h>
#include <string.h>

#include "nn/kernels/avx512_defined.h"
#include "nn/kernels/blocks.h"
#include "nn/kernels/plan.h"
#include "nn/kernels/vector_ops.h"

namespace {

// exp(x) for |x| <= kExpLimit: x = (n / 16) ln2 + r with n whole and
// |r| <= ln2 / 32, so exp(x) = 2^floor(n / 16) * 2^(j / 16) * exp(r) for
// j = n mod 16. 2^(j / 16) comes from a table of 16 doubles in two vectors,
// exp(r) - 1 from a Taylor polynomial of degree 6 (its first omitted term
// is below 4.4e-16 relative), evaluated in pairs of terms over r^2 and r^4.
// That is fewer operations than a polynomial over the whole of
// [-ln2 / 2, ln2 / 2], for the same short chain: the output sigmoid sits
// between the forward and the backward pass, where nothing else can run
// while it waits.
__m512d expNear(__m512d x) {
    using namespace fastkernel;
    // 1.5 * 2^52: adding it rounds to a whole number, kept in the low bits.
    const __m512d shifter = _mm512_set1_pd(6755399441055744.0);
    const __m512d t = _mm512_fmadd_pd(x, _mm512_set1_pd(16.0 * kLog2e), shifter);
    const __m512d n = _mm512_sub_pd(t, shifter);
    __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(kLn2High / 16.0), x);
    r = _mm512_fnmadd_pd(n, _mm512_set1_pd(kLn2Low / 16.0), r);
    // 2^(j / 16), each rounded to the nearest double; the index's low four
    // bits are n mod 16.
    const __m512d low = _mm512_setr_pd(0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0,
                                       0x1.2387a6e756238p+0, 0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0,
                                       0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0);
    const __m512d high = _mm512_setr_pd(0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0,
                                        0x1.9c49182a3f090p+0, 0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0,
                                        0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0);
    const __m512d power = _mm512_permutex2var_pd(low, _mm512_castpd_si512(t), high);
    // exp(r) - 1 = r + r^2 (1/2 + r/6) + r^4 (1/24 + r/120 + r^2/720).
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d r4 = _mm512_mul_pd(r2, r2);
    const __m512d a = _mm512_fmadd_pd(r, _mm512_set1_pd(1.0 / 6.0), _mm512_set1_pd(0.5));
    __m512d b = _mm512_fmadd_pd(r, _mm512_set1_pd(1.0 / 120.0), _mm512_set1_pd(1.0 / 24.0));
    b = _mm512_fmadd_pd(r2, _mm512_set1_pd(1.0 / 720.0), b);
    const __m512d expm1 = _mm512_fmadd_pd(b, r4, _mm512_fmadd_pd(a, r2, r));
    const __m512d y = _mm512_fmadd_pd(power, expm1, power);
    return avx512::scalef_pd(y, _mm512_mul_pd(n, _mm512_set1_pd(1.0 / 16.0)));
}

// Lanes whose double result lies too near a tie between two floats.
__mmask8 nearFloatTie(__m512d y) {
    const __m512i low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64((int64_t{1} << 29) - 1));
    const __m512i distance = avx512::abs_epi64(_mm512_sub_epi64(low, _mm512_set1_epi64(int64_t{1} << 28)));
    return _mm512_cmple_epi64_mask(distance, _mm512_set1_epi64(fastkernel::kTieHalfWidth));
}

// (float)exp(-(double)z) for 8 lanes, and a mask of the lanes it can't vouch for.
__m256 expNegated(__m256 z, __mmask8& unsure) {
    const __m512d x = _mm512_sub_pd(_mm512_setzero_pd(), avx512::cvtps_pd(z));
    const __mmask8 inRange = _mm512_cmp_pd_mask(_mm512_abs_pd(x), _mm512_set1_pd(fastkernel::kExpLimit), _CMP_LE_OQ);
    const __m512d y = expNear(x);
    unsure = static_cast<__mmask8>(~inRange | nearFloatTie(y));
    return avx512::cvtpd_ps(y);
}

// For interleaveRows: the lanes of row m that come from the columns 2p and
// 2p + 1, and where in the two each lane's sum lies. Inverse, for
// deinterleaveRows: the lanes of column m that come from the rows' vectors
// 2p and 2p + 1, and where in them.
template <int Inputs, bool Inverse = false>
struct InterleaveTable {
    int32_t index[Inputs][(Inputs + 1) / 2][16] = {};
    __mmask16 mask[Inputs][(Inputs + 1) / 2] = {};
    constexpr InterleaveTable() {
        for (int m = 0; m < Inputs; ++m) {
            for (int t = 0; t < 16; ++t) {
                // Element `element` of source vector `source` goes to lane t of output m.
                const int at = Inverse ? t * Inputs + m : 16 * m + t;
                const int source = Inverse ? at / 16 : at % Inputs;
                const int element = Inverse ? at % 16 : at / Inputs;
                const int pair = source / 2;
                index[m][pair][t] = element + (source % 2) * 16;
                mask[m][pair] = static_cast<__mmask16>(mask[m][pair] | (1u << t));
            }
        }
    }
};

struct Avx512Ops {
    using V = __m512;
    static constexpr int kWidth = 16;
    static constexpr int kRowBlock = 8;
    static constexpr int kAccumulators = 16;
    static constexpr bool kPairedGradient = true;
    static constexpr int kInterleaveRows = 8;
    static constexpr bool kFusedTraining = true;

    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V set1(float x) { return _mm512_set1_ps(x); }
    static V zero() { return _mm512_setzero_ps(); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }   // a * b + c
    static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); } // c - a * b
    // max returns its second operand for NaN and for equal zeros: +0, like relu.
    static V relu(V z) { return avx512::max_ps(z, _mm512_setzero_ps()); }
    // The ReLU derivative taken from the activation a, times z: z where a > 0,
    // else z * 0 (a zero of z's sign, or NaN for an infinite z), as the
    // product with a 0 or 1 gives, in one masked multiply.
    static V reluDerivativeTimes(V a, V z) {
        const __mmask16 notPositive = _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_NGT_UQ);
        return _mm512_mask_mul_ps(z, notPositive, z, _mm512_setzero_ps());
    }
    static V positiveMask(V a) {
        const __mmask16 positive = _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_GT_OQ);
        return _mm512_maskz_mov_ps(positive, _mm512_set1_ps(1.0f));
    }

    // The first count (< 16) lanes; memory past them is never touched.
    static V loadPartial(const float* p, uint32_t count) {
        return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << count) - 1u), p);
    }
    static void storePartial(float* p, V v, uint32_t count) {
        _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << count) - 1u), v);
    }
    static float lane(V v, uint32_t k) {
        return _mm512_cvtss_f32(avx512::permutexvar_ps(_mm512_set1_epi32(static_cast<int>(k)), v));
    }
    // Four vectors a, b, c, d to a0 b0 c0 d0 a1 b1 c1 d1 ... over out[0..3].
    static void interleaveFour(V a, V b, V c, V d, V out[4]) {
        const V abLow = avx512::unpacklo_ps(a, b);
        const V abHigh = avx512::unpackhi_ps(a, b);
        const V cdLow = avx512::unpacklo_ps(c, d);
        const V cdHigh = avx512::unpackhi_ps(c, d);
        // Each 128-bit lane k of u[e] holds element 4k + e of a, b, c and d.
        const V u0 = _mm512_castpd_ps(avx512::unpacklo_pd(_mm512_castps_pd(abLow), _mm512_castps_pd(cdLow)));
        const V u1 = _mm512_castpd_ps(avx512::unpackhi_pd(_mm512_castps_pd(abLow), _mm512_castps_pd(cdLow)));
        const V u2 = _mm512_castpd_ps(avx512::unpacklo_pd(_mm512_castps_pd(abHigh), _mm512_castps_pd(cdHigh)));
        const V u3 = _mm512_castpd_ps(avx512::unpackhi_pd(_mm512_castps_pd(abHigh), _mm512_castps_pd(cdHigh)));
        const V p0 = avx512::shuffle_f32x4<0x44>(u0, u1);
        const V p1 = avx512::shuffle_f32x4<0xEE>(u0, u1);
        const V p2 = avx512::shuffle_f32x4<0x44>(u2, u3);
        const V p3 = avx512::shuffle_f32x4<0xEE>(u2, u3);
        out[0] = avx512::shuffle_f32x4<0x88>(p0, p2);
        out[1] = avx512::shuffle_f32x4<0xDD>(p0, p2);
        out[2] = avx512::shuffle_f32x4<0x88>(p1, p3);
        out[3] = avx512::shuffle_f32x4<0xDD>(p1, p3);
    }

    // Inputs rows of sums for 16 neurons to the neurons' rows end to end:
    // lane t of out[m] takes element n of columns[i] for 16 m + t = n Inputs + i.
    template <int Inputs>
    static void interleaveRows(const V* columns, V* out) {
        if constexpr (Inputs == 4) {
            interleaveFour(columns[0], columns[1], columns[2], columns[3], out);
        } else {
            permuteByTable<InterleaveTable<Inputs>, Inputs>(columns, out);
        }
    }
    // The inverse: Inputs vectors of neurons' rows end to end to the
    // columns, lane n of columns[i] from element n Inputs + i of the rows.
    template <int Inputs>
    static void deinterleaveRows(const V* rows, V* columns) {
        permuteByTable<InterleaveTable<Inputs, true>, Inputs>(rows, columns);
    }
    template <typename Table, int Inputs>
    static void permuteByTable(const V* in, V* out) {
        constexpr Table table{};
        for (int m = 0; m < Inputs; ++m) {
            V v = _mm512_permutex2var_ps(in[0], _mm512_loadu_si512(table.index[m][0]), in[1 % Inputs]);
            for (int p = 1; p < (Inputs + 1) / 2; ++p) {
                const V pair = _mm512_permutex2var_ps(in[2 * p], _mm512_loadu_si512(table.index[m][p]),
                                                      in[(2 * p + 1) % Inputs]);
                v = _mm512_mask_mov_ps(v, table.mask[m][p], pair);
            }
            out[m] = v;
        }
    }

    static V sigmoid(V z) {
        __mmask8 unsureLow = 0;
        __mmask8 unsureHigh = 0;
        const __m256 low = expNegated(avx512::castps512_ps256(z), unsureLow);
        const __m256 high = expNegated(_mm512_extractf32x8_ps(z, 1), unsureHigh);
        const V e = _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
        V result = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(e, _mm512_set1_ps(1.0f)));
        if ((unsureLow | unsureHigh) != 0) {
            alignas(64) float lanes[16];
            alignas(64) float values[16];
            _mm512_store_ps(lanes, z);
            _mm512_store_ps(values, result);
            for (int i = 0; i < 16; ++i) values[i] = fastkernel::sigmoidOf<Avx512Ops>(lanes[i]);
            result = _mm512_load_ps(values);
        }
        return result;
    }

    // Gradients of the neurons from j0 on, NeuronPairs pairs of them (the last may
    // lie past the layer), for a layer whose inputs fill at most half a
    // vector, and their update. Lane 2i + e holds input i of neuron
    // j0 + 2k + e in the k-th sum: per sample the input row, each value
    // twice, times the pair's two deltas, which lie side by side in the
    // transposed deltas and so come in with one broadcast. The biases add
    // up the transposed delta rows themselves.
    template <int NeuronPairs>
    static NT_NOINLINE void pairedGradientGroup(uint32_t j0, uint32_t rows, const float* transposed,
                                                uint32_t stride, const float* deltaTransposed, uint32_t deltaStride,
                                                float* weights, float* biases, uint32_t fanIn, float step,
                                                const int32_t* rowOrder) {
        const __m512i twice = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        __m512 acc[NeuronPairs];
        for (int k = 0; k < NeuronPairs; ++k) acc[k] = _mm512_setzero_ps();
        // Each load lies within one of the transposes' row stores, which
        // were just made, so it takes its data straight from the store.
        __m256 biasLow = _mm256_setzero_ps();
        __m256 biasHigh = _mm256_setzero_ps();
        const float* x = transposed;
        const float* d = deltaTransposed + j0;
        for (int s = 0; s < kFastBatch; ++s) {
            const __m512 in = avx512::permutexvar_ps(twice, _mm512_castps256_ps512(_mm256_loadu_ps(x)));
            for (int k = 0; k < NeuronPairs; ++k) {
                double pair;  // read as one 64-bit value: a broadcast straight from memory
                memcpy(&pair, d + 2 * k, sizeof pair);
                const __m512 deltas = _mm512_castpd_ps(_mm512_set1_pd(pair));
                acc[k] = _mm512_fmadd_ps(in, deltas, acc[k]);
            }
            biasLow = _mm256_add_ps(biasLow, _mm256_loadu_ps(d));
            if constexpr (NeuronPairs > 4) biasHigh = _mm256_add_ps(biasHigh, _mm256_loadu_ps(d + 8));
            x += stride;
            d += deltaStride;
        }
        const __m512 biasAcc = _mm512_insertf32x8(_mm512_castps256_ps512(biasLow), biasHigh, 1);
        // All of the group's weights are read before any is written (see
        // gradientBlock).
        const __m512i order = _mm512_loadu_si512(rowOrder);
        __mmask16 masks[NeuronPairs];
        __m512 w[NeuronPairs];
        for (int k = 0; k < NeuronPairs; ++k) {
            const uint32_t j = j0 + 2 * static_cast<uint32_t>(k);
            const uint32_t count = j + 1 < rows ? 2 * fanIn : fanIn;
            masks[k] = static_cast<__mmask16>((1u << count) - 1u);
            w[k] = _mm512_maskz_loadu_ps(masks[k], weights + static_cast<size_t>(j) * fanIn);
        }
        const uint32_t biasCount = rows - j0 < 2 * NeuronPairs ? rows - j0 : 2 * NeuronPairs;
        const __mmask16 biasMask = static_cast<__mmask16>((1u << biasCount) - 1u);
        const __m512 b = _mm512_maskz_loadu_ps(biasMask, biases + j0);
        const __m512 stepVector = _mm512_set1_ps(step);
        for (int k = 0; k < NeuronPairs; ++k) {
            const uint32_t j = j0 + 2 * static_cast<uint32_t>(k);
            const __m512 gradient = avx512::permutexvar_ps(order, acc[k]);
            _mm512_mask_storeu_ps(weights + static_cast<size_t>(j) * fanIn, masks[k],
                                  _mm512_fnmadd_ps(gradient, stepVector, w[k]));
        }
        _mm512_mask_storeu_ps(biases + j0, biasMask, _mm512_fnmadd_ps(biasAcc, stepVector, b));
    }

    // Gradient and update of a layer with 2 to 8 inputs, from the
    // transposed input (with its bias column, unused here) and the
    // transposed deltas, 16 neurons at a time.
    static void pairedGradient(uint32_t rows, const float* transposed, uint32_t stride,
                               const float* deltaTransposed, uint32_t deltaStride, float* weights, float* biases,
                               uint32_t fanIn, float step) {
        // Two neurons' weights lie one after the other: lane e * fanIn + i
        // takes the sum in lane 2i + e.
        alignas(64) int32_t rowOrder[16] = {};
        for (uint32_t i = 0; i < fanIn; ++i) {
            rowOrder[i] = static_cast<int32_t>(2 * i);
            rowOrder[fanIn + i] = static_cast<int32_t>(2 * i + 1);
        }
        for (uint32_t j0 = 0; j0 < rows; j0 += 16) {
            const uint32_t neurons = rows - j0 < 16 ? rows - j0 : 16;
            fastkernel::withCount<8>((neurons + 1) / 2, [&]<int NeuronPairs>() {
                pairedGradientGroup<NeuronPairs>(j0, rows, transposed, stride, deltaTransposed, deltaStride, weights,
                                                 biases, fanIn, step, rowOrder);
            });
        }
    }

    // Up to 8 neurons by 16 samples: three rounds of shuffles leave two
    // samples' rows in each register. Each row is stored whole, its 16
    // columns with the constant ones after the neurons (the 1.0 of the bias
    // column in column 8 for 8 neurons), because the gradients read whole
    // rows right away: a load wider than the store it reads from can't take
    // its data from the store buffer and waits for the store to retire.
    static void transposeEight(float* transposed, uint32_t stride, const float* values, uint32_t size) {
        const __m512i lowPairs = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
        const __m512i highPairs = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
        const __m512 past = size == 8 ? _mm512_maskz_mov_ps(0x0100, _mm512_set1_ps(1.0f)) : _mm512_setzero_ps();
        for (int g = 0; g < kFastBatch; g += 16) {
            __m512 r[8];
            for (uint32_t k = 0; k < 8; ++k) {
                r[k] = k < size ? _mm512_loadu_ps(values + static_cast<size_t>(k) * kFastBatch + g)
                                : _mm512_set1_ps(k == size ? 1.0f : 0.0f);
            }
            __m512d t[8];
            for (int i = 0; i < 4; ++i) {
                t[2 * i] = _mm512_castps_pd(avx512::unpacklo_ps(r[2 * i], r[2 * i + 1]));
                t[2 * i + 1] = _mm512_castps_pd(avx512::unpackhi_ps(r[2 * i], r[2 * i + 1]));
            }
            // u[m] holds sample 4L + m of each 128-bit lane L: neurons 0-3,
            // and u[m + 4] neurons 4-7.
            __m512 u[8];
            for (int h = 0; h < 2; ++h) {
                u[4 * h] = _mm512_castpd_ps(avx512::unpacklo_pd(t[4 * h], t[4 * h + 2]));
                u[4 * h + 1] = _mm512_castpd_ps(avx512::unpackhi_pd(t[4 * h], t[4 * h + 2]));
                u[4 * h + 2] = _mm512_castpd_ps(avx512::unpacklo_pd(t[4 * h + 1], t[4 * h + 3]));
                u[4 * h + 3] = _mm512_castpd_ps(avx512::unpackhi_pd(t[4 * h + 1], t[4 * h + 3]));
            }
            for (int m = 0; m < 4; ++m) {
                const __m512 low = _mm512_permutex2var_ps(u[m], lowPairs, u[m + 4]);
                const __m512 high = _mm512_permutex2var_ps(u[m], highPairs, u[m + 4]);
                float* row = transposed + static_cast<size_t>(g + m) * stride;
                _mm512_storeu_ps(row, _mm512_insertf32x8(past, avx512::castps512_ps256(low), 0));
                _mm512_storeu_ps(row + 4 * stride, _mm512_insertf32x8(past, _mm512_extractf32x8_ps(low, 1), 0));
                _mm512_storeu_ps(row + 8 * stride, _mm512_insertf32x8(past, avx512::castps512_ps256(high), 0));
                _mm512_storeu_ps(row + 12 * stride, _mm512_insertf32x8(past, _mm512_extractf32x8_ps(high, 1), 0));
            }
        }
    }

    // 16 neurons by 16 samples, turned wholly in registers: 16 loads, then
    // pairs, then 64-bit pairs, then two rounds of 128-bit quarters. (Placing
    // the quarters by masked broadcast loads halves the shuffles but takes
    // four times the loads, and measured slower here.)
    static void transposeTile(float* out, uint32_t stride, const float* values) {
        __m512 r[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(values + static_cast<size_t>(i) * kFastBatch);
        __m512 t[16];
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = avx512::unpacklo_ps(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = avx512::unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
        // r[4i + k]: samples k, k + 4, k + 8, k + 12 of rows 4i to 4i + 3,
        // one per 128-bit quarter.
        for (int i = 0; i < 4; ++i) {
            const __m512d a = _mm512_castps_pd(t[4 * i]);
            const __m512d b = _mm512_castps_pd(t[4 * i + 1]);
            const __m512d c = _mm512_castps_pd(t[4 * i + 2]);
            const __m512d d = _mm512_castps_pd(t[4 * i + 3]);
            r[4 * i] = _mm512_castpd_ps(avx512::unpacklo_pd(a, c));
            r[4 * i + 1] = _mm512_castpd_ps(avx512::unpackhi_pd(a, c));
            r[4 * i + 2] = _mm512_castpd_ps(avx512::unpacklo_pd(b, d));
            r[4 * i + 3] = _mm512_castpd_ps(avx512::unpackhi_pd(b, d));
        }
        for (int k = 0; k < 4; ++k) {
            t[k] = avx512::shuffle_f32x4<0x88>(r[k], r[4 + k]);
            t[4 + k] = avx512::shuffle_f32x4<0xdd>(r[k], r[4 + k]);
            t[8 + k] = avx512::shuffle_f32x4<0x88>(r[8 + k], r[12 + k]);
            t[12 + k] = avx512::shuffle_f32x4<0xdd>(r[8 + k], r[12 + k]);
        }
        for (int k = 0; k < 4; ++k) {
            _mm512_storeu_ps(out + static_cast<size_t>(k) * stride, avx512::shuffle_f32x4<0x88>(t[k], t[8 + k]));
            _mm512_storeu_ps(out + static_cast<size_t>(4 + k) * stride, avx512::shuffle_f32x4<0x88>(t[4 + k], t[12 + k]));
            _mm512_storeu_ps(out + static_cast<size_t>(8 + k) * stride, avx512::shuffle_f32x4<0xdd>(t[k], t[8 + k]));
            _mm512_storeu_ps(out + static_cast<size_t>(12 + k) * stride, avx512::shuffle_f32x4<0xdd>(t[4 + k], t[12 + k]));
        }
    }

    // Tiles of 16 neurons by 16 samples, straight from the rows, padding
    // rows included: for values those are the 1.0 of the bias column and
    // then 0. A tile that would hold nothing but padding is left out: the
    // plan set those columns and nothing overwrites them.
    static void transpose(float* transposed, uint32_t stride, const float* values, uint32_t size) {
        if (size <= 8) {
            transposeEight(transposed, stride, values, size);
            return;
        }
        for (uint32_t j0 = 0; j0 < size; j0 += 16) {
            for (int g = 0; g < kFastBatch; g += 16) {
                transposeTile(transposed + static_cast<size_t>(g) * stride + j0, stride,
                              values + static_cast<size_t>(j0) * kFastBatch + g);
            }
        }
    }
};

// One mini-batch of interleaved pairs (input, target, input, ...) split into
// its 32 inputs and 32 targets.
inline void splitPairsInto(const float* pairs, float* inputs, float* targets) {
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
    for (int h = 0; h < 2; ++h) {
        const __m512 a = _mm512_loadu_ps(pairs + 32 * h);
        const __m512 b = _mm512_loadu_ps(pairs + 32 * h + 16);
        _mm512_store_ps(inputs + 16 * h, _mm512_permutex2var_ps(a, evens, b));
        _mm512_store_ps(targets + 16 * h, _mm512_permutex2var_ps(a, odds, b));
    }
}

}  // namespace
