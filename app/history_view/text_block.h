#pragma once

#include "history_view/history_element.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QTextLayout;

namespace qel {

struct TextLink {
    int start = 0;
    int length = 0;
    QUrl url;
    bool operator==(const TextLink&) const = default;
};

// At most `limit` characters of `text` (never half a surrogate pair), with "…" when cut: what a
// bubble lays out of an oversized text, so one message cannot stall the view.
QString capped(const QString& text, int limit);

// Web addresses in plain text: "http://", "https://" and "www." forms, without trailing
// punctuation. Nothing else becomes a link, so a message cannot open a local file or run a
// custom scheme by being clicked.
QList<TextLink> findLinks(const QString& text);

// A paragraph of plain text (never markup) with its links, wrapped to a width, painted with a
// selection and asked for positions. The wrapped layout can be dropped and is rebuilt when
// needed again; the measured size stays.
class TextBlock {
public:
    TextBlock();
    ~TextBlock();
    TextBlock(TextBlock&&) noexcept;
    TextBlock& operator=(TextBlock&&) noexcept;

    // Links are found and drawn underlined in `linkColour` when one is given.
    void setText(const QString& text, const QFont& font, qreal lineHeight, std::optional<QColor> linkColour);
    const QString& text() const { return _text; }
    const QList<TextLink>& links() const { return _links; }

    // Wraps at `maxWidth` and gives the size the text takes.
    QSizeF layout(qreal maxWidth);
    QSizeF size() const { return _size; }
    void release();

    void draw(QPainter& p, const QPointF& origin, const QColor& colour, const TextRange& selection) const;
    // Position nearest to `pos` (relative to the block's top left).
    int positionAt(const QPointF& pos) const;
    const TextLink* linkAt(const QPointF& pos) const;

private:
    void ensureLayout() const;

    QString _text;
    QFont _font;
    qreal _lineHeight = 0;
    QColor _linkColour;
    QList<TextLink> _links;
    qreal _maxWidth = 0;
    mutable QSizeF _size;
    mutable std::unique_ptr<QTextLayout> _layout;
};

}  // namespace qel
