/*
 * Tests how files are sorted into preview kinds and shown in a preview sheet. It checks the pure
 * helpers previewKindOf, readPreviewText and splitLongLines on local files and strings, and drives
 * openPreview through its fetching, text, image, pdf, other, confirmSize and failed states. A
 * shared PreviewWorld puts files into one emulator bucket for the whole binary. Each fixture case
 * gets its own temporary preview folder, PreviewModel and host window. Sheet tests open a sheet,
 * wait until its content widget's object name leaves "fetching", inspect that widget, then accept
 * the sheet so the model is cleared before the next case.
 */
#include "ConnectionScreens.h"
#include "FormattedBytes.h"
#include "SheetKit.h"
#include "PreviewSheet.h"

#include "support/BrowserTestSupport.h"
#include "support/Shots.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfView>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest/QTest>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

using nuvelo::B2FileVersion;

namespace {

// Turns a std::string into a QString so a file ID can be compared with the sheet's shown path.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Draws a 640 by 400 gradient with a filled circle and a bottom band, then encodes it as PNG in
// memory. The result is a real, decodable picture, so it is recognised as an image by its content
// alone.
QByteArray pngBytes()
{
    QImage image(640, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 400);
    sky.setColorAt(0, QColor(0xff, 0x9a, 0x3c));
    sky.setColorAt(1, QColor(0x5b, 0x2a, 0x86));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(0xff, 0xe0, 0x70));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(320, 260), 80, 80);
    painter.fillRect(QRect(0, 300, 640, 100), QColor(0x1d, 0x3b, 0x6e));
    painter.end();
    QByteArray bytes;
    // The buffer writes straight into bytes, and it must be open before image.save can write to
    // it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Builds a one-page A4 PDF in memory, holding a large centred title and a wrapped paragraph.
QByteArray pdfBytes()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter painter(&writer);
        QFont font = painter.font();
        font.setPointSize(28);
        painter.setFont(font);
        // Rectangles are in the writer's device units, so they are sized from writer.width()
        // rather than from points.
        painter.drawText(QRect(0, 400, writer.width(), 800), Qt::AlignHCenter, QStringLiteral("Quarterly report"));
        font.setPointSize(12);
        painter.setFont(font);
        painter.drawText(QRect(600, 1400, writer.width() - 1200, 4000), Qt::TextWordWrap,
                         QStringLiteral("Storage grew by a tenth this quarter. Egress stayed flat."));
    }
    return bytes;
}

