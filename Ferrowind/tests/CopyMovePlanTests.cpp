/*
 * Tests the clipboard record and the copy or move plan built from it. Fixtures come from the
 * helpers below: items, records from a fixed source account and bucket, and plans into a fixed
 * destination bucket. The record tests check the exact JSON bytes, strict reading, writing to the
 * system clipboard (including records whose items are produced on a worker thread), sorting, and
 * copy-on-write rows. The plan tests check refusals, numbered names, collision counts and the
 * user-facing texts. A last test checks how the runner merges unit lists.
 */
#include "CopyMovePlan.h"
#include "CopyMoveRunner.h"

#include <QApplication>
#include <QClipboard>
#include <QLocale>
#include <QMimeData>

#include "support/FailsafeGate.h"
#include "support/KeysTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace {

using Item = B2Clipboard::Item;
using Verb = CopyMovePlan::Verb;
using Kind = CopyMovePlan::Refusal::Kind;

// Builds a visible, unlocked, non-folder item whose fileID joins "id-", the name and the upload
// time, so two versions of one name get different IDs: file("b", 1, 9) gets "id-b9".
Item file(const QString& name, std::int64_t length = 10, std::int64_t uploaded = 1)
{
    return Item{name, QStringLiteral("id-") + name + QString::number(uploaded), false, false, length, uploaded, false};
}

// A folder has no fileID and zero length and timestamp, so its JSON leaves the fileID key out.
Item folder(const QString& name)
{
    return Item{name, std::nullopt, true, false, 0, 0, false};
}

// Every record comes from account "acct" and bucket ID "src-bucket", named "photos-bucket". Unit
// defaults to file.
B2Clipboard clipboard(std::vector<Item> items, const QString& prefix = QString(),
                      B2Clipboard::Unit unit = B2Clipboard::Unit::file)
{
    return B2Clipboard{QStringLiteral("acct"), QStringLiteral("src-bucket"), QStringLiteral("photos-bucket"), prefix,
                       unit, std::move(items)};
}

// Plans always target account "acct" and a bucket named "media". The default bucket ID differs
// from the record's "src-bucket", so a same-folder case only arises when a caller passes
// "src-bucket". keepBoth defaults to numbering names that are already there.
CopyMovePlan plan(Verb verb, const B2Clipboard& record, const QString& prefix, QSet<QString> existing = {},
                  bool keepBoth = true, const QString& bucketID = QStringLiteral("dst-bucket"))
{
    return CopyMovePlan::build(verb, record, QStringLiteral("acct"), bucketID, QStringLiteral("media"), prefix,
                               existing, keepBoth);
}

class PasteTexts : public ::testing::Test {
protected:
    // The expected texts rely on English grouping and decimals ("1,204", "1.5"). EtaText switches
    // the default locale to German part-way, and this reset runs again before each test.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

} // namespace

// ---- The clipboard record ----

TEST(ClipboardRecord, RoundTripsAndLeavesOutAMissingFileID)
{
    // One folder without a fileID plus one file with one, so exactly one "fileID" key is expected.
    const B2Clipboard record = clipboard({folder(QStringLiteral("docs/")), file(QStringLiteral("a.txt"))});
    const QByteArray json = record.toJSON();
    EXPECT_FALSE(json.contains(' '));
    EXPECT_EQ(json.count("fileID"), 1);
    EXPECT_FALSE(json.contains("null"));
    EXPECT_EQ(B2Clipboard::fromJSON(json), record);
}

