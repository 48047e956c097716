/*
 * Builds the Get Info sheet for one B2 file version and lets the user turn its legal hold on or
 * off. FileInspectorContent::of turns the version into display data: kind, identity rows,
 * protection, checksum and file info. FileInspectorModel holds that content with the editable hold
 * state and runs a hold change through ConfirmedWork. FileInspector lays the content out once in
 * build() and, on each changed signal, refreshes only the hold editor. The model is parented to
 * the window and can outlive the sheet: the sheet's destructor calls release(), and the model
 * deletes itself once no save is running.
 */
#include "FileInspector.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "BrowserModel.h"
#include "ConfirmedWork.h"
#include "FormattedBytes.h"
#include "SheetKit.h"
#include "PaneToolbar.h"
#include "Transfer.h"

#include "Nuvelo/core/B2Client.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

using namespace SheetKit;
using nuvelo::B2FileVersion;

namespace {

// Converts the std::string fields of the B2 types to QString, reading them as UTF-8.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const char* const hideMarkerSubtitle =
    "Hide marker. The file is not in the Current listing, and every version below it is still stored and still billed.";
const char* const unfinishedSubtitle = "An unfinished large upload. Its completed parts are stored and billed.";

// A retention in force: readable, present, with a mode.
std::optional<nuvelo::B2FileRetention> retentionInForce(const B2FileVersion& entry)
{
    // The retention field, its readable value and a mode must all be present. A readable retention
    // without a mode counts as none.
    if (!entry.fileRetention || !entry.fileRetention->value() || !entry.fileRetention->value()->mode)
        return std::nullopt;
    return *entry.fileRetention->value();
}

// With a date the sentence reads "Retained in <mode text> mode until <long date> <short time>.";
// without one it ends after the mode.
QString retentionSentence(const nuvelo::B2FileRetention& retention)
{
    const QString mode = q(std::string(nuvelo::B2DefaultRetention::text(*retention.mode)));
    if (!retention.retainUntilTimestamp)
        return QStringLiteral("Retained in %1 mode.").arg(mode);
    return QStringLiteral("Retained in %1 mode until %2.")
        .arg(mode, inspectorDateText(*retention.retainUntilTimestamp, /*withSeconds=*/false));
}

} // namespace

// True only when the bucket is known, its file-lock setting is readable and it reports lock
// enabled. Any missing level counts as no lock.
bool bucketHasObjectLock(const std::optional<nuvelo::B2Bucket>& bucket)
{
    return bucket && bucket->fileLock && bucket->fileLock->value() && bucket->fileLock->value()->isFileLockEnabled;
}

// Zero is given in words. Other sizes pair the formatted size with the exact count in the locale's
// grouping, such as "(1,234,567 bytes)" in English.
QString inspectorSizeText(std::int64_t bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero bytes");
    return QStringLiteral("%1 (%2 bytes)").arg(formattedBytes(bytes), QLocale().toString(qlonglong(bytes)));
}

// Shows epoch milliseconds in local time with the locale's long date. withSeconds picks the long
// time format, otherwise the short one.
QString inspectorDateText(std::int64_t millis, bool withSeconds)
{
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(millis).toLocalTime();
    const QLocale locale;
    const QString time = withSeconds ? locale.toString(when.time(), locale.timeFormat(QLocale::LongFormat))
                                     : locale.toString(when.time(), QLocale::ShortFormat);
    return locale.toString(when.date(), QLocale::LongFormat) + QLatin1Char(' ') + time;
}

