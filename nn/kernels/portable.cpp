// The layered mini-batch kernels and the sigmoid for any processor. With
// g++ and clang the lanes are the compilers' generic vectors, which become
// SSE2 on x86-64 and NEON on ARM64 without any intrinsic; other compilers
// get the same operations on plain arrays. Either way every lane does what
// the reference loop does for its sample, one rounding per operation
// (-ffp-contract=off keeps a multiply and the following add apart).
#include "nn/kernels/entry_points.h"
#include "nn/kernels/layered.h"

#if defined(__GNUC__) || defined(__clang__)
#define NT_GENERIC_VECTORS 1
#endif

namespace {

// How many vector registers the row blocks and gradient sums may fill: ARM64
// has 32, x86-64's baseline (SSE2) 16. Fewer accumulators than registers
// would leave the adds waiting on each other; more would spill.
#if defined(__aarch64__) || defined(_M_ARM64)
constexpr int kPortableRowBlock = 8;
constexpr int kPortableAccumulators = 16;
#else
constexpr int kPortableRowBlock = 4;
constexpr int kPortableAccumulators = 8;
#endif

#if defined(NT_GENERIC_VECTORS)

// Four floats in one vector register, and the matching integer lanes that
// comparisons produce.
typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));
// The same four lanes widened to double precision for the sigmoid's exp.
typedef double Doubles4 __attribute__((vector_size(32)));
typedef int64_t Longs4 __attribute__((vector_size(32)));

// exp(x) for |x| <= kExpLimit, the way the AVX2 kernels compute it but with
// every multiply and add rounded on its own: x = n ln2 + r with n whole and
// |r| about ln2 / 2, a Taylor polynomial of degree 13 for exp(r) in pairs of
// terms over r^2, r^4 and r^8, then scaled by 2^n. A few units in the last
// place of a double at most, far inside the margin the tie check leaves.
// (By reference: 32-byte vectors by value would pass differently with and
// without AVX, and g++ says so.)
void expNear(const Doubles4& x, Doubles4& y) {
    using namespace fastkernel;
    // 1.5 * 2^52 + 1023: adding it rounds x log2(e) to a whole n and leaves
    // n + 1023, the exponent of 2^n, in the low bits.
    constexpr double kShifter = 6755399441055744.0 + 1023.0;
    const Doubles4 t = x * kLog2e + kShifter;
    const Doubles4 n = t - kShifter;
    Doubles4 r = x - n * kLn2High;
    r = r - n * kLn2Low;
    // c(k) = 1/k!, from kExpTaylor (which runs from 1/13! down to 1/2!).
    const auto c = [](int k) { return k < 2 ? 1.0 : kExpTaylor[13 - k]; };
    const Doubles4 r2 = r * r;
    const Doubles4 r4 = r2 * r2;
    const Doubles4 r8 = r4 * r4;
    const Doubles4 s0 = (r * c(3) + c(2)) * r2 + (r * c(1) + c(0));
    const Doubles4 s1 = (r * c(7) + c(6)) * r2 + (r * c(5) + c(4));
    const Doubles4 s2 = (r * c(11) + c(10)) * r2 + (r * c(9) + c(8));
    const Doubles4 t0 = s1 * r4 + s0;
    const Doubles4 t1 = (r * c(13) + c(12)) * r4 + s2;
    const Doubles4 p = t1 * r8 + t0;
    const Doubles4 scale = reinterpret_cast<Doubles4>(reinterpret_cast<Longs4>(t) << 52);
    y = p * scale;
}

struct PortableOps {
    using V = Floats4;
    static constexpr int kWidth = 4;
    static constexpr int kRowBlock = kPortableRowBlock;
    static constexpr int kAccumulators = kPortableAccumulators;
    static constexpr bool kPairedGradient = false;
    static constexpr int kInterleaveRows = 0;
    static constexpr bool kFusedTraining = false;

