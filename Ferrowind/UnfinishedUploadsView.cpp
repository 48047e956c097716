#include "UnfinishedUploadsView.h"

#include "B2Session.h"
#include "ConnectionScreens.h"
#include "FormattedBytes.h"
#include "RelativeDate.h"

#include "Nuvelo/core/B2Authorization.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

const QString dot = QStringLiteral(" \u00B7 ");

QLabel* plainLabel(const QString& text, QWidget* parent, bool secondary = false)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

UnfinishedUploadsView::UnfinishedUploadsView(UnfinishedUploadsModel& model, std::shared_ptr<B2Session> session,
                                             Resume resume, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_session(std::move(session))
    , m_resume(std::move(resume))
    , m_clock([] { return QDateTime::currentDateTime(); })
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Unfinished Uploads"));
    setFixedSize(620, 400);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(20, 20, 20, 14);
    headerLayout->setSpacing(6);
    auto* title = plainLabel(QStringLiteral("Unfinished Uploads"), header);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    headerLayout->addWidget(title);
    auto* intro = plainLabel(QStringLiteral("These uploads stopped before they finished. Their parts are stored and "
                                            "billed until you resume or cancel them."),
                             header, true);
    intro->setWordWrap(true);
    headerLayout->addWidget(intro);
    layout->addWidget(header);

    auto divider = [this] {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        return line;
    };
    layout->addWidget(divider());
    m_content = new QStackedWidget(this);
    layout->addWidget(m_content, 1);
    layout->addWidget(divider());

    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(20, 14, 20, 14);
    m_footer = plainLabel(QString(), footer, true);
    footerRow->addWidget(m_footer);
    footerRow->addStretch(1);
    auto* recheck = new QPushButton(QStringLiteral("Recheck Sizes"), footer);
    recheck->setToolTip(QStringLiteral("Read the stored sizes again"));
    recheck->setAutoDefault(false);
    connect(recheck, &QPushButton::clicked, this, [this] { m_model.recheckSizes(); });
    footerRow->addWidget(recheck);
    auto* done = new QPushButton(QStringLiteral("Done"), footer);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept); // Escape rejects: both close
    footerRow->addWidget(done);
    layout->addWidget(footer);

    connect(&m_model, &UnfinishedUploadsModel::changed, this, &UnfinishedUploadsView::refresh);
    refresh();
    // Sizes are read fresh each time the sheet opens.
    m_model.recheckSizes();
}

void UnfinishedUploadsView::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    refresh();
}

bool UnfinishedUploadsView::canWrite() const
{
    return m_session && m_session->authorization().storage.allows(nuvelo::B2Capability::writeFiles);
}

QString UnfinishedUploadsView::detailsText(const UnfinishedUploadsModel::Item& item, const QDateTime& now)
{
    QString text;
    if (!item.storedBytes)
        text = QStringLiteral("size unknown");
    else if (*item.storedBytes == 0)
        text = QStringLiteral("no completed parts yet");
    else if (item.partCount && *item.partCount >= 1)
        text = formattedBytes(*item.storedBytes) + dot + QString::number(*item.partCount) + QStringLiteral(" part")
            + (*item.partCount == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" stored");
    else
        text = formattedBytes(*item.storedBytes);
    const QDateTime started = QDateTime::fromMSecsSinceEpoch(item.file.uploadTimestamp);
    return text + dot + QStringLiteral("started ") + RelativeDate::relative(started, now);
}

QString UnfinishedUploadsView::footerText() const
{
    const std::int64_t total = m_model.totalStoredBytes();
    if (total < 1)
        return {};
    const auto count = m_model.items().size();
    return formattedBytes(total) + QStringLiteral(" stored across ") + QString::number(count)
        + QStringLiteral(" unfinished upload") + (count == 1 ? QString() : QStringLiteral("s"));
}

