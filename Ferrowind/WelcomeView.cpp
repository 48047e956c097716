/*
 * Builds the first-run welcome screen: an intro with the application icon and four feature tiles,
 * then four numbered step cards joined by arrows that lead to the account's key page, describe the
 * two kinds of key, and end in a Connect button. The constructor puts everything in a scroll area
 * with one centred card, using helpers in the anonymous namespace for styled labels, painted
 * decorations, tiles, arrows and link-like buttons. Clicks leave the view only through three
 * callbacks (connect, open link, unlock), each checked before use. The two info popovers are made
 * when first shown, deleted when closed and tracked with QPointer, and setNote shows a note with
 * an optional Unlock button under the steps.
 */
#include "Ferrowind/WelcomeView.h"

#include "Ferrowind/AddKeyView.h"
#include "Ferrowind/ApplicationIcon.h"
#include "Ferrowind/HelpPages.h"
#include "Ferrowind/SheetKit.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

using namespace SheetKit;

namespace {

// Font sizes relative to the body text, as the platform's text styles scale them.
constexpr qreal kLargeTitle = 2.0;
constexpr qreal kTitle3 = 1.4;
constexpr qreal kHeadline = 1.0;
constexpr qreal kCallout = 0.94;
constexpr qreal kCaption = 0.85;

// The colour comes from the shared label makers; the font is then scaled by the factor, and bold
// is applied only when asked.
QLabel* styledLabel(const QString& text, qreal scale, bool bold, bool secondary, QWidget* parent)
{
    QLabel* label = secondary ? secondaryLabel(text, parent) : textLabel(text, parent);
    scaleFont(label, scale, bold ? std::optional<QFont::Weight>(QFont::Bold) : std::nullopt);
    return label;
}

// Text in the secondary colour with a few words bold in the primary colour; `pieces` alternate plain and bold.
QLabel* emphasisedLabel(const QStringList& pieces, QWidget* parent)
{
    // The primary colour is read once, when the label is made, so a later palette change does not
    // recolour its bold words.
    const QPalette palette = parent->palette();
    const QString primary = palette.color(QPalette::WindowText).name();
    QString html;
    // Even pieces are plain and odd ones bold: {"The ", "keyID", " stays…"} gives plain "The ",
    // bold "keyID", then plain again. Each piece is HTML-escaped first, so "<" or "&" show as
    // typed.
    for (int i = 0; i < pieces.size(); ++i) {
        const QString text = pieces[i].toHtmlEscaped();
        html += i % 2 == 1 ? QStringLiteral("<b style=\"color:%1\">%2</b>").arg(primary, text) : text;
    }
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setText(html);
    label->setWordWrap(true);
    // The plain pieces take the placeholder colour, while the bold ones carry their own colour in
    // the HTML.
    label->setForegroundRole(QPalette::PlaceholderText);
    // Text can be selected and copied, but nothing in it can be clicked.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scaleFont(label, kCallout);
    return label;
}

// A picture that is only decoration: drawn, with nothing for accessibility to read.
class Decoration : public QWidget {
public:
    Decoration(QPixmap pixmap, QSize size, QColor fill, int radius, QWidget* parent)
        : QWidget(parent), m_pixmap(std::move(pixmap)), m_fill(fill), m_radius(radius)
    {
        setFixedSize(size);
        // Never takes keyboard focus, so tabbing passes straight over it.
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The rounded background is drawn only for a colour that is at least partly opaque; the
        // arrows and the application icon pass a transparent one.
        if (m_fill.alpha() > 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(m_fill);
            p.drawRoundedRect(rect(), m_radius, m_radius);
        }
        // Centred by its device-independent size, so a high-density pixmap sits right: one 28
        // pixels wide at ratio 2 is 14 wide, giving an offset of (30 − 14) / 2 = 8 in a 30-wide
        // tile.
        const QSize logical = m_pixmap.deviceIndependentSize().toSize();
        p.drawPixmap(QPoint((width() - logical.width()) / 2, (height() - logical.height()) / 2), m_pixmap);
    }

private:
    QPixmap m_pixmap;
    QColor m_fill;
    int m_radius;
};

QWidget* featureTile(const QString& symbol, const QString& title, const QString& text, QWidget* parent)
{
    auto* tile = new QWidget(parent);
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    QColor tint = kBrandAccent;
    // The badge behind the symbol is the accent colour at 12% opacity, so the symbol in full
    // accent stays readable.
    tint.setAlphaF(0.12f);
    row->addWidget(new Decoration(tintedSymbol(symbol, 14, kBrandAccent), QSize(30, 30), tint, 8, tile), 0,
                   Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(styledLabel(title, kHeadline, true, false, tile));
    column->addWidget(styledLabel(text, kCallout, false, true, tile));
    // The text column takes every bit of spare width, and the badge keeps its fixed 30 by 30.
    row->addLayout(column, 1);
    return tile;
}

QWidget* stepArrow(QWidget* parent)
{
    auto* holder = new QWidget(parent);
    // A fixed width keeps the three arrows equal, so the four step cards share the remaining width
    // evenly.
    holder->setFixedWidth(26);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new Decoration(tintedSymbol(QStringLiteral("arrow.right"), 20, kBrandAccent), QSize(26, 26),
                                     Qt::transparent, 0, holder),
                      0, Qt::AlignCenter);
    return holder;
}

QPushButton* linkButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The colour is the parent's link colour at creation time, which makes the button read as a
    // link.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; text-align: left; } "
                                         "QPushButton:hover { text-decoration: underline; }")
                              .arg(parent->palette().color(QPalette::Link).name()));
    return button;
}

} // namespace