// Picks the kind in order: hide marker first, then an unfinished large upload (action start), then
// folder or file. The title is the display name taken from the full file name.
FileInspectorContent FileInspectorContent::of(const B2FileVersion& entry, const QString& bucketName,
                                              bool canChangeLegalHold)
{
    FileInspectorContent c;
    const QString fileName = q(entry.fileName);
    if (entry.isHideMarker()) {
        c.kind = Kind::hideMarker;
        c.symbol = QStringLiteral("square.dashed");
        c.subtitle = QString::fromLatin1(hideMarkerSubtitle);
    } else if (entry.action == nuvelo::B2FileAction::start) {
        c.kind = Kind::unfinished;
        c.symbol = QStringLiteral("exclamationmark.triangle");
        c.subtitle = QString::fromLatin1(unfinishedSubtitle);
    } else {
        c.kind = entry.isFolder() ? Kind::folder : Kind::file;
        c.symbol = QStringLiteral("doc");
        c.subtitle = QStringLiteral("File in ") + bucketName;
    }
    c.title = Transfer::displayNameOf(fileName);

    // Name, bucket, file ID and type rows are copyable; size and upload time are plain text. A
    // missing ID or type shows a word rather than a blank.
    c.identity = {
        {QStringLiteral("Name"), fileName, true},
        {QStringLiteral("Bucket"), bucketName, true},
        {QStringLiteral("File ID"), entry.fileID ? q(*entry.fileID) : QStringLiteral("none"), true},
        {QStringLiteral("Type"), entry.contentType ? q(*entry.contentType) : QStringLiteral("not recorded"), true},
        {QStringLiteral("Size"), inspectorSizeText(entry.contentLength)},
        {QStringLiteral("Uploaded"), inspectorDateText(entry.uploadTimestamp, true)},
    };
    // Added only when the version records a source modification time. It is converted to
    // milliseconds so inspectorDateText can format it.
    if (const auto modified = entry.sourceModified()) {
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(modified->time_since_epoch()).count();
        c.identity.append({QStringLiteral("Source modified"), inspectorDateText(millis, true)});
    }

    const auto retention = retentionInForce(entry);
    if (retention) {
        c.retention = retentionSentence(*retention);
        c.complianceNote = retention->mode == nuvelo::B2DefaultRetention::Mode::compliance;
    }
    // An unreadable hold comes first, then an editor when the key may change holds, then a plain
    // "on". Otherwise hold keeps its initial value.
    if (entry.legalHold == nuvelo::B2LegalHold::unknown)
        c.hold = Hold::unreadable;
    else if (canChangeLegalHold)
        c.hold = Hold::editor;
    else if (entry.legalHold == nuvelo::B2LegalHold::on)
        c.hold = Hold::on;
    // The Protection section appears only when there is something to show: a hold that is on or
    // unreadable, a retention in force, or the right to change the hold. An unlocked bucket with
    // the hold off and no retention gets no section.
    c.showsProtection = entry.legalHold == nuvelo::B2LegalHold::on || entry.legalHold == nuvelo::B2LegalHold::unknown ||
                        retention.has_value() || canChangeLegalHold;

    // The whole-file SHA1 counts only when it is not the literal "none". Otherwise the large-file
    // value in file info is used, which the uploader wrote and B2 did not compute.
    if (entry.contentSHA1 && *entry.contentSHA1 != "none") {
        c.sha1 = q(*entry.contentSHA1);
        c.integrityCaption = QStringLiteral("Recorded by B2 for the whole file at upload.");
    } else if (const auto it = entry.fileInfo.find(nuvelo::largeFileSHA1InfoKey); it != entry.fileInfo.end()) {
        c.sha1 = q(it->second);
        c.integrityCaption = QStringLiteral("Recorded by the uploader, not by Backblaze.");
    } else {
        c.integrityCaption = QStringLiteral("No checksum, so a download of this file cannot be verified.");
    }

    // std::map orders by byte value: capitals before lower case, as stored.
    for (const auto& [key, value] : entry.fileInfo)
        c.fileInfo.append({q(key), q(value)});
    return c;
}

// ---------------------------------------------------------------------------------------------------------------

