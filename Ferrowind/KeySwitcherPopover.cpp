/*
 * Builds the key switcher's popup panel from a content value. The panel holds an optional card for
 * the key in use, a scrolling list of grouped key rows, an optional bulk-remove button, a "more
 * keys" hint and an Add Key button. Every user choice goes out through the KeySwitcherActions
 * callbacks, which the constructor fills with no-ops where they are unset. setContent swaps the
 * content, and rebuild tears down and recreates every child widget, so no widget keeps state
 * across updates. The hint counts rows below the list's visible edge and is refreshed on scroll,
 * viewport resize, popUp and after each rebuild.
 */
#include "Ferrowind/KeySwitcherPopover.h"

#include "Ferrowind/KeySummaries.h"
#include "Ferrowind/PaneToolbar.h"
#include "Ferrowind/PlainToolTip.h"
#include "Ferrowind/SheetKit.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>


namespace {

// Key names, account names, bucket names and prefixes come from outside: every text here shows as it is.
QLabel* plainTextLabel(const QString& text, QWidget* parent)
{
    // Forcing Qt::PlainText turns off QLabel's automatic rich-text detection, so a name containing
    // tags shows literally.
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = plainTextLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    // Scales whatever size the label inherits, so a caption is 92% of the surrounding text. The
    // PlaceholderText role gives it the muted colour.
    font.setPointSizeF(font.pointSizeF() * 0.92);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* masterTag(QWidget* parent)
{
    auto* tag = plainTextLabel(QStringLiteral("Master"), parent);
    tag->setObjectName(QStringLiteral("masterTag"));
    QFont font = tag->font();
    font.setPointSizeF(font.pointSizeF() * 0.78);
    font.setWeight(QFont::Medium);
    tag->setFont(font);
    tag->setStyleSheet(QStringLiteral("QLabel { background: rgba(40,110,220,38); border-radius: 7px; padding: 1px 6px; }"));
    // A fixed size policy keeps the pill at its text's size instead of stretching along the row.
    tag->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return tag;
}

// One key the user can switch to: a click switches; hovering shows Key Info, Rename and Remove.
class RowWidget : public QFrame {
public:
    // The row data and actions are copied in, so the callbacks stay usable for the row's whole
    // life. WA_Hover lets enter and leave drive the hover buttons, and a missing key gets an arrow
    // cursor because clicking it does nothing.
    RowWidget(const KeySwitcherRow& row, const KeySwitcherActions& actions, QWidget* parent)
        : QFrame(parent), m_row(row), m_actions(actions)
    {
        setObjectName(QStringLiteral("keyRow"));
        setProperty("keyID", row.key.keyID);
        setAttribute(Qt::WA_Hover);
        setCursor(row.isMissing ? Qt::ArrowCursor : Qt::PointingHandCursor);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 5, 6, 5);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(1);
        auto* first = new QHBoxLayout;
        first->setSpacing(6);
        auto* title = plainTextLabel(row.title, this);
        title->setObjectName(QStringLiteral("title"));
        if (row.isMissing)
            title->setForegroundRole(QPalette::PlaceholderText);
        first->addWidget(title);
        if (row.isMaster)
            first->addWidget(masterTag(this));
        first->addStretch(1);
        lines->addLayout(first);
        auto* second = new QHBoxLayout;
        second->setSpacing(4);
        // A missing key always reads "No longer at Backblaze" in place of its subtitle, and a row
        // without a subtitle shows an empty label. Only a real subtitle gets a tooltip.
        QLabel* sub = plainTextLabel(row.isMissing ? QStringLiteral("No longer at Backblaze") : row.subtitle.value_or(QString()),
                                 this);
        sub->setObjectName(QStringLiteral("subtitle"));
        sub->setForegroundRole(QPalette::PlaceholderText);
        QFont small = sub->font();
        small.setPointSizeF(small.pointSizeF() * 0.92);
        sub->setFont(small);
        if (!row.isMissing && row.subtitle)
            sub->setToolTip(plainToolTip(*row.subtitle));
        second->addWidget(sub);
        // The amber expiry flag is shown only for keys Backblaze still lists.
        if (!row.isMissing && row.expiryFlag) {
            auto* flag = plainTextLabel(QStringLiteral("\u23F1 ") + *row.expiryFlag, this);
            flag->setObjectName(QStringLiteral("expiryFlag"));
            flag->setFont(small);
            flag->setStyleSheet(QStringLiteral("color: %1").arg(SheetKit::amber().name()));
            second->addWidget(flag);
        }
        second->addStretch(1);
        lines->addLayout(second);
        layout->addLayout(lines, 1);

        // A missing key gets one visible Remove button and none of the hover icons. setHovered
        // returns early for it, so it never highlights.
        if (row.isMissing) {
            auto* remove = new QPushButton(QStringLiteral("Remove"), this);
            remove->setObjectName(QStringLiteral("removeMissing"));
            remove->setFlat(true);
            remove->setCursor(Qt::PointingHandCursor);
            remove->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; }"));
            connect(remove, &QPushButton::clicked, this, [this] { m_actions.remove(m_row.key); });
            layout->addWidget(remove);
        } else {
            // Each icon starts hidden and joins m_hoverButtons, which setHovered shows and hides
            // together. The callback is copied into the connection, and the key is read from m_row
            // when clicked. Info is added only when canShowInfo is set, so a row holds two or
            // three icons.
            auto icon = [&](const QString& symbol, const QString& help, const char* name,
                            std::function<void(const StoredKey&)> call) {
                auto* button = new QToolButton(this);
                button->setObjectName(QString::fromLatin1(name));
                button->setIcon(symbolIcon(symbol));
                button->setAutoRaise(true);
                button->setFixedSize(22, 22);
                button->setToolTip(help);
                button->setAccessibleName(help);
                button->hide();
                connect(button, &QToolButton::clicked, this, [this, call] { call(m_row.key); });
                layout->addWidget(button);
                m_hoverButtons << button;
            };
            if (row.canShowInfo)
                icon(QStringLiteral("info.circle"), QStringLiteral("Key Info"), "info", m_actions.info);
            icon(QStringLiteral("pencil"), QStringLiteral("Rename"), "rename", m_actions.rename);
            icon(QStringLiteral("trash"), QStringLiteral("Remove from Ferrowind"), "remove", m_actions.remove);
        }
    }

