/*
 * Tests for shared view helpers: fitting a column when its header divider is double-clicked, a
 * context menu for the empty space of a listing, a working icon whose spinner waits half a second,
 * and form row widgets. The helpers build real windows, show them and wait until they are exposed,
 * so these tests need a QApplication and a display. The column-fit monitor and its log are created
 * once per process and shared through fittingLog(). Because log entries pile up from earlier
 * tests, each fitting test counts entries relative to its own starting point.
 */
#include "ActivityLog.h"
#include "ColumnAutoFit.h"
#include "FormRows.h"
#include "ListingBackgroundMenu.h"
#include "WorkingIcon.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using nuvelo::B2LogLevel;

namespace {

// The running instance must be a QApplication. qobject_cast yields null for a bare
// QCoreApplication, and dereferencing that result would fail.
QApplication& application()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// Every column starts 60 wide, so the dividers sit at 60, 120 and 180. Row 1 holds a long name,
// and that name decides the fitted width of column 0.
struct Table {
    QStandardItemModel model{0, 3};
    QTableView view;

    explicit Table(int rows = 3)
    {
        model.setHorizontalHeaderLabels({"Name", "Size", "Kind"});
        for (int row = 0; row < rows; ++row) {
            model.appendRow({new QStandardItem(row == 1 ? QStringLiteral("a considerably longer file name.txt")
                                                        : QStringLiteral("f%1").arg(row)),
                             new QStandardItem(QStringLiteral("12 KB")), new QStandardItem(QStringLiteral("text"))});
        }
        view.setModel(&model);
        // Turning off stretch lets the last column keep its 60, so divider positions stay
        // predictable.
        view.horizontalHeader()->setStretchLastSection(false);
        for (int column = 0; column < 3; ++column)
            view.horizontalHeader()->resizeSection(column, 60);
        view.resize(600, 300);
        view.show();
        // A failure here is recorded, but the test still goes on to use the table.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    // This is where the column's divider sits in the viewport. For column 0 with no horizontal
    // scrolling it is 0 + 60 = 60.
    int rightEdge(int column) const
    {
        const QHeaderView* header = view.horizontalHeader();
        return header->sectionViewportPosition(column) + header->sectionSize(column);
    }

    void doubleClickHeaderAt(int x)
    {
        QHeaderView* header = view.horizontalHeader();
        // The y coordinate is half the header's height, so the click lands inside the header
        // strip.
        QTest::mouseDClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }
};

// Members are built in declaration order, so each one can use the one before it.
struct LogForFitting {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    LogForFitting()
    {
        // Fits are logged at debug level, so the log would drop them at its default threshold.
        log.setMinimumLevel(B2LogLevel::debug);
        installColumnFitMonitor(application(), log);
    }
    // findChild returns the first ColumnAutoFit under the application. The monitor is installed
    // only once, so that is the one in use.
    ColumnAutoFit* fitter() const { return application().findChild<ColumnAutoFit*>(); }
};

} // namespace

// The monitor is installed once per process, with the first log; every fitting test shares it.
LogForFitting& fittingLog()
{
    // Built on first use and kept until the process exits, so later tests find the monitor already
    // installed.
    static LogForFitting shared;
    return shared;
}

TEST(ColumnAutoFit, DoubleClickOnADividerFitsTheColumnToItsWidestCell)
{
    LogForFitting& fit = fittingLog();
    Table table;
    // The shared log may already hold entries from earlier tests, so only growth from this count
    // matters.
    const int before = fit.log.entries().size();
    // rowsMeasured is 3, meaning all rows were read. A width over 150 comes from the long name in
    // row 1.
    const ColumnAutoFit::Measurement expected =
        ColumnAutoFit::measureIdealWidth(&table.view, table.view.horizontalHeader(), 0);
    EXPECT_EQ(expected.rowsMeasured, 3);
    EXPECT_GT(expected.width, 150);

    // The click is at x = 58, 2 points inside column 0's divider at 60, and it counts as on the
    // divider.
    table.doubleClickHeaderAt(table.rightEdge(0) - 2);
    EXPECT_EQ(table.view.horizontalHeader()->sectionSize(0), expected.width);
    ASSERT_EQ(fit.log.entries().size(), before + 1);
    const LogEntry& line = fit.log.entries().last();
    EXPECT_EQ(line.level, B2LogLevel::debug);
    EXPECT_EQ(line.category, QStringLiteral("table"));
    // The message carries the column title, the width, the rows measured out of the total and the
    // elapsed time. Only the start and the " ms" ending are checked, because the time varies.
    EXPECT_TRUE(line.message.startsWith(
        QStringLiteral("Fitted the Name column to %1 points from 3 of 3 rows in ").arg(expected.width)))
        << line.message.toStdString();
    EXPECT_TRUE(line.message.endsWith(QStringLiteral(" ms")));
}

TEST(ColumnAutoFit, ClicksAwayFromADividerOrOnFixedColumnsPassThrough)
{
    LogForFitting& fit = fittingLog();
    Table table;
    const int before = fit.log.entries().size();
    QHeaderView* header = table.view.horizontalHeader();
    // 3 points from the divider, with no resize cursor showing there.
    EXPECT_FALSE(fit.fitter()->autoFitColumn(header, QPoint(table.rightEdge(0) - 3, 5)));
    EXPECT_EQ(header->sectionSize(0), 60);

    // Even exactly on the divider, a single click does not fit the column; only a double-click
    // does.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(table.rightEdge(0), 5)); // a single click
    EXPECT_EQ(header->sectionSize(0), 60);
    EXPECT_EQ(fit.log.entries().size(), before);

    // Where the header shows its resize cursor, the click counts as on the divider.
    header->viewport()->setCursor(Qt::SplitHCursor);
    // The width is restored to 60 and the cursor unset afterwards, so the Fixed-mode check below
    // starts from the same layout.
    EXPECT_TRUE(fit.fitter()->autoFitColumn(header, QPoint(table.rightEdge(0) - 3, 5)));
    EXPECT_GT(header->sectionSize(0), 150);
    header->viewport()->unsetCursor();
    header->resizeSection(0, 60);

    // A Fixed column is not refitted even by a double-click right on its divider, and no log entry
    // is added.
    table.view.horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    table.doubleClickHeaderAt(table.rightEdge(0));
    EXPECT_EQ(table.view.horizontalHeader()->sectionSize(0), 60);
    EXPECT_EQ(fit.log.entries().size(), before + 1); // only the fit under the resize cursor
}

TEST(ColumnAutoFit, NearestDividerSkipsHiddenColumnsAndPrefersTheLeft)
{
    Table table;
    QHeaderView* header = table.view.horizontalHeader();
    // With dividers at 60, 120 and 180: 58 is 2 from 60, so column 0. At 90 the point is 30 from
    // both 60 and 120, and the tie goes to the left. 91 is 29 from 120, so column 1.
    EXPECT_EQ(ColumnAutoFit::columnNearestDivider(header, 58), std::optional<int>(0));
    EXPECT_EQ(ColumnAutoFit::columnNearestDivider(header, 90), std::optional<int>(0)); // 30 from 60, 30 from 120
    EXPECT_EQ(ColumnAutoFit::columnNearestDivider(header, 91), std::optional<int>(1));
    // Once column 1 is hidden, column 2 spans 60 to 120, so 118 is 2 from its divider.
    header->hideSection(1);
    EXPECT_EQ(ColumnAutoFit::columnNearestDivider(header, 118), std::optional<int>(2)); // Kind now ends at 120
}

TEST(ColumnAutoFit, AnEmptyTableFitsToItsHeaderWithinTheLimits)
{
    Table table(0);
    QHeaderView* header = table.view.horizontalHeader();
    // With no rows, the width comes from the header's size hint plus one, raised to the minimum
    // section size if needed. A maximum section size of 30 then caps the result.
    const ColumnAutoFit::Measurement m = ColumnAutoFit::measureIdealWidth(&table.view, header, 2);
    EXPECT_EQ(m.rowsMeasured, 0);
    EXPECT_EQ(m.width, std::max(header->sectionSizeHint(2) + 1, header->minimumSectionSize()));
    header->setMaximumSectionSize(30);
    EXPECT_EQ(ColumnAutoFit::measureIdealWidth(&table.view, header, 2).width, 30);
}

namespace {

struct Listing {
    QWidget window;
    QTableView* table = new QTableView(&window);
    QStandardItemModel model{1, 1};
    QStringList picked;

