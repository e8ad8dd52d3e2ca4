/* A sample host: runs the library's calls named by its arguments, in order,
 * and prints each result and each event, so tests and the demo drive a real
 * host process. Its lines go to stdout, or to stderr after "quiet".
 *
 * "@FILE" as the only argument reads the steps from that file instead: words
 * separated by blanks or line ends, a word with blanks in double quotes. A
 * restarted host can be scripted so.
 *
 * Steps (each followed by its arguments):
 *   init | stop | cleanup
 *   iden TEXT        the program identity of the next start (empty: the
 *                    machine's, as without the step), so several copies of
 *                    a program run on one machine
 *   start LOGIN PROJECT VERSION
 *   rmtlog TYPE KEYWORD TEXT
 *   rmtlogs N TYPE KEYWORD TEXT
 *                    calls tvx_rmt_log N times and prints one line for all
 *                    of them
 *   rmtlogseq N TYPE KEYWORD PREFIX
 *                    calls tvx_rmt_log with the texts PREFIX0 ... PREFIX<N-1>
 *                    in turn, stops at the first call that does not give
 *                    QZE_OK, and prints one line for all of them
 *   fsizelimit BYTES from here on no file of the host grows past BYTES
 *                    (RLIMIT_FSIZE), and SIGXFSZ is ignored: such a write
 *                    fails, as on a full disk, and the host goes on
 *   suggest TEXT | bug TEXT | debug TEXT
 *   feature NAME COMMENT
 *   codepoint SOURCE LINE
 *   answer N         later events are answered with N (default 0)
 *   answerto EVENT N later events of code EVENT (64-72) are answered with N,
 *                    whatever answer says
 *   wait SECONDS     sleeps
 *   waitline         waits for one line on standard input
 *   waitevent EVENT [SECONDS]
 *                    waits until an event of code EVENT has been answered
 *                    (at once when it was before); after SECONDS (30 when
 *                    not given) main returns 3 with a message on stderr
 *   keepopen         an accepted event 70 no longer closes the host
 *   exit CODE        calls exit() at once
 *   forkexit         forks; the child calls exit(0), the parent reaps it
 *   quiet            the host's own lines go to stderr from here on (give it
 *                    before init), so a host whose stdout nobody reads runs
 *   output FILE      the host's own lines are appended to FILE from here on
 *                    (give it before init): a host the updater restarts has
 *                    its standard streams on /dev/null
 * After the last step main returns 0; a bad step returns 2.
 *
 * Closing: when event 70 (the updater asks the host to close) is answered 0,
 * the host ends its current step (the waits end early), runs stop and
 * cleanup and returns 0. cleanup joins the library's IPC thread, so the
 * confirmation reaches the updater before the process ends.
 *
 * Output lines:
 *   "args: <argument> ..." first, its own arguments as given (written
 *   before the library loads; left out when stdout cannot take it at once)
 *   "close: event 70 accepted" before the closing stop and cleanup
 *   "<step> = <code> <name>"
 *   "rmtlogs = <code> <name> (<count> of <N> QZE_OK)", the code being the
 *   first that was not QZE_OK, else QZE_OK
 *   "rmtlogseq = <code> <name> (<count> of <N> QZE_OK)", the code being that
 *   of the call that stopped it, else QZE_OK: PREFIX0 ... PREFIX<count-1>
 *   were queued
 *   "fsizelimit = <0 or -1>"
 *   "event <code> <data...> -> <answer>" */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tovix.h"

static volatile int g_answer;

/* Where the host's own lines go; set before the library is started. */
static FILE *g_out;

/* Answers per event code, QZ_MSG_ERROR up to QZ_MSG_REMOTE_VAR; the value is
 * written before its mark. */
#define EVENT_COUNT (QZ_MSG_REMOTE_VAR - QZ_MSG_ERROR + 1)
static volatile int g_event_answer[EVENT_COUNT];
static volatile int g_event_answer_set[EVENT_COUNT];
/* Set once an event of that code has been answered (printed first). */
static atomic_int g_event_answered[EVENT_COUNT];
/* Set when event 70 was accepted: the main thread closes the host. */
static atomic_int g_close;
static atomic_int g_keep_open;