// A PNG whose header claims a canvas of 40,000 by 40,000 pixels (6.4 GB decoded), with no pixels behind it.
QByteArray hugeCanvasPng()
{
    // A bitwise CRC-32 over a chunk's type and data, as PNG chunks carry. Here 0u - (crc & 1u) is
    // all ones when the low bit is set and zero otherwise, so the polynomial is XORed in only when
    // a 1 bit is shifted out, with no branch.
    auto crc32 = [](const QByteArray& bytes) {
        quint32 crc = 0xffffffffu;
        for (char c : bytes) {
            crc ^= quint8(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    // Writes v as four big-endian bytes, the order PNG uses for lengths and sizes. For example,
    // 40000 is 0x00009C40, which gives the bytes 00 00 9C 40.
    auto be32 = [](quint32 v) {
        const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(bytes, 4);
    };
    // Assembles one chunk: the length of the data alone, then the type and data, then the CRC of
    // type plus data. An empty IEND therefore comes to 12 bytes.
    auto chunk = [&](const char* type, const QByteArray& data) {
        const QByteArray typed = QByteArray(type) + data;
        return be32(quint32(data.size())) + typed + be32(crc32(typed));
    };
    // The width comes first, then the height, and both are 40000. The five bytes that follow
    // complete the header.
    QByteArray header = be32(40000) + be32(40000);
    header += QByteArray("\x08\x02\x00\x00\x00", 5);
    // The signature is followed by the header, an empty data chunk and the end chunk. A reader can
    // learn the canvas size from the header without any pixels, which is what lets the sheet
    // refuse the image before decoding it.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", QByteArray()) +
           chunk("IEND", QByteArray());
}

// One bucket of files for the whole binary, and a fresh preview folder per test.
struct PreviewWorld {
    // Members initialise in declaration order, so world must come before bucket and session, which
    // are both taken from it.
    BrowserWorld& world = BrowserWorld::shared();
    nuvelo::B2Bucket bucket = world.bucket();
    std::shared_ptr<B2Session> session = world.masterSession();

    // A function-local static is built on its first call and kept until the program exits, so
    // every test puts its files into the same bucket.
    static PreviewWorld& shared()
    {
        static PreviewWorld files;
        return files;
    }

    // Uploads body under name with the given content type. It then lists one name from the bucket,
    // filtered by that name, to get the B2FileVersion, with its fileID and length, that
    // openPreview takes.
    B2FileVersion put(const std::string& name, const QByteArray& body, const std::string& type)
    {
        world.emulator.putFile(bucket.bucketID, name, std::string_view(body.constData(), size_t(body.size())), {},
                               type);
        auto page = world.masterClient()->listFileNames(bucket.bucketID, name, 1, name);
        return page.files.at(0);
    }
};

// Tests read the sheet's state from its content widget's object name, such as "fetching", "text"
// or "failed". An empty string means there is no content widget.
QString shown(PreviewSheet* sheet)
{
    return sheet->content() ? sheet->content()->objectName() : QString();
}

bool settled(PreviewSheet* sheet)
{
    // Returns true once the sheet has left "fetching" within keysWaitUntil's wait, and false if it
    // is still fetching when the wait ends.
    return keysWaitUntil([&] { return shown(sheet) != "fetching"; });
}

// Waits for the note that says only the start of the file is shown.
bool truncationNoteShows(PreviewSheet* sheet, QLabel*& note)
{
    return keysWaitUntil([&] {
        // The note is looked up again on each poll, so the caller gets the last label found even
        // when the wait fails.
        note = sheet->content()->findChild<QLabel*>("truncated");
        return note && note->isVisible();
    });
}

// Writes `body` to a new file at `path`; false if the file cannot be made.
bool writeFile(const QString& path, const QByteArray& body)
{
    QFile file(path);
    // Returns false rather than asserting, so the caller's ASSERT_TRUE names the failed write.
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(body);
    file.close();
    return true;
}

// A fresh preview folder and window for each case.
class PreviewSheetCase : public ::testing::Test {
protected:
    // The sheet on `entry` once it shows text, and its editor.
    void openText(const B2FileVersion& entry, PreviewSheet*& sheet, QPlainTextEdit*& editor)
    {
        // The ASSERT macros return from this void method on failure, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. An empty download callback is passed
        // because these cases never download.
        sheet = openPreview(&window, model, entry, files.session, {});
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(settled(sheet));
        ASSERT_EQ(shown(sheet), "text");
        editor = sheet->content()->findChild<QPlainTextEdit*>();
        ASSERT_NE(editor, nullptr);
    }

    // Member order matters: dir is made before model, which stores its preview folder under dir.
    // Both are destroyed after window.
    PreviewWorld& files = PreviewWorld::shared();
    QTemporaryDir dir;
    // The model gets the default cache limit, so caching in these tests behaves as it does in the
    // app.
    PreviewModel model{dir.filePath("Previews"), PreviewModel::cacheLimitBytes};
    QWidget window;
};

// These two names only group the sheet tests; both share the same fixture.
class PreviewSheetReady : public PreviewSheetCase {};
class PreviewSheetStates : public PreviewSheetCase {};

} // namespace

// The kind is judged by content, not only by name. A PNG without an extension is still an image,
// while broken.png holds text and so is other.
TEST(PreviewKinds, ByContentAndName)
{
    QTemporaryDir dir;
    struct Case {
        QString name;
        QByteArray body;
        PreviewKind kind;
    };
    const Case cases[] = {
        {"photo.png", pngBytes(), PreviewKind::image},
        {"photo-without-extension", pngBytes(), PreviewKind::image},
        {"report.pdf", pdfBytes(), PreviewKind::pdf},
        {"notes.txt", "plain words\n", PreviewKind::text},
        {"script.sh", "#!/bin/sh\necho hi\n", PreviewKind::text},
        {"data.json", "{\"a\": 1}\n", PreviewKind::text},
        {"broken.png", "not a picture at all", PreviewKind::other},
        {"blob.bin", QByteArray("\x00\x01\x02\xff\xfe", 5), PreviewKind::other},
    };
    // Each case is written under its own name in one folder, and the name is printed when a kind
    // does not match.
    for (const Case& c : cases) {
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(writeFile(path, c.body));
        EXPECT_EQ(previewKindOf(path), c.kind) << c.name.toStdString();
    }
}

// The limit counts bytes, and a cut never splits a UTF-8 sequence. With 4, the bytes are a, b and
// both bytes of é, giving "abé". With 3, only é's first byte fits, so it is dropped, giving "ab".
// With 5, the whole file fits and nothing is truncated.
TEST(PreviewKinds, TextShowsItsStartOnly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("t.txt");
    ASSERT_TRUE(writeFile(path, "ab\xc3\xa9z")); // "abéz": é takes bytes 3 and 4
    struct Case {
        std::int64_t limit;
        QString text;
        bool truncated;
    };
    const Case cases[] = {{100, QStringLiteral("ab\u00e9z"), false},
                          {5, QStringLiteral("ab\u00e9z"), false},
                          {4, QStringLiteral("ab\u00e9"), true},
                          {3, QStringLiteral("ab"), true}};
    for (const Case& c : cases) {
        const PreviewText got = readPreviewText(path, c.limit);
        EXPECT_EQ(got.text, c.text) << c.limit;
        EXPECT_EQ(got.truncated, c.truncated) << c.limit;
    }
}

// Besides the text and whether it was cut, cutAtLines tells which bound ended it. For "a\nb\nc\n"
// with 4 bytes and 2 lines, the bytes would give "a\nb\n" and the lines "a\nb"; the line bound
// wins and is reported. With 3 bytes, "a\nb" is reached by the bytes alone.
TEST(PreviewKinds, TextShowsItsFirstLinesOnly)
{
    QTemporaryDir dir;
    struct Case {
        QByteArray body;
        std::int64_t byteLimit;
        int lineLimit;
        QString text;
        bool truncated;
        bool cutAtLines;
    };
    const Case cases[] = {
        {"a\nb\nc\n", 100, 3, "a\nb\nc\n", false, false},   // exactly the bound, with its last line feed
        {"a\nb\nc", 100, 3, "a\nb\nc", false, false},         // exactly the bound, without
        {"a\nb\nc\n", 100, 2, "a\nb", true, true},
        {"a\nb\nc", 100, 2, "a\nb", true, true},
        {"\n\n\n", 100, 1, "", true, true},                   // empty lines count too
        {"a\r\nb\r\n", 100, 1, "a", true, true},
        {"a\nb\nc\n", 4, 2, "a\nb", true, true},              // both bounds at once: the lines are what is said
        {"a\nb\nc\n", 3, 2, "a\nb", true, false},             // the bytes end first
        {"a\rb\rc", 100, 2, "a\rb", true, true},              // a carriage return alone ends a line too
        {"a\r\n\rb", 100, 2, "a\r\n", true, true},           // ... and with a line feed after it, one
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", 100, 2, "a\u2028b", true, true},
        {"a\xef\xb7\x90" "b\xef\xb7\x91" "c", 100, 2, "a\uFDD0b", true, true}, // frame edges break as well
        {"a\x0c" "b\x0b" "c\xc2\x85" "d", 100, 2, "a\x0c" "b\x0b" "c\u0085d", false, false}, // these do not
    };
    // The running number gives each case its own file name, and SCOPED_TRACE(n) tells which case
    // failed.
    int n = 0;
    for (const Case& c : cases) {
        const QString path = dir.filePath(QString::number(++n) + QStringLiteral(".txt"));
        ASSERT_TRUE(writeFile(path, c.body));
        const PreviewText got = readPreviewText(path, c.byteLimit, c.lineLimit);
        SCOPED_TRACE(n);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.truncated, c.truncated);
        EXPECT_EQ(got.cutAtLines, c.cutAtLines);
    }
}

TEST_F(PreviewSheetReady, AFileOfManyShortLinesShowsItsFirstLinesAndSaysSo)
{
    // The window is shown at a fixed size so the sheet lays out its editor as it would on screen.
    window.resize(900, 700);
    window.show();
    struct Case {
        const char* what;
        int lines;
        bool noted;
    };
    // The megabyte case is 524288 lines of two bytes each, far beyond the line bound, while the
    // first case sits exactly on it.
    const Case cases[] = {{"exactly the bound", previewTextLimitLines, false},
                          {"one line more", previewTextLimitLines + 1, true},
                          {"a megabyte of one-character lines", 512 * 1024, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray body;
        // Each line is one letter and a line feed, so two bytes per line are reserved. The letters
        // cycle through a to z.
        body.reserve(qsizetype(c.lines) * 2);
        for (int i = 0; i < c.lines; ++i) {
            body += char('a' + i % 26);
            body += '\n';
        }
        const B2FileVersion entry =
            files.put("lines/" + std::to_string(++n) + ".txt", body, "text/plain");
        PreviewSheet* sheet = nullptr;
        QPlainTextEdit* editor = nullptr;
        ASSERT_NO_FATAL_FAILURE(openText(entry, sheet, editor));
        ASSERT_TRUE(keysWaitUntil([&] { return !editor->document()->isEmpty(); }));
        const QString text = editor->toPlainText();
        const int shownLines = std::min(c.lines, previewTextLimitLines);
        // Lines are counted as line feeds, plus one when the text does not end with one. For
        // example, "a\nb\n" gives 2 + 0 = 2 and "a\nb" gives 1 + 1 = 2.
        EXPECT_EQ(text.count(QLatin1Char('\n')) + (text.endsWith(QLatin1Char('\n')) ? 0 : 1), shownLines);
        // The body is plain ASCII, so reading it as Latin-1 gives the same characters. The shown
        // text must be an exact prefix of it.
        EXPECT_TRUE(QString::fromLatin1(body).startsWith(text));
        QLabel* note = nullptr;
        if (c.noted) {
            EXPECT_TRUE(truncationNoteShows(sheet, note));
            ASSERT_NE(note, nullptr);
            // The number in the note is formatted for the current locale, so the expected string
            // is built the same way.
            EXPECT_EQ(note->text(), QStringLiteral("Only the first ") + QLocale().toString(previewTextLimitLines) +
                                        QStringLiteral(" lines are shown. Download the file to see all of it."));
        } else {
            EXPECT_EQ(sheet->content()->findChild<QLabel*>("truncated"), nullptr);
        }
        // Accepting closes the sheet, and browserSettle lets it go before the next case opens a
        // new one.
        sheet->accept();
        browserSettle();
    }
}

// The view starts a new line at each of these; every one counts towards the bound, and what is left out is said.
TEST_F(PreviewSheetReady, EveryLineEndingTheViewBreaksAtCountsTowardsTheBound)
{
    window.resize(900, 700);
    window.show();
    struct Case {
        const char* what;
        std::vector<QString> endings; // taken in turn, line after line
        bool everyOtherLineEmpty = false; // so that two endings meet
    };
    const Case cases[] = {
        {"line feeds", {QStringLiteral("\n")}},
        {"carriage returns with line feeds", {QStringLiteral("\r\n")}},
        {"carriage returns alone", {QStringLiteral("\r")}},
        {"line separators", {QStringLiteral("\u2028")}},
        {"paragraph separators", {QStringLiteral("\u2029")}},
        {"a text document's frame edges", {QStringLiteral("\uFDD0"), QStringLiteral("\uFDD1")}},
        {"all of them mixed",
         {QStringLiteral("\r"), QStringLiteral("\n"), QStringLiteral("\u2029"), QStringLiteral("\r\n"),
          QStringLiteral("\u2028")}},
        {"separators right after carriage returns",
         {QStringLiteral("\r"), QStringLiteral("\u2028"), QStringLiteral("\r"), QStringLiteral("\u2029")},
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString body;
        QStringList lines;
        // Five lines past the bound are written, so a truncation note is always expected.
        for (int i = 0; i < previewTextLimitLines + 5; ++i) {
            lines << (c.everyOtherLineEmpty && i % 2 == 1 ? QString() : QStringLiteral("row ") + QString::number(i));
            body += lines.back() + c.endings[std::size_t(i) % c.endings.size()];
        }
        const B2FileVersion entry =
            files.put("endings/" + std::to_string(++n) + ".txt", body.toUtf8(), "text/plain");
        PreviewSheet* sheet = nullptr;
        QPlainTextEdit* editor = nullptr;
        ASSERT_NO_FATAL_FAILURE(openText(entry, sheet, editor));
        ASSERT_TRUE(keysWaitUntil([&] { return !editor->document()->isEmpty(); }));
        // The view reads every break it makes as a line feed.
        EXPECT_EQ(editor->toPlainText(), lines.mid(0, previewTextLimitLines).join(QLatin1Char('\n')));
        // Each line is a block of its own, as with line feeds: the view lays out one block at a time, so a block
        // holding many lines would be laid out whole on the GUI thread.
        EXPECT_EQ(editor->document()->blockCount(), previewTextLimitLines);
        // A line from the middle is checked, to catch breaks that land one character off.
        EXPECT_EQ(editor->document()->findBlockByNumber(7).text(), lines[7]);
        QLabel* note = nullptr;
        EXPECT_TRUE(truncationNoteShows(sheet, note));
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text(), QStringLiteral("Only the first ") + QLocale().toString(previewTextLimitLines) +
                                    QStringLiteral(" lines are shown. Download the file to see all of it."));
        sheet->accept();
        browserSettle();
    }
}

// Each case puts a file of one kind and checks the content widget, the title, the size label and
// the download button.
TEST_F(PreviewSheetReady, ShowsEachKindOfFileInTheSheet)
{
    window.resize(900, 700);
    window.show();
    struct Case {
        std::string name;
        QByteArray body;
        std::string type;
        QString content;
        QString title;
        QString shot;
    };
    // The last name holds markup characters; its title must be shown literally, taken from the
    // last path segment.
    const Case cases[] = {
        {"notes/readme.txt", "Line one\n<b>not bold</b>\n", "text/plain", "text", "readme.txt", "preview-text.png"},
        {"photos/sunset.png", pngBytes(), "image/png", "image", "sunset.png", "preview-image.png"},
        {"docs/2024/report.pdf", pdfBytes(), "application/pdf", "pdf", "report.pdf", "preview-pdf.png"},
        {"photos/huge.png", hugeCanvasPng(), "image/png", "other", "huge.png", {}},
        {"data/<b>blob.bin", QByteArray("\x00\x01\x02\xff", 4), "application/octet-stream", "other", "<b>blob.bin",
         "preview-other.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const B2FileVersion entry = files.put(c.name, c.body, c.type);
        PreviewSheet* sheet = openPreview(&window, model, entry, files.session, {});
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(settled(sheet));
        EXPECT_EQ(shown(sheet), c.content);
        // The title label is cast to MiddleElidedLabel so that fullText gives the name before any
        // eliding.
        EXPECT_EQ(static_cast<MiddleElidedLabel*>(sheet->titleLabel())->fullText(), c.title);
        // The size label shows the formatted byte count of what was put.
        EXPECT_EQ(sheet->sizeLabel()->text(), formattedBytes(c.body.size()));
        EXPECT_TRUE(sheet->downloadButton()->isVisible());
        if (c.content == "text") {
            // Read on a worker: the text arrives after the sheet shows its place.
            auto* editor = sheet->content()->findChild<QPlainTextEdit*>();
            ASSERT_TRUE(keysWaitUntil([&] { return !editor->document()->isEmpty(); }));
            // The text must come through unchanged, with "<b>not bold</b>" shown as written rather
            // than as markup.
            EXPECT_EQ(editor->toPlainText(), QString::fromUtf8(c.body));
        } else if (c.content == "image") {
            // Decoded on a worker: the picture arrives after the sheet shows its place.
            ASSERT_TRUE(keysWaitUntil([&] { return !static_cast<QLabel*>(sheet->content())->pixmap().isNull(); }));
            EXPECT_FALSE(sheet->content()->grab().isNull());
            EXPECT_FALSE(static_cast<QLabel*>(sheet->content())->pixmap().isNull());
        } else if (c.content == "pdf") {
            // For a pdf preview, the content widget is the QPdfView itself, and its document must
            // hold the single page that pdfBytes wrote.
            auto* view = static_cast<QPdfView*>(sheet->content());
            ASSERT_NE(view->document(), nullptr);
            EXPECT_EQ(view->document()->pageCount(), 1);
        } else {
            // In the other view, a label named "title" repeats the file's name beside its icon.
            EXPECT_EQ(sheet->content()->findChild<QLabel*>("title")->text(), c.title);
            // An image too large to decode says so; a file of another type shows only its icon and name.
            auto* note = sheet->content()->findChild<QLabel*>("note");
            if (c.type == "image/png") {
                ASSERT_NE(note, nullptr);
                EXPECT_EQ(note->text(), QStringLiteral("This image is too large to show here (40000 \u00D7 40000 pixels)."));
            } else {
                EXPECT_EQ(note, nullptr);
            }
        }
        // Names are outside input: never read as markup.
        for (QLabel* label : sheet->findChildren<QLabel*>()) {
            // Empty labels are skipped, because only labels that show text can show markup.
            if (!label->text().isEmpty()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            }
        }
        if (!c.shot.isEmpty()) {
            QTest::qWait(50); // the PDF view renders its pages on a thread of its own
            saveShot(sheet, c.shot);
        }
        sheet->accept();
        // Accepting the sheet also clears the model's entry.
        EXPECT_FALSE(model.entry().has_value());
    }
}

// splitLongLines inserts a line feed after every limit UTF-16 units of a line, and the count
// restarts at each line end. For example, "abcdef\nxy\nabcd" with 3 gives "abc", "def", "xy",
// "abc" and "d".
TEST(PreviewKinds, LongLinesAreShownInPiecesOfTheLineLimit)
{
    const QString pair = QStringLiteral("\U0001F600"); // two UTF-16 units
    // A line of exactly previewLineLimit units is left whole; one unit more puts a single
    // character on a new piece.
    const QString atLimit(previewLineLimit, QLatin1Char('a'));
    struct Case {
        QString text;
        int limit;
        QString shown;
    };
    const Case cases[] = {
        {QStringLiteral("short\nlines\n"), 5, QStringLiteral("short\nlines\n")},
        {QStringLiteral("abcdefg"), 3, QStringLiteral("abc\ndef\ng")},
        {QStringLiteral("abcdef\nxy\nabcd"), 3, QStringLiteral("abc\ndef\nxy\nabc\nd")},
        // The pair stays whole: the piece before it is one unit shorter.
        {QStringLiteral("ab") + pair + QStringLiteral("cd"), 3, QStringLiteral("ab\n") + pair + QStringLiteral("c\nd")},
        {atLimit, previewLineLimit, atLimit},
        {atLimit + QStringLiteral("b"), previewLineLimit, atLimit + QStringLiteral("\nb")},
        // Lines end where the view ends them, not only at line feeds.
        {QStringLiteral("abc\rdefg\u2029xy\r\nabcd"), 3, QStringLiteral("abc\rdef\ng\u2029xy\r\nabc\nd")},
    };
    // The first 20 characters of the input identify a failing case.
    for (const Case& c : cases)
        EXPECT_EQ(splitLongLines(c.text, c.limit), c.shown) << c.text.left(20).toStdString();
}

TEST_F(PreviewSheetReady, AOneLineFileReachesTheLayoutInBoundedLines)
{
    window.show();
    QByteArray line;
    // Appends JSON-like pairs with no line feed until the line reaches at least 60000 bytes.
    for (int i = 0; line.size() < 60'000; ++i)
        line += "{\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i * 7) + "},";
    const B2FileVersion entry = files.put("data/minified.json.txt", line, "text/plain");
    PreviewSheet* sheet = openPreview(&window, model, entry, files.session, {});
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(settled(sheet));
    ASSERT_EQ(shown(sheet), "text");
    auto* editor = sheet->content()->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(keysWaitUntil([&] { return !editor->document()->isEmpty(); }));
    int longest = 0;
    for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length() - 1);
    EXPECT_LE(longest, previewLineLimit);
    // More than one block proves that the single line was split before it reached the document.
    EXPECT_GT(editor->document()->blockCount(), 1);
    // Nothing of the text is lost: only the line breaks of the display were added.
    EXPECT_EQ(editor->toPlainText().remove(QLatin1Char('\n')), QString::fromUtf8(line));
    sheet->accept();
}

TEST_F(PreviewSheetReady, ALineBeyondTheTextCapShowsFromItsStartInWrappedPieces)
{
    window.resize(900, 700);
    window.show();
    // One line of base64 longer than the part of a file the sheet reads.
    QByteArray line;
    // The line runs 3000 bytes past the read bound, so the read part ends in the middle of the
    // line.
    line.reserve(previewTextLimitBytes + 3000);
    for (quint32 seed = 7; line.size() < previewTextLimitBytes + 3000;) {
        // A fixed seed makes the same pseudo-random line on every run. Taking seed >> 26 keeps the
        // top six bits, an index from 0 to 63 into the 64-character alphabet.
        seed = seed * 1664525u + 1013904223u;
        line += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[seed >> 26];
    }
    const B2FileVersion entry = files.put("data/blob.b64.txt", line, "text/plain");
    PreviewSheet* sheet = nullptr;
    QPlainTextEdit* editor = nullptr;
    ASSERT_NO_FATAL_FAILURE(openText(entry, sheet, editor));
    // Waiting for more than one block means the text has arrived and has been split into pieces.
    ASSERT_TRUE(keysWaitUntil([&] { return editor->isVisible() && editor->document()->blockCount() > 1; }));
    // Paints the viewport now, so that the top block has a layout the checks below can read.
    editor->viewport()->repaint();

    // The top left of the view is the start of the line, as its first piece of the line limit.
    const QString start = QString::fromLatin1(line.left(previewLineLimit));
    // The point (4, 4) lies just inside the view's top left corner.
    const QTextBlock top = editor->cursorForPosition(QPoint(4, 4)).block();
    EXPECT_EQ(top.blockNumber(), 0);
    EXPECT_EQ(top.text(), start);
    EXPECT_EQ(editor->verticalScrollBar()->value(), 0);
    // Each piece is wrapped to the view's width like any line: nothing to scroll sideways for.
    ASSERT_NE(top.layout(), nullptr);
    EXPECT_GT(top.layout()->lineCount(), 1);
    EXPECT_EQ(editor->horizontalScrollBar()->maximum(), 0);
    int longest = 0;
    for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length() - 1);
    // The line is far longer than one piece, so at least one block is exactly previewLineLimit
    // characters.
    EXPECT_EQ(longest, previewLineLimit);
    // Only the first part is read, and the sheet says so; no character of that part is lost.
    EXPECT_EQ(editor->toPlainText().remove(QLatin1Char('\n')), QString::fromLatin1(line.left(previewTextLimitBytes)));
    QLabel* note = nullptr;
    EXPECT_TRUE(truncationNoteShows(sheet, note));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("Only the first ") + formattedBytes(previewTextLimitBytes) +
                                QStringLiteral(" is shown. Download the file to see all of it."));
    sheet->accept();
}

