#pragma once
// Confinement of a child by Landlock, which lets an unprivileged program restrict what a process it
// starts may do, on the kernels Debian ships. Best effort across the kernel's versions of it: each
// right the kernel knows is used, and what it does not know is said in the child's log.
//
// A confined child may write only below its writable folders; it may read and execute below its
// readable folders and the system's own (/usr, /lib*, /bin, /sbin, /etc, /proc, /sys, the resolver's
// folder in /run) and use /dev/null, /dev/zero, /dev/full, /dev/random and /dev/urandom; nothing
// else of the file system. From ABI 6 on it can neither signal nor reach through an abstract UNIX
// socket anything outside its confinement; at every version it cannot trace a process outside it,
// nor read such a process's memory.
#include <string>

#include "platform/files.h"
#include "platform/processes.h"

namespace orvek::linux_shell {

struct PreparedConfinement {
    FileHandle ruleset;  // not open: nothing to restrict with (Landlock off, or capped at 0)
    int abi = 0;         // the version used
    // One line for the child's log when it is less confined than it would be on a current kernel,
    // empty otherwise.
    std::string note;
};

// The highest Landlock version this kernel offers (0 when it is off), capped by the setting
// ORVEK_LANDLOCK_ABI when that holds a number: for trying what an older kernel gives.
int landlockVersion();

// The ruleset for `confinement`, made before the fork: the child only applies it
// (applyConfinement), with system calls alone. `program` names the child in the note.
PreparedConfinement prepareConfinement(const platform::LaunchSpec::Confinement& confinement, const std::string& program);

// In the child, just before exec: no new privileges, then the ruleset. False if the kernel refused.
// Only system calls.
bool applyConfinement(int ruleset);

}  // namespace orvek::linux_shell
