/*
 * Checks the table-sort helpers with gtest and Qt Test. It covers decoding and encoding of stored
 * sort texts against a column table, the per-bucket browser keys kept in Settings, and the
 * file-manager name order. SortedTable wires a QStandardItemModel through a MultiColumnSortProxy
 * into a QTableView and attaches a TableSortBinding to its header. Tests can then click sections
 * with QTest and read back both the row order and the text the binding stored. The last two tests
 * cover column widths kept by TableColumnLayout and the SettingsFileWriter; both finish their
 * writes later, so the tests wait on a signal or on the blocking pool before checking.
 */
#include "TableSort.h"

#include <QFile>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// The enumerators are the integer sections that SortOrder entries hold, so {Level, desc} means
// section 1 descending.
enum LogColumn { Time, Level, Area, Message };

// "time" is the default column: whenever no piece of a text survives decoding, the result is
// {Time, ascending}, as the empty-text case shows.
TableSortColumns logColumns()
{
    return TableSortColumns({{"time", Time}, {"level", Level}, {"area", Area}, {"message", Message}},
                            QStringLiteral("time"));
}

// Short aliases keep each row of the case tables below on one line.
constexpr auto asc = Qt::AscendingOrder;
constexpr auto desc = Qt::DescendingOrder;

} // namespace

TEST(TableSort, DecodesTextsWithPiecewiseFallback)
{
    struct Case {
        const char* text;
        SortOrder expected;
    };
    // Each row pins one decoding rule. A piece is dropped when its column name is unknown,
    // differently cased, empty or starts with a space, and when its direction is empty. A known
    // name with a bad direction ("DESC", "down", a third field) keeps its column and sorts
    // ascending. Empty pieces between commas are ignored and duplicates stay in order. The default
    // applies only when nothing survives.
    const Case cases[] = {
        {"", {{Time, asc}}},
        {"time:desc", {{Time, desc}}},
        {"time", {{Time, asc}}},
        {"bogus:asc", {{Time, asc}}},
        {"time:asc,bogus:desc", {{Time, asc}}},
        {",,level:desc,", {{Level, desc}}},
        {"level:DESC", {{Level, asc}}},
        {"level:down", {{Level, asc}}},
        {"level:desc:x", {{Level, asc}}},
        {"message:desc,time:asc", {{Message, desc}, {Time, asc}}},
        {"time:desc,time:asc", {{Time, desc}, {Time, asc}}},
        {":desc", {{Time, asc}}},
        {"area:", {{Time, asc}}},
        {"Time:desc", {{Time, asc}}},
        {"area:desc, level:desc", {{Area, desc}}},
    };
    for (const Case& c : cases) {
        // The text is streamed into the failure message so a failing row can be told apart from
        // the others.
        EXPECT_EQ(TableSort::decode(QString::fromUtf8(c.text), logColumns()), c.expected) << c.text;
    }
}

