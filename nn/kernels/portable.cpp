// The layered mini-batch kernels and the sigmoid for any processor: four
// lanes in plain C++, which the compiler vectorizes where it can.
#include "nn/kernels/entry_points.h"
#include "nn/kernels/layered.h"

namespace {

// Four lanes in plain C++: what every processor runs, vectorized by the
// compiler where it can.
struct PortableOps {
    struct V {
        float lane[4];
    };
    static constexpr int kWidth = 4;
    static constexpr int kRowBlock = 4;
    static constexpr int kAccumulators = 8;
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