WelcomeView::WelcomeView(std::function<void()> onConnect, QWidget* parent)
    : QWidget(parent)
    , m_onConnect(std::move(onConnect))
    , m_openLink([](const QUrl& url) { QDesktopServices::openUrl(url); })
{
    setObjectName(QStringLiteral("welcomeView"));
    setAutoFillBackground(true);
    QPalette backdrop = palette();
    // The backdrop is slightly darker than the window colour, so the card drawn in the base colour
    // stands out from it.
    backdrop.setColor(QPalette::Window, palette().color(QPalette::Window).darker(106));
    setPalette(backdrop);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("welcomeScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget is at least as tall as the viewport, which lets the stretches above and
    // below centre the card vertically.
    m_scroll->setWidgetResizable(true);
    // Never scrolls sideways: the card shrinks with the window instead, up to its content's
    // minimum width.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(m_scroll);

    // The card, at most 1,120 wide, centred both ways in an area at least as tall as what is visible.
    auto* area = new QWidget;
    area->setAutoFillBackground(false);
    auto* areaColumn = new QVBoxLayout(area);
    areaColumn->setContentsMargins(28, 28, 28, 28);
    areaColumn->addStretch(1);
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    m_card = new QFrame(area);
    m_card->setObjectName(QStringLiteral("welcomeCard"));
    m_card->setMaximumWidth(1120);
    m_card->setStyleSheet(QStringLiteral("#welcomeCard { background: %1; border: 1px solid %2; border-radius: 16px; }")
                              .arg(palette().color(QPalette::Base).name(), palette().color(QPalette::Mid).name()));
    auto* shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setColor(QColor(0, 0, 0, 26));
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 6);
    m_card->setGraphicsEffect(shadow);
    // A stretch of 100 against 1 on each side gives the card nearly all spare width up to its
    // maximum; past 1,120 the two side stretches share the rest equally and keep it centred.
    centred->addWidget(m_card, 100);
    centred->addStretch(1);
    areaColumn->addLayout(centred);
    areaColumn->addStretch(1);
    m_scroll->setWidget(area);
    // The viewport draws no background of its own, so the darker backdrop shows around the card.
    m_scroll->viewport()->setAutoFillBackground(false);
    area->setPalette(backdrop);

    auto* cardColumn = new QVBoxLayout(m_card);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(0);

    auto* content = new QWidget(m_card);
    auto* mainColumn = new QVBoxLayout(content);
    mainColumn->setContentsMargins(40, 36, 40, 28);
    mainColumn->setSpacing(0);
    // buildIntro returns a parentless widget, which takes `content` as its parent when added to
    // the layout here.
    mainColumn->addWidget(buildIntro());
    mainColumn->addSpacing(36);
    mainColumn->addWidget(styledLabel(QStringLiteral("Connect your Backblaze account in four steps"), kTitle3, true,
                                      false, content));
    mainColumn->addSpacing(14);

    // Step 1
    m_appKeys = new QPushButton(QStringLiteral("Open Application Keys"), content);
    m_appKeys->setObjectName(QStringLiteral("welcomeAppKeys"));
    m_appKeys->setIcon(tintedIcon(QStringLiteral("arrow.up.right"), palette().color(QPalette::ButtonText)));
    m_appKeys->setIconSize(QSize(11, 11));
    // Right-to-left puts the icon after the text; the text itself is still drawn in its normal
    // order.
    m_appKeys->setLayoutDirection(Qt::RightToLeft); // the symbol after the text
    // Not an automatic default button, so Return does not press it; the shortcuts below send
    // Return to Connect instead.
    m_appKeys->setAutoDefault(false);
    connect(m_appKeys, &QPushButton::clicked, this, [this] { openLink(AddKeyView::applicationKeysPage()); });
    auto* appKeysRow = new QWidget(content);
    auto* appKeysLayout = new QHBoxLayout(appKeysRow);
    appKeysLayout->setContentsMargins(0, 0, 0, 0);
    appKeysLayout->addWidget(m_appKeys);
    appKeysLayout->addStretch(1);

    // Step 2
    auto* options = new QWidget(content);
    auto* optionsColumn = new QVBoxLayout(options);
    optionsColumn->setContentsMargins(0, 0, 0, 0);
    optionsColumn->setSpacing(6);
    // keyOption stores the new info button through the out-pointer, so both members are set before
    // the two connects below use them.
    optionsColumn->addWidget(keyOption(QStringLiteral("Your Master Application Key"),
                                       QStringLiteral("Everything, including managing keys."), &m_masterInfo));
    optionsColumn->addWidget(keyOption(QStringLiteral("A new Application Key"), QStringLiteral("Only what you give it."),
                                       &m_applicationInfo));
    connect(m_masterInfo, &QToolButton::clicked, this, [this] { setShowingMasterInfo(true); });
    connect(m_applicationInfo, &QToolButton::clicked, this, [this] { setShowingApplicationInfo(true); });

    // Step 3: its note follows the body directly.
    auto* names = new QWidget(content);
    auto* namesColumn = new QVBoxLayout(names);
    namesColumn->setContentsMargins(0, 0, 0, 0);
    namesColumn->setSpacing(10);
    namesColumn->addWidget(emphasisedLabel({QStringLiteral("The "), QStringLiteral("keyID"),
                                            QStringLiteral(" stays on that page. The "), QStringLiteral("applicationKey"),
                                            QStringLiteral(" is shown only once, so copy it straight away.")},
                                           names));
    namesColumn->addWidget(emphasisedLabel({QStringLiteral("Ferrowind also asks for a "), QStringLiteral("name"),
                                            QStringLiteral(", which can be anything you like.")},
                                           names));

    // Step 4
    m_connect = new QPushButton(QStringLiteral("Connect to Backblaze B2"), content);
    m_connect->setObjectName(QStringLiteral("welcomeConnect"));
    m_connect->setAutoDefault(false);
    // Eight pixels taller than its natural height, so the main action stands out from the other
    // buttons.
    m_connect->setMinimumHeight(m_connect->sizeHint().height() + 8);
    m_connect->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_connect->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                                            "border-radius: 6px; padding: 6px 12px; font-weight: bold; } "
                                            "QPushButton:pressed { background: %2; }")
                                 .arg(kBrandAccent.name(), kBrandAccent.darker(120).name()));
    connect(m_connect, &QPushButton::clicked, this, &WelcomeView::runConnect);

    auto* steps = new QHBoxLayout;
    steps->setSpacing(8);
    // pushedDown true puts the stretch above the accessory, so the button of step 1 and the
    // options of step 2 sit at the card's bottom.
    steps->addWidget(stepCard(1, QStringLiteral("Open your B2 console"),
                              styledLabel(QStringLiteral("Sign in to Backblaze and go to Application Keys."), kCallout,
                                          false, true, content),
                              true, appKeysRow, false),
                     1);
    steps->addWidget(stepArrow(content));
    steps->addWidget(stepCard(2, QStringLiteral("Choose a key"),
                              styledLabel(QStringLiteral("Either works. Ferrowind does what the key allows."), kCallout,
                                          false, true, content),
                              true, options, false),
                     1);
    steps->addWidget(stepArrow(content));
    // No body, and pushedDown false: the accessory follows the title, with the stretch below it.
    steps->addWidget(stepCard(3, QStringLiteral("Copy both values"), nullptr, false, names, false), 1);
    steps->addWidget(stepArrow(content));
    // Only this last card is emphasised, with a 2-pixel accent border around the Connect button.
    steps->addWidget(stepCard(4, QStringLiteral("Paste them into Ferrowind"),
                              styledLabel(QStringLiteral("The key is checked with Backblaze and kept in this "
                                                         "computer's secret store. It goes nowhere else."),
                                          kCallout, false, true, content),
                              true, m_connect, true),
                     1);
    mainColumn->addLayout(steps);

    // Hidden until setNote gives it text; an empty note hides it again.
    m_note = secondaryLabel(QString(), content);
    m_note->setObjectName(QStringLiteral("welcomeNote"));
    m_note->hide();
    mainColumn->addSpacing(14);
    mainColumn->addWidget(m_note);
    m_unlock = new QPushButton(QStringLiteral("Unlock…"), content);
    m_unlock->setObjectName(QStringLiteral("welcomeUnlock"));
    m_unlock->hide();
    connect(m_unlock, &QPushButton::clicked, this, [this] {
        if (!m_onUnlock)
            return;
        // One request at a time: a second click would only ask the store again while its prompt is open.
        m_unlock->setEnabled(false);
        // The done callback may run after the view is gone, and the QPointer then turns the
        // re-enable into nothing.
        QPointer<QPushButton> button(m_unlock);
        m_onUnlock([button] {
            if (button)
                button->setEnabled(true);
        });
    });
    auto* unlockRow = new QHBoxLayout;
    unlockRow->addWidget(m_unlock);
    unlockRow->addStretch(1);
    mainColumn->addLayout(unlockRow);
    cardColumn->addWidget(content);

    auto* divider = new QFrame(m_card);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(palette().color(QPalette::Mid).name()));
    cardColumn->addWidget(divider);

    auto* footer = new QWidget(m_card);
    // A fixed height keeps the footer band the same whatever its font scaling.
    footer->setFixedHeight(52);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(40, 0, 40, 0);
    footerRow->setSpacing(6);
    footerRow->addStretch(1);
    footerRow->addWidget(styledLabel(QStringLiteral("No B2 account yet?"), kCallout, false, true, footer));
    m_signUp = linkButton(QStringLiteral("Sign up at backblaze.com"), footer);
    m_signUp->setObjectName(QStringLiteral("welcomeSignUp"));
    scaleFont(m_signUp, kCallout);
    connect(m_signUp, &QPushButton::clicked, this, [this] { openLink(kSignUpPageURL); });
    footerRow->addWidget(m_signUp);
    cardColumn->addWidget(footer);

    // Return runs Connect when nothing in front takes the key (a default button works only in dialogs).
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut); // live only while the screen is shown
        connect(shortcut, &QShortcut::activated, this, &WelcomeView::runConnect);
    }
}