TEST(TableSort, EncodesKnownColumnsOnly)
{
    struct Case {
        SortOrder order;
        const char* expected;
    };
    // The last row holds section 9, which no column maps to: encoding drops that entry and keeps
    // the known entries around it in their order.
    const Case cases[] = {
        {{{Level, desc}, {Time, asc}}, "level:desc,time:asc"},
        {{}, ""},
        {{{Area, asc}, {9, desc}, {Message, desc}}, "area:asc,message:desc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TableSort::encode(c.order, logColumns()), QString::fromUtf8(c.expected));

    // An empty order comes back as the default; a decoded text is rewritten in normal form.
    EXPECT_EQ(TableSort::decode(TableSort::encode({}, logColumns()), logColumns()), (SortOrder{{Time, asc}}));
    // ",x:y,level:DESC" decodes to {Level, ascending}: the empty piece is ignored, x is unknown
    // and DESC falls back to ascending. That order encodes as "level:asc".
    EXPECT_EQ(TableSort::encode(TableSort::decode(QStringLiteral(",x:y,level:DESC"), logColumns()), logColumns()),
              QStringLiteral("level:asc"));
}

TEST(TableSort, ATableWithoutItsDefaultColumnHasNoDefaultOrder)
{
    // The default column name "missing" is not among the columns, so there is nothing to fall back
    // to.
    const TableSortColumns columns({{"name", 0}}, QStringLiteral("missing"));
    // An all-invalid text therefore decodes to an empty order instead of a default one.
    EXPECT_TRUE(TableSort::decode(QStringLiteral("bogus:asc"), columns).isEmpty());
}

TEST(TableSort, BrowserKeysArePerBucket)
{
    // A key is "table.browser.sort." followed by the account and the bucket, joined by a dot.
    EXPECT_EQ(browserSortKey(QStringLiteral("acc1"), QStringLiteral("b42")),
              QStringLiteral("table.browser.sort.acc1.b42"));
}

TEST(TableSort, BrowserSortTextsAreReadPerBucketAndListedPerAccount)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    settings.setValue(QStringLiteral("table.browser.sort.acc1.b1"), QStringLiteral("size:desc"));
    settings.setValue(QStringLiteral("table.browser.sort.acc1.b2"), QStringLiteral("name:asc"));
    // The acc10 key shares the text prefix of acc1's keys, and the bare "table.browser.sort" key
    // is a prefix of all of them; neither may be listed for acc1, and the log key belongs to no
    // account at all.
    settings.setValue(QStringLiteral("table.browser.sort.acc10.b3"), QStringLiteral("name:asc"));
    settings.setValue(QStringLiteral("table.browser.sort"), QStringLiteral("name:asc"));
    settings.setValue(QStringLiteral("table.log.sort"), QStringLiteral("time:asc"));

    EXPECT_EQ(browserSortString(QStringLiteral("acc1"), QStringLiteral("b1"), settings), QStringLiteral("size:desc"));
    // A bucket with nothing stored gives a null QString rather than any default text.
    EXPECT_EQ(browserSortString(QStringLiteral("acc1"), QStringLiteral("never"), settings), QString());
    QStringList keys = browserSortKeys(QStringLiteral("acc1"), settings);
    // Sorted first, since only the set of keys is checked, not the order browserSortKeys returns
    // them in.
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("table.browser.sort.acc1.b1"), QStringLiteral("table.browser.sort.acc1.b2")}));
    EXPECT_TRUE(browserSortKeys(QStringLiteral("nobody"), settings).isEmpty());
}

TEST(TableSort, FileNameSortKeysOrderNamesAsTheFileManagerDoes)
{
    // Names chosen to stress the order: numbers of different lengths and with leading zeros, case
    // pairs, spaces, slashes and dashes, accented letters, the empty name, and digits from another
    // script.
    const QStringList names = {
        "file10", "file2", "File2", "file02", "file1", "file", "file 1", "alpha", "Alpha", "beta", "b",
        "a/b", "a-b", "a0", "a00", "a007", "a7", "a7b", "a07x", "x9y10", "x9y9", "x10y1", "_under", "Zeta",
        "\u00e9t\u00e9", "Ete", "\u00c9t\u00e9", "9", "10", "0", "", "img\u0663", "img3", "img\u0660\u0663",
    };
    // Only the sign of a QString::compare result is meaningful, so both sides are reduced to -1, 0
    // or 1 before comparing.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const QString& a : names) {
        for (const QString& b : names) {
            // For every ordered pair, comparing the two fileNameSortKey strings case-sensitively,
            // with the raw names as tie-breaker, must give the same sign as fileNameOrder, so
            // sorting by cached keys and sorting with the comparator agree.
            int byKey = QString::compare(fileNameSortKey(a), fileNameSortKey(b), Qt::CaseSensitive);
            if (byKey == 0)
                byKey = QString::compare(a, b, Qt::CaseSensitive);
            EXPECT_EQ(sign(byKey), sign(fileNameOrder(a, b))) << a.toStdString() << " vs " << b.toStdString();
        }
    }
    // Digit runs compare by value, so 2 comes before 10, and letters compare without regard to
    // case first, so "alpha" precedes "Beta".
    EXPECT_LT(fileNameOrder(QStringLiteral("file2"), QStringLiteral("file10")), 0);
    EXPECT_LT(fileNameOrder(QStringLiteral("alpha"), QStringLiteral("Beta")), 0);
}

