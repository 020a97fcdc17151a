/*
 * Finds web addresses in plain text, and wraps, draws and hit-tests a paragraph that contains
 * them. setText() stores the input and discards the layout, layout() sets the width and builds a
 * new one, and draw(), positionAt() and linkAt() rebuild it through ensureLayout() after release()
 * has dropped it. Call layout() after setText() and before those three: until then the width is
 * -1, which wraps at one pixel. Positions are indices into the original string throughout.
 */
#include "history_view/text_block.h"

#include <QPainter>
#include <QRegularExpression>
#include <QTextLayout>

#include <cmath>

namespace qel {

namespace {

bool isTrailingPunctuation(QChar c)
{
    static const QString chars = QStringLiteral(".,;:!?'\"…");
    return chars.contains(c);
}

// Drops what a sentence puts after an address: punctuation and unbalanced closing brackets.
int trimmedLength(QStringView s)
{
    int n = int(s.size());
    while (n > 0) {
        const QChar c = s[n - 1];
        if (isTrailingPunctuation(c)) {
            --n;
            continue;
        }
        const QChar open = c == u')' ? u'(' : c == u']' ? u'[' : c == u'}' ? u'{' : QChar();
        if (open.isNull())
            break;
        // A closing bracket stays while it has a partner: "b_(c))." loses the dot and the last
        // bracket and ends as "b_(c)".
        const QStringView head = s.first(n);
        if (head.count(open) >= head.count(c))
            break;
        --n;
    }
    return n;
}

}  // namespace

QString capped(const QString& text, int limit)
{
    if (text.size() <= limit)
        return text;
    int n = limit;
    // A cut between the halves of a surrogate pair would leave a broken character, so it moves
    // back by one. With the ellipsis the result can be limit + 1 long.
    if (n > 0 && text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n) + QChar(0x2026);
}

QList<TextLink> findLinks(const QString& text)
{
    QList<TextLink> links;
    if (!text.contains(u'.'))
        return links;  // every address has a dot; most messages have none
    // The lookbehind rejects a match that begins inside a word, a path or a mail address. The body
    // runs on to a space, double quote or angle bracket, so trimmedLength() has to shorten it
    // afterwards.
    static const QRegularExpression re(QStringLiteral(R"((?<![\w@./:-])(?:https?://|www\.)[^\s<>"«»]+)"),
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const int start = int(m.capturedStart());
        const int length = trimmedLength(QStringView(text).mid(start, m.capturedLength()));
        const QString raw = text.mid(start, length);
        const bool www = raw.startsWith(QLatin1String("www."), Qt::CaseInsensitive);
        // The added scheme goes into the url only; start and length still count the characters as
        // typed.
        const QUrl url(www ? QStringLiteral("http://") + raw : raw, QUrl::TolerantMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
            continue;
        if (www && length <= 4)
            continue;
        links.append(TextLink{start, length, url});
    }
    return links;
}

// Defined here because the header only declares QTextLayout, and destroying the unique_ptr needs
// the complete type.
TextBlock::TextBlock() = default;
TextBlock::~TextBlock() = default;
TextBlock::TextBlock(TextBlock&&) noexcept = default;
TextBlock& TextBlock::operator=(TextBlock&&) noexcept = default;

void TextBlock::setText(const QString& text, const QFont& font, qreal lineHeight, std::optional<QColor> linkColour)
{
    _text = text;
    _font = font;
    _lineHeight = lineHeight;
    _linkColour = linkColour.value_or(QColor());
    _links = linkColour ? findLinks(text) : QList<TextLink>();
    _layout.reset();
    _maxWidth = -1;
    _size = {};
}

QSizeF TextBlock::layout(qreal maxWidth)
{
    // After release() the width still matches but the layout is gone, so it is built again.
    if (_layout && maxWidth == _maxWidth)
        return _size;
    _maxWidth = maxWidth;
    _layout.reset();
    ensureLayout();
    return _size;
}

void TextBlock::release()
{
    _layout.reset();
}

void TextBlock::ensureLayout() const
{
    if (_layout)
        return;
    // Same length as the text, so positions carry over: QTextLayout breaks lines only at the
    // Unicode line separator.
    QString shown = _text;
    for (QChar& c : shown) {
        if (c == u'\n')
            c = QChar::LineSeparator;
        else if (c == u'\r')
            c = QChar(0x200B);
    }
    // Held locally until it is finished, so a set _layout is a complete one.
    auto layout = std::make_unique<QTextLayout>(shown, _font);
    layout->setCacheEnabled(true);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout->setTextOption(option);
    if (!_links.isEmpty()) {
        QList<QTextLayout::FormatRange> formats;
        for (const TextLink& link : _links) {
            QTextCharFormat f;
            f.setFontUnderline(true);
            f.setForeground(_linkColour);
            formats.append({link.start, link.length, f});
        }
        layout->setFormats(formats);
    }
    qreal y = 0;
    qreal widest = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(qMax<qreal>(1, _maxWidth));
        const qreal step = _lineHeight > 0 ? _lineHeight : line.height();
        line.setPosition(QPointF(0, y + (step - line.height()) / 2));
        y += step;
        widest = qMax(widest, line.naturalTextWidth());
    }
    layout->endLayout();
    // The width is that of the widest line, not the wrap width, so short text reports a narrow
    // block.
    _size = QSizeF(std::ceil(qMin(widest, qMax<qreal>(1, _maxWidth))), std::ceil(y));
    _layout = std::move(layout);
}

void TextBlock::draw(QPainter& p, const QPointF& origin, const QColor& colour, const TextRange& selection) const
{
    ensureLayout();
    QList<QTextLayout::FormatRange> selections;
    if (!selection.isEmpty()) {
        QTextCharFormat f;
        f.setBackground(QColor(0x8C8582FC));
        f.setForeground(QColor(Qt::white));
        // A range may run past the text: 3 to 100 in a text of 5 selects two characters.
        const int from = qBound(0, selection.from, int(_text.size()));
        const int to = qBound(0, selection.to, int(_text.size()));
        if (to > from)
            selections.append({from, to - from, f});
    }
    p.setPen(colour);
    _layout->draw(&p, origin, selections);
}

int TextBlock::positionAt(const QPointF& pos) const
{
    ensureLayout();
    if (pos.y() < 0 || _layout->lineCount() == 0)
        return 0;
    const qreal step = _layout->lineCount() > 0 ? _size.height() / _layout->lineCount() : 0;
    const int lineIndex = step > 0 ? int(pos.y() / step) : 0;
    if (lineIndex >= _layout->lineCount())
        return int(_text.size());
    const QTextLine line = _layout->lineAt(lineIndex);
    return line.xToCursor(pos.x(), QTextLine::CursorBetweenCharacters);
}

const TextLink* TextBlock::linkAt(const QPointF& pos) const
{
    // The pointer returned below points into _links and is valid until the next setText() or move
    // of the block.
    if (_links.isEmpty())
        return nullptr;
    ensureLayout();
    const int lines = _layout->lineCount();
    if (pos.y() < 0 || pos.y() >= _size.height() || lines == 0)
        return nullptr;
    const QTextLine line = _layout->lineAt(qMin(lines - 1, int(pos.y() / (_size.height() / lines))));
    // Without this, the blank space right of a link that ends its line would count as the link.
    if (pos.x() < 0 || pos.x() > line.naturalTextWidth())
        return nullptr;
    const int at = line.xToCursor(pos.x(), QTextLine::CursorOnCharacter);
    for (const TextLink& link : _links) {
        if (at >= link.start && at < link.start + link.length)
            return &link;
    }
    return nullptr;
}

}  // namespace qel
