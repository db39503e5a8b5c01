/* Loads the client library with dlopen and checks the rules of its C interface that need no
 * service; prints one line per failed check and exits 1 when any failed. ORVEL_PIPE_DIR names
 * an empty directory of the caller's. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "include/orvel_client.h"

/* dlsym gives untyped addresses, so these types repeat the signatures of the header and must
   change with them. */
typedef ClientHandle* (*control_open_fn)(orvel_message_fn, void*);
typedef int32_t (*send_fn)(ClientHandle*, const char*);
typedef void (*close_fn)(ClientHandle*);
typedef ClientHandle* (*viewer_open_fn)(const char*, orvel_frame_fn, orvel_message_fn, void*);
typedef const char* (*version_fn)(void);

/* Failures are counted and the run goes on, so that one run reports every broken rule; the count
   becomes the exit status at the end. */
static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    /* The test that starts this program searches its output for the word FAIL, so keep the prefix. */
    printf("FAIL %s\n", what);
    ++failures;
  }
}

/* Keeps no state, so it needs no locking on whatever thread the library calls it. */
static void on_message(void* user_data, const char* text) {
  (void)user_data;
  (void)text;
}

/* A pipe that takes connections into its backlog and never answers: sessions on it stay open. */
static int silent_pipe(const char* dir, const char* name) {
  struct sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  /* The library finds pipes as sockets in this same directory, so the name must be the one it will
     ask for. */
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", dir, name);
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int main(int argc, char** argv) {
  void* lib;
  control_open_fn control_open;
  send_fn control_send, viewer_send;
  close_fn control_close, viewer_close;
  viewer_open_fn viewer_open;
  version_fn version;
  const char* dir = getenv("ORVEL_PIPE_DIR");
  ClientHandle *control, *viewer;
  int control_pipe, viewer_pipe;

  /* Status 2 marks a wrong call, 1 a failed check or load. */
  if (argc != 2 || !dir) {
    fprintf(stderr, "usage: ORVEL_PIPE_DIR=DIR client_test_host LIBRARY\n");
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    printf("FAIL dlopen: %s\n", dlerror());
    return 1;
  }
  *(void**)&control_open = dlsym(lib, "orvel_control_open");
  *(void**)&control_send = dlsym(lib, "orvel_control_send");
  *(void**)&control_close = dlsym(lib, "orvel_control_close");
  *(void**)&viewer_open = dlsym(lib, "orvel_viewer_open");
  *(void**)&viewer_send = dlsym(lib, "orvel_viewer_send");
  *(void**)&viewer_close = dlsym(lib, "orvel_viewer_close");
  *(void**)&version = dlsym(lib, "orvel_version");
  /* Tested before the first call, since a missing symbol is a null pointer. */
  if (!control_open || !control_send || !control_close || !viewer_open || !viewer_send || !viewer_close || !version) {
    printf("FAIL a function is missing\n");
    return 1;
  }

  check(strcmp(version(), "26.344.4") == 0, "version text");
  /* Compares the pointers and not the text: each call has to return the same address. */
  check(version() == version(), "version pointer stays the same");

  check(viewer_open(NULL, NULL, on_message, NULL) == NULL, "viewer open with a null name");
  /* The byte ff occurs nowhere in valid UTF-8. */
  check(viewer_open("Vantorelle.viewer.\xff", NULL, on_message, NULL) == NULL, "viewer open with invalid UTF-8");
  viewer = viewer_open("", NULL, on_message, NULL);
  check(viewer != NULL, "viewer open with an empty name");
  viewer_close(viewer);
  /* Closing null must simply return. There is no result to check; reaching the next line is the
     test. */
  control_close(NULL);
  viewer_close(NULL);
  check(control_send(NULL, "x") == -1, "control send on a null handle");
  check(viewer_send(NULL, "{}") == -1, "viewer send on a null handle");

  /* Both pipes have to listen before the opens below. The control name is fixed, as control_open
     takes none. */
  control_pipe = silent_pipe(dir, "Vantorelle.control");
  viewer_pipe = silent_pipe(dir, "Vantorelle.viewer.000000000000000000000001");
  check(control_pipe >= 0 && viewer_pipe >= 0, "test pipes");
  control = control_open(on_message, NULL);
  viewer = viewer_open("Vantorelle.viewer.000000000000000000000001", NULL, on_message, NULL);
  check(control != NULL && viewer != NULL, "open gives handles");

  check(control_send(control, NULL) == -1, "control send of a null text");
  check(viewer_send(viewer, NULL) == -1, "viewer send of a null text");
  /* The byte c3 opens a two-byte sequence, and nothing follows it. */
  check(control_send(control, "\xc3") == -1, "control send of invalid UTF-8");
  /* The bytes ed a0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not
     allow. */
  check(viewer_send(viewer, "{\"cmd\":\"\xed\xa0\x80\"}") == -1, "viewer send of a surrogate");
  /* Control commands travel as lines, so a line feed inside would split one in two. Viewer
     commands travel as frames with a length, and in JSON a line feed between tokens is only white
     space. */
  check(control_send(control, "a\nb") == -1, "control send with a line feed");
  check(viewer_send(viewer, "{\"cmd\":\n\"select_all\"}") == 0, "viewer send over two lines");
  check(control_send(control, "") == 0, "control send of an empty text");
  check(viewer_send(viewer, "") == 0, "viewer send of an empty text");
  /* Zero means the text was taken, not answered: nobody reads the other end of this pipe. */
  check(control_send(control, "{\"id\":1,\"cmd\":\"get_status\"}") == 0, "control send");

  /* Either close serves either kind of handle. */
  viewer_close(control);
  control_close(viewer);

  close(control_pipe);
  close(viewer_pipe);
  /* Not unloaded: sessions may still be ending on the library's threads. */
  return failures ? 1 : 0;
}
