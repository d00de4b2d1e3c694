#include "nn/reference_batch.h"
#include "nn/reference_training.h"

void trainBatchFused(Network& net, const float* pairs) {
    reference::trainBatchWith<Summation::Fused>(net, pairs);
}
