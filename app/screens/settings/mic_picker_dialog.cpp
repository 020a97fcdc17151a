/*
 * Lets the user pick a capture device while a bar shows whether the microphone hears anything.
 * Choosing an entry restarts a test: the old stream is stopped, a new one is opened on a later
 * turn of the event loop, and its chunks are turned into a peak level for the bar. While a call is
 * not idle no stream is opened and the call's own level is shown. Each test has a generation
 * number, and delayed starts and stream signals carrying an older number are dropped. The answer
 * is put in _result before the dialog closes, and choose() hands it to the waiting caller.
 */
#include "screens/settings/mic_picker_dialog.h"
#include "base/words.h"

#include "media/call_service.h"
#include "screens/common/choice_list.h"
#include "screens/settings/settings_preferences.h"
#include "voice/mic_stream.h"
#include "widgets/qel_overlay.h"
#include "widgets/text_label.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace qel {

namespace {

const QString kHint = QStringLiteral("Скажите что-нибудь — шкала покажет, слышит ли вас выбранный микрофон.");

// The kind in words; empty when the device's kind is not known.
QString kindText(const QString& kind)
{
    // The first match wins, so the order decides for kinds that fit several tests: "USB Headset"
    // is reported as a USB device, not as a headset.
    const QString k = kind.toLower();
    if (k.contains(QLatin1String("usb")))
        return QStringLiteral("USB-устройство");
    if (k.contains(QLatin1String("bluetooth")) || k.contains(QLatin1String("sco")) || k.contains(QLatin1String("a2dp"))
        || k.contains(QLatin1String("ble")))
        return QStringLiteral("Bluetooth");
    if (k.contains(QLatin1String("builtin")) || k.contains(QLatin1String("built-in")))
        return QStringLiteral("Встроенный");
    if (k.contains(QLatin1String("headset")) || k.contains(QLatin1String("line")))
        return QStringLiteral("Гарнитура / Линейный вход");
    return {};
}

}  // namespace

// The 7-pixel level bar.
class LevelBar : public QWidget {
public:
    LevelBar() { setFixedHeight(7); }
    void setLevel(double level)
    {
        // redraw() also runs for call changes that leave the level alone; an equal level then
        // costs no repaint.
        if (level == _level)
            return;
        _level = level;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track(rect());
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(palette::textPrimary, 20));
        p.drawRoundedRect(track, 3.5, 3.5);
        const double fill = MicPickerDialog::barFill(_level);
        // At zero the rounded fill is left out and the track alone is seen.
        if (fill <= 0)
            return;
        p.setBrush(color(MicPickerDialog::barIsGreen(_level) ? palette::green : palette::violet));
        p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * fill, track.height()), 3.5, 3.5);
    }

private:
    double _level = 0;
};

