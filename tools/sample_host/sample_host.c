/* A sample host: runs the library's calls named by its arguments, in order,
 * and prints each result and each event, so tests and the demo drive a real
 * host process.
 *
 * Steps (each followed by its arguments):
 *   init | stop | cleanup
 *   start LOGIN PROJECT VERSION
 *   rmtlog TYPE KEYWORD TEXT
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
 * After the last step main returns 0; a bad step returns 2.
 *
 * Output lines:
 *   "<step> = <code> <name>"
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

static void print_event(int event, const void *data) {
  switch (event) {
    case QZ_MSG_ERROR: {
      const tvx_error_info *info = (const tvx_error_info *)data;
      printf("event %d error code=%d text=%s", event, info->code, info->text);
      break;
    }
    case QZ_MSG_NEW_VERSION: {
      const tvx_new_version *nv = (const tvx_new_version *)data;
      printf("event %d new_version project=%s version=%s modules=%d", event, nv->project,
             nv->version, nv->module_count);
      for (int i = 0; i < nv->module_count; ++i) {
        printf(" [%s %s %d %d]", nv->modules[i].module, nv->modules[i].path_in_target,
               nv->modules[i].file_size, nv->modules[i].b_update);
      }
      printf(" features=%s bind_size=%d", nv->feature_list ? nv->feature_list : "",
             nv->version_bind_size);
      break;
    }
    default:
      printf("event %d", event);
      break;
  }
}

/* Runs on the library's threads; stdio locks each call, the flush keeps
 * lines in order for a reader on a pipe. */
static int on_event(int event, void *data, void *user_data) {
  (void)user_data;
  const int answer = answer_for(event);
  flockfile(stdout);
  print_event(event, data);
  printf(" -> %d\n", answer);
  fflush(stdout);
  funlockfile(stdout);
  return answer;
}

static void print_result(const char *step, int code) {
  printf("%s = %d %s\n", step, code, tvx_err_code_to_text(code));
  fflush(stdout);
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
  fflush(stdout);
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
      fflush(stdout);
      exit(number);
    } else if (strcmp(step, "forkexit") == 0) {
      printf("%s = %d\n", step, fork_exit());
      fflush(stdout);
    } else {
      return bad_step(step);
    }
    i += 1 + used;
  }
  return 0;
}
