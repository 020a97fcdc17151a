#pragma once

#include "media/call_service.h"
#include "models/app_user.h"
#include "models/records.h"
#include "screens/main/vault_prompt.h"
#include "shell/navigation.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <array>
#include <memory>
#include <optional>

class QStackedLayout;
class QStackedWidget;

namespace qel {

class BottomNavBar;
class CallOverlay;
class NavigationRail;
class Session;
struct InAppNotification;

// The home screen of a signed-in user: five sections in one of two arrangements, chosen by the
// width. Wide (850 pixels and more): the navigation rail, then the section's screen, or for the
// chats and the settings a 346-pixel middle pane (the chats list, the settings list) and the
// stage (the open conversation, the profile). Narrow: the five section screens stacked, one
// shown, with a bottom navigation bar; a conversation opens as a page of its own. The section and
// the open conversation survive every switch between the two. The call overlay lies over both.
//
// Every screen in it comes from the navigator by route (a plain page until one is registered):
// the sections' routes::*Section with the arguments "embedded" and "desktop", the stage's
// routes::chat ("peer", "messageId") and routes::channel ("channel"), routes::profile. The chats
// list and the conversation on the stage live as long as they are shown or kept; a conversation
// is made anew only when another peer or channel is opened. The other wide sections are made anew
// each time they are opened; the narrow ones once each, and kept.
//
// While it is shown it follows the call service (switching to the calls section when a call goes
// out or connects in the wide arrangement, with its notices as snack bars), shows in-app
// notifications whose click opens the sender's chat, opens the chat of a clicked toast, and, once
// a session, offers to restore the key vault on a device without conversations.
class MainLayout : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideWidth = 850;
    static constexpr int kMiddlePaneWidth = 346;

    MainLayout(Session& session, Navigator& nav, const Navigator::Args& args = {}, QWidget* parent = nullptr);
    ~MainLayout() override;

    Section section() const { return _section; }
    bool isWide() const { return _wide; }
    const std::optional<AppUser>& selectedPeer() const { return _selectedPeer; }
    const std::optional<ChannelInfo>& selectedChannel() const { return _selectedChannel; }

    // What is on screen, for the tests and the screenshot tool.
    NavigationRail* rail() const { return _rail; }
    BottomNavBar* bottomBar() const { return _bottomBar; }
    // The open conversation on the stage; none while the stage shows the backdrop or the profile.
    QWidget* stageConversation() const;
    // The widget the stage shows: the backdrop, the conversation or the profile.
    QWidget* stageView() const;
    // The screen the section shows in the current arrangement (the middle pane's for the chats
    // and the settings in the wide one).
    QWidget* sectionView() const;
    CallOverlay* callOverlay() const { return _callOverlay; }
    VaultPrompt* vaultPrompt() const { return _vaultPrompt; }

    void showSection(Section section);
    // Opens a conversation: on the stage in the wide arrangement, as a page of its own in the
    // narrow one.
    void openChat(const AppUser& peer, const QString& messageId = {});
    void openChannel(const ChannelInfo& channel);
    // Closes the conversation shown: a conversation page over the layout, else the stage's.
    void closeConversation();

    // The Tab path, region by region: the call overlay's buttons while it shows some, the rail,
    // the middle pane (or the full section), the stage; in the narrow arrangement the section,
    // then the bottom bar. Inside a region the stops keep the order the region gave them.
    QList<QWidget*> tabStops() const;

Q_SIGNALS:
    void sectionChanged(qel::Section section);
    void arrangementChanged(bool wide);
    // The stage got a new conversation screen (a new peer or channel).
    void conversationMade(QWidget* screen);

protected:
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    bool stillShown() const;
    void setWide(bool wide);
    void apply();
    void applyWide();
    void applyNarrow();
    QWidget* makeSection(const QString& route, bool wide);
    void showConversationOnStage();
    void publishSelection();
    void refreshOverlay();
    // The section the user sees: a page pushed over the layout counts as what it shows.
    Section sectionOnScreen() const;
    void revealLayout();
    void pushConversation(const QString& route, const QString& key, const Navigator::Args& args);
    void onCallChanged();
    void onNotification(const InAppNotification& notification);
    QCoro::Task<> handleNotificationTap(QString peerId);
    QCoro::Task<> checkNewDeviceVaultSync();
    void showInitialVaultSyncPrompt();
    void rebuildAfterRestore();

    std::shared_ptr<Session> _session;
    QPointer<Navigator> _nav;
    Section _section = Section::chats;
    bool _wide = true;
    std::optional<AppUser> _selectedPeer;
    std::optional<ChannelInfo> _selectedChannel;
    CallStatus _lastCallStatus = CallStatus::idle;
    bool _diskFullShown = false;
    bool _firstShown = false;
    bool _arranged = false;  // the first width is known and the arrangement made
    QString _publishedPeer;
    QString _publishedChannel;

    QStackedLayout* _arrangements;
    // Wide: the rail, and right of it either the split (middle pane + stage) or one full view.
    QWidget* _wideRoot;
    NavigationRail* _rail;
    QStackedWidget* _wideContent;
    QWidget* _split;
    QStackedWidget* _middle;
    QStackedWidget* _stage;
    QWidget* _middleEmpty;
    QWidget* _backdrop;
    QStackedWidget* _full;
    QPointer<QWidget> _wideChats;
    QPointer<QWidget> _wideVisit;    // the section view made for this visit (calls, friends, music, settings)
    QPointer<QWidget> _wideProfile;  // the stage's profile during a settings visit
    std::optional<Section> _wideVisitSection;
    QPointer<QWidget> _conversation;
    QString _conversationKey;
    QString _pendingMessageId;  // for the conversation about to be made
    // Narrow: the five sections, made on first show and kept; the bottom bar.
    QWidget* _narrowRoot;
    QStackedWidget* _narrowSections;
    std::array<QPointer<QWidget>, 5> _narrowViews{};
    BottomNavBar* _bottomBar;

    CallOverlay* _callOverlay = nullptr;
    QPointer<VaultPrompt> _vaultPrompt;
};

}  // namespace qel
