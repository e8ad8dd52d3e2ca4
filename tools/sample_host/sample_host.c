/* A sample host: runs the library's calls named by its arguments, in order,
 * and prints each result and each event, so tests and the demo drive a real
 * host process. Its lines go to stdout, or to stderr after "quiet".
 *
 * Steps (each followed by its arguments):
 *   init | stop | cleanup
 *   start LOGIN PROJECT VERSION
 *   rmtlog TYPE KEYWORD TEXT
 *   rmtlogs N TYPE KEYWORD TEXT
 *                    calls tvx_rmt_log N times and prints one line for all
 *                    of them
 *   suggest TEXT | bug TEXT | debug TEXT
 *   feature NAME COMMENT
 *   codepoint SOURCE LINE
 *   answer N         later events are answered with N (default 0)
 *   answerto EVENT N later events of code EVENT (64-72) are answered with N,
 *                    whatever answer says
 *   wait SECONDS     sleeps
 *   waitline         waits for one line on standard input
 *   exit CODE        calls exit() at once
 *   forkexit         forks; the child calls exit(0), the parent reaps it
 *   quiet            the host's own lines go to stderr from here on (give it
 *                    before init), so a host whose stdout nobody reads runs
 * After the last step main returns 0; a bad step returns 2.
 *
 * Output lines:
 *   "<step> = <code> <name>"
 *   "rmtlogs = <code> <name> (<count> of <N> QZE_OK)", the code being the
 *   first that was not QZE_OK, else QZE_OK
 *   "event <code> <data...> -> <answer>" */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static int do_start(char **args) {
  tvx_start_param param;
  memset(&param, 0, sizeof param);
  copy_text(param.login, sizeof param.login, args[0]);
  copy_text(param.project, sizeof param.project, args[1]);
  copy_text(param.version, sizeof param.version, args[2]);
  param.callback = on_event;
  return tvx_start(&param);
}

static void sleep_seconds(int seconds) {
  struct timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

static int wait_line(void) {
  char line[256];
  return fgets(line, sizeof line, stdin) != NULL;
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

int main(int argc, char **argv) {
  g_out = stdout;
  int i = 1;
  while (i < argc) {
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
    } else if (strcmp(step, "rmtlog") == 0 && left >= 3) {
      print_result(step, tvx_rmt_log(args[0], args[1], args[2]));
      used = 3;
    } else if (strcmp(step, "rmtlogs") == 0 && left >= 4 && parse_int(args[0], &number) &&
               number >= 0) {
      repeat_rmt_log(number, args + 1);
      used = 4;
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
      if (!wait_line()) return bad_step(step);
    } else if (strcmp(step, "exit") == 0 && left >= 1 && parse_int(args[0], &number)) {
      fflush(g_out);
      exit(number);
    } else if (strcmp(step, "forkexit") == 0) {
      fprintf(g_out, "%s = %d\n", step, fork_exit());
      fflush(g_out);
    } else if (strcmp(step, "quiet") == 0) {
      g_out = stderr;
    } else {
      return bad_step(step);
    }
    i += 1 + used;
  }
  return 0;
}
