#pragma once

#include "screens/common/dialog_panel.h"
#include "voice/pcm_convert.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QLabel;

namespace qel {

class CallService;
class ChoiceList;
class MicStream;

// The chosen microphone: its id (empty: the system default) and its label.
struct MicChoice {
    QString id;
    QString label;
};

// The microphone picker: the capture devices and the system default, with a live level meter.
// Without a call it captures the selected device itself for the meter; during a call it shows
// the call's level and leaves the call's microphone alone. It only answers the choice; storing it
// and moving a running call to it are the settings screen's work.
class MicPickerDialog : public DialogPanel {
    Q_OBJECT
public:
    MicPickerDialog(QList<CaptureDevice> devices, QString initialId, QPointer<CallService> calls);
    ~MicPickerDialog() override;

    // Opens the picker over `context` and ends with the choice, or none when it was cancelled.
    static QCoro::Task<std::optional<MicChoice>> choose(QWidget* context, QList<CaptureDevice> devices, QString initialId,
                                                       QPointer<CallService> calls);

    // Choosing an entry (the empty id is the system default): the test starts again for it.
    void select(const QString& id);
    // What "Выбрать" answers.
    MicChoice choice() const;
    // Ends with the choice (as "Выбрать") or without one (as "Отмена").
    void finish(bool choose);

    QString selectedId() const { return _selectedId; }
    ChoiceList* list() const { return _list; }
    double testLevel() const { return _testLevel; }
    std::optional<QString> statusText() const { return _statusText; }
    // The status line as shown: the status, or the hint.
    QString statusLine() const;
    bool isTesting() const { return bool(_recorder); }
    // The level the bar shows now: the call's while a call rings or runs, else the test's.
    double shownLevel() const;

    // The bar is filled to 2.2 × level (clamped to 0..1) and green above 0.04.
    static double barFill(double level);
    static bool barIsGreen(double level);
    // The kind and, when the device reports one, its first sample rate.
    static QString deviceSubtitle(const CaptureDevice& device);

private:
    std::optional<CaptureDevice> selectedDevice() const;
    void startMicTest();
    void openTestStream(int generation);
    void stopTestRecorder();
    void setStatus(std::optional<QString> status);
    void redraw();

    QList<CaptureDevice> _devices;
    QPointer<CallService> _calls;
    QString _selectedId;
    std::unique_ptr<MicStream> _recorder;
    double _testLevel = 0;
    std::optional<QString> _statusText;
    int _testGeneration = 0;
    std::optional<MicChoice> _result;

    ChoiceList* _list;
    class LevelBar* _bar;
    QLabel* _status;
};

}  // namespace qel
