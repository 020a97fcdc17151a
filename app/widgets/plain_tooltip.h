#pragma once

#include <QString>

namespace qel {

// A tooltip reads its text as markup whenever the text looks like markup, and markup can load a
// local file (`<img src=...>`). Every tooltip that shows text from outside (a name, a file name,
// a link) goes through here: the text is escaped into markup that shows it literally, line
// breaks kept, direction controls removed. An empty text stays empty: no tooltip.
QString plainToolTip(const QString& text);

}  // namespace qel
