/* orvel-host: a small host of the client library.
 *
 *   orvel-host (--target POINT_ID | --pipe VIEWER_PIPE) [--password TEXT] [--snapshot FILE.ppm]
 *              [--seconds N]
 *
 * With --target it asks the local service for a session with that Point over the control pipe;
 * with --pipe it opens a viewer pipe it was given. It answers the offer (with the password
 * when one is given), prints every event as one line on standard output, the frames of each
 * second on standard error ("fps: N"), writes the first picture to the snapshot file as a
 * binary PPM, the delay from the connect request to the first picture on standard error
 * ("first frame: WxH after N ms"), and sends every line of standard input as a viewer command.
 * It ends when the session is closed or after N seconds. */
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "include/orvel_client.h"

struct Host {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  char pipe[128];            /* the viewer pipe the service answered with */
  int control_ended;
  int closed;                /* the viewer session's "closed" event came */
  int offered;               /* an "offer" came and is not answered yet */
  unsigned long frames;      /* in the current second */
  const char* snapshot;
  int snapshot_written;
  double started;            /* when the connect request went out */
  int first_seen;
};

static struct Host host = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, "", 0, 0, 0, 0, NULL, 0, 0, 0};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The "pipe" of a connect response; pipe names hold no characters that JSON escapes. */
static void on_control(void* user_data, const char* text) {
  const char* p = strstr(text, "\"pipe\":\"");
  (void)user_data;
  fprintf(stderr, "control: %s\n", text);
  pthread_mutex_lock(&host.mutex);
  if (strcmp(text, "{\"type\":\"disconnected\"}") == 0) host.control_ended = 1;
  if (p && strstr(text, "\"type\":\"response\"")) {
    const char* end;
    p += 8;
    end = strchr(p, '"');
    if (end && (size_t)(end - p) < sizeof host.pipe) {
      memcpy(host.pipe, p, (size_t)(end - p));
      host.pipe[end - p] = '\0';
    }
  }
  pthread_cond_broadcast(&host.changed);
  pthread_mutex_unlock(&host.mutex);
}

static void on_event(void* user_data, const char* text) {
  (void)user_data;
  printf("%s\n", text);
  fflush(stdout);
  pthread_mutex_lock(&host.mutex);
  if (strstr(text, "\"event\":\"closed\"")) host.closed = 1;
  if (strstr(text, "\"event\":\"offer\"")) host.offered = 1;
  pthread_cond_broadcast(&host.changed);
  pthread_mutex_unlock(&host.mutex);
}

static void write_snapshot(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride) {
  FILE* f = fopen(host.snapshot, "wb");
  uint32_t x, y;
  if (!f) {
    perror(host.snapshot);
    return;
  }
  fprintf(f, "P6\n%u %u\n255\n", (unsigned)width, (unsigned)height);
  for (y = 0; y < height; ++y) {
    for (x = 0; x < width; ++x) {
      const uint8_t* p = bgra + (size_t)y * stride + (size_t)x * 4;
      const uint8_t rgb[3] = {p[2], p[1], p[0]};
      fwrite(rgb, 1, 3, f);
    }
  }
  fclose(f);
}

static void on_frame(void* user_data, uint32_t monitor, const uint8_t* bgra, uint32_t width, uint32_t height,
                     uint32_t stride) {
  int take = 0, first = 0;
  (void)user_data;
  (void)monitor;
  pthread_mutex_lock(&host.mutex);
  ++host.frames;
  if (!host.first_seen) first = host.first_seen = 1;
  if (host.snapshot && !host.snapshot_written) take = host.snapshot_written = 1;
  pthread_mutex_unlock(&host.mutex);
  if (first) fprintf(stderr, "first frame: %ux%u after %.0f ms\n", (unsigned)width, (unsigned)height,
                     (now() - host.started) * 1000.0);
  if (take) write_snapshot(bgra, width, height, stride);
}

/* The password as a JSON string body: quotation marks, reverse solidi and controls escaped. */
static void json_escape(const char* in, char* out, size_t room) {
  size_t n = 0;
  for (; *in && n + 7 < room; ++in) {
    unsigned char c = (unsigned char)*in;
    if (c == '"' || c == '\\') {
      out[n++] = '\\';
      out[n++] = (char)c;
    } else if (c < 0x20) {
      n += (size_t)snprintf(out + n, room - n, "\\u%04x", c);
    } else {
      out[n++] = (char)c;
    }
  }
  out[n] = '\0';
}

static void usage(void) {
  fprintf(stderr,
          "usage: orvel-host (--target POINT_ID | --pipe VIEWER_PIPE) [--password TEXT] [--snapshot FILE.ppm] "
          "[--seconds N]\n");
}

