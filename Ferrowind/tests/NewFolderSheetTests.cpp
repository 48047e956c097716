/*
 * Checks the folder-name rules and the NewFolderSheet dialog. A table of names and prefixes runs
 * through validateFolderName and folderLocationLine, and two widget tests type into a shown sheet
 * to check the location line, the Create button, Return, Escape and Cancel. The three message
 * constants are the exact lines the location label shows in place of "In …" when a name is
 * refused.
 */
#include "NewFolderSheet.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

const QString slashLine = QStringLiteral("A folder name cannot contain a slash. Make one folder, then another inside it.");
const QString longLine = QStringLiteral(
    "That name is too long for Backblaze: a folder name is limited to 250 bytes, and the whole path to 1,024.");
const QString badCharacterLine = QStringLiteral("That name contains a character Backblaze does not allow.");

} // namespace

TEST(FolderNameRules, ValidateAndTheLocationLine)
{
    using P = FolderNameProblem;
    // A problem of nullopt means the name is accepted; line is the expected location text for the
    // bucket "photos".
    struct Case {
        QString name;
        QString prefix;
        std::optional<P> problem;
        QString line;
    };
    const QString threeByteChar = QStringLiteral("\u20ac");
    // An empty or blank name is refused yet still shows the location; the prefix is shown without
    // its trailing slash, and the bucket when the prefix is empty. A slash is reported before
    // length. A tab inside the name or 127 is refused, a trailing tab is not, and 133 passes.
    // Length counts UTF-8 bytes, so 100 three-byte characters make 300 and fail. With a 1,000-byte
    // prefix, 15 more bytes pass and 16 fail.
    const Case cases[] = {
        {"", "", P::empty, "In photos"},
        {"   ", "a/b/", P::empty, "In a/b"},
        {"Raw", "", std::nullopt, "In photos"},
        {"Raw", "a/b", std::nullopt, "In a/b"},
        {"a/b", "", P::containsSlash, slashLine},
        {QString(300, u'x') + "/\t", "", P::containsSlash, slashLine}, // a slash wins over the length
        {"a\tb", "", P::invalidCharacter, badCharacterLine},
        {"ab\t", "", std::nullopt, "In photos"},
        {QStringLiteral("a\u007fb"), "", P::invalidCharacter, badCharacterLine},
        {QStringLiteral("a\u0085b"), "", std::nullopt, "In photos"}, // above 127: allowed
        {QString(250, u'x'), "", std::nullopt, "In photos"},
        {QString(251, u'x'), "", P::tooLong, longLine},
        {threeByteChar.repeated(100), "", P::tooLong, longLine}, // 100 characters, 300 bytes
        {QString(15, u'n'), QString(999, u'p') + "/", std::nullopt, "In " + QString(999, u'p')},
        {QString(16, u'n'), QString(999, u'p') + "/", P::tooLong, longLine},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validateFolderName(c.name, c.prefix), c.problem) << c.name.left(20).toStdString();
        EXPECT_EQ(folderLocationLine(c.name, c.prefix, QStringLiteral("photos")), c.line) << c.name.left(20).toStdString();
    }
    // An empty string holds no control character.
    EXPECT_FALSE(containsControlCharacter(QString()));
}

TEST(NewFolderSheetView, TypedIntoAsAPersonWould)
{
    QWidget window;
    window.resize(500, 300);
    window.show();
    QStringList created;
    // The sheet is parented to the window, so it is deleted with it; the callback records each
    // name the sheet creates.
    auto* sheet = new NewFolderSheet(QStringLiteral("photos"), QStringLiteral("2024/"),
                                     [&](const QString& name) { created << name; }, &window);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->locationLabel()->text(), QStringLiteral("In 2024"));
    // Plain text, so a typed name is never read as markup.
    EXPECT_EQ(sheet->locationLabel()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(sheet->createButton()->isEnabled());

    sheet->nameField()->setFocus();
    QTest::keyClicks(sheet->nameField(), QStringLiteral("raw/jpeg"));
    EXPECT_EQ(sheet->locationLabel()->text(), slashLine);
    EXPECT_FALSE(sheet->createButton()->isEnabled());
    // A screenshot is saved only when FERROWIND_SHOTS names a directory, which is created first.
    const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        EXPECT_TRUE(sheet->grab().save(QDir(shots).filePath(QStringLiteral("new-folder-sheet-slash.png"))));
    }
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    // With a refused name, Return leaves the sheet open and calls nothing.
    EXPECT_TRUE(sheet->isVisible()); // refused: Return does nothing
    EXPECT_TRUE(created.isEmpty());

    sheet->nameField()->clear();
    QTest::keyClicks(sheet->nameField(), QStringLiteral(" Raw "));
    EXPECT_TRUE(sheet->createButton()->isEnabled());
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    // Surrounding spaces do not block creation, and the name reaches the callback untrimmed.
    EXPECT_EQ(created, QStringList{" Raw "}); // as typed; the model trims
}

TEST(NewFolderSheetView, EscapeAndCancelCreateNothing)
{
    QWidget window;
    window.show();
    bool created = false;
    // Runs the same flow once for each way of dismissing, each time on a new sheet, with one flag
    // shared across both runs.
    for (bool escape : {true, false}) {
        auto* sheet = new NewFolderSheet(QStringLiteral("photos"), QString(), [&](const QString&) { created = true; },
                                         &window);
        sheet->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        QTest::keyClicks(sheet->nameField(), QStringLiteral("Raw"));
        if (escape)
            QTest::keyClick(sheet->nameField(), Qt::Key_Escape);
        else
            QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_EQ(sheet->result(), QDialog::Rejected);
    }
    EXPECT_FALSE(created);
}