    void setHovered(bool hovered)
    {
        if (m_row.isMissing)
            return;
        for (auto* b : m_hoverButtons)
            b->setVisible(hovered);
        // An empty style sheet on leave removes the highlight; the selector names this row's
        // object name only.
        setStyleSheet(hovered ? QStringLiteral("#keyRow { background: rgba(128,128,128,40); border-radius: 6px; }")
                              : QString());
    }

    // The row's context menu, in order.
    QMenu* contextMenu()
    {
        // Switch and Rename are offered only for listed keys, Key Info only when the live record
        // exists, and Remove always, so a missing key's menu never offers switching or renaming.
        auto* menu = new QMenu(this);
        if (!m_row.isMissing) {
            menu->addAction(QStringLiteral("Switch to This Key"), this, [this] { m_actions.switchTo(m_row.key); });
            menu->addSeparator();
        }
        if (m_row.canShowInfo)
            menu->addAction(QStringLiteral("Key Info…"), this, [this] { m_actions.info(m_row.key); });
        if (!m_row.isMissing)
            menu->addAction(QStringLiteral("Rename…"), this, [this] { m_actions.rename(m_row.key); });
        menu->addAction(QStringLiteral("Remove from Ferrowind"), this, [this] { m_actions.remove(m_row.key); });
        return menu;
    }

protected:
    void enterEvent(QEnterEvent*) override { setHovered(true); }
    void leaveEvent(QEvent*) override { setHovered(false); }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Switches only on a left-button release inside the row, so pressing and then dragging
        // outside does nothing; missing keys never switch.
        if (event->button() == Qt::LeftButton && !m_row.isMissing && rect().contains(event->position().toPoint()))
            m_actions.switchTo(m_row.key);
    }
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        QMenu* menu = contextMenu();
        // Each request builds a fresh menu; WA_DeleteOnClose frees it once it closes, instead of
        // letting menus pile up under the row.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(event->globalPos());
    }

private:
    KeySwitcherRow m_row;
    KeySwitcherActions m_actions;
    QList<QToolButton*> m_hoverButtons;
};

} // namespace