namespace {

// Declaration order matters here. dir comes before settings, which is built from a path inside it.
// binding is declared last, so it is destroyed first, while the header and proxy it was given
// still exist.
struct SortedTable {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    QStandardItemModel model{0, 2};
    MultiColumnSortProxy proxy;
    QTableView view;
    std::unique_ptr<TableSortBinding> binding;

    explicit SortedTable(const QString& storedText = {})
    {
        // name, size: rows chosen so that each order differs.
        const std::pair<QString, int> rows[] = {{"file10", 5}, {"File2", 5}, {"file1", 7}, {"alpha", 1}};
        for (const auto& [name, size] : rows) {
            auto* nameItem = new QStandardItem(name);
            auto* sizeItem = new QStandardItem(QString::number(size));
            // UserRole carries the int size and the plain name, and the proxy sorts on UserRole,
            // so sizes compare as numbers rather than as text.
            sizeItem->setData(size, Qt::UserRole);
            nameItem->setData(name, Qt::UserRole);
            model.appendRow({nameItem, sizeItem});
        }
        proxy.setSourceModel(&model);
        proxy.setSortRole(Qt::UserRole);
        view.setModel(&proxy);
        view.resize(400, 300);
        // With nothing stored, the binding starts from the default column, name ascending.
        if (!storedText.isEmpty())
            settings.setValue(QStringLiteral("table.test.sort"), storedText);
        // The binding is built after the stored text is written, so it reads and applies that text
        // when it is constructed.
        binding = std::make_unique<TableSortBinding>(
            view.horizontalHeader(), &proxy, settings, QStringLiteral("table.test.sort"),
            TableSortColumns({{"name", 0}, {"size", 1}}, QStringLiteral("name")));
    }

    QStringList names() const
    {
        QStringList out;
        for (int row = 0; row < proxy.rowCount(); ++row)
            out.append(proxy.index(row, 0).data().toString());
        return out;
    }

    void clickHeader(int column)
    {
        QHeaderView* header = view.horizontalHeader();
        // sectionViewportPosition accounts for the header's scroll offset, so the point lands on
        // the section as it is currently shown.
        const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }

    // Reads back the same key the binding was given, to see what a click stored.
    QString stored() const { return settings.value(QStringLiteral("table.test.sort")).toString(); }
};

} // namespace

TEST(TableSortBinding, AppliesTheStoredOrderWithNamesInFileManagerOrder)
{
    // size:desc puts file1 (7) first, then the two size-5 rows in name order (File2 before
    // file10), then alpha (1). The header indicator shows only the first key.
    SortedTable table(QStringLiteral("size:desc,name:asc"));
    table.view.show();
    EXPECT_EQ(table.names(), (QStringList{"file1", "File2", "file10", "alpha"}));
    EXPECT_EQ(table.view.horizontalHeader()->sortIndicatorSection(), 1);
    EXPECT_EQ(table.view.horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);

    SortedTable byDefault;
    // The default name:asc compares digit runs by value, so file1 precedes File2, which precedes
    // file10.
    EXPECT_EQ(byDefault.names(), (QStringList{"alpha", "file1", "File2", "file10"}));
}

