#pragma once

#include <cstdint>

// Independent chains of multiply-adds, as many as keep the floating-point
// units busy without spilling a register. Each runs `iterations` rounds of
// acc = acc * a + b, adds a value that depends on all of them to `sink` (so
// nothing is optimized away) and returns the FLOPs done, a multiply-add
// counted as 2.
//
// The FMA loops fuse each round into one instruction: the processor's peak.
// The unfused loops keep the multiply and the add apart, as the training
// kernels must to give the reference loop's roundings: on processors whose
// multiplies and adds share the FMA units that is half the FMA peak, on
// those with separate adders it can be all of it.
double fmaLoopAvx512(int64_t iterations, float& sink);      // 16 chains of 16 lanes
double mulAddLoopAvx512(int64_t iterations, float& sink);   // 16 chains of 16 lanes
double fmaLoopAvx2(int64_t iterations, float& sink);        // 10 chains of 8 lanes
double mulAddLoopAvx2(int64_t iterations, float& sink);     // 12 chains of 8 lanes
// What the portable kernel can use: the baseline vector registers (SSE2 on
// x86-64, NEON on ARM64). The fused loop fuses only where the baseline has
// a fused multiply-add (ARM64 has, x86-64 hasn't): portableHasFma says.
double mulAddLoopPortable(int64_t iterations, float& sink);
double fmaLoopPortable(int64_t iterations, float& sink);
bool portableHasFma();