KeySwitcherPopover::KeySwitcherPopover(Content content, KeySwitcherActions actions, QWidget* parent)
    : QFrame(parent), m_content(std::move(content)), m_actions(std::move(actions)), m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("keySwitcherPopover"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    // The width is fixed; the height is capped later by the content's ceiling in rebuild.
    setFixedWidth(460);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // Unset callbacks become no-ops before any widget is built, because rows, buttons and menus
    // call them unchecked. RowWidget copies m_actions, so filling them in later would not reach
    // existing rows.
    auto wrap = [](std::function<void(const StoredKey&)>& f) {
        if (!f)
            f = [](const StoredKey&) {};
    };
    wrap(m_actions.switchTo);
    wrap(m_actions.info);
    wrap(m_actions.rename);
    wrap(m_actions.remove);
    for (auto* f : {&m_actions.removeRevoked, &m_actions.addKey, &m_actions.retry})
        if (!*f)
            *f = [] {};
    rebuild();
}

void KeySwitcherPopover::setContent(Content content)
{
    // Each call rebuilds the whole panel from the new content.
    m_content = std::move(content);
    rebuild();
}

QWidget* KeySwitcherPopover::makeCard(const KeySwitcherCard& card)
{
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("keyCard"));
    // The rule is scoped to the #keyCard object name, so the border and background apply to the
    // frame and not to its child labels.
    frame->setStyleSheet(QStringLiteral("#keyCard { background: palette(base); border: 1px solid palette(mid);"
                                        " border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* title = plainTextLabel(card.title, frame);
    title->setObjectName(QStringLiteral("cardTitle"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.25);
    big.setBold(true);
    title->setFont(big);
    titleRow->addWidget(title);
    if (card.isMaster)
        titleRow->addWidget(masterTag(frame));
    titleRow->addStretch(1);
    layout->addLayout(titleRow);
    // A connection problem shows as an amber warning directly under the title.
    if (card.notConnected) {
        auto* warning = plainTextLabel(QStringLiteral("\u26A0 ") + *card.notConnected, frame);
        warning->setObjectName(QStringLiteral("notConnected"));
        warning->setStyleSheet(QStringLiteral("color: %1").arg(SheetKit::amber().name()));
        layout->addWidget(warning);
    }
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(5);
    int line = 0;
    // Adds a grid line only for a present value, so absent facts leave no gap; `line` counts
    // filled rows, e.g. with no region the Permits fact lands on grid row 1. Values wrap and can
    // be selected by mouse, and Expires turns amber when expiresSoon is set.
    auto fact = [&](const QString& name, const std::optional<QString>& value, bool orange) {
        if (!value)
            return;
        auto* label = plainTextLabel(name, frame);
        label->setForegroundRole(QPalette::PlaceholderText);
        auto* text = plainTextLabel(*value, frame);
        text->setObjectName(QStringLiteral("fact.") + name);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (orange)
            text->setStyleSheet(QStringLiteral("color: %1").arg(SheetKit::amber().name()));
        grid->addWidget(label, line, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(text, line, 1);
        ++line;
    };
    fact(QStringLiteral("Account"), card.account, false);
    fact(QStringLiteral("Region"), card.region, false);
    fact(QStringLiteral("Permits"), card.permits, false);
    fact(QStringLiteral("Reaches"), card.reaches, false);
    fact(QStringLiteral("Expires"), card.expires, card.expiresSoon);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    if (card.isShared) {
        auto* shared = plainTextLabel(QStringLiteral("Marked as shared in this computer's secret store"), frame);
        shared->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(shared);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // The key is copied out of the card, so each button callback captures its own copy rather than
    // referring to the card after makeCard returns.
    const StoredKey key = card.key;
    // Buttons are placed left to right in call order. The stretch added after Rename pushes Remove
    // to the right edge.
    auto button = [&](const QString& text, std::function<void()> call) {
        auto* b = new QPushButton(text, frame);
        connect(b, &QPushButton::clicked, this, [call] { call(); });
        buttons->addWidget(b);
        return b;
    };
    // Try Again appears only when the model allows a retry, and Key Info only with a live session;
    // Rename and Remove are always present.
    if (card.canRetry)
        button(QStringLiteral("Try Again"), [this] { m_actions.retry(); });
    if (card.canShowInfo)
        button(QStringLiteral("Key Info…"), [this, key] { m_actions.info(key); });
    button(QStringLiteral("Rename…"), [this, key] { m_actions.rename(key); });
    buttons->addStretch(1);
    QPushButton* remove = button(QStringLiteral("Remove"), [this, key] { m_actions.remove(key); });
    remove->setToolTip(QStringLiteral("Removes this key from Ferrowind. It stays at Backblaze."));
    remove->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(SheetKit::brickRed().name()));
    layout->addLayout(buttons);
    return frame;
}

QWidget* KeySwitcherPopover::makeRow(const KeySwitcherRow& row)
{
    return new RowWidget(row, m_actions, this);
}

void KeySwitcherPopover::rebuild()
{
    // Empties the layout. Widgets go through deleteLater, which leaves their destruction to the
    // event loop, so a widget still handling an event when this runs is not destroyed under it.
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    // The old rows are dropped so that hiddenRowCount only measures rows of the new list.
    m_rows.clear();

    if (m_content.card) {
        auto* section = new QWidget(this);
        auto* layout = new QVBoxLayout(section);
        layout->setContentsMargins(14, 14, 14, 0);
        layout->setSpacing(6);
        layout->addWidget(caption(QStringLiteral("Key in use"), section));
        layout->addWidget(makeCard(*m_content.card));
        m_layout->addWidget(section);
    }
    // The list section appears when other keys exist or when no key is in use; in the second case
    // it is headed "Choose a key" even with no groups. With a card and no other keys, the note
    // below replaces it.
    if (!m_content.groups.isEmpty() || !m_content.card) {
        auto* heading = caption(m_content.card ? QStringLiteral("Switch to") : QStringLiteral("Choose a key"), this);
        heading->setObjectName(QStringLiteral("listHeading"));
        heading->setContentsMargins(16, 14, 16, 6);
        m_layout->addWidget(heading);

        auto* list = new QScrollArea(this);
        list->setObjectName(QStringLiteral("keyList"));
        // Resizable content with horizontal scrolling off makes rows take the panel's width, so
        // only vertical scrolling occurs.
        list->setWidgetResizable(true);
        list->setFrameShape(QFrame::NoFrame);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* content = new QWidget(list);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(14, 0, 14, 12);
        column->setSpacing(10);
        for (const auto& group : m_content.groups) {
            auto* box = new QVBoxLayout;
            box->setSpacing(1);
            auto* title = plainTextLabel(group.title, content);
            title->setObjectName(QStringLiteral("groupTitle"));
            title->setForegroundRole(QPalette::PlaceholderText);
            title->setContentsMargins(8, 0, 8, 2);
            box->addWidget(title);
            for (const auto& row : group.rows) {
                QWidget* w = new RowWidget(row, m_actions, content);
                m_rows << w;
                box->addWidget(w);
            }
            column->addLayout(box);
        }
        // The bulk-remove button appears only from two revoked keys upward; a single one is
        // removed from its own row.
        if (m_content.revokedCount >= 2) {
            auto* removeAll = new QPushButton(QStringLiteral("Remove %1 Keys Backblaze No Longer Has…").arg(m_content.revokedCount),
                                              content);
            removeAll->setObjectName(QStringLiteral("removeRevoked"));
            removeAll->setFlat(true);
            removeAll->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; text-align: left; padding: 0 8px; }"));
            connect(removeAll, &QPushButton::clicked, this, [this] { m_actions.removeRevoked(); });
            column->addWidget(removeAll);
        }
        column->addStretch(1);
        list->setWidget(content);
        m_list = list;
        m_layout->addWidget(list, 1);
        // Scrolling and, through the event filter, viewport resizes both refresh the "more keys"
        // hint.
        connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, &KeySwitcherPopover::updateHint);
        list->viewport()->installEventFilter(this);

        auto* hint = new QPushButton(this);
        hint->setObjectName(QStringLiteral("moreKeys"));
        hint->setToolTip(QStringLiteral("Show the keys further down"));
        hint->setIcon(symbolIcon(QStringLiteral("chevron.down")));
        // Right-to-left direction puts the chevron after the text. The hint starts hidden;
        // updateHint shows it only when rows lie below the visible edge.
        hint->setLayoutDirection(Qt::RightToLeft);
        hint->hide();
        connect(hint, &QPushButton::clicked, this, &KeySwitcherPopover::showMoreKeys);
        m_hint = hint;
        m_layout->addWidget(hint, 0, Qt::AlignHCenter);
    } else {
        auto* note = plainTextLabel(QStringLiteral("This is the only key Ferrowind holds. Add another key, or a key from "
                                               "another account, and you can switch between them here."),
                                this);
        note->setObjectName(QStringLiteral("onlyKeyNote"));
        note->setWordWrap(true);
        note->setForegroundRole(QPalette::PlaceholderText);
        note->setContentsMargins(16, 14, 16, 14);
        m_layout->addWidget(note);
    }
    // The divider and Add Key button close every layout, whether the list or the note was shown.
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    m_layout->addWidget(divider);
    auto* add = new QPushButton(symbolIcon(QStringLiteral("plus")), QStringLiteral("Add Key…"), this);
    add->setObjectName(QStringLiteral("addKey"));
    add->setFlat(true);
    add->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 10px 16px; border: none; }"));
    connect(add, &QPushButton::clicked, this, [this] { m_actions.addKey(); });
    m_layout->addWidget(add);

    // The ceiling caps the panel's height, and adjustSize then fits it to its content within that
    // cap. The hint waits one event-loop turn so that layouts have given the viewport its real
    // height.
    setMaximumHeight(static_cast<int>(m_content.ceiling));
    adjustSize();
    QTimer::singleShot(0, this, &KeySwitcherPopover::updateHint);
}

