/*
 * Checks a typed folder name and runs the small window-modal dialog in which it is typed.
 * validateFolderName applies the rules, and folderLocationLine turns its result into the caption
 * under the field. The dialog's refresh recomputes both the caption and the Create button's
 * enabled state on every keystroke. confirm checks the name again, closes the dialog, then hands
 * the text to the caller's callback.
 */
#include "NewFolderSheet.h"

#include <algorithm>

#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

bool containsControlCharacter(const QString& text)
{
    // Works on whole Unicode scalars rather than UTF-16 units, so a character outside the Basic
    // Multilingual Plane is tested as one value, not as two surrogate halves.
    const QList<uint> scalars = text.toUcs4();
    return std::any_of(scalars.cbegin(), scalars.cend(), [](uint scalar) { return scalar < 32 || scalar == 127; });
}

std::optional<FolderNameProblem> validateFolderName(const QString& name, const QString& prefix)
{
    // Trimming comes first, so a name of only spaces counts as empty and surrounding spaces never
    // count towards either byte limit.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return FolderNameProblem::empty;
    if (trimmed.contains(QLatin1Char('/')))
        return FolderNameProblem::containsSlash;
    if (containsControlCharacter(trimmed))
        return FolderNameProblem::invalidCharacter;
    // The limit is in UTF-8 bytes, not characters: 125 copies of "é" make 250 bytes and pass,
    // while 126 make 252 and fail.
    if (trimmed.toUtf8().size() > folderNameByteLimit)
        return FolderNameProblem::tooLong;
    // The whole placeholder path counts, including the 9-byte "/.bzEmpty". With a 1,000-byte
    // prefix, only 15 bytes are left for the name.
    if ((prefix + trimmed + QStringLiteral("/.bzEmpty")).toUtf8().size() > folderPathByteLimit)
        return FolderNameProblem::tooLong;
    return std::nullopt;
}

QString folderLocationLine(const QString& name, const QString& prefix, const QString& bucketName)
{
    // An empty name matches none of the cases below, so an empty field shows where the folder will
    // go rather than a rule.
    const auto problem = validateFolderName(name, prefix);
    if (problem == FolderNameProblem::containsSlash)
        return QStringLiteral("A folder name cannot contain a slash. Make one folder, then another inside it.");
    if (problem == FolderNameProblem::tooLong)
        return QStringLiteral("That name is too long for Backblaze: a folder name is limited to 250 bytes, and the "
                              "whole path to 1,024.");
    if (problem == FolderNameProblem::invalidCharacter)
        return QStringLiteral("That name contains a character Backblaze does not allow.");
    if (prefix.isEmpty())
        return QStringLiteral("In ") + bucketName;
    // A trailing slash is dropped for display: a prefix of "photos/trips/" shows as "In
    // photos/trips".
    return QStringLiteral("In ") + (prefix.endsWith(QLatin1Char('/')) ? prefix.chopped(1) : prefix);
}

NewFolderSheet::NewFolderSheet(QString bucketName, QString prefix, std::function<void(const QString&)> create,
                               QWidget* parent)
    : QDialog(parent)
    , m_bucketName(std::move(bucketName))
    , m_prefix(std::move(prefix))
    , m_createAction(std::move(create))
{
    setObjectName(QStringLiteral("newFolderSheet"));
    setWindowTitle(QStringLiteral("New Folder"));
    // Blocks only the parent window, not the rest of the application.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(400);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("New Folder"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setContentsMargins(20, 20, 20, 12);
    layout->addWidget(title);

    auto* fieldBox = new QWidget;
    auto* fieldLayout = new QVBoxLayout(fieldBox);
    fieldLayout->setContentsMargins(20, 0, 20, 16);
    fieldLayout->setSpacing(4);
    m_name = new QLineEdit;
    m_name->setPlaceholderText(QStringLiteral("Folder name"));
    m_name->setAccessibleName(QStringLiteral("Folder name"));
    fieldLayout->addWidget(m_name);
    m_location = new QLabel;
    m_location->setTextFormat(Qt::PlainText); // the bucket's and folder's names are shown as they are
    m_location->setWordWrap(true);
    m_location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_location->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = m_location->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    m_location->setFont(caption);
    // Room for the longest rule, which takes two lines, so the sheet does not jump while the user types.
    m_location->setMinimumHeight(QFontMetrics(caption).lineSpacing() * 2 + 2);
    fieldLayout->addWidget(m_location);
    layout->addWidget(fieldBox);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 14, 20, 14);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_create = new QPushButton(QStringLiteral("Create"));
    // Return presses "Create" only: with "Create" disabled it does nothing, rather than falling to "Cancel".
    m_cancel->setAutoDefault(false);
    m_create->setAutoDefault(false);
    m_create->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_create);
    layout->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_create, &QPushButton::clicked, this, &NewFolderSheet::confirm);
    connect(m_name, &QLineEdit::textChanged, this, &NewFolderSheet::refresh);
    // Runs once before any typing, so the empty field starts with Create disabled and the caption
    // showing the location.
    refresh();
}

void NewFolderSheet::refresh()
{
    m_location->setText(folderLocationLine(m_name->text(), m_prefix, m_bucketName));
    // The optional converts to false only when there is no problem, so Create is enabled only for
    // a usable name.
    m_create->setEnabled(!validateFolderName(m_name->text(), m_prefix));
}

void NewFolderSheet::confirm()
{
    // Checked again here, so confirm never goes on with a name the rules reject.
    if (validateFolderName(m_name->text(), m_prefix))
        return;
    // The callback gets the text untrimmed, even though the checks above used the trimmed form.
    const QString name = m_name->text();
    accept(); // closed before the folder is made
    // With no callback, the sheet simply closes.
    if (m_createAction)
        m_createAction(name);
}
