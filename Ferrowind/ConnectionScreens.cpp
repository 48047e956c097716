/*
 * Builds the detail column's placeholder screens. ContentUnavailableView stacks a symbol, a bold
 * title, up to two wrapped paragraphs and a row of buttons, all centred between stretches, and its
 * accessors find those parts again by object name. The ConnectionScreens functions pick the texts
 * and buttons for each state: a connection failure (title and symbol by kind, an explanation
 * naming the last key, Try Again only where retrying can help), no key, not connected, connecting,
 * and no bucket chosen. Each maker returns a new widget without a parent, which the caller places
 * and owns.
 */
#include "Ferrowind/ConnectionScreens.h"

#include "Ferrowind/PaneToolbar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// One title shared by every screen's add-key button, so button(title) finds it the same way on
// each of them.
const QString kAddKey = QStringLiteral("Add Key…");
}

ContentUnavailableView::ContentUnavailableView(const QString& title, const QString& symbol, const QString& description,
                                               std::vector<Button> buttons, const QString& explanation,
                                               QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("contentUnavailable"));
    auto* outer = new QVBoxLayout(this);
    // Stretches above and below the column keep the content vertically centred whatever height the
    // column has.
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    outer->addLayout(column);
    outer->addStretch(1);

    auto* icon = new QLabel(this);
    // The symbol name also serves as the icon's accessible name, since the pixmap carries no text.
    icon->setPixmap(symbolIcon(symbol).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(symbol);
    column->addWidget(icon);

    auto* titleLabel = new QLabel(title, this);
    // The object name is how title() finds this label again later.
    titleLabel->setObjectName(QStringLiteral("title"));
    QFont font = titleLabel->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    titleLabel->setFont(font);
    titleLabel->setAlignment(Qt::AlignCenter);
    column->addWidget(titleLabel);

    auto addParagraph = [&](const QString& text, const char* name, bool secondary) {
        auto* label = new QLabel(text, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        // A fixed width lets the layout give a wrapped paragraph the height of all its lines.
        const int width = std::min(420, label->fontMetrics().horizontalAdvance(text) + 8);
        label->setFixedWidth(width);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (secondary) {
            // The secondary paragraph is dimmed and about 8% smaller, setting it apart from the
            // description above it.
            label->setForegroundRole(QPalette::PlaceholderText);
            QFont small = label->font();
            small.setPointSizeF(small.pointSizeF() * 0.92);
            label->setFont(small);
        }
        // The height is taken after the font change, so a smaller secondary font gets the height
        // of its own lines.
        label->setMinimumHeight(label->heightForWidth(width));
        column->addWidget(label, 0, Qt::AlignHCenter);
    };
    // An empty description or explanation adds no label, so the accessor for it then returns an
    // empty string.
    if (!description.isEmpty())
        addParagraph(description, "description", false);
    if (!explanation.isEmpty())
        addParagraph(explanation, "explanation", true);

    if (!buttons.empty()) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        for (auto& b : buttons) {
            auto* push = new QPushButton(b.title, this);
            push->setEnabled(b.enabled);
            // Each button's action is copied into its own lambda. A button with no action clicks
            // harmlessly.
            auto action = b.action;
            connect(push, &QPushButton::clicked, this, [action] {
                if (action)
                    action();
            });
            row->addWidget(push);
        }
        row->addStretch(1);
        column->addSpacing(6);
        column->addLayout(row);
    }
}

QString ContentUnavailableView::title() const
{
    // findChild searches recursively by object name, and there is only one label named "title" in
    // this view.
    auto* label = findChild<QLabel*>(QStringLiteral("title"));
    return label ? label->text() : QString();
}

QString ContentUnavailableView::description() const
{
    auto* label = findChild<QLabel*>(QStringLiteral("description"));
    return label ? label->text() : QString();
}

QString ContentUnavailableView::explanation() const
{
    auto* label = findChild<QLabel*>(QStringLiteral("explanation"));
    return label ? label->text() : QString();
}

QStringList ContentUnavailableView::buttonTitles() const
{
    QStringList out;
    // Every push button in the view, in the order findChildren returns them.
    for (auto* b : findChildren<QPushButton*>())
        out << b->text();
    return out;
}

QPushButton* ContentUnavailableView::button(const QString& title) const
{
    // Returns the first button whose visible text matches exactly, or null when none does.
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == title)
            return b;
    return nullptr;
}