    // memcpy: the rows are only float-aligned, and the compilers turn it
    // into one unaligned vector load or store.
    static V load(const float* p) {
        V v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(float* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
    static V set1(float x) { return V{x, x, x, x}; }
    static V zero() { return V{0.0f, 0.0f, 0.0f, 0.0f}; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    // z where z > 0, else +0 (NaN and -0 included), like relu: the
    // comparison's all-ones lanes keep z's bits, the others clear them.
    static V relu(V z) { return reinterpret_cast<V>(reinterpret_cast<Ints4>(z) & (z > zero())); }
    // The ReLU derivative taken from the activation a, times z.
    static V reluDerivativeTimes(V a, V z) { return mul(positiveMask(a), z); }
    static V positiveMask(V a) {
        return reinterpret_cast<V>(reinterpret_cast<Ints4>(set1(1.0f)) & (a > zero()));
    }
    static V loadPartial(const float* p, uint32_t count) {
        V v = zero();
        for (uint32_t i = 0; i < count; ++i) v[i] = p[i];
        return v;
    }
    static void storePartial(float* p, V v, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) p[i] = v[i];
    }
    static float lane(V v, uint32_t k) { return v[k]; }
    // exp(-z) in double precision (see vector_ops.h for why that gives the
    // reference), and the reference's own function for every lane if any
    // lies out of range or too near a tie between two floats.
    static V sigmoid(V z) {
        const Doubles4 x = -__builtin_convertvector(z, Doubles4);
        Doubles4 y;
        expNear(x, y);
        const Longs4 low = reinterpret_cast<Longs4>(y) & ((int64_t{1} << 29) - 1);
        const Longs4 offset = low - (int64_t{1} << 28);
        const Longs4 inRange = (x <= fastkernel::kExpLimit) & (x >= -fastkernel::kExpLimit);
        const Longs4 nearTie = (offset <= fastkernel::kTieHalfWidth) & (offset >= -fastkernel::kTieHalfWidth);
        const Longs4 unsure = ~inRange | nearTie;
        if ((unsure[0] | unsure[1] | unsure[2] | unsure[3]) != 0) {
            for (int i = 0; i < 4; ++i) z[i] = fastkernel::sigmoidOf<PortableOps>(z[i]);
            return z;
        }
        const V e = __builtin_convertvector(y, V);
        return set1(1.0f) / (e + set1(1.0f));
    }
    static void transpose(float* transposed, uint32_t stride, const float* values, uint32_t size) {
        for (uint32_t j = 0; j < size; ++j) {
            for (int s = 0; s < kFastBatch; ++s) transposed[static_cast<uint64_t>(s) * stride + j] = values[j * kFastBatch + s];
        }
        for (int s = 0; s < kFastBatch; ++s) transposed[static_cast<uint64_t>(s) * stride + size] = 1.0f;
    }
};

#else

// Four lanes in plain C++ for compilers without generic vectors, vectorized
// by the compiler where it can.
struct PortableOps {
    struct V {
        float lane[4];
    };
    static constexpr int kWidth = 4;
    static constexpr int kRowBlock = kPortableRowBlock;
    static constexpr int kAccumulators = kPortableAccumulators;
    static constexpr bool kPairedGradient = false;
    static constexpr int kInterleaveRows = 0;
    static constexpr bool kFusedTraining = false;

    static V load(const float* p) {
        V v;
        for (int i = 0; i < 4; ++i) v.lane[i] = p[i];
        return v;
    }
    static void store(float* p, V v) {
        for (int i = 0; i < 4; ++i) p[i] = v.lane[i];
    }
    static V set1(float x) { return V{{x, x, x, x}}; }
    static V zero() { return set1(0.0f); }
    static V add(V a, V b) {
        for (int i = 0; i < 4; ++i) a.lane[i] = a.lane[i] + b.lane[i];
        return a;
    }
    static V sub(V a, V b) {
        for (int i = 0; i < 4; ++i) a.lane[i] = a.lane[i] - b.lane[i];
        return a;
    }
    static V mul(V a, V b) {
        for (int i = 0; i < 4; ++i) a.lane[i] = a.lane[i] * b.lane[i];
        return a;
    }
    static V relu(V z) {
        for (int i = 0; i < 4; ++i) z.lane[i] = z.lane[i] > 0.0f ? z.lane[i] : 0.0f;
        return z;
    }
    // The ReLU derivative taken from the activation a, times z.
    static V reluDerivativeTimes(V a, V z) { return mul(positiveMask(a), z); }
    static V positiveMask(V a) {
        for (int i = 0; i < 4; ++i) a.lane[i] = a.lane[i] > 0.0f ? 1.0f : 0.0f;
        return a;
    }
    static V loadPartial(const float* p, uint32_t count) {
        V v = zero();
        for (uint32_t i = 0; i < count; ++i) v.lane[i] = p[i];
        return v;
    }
    static void storePartial(float* p, V v, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) p[i] = v.lane[i];
    }
    static float lane(V v, uint32_t k) { return v.lane[k]; }
    static V sigmoid(V z) {
        for (int i = 0; i < 4; ++i) z.lane[i] = fastkernel::sigmoidOf<PortableOps>(z.lane[i]);
        return z;
    }
    static void transpose(float* transposed, uint32_t stride, const float* values, uint32_t size) {
        for (uint32_t j = 0; j < size; ++j) {
            for (int s = 0; s < kFastBatch; ++s) transposed[static_cast<uint64_t>(s) * stride + j] = values[j * kFastBatch + s];
        }
        for (int s = 0; s < kFastBatch; ++s) transposed[static_cast<uint64_t>(s) * stride + size] = 1.0f;
    }
};

#endif

}  // namespace

void fastBatchPortable(const FastPlan& plan, const float* inputs, const float* targets) {
    fastkernel::trainBatch<PortableOps>(plan, inputs, targets);
}

void fastForwardPortable(const FastPlan& plan, const float* inputs) {
    fastkernel::forwardBatch<PortableOps>(plan, inputs);
}

void fastSigmoidPortable(const float* z, float* out, uint64_t count) {
    fastkernel::sigmoidArray<PortableOps>(z, out, count);
}
