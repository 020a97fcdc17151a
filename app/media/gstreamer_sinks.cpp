#include "media/gstreamer_sinks.h"

#ifdef QEL_HAVE_GSTREAMER
#include <gst/gst.h>
#endif

#include <atomic>
#include <mutex>

namespace qel {

#ifdef QEL_HAVE_GSTREAMER

namespace {

// A tracer only to be told of every new element; it records nothing.
struct SinkTracer {
    GstTracer parent;
};
struct SinkTracerClass {
    GstTracerClass parent;
};

// Elements are made on GStreamer's threads too.
std::atomic<GType> gAudioSinkType{0};

void onElementNew(GObject*, GstClockTime, GstElement* element)
{
    // The audio base class comes with the plug-ins: it has a type once the first of them loaded.
    GType audioSink = gAudioSinkType.load();
    if (!audioSink) {
        audioSink = g_type_from_name("GstAudioBaseSink");
        gAudioSinkType.store(audioSink);
    }
    if (audioSink && g_type_is_a(G_OBJECT_TYPE(element), audioSink))
        gst_util_set_object_arg(G_OBJECT(element), "slave-method", "none");
}

}  // namespace

void keepAudioSinksOffTheSystemClock()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gst_init_check(nullptr, nullptr, nullptr))
            return;
        const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "QelSinkTracer", sizeof(SinkTracerClass),
                                                          nullptr, sizeof(SinkTracer), nullptr, GTypeFlags(0));
        // Kept for the life of the process, as GStreamer keeps its hooks.
        auto* tracer = static_cast<GstTracer*>(g_object_new(type, nullptr));
        gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(onElementNew));
    });
}

#else

void keepAudioSinksOffTheSystemClock() {}

#endif

}  // namespace qel
