/* Calls into KestrovaSer.dll that check the callee kept the calling convention
 * of the host's word size (call_check.c). */
#ifndef KESTROVA_CALL_CHECK_H
#define KESTROVA_CALL_CHECK_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>

/* The most arguments CheckedCall passes (the DLL's calls take at most two). */
#define CALL_MAX_ARGS 4

struct CallVerdict {
    /* The stack pointer after the return minus the one the call was set up
     * from: 0 when the callee left the stack as the convention wants, negative
     * when it left bytes behind, positive when it removed too many. */
    long stackDelta;
    /* The first register the convention has the callee preserve that it came
     * back changed, or NULL. */
    const char* notPreserved;
};

/* Calls fn(args[0], ..., args[count-1]), count at most CALL_MAX_ARGS, as a
 * host compiled for the platform's standard calling convention does, and
 * returns its 32-bit result. The stack pointer and the preserved registers are
 * restored whatever the callee did. Not reentrant: one call at a time. */
uint32_t CheckedCall(FARPROC fn, const uintptr_t* args, uint32_t count, struct CallVerdict* verdict);

/* 1 when the check sees the faults it is there for in probe functions made to
 * commit them, so that its verdicts on the DLL mean something. */
int CallCheckWorks(void);

#endif