int main(int argc, char** argv) {
  const char* target = NULL;
  const char* pipe_name = NULL;
  const char* password = NULL;
  double seconds = 0, start, last_second;
  int i, input_open = 1;
  ClientHandle* control = NULL;
  ClientHandle* viewer;
  char line[65536];
  size_t held = 0; /* bytes of an unfinished input line */

  for (i = 1; i < argc; ++i) {
    if (i + 1 < argc && strcmp(argv[i], "--target") == 0) target = argv[++i];
    else if (i + 1 < argc && strcmp(argv[i], "--pipe") == 0) pipe_name = argv[++i];
    else if (i + 1 < argc && strcmp(argv[i], "--password") == 0) password = argv[++i];
    else if (i + 1 < argc && strcmp(argv[i], "--snapshot") == 0) host.snapshot = argv[++i];
    else if (i + 1 < argc && strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[++i]);
    else {
      usage();
      return 2;
    }
  }
  if (!target == !pipe_name) {
    usage();
    return 2;
  }
  fprintf(stderr, "orvel-host: client library %s\n", orvel_version());
  start = host.started = now();

  if (target) {
    struct timespec until;
    char request[128];
    int found;
    control = orvel_control_open(on_control, NULL);
    snprintf(request, sizeof request, "{\"id\":1,\"cmd\":\"connect\",\"target\":%s}", target);
    if (orvel_control_send(control, request) != 0) {
      fprintf(stderr, "orvel-host: the control session has ended\n");
      orvel_control_close(control);
      return 1;
    }
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    pthread_mutex_lock(&host.mutex);
    while (!host.pipe[0] && !host.control_ended) {
      if (pthread_cond_timedwait(&host.changed, &host.mutex, &until) != 0) break;
    }
    found = host.pipe[0] != '\0';
    pthread_mutex_unlock(&host.mutex);
    if (!found) {
      fprintf(stderr, "orvel-host: the service gave no viewer pipe\n");
      orvel_control_close(control);
      return 1;
    }
    pipe_name = host.pipe;
  }

  viewer = orvel_viewer_open(pipe_name, on_frame, on_event, NULL);
  if (!viewer) {
    fprintf(stderr, "orvel-host: not a pipe name\n");
    if (control) orvel_control_close(control);
    return 2;
  }
  last_second = now();
  for (;;) {
    struct pollfd in = {0, POLLIN, 0};
    int closed, offered;
    unsigned long frames = 0;
    double t;
    pthread_mutex_lock(&host.mutex);
    closed = host.closed;
    offered = host.offered;
    host.offered = 0;
    pthread_mutex_unlock(&host.mutex);
    if (closed) break;
    if (offered) {
      char command[1024], escaped[900];
      if (password) {
        json_escape(password, escaped, sizeof escaped);
        snprintf(command, sizeof command, "{\"cmd\":\"choose\",\"method\":\"password\",\"password\":\"%s\"}", escaped);
      } else {
        snprintf(command, sizeof command, "{\"cmd\":\"choose\",\"method\":\"authorized\"}");
      }
      orvel_viewer_send(viewer, command);
    }
    t = now();
    if (seconds > 0 && t - start >= seconds) break;
    if (t - last_second >= 1.0) {
      pthread_mutex_lock(&host.mutex);
      frames = host.frames;
      host.frames = 0;
      pthread_mutex_unlock(&host.mutex);
      if (frames) fprintf(stderr, "fps: %lu\n", frames);
      last_second = t;
    }
    if (!input_open) {
      const struct timespec pause = {0, 50000000};
      nanosleep(&pause, NULL);
      continue;
    }
    /* read(2), not stdio: lines that stdio had buffered would wait for the next poll wake-up. */
    if (poll(&in, 1, 50) == 1) {
      char* start;
      char* lf;
      ssize_t got = read(0, line + held, sizeof line - 1 - held);
      if (got <= 0) {
        input_open = 0;
        continue;
      }
      held += (size_t)got;
      line[held] = '\0';
      start = line;
      while ((lf = strchr(start, '\n')) != NULL) {
        *lf = '\0';
        if (start[0] && orvel_viewer_send(viewer, start) != 0) fprintf(stderr, "orvel-host: command refused\n");
        start = lf + 1;
      }
      held -= (size_t)(start - line);
      memmove(line, start, held);
      if (held == sizeof line - 1) held = 0; /* a line longer than the buffer is dropped */
    }
  }
  orvel_viewer_close(viewer);
  if (control) orvel_control_close(control);
  return 0;
}
