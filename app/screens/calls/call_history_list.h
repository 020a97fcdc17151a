#pragma once

#include "media/call_record.h"
#include "models/app_user.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

namespace qel {

class QelAvatar;

// The entries the history view shows: with the filter "missed" only missed calls, and with a
// query only those whose name or username holds it, ignoring case.
QList<CallRecord> filterCallHistory(const QList<CallRecord>& history, const QString& filter, const QString& query);
// "HH:mm, dd.MM" in local time.
QString formatCallTime(const IsoTime& timestamp);
// The user a history entry calls back.
AppUser callBackUser(const CallRecord& record);

class CallHistoryModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setRecords(QList<CallRecord> records);
    const QList<CallRecord>& records() const { return _records; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<CallRecord> _records;
};

// Paints one history card per row: avatar, name, direction and outcome, time, and the call-back
// button, the only part of a row that acts.
class CallHistoryDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 76;  // a 68-pixel card and the 8 pixels to the next
    explicit CallHistoryDelegate(QObject* parent = nullptr);
    ~CallHistoryDelegate() override;

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // Over the call-back button: its tooltip; elsewhere the row's own.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    static inline const QString kCallBackTooltip = QStringLiteral("Повторить вызов");

    // Where the call-back button of a row drawn in `row` lies.
    static QRectF callBackRect(const QRect& row);

Q_SIGNALS:
    void callBackClicked(const qel::CallRecord& record);

private:
    QPersistentModelIndex _hovered;
};

}  // namespace qel
