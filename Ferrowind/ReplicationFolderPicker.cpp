/*
 * Implements the folder picker dialog. The constructor builds a header with the bucket title, a
 * breadcrumb trail and a filter field, then a scrolling list with a loading row, a message, the
 * folder rows, a "Show more" row and an error caption, and then lists the top level. Navigation
 * (openFolder, goTo) edits m_path, rebuilds the trail and calls loadLevel. loadLevel starts one
 * background listing, whose answer appends folder names and the next-page token. refresh then
 * redraws every widget from those fields and emits stateChanged. Rows are built incrementally by
 * rebuildRows and only hidden or shown by applyFilter, so filtering never lists again.
 */
#include "ReplicationFolderPicker.h"

#include "B2Session.h"
#include "KeyStore.h"
#include "PlainLabel.h"
#include "PlainToolTip.h"
#include "ReplicationSheet.h"

#include "Nuvelo/core/B2Client.h"
#include "SheetKit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <limits>

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Strips only spaces and tabs at either end, unlike QString::trimmed, which also drops newlines.
// For example, "\t ab c " gives "ab c". The `end > start` guard keeps the two loops from crossing,
// so an all-blank string gives an empty one.
QString trimmedOfSpacesAndTabs(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

ReplicationFolderPicker::ReplicationFolderPicker(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session,
                                                 std::function<void(const QString&)> onChoose, QWidget* parent)
    : QDialog(parent)
    , m_bucket(std::move(bucket))
    , m_session(std::move(session))
    , m_onChoose(std::move(onChoose))
{
    auto* scroll = new QScrollArea;
    const auto frame = wizardparts::sheetFrame(this, QSize(520, 480), scroll);
    m_title = frame.title;
    QFont headline = m_title->font();
    // The title keeps the frame's title font but takes the dialog's own point size.
    headline.setPointSizeF(font().pointSizeF());
    m_title->setFont(headline);
    m_title->setText(QStringLiteral("Choose a folder in \u201C") + q(m_bucket.bucketName) + QStringLiteral("\u201D"));
    setWindowTitle(m_title->text());
    QVBoxLayout* headerLayout = frame.header;
    // The header is the title's parent, so the filter field is created inside the same header
    // widget.
    QWidget* header = m_title->parentWidget();
    m_trail = new QHBoxLayout;
    m_trail->setSpacing(4);
    headerLayout->addLayout(m_trail);
    m_filterField = new QLineEdit(header);
    m_filterField->setPlaceholderText(QStringLiteral("Filter this level"));
    m_filterField->setClearButtonEnabled(true);
    headerLayout->addWidget(m_filterField);

    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The list widget is both the scroll area's content and the parent of every row, divider and
    // status widget below.
    m_list = new QWidget(scroll);
    auto* listLayout = new QVBoxLayout(m_list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    // refresh shows this row only while the first page of a level is loading.
    m_loadingRow = SheetKit::spinnerRow(QStringLiteral("Reading this level\u2026"), m_list);
    m_loadingRow->setContentsMargins(20, 10, 20, 10);
    listLayout->addWidget(m_loadingRow);
    m_message = SheetKit::text(QString(), m_list);
    wizardparts::setColor(m_message, palette().color(QPalette::PlaceholderText));
    m_message->setContentsMargins(20, 10, 20, 10);
    listLayout->addWidget(m_message);
    // m_rows holds only row/divider pairs, in that order; applyFilter and folderRows rely on it.
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(0);
    listLayout->addLayout(m_rows);
    m_showMore = new QPushButton(QStringLiteral("Show more"), m_list);
    m_showMore->setAutoDefault(false);
    auto* moreRow = new QHBoxLayout;
    moreRow->setContentsMargins(20, 10, 20, 10);
    moreRow->setSpacing(6);
    auto* spinner = new QProgressBar(m_list);
    // A 0..0 range makes QProgressBar show a busy indicator instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(24, 10);
    moreRow->addWidget(spinner);
    m_moreSpinner = spinner;
    moreRow->addWidget(m_showMore);
    moreRow->addStretch(1);
    listLayout->addLayout(moreRow);
    m_errorLabel = wizardparts::caption(QString(), m_list, SheetKit::red());
    m_errorLabel->setContentsMargins(20, 10, 20, 10);
    listLayout->addWidget(m_errorLabel);
    listLayout->addStretch(1);
    scroll->setWidget(m_list);

    m_choose = new QPushButton(this);
    // As the default button, Enter chooses the current folder.
    m_choose->setDefault(true);
    frame.buttons->addWidget(m_choose);
    m_calls = wizardparts::caption(QString(), this);
    frame.footer->addWidget(m_calls);

    connect(m_choose, &QPushButton::clicked, this, &ReplicationFolderPicker::choose);
    connect(m_showMore, &QPushButton::clicked, this, &ReplicationFolderPicker::showMore);
    connect(m_filterField, &QLineEdit::textChanged, this, &ReplicationFolderPicker::setFilter);

    // The trail is built first; loadLevel then starts the top-level listing and its refresh sets
    // the initial button states.
    rebuildTrail();
    loadLevel(false);
}

ReplicationFolderPicker::~ReplicationFolderPicker() = default;

// Skips entries that are not folders or do not start with the prefix. For example, with prefix
// "photos/", the entry "photos/raw/" gives "raw".
QStringList ReplicationFolderPicker::folderNames(const std::vector<nuvelo::B2FileVersion>& files, const QString& prefix)
{
    QStringList names;
    for (const auto& file : files) {
        if (!file.isFolder())
            continue;
        const QString name = q(file.fileName);
        if (!name.startsWith(prefix))
            continue;
        QString rest = name.mid(prefix.size());
        if (rest.endsWith(QLatin1Char('/')))
            rest.chop(1);
        names << rest;
    }
    return names;
}

// A filter of only spaces and tabs returns `folders` unchanged. For example, the filter " RA\t"
// keeps "Raw" and "library".
QStringList ReplicationFolderPicker::visibleFolders(const QStringList& folders, const QString& filter)
{
    const QString needle = trimmedOfSpacesAndTabs(filter).toLower();
    if (needle.isEmpty())
        return folders;
    QStringList visible;
    for (const QString& folder : folders)
        if (folder.toLower().contains(needle))
            visible << folder;
    return visible;
}

// For example, the path ["photos", "raw"] gives "photos/raw/". An empty path gives "", which
// stands for the bucket root and which choose refuses.
QString ReplicationFolderPicker::currentPrefix() const
{
    QString prefix;
    for (const QString& name : m_path)
        prefix += name + QLatin1Char('/');
    return prefix;
}

// When more is false, everything about the previous level is dropped, including the filter.
// Setting m_rowsMade above any folder count makes rebuildRows delete the old rows before making
// new ones.
void ReplicationFolderPicker::loadLevel(bool more)
{
    if (!more) {
        m_folders.clear();
        m_nextFileName.reset();
        m_filter.clear();
        m_rowsMade = std::numeric_limits<qsizetype>::max(); // another level: its rows are made afresh
    }
    m_error.reset();
    m_isLoading = true;
    const QString prefix = currentPrefix();
    // A start name is sent only when paging and a next name is known; otherwise the listing begins
    // at the start of the level.
    const std::optional<std::string> start = more && m_nextFileName ? std::optional<std::string>(m_nextFileName->toStdString())
                                                                    : std::nullopt;
    // At the bucket root no prefix is sent at all, rather than an empty one.
    const std::optional<std::string> listedPrefix =
        prefix.isEmpty() ? std::nullopt : std::optional<std::string>(prefix.toStdString());
    // The worker lambda captures copies of the client, bucket ID, start and prefix, never `this`;
    // only the answer handler touches the dialog.
    auto client = m_session->client();
    const std::string bucketID = m_bucket.bucketID;
    // A newer listing supersedes this one; the level tag drops an answer for any level but its own as well.
    const QStringList level = m_path;
    m_listing.run(
        [client, bucketID, start, listedPrefix](std::stop_token stop) {
            return client->listFileNames(bucketID, start, pageSize, listedPrefix, std::string("/"), stop);
        },
        [this, level, prefix](TaskOutcome<nuvelo::B2FileListPage>& outcome) {
            // For example, opening "a" and going back to the root before the answer arrives leaves
            // m_path empty while `level` is ["a"], so that answer is ignored.
            if (level != m_path)
                return;
            if (outcome.ok()) {
                // Only answered calls are counted in the footer; failed ones are not.
                ++m_callsMade;
                // Appends rather than replaces, so pages fetched with "Show more" accumulate in
                // listing order.
                m_folders << folderNames(outcome.value->files, prefix);
                m_nextFileName = outcome.value->nextFileName
                    ? std::optional<QString>(q(*outcome.value->nextFileName))
                    : std::nullopt;
            } else {
                // On failure the folders already shown and m_nextFileName stay as they were, so
                // "Show more" can try the same page again.
                m_error = KeyStore::errorText(outcome.error);
            }
            m_isLoading = false;
            refresh();
        });
    // Refreshes at once so the spinner and the disabled "Show more" show before the answer.
    refresh();
}

void ReplicationFolderPicker::openFolder(const QString& folder)
{
    m_path << folder;
    rebuildTrail();
    loadLevel(false);
}

// `level` is the number of path components kept: 0 returns to the bucket root. For example,
// goTo(1) on ["a", "b"] leaves ["a"]. The current level or a deeper one does nothing.
void ReplicationFolderPicker::goTo(int level)
{
    if (level >= m_path.size())
        return;
    m_path = m_path.mid(0, level);
    rebuildTrail();
    loadLevel(false);
}

void ReplicationFolderPicker::showMore()
{
    // Prevents two overlapping page requests and any request after the last page.
    if (m_isLoading || !m_nextFileName)
        return;
    loadLevel(true);
}

// The callback receives the prefix with its trailing slash, for example "photos/raw/", and accept
// then closes the dialog.
void ReplicationFolderPicker::choose()
{
    const QString prefix = currentPrefix();
    if (prefix.isEmpty())
        return;
    if (m_onChoose)
        m_onChoose(prefix);
    accept();
}

void ReplicationFolderPicker::setFilter(const QString& filter)
{
    // The equality check keeps a repeated value from refiltering and emitting again.
    if (m_filter == filter)
        return;
    m_filter = filter;
    applyFilter();
    Q_EMIT stateChanged();
}

// Chevron labels and the trailing stretch give no QPushButton and are skipped; the stretch item's
// widget() is null.
QList<QPushButton*> ReplicationFolderPicker::trailButtons() const
{
    QList<QPushButton*> buttons;
    for (int i = 0; i < m_trail->count(); ++i)
        if (auto* button = qobject_cast<QPushButton*>(m_trail->itemAt(i)->widget()))
            buttons << button;
    return buttons;
}

// Divider insets are plain widgets and hidden rows are skipped, so this returns just the rows the
// filter shows, in order.
QList<QPushButton*> ReplicationFolderPicker::folderRows() const
{
    QList<QPushButton*> rows;
    for (int i = 0; i < m_rows->count(); ++i)
        if (auto* row = qobject_cast<QPushButton*>(m_rows->itemAt(i)->widget()); row && !row->isHidden())
            rows << row;
    return rows;
}

// Rebuilds the trail as the bucket name followed by each path component, separated by chevrons;
// button i calls goTo(i). For example, with path ["a", "b"], "b" is disabled. At the root the lone
// bucket button stays enabled, and goTo(0) then does nothing.
void ReplicationFolderPicker::rebuildTrail()
{
    while (QLayoutItem* item = m_trail->takeAt(0)) {
        // Deleting the widget also removes it from the layout; the stretch item has no widget and
        // only the item is deleted.
        delete item->widget();
        delete item;
    }
    QStringList names{q(m_bucket.bucketName)};
    names << m_path;
    for (int level = 0; level < names.size(); ++level) {
        if (level > 0) {
            auto* chevron = new QLabel(QStringLiteral("\u203A"), this);
            wizardparts::setColor(chevron, palette().color(QPalette::PlaceholderText));
            m_trail->addWidget(chevron);
        }
        auto* button = new QPushButton(plainLabel(names[level]), this);
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); } "
                                             "QPushButton:disabled { color: palette(window-text); }"));
        button->setEnabled(level != names.size() - 1 || level == 0);
        connect(button, &QPushButton::clicked, this, [this, level] { goTo(level); });
        m_trail->addWidget(button);
    }
    m_trail->addStretch(1);
}

