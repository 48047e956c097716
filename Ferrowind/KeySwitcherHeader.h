#pragma once

#include "Ferrowind/KeySwitcherModel.h"

#include <QFrame>

class QLabel;
class QProgressBar;

// The control at the top of the sidebar: names the account and key in use; a click toggles the open flag
// that its host owns (the host shows the popover while it is set).
class KeySwitcherHeader : public QFrame {
    Q_OBJECT
public:
    explicit KeySwitcherHeader(QWidget* parent = nullptr);

    void setContent(const KeySwitcherHeaderContent& content);
    const KeySwitcherHeaderContent& content() const { return m_content; }
    void setOpen(bool open);
    bool isOpen() const { return m_open; }

    QString accountText() const;
    QString keyText() const;
    QString trailingText() const; // "Not connected", the badge, or empty

    static QString accessibleLabel(const KeySwitcherHeaderContent& content);

Q_SIGNALS:
    // The user asked to flip the flag; the host decides.
    void toggleRequested(bool open);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateKeyLabel();

    KeySwitcherHeaderContent m_content;
    bool m_open = false;
    bool m_hovering = false;
    QLabel* m_account;
    QLabel* m_region;
    QLabel* m_key;
    QLabel* m_warning;
    QLabel* m_badge;
    QLabel* m_chevron;
    QProgressBar* m_progress;
};