FileInspectorModel::FileInspectorModel(B2FileVersion entry, QString bucketName, std::shared_ptr<B2Session> session,
                                       bool bucketHasObjectLock, ActivityLog* log, std::function<void()> onChange,
                                       QObject* parent)
    : QObject(parent)
    , m_entry(std::move(entry))
    , m_bucketName(std::move(bucketName))
    , m_session(std::move(session))
    , m_bucketHasObjectLock(bucketHasObjectLock)
    , m_log(log)
    , m_onChange(std::move(onChange))
    , m_holdIsOn(m_entry.legalHold == nuvelo::B2LegalHold::on)
{
    // Built once here; afterwards only the hold fields change, through setLegalHold and finished.
    m_content = FileInspectorContent::of(m_entry, m_bucketName, canChangeLegalHold());
}

// Needs a lock-enabled bucket, a session whose key allows writeFileLegalHolds, and a version with
// a file ID that is neither a folder nor a hide marker.
bool FileInspectorModel::canChangeLegalHold() const
{
    return m_bucketHasObjectLock && m_session &&
           m_session->authorization().storage.allows(nuvelo::B2Capability::writeFileLegalHolds) &&
           m_entry.fileID.has_value() && !m_entry.isFolder() && !m_entry.isHideMarker();
}

// Ignored without a session or file ID, and while another change is saving. The new state shows at
// once and the previous error is cleared before the request starts; finished reverts the state on
// failure.
void FileInspectorModel::setLegalHold(bool on)
{
    if (!m_session || !m_entry.fileID || m_isSaving)
        return;
    m_holdIsOn = on;
    m_isSaving = true;
    m_holdError.reset();
    Q_EMIT changed();
    // The client, ID and name are copied into the work closure, so it never touches the model,
    // which may be gone by the time it runs.
    auto client = m_session->client();
    const std::string fileID = *m_entry.fileID;
    const std::string fileName = m_entry.fileName;
    // The change belongs to the process: neither the sheet nor the window closing stops it or loses its log line.
    QPointer<FileInspectorModel> self(this);
    // The log is held by QPointer too, so a destroyed log just skips the line.
    QPointer<ActivityLog> log = m_log;
    const QString name = q(m_entry.fileName);
    ConfirmedWork::shared().start(
        ConfirmedWork::Kind::fileChange,
        [client, fileID, fileName, on] { client->updateLegalHold(fileID, fileName, on); },
        [self, log, name, on](std::exception_ptr error) {
            // Logs a successful change even when the model no longer exists.
            if (!error && log) {
                if (on)
                    log->record(nuvelo::B2LogLevel::warning, QStringLiteral("file"),
                                QStringLiteral("Held %1 against deletion").arg(name),
                                QStringLiteral("It cannot be deleted until the hold is lifted."));
                else
                    log->record(nuvelo::B2LogLevel::warning, QStringLiteral("file"),
                                QStringLiteral("Lifted the legal hold on %1").arg(name),
                                QStringLiteral("It can be deleted again."));
            }
            if (self)
                self->finished(on, error);
        });
}

// On failure the toggle goes back to the opposite of the requested state and the error text is
// kept for the sheet. On success onChange lets the owner reload. A released model deletes itself
// here, because release put that off while the save was running.
void FileInspectorModel::finished(bool on, std::exception_ptr error)
{
    m_isSaving = false;
    if (error) {
        m_holdIsOn = !on;
        m_holdError = BrowserModel::errorText(error);
        Q_EMIT changed();
    } else {
        Q_EMIT changed();
        if (m_onChange)
            m_onChange();
    }
    if (m_released)
        deleteLater();
}