    Listing()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(table);
        model.setItem(0, 0, new QStandardItem(QStringLiteral("only row")));
        table->setModel(&model);
        window.resize(400, 300);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        installBackgroundMenuMonitor(application());
    }

    void registerMenu(QWidget* anchor)
    {
        // Each Item holds a title, an enabled flag and an action. std::nullopt becomes a
        // separator. The lambdas capture `this`, so the Listing must outlive the menu's use.
        ListingBackgroundMenu::registerListing(anchor, [this]() -> QList<std::optional<ListingBackgroundMenu::Item>> {
            return {ListingBackgroundMenu::Item{QStringLiteral("New Folder…"), true, [this] { picked << "new"; }},
                    ListingBackgroundMenu::Item{QStringLiteral("Paste"), false, [this] { picked << "paste"; }},
                    std::nullopt,
                    ListingBackgroundMenu::Item{QStringLiteral("Refresh"), true, [this] { picked << "refresh"; }}};
        });
    }

    // Right-clicks the table's viewport at `point` and returns the menu that opened, if any.
    QMenu* rightClick(QTableView* view, QPoint point)
    {
        // The event is delivered synchronously with both local and global positions. Any menu it
        // opens is then the active popup.
        QContextMenuEvent event(QContextMenuEvent::Mouse, point, view->viewport()->mapToGlobal(point));
        QApplication::sendEvent(view->viewport(), &event);
        // Returns null when no popup is open.
        return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    }
};

// Processing events after closing lets the popup go away fully, so the next rightClick cannot find
// this stale menu.
void closeMenu(QMenu* menu)
{
    if (menu)
        menu->close();
    QCoreApplication::processEvents();
}

} // namespace

