/*
 * Builds a window-modal sheet that shows one B2 application key's identity, reach and permissions,
 * with a Done button to close it. The constructor lays out a header, a scrolling column of titled
 * sections and a footer, all from the given Inputs. Each row added through addRow is also recorded
 * as a label and plain-text pair, and each permission line as text, so title, rowValue, hasRow,
 * permitLines, showsChangeNote and showsInUseBadge report what the sheet shows without reading its
 * widgets. Expiry times are measured against the clock passed in, read once while building.
 */
#include "Ferrowind/KeyDetailsView.h"

#include "Ferrowind/KeyPermissions.h"
#include "Ferrowind/SheetKit.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/PaneToolbar.h"

#include <QFrame>
#include <QTimeZone>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace SheetKit;
using nuvelo::B2ApplicationKey;
using nuvelo::B2Capability;

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Used both as the Identity note for a key described by sign-in and as its Expires row, since
// neither can be read without listing keys.
const QString kNotShown = QStringLiteral("Not shown to this key. Reading it from Backblaze needs permission to list keys.");

// True when the key holds any of the three delete capabilities; this picks the amber tint and the
// "orange" tint property of the header symbol.
bool canDeleteSomething(const B2ApplicationKey& key)
{
    return key.capabilities.contains(B2Capability::deleteFiles) || key.capabilities.contains(B2Capability::deleteBuckets)
        || key.capabilities.contains(B2Capability::deleteKeys);
}

// A stored label equal to KeyStore::unnamedKeyLabel is shown as a phrase instead of the
// placeholder value itself.
QString shownLabel(const QString& label)
{
    return label == KeyStore::unnamedKeyLabel ? QStringLiteral("Not named in Ferrowind") : label;
}

// Adds a bold heading and an empty layout under it to the column, and returns that layout so later
// rows land below the heading in the order they are added.
QVBoxLayout* section(QVBoxLayout* column, const QString& title, QWidget* parent)
{
    auto* box = new QVBoxLayout;
    box->setSpacing(8);
    QLabel* heading = textLabel(title, parent, false);
    scaleFont(heading, 1.0, QFont::Bold);
    box->addWidget(heading);
    column->addLayout(box);
    return box;
}

} // namespace

// Linear search of the known buckets by ID; when the ID is not among them, including when the list
// is empty, the raw ID is shown instead of a name.
QString KeyDetailsView::bucketLine(const std::string& bucketID, const std::vector<nuvelo::B2Bucket>& buckets)
{
    for (const auto& bucket : buckets)
        if (bucket.bucketID == bucketID)
            return q(bucket.bucketName);
    return q(bucketID);
}

QString KeyDetailsView::expiryText(const B2ApplicationKey& key, const QDateTime& now)
{
    if (!key.expirationTimestamp)
        return QStringLiteral("Never");
    // The timestamp is in milliseconds, and dividing then multiplying by 1000 drops the sub-second
    // part, so 1700000000123 becomes 1700000000000 before being shown in UTC.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(*key.expirationTimestamp / 1000 * 1000, Qt::UTC);
    return RelativeDate::absolute(when) + QStringLiteral(" (") + RelativeDate::relative(when, now) + u')';
}

