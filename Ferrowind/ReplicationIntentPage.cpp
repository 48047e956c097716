/*
 * Draws the two intent cards and keeps them in step with the wizard's intent. Each card is a
 * checkable QAbstractButton laid out as an empty mark label, a title and an explanation, and
 * painted by hand in paintEvent. The page checks exactly the card whose intent matches the wizard
 * state, both after every click and on intentChanged. So the wizard state, not the button's own
 * toggle, decides which card looks selected.
 */
#include "ReplicationIntentPage.h"

#include "ReplicationWizard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {
constexpr int cardPadding = 14;
constexpr int markWidth = 22;
constexpr int columnGap = 12;

// QLabel draws its text in the WindowText role, so this recolours only this label.
void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}
} // namespace

ReplicationIntentCard::ReplicationIntentCard(ReplicationIntent intent, QWidget* parent)
    : QAbstractButton(parent)
    , m_intent(intent)
{
    setCheckable(true);
    // Not auto-exclusive: the page's refresh alone decides which card is checked.
    setAutoExclusive(false);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Screen readers get both the title and the explanation, since the labels do not take focus.
    setAccessibleName(title(intent) + QStringLiteral(". ") + explanation(intent));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    row->setSpacing(columnGap);
    // The radio mark is drawn in its place by paintEvent.
    m_mark = new QLabel(this);
    // The fixed size only reserves the mark's place; paintEvent reads this label's geometry.
    m_mark->setFixedSize(markWidth, markWidth);
    row->addWidget(m_mark, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    m_title = new QLabel(title(intent), this);
    QFont headline = m_title->font();
    headline.setWeight(QFont::DemiBold);
    m_title->setFont(headline);
    column->addWidget(m_title);
    m_explanation = new QLabel(explanation(intent), this);
    m_explanation->setWordWrap(true);
    QFont sub = m_explanation->font();
    // The explanation is drawn at 95% of the normal font size.
    sub.setPointSizeF(sub.pointSizeF() * 0.95);
    m_explanation->setFont(sub);
    setTextColor(m_explanation, palette().color(QPalette::PlaceholderText));
    column->addWidget(m_explanation);
    row->addLayout(column, 1);
    // The labels only show; the card takes every click.
    for (QLabel* label : {m_mark, m_title, m_explanation})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Repaints once so the first paint matches the initial unchecked state.
    checkStateSet();
}

QString ReplicationIntentCard::title(ReplicationIntent intent)
{
    return intent == ReplicationIntent::migrate ? QStringLiteral("Migrate") : QStringLiteral("Replicate");
}

QString ReplicationIntentCard::explanation(ReplicationIntent intent)
{
    return intent == ReplicationIntent::migrate
        ? QStringLiteral("Copy everything that is here to another bucket. Ferrowind tells you when it has all arrived, "
                         "and you finish the job to stop it copying anything more.")
        : QStringLiteral("Keep copying what arrives here to another bucket.");
}

// The height comes from the layout for the 560-pixel width, so the wrapped explanation fits.
QSize ReplicationIntentCard::sizeHint() const
{
    const int width = 560;
    return {width, heightForWidth(width)};
}

QSize ReplicationIntentCard::minimumSizeHint() const
{
    return {200, heightForWidth(200)};
}

// Relies on the layout set up in the constructor, which wraps the explanation at the given width.
int ReplicationIntentCard::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}

// QAbstractButton calls this when the checked state changes, so the card repaints with its
// selected look.
void ReplicationIntentCard::checkStateSet()
{
    update();
}

void ReplicationIntentCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    const bool selected = isChecked();
    const qreal stroke = selected ? 2.0 : 1.0;
    // Inset by half the pen width so the whole stroke stays inside the widget; for example, a
    // 2-pixel selected stroke moves every edge in by 1 pixel.
    const QRectF inside = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    QPainterPath card;
    card.addRoundedRect(inside, 10, 10);
    QColor fill = accent;
    // The selected card is filled with the accent colour at 12% opacity; an unselected one uses
    // the Base colour.
    fill.setAlphaF(0.12);
    painter.fillPath(card, selected ? fill : palette().color(QPalette::Base));
    QColor separator = palette().color(QPalette::Mid);
    painter.setPen(QPen(selected ? accent : separator, stroke));
    painter.drawPath(card);
    // The radio mark: a ring, filled with a dot in the accent colour while selected.
    const QRectF mark = QRectF(m_mark->geometry()).adjusted(3, 3, -3, -3);
    if (selected) {
        painter.setPen(QPen(accent, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(mark);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(mark.adjusted(4, 4, -4, -4));
    } else {
        painter.setPen(QPen(palette().color(QPalette::PlaceholderText), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(mark);
    }
    // The focus ring is a dotted rounded rectangle 3 pixels inside the card outline.
    if (hasFocus()) {
        QPen focus(accent, 1, Qt::DotLine);
        painter.setPen(focus);
        painter.drawRoundedRect(inside.adjusted(3, 3, -3, -3), 8, 8);
    }
}

ReplicationIntentPage::ReplicationIntentPage(ReplicationWizardState& wizard, QWidget* parent)
    : QWidget(parent)
    , m_wizard(wizard)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(14);
    auto* prompt = new QLabel(QStringLiteral("What would you like to do with this bucket?"), this);
    QFont sub = prompt->font();
    sub.setPointSizeF(sub.pointSizeF() * 0.95);
    prompt->setFont(sub);
    setTextColor(prompt, palette().color(QPalette::PlaceholderText));
    column->addWidget(prompt);
    m_migrate = new ReplicationIntentCard(ReplicationIntent::migrate, this);
    m_replicate = new ReplicationIntentCard(ReplicationIntent::replicate, this);
    for (ReplicationIntentCard* card : {m_migrate, m_replicate}) {
        column->addWidget(card);
        connect(card, &QAbstractButton::clicked, this, [this, card] {
            // Clicking the card that is already selected unchecks it. The intent does not change,
            // so refresh must check it again.
            if (m_wizard.intent() != card->intent())
                m_wizard.setIntent(card->intent());
            refresh(); // a click toggles the card itself; the intent decides
        });
    }
    column->addStretch(1);
    connect(&m_wizard, &ReplicationWizardState::intentChanged, this, &ReplicationIntentPage::refresh);
    refresh();
}

ReplicationIntentCard* ReplicationIntentPage::card(ReplicationIntent intent) const
{
    return intent == ReplicationIntent::migrate ? m_migrate : m_replicate;
}

void ReplicationIntentPage::refresh()
{
    // Exactly one card is checked, the one matching the wizard's current intent.
    for (ReplicationIntentCard* card : {m_migrate, m_replicate})
        card->setChecked(card->intent() == m_wizard.intent());
}
