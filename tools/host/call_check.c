/* The calling-convention check of kestrova-host: every call into the DLL goes
 * through a small assembly thunk that sets the call up as a compiled host
 * would, then compares what the callee must keep with what it gave back.
 *
 * 32-bit: the DLL's calls are stdcall. The thunk records the stack pointer
 * before it pushes the arguments and compares it after the return, so a
 * function that does not remove its own arguments (or removes too many) is
 * caught at once; so is one that does not preserve ebx, esi, edi or ebp.
 *
 * 64-bit: x64 has one calling convention. The first four arguments travel in
 * rcx, rdx, r8 and r9, the caller reserves 32 bytes of home space for them
 * and calls with the stack aligned to 16 bytes; the callee returns with the
 * stack pointer where it was and preserves rbx, rbp, rsi, rdi, r12-r15 and
 * xmm6-xmm15. The thunk loads a known value into each of those registers
 * before the call and compares after the return.
 */
#include "call_check.h"

#include <stddef.h>
#include <string.h>

/* The thunk's saved registers. Only the assembly uses most of them, hence
 * external linkage and "used". */
#define THUNK_DATA __attribute__((used)) volatile

/* A function of any type as GetProcAddress gives it (the cast through
 * void (*)(void) says that the type is meant to change). */
#define ANY_FN(f) ((FARPROC)(void (*)(void))(f))

/* A function the check must judge as given, made to be called with one
 * argument, 40. */
struct Probe {
    FARPROC fn;
    uint32_t result;
    long stackDelta;
    const char* notPreserved;
};

#if defined(__i386__)

/* Calls fn(args[0], ..., args[count-1]) with the arguments pushed right to
 * left, as a host compiled for the standard calling convention does. Stores
 * in *delta the stack pointer after the return minus the one before the
 * pushes: 0 when the callee removed exactly its arguments. Records ebx, esi,
 * edi and ebp at the call and after the return in gCallRegs and gAfterRegs.
 * The stack pointer and those registers are restored from saved copies either
 * way. At the call the stack pointer is
 * 12 modulo 16, so the callee meets a stack with only the four-byte alignment
 * that Windows guarantees. The thunk itself is cdecl. */
uint32_t CallThunk(FARPROC fn, const uintptr_t* args, uint32_t count, int32_t* delta);

#define REG_COUNT 4
THUNK_DATA uint32_t gSavedEsp;
THUNK_DATA uint32_t gSavedEbp;
THUNK_DATA uint32_t gSavedEbx;
THUNK_DATA uint32_t gSavedEsi;
THUNK_DATA uint32_t gSavedEdi;
THUNK_DATA uint32_t gAlignedEsp;
/* The registers the callee must preserve, at the call and after the return. */
THUNK_DATA uint32_t gCallRegs[REG_COUNT];
THUNK_DATA uint32_t gAfterRegs[REG_COUNT];
static const char* const kRegNames[REG_COUNT] = {"ebx", "esi", "edi", "ebp"};