MicPickerDialog::MicPickerDialog(QList<CaptureDevice> devices, QString initialId, QPointer<CallService> calls)
    : DialogPanel(QStringLiteral("Устройство записи (микрофон)"), QStringLiteral("mic"), palette::violet, 440),
      _devices(std::move(devices)),
      _calls(std::move(calls))
{
    setObjectName(QStringLiteral("MicPickerDialog"));
    // A stored device that is no longer there selects the system default.
    for (const CaptureDevice& d : std::as_const(_devices)) {
        // When no device matches, _selectedId stays empty, which is the id of the system default
        // entry.
        if (d.id == initialId) {
            _selectedId = initialId;
            break;
        }
    }

    _list = new ChoiceList;
    _list->setMaxVisibleHeight(260);
    QList<ChoiceItem> items{{QString(), kDefaultMicrophoneLabel, QStringLiteral("Текущий микрофон по умолчанию в системе"), {}, false}};
    if (_devices.isEmpty()) {
        items.append({QString(), words::onWindows()
                          ? QStringLiteral("Дополнительные микрофоны не обнаружены. Проверьте подключения в настройках звука Windows.")
                          : QStringLiteral("Дополнительные микрофоны не обнаружены. Проверьте подключения в настройках звука системы."),
                      {}, {}, true});
    }
    for (const CaptureDevice& d : std::as_const(_devices))
        items.append({d.id, d.label.isEmpty() ? d.id : d.label, deviceSubtitle(d), {}, false});
    _list->setItems(items);
    // Set before the signal is connected, so this first selection cannot reach select() and start
    // a test while the bar and the status line do not exist yet.
    _list->setCurrentValue(_selectedId);
    connect(_list, &ChoiceList::chosen, this, &MicPickerDialog::select);
    content()->addWidget(_list);

    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("LevelPanel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral("#LevelPanel { background: %1; border: 1px solid %2; border-radius: 14px; }")
                             .arg(withAlpha(palette::raisedSurface, 200).name(QColor::HexArgb),
                                  color(palette::hairline).name(QColor::HexArgb)));
    auto* meter = new QVBoxLayout(panel);
    meter->setContentsMargins(14, 12, 14, 12);
    meter->setSpacing(8);
    meter->addWidget(makeText(QStringLiteral("Проверка сигнала с микрофона"), 12.5, 600, palette::textSecondary));
    _bar = new LevelBar;
    meter->addWidget(_bar);
    _status = makeText(kHint, 12, 400, palette::textMuted, FontFamily::dmSans, true);
    _status->setObjectName(QStringLiteral("MicStatus"));
    meter->addWidget(_status);
    content()->addWidget(panel);

    addTextAction(QStringLiteral("Отмена"), [this] { finish(false); });
    addButtonAction(QStringLiteral("Выбрать"), [this] { finish(true); }, 130);

    // Without a call service the dialog works on its own test level alone.
    if (_calls) {
        connect(_calls, &CallService::changed, this, &MicPickerDialog::redraw);
        connect(_calls, &CallService::inputLevelChanged, this, &MicPickerDialog::redraw);
    }
    startMicTest();
}

MicPickerDialog::~MicPickerDialog()
{
    // Raised before the stream is stopped, so anything still carrying the old number counts as
    // stale during teardown.
    ++_testGeneration;
    stopTestRecorder();
}

QCoro::Task<std::optional<MicChoice>> MicPickerDialog::choose(QWidget* context, QList<CaptureDevice> devices, QString initialId,
                                                              QPointer<CallService> calls)
{
    auto* dialog = new MicPickerDialog(std::move(devices), std::move(initialId), std::move(calls));
    // Shared between this coroutine and the lambda below, because the dialog may already be gone
    // when the coroutine resumes and its _result can no longer be read.
    auto result = std::make_shared<std::optional<MicChoice>>();
    QPointer<QelModal> modal = dialog->open(context);
    // The dialog was not taken over by a modal, so it is deleted here and the caller gets the same
    // answer as for a cancel.
    if (!modal) {
        delete dialog;
        co_return std::nullopt;
    }
    connect(modal.data(), &QelModal::closed, dialog, [dialog, result] { *result = dialog->_result; });
    co_await QelModal::untilClosed(modal);
    co_return *result;
}

void MicPickerDialog::finish(bool choose)
{
    // The result is stored before dismiss(), since the handler of the closing modal reads it. On
    // cancel it stays empty.
    if (choose)
        _result = choice();
    dismiss();
}

MicChoice MicPickerDialog::choice() const
{
    // With the default entry selected there is no device, so the answer is the empty id with the
    // default label.
    const std::optional<CaptureDevice> device = selectedDevice();
    return {_selectedId, device ? device->label : kDefaultMicrophoneLabel};
}

std::optional<CaptureDevice> MicPickerDialog::selectedDevice() const
{
    if (_selectedId.isEmpty())
        return std::nullopt;
    for (const CaptureDevice& d : _devices) {
        if (d.id == _selectedId)
            return d;
    }
    return std::nullopt;
}

void MicPickerDialog::select(const QString& id)
{
    // The list is updated as well, so that a direct call to select() shows the same entry as a
    // click in it.
    _selectedId = id;
    _list->setCurrentValue(id);
    startMicTest();
}