/* How long the waits sleep between looks at g_close. */
#define POLL_MS 20
#define WAITEVENT_DEFAULT_SECONDS 30

static int answer_for(int event) {
  const int index = event - QZ_MSG_ERROR;
  if (index >= 0 && index < EVENT_COUNT && g_event_answer_set[index]) {
    return g_event_answer[index];
  }
  return g_answer;
}

static void print_event(FILE *out, int event, const void *data) {
  switch (event) {
    case QZ_MSG_ERROR: {
      const tvx_error_info *info = (const tvx_error_info *)data;
      fprintf(out, "event %d error code=%d text=%s", event, info->code, info->text);
      break;
    }
    case QZ_MSG_NEW_VERSION: {
      const tvx_new_version *nv = (const tvx_new_version *)data;
      fprintf(out, "event %d new_version project=%s version=%s modules=%d", event, nv->project,
              nv->version, nv->module_count);
      for (int i = 0; i < nv->module_count; ++i) {
        fprintf(out, " [%s %s %d %d]", nv->modules[i].module, nv->modules[i].path_in_target,
                nv->modules[i].file_size, nv->modules[i].b_update);
      }
      fprintf(out, " features=%s bind_size=%d", nv->feature_list ? nv->feature_list : "",
              nv->version_bind_size);
      break;
    }
    default:
      fprintf(out, "event %d", event);
      break;
  }
}

/* Runs on the library's threads; stdio locks each call, the flush keeps
 * lines in order for a reader on a pipe. */
static int on_event(int event, void *data, void *user_data) {
  (void)user_data;
  const int answer = answer_for(event);
  FILE *out = g_out;
  flockfile(out);
  print_event(out, event, data);
  fprintf(out, " -> %d\n", answer);
  fflush(out);
  funlockfile(out);
  if (event >= QZ_MSG_ERROR && event <= QZ_MSG_REMOTE_VAR) {
    atomic_store(&g_event_answered[event - QZ_MSG_ERROR], 1);
  }
  /* Stop and cleanup cannot run here: this is the library's own thread,
   * which cleanup joins. */
  if (event == QZ_MSG_TELL_CLOSE && answer == 0 && !atomic_load(&g_keep_open)) {
    atomic_store(&g_close, 1);
  }
  return answer;
}

static void print_result(const char *step, int code) {
  fprintf(g_out, "%s = %d %s\n", step, code, tvx_err_code_to_text(code));
  fflush(g_out);
}

/* Only a summary: a line per call would hold a host whose stdout blocks. */
static void repeat_rmt_log(int times, char **args) {
  int ok = 0;
  int first_failure = QZE_OK;
  for (int i = 0; i < times; ++i) {
    const int code = tvx_rmt_log(args[0], args[1], args[2]);
    if (code == QZE_OK) {
      ++ok;
    } else if (first_failure == QZE_OK) {
      first_failure = code;
    }
  }
  fprintf(g_out, "rmtlogs = %d %s (%d of %d QZE_OK)\n", first_failure,
          tvx_err_code_to_text(first_failure), ok, times);
  fflush(g_out);
}

/* The texts PREFIX0, PREFIX1 ... until a call fails; one line for all. */
static void sequence_rmt_log(int times, char **args) {
  int ok = 0;
  int code = QZE_OK;
  const size_t room = strlen(args[2]) + 16;
  char *text = malloc(room);
  while (text && ok < times) {
    snprintf(text, room, "%s%d", args[2], ok);
    code = tvx_rmt_log(args[0], args[1], text);
    if (code != QZE_OK) break;
    ++ok;
  }
  if (!text) code = QZE_INTERNAL_ERROR;
  free(text);
  fprintf(g_out, "rmtlogseq = %d %s (%d of %d QZE_OK)\n", code, tvx_err_code_to_text(code), ok,
          times);
  fflush(g_out);
}

