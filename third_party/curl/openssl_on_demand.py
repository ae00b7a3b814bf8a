#!/usr/bin/env python3
"""Writes the stand-ins through which the built-in libcurl calls OpenSSL.

Linking libssl and libcrypto maps them at every start, nearly 2 MB of resident memory, though most
runs of the application only ever speak plain http to this computer. Instead, every OpenSSL function
that libcurl calls is defined here as a jump through a table. The table starts out pointing at a
resolver that loads OpenSSL once (openssl_on_demand.c), fills the table from it and goes on to the
real function with the caller's registers untouched; from then on each call costs one indirect jump.

The functions are read from the built libcurl archive (what it leaves undefined that OpenSSL
exports), so that a different curl or OpenSSL can never leave a call unresolved. They must all be
functions: a data symbol cannot be reached through a jump, and the build stops if curl uses one.

    openssl_on_demand.py --nm NM --processor x86_64|aarch64 --archive libcurl.a
                         --library libssl.so --library libcrypto.so --output openssl_on_demand.S
"""

import argparse
import subprocess
import sys


def symbols(nm, arguments):
    """(name, type letter) for each symbol line that nm prints, without version suffixes."""
    listing = subprocess.run([nm, *arguments], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 2 and len(fields[-2]) == 1:
            yield fields[-1].split("@")[0], fields[-2]


def wanted(nm, archive, libraries):
    undefined = {name for name, kind in symbols(nm, ["--undefined-only", archive]) if kind == "U"}
    exported = {}
    for library in libraries:
        for name, kind in symbols(nm, ["--dynamic", "--defined-only", library]):
            exported.setdefault(name, kind)
    used = sorted(undefined & exported.keys())
    data = [name for name in used if exported[name] not in "TtWi"]
    if data:
        sys.exit(f"openssl_on_demand.py: libcurl uses OpenSSL's data {', '.join(data)}, which a jump cannot reach")
    if not used:
        sys.exit(f"openssl_on_demand.py: {archive} calls nothing of OpenSSL's; is it built with OpenSSL?")
    return used


def x86_64(names):
    out = []
    for i, name in enumerate(names):
        out += [f"    .globl {name}", f"    .hidden {name}", f"    .type {name}, @function", f"{name}:",
                f"    jmp *orvek_openssl_slots+{8 * i}(%rip)", f"    .size {name}, .-{name}",
                f".Llazy{i}:", f"    pushq ${i}", "    jmp .Lresolve"]
    # Entered with the slot's index pushed on the caller's stack frame; every register that can carry
    # an argument is kept (%rax too: it counts the vector registers of a variadic call).
    out += [".Lresolve:"]
    out += [f"    pushq %{r}" for r in ("rdi", "rsi", "rdx", "rcx", "r8", "r9", "rax")]
    out += ["    subq $136, %rsp"]  # eight vector registers, and the call's 16-byte alignment
    out += [f"    movdqu %xmm{n}, {16 * n}(%rsp)" for n in range(8)]
    out += ["    call orvek_openssl_resolve"]
    out += [f"    movdqu {16 * n}(%rsp), %xmm{n}" for n in range(8)]
    out += ["    addq $136, %rsp"]
    out += [f"    popq %{r}" for r in ("rax", "r9", "r8", "rcx", "rdx", "rsi", "rdi")]
    out += ["    popq %r11", "    leaq orvek_openssl_slots(%rip), %r10", "    jmp *(%r10,%r11,8)"]
    slots = [f"    .quad .Llazy{i}" for i in range(len(names))]
    return out, slots, "@"


def aarch64(names):
    out = []
    for i, name in enumerate(names):
        out += [f"    .globl {name}", f"    .hidden {name}", f"    .type {name}, %function", f"{name}:",
                f"    adrp x16, orvek_openssl_slots+{8 * i}",
                f"    ldr x16, [x16, #:lo12:orvek_openssl_slots+{8 * i}]", "    br x16",
                f"    .size {name}, .-{name}", f".Llazy{i}:", f"    mov x17, #{i}", "    b .Lresolve"]
    # x16 and x17 are the scratch registers the ABI leaves to veneers like these; the argument
    # registers x0-x7, the indirect result register x8 and q0-q7 are kept.
    out += [".Lresolve:", "    stp x29, x30, [sp, #-224]!", "    mov x29, sp"]
    pairs = [("x0", "x1"), ("x2", "x3"), ("x4", "x5"), ("x6", "x7"), ("x8", "x17")]
    vectors = [("q0", "q1"), ("q2", "q3"), ("q4", "q5"), ("q6", "q7")]
    places = [(a, b, 16 + 16 * n) for n, (a, b) in enumerate(pairs)]
    places += [(a, b, 96 + 32 * n) for n, (a, b) in enumerate(vectors)]
    out += [f"    stp {a}, {b}, [sp, #{at}]" for a, b, at in places]
    out += ["    bl orvek_openssl_resolve"]
    out += [f"    ldp {a}, {b}, [sp, #{at}]" for a, b, at in places]
    out += ["    ldp x29, x30, [sp], #224", "    adrp x16, orvek_openssl_slots",
            "    add x16, x16, #:lo12:orvek_openssl_slots", "    ldr x16, [x16, x17, lsl #3]", "    br x16"]
    slots = [f"    .xword .Llazy{i}" for i in range(len(names))]
    return out, slots, "%"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--processor", required=True)
    parser.add_argument("--archive", required=True)
    parser.add_argument("--library", action="append", required=True)
    parser.add_argument("--output", required=True)
    options = parser.parse_args()

    writers = {"x86_64": x86_64, "aarch64": aarch64}
    if options.processor not in writers:
        sys.exit(f"openssl_on_demand.py: no stand-ins for {options.processor} processors yet")
    names = wanted(options.nm, options.archive, options.library)
    code, slots, kind = writers[options.processor](names)

    lines = ["/* Written by openssl_on_demand.py from the libcurl archive and OpenSSL's libraries. */",
             f'    .section .note.GNU-stack,"",{kind}progbits', "", "    .text", "    .balign 16", *code, "",
             "    .data", "    .balign 8", "    .globl orvek_openssl_slots", "    .hidden orvek_openssl_slots",
             "orvek_openssl_slots:", *slots, "",
             "    .section .rodata", "    .globl orvek_openssl_names", "    .hidden orvek_openssl_names",
             "orvek_openssl_names:", *[f'    .asciz "{name}"' for name in names], "    .balign 4",
             "    .globl orvek_openssl_count", "    .hidden orvek_openssl_count",
             "orvek_openssl_count:", f"    .long {len(names)}", ""]
    with open(options.output, "w") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main()