QString MicPickerDialog::deviceSubtitle(const CaptureDevice& device)
{
    // Of a device of no known kind, the name the system knows it by, rather than a kind made up.
    QStringList parts;
    if (const QString kind = kindText(device.kind); !kind.isEmpty())
        parts << kind;
    else if (!device.id.isEmpty() && device.id != device.label)
        parts << device.id;
    // The rate follows the kind: a "usb" device whose first rate is 48000 reads "USB-устройство •
    // 48000 Гц". With neither a kind nor a rate nor a distinct id the subtitle is empty.
    if (!device.sampleRates.isEmpty())
        parts << QString::number(device.sampleRates.first()) + QStringLiteral(" Гц");
    return parts.join(QStringLiteral(" • "));
}

double MicPickerDialog::barFill(double level)
{
    // Speech peaks well below full scale would barely move an unscaled bar. A level of 0.2 fills
    // 0.44 of the width; 0.5 gives 1.1, which is cut to 1.
    return std::clamp(2.2 * level, 0.0, 1.0);
}

bool MicPickerDialog::barIsGreen(double level)
{
    return level > 0.04;
}

double MicPickerDialog::shownLevel() const
{
    // A call takes precedence over the test in any state but idle, so the bar follows the
    // microphone in use.
    if (_calls && _calls->status() != CallStatus::idle)
        return _calls->inputLevel();
    return _testLevel;
}

QString MicPickerDialog::statusLine() const
{
    return _statusText.value_or(kHint);
}

void MicPickerDialog::setStatus(std::optional<QString> status)
{
    // No status brings the hint and its muted colour back; both are decided in redraw().
    _statusText = std::move(status);
    redraw();
}

void MicPickerDialog::redraw()
{
    _bar->setLevel(shownLevel());
    _status->setText(statusLine());
    _status->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                               .arg(color(_statusText ? palette::error : palette::textMuted).name(QColor::HexArgb)));
}

void MicPickerDialog::startMicTest()
{
    // The number goes up before anything else, which cancels a start that is still queued. Picking
    // A and then B quickly gives generations 2 and 3, for example: the timer for A finds 2 against
    // 3 and opens nothing.
    const int g = ++_testGeneration;
    stopTestRecorder();
    _testLevel = 0;
    setStatus(std::nullopt);
    if (_calls && _calls->status() != CallStatus::idle) {
        setStatus(QStringLiteral("Идёт звонок — проверка использует активный поток"));
        return;
    }
    // Opening a stream can take the sound server a moment: the dialog shows first, and a
    // selection made meanwhile (or closing) makes this start give up.
    QTimer::singleShot(0, this, [this, g] { openTestStream(g); });
}

void MicPickerDialog::openTestStream(int g)
{
    if (g != _testGeneration)
        return;
    // The desktop audio system asks no permission of its own for capture; a device that refuses
    // shows as unavailable below.
    try {
        // The device is looked up now, when the stream is opened; no device means the system
        // default. A failure ends this test with a status, and the dialog stays usable for another
        // choice.
        _recorder = MicStream::openWithFallback(selectedDevice());
    } catch (const std::exception& e) {
        setStatus(QStringLiteral("Устройство недоступно: ") + QString::fromUtf8(e.what()));
        return;
    }
    connect(_recorder.get(), &MicStream::chunkCaptured, this, [this, g](const QByteArray& bytes) {
        // A chunk of an earlier test must not move the bar of the current one, and fewer than two
        // bytes hold no 16-bit sample.
        if (g != _testGeneration || bytes.size() < 2)
            return;
        // Samples are two bytes long, so an odd last byte is left off: 1921 bytes are read as
        // 1920.
        _testLevel = computePcm16PeakLevel(QByteArrayView(bytes).first(bytes.size() & ~qsizetype(1)));
        redraw();
    });
    connect(_recorder.get(), &MicStream::streamError, this, [this, g](const QString& error) {
        if (g == _testGeneration)
            setStatus(QStringLiteral("Ошибка проверки: ") + error);
    });
}

void MicPickerDialog::stopTestRecorder()
{
    // Moved out first, so isTesting() is already false while the stream shuts down; the local
    // owner destroys it on return. Disconnecting before stop() keeps signals sent during the
    // shutdown from reaching the dialog.
    std::unique_ptr<MicStream> recorder = std::move(_recorder);
    if (!recorder)
        return;
    recorder->disconnect(this);
    if (recorder->isRecording())
        recorder->stop();
}

}  // namespace qel
