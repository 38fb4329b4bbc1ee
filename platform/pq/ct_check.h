// Marks where secret-derived data becomes public on purpose, for the constant-time check: built
// with QV_PQ_CT_CHECK, the check program runs under valgrind with every secret input marked
// undefined, so any branch or address computed from secret data is reported unless it passes one
// of these points first. In normal builds the macro does nothing.
#pragma once

#ifdef QV_PQ_CT_CHECK
#include <valgrind/memcheck.h>
#define QV_PQ_DECLASSIFY(ptr, len) VALGRIND_MAKE_MEM_DEFINED((ptr), (len))
#else
#define QV_PQ_DECLASSIFY(ptr, len) ((void)(ptr), (void)(len))
#endif