TEST_F(PreviewSheetReady, APictureIsDecodedAtTheSizeTheSheetShows)
{
    window.resize(900, 700);
    window.show();
    // A solid 4000 by 3000 picture, much larger than the sheet, so decoding at full size would be
    // caught.
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(QColor(30, 90, 160));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    big.save(&buffer, "PNG");
    const B2FileVersion entry = files.put("photos/big.png", png, "image/png");
    PreviewSheet* sheet = openPreview(&window, model, entry, files.session, {});
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(settled(sheet));
    ASSERT_EQ(shown(sheet), "image");
    ASSERT_TRUE(keysWaitUntil([&] { return !static_cast<QLabel*>(sheet->content())->pixmap().isNull(); }));
    const QSize decoded = previewImageDecodedSize(sheet->content());
    // The room is the sheet's size, but at least 760 by 620, in device pixels. The decoded size
    // must fit inside it.
    const QSize room = sheet->size().expandedTo(QSize(760, 620)) * sheet->devicePixelRatioF();
    EXPECT_LE(decoded.width(), room.width());
    EXPECT_LE(decoded.height(), room.height());
    // The shape is kept: 4 by 3.
    EXPECT_NEAR(double(decoded.width()) / decoded.height(), 4.0 / 3.0, 0.01);
    sheet->accept();
}