void ReplicationFolderPicker::rebuildRows()
{
    // Rows are made once per listed name; the filter only shows and hides them.
    if (m_rowsMade > m_folders.size()) {
        while (QLayoutItem* item = m_rows->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        m_rowsMade = 0;
    }
    const QIcon folderIcon = style()->standardIcon(QStyle::SP_DirIcon);
    for (; m_rowsMade < m_folders.size(); ++m_rowsMade) {
        const QString name = m_folders.at(m_rowsMade);
        // `name` is captured by value, so each row opens its own folder even after later rows are
        // added.
        auto* row = new QPushButton(folderIcon, plainLabel(name), m_list);
        row->setFlat(true);
        row->setAutoDefault(false);
        // The escaped name inside <html> is shown literally as rich text, even if it contains
        // markup characters.
        row->setToolTip(QStringLiteral("<html>") + (QStringLiteral("Open ") + name).toHtmlEscaped() +
                        QStringLiteral("</html>"));
        row->setAccessibleName(QStringLiteral("Open ") + name);
        row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 7px 20px; border: none; }"));
        auto* chevron = new QLabel(QStringLiteral("\u203A"), row);
        wizardparts::setColor(chevron, palette().color(QPalette::PlaceholderText));
        auto* inside = new QHBoxLayout(row);
        inside->setContentsMargins(20, 0, 20, 0);
        inside->addStretch(1);
        inside->addWidget(chevron);
        // Clicks on the chevron reach the row button beneath it.
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(row, &QPushButton::clicked, this, [this, name] { openFolder(name); });
        m_rows->addWidget(row);
        // Each row is followed by exactly one inset divider, which keeps the pair layout
        // applyFilter depends on.
        auto* divider = wizardparts::divider(m_list);
        auto* inset = new QWidget(m_list);
        auto* insetLayout = new QHBoxLayout(inset);
        insetLayout->setContentsMargins(20, 0, 0, 0);
        insetLayout->addWidget(divider);
        m_rows->addWidget(inset);
    }
    // New rows from a further page get the current filter at once.
    applyFilter();
}

