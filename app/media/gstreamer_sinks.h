#pragma once

namespace qel {

// Qt's GStreamer player runs its pipelines on the system clock, so each audio sink follows that
// clock by skew correction. Right after a flushing seek the sink's own clock can read a time from
// before its calibration point; the skew taken from that reading is enormous, and from then on
// the sink drops every sample as late while the position runs on in silence. Audio sinks made
// after this call keep the calibration they take at each start and seek instead ("slave-method"
// none), which is all a player of files needs. Idempotent; does nothing where Qt does not play
// through GStreamer.
void keepAudioSinksOffTheSystemClock();

}  // namespace qel
