/* A host that leaves while its session still serves: it opens the viewer pipe it is given, sends
 * every line of standard input as a command and, at the end of its input, closes the handle and
 * exits at once. ORVEL_PIPE_DIR names the caller's pipe directory. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/orvel_client.h"

typedef ClientHandle* (*viewer_open_fn)(const char*, orvel_frame_fn, orvel_message_fn, void*);
typedef int32_t (*send_fn)(ClientHandle*, const char*);
typedef void (*close_fn)(ClientHandle*);

static void on_message(void* user_data, const char* text) {
  (void)user_data;
  printf("%s\n", text);
  fflush(stdout);
}

int main(int argc, char** argv) {
  void* lib;
  viewer_open_fn viewer_open;
  send_fn viewer_send;
  close_fn viewer_close;
  ClientHandle* viewer;
  char line[65536];

  if (argc != 3) {
    fprintf(stderr, "usage: ORVEL_PIPE_DIR=DIR exiting_host LIBRARY PIPE\n");
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 1;
  *(void**)&viewer_open = dlsym(lib, "orvel_viewer_open");
  *(void**)&viewer_send = dlsym(lib, "orvel_viewer_send");
  *(void**)&viewer_close = dlsym(lib, "orvel_viewer_close");
  if (!viewer_open || !viewer_send || !viewer_close) return 1;
  viewer = viewer_open(argv[2], NULL, on_message, NULL);
  if (!viewer) return 1;
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    if (line[0] && viewer_send(viewer, line) != 0) return 1;
  }
  viewer_close(viewer);
  exit(0);
}
