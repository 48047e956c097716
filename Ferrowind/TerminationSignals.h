#pragma once

#include <QObject>

#include <iterator>

#include <signal.h>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (what a Wayland session, systemd, `kill`, Ctrl+C or a closed terminal send) reach
// the GUI thread as `received` instead of ending the process where it stands. The handler only writes the
// signal's number to a pipe; a socket notifier reads it on the thread that made this object. A signal that is
// ignored when the object is made (`nohup`, a shell's background job) is left ignored. One at a time per process;
// the signals' earlier handling comes back when it goes.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The signals handled here.
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPending();

    int m_readEnd = -1;
    int m_writeEnd = -1;
    QSocketNotifier* m_notifier = nullptr;
    struct sigaction m_previous[std::size(kSignals)] = {};
    bool m_installed[std::size(kSignals)] = {};
};
