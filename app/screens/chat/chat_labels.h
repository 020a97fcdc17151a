#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;

namespace qel {

// A label of the chat's pieces: plain text (never markup) in `font` and `colour` on nothing.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour);

}  // namespace qel