QWidget* WelcomeView::buildIntro()
{
    // Parentless here; the caller's layout gives it a parent.
    auto* intro = new QWidget;
    auto* row = new QHBoxLayout(intro);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(44);

    auto* header = new QWidget(intro);
    // A fixed width keeps the title and tagline from stretching across the card; the tiles take
    // the rest of the row.
    header->setFixedWidth(420);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(0);
    headerColumn->addWidget(new Decoration(applicationIconPixmap(76), QSize(76, 76), Qt::transparent, 0, header));
    headerColumn->addSpacing(14);
    QLabel* title = styledLabel(QStringLiteral("Welcome to Ferrowind"), kLargeTitle, true, false, header);
    title->setObjectName(QStringLiteral("welcomeTitle"));
    headerColumn->addWidget(title);
    headerColumn->addSpacing(6);
    headerColumn->addWidget(styledLabel(
        QStringLiteral("Run your whole Backblaze B2 account from this computer, not just browse its files."), kTitle3,
        false, true, header));
    headerColumn->addStretch(1);
    row->addWidget(header, 0, Qt::AlignTop);

    auto* gridHolder = new QWidget(intro);
    auto* grid = new QGridLayout(gridHolder);
    grid->setContentsMargins(0, 8, 0, 0);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(16);
    const struct {
        const char *symbol, *title, *text;
    } tiles[] = {
        {"key.horizontal", "Every Application Key", "Not just the first ten. Create, limit and revoke them."},
        {"magnifyingglass", "Search every bucket", "By name, size or date, across the whole account."},
        {"arrow.left.arrow.right", "Copy and move", "Between buckets inside B2, versions included."},
        {"chart.bar", "Know what you pay", "Old versions and stalled uploads no listing shows."},
    };
    // i / 2 and i % 2 lay the four tiles out two by two: i = 0 at (0,0), 1 at (0,1), 2 at (1,0), 3
    // at (1,1).
    for (int i = 0; i < 4; ++i)
        grid->addWidget(featureTile(QString::fromUtf8(tiles[i].symbol), QString::fromUtf8(tiles[i].title),
                                    QString::fromUtf8(tiles[i].text), gridHolder),
                        i / 2, i % 2, Qt::AlignTop);
    // Equal stretches give both tile columns the same width whatever their text.
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    row->addWidget(gridHolder, 1, Qt::AlignTop);
    return intro;
}

