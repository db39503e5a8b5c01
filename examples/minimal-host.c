/* minimal-host: the smallest whole host of the client library; docs/host-interface.md walks
 * through it.
 *
 *   ORVEL_PASSWORD=... minimal-host POINT_ID
 *
 * Asks the local service for a session with that Point, answers the offer (with the password in
 * ORVEL_PASSWORD, else by asking the person at the remote computer), prints every event and the
 * size of each new picture size ("picture WxH"). Lines on standard input steer the session:
 *
 *   move X Y    the pointer to pixel (X, Y) of the picture
 *   key CODE    press and release the key of that scan code (decimal or 0x..), "key e0 CODE" for
 *               an extended key
 *   close       end the session (so does the end of standard input)
 *
 * Exit status: 0 when an established session has closed, 1 when there was none.
 *
 * Build it against an installed library:
 *   cc minimal-host.c $(pkg-config --cflags --libs orvel_client) -pthread -o minimal-host */
#define _POSIX_C_SOURCE 200809L

#include <orvel_client.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* What the callbacks learnt, read by the main thread; guarded by `lock`. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char pipe_name[256];     /* from the "connect" response */
static int control_over;        /* the connect was answered, or the control session ended */
static int offered, established, closed;
static uint32_t width, height;  /* of the last picture */