static int parse_int(const char *text, int *out) {
  char *end = NULL;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < -2147483647L || value > 2147483647L) {
    return 0;
  }
  *out = (int)value;
  return 1;
}

static void copy_text(char *dst, size_t size, const char *src) {
  snprintf(dst, size, "%s", src);
}

/* The program identity the next start names; empty: the machine's. */
static char g_iden[64];

static int do_start(char **args) {
  tvx_start_param param;
  memset(&param, 0, sizeof param);
  copy_text(param.iden_prog, sizeof param.iden_prog, g_iden);
  copy_text(param.login, sizeof param.login, args[0]);
  copy_text(param.project, sizeof param.project, args[1]);
  copy_text(param.version, sizeof param.version, args[2]);
  param.callback = on_event;
  return tvx_start(&param);
}

static double now_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void sleep_ms(int ms) {
  struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

/* Sleeps, ending early when the host is to close. */
static void sleep_seconds(int seconds) {
  const double end = now_seconds() + seconds;
  while (!atomic_load(&g_close) && now_seconds() < end) sleep_ms(POLL_MS);
}

/* 1 after a line, 0 at the end of the input, -1 when the host is to close.
 * Read byte by byte from the descriptor: a stdio buffer could hold the next
 * line where poll does not see it. */
static int wait_line(void) {
  for (;;) {
    if (atomic_load(&g_close)) return -1;
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&in, 1, POLL_MS);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (c == '\n') return 1;
  }
}

/* 1 once the event has been answered (or the host is to close), 0 when the
 * time ran out. */
static int wait_event(int event, int seconds) {
  const double end = now_seconds() + seconds;
  for (;;) {
    if (atomic_load(&g_event_answered[event - QZ_MSG_ERROR]) || atomic_load(&g_close)) return 1;
    if (now_seconds() >= end) return 0;
    sleep_ms(POLL_MS);
  }
}

static int close_host(void) {
  fprintf(g_out, "close: event 70 accepted\n");
  print_result("stop", tvx_Stop());
  print_result("cleanup", tvx_cleanup());
  return 0;
}