// Drops the sheet's connections, so a late finish cannot reach a destroyed sheet. Deletion waits
// for any running save.
void FileInspectorModel::release()
{
    m_released = true;
    disconnect(this, &FileInspectorModel::changed, nullptr, nullptr);
    if (!m_isSaving)
        deleteLater();
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// Plain text, so names and metadata that look like markup are shown literally.
QLabel* plain(const QString& text, QWidget* parent, bool wrap)
{
    QLabel* label = textLabel(text, parent, wrap);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// With a colour the label starts plain and takes that colour; without one it uses the secondary
// look. Both shrink to 85% of the font size.
QLabel* caption(const QString& text, QWidget* parent, std::optional<QColor> color = std::nullopt)
{
    QLabel* label = color ? plain(text, parent, true) : secondaryLabel(text, parent, true);
    label->setTextFormat(Qt::PlainText);
    scaleFont(label, 0.85);
    if (color)
        setTextColor(label, *color);
    return label;
}

// The sections' stack, which reports its height so the sheet can take it.
class SectionStack : public QWidget {
public:
    using QWidget::QWidget;
    std::function<void()> onResize;

protected:
    // Calls the hook after the base handling, so the sheet recomputes its height from the new
    // layout.
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        if (onResize)
            onResize();
    }
};

// A scroll area that asks for its content's whole height, and makes do with little.
class FittingScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Asks for the content's full height plus the frame at top and bottom, so the dialog's
    // sizeHint grows with the sections. The small minimum lets the sheet cap its height and
    // scroll.
    QSize sizeHint() const override
    {
        const QSize content = widget() ? widget()->sizeHint() : QSize();
        return {content.width(), content.height() + 2 * frameWidth()};
    }
    QSize minimumSizeHint() const override { return {100, 80}; }
};

// The sheet's width is fixed; its height follows the content up to sheetMaxHeight, and beyond that
// the sections scroll.
constexpr int sheetWidth = 500;
constexpr int sheetMaxHeight = 560;

} // namespace