TEST(ListingBackgroundMenu, ARightClickBelowTheRowsShowsTheListingsItems)
{
    Listing listing;
    listing.registerMenu(listing.table);
    // The window is 300 high and holds a single row, so y = 250 falls below every row.
    QMenu* menu = listing.rightClick(listing.table, QPoint(50, 250));
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    // The four actions are New Folder, a disabled Paste, a separator and Refresh. Triggering
    // Refresh runs only its own callback.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("New Folder…"));
    EXPECT_FALSE(actions[1]->isEnabled());
    EXPECT_TRUE(actions[2]->isSeparator());
    actions[3]->trigger();
    EXPECT_EQ(listing.picked, (QStringList{"refresh"}));
    closeMenu(menu);

    // On a row the table keeps its own menu.
    const QPoint onRow = listing.table->visualRect(listing.model.index(0, 0)).center();
    EXPECT_EQ(listing.rightClick(listing.table, onRow), nullptr);
}

TEST(ListingBackgroundMenu, OnlyTheLastRegisteredListingOfAWindowHasAMenu)
{
    Listing listing;
    auto* second = new QTableView(&listing.window);
    second->setModel(&listing.model);
    listing.window.layout()->addWidget(second);
    // Processing events lets the layout give the second view its size before its viewport height
    // is read.
    QCoreApplication::processEvents();
    listing.registerMenu(listing.table);
    // Registering a second listing in the same window replaces the first, which gets no menu.
    listing.registerMenu(second);

    QMenu* menu = listing.rightClick(second, QPoint(20, second->viewport()->height() - 5));
    EXPECT_NE(menu, nullptr);
    closeMenu(menu);
    EXPECT_EQ(listing.rightClick(listing.table, QPoint(20, listing.table->viewport()->height() - 5)), nullptr);

    // Deleting the registered listing does not restore the menu for the earlier one.
    delete second; // the registered listing went away
    EXPECT_EQ(listing.rightClick(listing.table, QPoint(20, listing.table->viewport()->height() - 5)), nullptr);
}