static void print_line(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

/* Control pipe messages. The service writes the members of its messages in a fixed order, so a
 * response is recognised by how it begins. */
static void on_control(void* user_data, const char* text) {
  (void)user_data;
  pthread_mutex_lock(&lock);
  if (strncmp(text, "{\"type\":\"response\",\"id\":1,", 26) == 0 ||
      strncmp(text, "{\"type\":\"response\",\"id\":0,", 26) == 0) {
    const char* pipe = strstr(text, "\"pipe\":\"");
    if (strstr(text, "\"ok\":true") && pipe) {
      /* Viewer pipe names hold no characters that JSON escapes. */
      size_t n = strcspn(pipe + 8, "\"");
      if (n < sizeof pipe_name) memcpy(pipe_name, pipe + 8, n);
    } else {
      print_line(text); /* the error code and its message */
    }
    control_over = 1;
  } else if (strcmp(text, "{\"type\":\"disconnected\"}") == 0) {
    control_over = 1;
  }
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

/* Viewer events. An event's name is found as "event":"name": inside a JSON string a quotation
 * mark is always escaped, so the text cannot appear there. */
static void on_event(void* user_data, const char* text) {
  (void)user_data;
  print_line(text);
  pthread_mutex_lock(&lock);
  if (strstr(text, "\"event\":\"offer\"")) offered = 1;
  if (strstr(text, "\"event\":\"established\"")) established = 1;
  if (strstr(text, "\"event\":\"closed\"")) closed = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

/* Runs on the picture's decoding thread; the pixels are the library's, valid during the call. */
static void on_frame(void* user_data, uint32_t monitor, const uint8_t* bgra, uint32_t w, uint32_t h, uint32_t stride) {
  (void)user_data, (void)monitor, (void)bgra, (void)stride;
  pthread_mutex_lock(&lock);
  if (w != width || h != height) {
    width = w;
    height = h;
    printf("picture %ux%u\n", (unsigned)w, (unsigned)h);
    fflush(stdout);
  }
  pthread_mutex_unlock(&lock);
}

/* Waits with `lock` held until `done` says so or `seconds` have passed; returns its answer. */
static int wait_until(int (*done)(void), int seconds) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  while (!done() && pthread_cond_timedwait(&changed, &lock, &until) != ETIMEDOUT) {
  }
  return done();
}
static int connect_answered(void) { return control_over; }
static int offer_or_outcome(void) { return offered || established || closed; }
static int outcome(void) { return established || closed; }
static int session_closed(void) { return closed; }

/* A position across the picture: pixel p of n is the smallest 0..65535 value the remote side
 * maps back to p (it takes (n - 1) * value / 65535, rounded down). */
static unsigned across(unsigned p, unsigned n) {
  if (n < 2) return 0;
  if (p > n - 1) p = n - 1;
  return (unsigned)(((unsigned long)p * 65535u + (n - 2)) / (n - 1));
}

static void send_key(ClientHandle* viewer, unsigned code, int extended) {
  char command[128];
  snprintf(command, sizeof command, "{\"cmd\":\"key\",\"scancode\":%u,\"extended\":%s,\"down\":true}", code,
           extended ? "true" : "false");
  orvel_viewer_send(viewer, command);
  snprintf(command, sizeof command, "{\"cmd\":\"key\",\"scancode\":%u,\"extended\":%s,\"down\":false}", code,
           extended ? "true" : "false");
  orvel_viewer_send(viewer, command);
}

/* The choose command with the password as a JSON string. */
static char* choose_command(const char* password) {
  size_t i, n = 0;
  char* text;
  if (!password) return strdup("{\"cmd\":\"choose\",\"method\":\"authorized\"}");
  text = malloc(strlen(password) * 6 + 64);
  if (!text) return NULL;
  n += (size_t)sprintf(text, "{\"cmd\":\"choose\",\"method\":\"password\",\"password\":\"");
  for (i = 0; password[i]; ++i) {
    unsigned char c = (unsigned char)password[i];
    if (c == '"' || c == '\\') {
      text[n++] = '\\';
      text[n++] = (char)c;
    } else if (c < 0x20) {
      n += (size_t)sprintf(text + n, "\\u%04x", c);
    } else {
      text[n++] = (char)c;
    }
  }
  strcpy(text + n, "\"}");
  return text;
}

int main(int argc, char** argv) {
  ClientHandle *control, *viewer;
  char request[128], line[256];
  int ok;
  if (argc != 2) {
    fprintf(stderr, "usage: ORVEL_PASSWORD=... minimal-host POINT_ID\n");
    return 2;
  }

  /* 1. Ask the service for a session; its answer names the viewer pipe. */
  control = orvel_control_open(on_control, NULL);
  snprintf(request, sizeof request, "{\"id\":1,\"cmd\":\"connect\",\"target\":%s}", argv[1]);
  orvel_control_send(control, request);
  pthread_mutex_lock(&lock);
  wait_until(connect_answered, 60);
  pthread_mutex_unlock(&lock);
  orvel_control_close(control); /* the viewer session does not need it */
  if (!pipe_name[0]) {
    fprintf(stderr, "minimal-host: no session from the service\n");
    return 1;
  }

  /* 2. Open the viewer pipe within 15 seconds. An offer comes when the remote Point has a
   * password: answer it. A person who is asked has 60 seconds to say yes. */
  viewer = orvel_viewer_open(pipe_name, on_frame, on_event, NULL);
  pthread_mutex_lock(&lock);
  wait_until(offer_or_outcome, 240);
  if (offered && !outcome()) {
    char* choose = choose_command(getenv("ORVEL_PASSWORD"));
    pthread_mutex_unlock(&lock);
    if (choose) orvel_viewer_send(viewer, choose);
    free(choose);
    pthread_mutex_lock(&lock);
    wait_until(outcome, 240);
  }
  ok = established;
  pthread_mutex_unlock(&lock);

  /* 3. Steer the session from standard input until it closes. */
  while (ok) {
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    unsigned x, y;
    int code, ended;
    pthread_mutex_lock(&lock);
    ended = closed;
    pthread_mutex_unlock(&lock);
    if (ended) break;
    if (poll(&in, 1, 200) <= 0) continue;
    if (!fgets(line, sizeof line, stdin) || strncmp(line, "close", 5) == 0) {
      orvel_viewer_send(viewer, "{\"cmd\":\"close\"}");
      break;
    }
    if (sscanf(line, "move %u %u", &x, &y) == 2) {
      pthread_mutex_lock(&lock);
      snprintf(request, sizeof request, "{\"cmd\":\"mouse_move\",\"x\":%u,\"y\":%u}", across(x, width),
               across(y, height));
      pthread_mutex_unlock(&lock);
      orvel_viewer_send(viewer, request);
    } else if (sscanf(line, "key e0 %i", &code) == 1 && code >= 0) {
      send_key(viewer, (unsigned)code, 1);
    } else if (sscanf(line, "key %i", &code) == 1 && code >= 0) {
      send_key(viewer, (unsigned)code, 0);
    }
  }

  /* 4. The last event is "closed"; after the close call no callback runs. */
  pthread_mutex_lock(&lock);
  wait_until(session_closed, 30);
  pthread_mutex_unlock(&lock);
  orvel_viewer_close(viewer);
  return ok ? 0 : 1;
}
