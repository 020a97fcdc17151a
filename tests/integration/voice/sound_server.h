#pragma once

// A private PulseAudio for one test process: a null sink "qel_out" (the default output), a null
// sink "qel_mic" whose monitor is offered as the capture source "qel_mic_in", a feeder into
// "qel_mic" and recorders of what both sinks play.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <memory>

namespace qel::test {

// Records a sink's monitor as 16 kHz mono and notes when each piece arrived. Reading a monitor all
// the time also keeps its null sink clocked.
class MonitorRecorder {
public:
    bool start(const QProcessEnvironment& env, const QString& monitor, const QElapsedTimer& clock)
    {
        _clock = &clock;
        _process.setProcessEnvironment(env);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] {
            _data += _process.readAllStandardOutput();
            _arrivals.append({_clock->elapsed(), _data.size()});
        });
        _process.start(QStringLiteral("parec"), {QStringLiteral("-d"), monitor, QStringLiteral("--raw"),
                                                  QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                                                  QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=10")});
        return _process.waitForStarted(5000);
    }

    QProcess& process() { return _process; }
    qsizetype size() const { return _data.size(); }
    static constexpr qsizetype kBytesPerMs = 16000 * 2 / 1000;
    // Waits until `ms` more of the sink's sound (silence too) has come: a window measured on the
    // sound server's clock, which the program's own streams follow, not on the test's.
    bool waitFor(int ms) const
    {
        const qsizetype mark = size();
        return QTest::qWaitFor([&] { return size() - mark >= ms * kBytesPerMs; }, ms + 10000);
    }
    QByteArray since(qsizetype mark) const { return _data.mid(mark & ~qsizetype(1)); }

    // When the first sample louder than `level` after `mark` arrived, on the clock; -1 for none.
    qint64 arrivalOfFirstAbove(qsizetype mark, int level) const
    {
        for (qsizetype i = mark & ~qsizetype(1); i + 1 < _data.size(); i += 2) {
            if (std::abs(int(qFromLittleEndian<qint16>(_data.constData() + i))) > level) {
                for (const auto& [ms, bytes] : _arrivals) {
                    if (bytes > i)
                        return ms;
                }
            }
        }
        return -1;
    }

private:
    const QElapsedTimer* _clock = nullptr;
    QProcess _process;
    QByteArray _data;
    QList<std::pair<qint64, qsizetype>> _arrivals;
};

class SoundServer {
public:
    ~SoundServer() { stop(); }

    // Starts the server and points this process at it. False, with the reason, when no server
    // can be started here.
    bool start(QString& why)
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty()) {
            why = QStringLiteral("pulseaudio or pactl is not installed");
            return false;
        }
        if (!_dir.isValid() || !QDir(_dir.path()).mkdir(QStringLiteral("home"))) {
            why = QStringLiteral("no temporary folder");
            return false;
        }
        QFile::setPermissions(_dir.filePath(QStringLiteral("home")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString socket = _dir.filePath(QStringLiteral("pulse.sock"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path());
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socket);
        _env = env;
        _server.setProcessEnvironment(env);
        _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _server.start(QStringLiteral("pulseaudio"),
                      {QStringLiteral("--daemonize=no"), QStringLiteral("-n"), QStringLiteral("--exit-idle-time=-1"),
                       QStringLiteral("--disallow-exit"), QStringLiteral("--disable-shm=true"),
                       QStringLiteral("--log-target=file:") + _dir.filePath(QStringLiteral("pulse.log")),
                       QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket),
                       QStringLiteral("-L"), QStringLiteral("module-cli-protocol-unix socket=%1").arg(cliSocket()),
                       QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=qel_out rate=48000 channels=2 norewinds=1"),
                       QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=qel_mic rate=48000 channels=2 norewinds=1"),
                       QStringLiteral("-L"),
                       QStringLiteral("module-remap-source master=qel_mic.monitor source_name=qel_mic_in "
                                      "source_properties=device.description=QelMic")});
        if (!_server.waitForStarted(5000)) {
            why = QStringLiteral("pulseaudio did not start");
            return false;
        }
        if (!QTest::qWaitFor([this] { return _server.state() != QProcess::Running || pactl({QStringLiteral("info")}); }, 10000)
            || _server.state() != QProcess::Running) {
            why = QStringLiteral("pulseaudio did not come up");
            return false;
        }
        if (!pactl({QStringLiteral("set-default-sink"), QStringLiteral("qel_out")})) {
            why = QStringLiteral("pactl could not set the default sink");
            return false;
        }
        qputenv("PULSE_SERVER", env.value(QStringLiteral("PULSE_SERVER")).toUtf8());
        _clock.start();
        if (!_output.start(env, QStringLiteral("qel_out.monitor"), _clock)
            || !_microphone.start(env, QStringLiteral("qel_mic.monitor"), _clock)) {
            why = QStringLiteral("parec did not start");
            return false;
        }
        return true;
    }

