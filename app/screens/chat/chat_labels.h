#pragma once

#include "widgets/text_label.h"

namespace qel {

// Kept while the in-chat search still calls it by this name; new code calls makeText.
inline QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour)
{
    return makeText(text, font, colour);
}

}  // namespace qel
