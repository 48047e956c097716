/*
 * KeySwitcherHeader is a focusable, clickable frame showing the account name with an optional
 * region chip, the key label, and either a "Not connected" warning or a badge chip, with the
 * chevron swapped for a busy bar while connecting. setContent stores the content and refreshes
 * every child; the key label is re-elided from the stored full text whenever the widget is
 * resized. A click or Space, Return or Enter emits toggleRequested with the opposite of the open
 * state, but only setOpen changes that state, which painting uses together with hover to choose
 * the background strength.
 */
#include "Ferrowind/KeySwitcherHeader.h"

#include "Ferrowind/PaneToolbar.h"
#include "Ferrowind/PlainToolTip.h"
#include "Ferrowind/SheetKit.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

// Chips use a smaller, medium-weight font and start hidden; setContent shows them only when there
// is text to carry.
QLabel* chip(QWidget* parent)
{
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.78);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("QLabel { color: palette(placeholder-text); background: rgba(128,128,128,46);"
                                        " border-radius: 7px; padding: 1px 6px; }"));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label->hide();
    return label;
}

} // namespace

KeySwitcherHeader::KeySwitcherHeader(QWidget* parent)
    : QFrame(parent)
    , m_account(new QLabel(this))
    , m_region(chip(this))
    , m_key(new QLabel(this))
    , m_warning(new QLabel(QStringLiteral("Not connected"), this))
    , m_badge(chip(this))
    , m_chevron(new QLabel(this))
    , m_progress(new QProgressBar(this))
{
    // Strong focus lets the keyboard reach the header so keyPressEvent can toggle it; WA_Hover
    // supports the hover shading.
    setObjectName(QStringLiteral("keySwitcherHeader"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAccessibleDescription(QStringLiteral("Shows this key and the others you can switch to"));
    // The account and key names and the chips come from outside: shown as they are, never as markup.
    for (QLabel* label : {m_account, m_region, m_key, m_warning, m_badge})
        label->setTextFormat(Qt::PlainText);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 7, 8, 7);
    row->setSpacing(9);

    auto* tile = new QLabel(this);
    tile->setFixedSize(30, 30);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(symbolIcon(QStringLiteral("key.horizontal.fill")).pixmap(16, 16));
    tile->setStyleSheet(QStringLiteral("QLabel { background: rgba(40,110,220,41); border-radius: 7px; }"));
    row->addWidget(tile);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->setSpacing(5);
    QFont headline = m_account->font();
    headline.setBold(true);
    m_account->setFont(headline);
    first->addWidget(m_account);
    first->addWidget(m_region);
    first->addStretch(1);
    auto* second = new QHBoxLayout;
    second->setSpacing(5);
    m_key->setForegroundRole(QPalette::PlaceholderText);
    m_key->setMinimumWidth(20);
    m_key->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    second->addWidget(m_key, 1);
    m_warning->setStyleSheet(QStringLiteral("color: %1").arg(SheetKit::amber().name()));
    m_warning->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    m_warning->hide();
    second->addWidget(m_warning);
    second->addWidget(m_badge);
    lines->addLayout(first);
    lines->addLayout(second);
    row->addLayout(lines, 1);

    m_chevron->setPixmap(symbolIcon(QStringLiteral("chevron.up.chevron.down")).pixmap(12, 12));
    row->addWidget(m_chevron);
    m_progress->setRange(0, 0);
    m_progress->setFixedSize(28, 6);
    m_progress->setTextVisible(false);
    m_progress->hide();
    row->addWidget(m_progress);
    // Applies default content so the labels show the "Account" fallback and the optional parts
    // start hidden.
    setContent({});
}

// With no account and key label "main" this gives "Account, key main"; ", not connected" is added
// when disconnected.
QString KeySwitcherHeader::accessibleLabel(const KeySwitcherHeaderContent& content)
{
    QString text = content.account.value_or(QStringLiteral("Account")) + QStringLiteral(", key ") + content.keyLabel;
    if (content.notConnected)
        text += QStringLiteral(", not connected");
    return text;
}

void KeySwitcherHeader::setContent(const KeySwitcherHeaderContent& content)
{
    m_content = content;
    m_account->setText(content.account.value_or(QStringLiteral("Account")));
    m_region->setVisible(content.regionTag.has_value());
    m_region->setText(content.regionTag.value_or(QString()));
    updateKeyLabel();
    m_warning->setVisible(content.notConnected);
    // The badge gives way to the warning while disconnected, matching what trailingText reports.
    const bool showBadge = !content.notConnected && content.badge.has_value();
    m_badge->setVisible(showBadge);
    m_badge->setText(content.badge.value_or(QString()));
    m_badge->setToolTip(plainToolTip(content.badgeHelp.value_or(QString())));
    m_chevron->setVisible(!content.isConnecting);
    m_progress->setVisible(content.isConnecting);
    setAccessibleName(accessibleLabel(content));
    update();
}

// The width is at least 20 so the text still elides sensibly before layout has sized the label;
// the tooltip always carries the full key label.
void KeySwitcherHeader::updateKeyLabel()
{
    // A long key name is cut in the middle; the trailing note keeps its full width.
    const int width = std::max(20, m_key->width());
    m_key->setText(m_key->fontMetrics().elidedText(m_content.keyLabel, Qt::ElideMiddle, width));
    m_key->setToolTip(plainToolTip(m_content.keyLabel));
}

// Returns the displayed text, including the "Account" fallback, whereas keyText returns the full
// key label rather than the elided one.
QString KeySwitcherHeader::accountText() const
{
    return m_account->text();
}

QString KeySwitcherHeader::keyText() const
{
    return m_content.keyLabel;
}

QString KeySwitcherHeader::trailingText() const
{
    if (m_content.notConnected)
        return m_warning->text();
    return m_content.badge.value_or(QString());
}

// Repaints only on a real change, since the background depends on the open state.
void KeySwitcherHeader::setOpen(bool open)
{
    if (m_open == open)
        return;
    m_open = open;
    update();
}

void KeySwitcherHeader::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the frame emits nothing, so pressing and dragging away cancels the toggle.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Q_EMIT toggleRequested(!m_open);
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void KeySwitcherHeader::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Q_EMIT toggleRequested(!m_open);
        return;
    }
    QFrame::keyPressEvent(event);
}

void KeySwitcherHeader::enterEvent(QEnterEvent* event)
{
    m_hovering = true;
    update();
    QFrame::enterEvent(event);
}

void KeySwitcherHeader::leaveEvent(QEvent* event)
{
    m_hovering = false;
    update();
    QFrame::leaveEvent(event);
}

// The label is re-elided to fit the new width.
void KeySwitcherHeader::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    updateKeyLabel();
}

// The half-pixel inset keeps the one-pixel outline inside the widget and sharp. The fill alpha
// rises from 0.16 to 0.30 when hovered or open, and a highlight-coloured ring is drawn over the
// outline while focused.
void KeySwitcherHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    QColor fill = palette().color(QPalette::Mid);
    fill.setAlphaF(m_hovering || m_open ? 0.30f : 0.16f);
    painter.fillPath(path, fill);
    QColor stroke = palette().color(QPalette::Mid);
    stroke.setAlphaF(0.6f);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(path);
    if (hasFocus()) {
        QColor focus = palette().color(QPalette::Highlight);
        painter.setPen(QPen(focus, 1.5));
        painter.drawPath(path);
    }
}
