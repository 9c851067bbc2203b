// What the processor can do, read once as the library loads, so that a copy
// or a search takes no lock (a function's static would) to learn it.
#pragma once

namespace vesperline::cpu {

#if defined(__i386__) || defined(__x86_64__)
inline const bool kSse2 = (__builtin_cpu_init(), __builtin_cpu_supports("sse2"));
inline const bool kSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
inline const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
inline const bool kFma = (__builtin_cpu_init(), __builtin_cpu_supports("fma"));
#endif

}  // namespace vesperline::cpu
