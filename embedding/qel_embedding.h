#ifndef QEL_EMBEDDING_H
#define QEL_EMBEDDING_H

/* The boundary between a native host and the application: the host creates the engine from a
 * project, asks for its view's native window and its messenger, exchanges binary messages on
 * named channels, and either lets the engine run its own event loop (qel_engine_run) or starts
 * it inside the host's window message loop (qel_engine_start). Plain C, so that any host can
 * use it, also one that loads the application library at run time. */

#include <stddef.h>
#include <stdint.h>

/* A library that exports the interface defines this as its export attribute. */
#ifndef QEL_EMBEDDING_EXPORT
#define QEL_EMBEDDING_EXPORT
#endif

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
    int argc;                /* the engine's arguments, UTF-8, without the program's name */
    char** argv;
} QelProject;

/* The answer to one message; `data` is NULL with size 0 when nothing handles the channel. */
typedef void (*QelReplyCallback)(const uint8_t* data, size_t size, void* user_data);
/* A message on a channel the receiver registered; answer it exactly once with qel_reply_send. */
typedef void (*QelMessageHandler)(const char* channel, const uint8_t* data, size_t size, QelReply* reply,
                                  void* user_data);
typedef void (*QelFrameCallback)(void* user_data);

/* NULL when the engine cannot be created. */
QEL_EMBEDDING_EXPORT QelEngine* qel_engine_create(const QelProject* project);
QEL_EMBEDDING_EXPORT void qel_engine_destroy(QelEngine* engine);
/* Starts the application and runs its event loop until it quits; returns the exit code. */
QEL_EMBEDDING_EXPORT int qel_engine_run(QelEngine* engine);
/* Starts the application with a view of `width` x `height` physical pixels and returns at once:
 * the host's message loop on this thread drives it from then on. Non-zero on success. */
QEL_EMBEDDING_EXPORT int qel_engine_start(QelEngine* engine, int width, int height);
/* The native window of the view (0 before the window exists). */
QEL_EMBEDDING_EXPORT uintptr_t qel_engine_view_window(QelEngine* engine);
QEL_EMBEDDING_EXPORT double qel_engine_device_pixel_ratio(QelEngine* engine);
/* Asks for a redraw. */
QEL_EMBEDDING_EXPORT void qel_engine_schedule_frame(QelEngine* engine);
/* Called once after the next frame has been drawn. */
QEL_EMBEDDING_EXPORT void qel_engine_on_next_frame(QelEngine* engine, QelFrameCallback callback, void* user_data);
/* A message of the host's top-level window, offered to the engine first. Returns non-zero and
 * sets *result when the engine handled it. */
QEL_EMBEDDING_EXPORT int qel_engine_handle_window_message(QelEngine* engine, uintptr_t window, uint32_t message,
                                                          uintptr_t wparam, intptr_t lparam, intptr_t* result);
/* The installed fonts changed. */
QEL_EMBEDDING_EXPORT void qel_engine_reload_system_fonts(QelEngine* engine);

QEL_EMBEDDING_EXPORT QelMessenger* qel_engine_messenger(QelEngine* engine);
/* Host to application; `callback` may be NULL when no answer is wanted. */
QEL_EMBEDDING_EXPORT void qel_messenger_send(QelMessenger* messenger, const char* channel, const uint8_t* data,
                                             size_t size, QelReplyCallback callback, void* user_data);
/* Application to host: the host's handler for one channel (NULL removes it). */
QEL_EMBEDDING_EXPORT void qel_messenger_set_handler(QelMessenger* messenger, const char* channel,
                                                    QelMessageHandler handler, void* user_data);
QEL_EMBEDDING_EXPORT void qel_reply_send(QelReply* reply, const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
