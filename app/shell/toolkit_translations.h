#pragma once

namespace qel {

// Puts the toolkit's own texts (the text fields' context menu, file and message dialogs) into
// Russian, from the translations compiled into the program. False when they could not be loaded:
// those texts then stay in English.
bool installToolkitTranslations();

}  // namespace qel
