// Descriptors that are close-on-exec from the moment they exist, so that a core
// started from another thread can never inherit the control socket or a client
// connection. Platform variants: descriptors_linux.cpp, descriptors_darwin.cpp.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace korvale {

// A pipe, both ends close-on-exec. False with errno set on failure.
bool makePipe(int fds[2]);
// A stream socket of `domain` (AF_UNIX, AF_INET, ...), close-on-exec; -1 with
// errno on failure.
int makeStreamSocket(int domain);
// A Unix-domain stream socket, close-on-exec; -1 with errno on failure.
int makeUnixSocket();
// The next connection on `listenFd`, close-on-exec and non-blocking; -1 with errno.
int acceptConnection(int listenFd);
// Extra posix_spawn flags of this platform (macOS: close everything not handed over).
short extraSpawnFlags();
// The last file action of every spawn: close every descriptor from `from` on
// that the child would inherit, also those the helper itself inherited without
// close-on-exec.
void addCloseTheRest(posix_spawn_file_actions_t* fa, int from);
// send(2) that never raises SIGPIPE.
ssize_t sendNoSignal(int fd, const void* buf, size_t len);

}  // namespace korvale
