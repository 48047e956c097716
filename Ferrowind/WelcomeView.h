#pragma once

#include <QWidget>

#include <functional>

// The screen shown while no key is stored; its one action asks the window to add a key.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeView(std::function<void()> onConnect, QWidget* parent = nullptr);

private:
    std::function<void()> m_onConnect;
};
