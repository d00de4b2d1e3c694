#pragma once

// g++ 12's <immintrin.h> builds the unmasked forms of many AVX-512
// operations on a deliberately undefined vector and then warns about it
// wherever they are inlined (GCC bug 105593). The zero-masking forms with
// every lane selected compile to the very same single instructions (the
// generated code was compared), and give the compiler nothing undefined to
// warn about. The AVX-512 kernels use these instead of the operations the
// header warns about; the names are the intrinsics' own without "_mm512_".

#include <immintrin.h>

namespace avx512 {

constexpr __mmask16 kAll16 = 0xFFFF;
constexpr __mmask8 kAll8 = 0xFF;

inline __m512 max_ps(__m512 a, __m512 b) { return _mm512_maskz_max_ps(kAll16, a, b); }
inline __m512 moveldup_ps(__m512 a) { return _mm512_maskz_moveldup_ps(kAll16, a); }
inline __m512 movehdup_ps(__m512 a) { return _mm512_maskz_movehdup_ps(kAll16, a); }
inline __m512 permutexvar_ps(__m512i index, __m512 a) { return _mm512_maskz_permutexvar_ps(kAll16, index, a); }
inline __m512 unpacklo_ps(__m512 a, __m512 b) { return _mm512_maskz_unpacklo_ps(kAll16, a, b); }
inline __m512 unpackhi_ps(__m512 a, __m512 b) { return _mm512_maskz_unpackhi_ps(kAll16, a, b); }
inline __m512d unpacklo_pd(__m512d a, __m512d b) { return _mm512_maskz_unpacklo_pd(kAll8, a, b); }
inline __m512d unpackhi_pd(__m512d a, __m512d b) { return _mm512_maskz_unpackhi_pd(kAll8, a, b); }
template <int Selector>
inline __m512 shuffle_f32x4(__m512 a, __m512 b) { return _mm512_maskz_shuffle_f32x4(kAll16, a, b, Selector); }
// The low 256 and 128 bits: no instruction at all.
inline __m256 castps512_ps256(__m512 a) { return _mm512_maskz_extractf32x8_ps(kAll8, a, 0); }
inline __m128 castps512_ps128(__m512 a) { return _mm512_maskz_extractf32x4_ps(kAll8, a, 0); }
inline __m128i castsi512_si128(__m512i a) { return _mm512_maskz_extracti32x4_epi32(kAll8, a, 0); }

inline __m512d cvtps_pd(__m256 a) { return _mm512_maskz_cvtps_pd(kAll8, a); }
inline __m256 cvtpd_ps(__m512d a) { return _mm512_maskz_cvtpd_ps(kAll8, a); }
inline __m256i cvttpd_epu32(__m512d a) { return _mm512_maskz_cvttpd_epu32(kAll8, a); }
template <int Rounding>
inline __m512d roundscale_pd(__m512d a) { return _mm512_maskz_roundscale_pd(kAll8, a, Rounding); }
inline __m512d scalef_pd(__m512d a, __m512d b) { return _mm512_maskz_scalef_pd(kAll8, a, b); }
inline __m512i abs_epi64(__m512i a) { return _mm512_maskz_abs_epi64(kAll8, a); }
inline __m512i rorv_epi32(__m512i a, __m512i count) { return _mm512_maskz_rorv_epi32(kAll16, a, count); }
template <unsigned Count>
inline __m512i srli_epi64(__m512i a) { return _mm512_maskz_srli_epi64(kAll8, a, Count); }

}  // namespace avx512
