#include "media/gstreamer_sinks.h"

#ifdef QEL_HAVE_GSTREAMER
#include <gst/gst.h>
#endif

#include <atomic>
#include <cstring>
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

// Qt's player takes its audio output out of the pipeline when it sets a source and puts it back
// from the decoder's streaming thread, in the decoder's "pad-added": it adds and links the output,
// then starts it. Meanwhile the event loop, which has just started the pipeline, can start the
// output it finds there and then seek, as Qt does right after starting a pipeline. That seek
// holds the output's state lock on its way up to the decoder, where it waits for the streaming
// thread, which waits for the same lock to start the output: both stop for good, and the program
// with them. So the pipeline counts the decoders that are putting outputs back, and a seek that
// reaches a sink of it meanwhile goes no further: it comes while a source opens, which plays from
// its beginning or stands where it starts once loaded.
GQuark joiningQuark()
{
    static const GQuark quark = g_quark_from_static_string("qel-outputs-joining");
    return quark;
}

// The pipeline `object` is in (a new reference), or `object` itself when it is in none.
GstObject* topOf(GstObject* object)
{
    auto* top = static_cast<GstObject*>(gst_object_ref(object));
    while (GstObject* parent = gst_object_get_parent(top)) {
        gst_object_unref(top);
        top = parent;
    }
    return top;
}

int addJoining(GstObject* pipeline, int change)
{
    GST_OBJECT_LOCK(pipeline);
    const int joining = GPOINTER_TO_INT(g_object_get_qdata(G_OBJECT(pipeline), joiningQuark())) + change;
    g_object_set_qdata(G_OBJECT(pipeline), joiningQuark(), GINT_TO_POINTER(joining));
    GST_OBJECT_UNLOCK(pipeline);
    return joining;
}

// `change` is +1 before Qt's handler and -1 after it.
void onPadAdded(GstElement* decoder, GstPad*, gpointer change)
{
    GstObject* pipeline = topOf(GST_OBJECT(decoder));
    addJoining(pipeline, GPOINTER_TO_INT(change));
    gst_object_unref(pipeline);
}

GstPadProbeReturn holdBackSeekWhileOutputsJoin(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_SEEK)
        return GST_PAD_PROBE_OK;
    GstObject* pipeline = topOf(GST_OBJECT(pad));
    const bool joining = addJoining(pipeline, 0) > 0;
    gst_object_unref(pipeline);
    return joining ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

bool isDecoder(GstElement* element)
{
    const char* name = G_OBJECT_TYPE_NAME(element);
    return std::strcmp(name, "GstURIDecodeBin") == 0 || std::strcmp(name, "GstDecodeBin") == 0;
}

void onElementNew(GObject*, GstClockTime, GstElement* element)
{
    if (isDecoder(element)) {
        // Made before Qt connects to it: the first of its handlers and the last.
        g_signal_connect(element, "pad-added", G_CALLBACK(onPadAdded), GINT_TO_POINTER(1));
        g_signal_connect_after(element, "pad-added", G_CALLBACK(onPadAdded), GINT_TO_POINTER(-1));
        return;
    }
    // The audio base class comes with the plug-ins: it has a type once the first of them loaded.
    GType audioSink = gAudioSinkType.load();
    if (!audioSink) {
        audioSink = g_type_from_name("GstAudioBaseSink");
        gAudioSinkType.store(audioSink);
    }
    if (!audioSink || !g_type_is_a(G_OBJECT_TYPE(element), audioSink))
        return;
    gst_util_set_object_arg(G_OBJECT(element), "slave-method", "none");
    if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, holdBackSeekWhileOutputsJoin, nullptr, nullptr);
        gst_object_unref(pad);
    }
}

}  // namespace

void prepareAudioSinks()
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

void prepareAudioSinks() {}

#endif

}  // namespace qel
