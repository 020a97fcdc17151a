#pragma once

namespace qel {

// Sets up every audio sink that Qt's GStreamer player makes after this call. Idempotent; does
// nothing where Qt does not play through GStreamer.
//
// - Qt runs its pipelines on the system clock, so each audio sink follows that clock by skew
//   correction. Right after a flushing seek the sink's own clock can read a time from before its
//   calibration point; the skew taken from that reading is enormous, and from then on the sink
//   drops every sample as late while the position runs on in silence. The sinks keep the
//   calibration they take at each start and seek instead ("slave-method" none), which is all a
//   player of files needs.
// - A seek that reaches a sink while the pipeline's decoder is putting the audio output back goes
//   no further: Qt seeks while it opens a source, and such a seek locked up with the decoder's
//   streaming thread, which was starting that output (gstreamer_sinks.cpp).
void prepareAudioSinks();

}  // namespace qel