__asm__(
    ".text\n"
    ".globl _CallThunk\n"
    "_CallThunk:\n"
    "    movl %ebp, _gSavedEbp\n"
    "    movl %ebx, _gSavedEbx\n"
    "    movl %esi, _gSavedEsi\n"
    "    movl %edi, _gSavedEdi\n"
    "    movl %esp, _gSavedEsp\n"
    "    movl 4(%esp), %eax\n"      /* fn */
    "    movl 8(%esp), %esi\n"      /* args */
    "    movl 12(%esp), %ecx\n"     /* count */
    "    leal (,%ecx,4), %edx\n"    /* room for the arguments */
    "    subl %edx, %esp\n"
    "    andl $-16, %esp\n"
    "    subl $4, %esp\n"           /* at the call: esp = 12 (mod 16) */
    "    addl %edx, %esp\n"
    "    movl %esp, _gAlignedEsp\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    decl %ecx\n"
    "    pushl (%esi,%ecx,4)\n"
    "    jmp 1b\n"
    "2:  movl %ebx, _gCallRegs\n"
    "    movl %esi, _gCallRegs+4\n"
    "    movl %edi, _gCallRegs+8\n"
    "    movl %ebp, _gCallRegs+12\n"
    "    call *%eax\n"
    "    movl %ebx, _gAfterRegs\n"
    "    movl %esi, _gAfterRegs+4\n"
    "    movl %edi, _gAfterRegs+8\n"
    "    movl %ebp, _gAfterRegs+12\n"
    "    movl %esp, %ecx\n"
    "    subl _gAlignedEsp, %ecx\n"
    "    movl _gSavedEsp, %esp\n"
    "    movl 16(%esp), %edx\n"     /* delta */
    "    movl %ecx, (%edx)\n"
    "    movl _gSavedEbp, %ebp\n"
    "    movl _gSavedEbx, %ebx\n"
    "    movl _gSavedEsi, %esi\n"
    "    movl _gSavedEdi, %edi\n"
    "    ret\n"
    /* A stdcall function of one argument that changes ebx. */
    ".globl _ProbeClobberEbx\n"
    "_ProbeClobberEbx:\n"
    "    notl %ebx\n"
    "    movl 4(%esp), %eax\n"
    "    addl $3, %eax\n"
    "    ret $4\n");

void ProbeClobberEbx(void);

/* Two functions of one argument that differ only in who removes it. */
static __attribute__((noinline)) uint32_t __stdcall ProbeStdcall(uint32_t x) { return x + 1; }
static __attribute__((noinline)) uint32_t __cdecl ProbeCdecl(uint32_t x) { return x + 2; }

/* A caller-cleaned call is four bytes left behind, a callee-cleaned one
 * balanced, a changed ebx is named. */
static const struct Probe kProbes[] = {
    {ANY_FN(ProbeStdcall), 41, 0, NULL},
    {ANY_FN(ProbeCdecl), 42, -4, NULL},
    {ANY_FN(ProbeClobberEbx), 43, 0, "ebx"},
};

static void SetCanaries(void) {}

#elif defined(__x86_64__)

/* Calls fn(args[0], ..., args[count-1]), count at most 4, with the arguments
 * in rcx, rdx, r8 and r9 (the rest zero), 32 bytes of home space below the
 * return address and the stack aligned to 16 bytes at the call. Loads
 * gCallRegs into rbx, rbp, rsi, rdi, r12-r15 and gCallXmm into xmm6-xmm15
 * before the call and stores those registers into gAfterRegs and gAfterXmm
 * after the return. Stores in *delta the stack pointer after the return minus
 * the one at the call. The caller's stack pointer and preserved registers are
 * restored from saved copies either way. */
uint32_t CallThunk(FARPROC fn, const uintptr_t* args, uint32_t count, int32_t* delta);

