#pragma once
// The module's thread-local variables, in the static TLS block of every
// thread. A library loaded at run time gets dynamic TLS otherwise, which the
// C library allocates with malloc at each thread's first access: a delivery
// thread would then attach to a malloc arena and build its per-thread cache
// for a few bytes. The module's variables take a few bytes of the surplus
// the C library keeps for such libraries. Windows ignores the model.
#define ORTOLAN_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
