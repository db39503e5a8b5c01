/* The client library of Vantorelle: control and viewer sessions through the local service.
 *
 * docs/host-interface.md is the reference for host programs: these functions, their threads and
 * callback rules, every control request and answer, and a viewer session's commands and events
 * from the offer to the end; examples/minimal-host.c is a complete host walked through there.
 * Build against an installed tree with `pkg-config --cflags --libs orvel_client`.
 *
 * Texts are NUL-terminated UTF-8. Callbacks of one handle never run at the same time and never
 * after the close call of that handle has returned; a callback must not close its own handle.
 * Pointers passed to callbacks are valid only during the call. */
#ifndef ORVEL_CLIENT_H
#define ORVEL_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ClientHandle ClientHandle;

typedef void (*orvel_message_fn)(void* user_data, const char* text);
typedef void (*orvel_frame_fn)(void* user_data, uint32_t monitor, const uint8_t* bgra, uint32_t width,
                               uint32_t height, uint32_t stride);

/* Relays the service's control pipe; the session ends with {"type":"disconnected"}. Never null. */
ClientHandle* orvel_control_open(orvel_message_fn on_message, void* user_data);
/* One control-pipe line without its line feed. 0 queued, -1 refused. */
int32_t orvel_control_send(ClientHandle* handle, const char* text);
void orvel_control_close(ClientHandle* handle);

/* Opens the viewer pipe named by the "connect" response; `on_frame` may be null. Null when
 * `pipe_name` is null or not UTF-8. The session ends with the event "closed". */
ClientHandle* orvel_viewer_open(const char* pipe_name, orvel_frame_fn on_frame, orvel_message_fn on_message,
                                void* user_data);
/* One JSON command. 0 queued, -1 refused. */
int32_t orvel_viewer_send(ClientHandle* handle, const char* json);
void orvel_viewer_close(ClientHandle* handle);

/* "26.344.4"; the same pointer on every call, never to be freed. */
const char* orvel_version(void);

#ifdef __cplusplus
}
#endif

#endif