TEST(ClipboardRecord, WritesCompactJSONWithKeysInOrderAndNamesEscaped)
{
    // Other programs (and older copies of this one) read these bytes: keys sorted, no spaces, names in UTF-8 with
    // only the quote, the backslash and control characters escaped.
    Item version{QStringLiteral("v"), QStringLiteral("4_z\"id"), false, true, 9223372036854775807, -1, true};
    // The bucket ID holds a backslash, so escaping is checked on record fields as well as on
    // names.
    const B2Clipboard whole{QStringLiteral("acct"), QStringLiteral("b\\1"), QStringLiteral("photos"),
                            QStringLiteral("docs/"), B2Clipboard::Unit::version,
                            {folder(QStringLiteral("docs/sub/")), version}};
    // Keys are sorted at both levels and the folder row has no fileID. The largest int64 length
    // and a negative timestamp are written exactly.
    EXPECT_EQ(whole.toJSON(),
              QByteArray(R"({"accountID":"acct","bucketID":"b\\1","bucketName":"photos","items":[)"
                         R"({"contentLength":0,"fileName":"docs/sub/","isFolder":true,"isHideMarker":false,)"
                         R"("isLocked":false,"uploadTimestamp":0},)"
                         R"({"contentLength":9223372036854775807,"fileID":"4_z\"id","fileName":"v","isFolder":false,)"
                         R"("isHideMarker":true,"isLocked":true,"uploadTimestamp":-1}],"prefix":"docs/","unit":"version"})"));

    struct Case {
        QString name;
        QByteArray written;
    };
    const Case cases[] = {
        {QStringLiteral("plain name.txt"), "plain name.txt"},
        {QStringLiteral("say \"hi\"\\now/then"), R"(say \"hi\"\\now/then)"},
        {QStringLiteral("t\tn\nr\rb\bf\f"), R"(t\tn\nr\rb\bf\f)"},
        {QString(QChar(1)) + QChar(0x1f) + QChar(0x7f), QByteArray(R"(\u0001\u001f)") + '\x7f'},
        {QString(QChar(0)) + QStringLiteral("x"), R"(\u0000x)"},
        {QStringLiteral("caf\u00e9 \u20ac \U0001F600"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        const B2Clipboard record = clipboard({Item{c.name, std::nullopt, false, false, 5, 7, false}});
        EXPECT_EQ(record.toJSON(),
                  R"({"accountID":"acct","bucketID":"src-bucket","bucketName":"photos-bucket","items":[)"
                  R"({"contentLength":5,"fileName":")" + c.written + R"(","isFolder":false,"isHideMarker":false,)"
                  R"("isLocked":false,"uploadTimestamp":7}],"prefix":"","unit":"file"})")
            << c.written.constData();
        // Every escaped form must also read back to an equal record.
        EXPECT_EQ(B2Clipboard::fromJSON(record.toJSON()), record) << c.written.constData();
    }
}

TEST(ClipboardRecord, ReadsOnlyWellFormedRecords)
{
    // The item keys are deliberately unsorted, so reading must not depend on the order that
    // writing produces.
    const QByteArray item = R"("fileName":"a","isFolder":false,"isHideMarker":false,"contentLength":5,)"
                            R"("uploadTimestamp":7,"isLocked":false)";
    // The unit is spliced in unquoted, so a case can supply a non-string unit.
    auto record = [&](const QByteArray& unit, const QByteArray& itemText) {
        return R"({"accountID":"a","bucketID":"b","bucketName":"n","prefix":"","unit":)" + unit + R"(,"items":[{)"
            + itemText + "}]}";
    };
    struct Case {
        const char* what;
        QByteArray json;
        bool accepted;
        std::optional<QString> fileID;
    };
    // A missing or null fileID both read as nullopt, and unknown keys are ignored. Reading rejects
    // an unknown unit, a wrongly typed field, a length of 2^63 or a fraction, and a null or
    // missing flag. The largest int64 length and an empty item list are accepted.
    const Case cases[] = {
        {"no fileID", record(R"("file")", item), true, std::nullopt},
        {"null fileID", record(R"("file")", R"("fileID":null,)" + item), true, std::nullopt},
        {"a fileID", record(R"("version")", R"("fileID":"4_z",)" + item), true, QStringLiteral("4_z")},
        {"unknown keys", record(R"("file")", R"("extra":[1],)" + item), true, std::nullopt},
        {"unit files", record(R"("files")", item), false, std::nullopt},
        {"unit of another type", record("1", item), false, std::nullopt},
        {"fileID of another type", record(R"("file")", R"("fileID":5,)" + item), false, std::nullopt},
        {"length as text", record(R"("file")", QByteArray(item).replace(R"("contentLength":5)", R"("contentLength":"5")")),
         false, std::nullopt},
        {"length above 64 bits", record(R"("file")", QByteArray(item).replace("5,", "9223372036854775808,")), false,
         std::nullopt},
        {"largest length", record(R"("file")", QByteArray(item).replace("5,", "9223372036854775807,")), true,
         std::nullopt},
        {"length as a fraction", record(R"("file")", QByteArray(item).replace("5,", "5.5,")), false, std::nullopt},
        {"null flag", record(R"("file")", QByteArray(item).replace(R"("isLocked":false)", R"("isLocked":null)")), false,
         std::nullopt},
        {"missing flag", record(R"("file")", QByteArray(item).replace(R"(,"isLocked":false)", "")), false, std::nullopt},
        {"not JSON", "{", false, std::nullopt},
        {"empty items", R"({"accountID":"a","bucketID":"b","bucketName":"n","prefix":"","unit":"file","items":[]})",
         true, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto read = B2Clipboard::fromJSON(c.json);
        EXPECT_EQ(read.has_value(), c.accepted) << c.what;
        // The fileID is compared only for accepted records that have a row.
        if (read && !read->items.empty()) {
            EXPECT_EQ(read->items.front().fileID, c.fileID) << c.what;
        }
    }
}

TEST(ClipboardRecord, WritesTheRecordAndTheNamesToTheClipboard)
{
    QClipboard* board = QApplication::clipboard();
    const B2Clipboard record = clipboard({file(QStringLiteral("a.txt")), file(QStringLiteral("b.txt"))});
    // Writing offers the record and, as plain text, the item names joined by newlines.
    record.write(board);
    const QMimeData* data = board->mimeData();
    ASSERT_TRUE(B2Clipboard::isAvailable(data));
    EXPECT_EQ(data->text(), QStringLiteral("a.txt\nb.txt"));
    EXPECT_EQ(B2Clipboard::read(data), record);

    // Once plain text from elsewhere replaces the contents, the record is gone and read gives
    // nullopt.
    board->setText(QStringLiteral("from another program"));
    EXPECT_FALSE(B2Clipboard::isAvailable(board->mimeData()));
    EXPECT_EQ(B2Clipboard::read(board->mimeData()), std::nullopt);
}

// Items made on a worker reach the clipboard whole: until then it keeps what it held, so that a read (another
// program reads the clipboard as soon as it changes) answers at once and never offers half a record.
TEST(ClipboardRecord, ARecordMadeOnAWorkerIsOfferedOnlyWholeAndAReadNeverWaitsForIt)
{
    QClipboard* board = QApplication::clipboard();
    board->setText(QStringLiteral("before"));
    // The items are held until the test lets them go.
    FailsafeGate gate;
    // The count is shared with the worker's callable, so it is atomic and held by shared_ptr.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const B2Clipboard empty = clipboard({}, QStringLiteral("docs/"));
    // The producer blocks on the gate. Everything up to gate.open() therefore runs while the items
    // are still unmade.
    B2Clipboard::write(board, empty, [opened = gate.opened(), calls] {
        opened.wait();
        ++*calls;
        return std::vector<Item>{file(QStringLiteral("docs/b.txt")), folder(QStringLiteral("docs/a/"))};
    });
    EXPECT_EQ(board->text(), QStringLiteral("before"));
    EXPECT_FALSE(B2Clipboard::isAvailable(board->mimeData()));
    EXPECT_EQ(B2Clipboard::read(board->mimeData()), std::nullopt);
    EXPECT_EQ(*calls, 0); // nothing above waited for the items

    gate.open();
    // Once released, the record lands asynchronously, so the test waits for it instead of checking
    // at once.
    ASSERT_TRUE(keysWaitUntil([&] { return B2Clipboard::isAvailable(board->mimeData()); }));
    B2Clipboard whole = empty;
    // Rows are expected in the order the producer returned them (b.txt before a/), so this write
    // does not sort them.
    whole.items = {file(QStringLiteral("docs/b.txt")), folder(QStringLiteral("docs/a/"))};
    const QMimeData* data = board->mimeData();
    // Exactly two formats, with the record's own type first.
    EXPECT_EQ(data->formats(), (QStringList{B2Clipboard::mimeType, QStringLiteral("text/plain")}));
    EXPECT_EQ(data->text(), QStringLiteral("docs/b.txt\ndocs/a/"));
    EXPECT_EQ(data->data(B2Clipboard::mimeType), whole.toJSON());
    EXPECT_EQ(B2Clipboard::read(data), whole);
    // The producer ran exactly once.
    EXPECT_EQ(*calls, 1);
}

// A copy still being made gives way to whatever is written after it: a newer copy of this program, or anything
// another program (or this one) puts on the clipboard meanwhile.
TEST(ClipboardRecord, AWriteStillBeingMadeGivesWayToANewerOne)
{
    QClipboard* board = QApplication::clipboard();
    const B2Clipboard empty = clipboard({}, QStringLiteral("docs/"));
    // Starts a worker write whose producer waits on the given promise, then sets made and returns
    // one file with the given name.
    auto heldWrite = [&](const QString& name, std::shared_ptr<std::promise<void>> held,
                         std::shared_ptr<std::atomic<bool>> made) {
        B2Clipboard::write(board, empty, [name, made, released = held->get_future().share()] {
            released.wait();
            *made = true;
            return std::vector<Item>{file(name)};
        });
    };
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        QString text;
        bool record;
    };
    // Each case replaces the clipboard while the old write is held: plain text (so no record), a
    // direct record write, and a second worker write.
    const Case cases[] = {
        {"text copied meanwhile", [&] { board->setText(QStringLiteral("copied meanwhile")); },
         QStringLiteral("copied meanwhile"), false},
        {"a record written meanwhile", [&] { clipboard({file(QStringLiteral("docs/new.txt"))}).write(board); },
         QStringLiteral("docs/new.txt"), true},
        {"a newer copy made on a worker", [&] {
             B2Clipboard::write(board, empty, [] { return std::vector<Item>{file(QStringLiteral("docs/newer.txt"))}; });
             // The newer write must land before the old one is released, so the order of the two
             // is fixed.
             ASSERT_TRUE(keysWaitUntil([&] { return board->text() == QStringLiteral("docs/newer.txt"); }));
         },
         QStringLiteral("docs/newer.txt"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same plain text.
        board->setText(QStringLiteral("before"));
        auto held = std::make_shared<std::promise<void>>();
        auto made = std::make_shared<std::atomic<bool>>(false);
        heldWrite(QStringLiteral("docs/old.txt"), held, made);
        c.meanwhile();
        held->set_value();
        // Waits until the old producer has made its items, so any late landing would follow within
        // the check below.
        ASSERT_TRUE(keysWaitUntil([&] { return made->load(); }));
        // The old copy's items, made late, would land within moments.
        EXPECT_FALSE(keysWaitUntil([&] { return board->text() != c.text; }, 200)) << board->text().toStdString();
        EXPECT_EQ(board->text(), c.text);
        EXPECT_EQ(B2Clipboard::isAvailable(board->mimeData()), c.record);
    }
}

TEST(ClipboardRecord, SortsByComposedNameThenOldestFirst)
{
    // In its raw form this name starts with "e" and would sort before "f.txt". Its place after
    // "f.txt" shows sorting compares composed names.
    const QString decomposed = QStringLiteral("e\u0301.txt"); // composes to U+00E9, after "f.txt"
    // Two versions of "b" with times 9 and 3 must come out 3 then 9.
    std::vector<Item> items{file(QStringLiteral("b"), 1, 9), file(decomposed), file(QStringLiteral("f.txt")),
                            file(QStringLiteral("b"), 1, 3)};
    B2Clipboard::sortItems(items);
    EXPECT_EQ(items[0].uploadTimestamp, 3);
    EXPECT_EQ(items[1].uploadTimestamp, 9);
    EXPECT_EQ(items[2].fileName, QStringLiteral("f.txt"));
    EXPECT_EQ(items[3].fileName, decomposed);
}

// Copies of a record share its rows; a copy changed (a row added, the rows sorted or cleared) changes only itself,
// so a paste under way keeps exactly the rows it was given.
TEST(ClipboardRecord, ACopyChangedLeavesTheRowsOfTheRecordItCameFrom)
{
    const B2Clipboard given = clipboard({file(QStringLiteral("b")), file(QStringLiteral("a"))});
    // A snapshot of the rows, taken before any copy is changed.
    const std::vector<Item> rows = given.items.rows();
    B2Clipboard added = given;
    added.items.push_back(file(QStringLiteral("c")));
    B2Clipboard sorted = given;
    B2Clipboard::sortItems(sorted.items);
    B2Clipboard cleared = given;
    cleared.items.clear();

    EXPECT_EQ(given.items.rows(), rows);
    EXPECT_EQ(added.items.size(), 3u);
    EXPECT_EQ(sorted.items.front().fileName, QStringLiteral("a"));
    EXPECT_TRUE(cleared.items.empty());
    EXPECT_EQ(B2Clipboard(given), given);
    EXPECT_NE(added, given);
    // A plan built from the original still sees its two rows after the copies changed theirs.
    EXPECT_EQ(plan(Verb::copy, given, QStringLiteral("in/")).steps.size(), 2u);
}

TEST(ClipboardRecord, SortsByCodePointsWithAShorterNameFirst)
{
    // U+FFFD comes before U+1F600 by code point, though its UTF-16 unit is the larger one.
    const QStringList names{QStringLiteral("\U0001F600"), QStringLiteral("b.txt"), QStringLiteral("\uFFFD"),
                            QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("a/")};
    std::vector<Item> items;
    for (const QString& name : names)
        items.push_back(file(name));
    B2Clipboard::sortItems(items);
    QStringList sorted;
    for (const Item& item : items)
        sorted << item.fileName;
    EXPECT_EQ(sorted, (QStringList{QStringLiteral("B"), QStringLiteral("a/"), QStringLiteral("b"),
                                   QStringLiteral("b.txt"), QStringLiteral("\uFFFD"), QStringLiteral("\U0001F600")}));
}

// ---- The plan ----

TEST(PastePlan, RefusalsInOrder)
{
    Item locked = file(QStringLiteral("docs/a.txt"));
    locked.isLocked = true;
    const B2Clipboard lockedRecord = clipboard({locked, file(QStringLiteral("docs/b.txt"))}, QStringLiteral("docs/"));
    // Same rows and bucket, but from another account.
    B2Clipboard foreign = lockedRecord;
    foreign.accountID = QStringLiteral("other");
    struct Case {
        const char* what;
        CopyMovePlan built;
        std::optional<CopyMovePlan::Refusal> refusal;
    };
    // Order of checks: empty first, then another account over same folder, then same folder over
    // locked. The locked count holds only the locked rows (1 of 2). Copies are not refused for
    // locks or for pasting into their own folder.
    const Case cases[] = {
        {"empty", plan(Verb::copy, clipboard({}), QString()), CopyMovePlan::Refusal{Kind::nothing, 0}},
        {"other account, same folder", plan(Verb::move, foreign, QStringLiteral("docs/"), {}, true, QStringLiteral("src-bucket")),
         CopyMovePlan::Refusal{Kind::otherAccount, 0}},
        {"same folder beats locked", plan(Verb::move, lockedRecord, QStringLiteral("docs/"), {}, true, QStringLiteral("src-bucket")),
         CopyMovePlan::Refusal{Kind::sameFolder, 0}},
        {"locked move elsewhere", plan(Verb::move, lockedRecord, QStringLiteral("x/")), CopyMovePlan::Refusal{Kind::locked, 1}},
        {"locked copy", plan(Verb::copy, lockedRecord, QStringLiteral("x/")), std::nullopt},
        {"copy into its own folder", plan(Verb::copy, lockedRecord, QStringLiteral("docs/"), {}, true, QStringLiteral("src-bucket")),
         std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.built.refusal, c.refusal) << c.what;
        // Even a refused plan holds one step per clipboard row.
        EXPECT_EQ(c.built.steps.size(), c.built.clipboard.items.size()) << c.what;
    }
    EXPECT_EQ(CopyMovePlan::Refusal({Kind::locked, 1}).message(),
              QStringLiteral("1 of the selected version is under Object Lock retention or a legal hold and cannot be "
                             "deleted, so it cannot be moved. Copy it instead."));
    EXPECT_EQ(CopyMovePlan::Refusal({Kind::markerAlone, 2}).message(),
              QStringLiteral("2 hide markers cannot go on their own: there is nothing at the destination to hide. "
                             "Select the versions they hide as well."));
}

TEST(PastePlan, HideMarkersAloneAreRefused)
{
    // A hide marker for "a.txt": zero length, uploaded at time 5.
    Item marker = file(QStringLiteral("a.txt"), 0, 5);
    marker.isHideMarker = true;
    const auto versions = [&](std::vector<Item> items) { return clipboard(std::move(items), {}, B2Clipboard::Unit::version); };
    const QSet<QString> there{QStringLiteral("a.txt")};
    // A marker pasted with its version is allowed. Alone, it is refused when keepBoth numbers it
    // onto a new name, and when nothing of that name exists. It is allowed only when kept on an
    // existing name.
    EXPECT_EQ(plan(Verb::copy, versions({file(QStringLiteral("a.txt")), marker}), QString()).refusal, std::nullopt);
    EXPECT_EQ(plan(Verb::copy, versions({marker}), QString(), there, true).refusal,
              CopyMovePlan::Refusal({Kind::markerAlone, 1}));
    EXPECT_EQ(plan(Verb::copy, versions({marker}), QString(), there, false).refusal, std::nullopt);
    EXPECT_EQ(plan(Verb::copy, versions({marker}), QString(), {}, false).refusal,
              CopyMovePlan::Refusal({Kind::markerAlone, 1}));
}

TEST(PastePlan, NumbersNamesAlreadyThere)
{
    struct Case {
        const char* name;
        QSet<QString> taken;
        const char* expected;
    };
    // The number goes before the last extension of the last path segment, so "tar" stays in the
    // stem. A leading-dot name counts as having no extension, and a trailing dot keeps its place.
    // A folder is numbered before its slash, and dots in parent folders are ignored. Numbering
    // starts at 2 and skips taken names, and a free name is returned unchanged.
    const Case cases[] = {
        {"docs/report.pdf", {"docs/report.pdf"}, "docs/report 2.pdf"},
        {"docs/report.pdf", {"docs/report.pdf", "docs/report 2.pdf"}, "docs/report 3.pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar 2.gz"},
        {"README", {"README"}, "README 2"},
        {".profile", {".profile"}, ".profile 2"},
        {"notes.", {"notes."}, "notes 2."},
        {"docs/photos/", {"docs/photos/"}, "docs/photos 2/"},
        {"release-1.2/readme", {"release-1.2/readme"}, "release-1.2/readme 2"},
        {"free.txt", {"other"}, "free.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(numberedName(QString::fromUtf8(c.name), c.taken), QString::fromUtf8(c.expected)) << c.name;

    // "a 2.txt" is chosen before "a.txt", so "a.txt" skips it.
    const B2Clipboard record = clipboard({file(QStringLiteral("a 2.txt")), file(QStringLiteral("a.txt"))});
    const CopyMovePlan both = plan(Verb::copy, record, QString(), {QStringLiteral("a.txt")}, true);
    EXPECT_EQ(both.steps[0].destinationName, QStringLiteral("a 2.txt"));
    EXPECT_FALSE(both.steps[0].collides);
    EXPECT_EQ(both.steps[1].destinationName, QStringLiteral("a 3.txt"));
    EXPECT_TRUE(both.steps[1].collides);
    // Without keepBoth, the name that is already there is kept as is.
    const CopyMovePlan versions = plan(Verb::copy, record, QString(), {QStringLiteral("a.txt")}, false);
    EXPECT_EQ(versions.steps[1].destinationName, QStringLiteral("a.txt"));

    // Several versions of one name go to one numbered name and collide once.
    const B2Clipboard three = clipboard({file(QStringLiteral("docs/a.txt"), 1, 1), file(QStringLiteral("docs/a.txt"), 1, 2),
                                         file(QStringLiteral("docs/a.txt"), 1, 3)},
                                        QStringLiteral("docs/"), B2Clipboard::Unit::version);
    // Three versions of one name, pasted into a folder where that name exists.
    const CopyMovePlan archived = plan(Verb::copy, three, QStringLiteral("archive/"), {QStringLiteral("archive/a.txt")});
    for (const auto& step : archived.steps) {
        EXPECT_EQ(step.destinationName, QStringLiteral("archive/a 2.txt"));
        EXPECT_TRUE(step.collides);
    }
    // Collisions count distinct names, not steps: three steps and one collision.
    EXPECT_EQ(archived.collisionCount(), 1);
    // The explanation shows the leaf of the numbered name, not its full path.
    EXPECT_EQ(collisionExplanation(archived, true), QStringLiteral("1 name is already there; it arrives as a 2.txt."));
}

TEST(PastePlan, ExistingNamesMatchUnderCanonicalEquivalence)
{
    const B2Clipboard record = clipboard({file(QStringLiteral("caf\u00e9.txt"))});
    // The existing name is in decomposed form. It still matches, and the numbered name keeps the
    // record's composed spelling.
    const CopyMovePlan built = plan(Verb::copy, record, QString(), {QStringLiteral("cafe\u0301.txt")});
    EXPECT_TRUE(built.steps[0].collides);
    EXPECT_EQ(built.steps[0].destinationName, QStringLiteral("caf\u00e9 2.txt"));
}

TEST_F(PasteTexts, PasteTexts)
{
    const B2Clipboard files = clipboard({folder(QStringLiteral("docs/photos/")), file(QStringLiteral("docs/a")),
                                         file(QStringLiteral("docs/b")), file(QStringLiteral("docs/c"))},
                                        QStringLiteral("docs/"));
    const CopyMovePlan copy = plan(Verb::copy, files, QStringLiteral("photos/"));
    EXPECT_EQ(copy.contentsSummary(), QStringLiteral("1 folder and 3 files"));
    EXPECT_EQ(copy.title(CopyMovePlan::VerbForm::imperative), QStringLiteral("Copy 1 folder and 3 files to photos?"));
    // Source and destination are described by the leaf of their prefix and the bucket name.
    EXPECT_EQ(copy.sourceDescription(), QStringLiteral("docs in photos-bucket"));
    EXPECT_EQ(copy.destinationDescription(), QStringLiteral("photos in media"));
    // Arguments in this call: 1204 files, 3310, 0 bytes and 2. The copy text leaves out the second
    // argument and reports the fourth as "over 5 GB".
    EXPECT_EQ(copy.sizeText(1204, 3310, 0, 2), QStringLiteral("0 bytes for 1,204 files, 2 over 5 GB"));
    // Copying files gives a plain unit explanation, while moving them below gives a warning.
    EXPECT_FALSE(copy.unitExplanation().isWarning);

    const CopyMovePlan moveOne = plan(Verb::move, clipboard({folder(QStringLiteral("docs/photos/"))}, QStringLiteral("docs/")),
                                      QString());
    // With an empty destination prefix, the title names only the bucket.
    EXPECT_EQ(moveOne.title(CopyMovePlan::VerbForm::past), QStringLiteral("Moved photos to media"));
    EXPECT_TRUE(moveOne.unitExplanation().isWarning);
    // The move text shows its second argument as versions.
    EXPECT_EQ(moveOne.sizeText(1, 2, 0, 0), QStringLiteral("0 bytes for 1 file, 2 versions"));

    const auto versions = [](std::vector<Item> items) {
        return clipboard(std::move(items), QStringLiteral("docs/"), B2Clipboard::Unit::version);
    };
    // One name among the versions gives its leaf; several names give a file count.
    EXPECT_EQ(plan(Verb::copy, versions({file("docs/report.pdf", 1, 1), file("docs/report.pdf", 1, 2)}), "x/").contentsSummary(),
              QStringLiteral("2 versions of report.pdf"));
    EXPECT_EQ(plan(Verb::copy, versions({file("docs/a", 1, 1), file("docs/b", 1, 2)}), "x/").contentsSummary(),
              QStringLiteral("2 versions of 2 files"));

    EXPECT_EQ(folderDescription(QStringLiteral("docs/photos/"), QStringLiteral("archive")),
              QStringLiteral("docs/photos/ in archive"));
    // An empty prefix reads as the bucket's root, and the leaf of an empty name is empty.
    EXPECT_EQ(folderDescription(QString(), QStringLiteral("archive")), QStringLiteral("the root of archive"));
    EXPECT_EQ(leafName(QString()), QString());
    // Zero has its own text. Other counts are grouped and switch between singular and plural.
    EXPECT_EQ(checkingText(0), QStringLiteral("Checking what is already there\u2026"));
    EXPECT_EQ(checkingText(1), QStringLiteral("Counting\u2026 1 version so far"));
    EXPECT_EQ(checkingText(1204), QStringLiteral("Counting\u2026 1,204 versions so far"));

    const CopyMovePlan move = plan(Verb::move, files, QStringLiteral("x/"));
    struct Result {
        QString text;
        const char* expected;
    };
    // Arguments are done, total, failed and, optionally, files that arrived after counting. Only a
    // move reports those late files and where the rest remain; a copy ignores the fourth argument.
    const Result results[] = {
        {copy.resultText(12, 12, 0), "12 files copied."},
        {move.resultText(3, 3, 0), "3 files moved and removed from docs."},
        {move.resultText(10, 12, 2), "10 of 12 files moved; 2 failed."},
        {move.resultText(3, 3, 0, 1), "3 files moved and removed from docs. 1 file that arrived in docs after the "
                                      "move was counted is still there: a move takes only what it counted."},
        {move.resultText(10, 12, 2, 2), "10 of 12 files moved; 2 failed. 2 files that arrived in docs after the move "
                                        "was counted are still there: a move takes only what it counted."},
        {copy.resultText(12, 12, 0, 1), "12 files copied."},
        {copy.stoppedText(5, 12), "Stopped after 5 of 12 files."},
        {move.stoppedText(5, 12), "Stopped after 5 of 12 files. The rest are still in docs."},
        {copy.progressText(12, 1204), "12 of 1,204 files"},
        {copy.unitCountText(1), "1 file"},
    };
    for (const Result& r : results)
        EXPECT_EQ(r.text, QString::fromUtf8(r.expected));
}

TEST_F(PasteTexts, EtaText)
{
    // Under 60 seconds or NaN gives no text. Minutes round up (61 gives 2), and from 3600 on hours
    // show one decimal.
    const std::pair<double, std::optional<QString>> cases[] = {
        {59.9, std::nullopt},
        {std::nan(""), std::nullopt},
        {60, QStringLiteral("About 1 minute")},
        {61, QStringLiteral("About 2 minutes")},
        {3599, QStringLiteral("About 60 minutes")},
        {3600, QStringLiteral("About 1.0 hours")},
        {5400, QStringLiteral("About 1.5 hours")},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(etaText(seconds), text) << seconds;
    // Under a German default the decimal is still a dot, so this text does not follow the locale's
    // number format.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(etaText(5400), QStringLiteral("About 1.5 hours"));
}

TEST(PastePlan, CoalescesNeighbouringListsOfOneName)
{
    // A unit with only its name set; its other fields are empty or zero.
    const auto unit = [](const char* name) { return CopyMoveRunner::Unit{QString::fromUtf8(name), {}, {}, false, false, 0, false}; };
    using Lists = std::vector<CopyMoveRunner::UnitList>;
    // The first two lists hold only "a" and merge into one list of 3; the "b" list stays apart.
    const Lists joined = CopyMoveRunner::coalesceUnitLists({{unit("a"), unit("a")}, {unit("a")}, {unit("b")}});
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(joined[0].size(), 3u);
    // An empty list between two "a" lists keeps them from merging, and it is kept itself, leaving
    // 3 lists.
    const Lists apart = CopyMoveRunner::coalesceUnitLists({{unit("a")}, {}, {unit("a")}});
    EXPECT_EQ(apart.size(), 3u);
}