static int fork_exit(void) {
  fflush(g_out);
  const pid_t pid = fork();
  if (pid == 0) exit(0);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int bad_step(const char *step) {
  fprintf(stderr, "sample_host: bad step or arguments at '%s'\n", step);
  return 2;
}

/* Runs the steps; the status main returns. */
static int run_steps(int argc, char **argv) {
  int i = 0;
  while (i < argc) {
    if (atomic_load(&g_close)) return close_host();
    const char *step = argv[i];
    char **args = argv + i + 1;
    const int left = argc - i - 1;
    int used = 0;
    int number = 0;
    int value = 0;
    if (strcmp(step, "init") == 0) {
      print_result(step, tvx_init());
    } else if (strcmp(step, "stop") == 0) {
      print_result(step, tvx_Stop());
    } else if (strcmp(step, "cleanup") == 0) {
      print_result(step, tvx_cleanup());
    } else if (strcmp(step, "start") == 0 && left >= 3) {
      print_result(step, do_start(args));
      used = 3;
    } else if (strcmp(step, "iden") == 0 && left >= 1) {
      if (strlen(args[0]) >= sizeof g_iden) {
        fprintf(stderr, "sample_host: iden: longer than %zu bytes: %s\n", sizeof g_iden - 1,
                args[0]);
        return 2;
      }
      copy_text(g_iden, sizeof g_iden, args[0]);
      used = 1;
    } else if (strcmp(step, "rmtlog") == 0 && left >= 3) {
      print_result(step, tvx_rmt_log(args[0], args[1], args[2]));
      used = 3;
    } else if (strcmp(step, "rmtlogs") == 0 && left >= 4 && parse_int(args[0], &number) &&
               number >= 0) {
      repeat_rmt_log(number, args + 1);
      used = 4;
    } else if (strcmp(step, "rmtlogseq") == 0 && left >= 4 && parse_int(args[0], &number) &&
               number >= 0) {
      sequence_rmt_log(number, args + 1);
      used = 4;
    } else if (strcmp(step, "fsizelimit") == 0 && left >= 1 && parse_int(args[0], &number) &&
               number >= 0) {
      struct rlimit limit;
      signal(SIGXFSZ, SIG_IGN);
      int result = getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = (rlim_t)number;
      if (result == 0) result = setrlimit(RLIMIT_FSIZE, &limit);
      fprintf(g_out, "%s = %d\n", step, result);
      fflush(g_out);
      used = 1;
    } else if (strcmp(step, "suggest") == 0 && left >= 1) {
      print_result(step, tvx_set_suggest(args[0], (int)strlen(args[0])));
      used = 1;
    } else if (strcmp(step, "bug") == 0 && left >= 1) {
      print_result(step, tvx_set_bug_report(args[0], (int)strlen(args[0])));
      used = 1;
    } else if (strcmp(step, "debug") == 0 && left >= 1) {
      print_result(step, tvx_debug_point(args[0]));
      used = 1;
    } else if (strcmp(step, "feature") == 0 && left >= 2) {
      print_result(step, tvx_feature_point(args[0], args[1]));
      used = 2;
    } else if (strcmp(step, "codepoint") == 0 && left >= 2 && parse_int(args[1], &number)) {
      print_result(step, tvx_code_point(args[0], number));
      used = 2;
    } else if (strcmp(step, "answer") == 0 && left >= 1 && parse_int(args[0], &number)) {
      g_answer = number;
      used = 1;
    } else if (strcmp(step, "answerto") == 0 && left >= 2 && parse_int(args[0], &number) &&
               number >= QZ_MSG_ERROR && number <= QZ_MSG_REMOTE_VAR &&
               parse_int(args[1], &value)) {
      g_event_answer[number - QZ_MSG_ERROR] = value;
      g_event_answer_set[number - QZ_MSG_ERROR] = 1;
      used = 2;
    } else if (strcmp(step, "wait") == 0 && left >= 1 && parse_int(args[0], &number) &&
               number >= 0) {
      sleep_seconds(number);
      used = 1;
    } else if (strcmp(step, "waitline") == 0) {
      if (wait_line() == 0) return bad_step(step);
    } else if (strcmp(step, "waitevent") == 0 && left >= 1 && parse_int(args[0], &number) &&
               number >= QZ_MSG_ERROR && number <= QZ_MSG_REMOTE_VAR) {
      int seconds = WAITEVENT_DEFAULT_SECONDS;
      used = 1;
      if (left >= 2 && parse_int(args[1], &value)) {
        if (value < 0) return bad_step(step);
        seconds = value;
        used = 2;
      }
      if (!wait_event(number, seconds)) {
        fprintf(stderr, "sample_host: waitevent %d: not answered within %d s\n", number, seconds);
        return 3;
      }
    } else if (strcmp(step, "keepopen") == 0) {
      atomic_store(&g_keep_open, 1);
    } else if (strcmp(step, "exit") == 0 && left >= 1 && parse_int(args[0], &number)) {
      fflush(g_out);
      exit(number);
    } else if (strcmp(step, "forkexit") == 0) {
      fprintf(g_out, "%s = %d\n", step, fork_exit());
      fflush(g_out);
    } else if (strcmp(step, "quiet") == 0) {
      g_out = stderr;
    } else if (strcmp(step, "output") == 0 && left >= 1) {
      FILE *file = fopen(args[0], "a");
      if (!file) {
        fprintf(stderr, "sample_host: output: %s: %s\n", args[0], strerror(errno));
        return 2;
      }
      g_out = file; /* kept open until the process ends; every line is flushed */
      used = 1;
    } else {
      return bad_step(step);
    }
    i += 1 + used;
  }
  return atomic_load(&g_close) ? close_host() : 0;
}

/* The words of a step file; NULL with a message when it cannot be read or
 * a quote is not closed. The words point into *text; the caller frees both. */
static char **read_step_file(const char *path, int *count, char **text_out) {
  FILE *file = fopen(path, "rb");
  if (!file) {
    fprintf(stderr, "sample_host: %s: %s\n", path, strerror(errno));
    return NULL;
  }
  size_t size = 0;
  size_t room = 4096;
  char *text = malloc(room);
  for (size_t n; text && (n = fread(text + size, 1, room - size - 1, file)) > 0;) {
    size += n;
    if (room - size - 1 == 0) {
      char *more = realloc(text, room * 2);
      if (!more) free(text);
      text = more;
      room *= 2;
    }
  }
  const int failed = ferror(file);
  fclose(file);
  if (!text || failed) {
    fprintf(stderr, "sample_host: %s: cannot be read\n", path);
    free(text);
    return NULL;
  }
  text[size] = '\0';
  /* At most one word per two bytes, and the closing NULL. */
  char **words = malloc((size / 2 + 2) * sizeof *words);
  if (!words) {
    free(text);
    return NULL;
  }
  int n = 0;
  char *p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (!*p) break;
    if (*p == '"') {
      char *end = strchr(p + 1, '"');
      if (!end) {
        fprintf(stderr, "sample_host: %s: a quote is not closed\n", path);
        free(words);
        free(text);
        return NULL;
      }
      *end = '\0';
      words[n++] = p + 1;
      p = end + 1;
      continue;
    }
    words[n++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    if (*p) *p++ = '\0';
  }
  words[n] = NULL;
  *count = n;
  *text_out = text;
  return words;
}

/* Appends text to the line at *used, cutting it at the end of line. */
static void append_text(char *line, size_t size, size_t *used, const char *text) {
  while (*text && *used + 1 < size) line[(*used)++] = *text++;
  line[*used] = '\0';
}

/* The arguments line, written before any library of the process is set up:
 * the service library echoes its log lines to stdout from its own thread as
 * soon as it is loaded, and would otherwise race this line. stdio may not be
 * ready yet, so it is one write(): at most PIPE_BUF bytes (a longer line is
 * cut and ends with "..."), so it never mixes with another writer's line.
 * A host whose stdout nobody reads must still run: the line is left out when
 * stdout cannot take it now, and a closed stdout raises no SIGPIPE. */
static void print_arguments(int argc, char **argv, char **envp) {
  (void)envp;
  char line[PIPE_BUF];
  size_t used = 0;
  const size_t room = sizeof line - 4; /* "...\n" */
  append_text(line, room, &used, "args:");
  for (int i = 1; i < argc; ++i) {
    append_text(line, room, &used, " ");
    append_text(line, room, &used, argv[i]);
  }
  if (used + 1 >= room) append_text(line, sizeof line, &used, "...");
  append_text(line, sizeof line, &used, "\n");

  struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
  sigset_t pipe_signal;
  sigset_t before;
  sigset_t pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_signal, &before);
  const int was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  if (write(STDOUT_FILENO, line, used) < 0 && errno == EPIPE && !was_pending) {
    const struct timespec none = {0, 0};
    sigtimedwait(&pipe_signal, NULL, &none);
  }
  sigprocmask(SIG_SETMASK, &before, NULL);
}

__attribute__((section(".preinit_array"),
               used)) static void (*const g_print_arguments)(int, char **,
                                                             char **) = print_arguments;

int main(int argc, char **argv) {
  g_out = stdout;
  if (argc == 2 && argv[1][0] == '@') {
    int count = 0;
    char *text = NULL;
    char **steps = read_step_file(argv[1] + 1, &count, &text);
    if (!steps) return 2;
    const int status = run_steps(count, steps);
    free(steps);
    free(text);
    return status;
  }
  return run_steps(argc - 1, argv + 1);
}
