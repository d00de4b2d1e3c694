#pragma once

#include "nn/network.h"

// The training procedure's fixed numbers, shared by the fast path and the
// plain reference loop so the two can never drift apart.
constexpr int kBatchSize = 32;
constexpr int kErrorPoints = 1000;
constexpr float kSigmoidLearningRate = 3.0f;
constexpr float kReluLearningRate = 0.05f;
constexpr float kBatchScale = 0.03125f;  // 1/32: summed gradients to their mean
constexpr float kErrorScale = 0.1f;      // sum of 1000 absolute errors to percent

// How a training step rounds a product added to a sum (the layer sums, the
// error sums, the gradient sums) or taken from a weight (the update): once
// for the product and once for the sum, or once for both, as a fused
// multiply-add. Kernels where the processor has FMA fuse; the reference
// loop does either, so each kernel is held to it bit for bit. Nothing else
// fuses: not the generator, the training pairs, the initialization, nor the
// error measurement and the model's output as the plot and netmodel show it.
enum class Summation : unsigned char { Separate, Fused };

inline float learningRate(Activation activation) {
    return activation == Sigmoid ? kSigmoidLearningRate : kReluLearningRate;
}

// Called after each epoch of a burst with the epoch's number within the burst
// (1 for the first) and the error measured after its mini-batches. Training
// prints nothing itself; whoever runs a burst decides what to show.
using EpochCallback = void (*)(void* context, int epochInBurst, float error);