void ReplicationFolderPicker::applyFilter()
{
    const QString needle = trimmedOfSpacesAndTabs(m_filter).toLower();
    // Each row is followed by its divider.
    for (int i = 0; i + 1 < m_rows->count(); i += 2) {
        QWidget* row = m_rows->itemAt(i)->widget();
        const bool shown = needle.isEmpty() || m_folders.value(i / 2).toLower().contains(needle);
        // A row and its divider are touched only when their visibility actually changes.
        if (row->isHidden() == shown) {
            row->setHidden(!shown);
            m_rows->itemAt(i + 1)->widget()->setHidden(!shown);
        }
    }
}

void ReplicationFolderPicker::refresh()
{
    // The signal blocker keeps setText from re-entering setFilter. The texts differ after
    // loadLevel has cleared m_filter for a new level.
    if (m_filterField->text() != m_filter) {
        const QSignalBlocker quiet(m_filterField);
        m_filterField->setText(m_filter);
    }
    rebuildRows();
    const bool atTop = m_path.isEmpty();
    // Once any names are listed, only the small spinner beside "Show more" marks a later page
    // loading.
    m_loadingRow->setVisible(m_isLoading && m_folders.isEmpty());
    // The "no folders" message needs a finished listing with no names and no error.
    const bool empty = !m_isLoading && m_folders.isEmpty() && !m_error;
    m_message->setVisible(empty);
    m_message->setText(atTop ? QStringLiteral("No folders at the top level.")
                             : QStringLiteral("No folders inside this one."));
    m_showMore->setVisible(m_nextFileName.has_value());
    m_showMore->setEnabled(!m_isLoading);
    m_moreSpinner->setVisible(m_nextFileName.has_value() && m_isLoading);
    m_errorLabel->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));

    const QString prefix = currentPrefix();
    // The bucket root cannot be chosen, so the button stays disabled until a folder has been
    // opened.
    m_choose->setEnabled(!prefix.isEmpty());
    m_choose->setText(prefix.isEmpty() ? QStringLiteral("Choose a Folder") : QStringLiteral("Choose ") + plainLabel(prefix));
    m_choose->setToolTip(plainToolTip(prefix.isEmpty() ? QStringLiteral("Open a folder to choose it")
                                                       : QStringLiteral("Copy ") + prefix
                                                  + QStringLiteral(" and everything beneath it")));
    QString calls = QStringLiteral("Each level you open is one listing call.");
    // For example, after three answered listings the footer ends with "3 so far."
    if (m_callsMade >= 1)
        calls += QLatin1Char(' ') + QString::number(m_callsMade) + QStringLiteral(" so far.");
    m_calls->setText(calls);
    Q_EMIT stateChanged();
}