// Builds the widgets once. refreshHold then mirrors the model right away and again on each changed
// signal.
FileInspector::FileInspector(FileInspectorModel* model, QWidget* parent) : QDialog(parent), m_model(model)
{
    setObjectName(QStringLiteral("fileInspector"));
    setWindowTitle(QStringLiteral("Get Info"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);
    build();
    connect(m_model, &FileInspectorModel::changed, this, &FileInspector::refreshHold);
    refreshHold();
}

// Hands the model back rather than deleting it, since a hold change may still be running.
FileInspector::~FileInspector()
{
    if (m_model)
        m_model->release();
}

// Lays out the header, the scrolling sections and the footer from content that is fixed after
// construction. Only the hold editor's widgets are kept in members, for refreshHold.
void FileInspector::build()
{
    const FileInspectorContent& c = m_model->content();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header.
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 14, 20, 14);
    headerRow->setSpacing(10);
    auto* icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setAccessibleName(c.symbol);
    // The unfinished kind gets an amber-tinted icon; every other kind uses the plain symbol.
    const QIcon symbol = c.kind == FileInspectorContent::Kind::unfinished ? tintedIcon(c.symbol, amber())
                                                                          : symbolIcon(c.symbol);
    icon->setPixmap(symbol.pixmap(28, 28));
    headerRow->addWidget(icon, 0, Qt::AlignVCenter);
    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(2);
    // Middle elision keeps both ends of a long name visible, and the full text stays available to
    // texts().
    auto* title = new MiddleElidedLabel(c.title, header);
    title->setObjectName(QStringLiteral("title"));
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scaleFont(title, 1.0, QFont::Bold);
    titleBlock->addWidget(title);
    QLabel* subtitle = caption(c.subtitle, header);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    titleBlock->addWidget(subtitle);
    headerRow->addLayout(titleBlock, 1);
    outer->addWidget(header);
    outer->addWidget(sheetDivider(this));

    // Sections.
    m_scroll = new FittingScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent; setWidget below reparents it into the scroll area.
    auto* stack = new SectionStack;
    m_sections = stack;
    auto* sections = new QVBoxLayout(stack);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(18);

    // Each call adds a bold heading and a box to the stack, so sections appear in the order they
    // are made.
    auto section = [&](const QString& name) {
        auto* box = new QVBoxLayout;
        box->setSpacing(8);
        QLabel* heading = plain(name, stack, false);
        heading->setObjectName(QStringLiteral("section"));
        scaleFont(heading, 0.95, QFont::Bold);
        box->addWidget(heading);
        sections->addLayout(box);
        return box;
    };
    // A fixed 110-pixel label column keeps the values aligned across rows and sections.
    auto labelled = [&](QVBoxLayout* box, const QString& label, QWidget* value) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        QLabel* name = secondaryLabel(label, stack, false);
        name->setTextFormat(Qt::PlainText);
        name->setFixedWidth(110);
        name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        row->addWidget(name, 0, Qt::AlignTop);
        row->addWidget(value, 1, Qt::AlignTop);
        box->addLayout(row);
    };
    auto copyable = [&](const QString& label, const QString& value, bool monospaced) {
        return copyableValue(label, value, monospaced, stack);
    };

    QVBoxLayout* identity = section(QStringLiteral("Identity"));
    for (const auto& row : c.identity)
        labelled(identity, row.label,
                 row.copyable ? copyable(row.label, row.value, row.monospaced) : plain(row.value, stack, false));

    if (c.showsProtection) {
        QVBoxLayout* protection = section(QStringLiteral("Protection"));
        if (c.retention) {
            auto* value = new QWidget(stack);
            auto* column = new QVBoxLayout(value);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(2);
            column->addWidget(plain(*c.retention, value, true));
            if (c.complianceNote)
                column->addWidget(caption(
                    QStringLiteral("Compliance. Nobody can delete this before then, including Backblaze Support."),
                    value, amber()));
            labelled(protection, QStringLiteral("Retention"), value);
        }
        switch (c.hold) {
        case FileInspectorContent::Hold::unreadable:
            labelled(protection, QStringLiteral("Legal hold"),
                     secondaryLabel(QStringLiteral("This key cannot read legal holds."), stack, true));
            break;
        case FileInspectorContent::Hold::on:
            labelled(protection, QStringLiteral("Legal hold"),
                     plain(QStringLiteral("On. This file cannot be deleted until it is lifted."), stack, true));
            break;
        case FileInspectorContent::Hold::editor: {
            auto* editor = new QWidget(stack);
            auto* column = new QVBoxLayout(editor);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            auto* toggleRow = new QHBoxLayout;
            toggleRow->setSpacing(8);
            // The toggle, spinner and error label exist only in the editor case. refreshHold
            // returns early while m_toggle is null, so the other cases need none of them.
            m_toggle = new QCheckBox(QStringLiteral("Held against deletion"), editor);
            m_toggle->setObjectName(QStringLiteral("holdToggle"));
            toggleRow->addWidget(m_toggle);
            m_spinner = new QProgressBar(editor);
            // A range of 0 to 0 makes the bar an indeterminate busy indicator.
            m_spinner->setRange(0, 0);
            m_spinner->setTextVisible(false);
            m_spinner->setFixedSize(60, 10);
            toggleRow->addWidget(m_spinner);
            toggleRow->addStretch(1);
            column->addLayout(toggleRow);
            column->addWidget(caption(QStringLiteral("A hold can be turned off again at any time, which is what "
                                                     "makes it different from retention."),
                                      editor));
            // Starts empty; refreshHold fills it and shows it only when the model holds an error.
            m_error = caption(QString(), editor, brickRed());
            m_error->setObjectName(QStringLiteral("holdError"));
            column->addWidget(m_error);
            // clicked, not toggled: only the person's flip asks B2; the model's state is shown, not stored here.
            connect(m_toggle, &QCheckBox::clicked, this, [this](bool on) {
                if (m_model)
                    m_model->setLegalHold(on);
            });
            labelled(protection, QStringLiteral("Legal hold"), editor);
            break;
        }
        case FileInspectorContent::Hold::none:
            break;
        }
    }

    QVBoxLayout* integrity = section(QStringLiteral("Integrity"));
    // The caption explains where the checksum came from, or why there is none, in both branches.
    if (c.sha1) {
        labelled(integrity, QStringLiteral("SHA1"), copyable(QStringLiteral("SHA1"), *c.sha1, true));
        integrity->addWidget(caption(c.integrityCaption, stack));
    } else {
        integrity->addWidget(secondaryLabel(QStringLiteral("No checksum published."), stack, false));
        integrity->addWidget(caption(c.integrityCaption, stack));
    }

    QVBoxLayout* info = section(QStringLiteral("File info"));
    // An empty file-info map still gets its section, reading "None.".
    if (c.fileInfo.isEmpty()) {
        info->addWidget(secondaryLabel(QStringLiteral("None."), stack, false));
    } else {
        for (const auto& item : c.fileInfo) {
            auto* pair = new QVBoxLayout;
            pair->setSpacing(1);
            pair->addWidget(caption(item.key, stack));
            pair->addWidget(plain(item.value, stack, true));
            info->addLayout(pair);
        }
    }
    sections->addStretch(1);
    m_scroll->setWidget(stack);
    outer->addWidget(m_scroll, 1);
    outer->addWidget(sheetDivider(this));

    // Footer: "Done" is the default button; Escape is the dialog's reject, which closes it too.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(14, 14, 14, 14);
    footer->addStretch(1);
    m_done = new QPushButton(QStringLiteral("Done"), this);
    m_done->setDefault(true);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(m_done);
    outer->addLayout(footer);

    // The sheet takes its content's height, up to its maximum; beyond that the sections scroll.
    setMaximumHeight(sheetMaxHeight);
    // Whenever the sections are laid out again, the dialog refits its height to the content,
    // capped at sheetMaxHeight.
    stack->onResize = [this] { resize(sheetWidth, std::min(sheetMaxHeight, sizeHint().height())); };
    // The first fit, before the sheet is shown.
    resize(sheetWidth, std::min(sheetMaxHeight, sizeHint().height()));
}

