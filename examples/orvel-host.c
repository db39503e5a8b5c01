/* orvel-host: a small host of the client library.
 *
 *   orvel-host (--target POINT_ID | --pipe VIEWER_PIPE) [--snapshot FILE.ppm] [--seconds N]
 *
 * With --target it asks the local service for a session with that Point over the control pipe;
 * with --pipe it opens a viewer pipe it was given. It answers the offer (with the password in
 * the environment variable ORVEL_PASSWORD when that is set: a command line is visible to every
 * user), prints every event as one line on standard output, the frames of each second on
 * standard error ("fps: N"), writes the first picture to the snapshot file as a binary PPM (and
 * the next picture again after each SIGUSR1), the
 * delay from the connect request to the first picture on standard error ("first frame: WxH
 * after N ms"), and sends every line of standard input as a viewer command.
 * It ends when the session is closed or after N seconds. Exit status: 0, 1 when the service
 * refused the connect or the session was rejected or failed, 2 for a wrong command line. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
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
  char refusal[512];         /* the service's answer when it refused the connect */
  int control_ended;
  int refused;               /* the connect was answered with an error */
  int rejected_or_failed;    /* a "rejected" or "failed" event came */
  int closed;                /* the viewer session's "closed" event came */
  int offered;               /* an "offer" came and is not answered yet */
  unsigned long frames;      /* in the current second */
  const char* snapshot;
  int snapshot_written;
  double started;            /* when the connect request went out */
  int first_seen;
};

static struct Host host = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, "", "", 0, 0, 0, 0, 0, 0, NULL, 0, 0, 0};

static volatile sig_atomic_t snapshot_asked = 0;

