#pragma once

#include <QString>

namespace qel {

// Whether `c` is one of the controls that steer the direction of the text around it: the
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069), the marks (U+200E, U+200F,
// U+061C) and the deprecated shaping and swapping controls (U+206A-U+206F).
bool isDirectionControl(QChar c);

// `text` without its direction controls, so that a name or file name from outside reads in the
// order its characters stand: "\u202Egnp.exe" reads "gnp.exe", never "exe.png". Text of a
// right-to-left script keeps its own, natural direction.
QString withoutDirectionControls(const QString& text);

}  // namespace qel
