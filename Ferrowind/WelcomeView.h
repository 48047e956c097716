#pragma once

#include <QWidget>

#include <functional>

class QLabel;

// The screen shown while no key is stored; its one action asks the window to add a key.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeView(std::function<void()> onConnect, QWidget* parent = nullptr);

    // A plain note under the action (why no stored key is shown, say); empty hides it.
    void setNote(const QString& note);
    QString note() const;

private:
    std::function<void()> m_onConnect;
    QLabel* m_note = nullptr;
};
