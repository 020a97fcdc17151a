#include "screens/calls/calls_screen.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/session.h"
#include "data/friends.h"
#include "media/call_service.h"
#include "screens/calls/call_history_list.h"
#include "screens/calls/friends_picker.h"
#include "screens/calls/in_call_view.h"
#include "shell/navigation.h"
#include "widgets/key_stops.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_search_bar.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qel {

// One of the two history filters; the selected one is violet.
class CallFilterChip : public QWidget {
public:
    CallFilterChip(QString key, QString label, std::function<void(const QString&)> onTap)
        : _key(std::move(key)), _label(std::move(label)), _onTap(std::move(onTap)), _selected(this, 160)
    {
        setObjectName(QStringLiteral("CallFilter_") + _key);
        setFont(themeFont(FontFamily::dmSans, 13, 700));
        setCursor(Qt::PointingHandCursor);
        makeKeyStop(this, 17, [this] { _onTap(_key); });
        setFixedSize(fontMetrics().horizontalAdvance(_label) + 36, 34);
    }
    const QString& key() const { return _key; }
    void setSelected(bool on) { _selected.setTarget(on); }
    bool isSelected() const { return _selected.target(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal v = _selected.value();
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QLinearGradient g(box.topLeft(), box.bottomRight());
        g.setColorAt(0, mix(color(palette::raisedSurface), color(palette::violet), v));
        g.setColorAt(1, mix(color(palette::surface), color(palette::violetDeep), v));
        p.setPen(QPen(mix(withAlpha(palette::violet, 50), withAlpha(palette::violet, 0), v), 1));
        p.setBrush(g);
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        QFont f = font();
        f.setWeight(v > 0.5 ? QFont::Bold : QFont::DemiBold);
        p.setFont(f);
        p.setPen(mix(color(palette::textMuted), Qt::white, v));
        p.drawText(box, Qt::AlignCenter, _label);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            _onTap(_key);
    }

private:
    QString _key;
    QString _label;
    std::function<void(const QString&)> _onTap;
    Animated01 _selected;
};

CallsScreen::CallsScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent)
    : QWidget(parent),
      _session(session.shared_from_this()),
      _nav(&nav),
      _embedded(route_args::Section::from(args).embedded),
      _calls(&session.calls())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _views = new QStackedWidget;
    layout->addWidget(_views);

    auto* historyBackdrop = new QelAmbientBackdrop;
    _historyPage = buildHistoryPage();
    historyBackdrop->setChild(_historyPage);
    _views->addWidget(historyBackdrop);

    auto* callBackdrop = new QelAmbientBackdrop(1.0, 1.0);
    _callView = new InCallView;
    callBackdrop->setChild(_callView);
    _views->addWidget(callBackdrop);

    if (_calls) {
        _calls->ensureHistorySynced();
        connect(_calls, &CallService::changed, this, &CallsScreen::onCallServiceChanged);
    }
    onCallServiceChanged();
}

CallsScreen::~CallsScreen() = default;

QWidget* CallsScreen::buildHistoryPage()
{
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    content->setMaximumWidth(820);
    outer->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 18, 24, 0);
    column->setSpacing(14);

    if (!_embedded) {
        auto* bar = new QHBoxLayout;
        bar->setSpacing(10);
        // A pushed page (a call started from a chat) leads back; a section of the layout does not.
        auto* back = new QelIconBox(QStringLiteral("arrow_back"), [this] {
            if (_nav)
                _nav->close(this);
        });
        back->setTooltipText(QStringLiteral("Назад"));
        back->setObjectName(QStringLiteral("CallsBack"));
        back->hide();
        bar->addWidget(back);
        bar->addWidget(makeText(QStringLiteral("Звонки"), 18, 700, palette::textPrimary, FontFamily::manrope), 1);
        auto* add = new QelIconBox(QStringLiteral("add_ic_call"), [this] { spawn(showFriendsPicker()); });
        add->setTooltipText(QStringLiteral("Новый звонок"));
        bar->addWidget(add);
        column->addLayout(bar);
    }

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(new QelEyebrow(QStringLiteral("ЗАЩИЩЁННЫЕ P2P ВЫЗОВЫ")));
    titles->addWidget(new QelEditorialTitle(QStringLiteral("Звонки"), QString(), 34));
    header->addLayout(titles, 1);
    if (_embedded) {
        auto* add = new QelButton(QStringLiteral("Новый звонок"), [this] { spawn(showFriendsPicker()); });
        add->setIcon(QStringLiteral("add_ic_call"));
        add->setButtonHeight(40);
        add->setButtonWidth(168);
        header->addWidget(add, 0, Qt::AlignBottom);
    }
    column->addLayout(header);

    _search = new QelSearchBar(QStringLiteral("Поиск по истории звонков..."));
    _search->setOnChanged([this](const QString& text) {
        _query = text.trimmed();
        redraw();
    });
    column->addWidget(_search);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (const auto& [key, label] : {std::pair{QStringLiteral("all"), QStringLiteral("Все")},
                                     std::pair{QStringLiteral("missed"), QStringLiteral("Пропущенные")}}) {
        auto* chip = new CallFilterChip(key, label, [this](const QString& k) { setFilter(k); });
        _chips.append(chip);
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    column->addLayout(chips);

    _listOrEmpty = new QStackedWidget;
    _model = new CallHistoryModel(this);
    _list = new QListView;
    _list->setFrameShape(QFrame::NoFrame);
    _list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setUniformItemSizes(true);
    _list->setMouseTracking(true);
    _list->setModel(_model);
    auto* delegate = new CallHistoryDelegate(_list);
    _list->setItemDelegate(delegate);
    connect(delegate, &CallHistoryDelegate::callBackClicked, this,
            [this](const CallRecord& record) { startCall(callBackUser(record)); });
    // Enter on an entry calls back, as its button does.
    addListKeys(_list, {}, [this](const QModelIndex& index) {
        if (index.row() < _model->records().size())
            startCall(callBackUser(_model->records().at(index.row())));
    });
    _listOrEmpty->addWidget(_list);
    _emptyCard = buildEmptyCard();
    _listOrEmpty->addWidget(_emptyCard);
    column->addWidget(_listOrEmpty, 1);
    return page;
}