namespace {
// Drives a working icon on a hand-held clock: the delay timer is fired by hand at chosen times.
struct IconOnAClock {
    WorkingIcon icon;
    qint64 now = 0;
    QTimer* delay = nullptr;

    IconOnAClock()
    {
        // The icon reads time through this clock, so `now` is the only time it sees.
        icon.setClock([this] { return now; });
        // The timer is found by object name and stays null if absent; each test asserts or relies
        // on it being found.
        delay = icon.findChild<QTimer*>(QStringLiteral("spinnerDelay"));
    }
    // Moves the clock to `at` and lets the delay timer fire, as it would if it were due.
    bool spinningAt(qint64 at)
    {
        now = at;
        // Invoking the signal by name emits timeout at once, whatever the timer's real interval. A
        // stopped timer is left alone.
        if (delay && delay->isActive())
            QMetaObject::invokeMethod(delay, "timeout");
        return icon.isSpinning();
    }
};
} // namespace

TEST(WorkingIcon, ShowsTheSpinnerOnlyAfterHalfASecondOfWork)
{
    IconOnAClock clock;
    ASSERT_NE(clock.delay, nullptr);
    clock.icon.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&clock.icon));

    clock.icon.setWorking(true);
    // An early firing does not spin; the icon re-arms the timer for the remaining time.
    EXPECT_FALSE(clock.spinningAt(499)); // a timer firing early waits out the rest
    EXPECT_TRUE(clock.delay->isActive());
    EXPECT_TRUE(clock.spinningAt(500));
    // Spinning or not, the icon keeps slotWidth, so neighbouring widgets do not shift.
    EXPECT_EQ(clock.icon.width(), WorkingIcon::slotWidth);

    clock.icon.setWorking(false); // the icon comes back at once
    EXPECT_FALSE(clock.icon.isSpinning());
    EXPECT_EQ(clock.icon.width(), WorkingIcon::slotWidth);

    // Work from 1000 to 1200 lasts only 200 ms, so the spinner never appears. Work restarted at
    // 1600 must reach 1600 + 500 = 2100 before it spins.
    clock.now = 1000;
    clock.icon.setWorking(true);
    clock.now = 1200;
    clock.icon.setWorking(false); // short work never spins
    EXPECT_FALSE(clock.spinningAt(1600));
    clock.icon.setWorking(true); // and new work waits afresh
    EXPECT_FALSE(clock.spinningAt(2099));
    EXPECT_TRUE(clock.spinningAt(2100));
}

TEST(WorkingIcon, ASlotShownWhileWorkIsUnderWayWaitsAgain)
{
    IconOnAClock clock;
    clock.icon.setWorking(true);
    // While the icon is hidden it never spins, however long the work lasts.
    EXPECT_FALSE(clock.spinningAt(800)); // hidden: no spinner however long the work lasts
    // Showing the icon at 800 starts a new wait that ends at 800 + 500 = 1300.
    clock.icon.show();
    EXPECT_FALSE(clock.spinningAt(1299));
    EXPECT_TRUE(clock.spinningAt(1300));
    // Hiding the icon stops the spinner at once.
    clock.icon.hide();
    EXPECT_FALSE(clock.icon.isSpinning());
}

