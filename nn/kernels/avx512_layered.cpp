// The layered mini-batch kernels and the vector sigmoid built for AVX-512.
#include "nn/kernels/entry_points.h"

#if defined(__x86_64__) || defined(_M_X64)
#include "nn/kernels/avx512_ops.h"
#include "nn/kernels/layered.h"

// Runs the shared layered training of one mini-batch, with the AVX-512 operations as its vector
// set.
void fastBatchAvx512(const FastPlan& plan, const float* inputs, const float* targets) {
    fastkernel::trainBatch<Avx512Ops>(plan, inputs, targets);
}

// The forward pass alone, from the same shared template over AVX-512.
void fastForwardAvx512(const FastPlan& plan, const float* inputs) {
    fastkernel::forwardBatch<Avx512Ops>(plan, inputs);
}

// Sigmoid of count values from z into out, by the AVX-512 sigmoid.
void fastSigmoidAvx512(const float* z, float* out, uint64_t count) {
    fastkernel::sigmoidArray<Avx512Ops>(z, out, count);
}

#endif