int KeySwitcherPopover::hiddenRowCount() const
{
    // Returns 0 without a list, while the list is not visible, or before its viewport has a
    // height, so the hint stays hidden in those states.
    if (!m_list || m_list->viewport()->height() <= 0 || !m_list->isVisible())
        return 0;
    // Each row's bottom edge is mapped into the scroll content's coordinates and compared against
    // offset plus viewport height. For example, offset 100 with a 300-pixel viewport passes an
    // edge of 400 to rowsBelowEdge.
    const double offset = m_list->verticalScrollBar()->value();
    const double visible = m_list->viewport()->height();
    QList<double> bottoms;
    for (const auto& row : m_rows)
        if (row)
            bottoms << row->mapTo(m_list->widget(), QPoint(0, row->height())).y();
    return rowsBelowEdge(bottoms, offset + visible);
}

QString KeySwitcherPopover::moreKeysText() const
{
    const int hidden = hiddenRowCount();
    if (hidden == 0)
        return {};
    // One gives "1 more key", three gives "3 more keys", and zero gives empty text.
    return hidden == 1 ? QStringLiteral("1 more key") : QStringLiteral("%1 more keys").arg(hidden);
}

void KeySwitcherPopover::updateHint()
{
    if (!m_hint)
        return;
    // Empty text hides the hint, so its visibility always follows the count.
    const QString text = moreKeysText();
    m_hint->setText(text);
    m_hint->setVisible(!text.isEmpty());
}

