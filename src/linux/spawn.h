#pragma once
// Starting processes from a multi-threaded application, in one place: the launcher's children, the
// guardian of a runtime and the updater's watchers all go through these. Signals are blocked across
// every fork, so that no handler of the application runs in the new process, and the new process
// puts every disposition back to the default and empties its mask before it does anything else: a
// program that inherited an ignored or blocked SIGINT would never stop.
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace orvek::linux_shell {

// A descriptor that names the process `pid` for as long as it is open, even once its number is
// reused; -1 with errno set. Only a system call.
int pidfdOpen(pid_t pid);

// The argv or envp of execve for `strings`, ending with the null pointer; made before a fork, and
// valid while `strings` is neither changed nor destroyed.
std::vector<char*> execList(std::vector<std::string>& strings);

// In a helper: closes every descriptor from `from` on but those in `keep` (any order, at most
// eight; negative ones are ignored), so that nothing of the application's stays open there, its
// data folder's lock least of all. Only system calls.
void closeDescriptorsExcept(int from, std::initializer_list<int> keep);

// In a helper: waits until `fd` is readable or at its end. Only system calls.
void waitReadable(int fd);

// In a helper: reads one byte; false at the end of the file or on an error. Only system calls.
bool readOneByte(int fd);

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