#define REG_COUNT 8
#define XMM_COUNT 10
THUNK_DATA uint64_t gSavedRegs[REG_COUNT];
THUNK_DATA uint8_t gSavedXmm[XMM_COUNT][16];
THUNK_DATA uint64_t gSavedRsp;
THUNK_DATA uint64_t gAlignedRsp;
THUNK_DATA uint64_t gDeltaOut;
THUNK_DATA uint64_t gCallRegs[REG_COUNT];
THUNK_DATA uint64_t gAfterRegs[REG_COUNT];
THUNK_DATA uint8_t gCallXmm[XMM_COUNT][16];
THUNK_DATA uint8_t gAfterXmm[XMM_COUNT][16];
static const char* const kRegNames[REG_COUNT] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};
static const char* const kXmmNames[XMM_COUNT] = {"xmm6",  "xmm7",  "xmm8",  "xmm9",  "xmm10",
                                                 "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};

/* The preserved registers stored to or loaded from a block of memory, in the
 * order of kRegNames and kXmmNames. */
#define GPRS_STORE(mem)                                                                                  \
    "    movq %rbx, " mem "+0(%rip)\n    movq %rbp, " mem "+8(%rip)\n"                                  \
    "    movq %rsi, " mem "+16(%rip)\n    movq %rdi, " mem "+24(%rip)\n"                                \
    "    movq %r12, " mem "+32(%rip)\n    movq %r13, " mem "+40(%rip)\n"                                \
    "    movq %r14, " mem "+48(%rip)\n    movq %r15, " mem "+56(%rip)\n"
#define GPRS_LOAD(mem)                                                                                   \
    "    movq " mem "+0(%rip), %rbx\n    movq " mem "+8(%rip), %rbp\n"                                  \
    "    movq " mem "+16(%rip), %rsi\n    movq " mem "+24(%rip), %rdi\n"                                \
    "    movq " mem "+32(%rip), %r12\n    movq " mem "+40(%rip), %r13\n"                                \
    "    movq " mem "+48(%rip), %r14\n    movq " mem "+56(%rip), %r15\n"
#define XMMS_STORE(mem)                                                                                  \
    "    movdqu %xmm6, " mem "+0(%rip)\n    movdqu %xmm7, " mem "+16(%rip)\n"                           \
    "    movdqu %xmm8, " mem "+32(%rip)\n    movdqu %xmm9, " mem "+48(%rip)\n"                          \
    "    movdqu %xmm10, " mem "+64(%rip)\n    movdqu %xmm11, " mem "+80(%rip)\n"                        \
    "    movdqu %xmm12, " mem "+96(%rip)\n    movdqu %xmm13, " mem "+112(%rip)\n"                       \
    "    movdqu %xmm14, " mem "+128(%rip)\n    movdqu %xmm15, " mem "+144(%rip)\n"
#define XMMS_LOAD(mem)                                                                                   \
    "    movdqu " mem "+0(%rip), %xmm6\n    movdqu " mem "+16(%rip), %xmm7\n"                           \
    "    movdqu " mem "+32(%rip), %xmm8\n    movdqu " mem "+48(%rip), %xmm9\n"                          \
    "    movdqu " mem "+64(%rip), %xmm10\n    movdqu " mem "+80(%rip), %xmm11\n"                        \
    "    movdqu " mem "+96(%rip), %xmm12\n    movdqu " mem "+112(%rip), %xmm13\n"                       \
    "    movdqu " mem "+128(%rip), %xmm14\n    movdqu " mem "+144(%rip), %xmm15\n"

__asm__(
    ".text\n"
    ".globl CallThunk\n"
    "CallThunk:\n"
    GPRS_STORE("gSavedRegs")
    XMMS_STORE("gSavedXmm")
    "    movq %rsp, gSavedRsp(%rip)\n"
    "    movq %r9, gDeltaOut(%rip)\n"
    "    movq %rcx, %rax\n"          /* fn */
    "    movq %rdx, %r10\n"          /* args */
    "    movl %r8d, %r11d\n"         /* count */
    "    andq $-16, %rsp\n"
    "    subq $32, %rsp\n"           /* home space; at the call rsp = 0 (mod 16) */
    "    movq %rsp, gAlignedRsp(%rip)\n"
    GPRS_LOAD("gCallRegs")
    XMMS_LOAD("gCallXmm")
    "    xorl %ecx, %ecx\n"
    "    xorl %edx, %edx\n"
    "    xorl %r8d, %r8d\n"
    "    xorl %r9d, %r9d\n"
    "    cmpl $1, %r11d\n"
    "    jb 1f\n"
    "    movq (%r10), %rcx\n"
    "    cmpl $2, %r11d\n"
    "    jb 1f\n"
    "    movq 8(%r10), %rdx\n"
    "    cmpl $3, %r11d\n"
    "    jb 1f\n"
    "    movq 16(%r10), %r8\n"
    "    cmpl $4, %r11d\n"
    "    jb 1f\n"
    "    movq 24(%r10), %r9\n"
    "1:  call *%rax\n"
    GPRS_STORE("gAfterRegs")
    XMMS_STORE("gAfterXmm")
    "    movq %rsp, %rcx\n"
    "    subq gAlignedRsp(%rip), %rcx\n"
    "    movq gSavedRsp(%rip), %rsp\n"
    "    movq gDeltaOut(%rip), %rdx\n"
    "    movl %ecx, (%rdx)\n"
    GPRS_LOAD("gSavedRegs")
    XMMS_LOAD("gSavedXmm")
    "    ret\n"
    /* Functions of one argument that break the convention in one way each. */
    ".globl ProbeRet8\n"
    "ProbeRet8:\n"                   /* removes eight bytes it was not given */
    "    leal 2(%rcx), %eax\n"
    "    ret $8\n"
    ".globl ProbeClobberR15\n"
    "ProbeClobberR15:\n"
    "    notq %r15\n"
    "    leal 3(%rcx), %eax\n"
    "    ret\n"
    ".globl ProbeClobberXmm15\n"
    "ProbeClobberXmm15:\n"
    "    pcmpeqd %xmm15, %xmm15\n"
    "    leal 4(%rcx), %eax\n"
    "    ret\n");

void ProbeRet8(void);
void ProbeClobberR15(void);
void ProbeClobberXmm15(void);

static __attribute__((noinline)) uint32_t ProbeKeeps(uint32_t x) { return x + 1; }

/* A compiled function is balanced and keeps every register; each fault is
 * seen, the registers at both ends of the lists included. */
static const struct Probe kProbes[] = {
    {ANY_FN(ProbeKeeps), 41, 0, NULL},
    {ANY_FN(ProbeRet8), 42, 8, NULL},
    {ANY_FN(ProbeClobberR15), 43, 0, "r15"},
    {ANY_FN(ProbeClobberXmm15), 44, 0, "xmm15"},
};

/* Values no register holds by chance: a different one in each. */
static void SetCanaries(void)
{
    for (int i = 0; i < REG_COUNT; ++i) {
        gCallRegs[i] = 0x5EC0DE0000C0FFEEull + ((uint64_t)i << 36);
    }
    for (int i = 0; i < XMM_COUNT; ++i) {
        for (int b = 0; b < 16; ++b) {
            gCallXmm[i][b] = (uint8_t)(0x10 * i + b);
        }
    }
}

#else
#error "kestrova-host is built for 32-bit (i386) or 64-bit (x86_64) Windows"
#endif

uint32_t CheckedCall(FARPROC fn, const uintptr_t* args, uint32_t count, struct CallVerdict* verdict)
{
    SetCanaries();
    int32_t delta = 0;
    const uint32_t result = CallThunk(fn, args, count, &delta);
    verdict->stackDelta = delta;
    verdict->notPreserved = NULL;
    for (int i = 0; i < REG_COUNT && verdict->notPreserved == NULL; ++i) {
        if (gCallRegs[i] != gAfterRegs[i]) {
            verdict->notPreserved = kRegNames[i];
        }
    }
#ifdef XMM_COUNT
    for (int i = 0; i < XMM_COUNT && verdict->notPreserved == NULL; ++i) {
        for (int b = 0; b < 16; ++b) {
            if (gCallXmm[i][b] != gAfterXmm[i][b]) {
                verdict->notPreserved = kXmmNames[i];
                break;
            }
        }
    }
#endif
    return result;
}

int CallCheckWorks(void)
{
    const uintptr_t arg = 40;
    for (size_t i = 0; i < sizeof kProbes / sizeof kProbes[0]; ++i) {
        struct CallVerdict v = {1, "none"};
        const uint32_t r = CheckedCall(kProbes[i].fn, &arg, 1, &v);
        const int sameName = v.notPreserved == NULL || kProbes[i].notPreserved == NULL
                                 ? v.notPreserved == kProbes[i].notPreserved
                                 : strcmp(v.notPreserved, kProbes[i].notPreserved) == 0;
        if (r != kProbes[i].result || v.stackDelta != kProbes[i].stackDelta || !sameName) {
            return 0;
        }
    }
    return 1;
}