TEST_F(PreviewSheetReady, AReadyPreviewIsReplacedOnlyWhenThePathChanges)
{
    window.show();
    // Two distinct files, so that switching between them changes the stored path.
    const B2FileVersion first = files.put("same/one.txt", "one", "text/plain");
    const B2FileVersion second = files.put("same/two.txt", "two", "text/plain");
    PreviewSheet* sheet = openPreview(&window, model, first, files.session, {});
    ASSERT_TRUE(settled(sheet));
    // A QPointer goes null if the widget is deleted, so the comparisons below never read a freed
    // widget.
    QPointer<QWidget> view = sheet->content();
    // The same version again: a cache hit with the same path keeps the shown preview.
    EXPECT_EQ(openPreview(&window, model, first, files.session, {}), sheet);
    EXPECT_EQ(sheet->content(), view.data());
    EXPECT_EQ(openPreview(&window, model, second, files.session, {}), sheet);
    // The stored preview's path ends with the second version's file ID plus its extension, which
    // shows that the switch happened.
    ASSERT_TRUE(keysWaitUntil([&] { return sheet->shownPath().endsWith(q(*second.fileID) + ".txt"); }));
    EXPECT_TRUE(keysWaitUntil([&] { return sheet->content()->findChild<QPlainTextEdit*>()->toPlainText() == "two"; }));
    // A new content widget replaced the old one once the path changed.
    EXPECT_NE(sheet->content(), view.data());
    sheet->accept();
}