KeyDetailsView::KeyDetailsView(Inputs inputs, QWidget* parent, RelativeDate::Clock clock)
    : QDialog(parent)
    , m_in(std::move(inputs))
{
    setObjectName(QStringLiteral("keyDetailsSheet"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);
    setMaximumHeight(560);
    const B2ApplicationKey& key = m_in.key;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header: symbol, title and risk, the "in use" badge.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 14, 20, 14);
    header->setSpacing(10);
    auto* symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("keySymbol"));
    // The same test drives both the painted tint and the tint property, so the two always agree.
    const QColor tint = canDeleteSomething(key) ? amber() : palette().color(QPalette::PlaceholderText);
    symbol->setPixmap(tintedSymbol(QStringLiteral("key.fill"), 28, tint));
    symbol->setProperty("tint", canDeleteSomething(key) ? QStringLiteral("orange") : QStringLiteral("secondary"));
    header->addWidget(symbol);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    // For the master key, or a key known only from sign-in, the title prefers the stored label
    // over the B2 key name; without a stored label it falls back to the B2 name.
    const bool signInForm = m_in.isMaster || m_in.describedBySignIn;
    const QString titleText = signInForm && m_in.storedLabel ? *m_in.storedLabel : q(key.keyName);
    auto* title = new MiddleElidedLabel(titleText, this);
    title->setObjectName(QStringLiteral("title"));
    scaleFont(title, 1.1, QFont::DemiBold);
    m_title = title;
    titles->addWidget(title);
    QLabel* risk = secondaryLabel(KeyPermissions::riskText(key.capabilities), this);
    scaleFont(risk, 0.9);
    titles->addWidget(risk);
    header->addLayout(titles, 1);
    if (m_in.isCurrent) {
        // The badge background is the palette's highlight colour at alpha 38 out of 255. m_badge
        // stays set only in this branch, which is what showsInUseBadge reports.
        m_badge = tag(QStringLiteral("in use"), palette().color(QPalette::WindowText),
                      QColor(palette().color(QPalette::Highlight).red(), palette().color(QPalette::Highlight).green(),
                             palette().color(QPalette::Highlight).blue(), 38),
                      QString(), this);
        m_badge->setObjectName(QStringLiteral("inUseBadge"));
        header->addWidget(m_badge);
    }
    outer->addLayout(header);
    outer->addWidget(sheetDivider(this));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);

    // Identity
    QVBoxLayout* identity = section(column, QStringLiteral("Identity"), content);
    // In sign-in form, the keyName row carries an explanatory note instead of a copyable name, and
    // "Shown here as" appears whenever a stored label exists.
    if (signInForm) {
        const QString note = m_in.isMaster ? QStringLiteral("This is the account's Master Application Key. Backblaze does "
                                                            "not name it, so the name here is your own.")
                                           : kNotShown;
        addRow(identity, QStringLiteral("keyName"), secondaryLabel(note, content), note);
        if (m_in.storedLabel) {
            const QString shown = shownLabel(*m_in.storedLabel);
            addRow(identity, QStringLiteral("Shown here as"), textLabel(shown, content), shown);
        }
    } else {
        addRow(identity, QStringLiteral("keyName"), copyable(QStringLiteral("keyName"), q(key.keyName), false),
               q(key.keyName));
        // Otherwise the "Shown here as" row appears only when the stored label differs from the B2
        // name, and its button appears only when a useBackblazeName action was supplied.
        if (m_in.storedLabel && *m_in.storedLabel != q(key.keyName)) {
            auto* value = new QWidget(content);
            auto* lines = new QVBoxLayout(value);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(4);
            const QString shown = shownLabel(*m_in.storedLabel);
            lines->addWidget(textLabel(shown, value));
            QLabel* why = secondaryLabel(
                QStringLiteral("Ferrowind keeps its own name for a key, because Backblaze cannot rename one."), value);
            scaleFont(why, 0.9);
            lines->addWidget(why);
            if (m_in.useBackblazeName) {
                auto* use = new QPushButton(QStringLiteral("Use the name from Backblaze"), value);
                use->setObjectName(QStringLiteral("useBackblazeName"));
                use->setFlat(true);
                use->setCursor(Qt::PointingHandCursor);
                use->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; text-align: left; "
                                                  "padding: 0; }"));
                // The callback is captured by value, so the click calls this copy of it.
                auto action = m_in.useBackblazeName;
                connect(use, &QPushButton::clicked, this, [action] { action(); });
                lines->addWidget(use, 0, Qt::AlignLeft);
            }
            addRow(identity, QStringLiteral("Shown here as"), value, shown);
        }
    }
    addRow(identity, QStringLiteral("keyID"), copyable(QStringLiteral("keyID"), q(key.applicationKeyID), true),
           q(key.applicationKeyID));
    addRow(identity, QStringLiteral("accountID"), copyable(QStringLiteral("accountID"), q(key.accountID), true),
           q(key.accountID));
    const QString secret = m_in.isStored
        ? QStringLiteral("Held in the secret store, so this key can be used to sign in")
        : QStringLiteral("Not held by Ferrowind. Add it with its applicationKey to use it");
    // A stored secret is shown in normal text and a missing one in secondary text; the readable
    // value is the same sentence in both cases.
    addRow(identity, QStringLiteral("Secret"), m_in.isStored ? textLabel(secret, content) : secondaryLabel(secret, content),
           secret);

    // Reach
    QVBoxLayout* reach = section(column, QStringLiteral("Reach"), content);
    // An unrestricted key is flagged in amber because its reach grows with every bucket created
    // later.
    if (!key.isBucketRestricted()) {
        const QString every = QStringLiteral("Every bucket in the account, including any created later");
        QLabel* label = textLabel(every, content);
        setTextColor(label, amber());
        addRow(reach, QStringLiteral("Buckets"), label, every);
    } else {
        auto* value = new QWidget(content);
        auto* lines = new QVBoxLayout(value);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        QStringList names;
        // names gathers the readable value: one line per bucket, plus the several-bucket warning
        // when shown, joined with newlines for rowValue.
        for (const auto& id : key.bucketIDs) {
            names << bucketLine(id, m_in.buckets);
            lines->addWidget(textLabel(names.last(), value));
        }
        if (key.hasSeveralBuckets()) {
            const QString warning = QStringLiteral(
                "Only software on B2's version 4 API can use this key, and most existing B2 tools are older than that. "
                "They refuse it outright. A key over one bucket has no such limit.");
            lines->addSpacing(4);
            lines->addWidget(symbolText(QStringLiteral("exclamationmark.triangle"), warning, amber(), value));
            names << warning;
        }
        addRow(reach, QStringLiteral("Buckets"), value, names.join(u'\n'));
    }
    // An empty prefix is treated the same as no prefix and reads "Any name".
    if (key.namePrefix && !key.namePrefix->empty()) {
        const QString text = QStringLiteral("Only names starting with ") + kOpenQuote + q(*key.namePrefix) + kCloseQuote;
        addRow(reach, QStringLiteral("File names"), textLabel(text, content), text);
    } else {
        addRow(reach, QStringLiteral("File names"), secondaryLabel(QStringLiteral("Any name"), content),
               QStringLiteral("Any name"));
    }
    // A key described by sign-in shows kNotShown even when it carries an expiration timestamp;
    // only otherwise is the timestamp used.
    if (m_in.describedBySignIn) {
        addRow(reach, QStringLiteral("Expires"), secondaryLabel(kNotShown, content), kNotShown);
    } else if (!key.expirationTimestamp) {
        addRow(reach, QStringLiteral("Expires"), secondaryLabel(QStringLiteral("Never"), content), QStringLiteral("Never"));
    } else {
        // The clock is read once here, so the relative part of the text is fixed when the sheet is
        // built.
        const QString text = expiryText(key, clock());
        addRow(reach, QStringLiteral("Expires"), textLabel(text, content), text);
    }

    // Permits
    QVBoxLayout* permits = section(column, QStringLiteral("Permits"), content);
    if (key.capabilities.empty()) {
        permits->addWidget(secondaryLabel(QStringLiteral("Nothing. This key cannot do anything."), content));
        m_permits << QStringLiteral("Nothing. This key cannot do anything.");
    } else {
        auto* blocks = new QVBoxLayout;
        blocks->setSpacing(10);
        // Adds one headed block, and records each line in m_permits as the group name, a colon and
        // the line, which permitLines returns in display order.
        auto addBlock = [&](const QString& name, const QStringList& lines, bool monospaced) {
            auto* block = new QVBoxLayout;
            block->setSpacing(3);
            QLabel* heading = secondaryLabel(name, content, false);
            scaleFont(heading, 0.9);
            block->addWidget(heading);
            for (const QString& line : lines) {
                QLabel* text = nullptr;
                block->addWidget(symbolText(QStringLiteral("checkmark"), line, std::nullopt, content, &text));
                if (monospaced)
                    setMonospaced(text);
                m_permits << name + QStringLiteral(": ") + line;
            }
            blocks->addLayout(block);
        };
        // Blocks follow the order of KeyPermissions::groups(), and a group with none of its
        // capabilities held gets no block.
        for (const auto& group : KeyPermissions::groups()) {
            QStringList held;
            for (const auto& item : group.items)
                if (key.capabilities.contains(item.capability))
                    held << item.title;
            if (!held.isEmpty())
                addBlock(group.name, held, false);
        }
        // Capabilities missing from the catalogue are listed under "Other" by raw value,
        // monospaced and sorted, so unknown ones still appear.
        const auto& catalogue = KeyPermissions::allCapabilities();
        QStringList others;
        for (const auto& capability : key.capabilities)
            if (std::find(catalogue.begin(), catalogue.end(), capability) == catalogue.end())
                others << q(capability.rawValue());
        std::sort(others.begin(), others.end()); // by raw name, character by character
        if (!others.isEmpty())
            addBlock(QStringLiteral("Other"), others, true);
        permits->addLayout(blocks);
    }

    // The change note is created only for keys other than the master key; showsChangeNote tests
    // whether it exists.
    if (!m_in.isMaster) {
        m_changeNote = secondaryLabel(QStringLiteral("B2 has no way to change a key. To grant more or less than this, "
                                                     "create a new key and delete this one."),
                                      content);
        m_changeNote->setObjectName(QStringLiteral("changeNote"));
        scaleFont(m_changeNote, 0.9);
        column->addWidget(m_changeNote);
    }
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    outer->addWidget(sheetDivider(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(14, 14, 14, 14);
    footer->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(done);
    outer->addLayout(footer);

    // As tall as the content until the sheet's limit, then the middle scrolls.
    content->adjustSize();
    // The sheet's height is the header and footer hints plus 4, plus the content's hint, capped at
    // 560 to match setMaximumHeight. For example, chrome of 120 and content of 700 give 560, and
    // the scroll area takes whatever height is left.
    const int chrome = header->sizeHint().height() + footer->sizeHint().height() + 4;
    resize(460, std::min(560, chrome + content->sizeHint().height()));
}

QWidget* KeyDetailsView::copyable(const QString& label, const QString& value, bool monospaced)
{
    return copyableValue(label, value, monospaced, this);
}

void KeyDetailsView::addRow(QVBoxLayout* section, const QString& label, QWidget* value, const QString& readable)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // The name label gets the value's parent widget, so both halves of the row live in the same
    // widget. Its fixed 84-pixel width lines up every value column across rows.
    QLabel* name = secondaryLabel(label, value->parentWidget(), false);
    name->setFixedWidth(84);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(name, 0, Qt::AlignTop);
    row->addWidget(value, 1);
    section->addLayout(row);
    // This records the plain-text form read by rowValue and hasRow; rows keep the order in which
    // they were added.
    m_rows.append({label, readable});
}

QString KeyDetailsView::title() const
{
    // The static_cast relies on the constructor having set m_title to a MiddleElidedLabel;
    // fullText returns the title without elision.
    return static_cast<MiddleElidedLabel*>(m_title)->fullText();
}

QString KeyDetailsView::rowValue(const QString& label) const
{
    // Returns the first row with this label. A missing row gives an empty string, which looks the
    // same as an empty value, so hasRow is what tells the two apart.
    for (const auto& [name, value] : m_rows)
        if (name == label)
            return value;
    return {};
}

bool KeyDetailsView::hasRow(const QString& label) const
{
    for (const auto& row : m_rows)
        if (row.first == label)
            return true;
    return false;
}

QStringList KeyDetailsView::permitLines() const
{
    return m_permits;
}

bool KeyDetailsView::showsChangeNote() const
{
    return m_changeNote != nullptr;
}

bool KeyDetailsView::showsInUseBadge() const
{
    return m_badge != nullptr;
}
