#pragma once

#include "Ferrowind/KeySwitcherModel.h"

#include <QFrame>
#include <QHash>
#include <QPointer>

class QScrollArea;
class QPushButton;
class QVBoxLayout;

// The panel that opens from the key switcher header: the key in use as a card, the other keys by account, the
// removal of revoked keys and "Add Key…". It shows values and calls `actions`; it changes nothing itself.
class KeySwitcherPopover : public QFrame {
    Q_OBJECT
public:
    struct Content {
        std::optional<KeySwitcherCard> card;
        QList<KeySwitcherGroup> groups;
        int revokedCount = 0;
        double ceiling = 560;
    };

    KeySwitcherPopover(Content content, KeySwitcherActions actions, QWidget* parent = nullptr);

    void setContent(Content content);
    const Content& content() const { return m_content; }

    // Rows of keys lying below the visible part of the list.
    int hiddenRowCount() const;
    QString moreKeysText() const; // the hint's label, empty while no row is hidden
    void showMoreKeys();

    // Presents the popover under `anchor` (a popup window when it has no parent).
    void popUp(QWidget* anchor);

Q_SIGNALS:
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    QWidget* makeCard(const KeySwitcherCard& card);
    QWidget* makeRow(const KeySwitcherRow& row);
    void updateHint();

    Content m_content;
    KeySwitcherActions m_actions;
    QVBoxLayout* m_layout;
    QPointer<QScrollArea> m_list;
    QPointer<QPushButton> m_hint;
    QList<QPointer<QWidget>> m_rows;
};