TEST_F(PreviewSheetStates, ProgressLargeFileQuestionAndFailure)
{
    window.show();
    QList<B2FileVersion> downloads;
    // The callback only records each version handed to it, so the test can check what was
    // downloaded.
    auto download = [&downloads](const B2FileVersion& entry) { downloads << entry; };

    // Size unknown: the spinner alone.
    const B2FileVersion empty = files.put("states/empty.txt", "", "text/plain");
    PreviewSheet* sheet = openPreview(&window, model, empty, files.session, download);
    EXPECT_EQ(shown(sheet), "fetching");
    EXPECT_EQ(sheet->content()->findChild<QLabel*>("progressText"), nullptr);
    ASSERT_TRUE(settled(sheet));
    sheet->accept();

    // Size known: the bar and "<done> of <total>".
    const B2FileVersion body = files.put("states/body.txt", QByteArray(3000, 'x'), "text/plain");
    // Delays the next single download by 200 ms, so the fetching view can be inspected before it
    // settles.
    files.world.emulator.injectFault("b2_download_file_by_id", browserDelay(200), 1);
    sheet = openPreview(&window, model, body, files.session, download);
    ASSERT_EQ(shown(sheet), "fetching");
    EXPECT_EQ(sheet->content()->findChild<QLabel*>("progressText")->text(),
              formattedBytes(0) + " of " + formattedBytes(3000));
    // The progress bar keeps a fixed width of 260.
    EXPECT_EQ(sheet->content()->findChild<QProgressBar*>()->width(), 260);
    ASSERT_TRUE(settled(sheet));
    EXPECT_EQ(shown(sheet), "text");
    sheet->accept();

    // Too large: asked first; "Preview Anyway" fetches.
    B2FileVersion large = files.put("states/large.txt", "large, as B2 claims", "text/plain");
    // Only the local copy of the version claims 60 MB, while the stored file stays small. The
    // sheet judges by this listed length and so asks before fetching.
    large.contentLength = 60'000'000;
    sheet = openPreview(&window, model, large, files.session, download);
    ASSERT_EQ(shown(sheet), "confirmSize");
    auto* question = static_cast<ContentUnavailableView*>(sheet->content());
    EXPECT_EQ(question->title(), "Large file");
    EXPECT_EQ(question->description(), "This is " + formattedBytes(60'000'000) +
                                           ". Previewing it means downloading all of it, which takes time and counts "
                                           "as egress on your account.");
    EXPECT_EQ(question->buttonTitles(), (QStringList{"Preview Anyway", "Download Instead"}));
    saveShot(sheet, QStringLiteral("preview-large-file.png"));
    // Clicking "Preview Anyway" starts the fetch at once, which is why the state is already
    // "fetching" on the next line.
    question->button("Preview Anyway")->click();
    EXPECT_EQ(shown(sheet), "fetching");
    ASSERT_TRUE(settled(sheet));
    EXPECT_EQ(shown(sheet), "text");
    sheet->accept();

    // "Download Instead" hands the version to the download and closes.
    large.fileID = "4_zunfetched_large";
    sheet = openPreview(&window, model, large, files.session, download);
    // The sheet deletes itself later, so a QPointer is used to see it go.
    QPointer<PreviewSheet> alive(sheet);
    static_cast<ContentUnavailableView*>(sheet->content())->button("Download Instead")->click();
    // The download gets exactly this version once, and the model is cleared before the sheet
    // disappears.
    ASSERT_EQ(downloads.size(), 1);
    EXPECT_EQ(downloads[0], large);
    EXPECT_FALSE(model.entry().has_value());
    EXPECT_TRUE(keysWaitUntil([&] { return alive.isNull(); }));

    // A refusal: the failure view with B2's words; Download stays.
    const B2FileVersion refused = files.put("states/refused.txt", "no", "text/plain");
    // The next download is refused once, so the sheet ends in the failure view.
    files.world.emulator.injectFault("b2_download_file_by_id", browserRefusal(), 1);
    sheet = openPreview(&window, model, refused, files.session, download);
    ASSERT_TRUE(settled(sheet));
    ASSERT_EQ(shown(sheet), "failed");
    auto* failure = static_cast<ContentUnavailableView*>(sheet->content());
    EXPECT_EQ(failure->title(), "Could not preview this file");
    EXPECT_TRUE(failure->description().contains("refused")) << failure->description().toStdString();
    // The failure view offers no buttons of its own; the sheet's download button remains visible
    // instead.
    EXPECT_TRUE(failure->buttonTitles().isEmpty());
    saveShot(sheet, QStringLiteral("preview-failed.png"));
    EXPECT_TRUE(sheet->downloadButton()->isVisible());
    // The download button hands the refused version to the callback, and the model is cleared
    // again.
    sheet->downloadButton()->click();
    ASSERT_EQ(downloads.size(), 2);
    EXPECT_EQ(downloads[1], refused);
    EXPECT_FALSE(model.entry().has_value());
}

