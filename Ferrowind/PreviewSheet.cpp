#include "PreviewSheet.h"

#include "ConnectionScreens.h"
#include "FormattedBytes.h"
#include "SheetKit.h"
#include "PaneToolbar.h"
#include "Transfer.h"

#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPdfDocument>
#include <QPdfView>
#include <QPointer>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

using namespace SheetKit;

PreviewKind previewKindOf(const QString& path)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    if (type.inherits(QStringLiteral("application/pdf")))
        return PreviewKind::pdf;
    if (type.name().startsWith(u"image/") && !QImageReader::imageFormat(path).isEmpty())
        return PreviewKind::image;
    if (type.inherits(QStringLiteral("text/plain")))
        return PreviewKind::text;
    return PreviewKind::other;
}

namespace {

// Where the text view starts a new line: a line feed, a carriage return (one break with a line feed after it),
// the line and paragraph separators, and the two characters a text document takes for the edges of a frame.
bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case 0x2028:
    case 0x2029:
    case 0xFDD0:
    case 0xFDD1:
        return true;
    default:
        return false;
    }
}

} // namespace

PreviewText readPreviewText(const QString& path, std::int64_t limit, int lineLimit)
{
    PreviewText out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QByteArray bytes = file.read(limit);
    out.truncated = !file.atEnd();
    // A stateful decoder keeps a multi-byte sequence cut at the limit back instead of showing a broken character.
    QStringDecoder decode(QStringDecoder::Utf8);
    out.text = decode(bytes);
    if (lineLimit <= 0)
        return out;
    // The break that ends the last line shown is left out with what follows, unless nothing does.
    const qsizetype size = out.text.size();
    int lines = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (!isLineBreak(out.text[i]))
            continue;
        const qsizetype breakStart = i;
        if (out.text[i] == u'\r' && i + 1 < size && out.text[i + 1] == u'\n')
            ++i;
        if (++lines < lineLimit)
            continue;
        if (i + 1 < size || out.truncated) {
            out.text.truncate(breakStart);
            out.truncated = true;
            out.cutAtLines = true;
        }
        break;
    }
    return out;
}

QString splitLongLines(const QString& text, int limit)
{
    if (limit < 2)
        return text;
    QString out;
    qsizetype lineStart = 0;
    bool split = false;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i]))
            continue;
        // [lineStart, i) is one line.
        qsizetype at = lineStart;
        while (i - at > limit) {
            qsizetype end = at + limit;
            if (text[end - 1].isHighSurrogate())
                --end;
            if (!split) {
                out.reserve(text.size() + text.size() / limit + 1);
                out.append(QStringView(text).left(at));
                split = true;
            }
            out.append(QStringView(text).mid(at, end - at));
            out.append(QLatin1Char('\n'));
            at = end;
        }
        if (split)
            out.append(QStringView(text).mid(at, (i < text.size() ? i + 1 : i) - at));
        lineStart = i + 1;
    }
    return split ? out : text;
}

namespace {

// Hands an object made on a worker back to its own thread's event loop to be deleted (a prepared document that
// arrives too late to be shown).
struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

QString displayNameOf(const PreviewModel& model, const QString& path)
{
    if (model.entry())
        return Transfer::displayNameOf(QString::fromStdString(model.entry()->fileName));
    return QFileInfo(path).fileName();
}

// A PDF view that owns its document and lets go of it before either goes, so the document's last status change
// does not reach a view half torn down.
class PdfPreview : public QPdfView {
public:
    explicit PdfPreview(QWidget* parent) : QPdfView(parent), m_document(std::make_unique<QPdfDocument>()) {}
    ~PdfPreview() override { setDocument(nullptr); }
    QPdfDocument* ownDocument() const { return m_document.get(); }

private:
    std::unique_ptr<QPdfDocument> m_document;
};

} // namespace

