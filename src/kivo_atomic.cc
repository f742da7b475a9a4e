/*
 * Expands the trace-only module macro for atomic and adds nothing else.
 */
#include "kivo_atomic.h"
#include "kivo_handle.h"

KIVO_TRACE_ONLY_MODULE(atomic)
