#ifndef QEL_EMBEDDING_H
#define QEL_EMBEDDING_H

/* The boundary between a native host and the application: the host creates the engine from a
 * project, asks for its view's native window and its messenger, exchanges binary messages on
 * named channels and runs the engine's event loop. Plain C, so that any host can use it. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelEngine QelEngine;
typedef struct QelMessenger QelMessenger;
typedef struct QelReply QelReply;

typedef struct QelProject {
    const char* assets_path; /* folder of the application's assets; may be NULL */
    const char* data_path;   /* folder for preferences, secrets, logs; NULL: the user's folders */
    const char* code_path;   /* the application code; unused by the built-in application */
    int argc;
    char** argv;
} QelProject;

/* The answer to one message; `data` is NULL with size 0 when nothing handles the channel. */
typedef void (*QelReplyCallback)(const uint8_t* data, size_t size, void* user_data);
/* A message on a channel the receiver registered; answer it exactly once with qel_reply_send. */
typedef void (*QelMessageHandler)(const char* channel, const uint8_t* data, size_t size, QelReply* reply,
                                  void* user_data);
typedef void (*QelFrameCallback)(void* user_data);

/* NULL when the engine cannot be created. */
QelEngine* qel_engine_create(const QelProject* project);
void qel_engine_destroy(QelEngine* engine);
/* Starts the application and runs its event loop until it quits; returns the exit code. */
int qel_engine_run(QelEngine* engine);
/* The native window of the view (0 before the window exists). */
uintptr_t qel_engine_view_window(QelEngine* engine);
double qel_engine_device_pixel_ratio(QelEngine* engine);
void qel_engine_schedule_frame(QelEngine* engine);
/* Called once after the next frame has been drawn. */
void qel_engine_on_next_frame(QelEngine* engine, QelFrameCallback callback, void* user_data);

QelMessenger* qel_engine_messenger(QelEngine* engine);
/* Host to application. */
void qel_messenger_send(QelMessenger* messenger, const char* channel, const uint8_t* data, size_t size,
                        QelReplyCallback callback, void* user_data);
/* Application to host: the host's handler for one channel (NULL removes it). */
void qel_messenger_set_handler(QelMessenger* messenger, const char* channel, QelMessageHandler handler,
                               void* user_data);
void qel_reply_send(QelReply* reply, const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
