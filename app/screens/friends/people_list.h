#pragma once

#include "models/app_user.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QStyledItemDelegate>

namespace qel {

// The four kinds of card the friends screen lists.
enum class PersonCard { friendCard, searchResult, incoming, outgoing };
// What a click on a card hit.
enum class PersonButton { none, card, chat, add, accept, decline, cancel };

// One list of users of the friends screen, with what its cards show: presence, and for search
// results whether the user is a friend already or has a request of ours.
class PeopleModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Person {
        AppUser user;
        QString requestId;  // requests only
    };
    enum class ResultAction { chat, sent, add };

    explicit PeopleModel(PersonCard card, QObject* parent = nullptr);

    void setPeople(QList<Person> people);
    void setPresence(QSet<QString> online, bool connected);
    void setRelations(QSet<QString> friendIds, QSet<QString> sentRequestIds);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    PersonCard card() const { return _card; }
    const Person& person(int row) const { return _people[row]; }
    bool isOnline(const AppUser& user) const;
    ResultAction resultAction(const AppUser& user) const;

private:
    void repaintAll();

    PersonCard _card;
    QList<Person> _people;
    QSet<QString> _online;
    bool _connected = false;
    QSet<QString> _friendIds;
    QSet<QString> _sentIds;
};

// Paints the cards and tells which button of a card was clicked.
class PeopleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where a button of the card in `row` lies; empty when the card has no such button.
    static QRectF buttonRect(const PeopleModel& model, int row, const QRectF& rowRect, PersonButton button);
    static PersonButton hitTest(const PeopleModel& model, int row, const QRectF& rowRect, const QPointF& pos);
    // "Написать" on a friend's chat button, "В чат" on a search result's; none elsewhere.
    static QString tooltipFor(const PeopleModel& model, PersonButton button);
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

Q_SIGNALS:
    void triggered(int row, qel::PersonButton button);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

}  // namespace qel