QFrame* WelcomeView::stepCard(int number, const QString& title, QWidget* body, bool pushedDown, QWidget* accessory,
                              bool emphasised)
{
    auto* card = new QFrame;
    // Numbered names let the ID selector below style this card alone, without its border reaching
    // the frames and labels inside it.
    card->setObjectName(QStringLiteral("stepCard%1").arg(number));
    // Each arg fills the lowest remaining placeholder, so number, background, border width and
    // border colour land in %1 to %4 in that order.
    card->setStyleSheet(QStringLiteral("#stepCard%1 { background: %2; border: %3px solid %4; border-radius: 12px; }")
                            .arg(number)
                            .arg(palette().color(QPalette::Window).lighter(103).name())
                            .arg(emphasised ? 2 : 1)
                            .arg(emphasised ? kBrandAccent.name() : palette().color(QPalette::Mid).name()));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    auto* badge = new QLabel(QString::number(number), card);
    badge->setObjectName(QStringLiteral("stepBadge"));
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(28, 28);
    // A radius of half the 28-pixel size draws the badge as a circle.
    badge->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 14px; font-weight: bold;")
                             .arg(kBrandAccent.name()));
    // The badge shows only a digit, so screen readers are given "Step n" instead.
    badge->setAccessibleName(QStringLiteral("Step ") + QString::number(number));
    column->addWidget(badge, 0, Qt::AlignLeft);
    column->addWidget(styledLabel(title, kHeadline, true, false, card));
    if (body)
        column->addWidget(body);
    if (pushedDown)
        column->addStretch(1);
    // The accessory was made with `content` as its parent and is moved into this card before it is
    // laid out.
    accessory->setParent(card);
    column->addWidget(accessory);
    if (!pushedDown)
        column->addStretch(1);
    // Cards and accessories are appended in creation order, so the same index matches each card to
    // its accessory.
    m_steps.append(card);
    m_accessories.append(accessory);
    return card;
}

