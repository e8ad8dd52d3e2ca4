// The console echo: lines for stdout from code that may run inside a host we
// do not control (the service library is loaded into other programs), so it
// must never hold or kill that host, whatever its stdout is:
// - A caller never writes to fd 1. Its line is queued and one writer thread
//   of ours writes the queue out. A full queue drops the line (the call
//   returns false); nothing waits or retries. Writing after a
//   poll(POLLOUT, 0) on the caller's thread was not chosen: another writer
//   (a host thread, another process on the pipe) may fill the pipe between
//   the poll and the write, and a blocking fd 1 then holds the caller; only
//   a thread of ours may ever wait on fd 1.
// - fd 1's flags are never changed (O_NONBLOCK belongs to the open file,
//   shared with the host and other processes), and the host's FILE *stdout
//   is not used (its buffer blocks at the host's own flushes).
// - A line is written with one write() of at most PIPE_BUF bytes, LF
//   included, so on a pipe it never mixes with another writer's line. A
//   longer line is cut (at a UTF-8 character boundary).
// - The writer thread ("__Thread_Echo") blocks every asynchronous signal for
//   its whole life, so no host handler ever runs on it, and SIGPIPE from a
//   closed stdout stays pending on it: it is taken back with a zero-timeout
//   sigtimedwait, unless one was pending already, which is left alone. No
//   disposition of the process is touched. A line that fails (closed pipe,
//   EAGAIN because the host set O_NONBLOCK, ...) is counted
//   (EchoWriteFailures), not retried.
// - The queue, its writer and the counter are the process's (each shared
//   library that links this keeps its own); a forked child makes its own on
//   its first line. At exit, lines still queued are waited for while the
//   console takes them: at most 100 ms without progress, at most 1 s in all.
//   A program that ends with _exit calls DrainEcho itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat {

// Bytes the queue holds; each line takes its length, LF included, and 2 more.
inline constexpr size_t kEchoQueueBytes = 256 * 1024;

// Queues body and an LF; false when the line was dropped (a full queue, or
// a writer that cannot start).
bool EchoLine(std::string_view body);
// A printf-style text as one echo line; one trailing LF of the text is the
// line's own end. False when dropped, or when the text cannot be formatted.
bool EchoFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Lines of the process that the writer could not write.
uint64_t EchoWriteFailures();
// Waits until every line queued so far in this process has been written or
// has failed. It waits as long as stdout blocks: for tests, and for a
// program that wants its console complete at a point of its own.
void WaitEchoWritten();
// The wait of the exit: while the console takes lines, at most 100 ms
// without progress and 1 s in all.
void DrainEcho();

}  // namespace plat
