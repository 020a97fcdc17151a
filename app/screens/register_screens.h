#pragma once

#include "screens/screen_context.h"

namespace qel {

// Registers the factory of every page with the navigator of `context`.
void registerScreens(ScreenContext context);

}  // namespace qel
