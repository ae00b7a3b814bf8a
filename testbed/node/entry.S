// The node's entry point, ahead of the C library's own (_start): SIGINT and SIGTERM are blocked by
// its very first instructions, so that a stop sent while the node is still starting waits, pending,
// for the loop that takes it (main.cpp) instead of ending the process by the default action, which
// the application would show as a crash ("Stopped (exit 2)"). Only registers and the stack below the
// stack pointer are used: nothing has been relocated or initialised yet. The registers the kernel
// or the dynamic loader hand to _start are kept.
//
// rt_sigprocmask(SIG_BLOCK, {SIGINT, SIGTERM}, NULL, 8): bits 2 and 15, counted from 1.
	.text
	.globl	orvek_devnode_entry
	.type	orvek_devnode_entry, %function
orvek_devnode_entry:
#if defined(__x86_64__)
	mov	%rdx, %r12
	movq	$0x4002, -8(%rsp)
	mov	$14, %eax
	xor	%edi, %edi
	lea	-8(%rsp), %rsi
	xor	%edx, %edx
	mov	$8, %r10d
	syscall
	mov	%r12, %rdx
	jmp	_start
#elif defined(__aarch64__)
	mov	x9, x0
	mov	x10, #0x4002
	str	x10, [sp, #-16]
	mov	x0, #0
	sub	x1, sp, #16
	mov	x2, #0
	mov	x3, #8
	mov	x8, #135
	svc	#0
	mov	x0, x9
	b	_start
#else
#error "the development node's entry is written for x86-64 and ARM64"
#endif
	.size	orvek_devnode_entry, .-orvek_devnode_entry
	.section .note.GNU-stack,"",%progbits