TEST(TableSortBinding, HeaderClicksSortAndStoreTheNewOrder)
{
    SortedTable table;
    table.view.show();
    // The clicks below go to the header on screen, so the window has to be exposed before any of
    // them is sent.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table.view));

    table.clickHeader(1); // a new column: ascending, the former order behind it
    // size:asc with name:asc behind it gives alpha (1), then File2 and file10 (5, in name order),
    // then file1 (7).
    EXPECT_EQ(table.stored(), QStringLiteral("size:asc,name:asc"));
    EXPECT_EQ(table.names(), (QStringList{"alpha", "File2", "file10", "file1"}));

    table.clickHeader(1); // the same column again: flipped
    EXPECT_EQ(table.stored(), QStringLiteral("size:desc,name:asc"));
    EXPECT_EQ(table.names(), (QStringList{"file1", "File2", "file10", "alpha"}));

    // Clicking name moves it to the front as ascending and keeps size behind it with the direction
    // it already had.
    table.clickHeader(0);
    EXPECT_EQ(table.stored(), QStringLiteral("name:asc,size:desc"));
    EXPECT_EQ(table.view.horizontalHeader()->sortIndicatorSection(), 0);
    EXPECT_EQ(table.view.horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
}

TEST(TableSortBinding, FollowsTheStoredTextAndSwitchesKeys)
{
    SortedTable table;
    // Writing the key directly re-sorts the rows without any click, because the binding follows
    // its key in Settings; name:desc is the exact reverse of name:asc.
    table.settings.setValue(QStringLiteral("table.test.sort"), QStringLiteral("name:desc"));
    EXPECT_EQ(table.names(), (QStringList{"file10", "File2", "file1", "alpha"}));

    table.settings.setValue(QStringLiteral("table.other.sort"), QStringLiteral("size:asc"));
    // setKey switches to another key and applies what that key holds at once; with no name key
    // stored behind size, nothing orders the two size-5 rows by name.
    table.binding->setKey(QStringLiteral("table.other.sort"));
    EXPECT_EQ(table.names(), (QStringList{"alpha", "file10", "File2", "file1"}));
}

TEST(TableColumnLayout, RestoresWidthsStoredByAnEarlierTable)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    QStandardItemModel model(1, 3);
    {
        QTableView view;
        view.setModel(&model);
        TableColumnLayout layout(view.horizontalHeader(), settings, QStringLiteral("table.test.columns"));
        view.horizontalHeader()->resizeSection(1, 217);
        // The width reaches Settings only later, so waiting up to five seconds for
        // Settings::changed ensures it was written before the first layout goes away.
        QSignalSpy saved(&settings, &Settings::changed);
        ASSERT_TRUE(saved.wait(5000));
    }
    QTableView view;
    view.setModel(&model);
    // A new layout on the same key applies the stored widths as it is constructed, with no
    // event-loop turn in between.
    TableColumnLayout layout(view.horizontalHeader(), settings, QStringLiteral("table.test.columns"));
    EXPECT_EQ(view.horizontalHeader()->sectionSize(1), 217);
}

// Values written quickly one after another: each key ends with the last value asked for it, in the settings and in
// the file, even when that is the value the file held before the first of them.
TEST(SettingsFileWriter, EachKeyEndsWithTheLastValueAskedForIt)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    settings.setValue(QStringLiteral("kept"), QStringLiteral("first"));
    QSignalSpy changed(&settings, &Settings::changed);
    {
        // The writer and its owner end with this block, after the pool's jobs are done, so the
        // checks after it see only completed writes.
        QObject owner;
        SettingsFileWriter writer(settings, &owner);
        writer.write(QStringLiteral("kept"), QStringLiteral("second"));
        writer.write(QStringLiteral("kept"), QStringLiteral("first"));
        writer.write(QStringLiteral("gone"), QStringLiteral("brief"));
        // An invalid QVariant asks for removal, so "gone" must end absent from both Settings and
        // the file despite the value written just before.
        writer.write(QStringLiteral("gone"), QVariant());
        writer.write(QStringLiteral("new"), QStringLiteral("one"));
        writer.write(QStringLiteral("new"), QStringLiteral("two"));
        // The writes run on the blocking pool. Waiting for the pool, then for a changed signal
        // carrying the key "new", ensures the last write has landed and been announced.
        ASSERT_TRUE(blockingPool().waitForDone(5000));
        QTRY_VERIFY(changed.contains(QVariantList{QStringLiteral("new")}));
    }
    EXPECT_EQ(settings.value(QStringLiteral("kept")).toString(), QStringLiteral("first"));
    EXPECT_FALSE(settings.contains(QStringLiteral("gone")));
    EXPECT_EQ(settings.value(QStringLiteral("new")).toString(), QStringLiteral("two"));
    // Reading the file itself checks what reached disk, apart from what the Settings object
    // reports.
    QFile file(settings.fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("kept=first")) << text.toStdString();
    EXPECT_FALSE(text.contains("gone")) << text.toStdString();
    EXPECT_TRUE(text.contains("new=two")) << text.toStdString();
}