QWidget* CallsScreen::buildEmptyCard()
{
    auto* area = new QWidget;
    auto* centre = new QVBoxLayout(area);
    centre->addStretch(1);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setSpacing(10);
    column->setAlignment(Qt::AlignHCenter);
    auto* phone = new QelIconBox(QStringLiteral("phone"));
    phone->setBoxSize(68);
    phone->setIconSize(30);
    phone->setActive(true);
    column->addWidget(phone, 0, Qt::AlignHCenter);
    column->addWidget(new QelEyebrow(QStringLiteral("ГОЛОСОВОЙ КАНАЛ")), 0, Qt::AlignHCenter);
    auto* title = makeText(QStringLiteral("История звонков пуста"), 20, 700, palette::textPrimary, FontFamily::manrope);
    title->setObjectName(QStringLiteral("EmptyTitle"));
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(makeText(QStringLiteral("Все звонки защищены"), 13.5, 500, palette::textMuted, FontFamily::dmSans),
                      0, Qt::AlignHCenter);
    column->addSpacing(6);
    auto* callFriend = new QelButton(QStringLiteral("Позвонить другу"), [this] { spawn(showFriendsPicker()); });
    callFriend->setIcon(QStringLiteral("add_ic_call"));
    callFriend->setButtonHeight(42);
    callFriend->setButtonWidth(185);
    column->addWidget(callFriend, 0, Qt::AlignHCenter);
    auto* card = new QelCard(body);
    card->setPadding(QMargins(32, 28, 32, 28));
    card->setMaximumWidth(460);
    centre->addWidget(card, 0, Qt::AlignHCenter);
    centre->addStretch(2);
    return area;
}

bool CallsScreen::showsCallView() const
{
    return _views->currentIndex() == 1;
}

bool CallsScreen::showsEmptyCard() const
{
    return _listOrEmpty->currentWidget() == _emptyCard;
}

void CallsScreen::setFilter(const QString& key)
{
    _filter = key;
    redraw();
}

void CallsScreen::onCallServiceChanged()
{
    const bool underWay = _calls && _calls->status() != CallStatus::idle;
    _callView->setPulseRunning(underWay);
    redraw();
}

void CallsScreen::redraw()
{
    const bool callView = _calls && _calls->status() != CallStatus::idle && _calls->peer();
    _views->setCurrentIndex(callView ? 1 : 0);
    if (callView) {
        _callView->refresh(*_calls);
        return;
    }
    if (QWidget* back = findChild<QWidget*>(QStringLiteral("CallsBack"))) {
        PageStack* stack = PageStack::of(this);
        back->setVisible(stack && stack->indexOf(this) > 0);
    }
    for (CallFilterChip* chip : _chips)
        chip->setSelected(chip->key() == _filter);
    QList<CallRecord> shown = filterCallHistory(_calls ? _calls->history() : QList<CallRecord>(), _filter, _query);
    const bool empty = shown.isEmpty();
    _model->setRecords(std::move(shown));
    _listOrEmpty->setCurrentWidget(empty ? _emptyCard : static_cast<QWidget*>(_list));
}

void CallsScreen::startCall(const AppUser& user)
{
    if (_calls)
        _calls->startCall(user);
}

QCoro::Task<FriendsPickerSheet*> CallsScreen::showFriendsPicker()
{
    // No friends to show is all the user learns of a failed load.
    Friends& known = _session->friends();
    LoadOutcome loaded;
    try {
        loaded = co_await guarded(whileShown(this), keeping(_session, known.reloadFriends()));
    } catch (const StepAbandoned&) {
        co_return nullptr;  // whoever awaits the sheet learns that there is none
    }
    QList<AppUser> friends = loaded.failed() ? QList<AppUser>() : known.friends();
    FriendsPickerSheet* sheet = FriendsPickerSheet::open(this, std::move(friends));
    if (sheet)
        connect(sheet, &FriendsPickerSheet::picked, this, &CallsScreen::startCall);
    co_return sheet;
}

}  // namespace qel