TEST_F(PreviewSheetStates, EveryWayOutClosesTheModel)
{
    window.show();
    const B2FileVersion entry = files.put("ways/out.txt", "out", "text/plain");
    // A copy of the version with action set to hide. openPreview returns nullptr for it and opens
    // no sheet.
    B2FileVersion marker = entry;
    marker.action = nuvelo::B2FileAction::hide;
    EXPECT_EQ(openPreview(&window, model, marker, files.session, {}), nullptr);

    struct Way {
        const char* name;
        std::function<void(PreviewSheet*)> leave;
    };
    // Keys, the Done button and a close from outside the sheet must all clear the model and delete
    // the sheet.
    const Way ways[] = {
        {"Escape", [](PreviewSheet* sheet) { QTest::keyClick(sheet, Qt::Key_Escape); }},
        {"Return", [](PreviewSheet* sheet) { QTest::keyClick(sheet, Qt::Key_Return); }},
        {"Done", [](PreviewSheet* sheet) { sheet->doneButton()->click(); }},
        {"the model closed elsewhere", [this](PreviewSheet*) { model.close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Each way opens a new sheet on the same file, since the one before has been deleted.
        PreviewSheet* sheet = openPreview(&window, model, entry, files.session, {});
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(settled(sheet));
        QPointer<PreviewSheet> alive(sheet);
        way.leave(sheet);
        // The model is cleared at once, while the sheet goes away later, hence the wait on the
        // QPointer.
        EXPECT_FALSE(model.entry().has_value());
        EXPECT_TRUE(keysWaitUntil([&] { return alive.isNull(); }));
    }
}
