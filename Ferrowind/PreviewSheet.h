#pragma once

#include "Ferrowind/BackgroundTask.h"
#include "Ferrowind/PreviewModel.h"

#include "Nuvelo/files/B2FileVersion.h"

#include <QDialog>
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class B2Session;
class QLabel;
class QPushButton;
class QVBoxLayout;

// How a fetched local copy is shown inside the sheet; it is never handed to another program.
enum class PreviewKind { image, pdf, text, other };

// By the file's content and name: a readable image format, a PDF, any text type, else other.
PreviewKind previewKindOf(const QString& path);

// The start of a text file for showing: at most `limit` bytes and at most `lineLimit` lines, decoded as UTF-8 (a
// sequence cut at the byte limit is dropped). The view lays out every line it holds, at a cost per line whatever
// its length, so a file of many short lines is bounded by its lines long before its bytes. Lines end wherever the
// view breaks them: at a line feed, a carriage return (with a line feed after it, one break), U+2028, U+2029, and
// U+FDD0 and U+FDD1 (a text document's frame edges).
struct PreviewText {
    QString text;
    bool truncated = false;    // some of the file is left out
    bool cutAtLines = false;   // ... by the line bound (else by the byte bound)
};
inline constexpr std::int64_t previewTextLimitBytes = 2 * 1024 * 1024;
inline constexpr int previewTextLimitLines = 20'000;
PreviewText readPreviewText(const QString& path, std::int64_t limit = previewTextLimitBytes,
                            int lineLimit = previewTextLimitLines);

// The longest line the text preview lays out; a longer line (minified JSON, base64) is shown in pieces of this
// length, one under the other, each wrapped to the view's width like any line. The view lays out each line it
// shows whole, and wrapping a line costs in proportion to its length for every row it makes, so a bounded line
// keeps showing, scrolling and resizing to the cost of about a screenful of text.
inline constexpr int previewLineLimit = 1000;
// The text with every line longer than `limit` characters broken into lines of at most `limit` (a surrogate
// pair is never split); lines end where readPreviewText ends them.
QString splitLongLines(const QString& text, int limit = previewLineLimit);

// The largest image, in megabytes of decoded pixels, the sheet decodes; a bigger one shows its icon and title.
inline constexpr int previewImageAllocationLimitMB = 256;

// The size of the picture an image preview holds once decoded (empty for other content, or before it arrives).
QSize previewImageDecodedSize(QWidget* content);

// The sheet that shows a PreviewModel: the file's name and size with "Download" and "Done", then the download's
// progress, the large-file question, the preview of the fetched copy, or the failure. Window-modal; every way out
// ends with the model's close(); it closes itself when the model's entry goes.
class PreviewSheet : public QDialog {
    Q_OBJECT
public:
    using Download = std::function<void(const nuvelo::B2FileVersion&)>;

    PreviewSheet(PreviewModel& model, Download onDownload, QWidget* parent = nullptr);

    PreviewModel* model() const { return m_model; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* sizeLabel() const { return m_size; }
    QPushButton* downloadButton() const { return m_download; }
    QPushButton* doneButton() const { return m_done; }
    // The widget of the current content (named "fetching", "confirmSize", "image", "pdf", "text", "other",
    // "failed"). An image's picture and a text's document arrive after their widget, once prepared on a worker.
    QWidget* content() const { return m_content; }
    // The local file the content shows; empty unless ready.
    const QString& shownPath() const { return m_shownPath; }

    void done(int result) override;

private:
    void refresh();
    QWidget* makeContent(const PreviewState& state);
    QWidget* makeReady(const QString& path, const QString& title);
    QWidget* makeText(const QString& path, const QString& title);
    QWidget* makeOther(const QString& path, const QString& title, const QString& note);
    void replaceContent(QWidget* next);

    QPointer<PreviewModel> m_model;
    Download m_onDownload;
    QLabel* m_title = nullptr;
    QLabel* m_size = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_done = nullptr;
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_content = nullptr;
    std::optional<PreviewState> m_shownState;
    QString m_shownPath;
    bool m_closing = false;
    // Decodes the shown picture, or reads and lays in the shown text, away from the GUI thread; a newer preview
    // supersedes it.
    BackgroundTask m_decode{this};
};

// Starts previewing `entry` in `model` and shows the model's sheet over `window` (the one already open for this
// model, else a new one, which deletes itself when closed). Returns null when the model ignores the entry (a
// folder row, a hide marker, no file ID). `onDownload` is the opener's download of that one version.
PreviewSheet* openPreview(QWidget* window, PreviewModel& model, const nuvelo::B2FileVersion& entry,
                          std::shared_ptr<B2Session> session, PreviewSheet::Download onDownload);