// Sets the checkbox from the model rather than from the click, so a failed save shows the reverted
// state. The toggle is disabled and the spinner shown while saving.
void FileInspector::refreshHold()
{
    if (!m_model || !m_toggle)
        return;
    m_toggle->setChecked(m_model->holdIsOn());
    m_toggle->setEnabled(!m_model->isSaving());
    m_spinner->setVisible(m_model->isSaving());
    const auto& error = m_model->holdError();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

// Returns null when no copy button carries that label.
QToolButton* FileInspector::copyButton(const QString& label) const
{
    return findChild<QToolButton*>(QStringLiteral("copy.") + label);
}

// Collects visible, non-empty label text. For middle-elided labels it takes the full text rather
// than the shortened display.
QStringList FileInspector::texts() const
{
    QStringList out;
    const auto labels = findChildren<QLabel*>();
    for (QLabel* label : labels) {
        if (!label->isHidden() && !label->text().isEmpty())
            out << (qobject_cast<MiddleElidedLabel*>(label) ? static_cast<MiddleElidedLabel*>(label)->fullText()
                                                            : label->text());
    }
    return out;
}

FileInspector* openFileInspector(QWidget* window, const B2FileVersion& entry, const QString& bucketName,
                                 std::shared_ptr<B2Session> session, bool bucketHasObjectLock, ActivityLog* log,
                                 std::function<void()> onChange)
{
    // The model outlives the sheet while a hold change is out; it goes with the window at the latest.
    auto* model = new FileInspectorModel(entry, bucketName, std::move(session), bucketHasObjectLock, log,
                                         std::move(onChange), window);
    // WA_DeleteOnClose deletes the sheet when it closes; its destructor then releases the model.
    auto* sheet = new FileInspector(model, window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // open() shows the dialog window-modal without blocking the caller.
    sheet->open();
    return sheet;
}

FileInspector* openFileInspector(QWidget* window, BrowserModel& browser, const B2FileVersion& entry,
                                 ActivityLog* log)
{
    // After a successful hold change the browser reloads if it still exists. An unknown bucket
    // gives an empty name and no object lock.
    QPointer<BrowserModel> target(&browser);
    return openFileInspector(window, entry, browser.bucket() ? q(browser.bucket()->bucketName) : QString(),
                             browser.session(), bucketHasObjectLock(browser.bucket()), log, [target] {
                                 if (target)
                                     target->reload();
                             });
}
