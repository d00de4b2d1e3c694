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

struct PortableOps {
    using V = Floats4;
    static constexpr int kWidth = 4;
    static constexpr int kRowBlock = kPortableRowBlock;
    static constexpr int kAccumulators = kPortableAccumulators;
    static constexpr bool kPairedGradient = false;
    static constexpr bool kInterleaveFour = false;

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
    static V sigmoid(V z) {
        for (int i = 0; i < 4; ++i) z[i] = fastkernel::sigmoidOf<PortableOps>(z[i]);
        return z;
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
    static constexpr bool kInterleaveFour = false;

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