TEST(FormRows, LabelsDescriptionsAndHelp)
{
    QWidget form;
    auto* layout = new QFormLayout(&form);
    auto* plain = new FormField(layout, QStringLiteral("Name"), new QLineEdit, QStringLiteral("Shown to you only"));
    // Only a row given help text gets a helpSymbol label, and that text becomes its tooltip.
    auto* helped = new FormField(layout, QStringLiteral("Prefix"), new QLineEdit, std::nullopt,
                                 QStringLiteral("Only names that begin with this"));
    // With the last two arguments true, the description is right-aligned and the value can be
    // selected with the mouse.
    auto* value = new FormStatic(layout, QStringLiteral("Key ID"), QStringLiteral("0045ab"), QStringLiteral("Read only"),
                                 true, true);

    EXPECT_EQ(plain->labelWidget()->findChild<QLabel*>(QStringLiteral("helpSymbol")), nullptr);
    auto* symbol = helped->labelWidget()->findChild<QLabel*>(QStringLiteral("helpSymbol"));
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->toolTip(), QStringLiteral("Only names that begin with this"));
    EXPECT_TRUE(plain->findChild<QLabel*>(QStringLiteral("description"))->alignment() & Qt::AlignLeft);
    EXPECT_TRUE(value->findChild<QLabel*>(QStringLiteral("description"))->alignment() & Qt::AlignRight);
    EXPECT_TRUE(value->valueLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(value->valueLabel()->text(), QStringLiteral("0045ab"));
    // Each constructor adds exactly one row to the layout.
    EXPECT_EQ(layout->rowCount(), 3);
}

TEST(FormRows, ValueFieldKeepsItsWidthAndTextFieldsGrowWithinTheirLines)
{
    QWidget form;
    auto* layout = new QFormLayout(&form);
    auto* days = new QLineEdit;
    // The editor is held at 80 wide, and long text does not widen it.
    new FormValue(layout, QStringLiteral("Keep"), QStringLiteral("for"), QStringLiteral("days"), std::nullopt, 80, days);
    auto* single = new FormTextField(layout, QStringLiteral("Bucket"), QString(), QStringLiteral("bucket name"));
    // A line range of {2, 5} makes a multi-line editor that grows from two lines up to five and
    // then scrolls.
    auto* notes = new FormTextField(layout, QStringLiteral("Rules"), QString(), QStringLiteral("one per line"),
                                    std::nullopt, std::nullopt, {2, 5});
    form.resize(500, 400);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    days->setText(QStringLiteral("123456789012345678901234567890"));
    EXPECT_EQ(days->width(), 80);
    EXPECT_FALSE(single->isMultiLine());
    EXPECT_EQ(qobject_cast<QLineEdit*>(single->editor())->placeholderText(), QStringLiteral("bucket name"));
    ASSERT_TRUE(notes->isMultiLine());
    const int twoLines = notes->editor()->height();
    notes->setText(QStringLiteral("a\nb\nc\nd"));
    const int fourLines = notes->editor()->height();
    notes->setText(QStringLiteral("a\nb\nc\nd\ne"));
    const int fiveLines = notes->editor()->height();
    EXPECT_GT(fourLines, twoLines);
    EXPECT_GT(fiveLines, fourLines);
    notes->setText(QStringLiteral("a\nb\nc\nd\ne\nf\ng\nh"));
    EXPECT_EQ(notes->editor()->height(), fiveLines); // capped at five lines, the rest scrolls
    notes->setText(QStringLiteral("a\nb\nc\nd\ne\nf\ng\nh\ni\nj"));
    EXPECT_EQ(notes->editor()->height(), fiveLines);
    // textChanged fires once per typed character: six for "photos".
    QSignalSpy changed(single, &FormTextField::textChanged);
    QTest::keyClicks(single->editor(), QStringLiteral("photos"));
    EXPECT_EQ(single->text(), QStringLiteral("photos"));
    EXPECT_EQ(changed.size(), 6);
}