// An image scaled down to fit the area it is given, never up. Empty until its decoded picture arrives.
class FittedImage : public QLabel {
public:
    explicit FittedImage(QWidget* parent) : QLabel(parent)
    {
        setAlignment(Qt::AlignCenter);
        setMinimumSize(1, 1);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
    void setImage(QImage image)
    {
        m_image = std::move(image);
        fit();
    }
    QSize decodedSize() const { return m_image.size(); }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    void fit()
    {
        if (m_image.isNull())
            return;
        const QSize room = size() - QSize(24, 24);
        QImage shown = m_image;
        if (m_image.width() > room.width() || m_image.height() > room.height())
            shown = m_image.scaled(room.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        setPixmap(QPixmap::fromImage(shown));
    }

    QImage m_image;
};

QSize previewImageDecodedSize(QWidget* content)
{
    auto* image = dynamic_cast<FittedImage*>(content);
    return image ? image->decodedSize() : QSize();
}


PreviewSheet::PreviewSheet(PreviewModel& model, Download onDownload, QWidget* parent)
    : QDialog(parent), m_model(&model), m_onDownload(std::move(onDownload))
{
    setObjectName(QStringLiteral("previewSheet"));
    setWindowTitle(QStringLiteral("Preview"));
    setWindowModality(Qt::WindowModal);
    resize(760, 620);

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    header->setSpacing(10);
    auto* title = new MiddleElidedLabel(QString(), this);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scaleFont(title, 1.0, QFont::Bold);
    // Its whole width when there is room, shortened in the middle when there is not.
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_title = title;
    header->addWidget(m_title, 0);
    m_size = secondaryLabel(QString(), this, false);
    m_size->setTextFormat(Qt::PlainText);
    header->addWidget(m_size);
    header->addStretch(1);
    m_download = new QPushButton(QStringLiteral("Download"), this);
    m_download->setAutoDefault(false);
    connect(m_download, &QPushButton::clicked, this, [this] {
        if (m_model && m_model->entry() && m_onDownload)
            m_onDownload(*m_model->entry());
        accept();
    });
    header->addWidget(m_download);
    m_done = new QPushButton(QStringLiteral("Done"), this);
    m_done->setDefault(true);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(m_done);
    m_layout->addLayout(header);
    m_layout->addWidget(sheetDivider(this));

    connect(&model, &PreviewModel::entryChanged, this, &PreviewSheet::refresh);
    connect(&model, &PreviewModel::stateChanged, this, &PreviewSheet::refresh);
    refresh();
}

void PreviewSheet::done(int result)
{
    // Escape (reject), "Done", "Download" and the window's close button all come here.
    if (!m_closing) {
        m_closing = true;
        if (m_model)
            m_model->close();
    }
    QDialog::done(result);
}

void PreviewSheet::refresh()
{
    if (!m_model || m_closing)
        return;
    const auto& entry = m_model->entry();
    if (!entry) {
        // Closed by someone else: the sheet shows only while the model has an entry.
        if (isVisible())
            done(QDialog::Rejected);
        return;
    }
    const PreviewState& state = m_model->state();
    static_cast<MiddleElidedLabel*>(m_title)->setFullText(
        Transfer::displayNameOf(QString::fromStdString(entry->fileName)));
    m_title->updateGeometry();
    m_size->setText(formattedBytes(entry->contentLength));
    m_download->setVisible(true);

    // The preview of a ready copy is replaced only when the path changes.
    const bool samePreview = state.kind == PreviewState::Kind::ready && m_shownState &&
                             m_shownState->kind == PreviewState::Kind::ready && m_shownState->path == state.path;
    if (m_shownState && (*m_shownState == state || samePreview))
        return;
    m_decode.cancel();
    replaceContent(makeContent(state));
    m_shownState = state;
    m_shownPath = state.kind == PreviewState::Kind::ready ? state.path : QString();
}

void PreviewSheet::replaceContent(QWidget* next)
{
    if (m_content) {
        m_layout->replaceWidget(m_content, next);
        m_content->deleteLater();
    } else {
        m_layout->addWidget(next, 1);
    }
    m_content = next;
}

QWidget* PreviewSheet::makeContent(const PreviewState& state)
{
    switch (state.kind) {
    case PreviewState::Kind::fetching: {
        auto* box = new QWidget(this);
        box->setObjectName(QStringLiteral("fetching"));
        auto* column = new QVBoxLayout(box);
        column->setSpacing(12);
        column->addStretch(1);
        auto* bar = new QProgressBar(box);
        bar->setTextVisible(false);
        if (state.total < 1) {
            bar->setRange(0, 0);
            bar->setFixedWidth(60);
            column->addWidget(bar, 0, Qt::AlignHCenter);
        } else {
            // Permille keeps byte counts above the int range exact enough for a bar.
            bar->setRange(0, 1000);
            bar->setValue(int(std::clamp<double>(double(state.transferred) / double(state.total), 0.0, 1.0) * 1000));
            bar->setFixedWidth(260);
            column->addWidget(bar, 0, Qt::AlignHCenter);
            QLabel* text = secondaryLabel(formattedBytes(state.transferred) + QStringLiteral(" of ") +
                                              formattedBytes(state.total),
                                          box, false);
            text->setObjectName(QStringLiteral("progressText"));
            text->setTextFormat(Qt::PlainText);
            text->setAlignment(Qt::AlignCenter);
            column->addWidget(text, 0, Qt::AlignHCenter);
        }
        column->addStretch(1);
        return box;
    }
    case PreviewState::Kind::confirmSize: {
        std::vector<ContentUnavailableView::Button> buttons;
        buttons.push_back({QStringLiteral("Preview Anyway"), true, [this] {
                               if (m_model && m_model->entry() && m_model->session())
                                   m_model->fetch(*m_model->entry(), m_model->session());
                           }});
        if (m_model->entry())
            buttons.push_back({QStringLiteral("Download Instead"), true, [this] {
                                   if (m_model && m_model->entry() && m_onDownload)
                                       m_onDownload(*m_model->entry());
                                   accept();
                               }});
        auto* view = new ContentUnavailableView(
            QStringLiteral("Large file"), QStringLiteral("exclamationmark.triangle"),
            QStringLiteral("This is ") + formattedBytes(state.bytes) +
                QStringLiteral(". Previewing it means downloading all of it, which takes time and counts as egress "
                               "on your account."),
            std::move(buttons), {}, this);
        view->setObjectName(QStringLiteral("confirmSize"));
        return view;
    }
    case PreviewState::Kind::ready:
        return makeReady(state.path, displayNameOf(*m_model, state.path));
    case PreviewState::Kind::failed: {
        auto* view = new ContentUnavailableView(QStringLiteral("Could not preview this file"),
                                                QStringLiteral("eye.slash"), state.message, {}, {}, this);
        view->setObjectName(QStringLiteral("failed"));
        return view;
    }
    }
    return new QWidget(this);
}

QWidget* PreviewSheet::makeOther(const QString& path, const QString& title, const QString& note)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("other"));
    auto* column = new QVBoxLayout(box);
    column->setSpacing(10);
    column->addStretch(1);
    auto* icon = new QLabel(box);
    QIcon typeIcon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (typeIcon.isNull())
        typeIcon = symbolIcon(QStringLiteral("doc"));
    icon->setPixmap(typeIcon.pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    QLabel* name = textLabel(title, box, true);
    name->setObjectName(QStringLiteral("title"));
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignCenter);
    scaleFont(name, 1.2, QFont::Bold);
    column->addWidget(name);
    if (!note.isEmpty()) {
        QLabel* why = secondaryLabel(note, box, true);
        why->setObjectName(QStringLiteral("note"));
        why->setTextFormat(Qt::PlainText);
        why->setAlignment(Qt::AlignCenter);
        column->addWidget(why);
    }
    column->addStretch(1);
    return box;
}