static void ask_snapshot(int sig) {
  (void)sig;
  snapshot_asked = 1;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* ---- JSON: just enough to write requests and read the service's answer ---------------------- */

/* A growing text; `failed` once memory ran out (the text is then unusable). */
struct Text {
  char* data;
  size_t length, room;
  int failed;
};

static void text_add(struct Text* t, const char* bytes, size_t n) {
  if (t->failed) return;
  if (t->length + n + 1 > t->room) {
    size_t room = t->room ? t->room : 256;
    char* grown;
    while (t->length + n + 1 > room) room *= 2;
    grown = realloc(t->data, room);
    if (!grown) {
      t->failed = 1;
      return;
    }
    t->data = grown;
    t->room = room;
  }
  memcpy(t->data + t->length, bytes, n);
  t->length += n;
  t->data[t->length] = '\0';
}

static void text_raw(struct Text* t, const char* s) { text_add(t, s, strlen(s)); }

/* A JSON string: quotation marks, reverse solidi and control characters escaped. */
static void text_string(struct Text* t, const char* s) {
  text_add(t, "\"", 1);
  for (; *s; ++s) {
    unsigned char c = (unsigned char)*s;
    char escaped[8];
    if (c == '"' || c == '\\') {
      escaped[0] = '\\';
      escaped[1] = (char)c;
      text_add(t, escaped, 2);
    } else if (c < 0x20) {
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      text_add(t, escaped, 6);
    } else {
      text_add(t, (const char*)&c, 1);
    }
  }
  text_add(t, "\"", 1);
}

static void text_free(struct Text* t) {
  free(t->data);
  t->data = NULL;
  t->length = t->room = 0;
}

static const char* skip_space(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

/* The end of the JSON value at `p`, or NULL when it is not one. */
static const char* skip_value(const char* p, int depth) {
  p = skip_space(p);
  if (depth > 64) return NULL;
  if (*p == '"') {
    for (++p; *p && *p != '"'; ++p)
      if (*p == '\\' && !*++p) return NULL;
    return *p ? p + 1 : NULL;
  }
  if (*p == '{' || *p == '[') {
    const char close = *p == '{' ? '}' : ']';
    p = skip_space(p + 1);
    if (*p == close) return p + 1;
    for (;;) {
      if (close == '}') {
        if (*p != '"' || !(p = skip_value(p, depth + 1))) return NULL;
        p = skip_space(p);
        if (*p++ != ':') return NULL;
      }
      if (!(p = skip_value(p, depth + 1))) return NULL;
      p = skip_space(p);
      if (*p == close) return p + 1;
      if (*p++ != ',') return NULL;
      p = skip_space(p);
    }
  }
  if (!*p || strchr("-0123456789tfn", *p) == NULL) return NULL;
  while (*p && strchr("+-.0123456789eEtruefalsn", *p)) ++p;
  return p;
}

/* The value of the member `key` of the object at `object`, or NULL. Keys are compared as they
 * are written: the service writes its keys without escapes. */
static const char* member(const char* object, const char* key) {
  const char* p = skip_space(object);
  const size_t key_length = strlen(key);
  if (*p++ != '{') return NULL;
  for (;;) {
    const char* name;
    const char* end;
    p = skip_space(p);
    if (*p != '"') return NULL;
    name = p + 1;
    if (!(end = skip_value(p, 0))) return NULL;
    p = skip_space(end);
    if (*p++ != ':') return NULL;
    p = skip_space(p);
    if ((size_t)(end - 1 - name) == key_length && memcmp(name, key, key_length) == 0) return p;
    if (!(p = skip_value(p, 0))) return NULL;
    p = skip_space(p);
    if (*p++ != ',') return NULL;
  }
}

static int is_literal(const char* value, const char* literal) {
  return value && strncmp(value, literal, strlen(literal)) == 0;
}

static void put_utf8(char* out, size_t* n, size_t room, unsigned long cp) {
  char bytes[4];
  size_t k = 0, i;
  if (cp < 0x80) {
    bytes[k++] = (char)cp;
  } else if (cp < 0x800) {
    bytes[k++] = (char)(0xc0 | (cp >> 6));
    bytes[k++] = (char)(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    bytes[k++] = (char)(0xe0 | (cp >> 12));
    bytes[k++] = (char)(0x80 | ((cp >> 6) & 0x3f));
    bytes[k++] = (char)(0x80 | (cp & 0x3f));
  } else {
    bytes[k++] = (char)(0xf0 | (cp >> 18));
    bytes[k++] = (char)(0x80 | ((cp >> 12) & 0x3f));
    bytes[k++] = (char)(0x80 | ((cp >> 6) & 0x3f));
    bytes[k++] = (char)(0x80 | (cp & 0x3f));
  }
  if (*n + k >= room) return;
  for (i = 0; i < k; ++i) out[(*n)++] = bytes[i];
}

static int hex4(const char* p, unsigned long* value) {
  int i;
  *value = 0;
  for (i = 0; i < 4; ++i) {
    char c = p[i];
    *value <<= 4;
    if (c >= '0' && c <= '9') *value |= (unsigned long)(c - '0');
    else if (c >= 'a' && c <= 'f') *value |= (unsigned long)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') *value |= (unsigned long)(c - 'A' + 10);
    else return 0;
  }
  return 1;
}

static int decode_string(const char* value, char* out, size_t room) {
  size_t n = 0;
  const char* p = value;
  if (!p || *p++ != '"' || room == 0) return 0;
  while (*p != '"') {
    if (!*p) return 0;
    if (*p != '\\') {
      if (n + 1 >= room) return 0;
      out[n++] = *p++;
      continue;
    }
    ++p;
    switch (*p) {
      case '"': case '\\': case '/': if (n + 1 >= room) return 0; out[n++] = *p; break;
      case 'b': if (n + 1 >= room) return 0; out[n++] = '\b'; break;
      case 'f': if (n + 1 >= room) return 0; out[n++] = '\f'; break;
      case 'n': if (n + 1 >= room) return 0; out[n++] = '\n'; break;
      case 'r': if (n + 1 >= room) return 0; out[n++] = '\r'; break;
      case 't': if (n + 1 >= room) return 0; out[n++] = '\t'; break;
      case 'u': {
        unsigned long cp, low;
        if (!hex4(p + 1, &cp)) return 0;
        p += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && p[1] == '\\' && p[2] == 'u' && hex4(p + 3, &low) && low >= 0xdc00 &&
            low < 0xe000) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          p += 6;
        }
        put_utf8(out, &n, room, cp);
        break;
      }
      default: return 0;
    }
    ++p;
  }
  out[n] = '\0';
  return 1;
}

/* The JSON string at `value` decoded into `out`; 0 (and `out` empty) when it is no string or
 * does not fit. */
static int read_string(const char* value, char* out, size_t room) {
  if (room == 0) return 0;
  if (decode_string(value, out, room)) return 1;
  out[0] = '\0';
  return 0;
}

/* The answer to the connect request (id 1): its viewer pipe, or the service's refusal. */
static void on_control(void* user_data, const char* text) {
  const char* type = member(text, "type");
  const char* id = member(text, "id");
  (void)user_data;
  fprintf(stderr, "control: %s\n", text);
  pthread_mutex_lock(&host.mutex);
  if (is_literal(type, "\"disconnected\"")) host.control_ended = 1;
  if (is_literal(type, "\"response\"") && id && skip_value(id, 0) == id + 1 && *id == '1') {
    const char* data = member(text, "data");
    const char* pipe = data ? member(data, "pipe") : NULL;
    if (is_literal(member(text, "ok"), "true") && read_string(pipe, host.pipe, sizeof host.pipe)) {
      /* the pipe is taken */
    } else {
      char error[64] = "", message[400] = "";
      (void)read_string(member(text, "error"), error, sizeof error);
      (void)read_string(member(text, "message"), message, sizeof message);
      snprintf(host.refusal, sizeof host.refusal, "%s (%s)", message[0] ? message : "no viewer pipe",
               error[0] ? error : "no error code");
      host.refused = 1;
    }
  }
  pthread_cond_broadcast(&host.changed);
  pthread_mutex_unlock(&host.mutex);
}

/* The event's own name, not text that merely contains it (a transfer's error, a clipboard). */
static void on_event(void* user_data, const char* text) {
  const char* event = member(text, "event");
  (void)user_data;
  printf("%s\n", text);
  fflush(stdout);
  pthread_mutex_lock(&host.mutex);
  if (is_literal(event, "\"closed\"")) host.closed = 1;
  if (is_literal(event, "\"offer\"")) host.offered = 1;
  if (is_literal(event, "\"rejected\"") || is_literal(event, "\"failed\"")) host.rejected_or_failed = 1;
  pthread_cond_broadcast(&host.changed);
  pthread_mutex_unlock(&host.mutex);
}

/* Written beside the file and renamed over it, so a reader never sees half a picture. */
static void write_snapshot(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride) {
  char part[4096];
  FILE* f;
  uint32_t x, y;
  int ok;
  if ((size_t)snprintf(part, sizeof part, "%s.part", host.snapshot) >= sizeof part) {
    fprintf(stderr, "orvel-host: the snapshot's name is too long\n");
    return;
  }
  f = fopen(part, "wb");
  if (!f) {
    perror(part);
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
  ok = !ferror(f);
  if (fclose(f) != 0) ok = 0;
  if (!ok || rename(part, host.snapshot) != 0) {
    perror(host.snapshot);
    remove(part);
  }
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

/* A Point ID: a decimal number of at most 32 bits. */
static int parse_point_id(const char* text, unsigned long* id) {
  char* end;
  if (*text < '0' || *text > '9') return 0;
  errno = 0;
  *id = strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && *id <= 0xffffffffUL;
}

static void usage(void) {
  fprintf(stderr,
          "usage: orvel-host (--target POINT_ID | --pipe VIEWER_PIPE) [--snapshot FILE.ppm] [--seconds N]\n"
          "       the session password, when one is needed, in the environment variable ORVEL_PASSWORD\n");
}

int main(int argc, char** argv) {
  const char* target = NULL;
  const char* pipe_name = NULL;
  const char* password = getenv("ORVEL_PASSWORD");
  unsigned long target_id = 0;
  int status = 0;
  double seconds = 0, start, last_second;
  int i, input_open = 1;
  ClientHandle* control = NULL;
  ClientHandle* viewer;
  char line[65536];
  size_t held = 0; /* bytes of an unfinished input line */

  for (i = 1; i < argc; ++i) {
    if (i + 1 < argc && strcmp(argv[i], "--target") == 0) target = argv[++i];
    else if (i + 1 < argc && strcmp(argv[i], "--pipe") == 0) pipe_name = argv[++i];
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
  if (target && !parse_point_id(target, &target_id)) {
    fprintf(stderr, "orvel-host: --target takes a Point ID (a number), not \"%s\"\n", target);
    return 2;
  }
  if (password && !*password) password = NULL;
  {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = ask_snapshot;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, NULL);
  }
  fprintf(stderr, "orvel-host: client library %s\n", orvel_version());
  start = host.started = now();

  if (target) {
    struct timespec until;
    struct Text request = {NULL, 0, 0, 0};
    char number[16];
    int found, refused, sent;
    control = orvel_control_open(on_control, NULL);
    snprintf(number, sizeof number, "%lu", target_id);
    text_raw(&request, "{\"id\":1,\"cmd\":\"connect\",\"target\":");
    text_raw(&request, number);
    text_raw(&request, "}");
    sent = !request.failed && orvel_control_send(control, request.data) == 0;
    text_free(&request);
    if (!sent) {
      fprintf(stderr, "orvel-host: the control session has ended\n");
      orvel_control_close(control);
      return 1;
    }
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    pthread_mutex_lock(&host.mutex);
    while (!host.pipe[0] && !host.refused && !host.control_ended) {
      if (pthread_cond_timedwait(&host.changed, &host.mutex, &until) != 0) break;
    }
    found = host.pipe[0] != '\0';
    refused = host.refused;
    pthread_mutex_unlock(&host.mutex);
    if (!found) {
      if (refused) fprintf(stderr, "orvel-host: the service refused the connect: %s\n", host.refusal);
      else fprintf(stderr, "orvel-host: the service gave no viewer pipe\n");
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
    if (snapshot_asked) {
      snapshot_asked = 0;
      host.snapshot_written = 0;
    }
    host.offered = 0;
    pthread_mutex_unlock(&host.mutex);
    if (closed) break;
    if (offered) {
      struct Text command = {NULL, 0, 0, 0};
      if (password) {
        text_raw(&command, "{\"cmd\":\"choose\",\"method\":\"password\",\"password\":");
        text_string(&command, password);
        text_raw(&command, "}");
      } else {
        text_raw(&command, "{\"cmd\":\"choose\",\"method\":\"authorized\"}");
      }
      if (command.failed || orvel_viewer_send(viewer, command.data) != 0)
        fprintf(stderr, "orvel-host: the answer to the offer was refused\n");
      text_free(&command);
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
  pthread_mutex_lock(&host.mutex);
  if (host.rejected_or_failed) status = 1;
  pthread_mutex_unlock(&host.mutex);
  orvel_viewer_close(viewer);
  if (control) orvel_control_close(control);
  return status;
}