void KeySwitcherPopover::showMoreKeys()
{
    if (!m_list)
        return;
    QScrollBar* bar = m_list->verticalScrollBar();
    const int visible = m_list->viewport()->height();
    // Scrolls by the viewport height minus 60 pixels, so the last rows in view stay visible, but
    // by at least 44: a 300-pixel viewport scrolls 240, an 80-pixel one scrolls 44. QScrollBar
    // keeps the value within its range.
    bar->setValue(bar->value() + std::max(visible - 60, 44));
}

void KeySwitcherPopover::popUp(QWidget* anchor)
{
    // Qt::Popup makes the panel a top-level popup window. It is placed 4 pixels below the anchor's
    // bottom-left corner in global coordinates; without an anchor it opens wherever it already is.
    setWindowFlags(Qt::Popup);
    if (anchor) {
        const QPoint below = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
        move(below);
    }
    show();
    // Refreshed after show because the list was not visible before, and hiddenRowCount counts
    // nothing for a hidden list.
    updateHint();
}

void KeySwitcherPopover::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    // Emitted on every hide, including a popup dismissed by a click outside it, so the host learns
    // of each close.
    Q_EMIT closed();
}

bool KeySwitcherPopover::eventFilter(QObject* watched, QEvent* event)
{
    // The viewport's resizes arrive here because rebuild installed this filter on it. The refresh
    // waits one turn so the new size has settled, and the event itself is passed on unchanged.
    if (m_list && watched == m_list->viewport() && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, &KeySwitcherPopover::updateHint);
    return QFrame::eventFilter(watched, event);
}