QWidget* PreviewSheet::makeReady(const QString& path, const QString& title)
{
    auto other = [&](const QString& note) { return makeOther(path, title, note); };

    switch (previewKindOf(path)) {
    case PreviewKind::image: {
        // A header read only: a small file can claim an enormous canvas, which the limit refuses to decode.
        QImageReader probe(path);
        probe.setAutoTransform(true);
        const QSize size = probe.size();
        if (size.isValid() && qint64(size.width()) * size.height() * 4 >
                                  qint64(previewImageAllocationLimitMB) * 1024 * 1024)
            return other(QStringLiteral("This image is too large to show here (%1 \u00D7 %2 pixels).")
                             .arg(size.width())
                             .arg(size.height()));
        auto* view = new FittedImage(this);
        view->setObjectName(QStringLiteral("image"));
        view->setAccessibleName(title);
        // Decoded on a worker, straight to the size the sheet can show: an 8000 x 8000 photo costs a screenful of
        // pixels, not 256 MB, and the window keeps answering meanwhile.
        const qreal ratio = devicePixelRatioF();
        const QSize room = (QSize(width(), height()).expandedTo(QSize(760, 620)) * ratio);
        struct Decoded {
            QImage image;
            QString error;
        };
        QPointer<FittedImage> target(view);
        m_decode.run(
            [path, room](std::stop_token) {
                QImageReader reader(path);
                reader.setAllocationLimit(previewImageAllocationLimitMB);
                reader.setAutoTransform(true);
                QSize full = reader.size();
                // Orientation swaps the sides of what is read before it is turned.
                const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
                if (full.isValid()) {
                    const QSize fit = turned ? room.transposed() : room;
                    if (full.width() > fit.width() || full.height() > fit.height())
                        reader.setScaledSize(full.scaled(fit, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
                }
                Decoded decoded;
                decoded.image = reader.read();
                if (decoded.image.isNull())
                    decoded.error = reader.errorString();
                return decoded;
            },
            [this, target, path, title](TaskOutcome<Decoded>& outcome) {
                if (!target || target != m_content)
                    return;
                const QString error = outcome.ok() ? outcome.value->error : QStringLiteral("unreadable");
                if (outcome.ok() && !outcome.value->image.isNull()) {
                    target->setImage(std::move(outcome.value->image));
                    return;
                }
                replaceContent(makeOther(path, title, QStringLiteral("This image cannot be shown: ") + error));
            });
        return view;
    }
    case PreviewKind::pdf: {
        auto* view = new PdfPreview(this);
        view->setObjectName(QStringLiteral("pdf"));
        QPdfDocument* document = view->ownDocument();
        document->load(path);
        if (document->status() != QPdfDocument::Status::Ready) {
            delete view;
            return other(QStringLiteral("This PDF cannot be shown."));
        }
        view->setDocument(document);
        view->setPageMode(QPdfView::PageMode::MultiPage);
        view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
        view->setAccessibleName(title);
        return view;
    }
    case PreviewKind::text:
        return makeText(path, title);
    case PreviewKind::other:
        break;
    }
    return other(QString());
}

QWidget* PreviewSheet::makeText(const QString& path, const QString& title)
{
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("text"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* editor = new QPlainTextEdit(box);
    editor->setObjectName(QStringLiteral("textView"));
    editor->setReadOnly(true);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setAccessibleName(title);
    setMonospaced(editor);
    column->addWidget(editor, 1);

    // Two megabytes of text take the document a tenth of a second or more to take in, so it is read, decoded,
    // split and laid into a document of its own on a worker; the sheet only swaps the finished document in.
    struct Prepared {
        std::unique_ptr<QTextDocument, DeleteLater> document;
        bool truncated = false;
        bool cutAtLines = false;
    };
    const QFont font = editor->font();
    QThread* gui = thread();
    QPointer<QWidget> target(box);
    QPointer<QPlainTextEdit> view(editor);
    m_decode.run(
        [path, font, gui](std::stop_token stop) {
            Prepared prepared;
            const PreviewText text = readPreviewText(path);
            if (stop.stop_requested())
                return prepared;
            QString shown = splitLongLines(text.text);
            // The document keeps a line separator inside its block, and the view lays out a block whole (on the
            // GUI thread, again on each resize): each line the bound counts becomes a block of its own. A paragraph
            // separator, not a line feed, since a carriage return before a line feed would take both for one
            // break; the view shows and copies it as a line feed.
            shown.replace(QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator));
            prepared.truncated = text.truncated;
            prepared.cutAtLines = text.cutAtLines;
            if (stop.stop_requested())
                return prepared;
            auto document = std::make_unique<QTextDocument>();
            document->setUndoRedoEnabled(false);
            document->setDefaultFont(font);
            document->setDocumentMargin(12);
            document->setPlainText(shown);
            document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
            // Each line's layout object is made here: the view only clears them when it takes the document.
            for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
                block.layout();
            document->moveToThread(gui);
            prepared.document.reset(document.release());
            return prepared;
        },
        [this, target, view](TaskOutcome<Prepared>& outcome) {
            if (!target || target != m_content || !view || !outcome.ok() || !outcome.value->document)
                return;
            Prepared& prepared = *outcome.value;
            QTextDocument* document = prepared.document.release();
            document->setParent(view);
            view->setDocument(document);
            if (prepared.truncated) {
                const QString part = prepared.cutAtLines
                    ? QLocale().toString(previewTextLimitLines) + QStringLiteral(" lines are")
                    : formattedBytes(previewTextLimitBytes) + QStringLiteral(" is");
                QLabel* note = secondaryLabel(QStringLiteral("Only the first ") + part +
                                                  QStringLiteral(" shown. Download the file to see all of it."),
                                              target, true);
                note->setObjectName(QStringLiteral("truncated"));
                note->setContentsMargins(12, 6, 12, 6);
                target->layout()->addWidget(note);
            }
        });
    return box;
}

PreviewSheet* openPreview(QWidget* window, PreviewModel& model, const nuvelo::B2FileVersion& entry,
                          std::shared_ptr<B2Session> session, PreviewSheet::Download onDownload)
{
    model.start(entry, std::move(session));
    if (!model.entry())
        return nullptr;
    const auto sheets = window->findChildren<PreviewSheet*>(QString(), Qt::FindDirectChildrenOnly);
    for (PreviewSheet* sheet : sheets) {
        if (sheet->model() == &model && sheet->isVisible())
            return sheet;
    }
    auto* sheet = new PreviewSheet(model, std::move(onDownload), window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}