namespace ConnectionScreens {

// Kinds the switch does not name fall through to the generic title and symbol.
Title failureTitle(ConnectionFailure::Kind kind)
{
    switch (kind) {
    case ConnectionFailure::Kind::unreachable:
        return {QStringLiteral("Cannot Reach Backblaze"), QStringLiteral("wifi.exclamationmark")};
    case ConnectionFailure::Kind::keyRejected:
        return {QStringLiteral("This Key No Longer Works"), QStringLiteral("key.slash")};
    case ConnectionFailure::Kind::keyMissing:
        return {QStringLiteral("This Key Is Not Stored"), QStringLiteral("key.slash")};
    case ConnectionFailure::Kind::other:
        break;
    }
    return {QStringLiteral("Could Not Connect"), QStringLiteral("wifi.exclamationmark")};
}

std::optional<QString> failureExplanation(ConnectionFailure::Kind kind, const std::optional<QString>& lastLabel,
                                          int storedKeyCount)
{
    // Without a last attempted key's label there is nothing to name, so the caller shows no
    // explanation at all.
    if (!lastLabel)
        return std::nullopt;
    // The label goes between curly quotes, with the sentence's full stop inside the closing quote.
    const QString quoted = QStringLiteral("\u201C") + *lastLabel + QStringLiteral("\u201D.");
    // For a rejected or missing key the text counts the stored keys, choosing singular or plural.
    // For example, 1 gives "holding 1 key." and 3 gives "holding 3 keys.". It then points to
    // choosing another key or removing this one.
    if (kind == ConnectionFailure::Kind::keyRejected || kind == ConnectionFailure::Kind::keyMissing) {
        return QStringLiteral("Ferrowind is still holding ") + QString::number(storedKeyCount) + QStringLiteral(" key")
            + (storedKeyCount == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(". Choose another ")
            + QStringLiteral("at the top of the sidebar, or ") + QStringLiteral("remove ") + quoted;
    }
    return QStringLiteral("Your keys are untouched. Ferrowind will reconnect with ") + quoted;
}

bool offersTryAgain(ConnectionFailure::Kind kind, bool hasLastAttempted)
{
    // Only an unreachable service or an unclassified failure is worth retrying, and only when
    // there is a last attempted key to retry with. A rejected or missing key would fail again.
    return hasLastAttempted && (kind == ConnectionFailure::Kind::unreachable || kind == ConnectionFailure::Kind::other);
}

QWidget* makeFailureScreen(const ConnectionFailure& failure, const std::optional<QString>& lastLabel,
                           int storedKeyCount, bool isConnecting, std::function<void()> tryAgain,
                           std::function<void()> addKey)
{
    const Title title = failureTitle(failure.kind);
    std::vector<ContentUnavailableView::Button> buttons;
    if (offersTryAgain(failure.kind, lastLabel.has_value()))
        buttons.push_back({QStringLiteral("Try Again"), !isConnecting, std::move(tryAgain)});
    // Add Key is always present and enabled, and it comes last so that it sits after Try Again
    // when both are shown.
    buttons.push_back({kAddKey, true, std::move(addKey)});
    auto* view = new ContentUnavailableView(title.text, title.symbol, failure.message, std::move(buttons),
                                            failureExplanation(failure.kind, lastLabel, storedKeyCount).value_or(QString()));
    view->setObjectName(QStringLiteral("connectionFailure"));
    return view;
}

QWidget* makeNoKeyScreen(std::function<void()> addKey)
{
    return new ContentUnavailableView(QStringLiteral("No Key"), QStringLiteral("key.horizontal"),
                                      QStringLiteral("Add a Backblaze B2 Application Key to get started."),
                                      {{kAddKey, true, std::move(addKey)}});
}

QWidget* makeNotConnectedScreen(std::function<void()> addKey)
{
    return new ContentUnavailableView(QStringLiteral("Not Connected"), QStringLiteral("key.horizontal"),
                                      QStringLiteral("Choose a key at the top of the sidebar."),
                                      {{kAddKey, true, std::move(addKey)}});
}

QWidget* makeConnectingScreen()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("connecting"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    auto* bar = new QProgressBar(page);
    // A range of 0 to 0 makes the bar an indeterminate busy indicator with no percentage.
    bar->setRange(0, 0);
    bar->setMaximumWidth(160);
    bar->setMaximumHeight(8);
    bar->setTextVisible(false);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    auto* label = new QLabel(QStringLiteral("Connecting…"), page);
    // Named "title" like the view's title label, although this page is a plain widget and not a
    // ContentUnavailableView.
    label->setObjectName(QStringLiteral("title"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    layout->addStretch(1);
    return page;
}

QWidget* makeSelectBucketScreen()
{
    return new ContentUnavailableView(QStringLiteral("Select a Bucket"), QStringLiteral("archivebox"),
                                      QStringLiteral("Choose a bucket from the sidebar to browse it."));
}

} // namespace ConnectionScreens
