#pragma once
// Starting processes from a multi-threaded application, in one place: the launcher's children, the
// guardian of a runtime and the updater's watchers all go through these. Signals are blocked across
// every fork, so that no handler of the application runs in the new process, and the new process
// puts every disposition back to the default and empties its mask before it does anything else: a
// program that inherited an ignored or blocked SIGINT would never stop.
#include <sys/types.h>

namespace orvek::linux_shell {

// In a freshly forked process whose signals all arrive blocked: every disposition back to the
// default, then nothing blocked. Only system calls.
void resetSignals();

// What a helper runs: only system calls (no allocation, no locks), and it never returns.
using HelperBody = void (*)(void* context);

// Forks a process that resets its signals and runs `body(context)`. The context is read in the
// child's copy of our memory, so it must be laid out before the call. With `orphaned`, the helper
// is forked from a middle process that ends at once and is reaped here, so that the helper is
// never ours to reap; the result is then 0 on success. Otherwise it is the helper's process id, or
// -1 with errno set.
pid_t startHelper(HelperBody body, void* context, bool orphaned);

// From a helper (whose signals are already reset): starts `program`, with `descriptor3`, if not
// negative, as its descriptor 3. Only system calls; -1 with errno set when it cannot fork. A
// program that cannot be executed ends with status 127.
pid_t startProgram(const char* program, char* const* argv, char* const* envp, int descriptor3 = -1);

// Waits for a child of ours to end and reaps it. Only system calls.
void reap(pid_t pid);

}  // namespace orvek::linux_shell
