/*
 * Strips direction controls in two passes: the first finds where a control stands, and the second,
 * needed just when there is one, copies the rest without them.
 */
#include "models/display_text.h"

namespace qel {

bool isDirectionControl(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x206F);
}

QString withoutDirectionControls(const QString& text)
{
    qsizetype first = 0;
    while (first < text.size() && !isDirectionControl(text.at(first)))
        ++first;
    if (first == text.size())
        return text;  // the common case shares the string and allocates nothing
    QString out = text.left(first);
    // The result cannot outgrow the text, so no append reallocates.
    out.reserve(text.size());
    for (qsizetype i = first; i < text.size(); ++i)
        if (!isDirectionControl(text.at(i)))
            out.append(text.at(i));
    return out;
}

}  // namespace qel
