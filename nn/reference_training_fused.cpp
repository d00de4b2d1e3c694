/*
 * Builds the shared mini-batch with every multiply-add fused through std::fma.
 */
#include "nn/reference_batch.h"

void reference::trainBatchFused(Network& net, const float* pairs) {
    trainBatchWith<Summation::Fused>(net, pairs);
}
