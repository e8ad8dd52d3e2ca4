// A stdout that takes nothing, for tests of processes that must neither wait
// nor die on it: a pipe filled to the last byte, and the SIGPIPE state a
// host may well have. Header-only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// Fills the pipe until not one byte more fits, then makes its writing end
// block again, as a host's stdout would; false when it did not fill.
inline bool FillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  const bool full = errno == EAGAIN;
  return fcntl(fd, F_SETFL, flags) == 0 && full;
}

// SIGPIPE at its default disposition and not blocked in the calling thread,
// whatever this process inherited: a write to a pipe without a reader then
// ends the process unless the writer takes care.
inline void DefaultSigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
}

}  // namespace testsupport
