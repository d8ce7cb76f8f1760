// The pause of a busy wait: tells the core that the thread spins (less
// power, and the sibling hyperthread gets the core's resources meanwhile).
#ifndef ZEPH_COM_CPU_RELAX_H
#define ZEPH_COM_CPU_RELAX_H

inline void ZephCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

#endif
