#pragma once

// The application's root inside an engine, for a test that plays the host in the same process
// and needs a signed-in user or a playing track, which no host call gives.

#include "qel_embedding.h"

namespace qel {

class AppRoot;

AppRoot* engineRoot(QelEngine* engine);

}  // namespace qel