void UnfinishedUploadsView::refresh()
{
    while (m_content->count() > 0) {
        QWidget* old = m_content->widget(0);
        m_content->removeWidget(old);
        old->deleteLater();
    }
    m_list = nullptr;
    QWidget* page = nullptr;
    if (m_model.error()) {
        page = new ContentUnavailableView(QStringLiteral("Could not read unfinished uploads"),
                                          QStringLiteral("exclamationmark.triangle"), *m_model.error());
    } else if (m_model.items().empty()) {
        page = new ContentUnavailableView(QStringLiteral("Nothing Abandoned"), QStringLiteral("checkmark.circle"),
                                          QStringLiteral("Every large-file upload in this bucket completed."));
    } else {
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        m_list = new QWidget;
        m_listLayout = new QVBoxLayout(m_list);
        m_listLayout->setContentsMargins(16, 8, 16, 8);
        const QDateTime now = m_clock();
        const bool writable = canWrite();
        for (const auto& item : m_model.items()) {
            auto* row = new QWidget(m_list);
            row->setObjectName(QStringLiteral("unfinishedRow"));
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 2, 0, 2);
            rowLayout->setSpacing(10);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* name = plainLabel(QString::fromStdString(item.file.fileName), row);
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            texts->addWidget(name);
            auto* details = plainLabel(detailsText(item, now), row, true);
            if (item.storedBytes && *item.storedBytes == 0)
                details->setToolTip(QStringLiteral("No part has finished yet, so nothing is stored or billed for "
                                                   "this upload"));
            texts->addWidget(details);
            rowLayout->addLayout(texts, 1);
            if (item.isCancelling) {
                auto* spinner = new QProgressBar(row);
                spinner->setRange(0, 0);
                spinner->setMaximumWidth(60);
                spinner->setTextVisible(false);
                rowLayout->addWidget(spinner);
            } else {
                const std::optional<QString> fileID =
                    item.file.fileID ? std::optional<QString>(QString::fromStdString(*item.file.fileID))
                                     : std::nullopt;
                if (fileID && m_resume.canResume && m_resume.canResume(*fileID) && writable) {
                    auto* resume = new QPushButton(QStringLiteral("Resume"), row);
                    resume->setAutoDefault(false);
                    resume->setToolTip(QStringLiteral("Continue from the parts Backblaze already holds"));
                    connect(resume, &QPushButton::clicked, this, [this, id = *fileID] {
                        if (m_resume.resumeAction)
                            m_resume.resumeAction(id);
                    });
                    rowLayout->addWidget(resume);
                }
                auto* cancel = new QPushButton(QStringLiteral("Cancel Upload"), row);
                cancel->setAutoDefault(false);
                cancel->setStyleSheet(QStringLiteral("QPushButton:enabled { color: #d70015; }"));
                cancel->setEnabled(writable);
                cancel->setToolTip(writable ? QStringLiteral("Delete every part uploaded so far, for good")
                                            : QStringLiteral("This key cannot cancel uploads: it lacks writeFiles"));
                connect(cancel, &QPushButton::clicked, this, [this, item] { m_model.cancel(item); });
                rowLayout->addWidget(cancel);
            }
            m_listLayout->addWidget(row);
        }
        m_listLayout->addStretch(1);
        scroll->setWidget(m_list);
        page = scroll;
    }
    m_content->addWidget(page);
    m_content->setCurrentWidget(page);
    m_footer->setText(footerText());
}

QString UnfinishedUploadsView::contentText() const
{
    QWidget* page = m_content->currentWidget();
    if (auto* unavailable = qobject_cast<ContentUnavailableView*>(page))
        return unavailable->title() + QLatin1Char('\n') + unavailable->description();
    QStringList texts;
    for (QLabel* label : page->findChildren<QLabel*>())
        texts.append(label->text());
    return texts.join(QLatin1Char('\n'));
}

QList<QWidget*> UnfinishedUploadsView::rows() const
{
    if (!m_list)
        return {};
    return m_list->findChildren<QWidget*>(QStringLiteral("unfinishedRow"));
}