QWidget* WelcomeView::keyOption(const QString& title, const QString& subtitle, QToolButton** infoButton)
{
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("keyOption"));
    box->setStyleSheet(QStringLiteral("#keyOption { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(palette().color(QPalette::Base).name(), palette().color(QPalette::Mid).name()));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(2);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    QLabel* heading = styledLabel(title, kCallout, true, false, box);
    row->addWidget(heading, 1);
    *infoButton = symbolButton(QStringLiteral("info.circle"), QStringLiteral("More about ") + title, {}, box);
    row->addWidget(*infoButton, 0, Qt::AlignTop);
    column->addLayout(row);
    column->addWidget(styledLabel(subtitle, kCaption, false, true, box));
    return box;
}

bool WelcomeView::showingMasterInfo() const
{
    // Closing deletes the popover and clears the QPointer, so this is false both before the first
    // show and after each close.
    return m_masterPopover && m_masterPopover->isVisible();
}

bool WelcomeView::showingApplicationInfo() const
{
    return m_applicationPopover && m_applicationPopover->isVisible();
}

QFrame* WelcomeView::masterPopover() const
{
    return m_masterPopover;
}

QFrame* WelcomeView::applicationPopover() const
{
    return m_applicationPopover;
}

void WelcomeView::setShowingMasterInfo(bool showing)
{
    // Hiding closes the popover, which deletes it; the next show builds a fresh one.
    if (!showing) {
        if (m_masterPopover)
            m_masterPopover->close();
        return;
    }
    showPopover(m_masterPopover, m_masterInfo,
                QStringLiteral("Use the one you saved. Generate New Master Application Key replaces the old one, and "
                               "anything else using it stops working."));
}

void WelcomeView::setShowingApplicationInfo(bool showing)
{
    if (!showing) {
        if (m_applicationPopover)
            m_applicationPopover->close();
        return;
    }
    showPopover(m_applicationPopover, m_applicationInfo,
                QStringLiteral("Made just for Ferrowind, and you can delete it on its own at any time. Limit it to one "
                               "bucket, or to reading only. Keys made this way cannot manage your other keys. That "
                               "needs the Master Application Key."));
}

void WelcomeView::showPopover(QPointer<QFrame>& popover, QToolButton* button, const QString& text)
{
    // Showing a popover that is already open does nothing, so a repeated click does not move it.
    if (popover && popover->isVisible())
        return;
    if (!popover) {
        // A Qt::Popup closes when the user clicks outside it; with delete-on-close that also frees
        // it and clears the QPointer passed in.
        auto* frame = new QFrame(this, Qt::Popup);
        frame->setAttribute(Qt::WA_DeleteOnClose);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setObjectName(QStringLiteral("welcomeInfoPopover"));
        auto* column = new QVBoxLayout(frame);
        column->setContentsMargins(14, 14, 14, 14);
        column->setSpacing(8);
        QLabel* info = styledLabel(text, kCallout, false, false, frame);
        // A fixed width makes the label wrap, and so decides the popover's height.
        info->setFixedWidth(280);
        column->addWidget(info);
        QPushButton* which = linkButton(QStringLiteral("Which key should I use?"), frame);
        scaleFont(which, kCallout);
        // The help link goes through openLink, like every other link on the screen.
        connect(which, &QPushButton::clicked, this, [this] { openLink(kWhichKeyHelpURL); });
        column->addWidget(which, 0, Qt::AlignLeft);
        popover = frame;
    }
    // Sized first, because the vertical centring below needs the popover's final height.
    popover->adjustSize();
    // Beside the button, on its trailing side.
    const QPoint anchor = button->mapToGlobal(QPoint(button->width() + 4, (button->height() - popover->height()) / 2));
    popover->move(anchor);
    popover->show();
}

void WelcomeView::hideEvent(QHideEvent* event)
{
    // Open popovers are closed whenever the screen is hidden, so none stays over another view.
    QWidget::hideEvent(event);
    setShowingMasterInfo(false);
    setShowingApplicationInfo(false);
}

void WelcomeView::openLink(const QUrl& url)
{
    if (m_openLink)
        m_openLink(url);
}

void WelcomeView::runConnect()
{
    if (m_onConnect)
        m_onConnect();
}

void WelcomeView::setNote(const QString& note, std::function<void(std::function<void()> done)> unlock)
{
    m_note->setText(note);
    // An empty note hides both the note and the Unlock button, whatever the callback.
    m_note->setVisible(!note.isEmpty());
    m_onUnlock = std::move(unlock);
    // Unlock appears only when there is a note and a callback to run; passing an empty function
    // hides it.
    m_unlock->setVisible(!note.isEmpty() && m_onUnlock);
}

QString WelcomeView::note() const
{
    return m_note->text();
}