    // Ends the server and its recorders and removes its folder: the audio tests end with _Exit,
    // which runs no destructor, and left a folder in the temporary one at every run.
    void stop()
    {
        for (QProcess* p : {&_feeder, &_output.process(), &_microphone.process(), &_server}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(3000);
            }
        }
        _dir.remove();
    }

    // Plays 48 kHz stereo PCM into the capture source, at the real rate.
    void feedMicrophone(const QByteArray& pcm48kStereo)
    {
        if (_feeder.state() != QProcess::NotRunning) {
            _feeder.kill();
            _feeder.waitForFinished(3000);
        }
        _feeder.setProcessEnvironment(_env);
        _feeder.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("qel_mic"),
                                                 QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                                 QStringLiteral("--rate=48000"), QStringLiteral("--channels=2")});
        _feeder.waitForStarted(5000);
        _feeder.write(pcm48kStereo);
    }

    // Stops the server where it is and lets it go on: meanwhile no sound moves, and afterwards
    // what it held back comes all at once, as from a server that was starved of the processor.
    bool pause() { return ::kill(pid_t(_server.processId()), SIGSTOP) == 0; }
    bool resume() { return ::kill(pid_t(_server.processId()), SIGCONT) == 0; }

    // Loads a module into the running server; its index, or -1.
    int loadModule(const QStringList& args)
    {
        QProcess p;
        p.setProcessEnvironment(_env);
        p.start(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module")} + args);
        if (!p.waitForFinished(5000) || p.exitCode() != 0)
            return -1;
        bool ok = false;
        const int index = p.readAllStandardOutput().trimmed().toInt(&ok);
        return ok ? index : -1;
    }

    bool unloadModule(int index) { return pactl({QStringLiteral("unload-module"), QString::number(index)}); }

    QString filePath(const QString& name) const { return _dir.filePath(name); }

    // The recording streams of the source, left as they are.
    int recordingsOf(const QString& sourceName) { return int(recordingIndexes(sourceName).size()); }

    // Ends every recording stream of the source, as the server does when a device fails.
    int killRecordingsOf(const QString& sourceName)
    {
        int killed = 0;
        for (const QString& index : recordingIndexes(sourceName)) {
            if (serverCommand("kill-source-output " + index.toUtf8()))
                ++killed;
        }
        return killed;
    }

    // What points a process at this server.
    QProcessEnvironment environment() const { return _env; }
    // The recorders' clock on the monotonic clock that every process of the machine shares.
    qint64 clockReference() const { return _clock.msecsSinceReference(); }

    // What the default output and the microphone played (16 kHz mono); a mark is a size().
    const MonitorRecorder& output() const { return _output; }
    const MonitorRecorder& microphone() const { return _microphone; }

private:
    QStringList recordingIndexes(const QString& sourceName)
    {
        QString sourceIndex;
        for (const QString& line : pactlOutput({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")})) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() > 1 && f[1] == sourceName)
                sourceIndex = f[0];
        }
        QStringList indexes;
        for (const QString& line : pactlOutput({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")})) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() > 1 && f[1] == sourceIndex)
                indexes.append(f[0]);
        }
        return indexes;
    }

    static constexpr const char* kStatAnswer = "Memory blocks currently allocated";

    QString cliSocket() const { return _dir.filePath(QStringLiteral("cli.sock")); }

    // A command of the server's own command line (pactl has no way to end a stream).
    bool serverCommand(const QByteArray& command)
    {
        QLocalSocket cli;
        cli.connectToServer(cliSocket());
        if (!cli.waitForConnected(3000))
            return false;
        // The server answers a command only when it fails; "stat" behind it always answers, so
        // once its answer is in, so is any of the first.
        cli.write(command + "\nstat\n");
        cli.waitForBytesWritten(3000);
        QByteArray answer;
        const QDeadlineTimer deadline(5000);
        while (!answer.contains(kStatAnswer) && !deadline.hasExpired() && cli.waitForReadyRead(int(deadline.remainingTime())))
            answer += cli.readAll();
        cli.disconnectFromServer();
        const qsizetype stat = answer.indexOf(kStatAnswer);
        return stat >= 0 && answer.left(stat).trimmed().isEmpty();
    }

    QStringList pactlOutput(const QStringList& args)
    {
        QProcess p;
        p.setProcessEnvironment(_env);
        p.start(QStringLiteral("pactl"), args);
        p.waitForFinished(5000);
        return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    bool pactl(const QStringList& args)
    {
        QProcess p;
        p.setProcessEnvironment(_env);
        p.start(QStringLiteral("pactl"), args);
        return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    QTemporaryDir _dir;
    QProcessEnvironment _env;
    QProcess _server;
    QProcess _feeder;
    QElapsedTimer _clock;
    MonitorRecorder _output;
    MonitorRecorder _microphone;
};

// The main of a test that plays through the sound server. A stream the server dropped makes the
// audio back end warn at every poll, so that warning is left out; the process ends without its
// own shutdown, in which the audio back end can crash once the results are in.
template<typename Test>
[[noreturn]] void runAudioTest(int argc, char** argv)
{
    static const QtMessageHandler defaultHandler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (!text.contains(QLatin1String("pa_stream_peek() failed")))
            defaultHandler(type, context, text);
    });
    QCoreApplication app(argc, argv);
    Test test;
    const int rc = QTest::qExec(&test, argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

}  // namespace qel::test
