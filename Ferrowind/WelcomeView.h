#pragma once

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

// The screen shown while no key is stored: what the application does and how to create and connect a key. Its
// one action inside the application asks the window to add a key; its links go to the web browser. It stores
// nothing and talks to no service.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    using LinkOpener = std::function<void(const QUrl&)>;

    explicit WelcomeView(std::function<void()> onConnect, QWidget* parent = nullptr);

    // A plain note under the steps (why no stored key is shown, say); empty hides it. With `unlock`, an
    // "Unlock…" button under the note runs it.
    // `unlock` starts an unlock and calls `done` when it has ended; the button stays disabled until then.
    void setNote(const QString& note, std::function<void(std::function<void()> done)> unlock = {});
    QString note() const;

    // Links go to the desktop's browser unless a test puts something else here.
    void setLinkOpener(LinkOpener opener) { m_openLink = std::move(opener); }

    bool showingMasterInfo() const;
    bool showingApplicationInfo() const;
    void setShowingMasterInfo(bool showing);
    void setShowingApplicationInfo(bool showing);

    QScrollArea* scrollArea() const { return m_scroll; }
    QFrame* card() const { return m_card; }
    const QList<QFrame*>& stepCards() const { return m_steps; }
    QList<QWidget*> stepAccessories() const { return m_accessories; }
    QPushButton* connectButton() const { return m_connect; }
    QPushButton* unlockButton() const { return m_unlock; }
    QPushButton* appKeysButton() const { return m_appKeys; }
    QPushButton* signUpButton() const { return m_signUp; }
    QToolButton* masterInfoButton() const { return m_masterInfo; }
    QToolButton* applicationInfoButton() const { return m_applicationInfo; }
    QFrame* masterPopover() const;
    QFrame* applicationPopover() const;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildIntro();
    QFrame* stepCard(int number, const QString& title, QWidget* body, bool pushedDown, QWidget* accessory,
                     bool emphasised);
    QWidget* keyOption(const QString& title, const QString& subtitle, QToolButton** infoButton);
    void showPopover(QPointer<QFrame>& popover, QToolButton* button, const QString& text);
    void openLink(const QUrl& url);
    void runConnect();

    std::function<void()> m_onConnect;
    LinkOpener m_openLink;
    QScrollArea* m_scroll = nullptr;
    QFrame* m_card = nullptr;
    QList<QFrame*> m_steps;
    QList<QWidget*> m_accessories;
    QPushButton* m_connect = nullptr;
    QPushButton* m_appKeys = nullptr;
    QPushButton* m_signUp = nullptr;
    QToolButton* m_masterInfo = nullptr;
    QToolButton* m_applicationInfo = nullptr;
    QPointer<QFrame> m_masterPopover;
    QPointer<QFrame> m_applicationPopover;
    QLabel* m_note = nullptr;
    QPushButton* m_unlock = nullptr;
    std::function<void(std::function<void()> done)> m_onUnlock;
};
