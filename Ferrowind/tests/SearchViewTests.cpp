/*
 * Tests the search pane (SearchView), its results pane (SearchResultsView) and the window's search
 * section against one emulator shared by all tests. Widgets are driven through QTest, and the
 * checks read the SearchModel, the transfer queue, the activity log and the emulator's
 * per-operation request counts. SearchResultsFixture writes straight into SearchModel's members to
 * leave the state of a finished search or of a running walk's pages, so view behaviour can be
 * checked without a real walk. Each test builds a ViewWorld: a fresh account and session, settings
 * in a temporary folder, a log, a model and a view whose callbacks record what they are handed.
 * Because the emulator is shared, tests take request-count baselines, worlds clear injected delays
 * and refusals when they start and end, and asynchronous outcomes are awaited by polling with
 * eventuallyTrue.
 */
#include "ActivityLog.h"
#include "AppContext.h"
#include "ConfirmedWork.h"
#include "ConnectionScreens.h"
#include "DownloadDestination.h"
#include "KeyStore.h"
#include "SearchView.h"
#include "Settings.h"
#include "TransferQueue.h"

#include "DetailRouter.h"
#include "RootView.h"

#include "support/EmulatorSession.h"
#include "support/ShellTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QToolButton>

#include <gtest/gtest.h>

// Puts hits into a model as a finished search would leave them.
struct SearchResultsFixture {
    // Replaces every hit at once and marks the phase finished. The current query and scope are
    // copied into m_ranQuery and m_ranScope, recording them as the ones these hits came from.
    // hitsReset goes out before changed, so a listener rebuilds its rows before it hears of the
    // new state.
    static void show(SearchModel& model, std::vector<SearchHit> hits)
    {
        model.m_hits = std::move(hits);
        // The matched count is simply the list's length: four hits give 4.
        model.m_matched = std::int64_t(model.m_hits.size());
        model.m_ranQuery = model.m_query;
        model.m_ranScope = model.m_scope;
        model.m_phase = SearchPhase{SearchPhase::Kind::finished, {}};
        Q_EMIT model.hitsReset();
        Q_EMIT model.changed();
    }

    // A running search's next page of hits, as its walk hands it over.
    static void page(SearchModel& model, const std::vector<SearchHit>& hits)
    {
        // Only a page that arrives while the model is not running starts a run. It raises the
        // running flag, records the query and scope, and clears the old hits with a reset. Later
        // pages skip this and only append, so a model already running keeps its earlier rows.
        if (!model.m_running) {
            model.m_running = true;
            model.m_ranQuery = model.m_query;
            model.m_ranScope = model.m_scope;
            model.m_phase = SearchPhase{SearchPhase::Kind::running, {}};
            model.m_hits.clear();
            Q_EMIT model.hitsReset();
        }
        // first is the row index the new hits start at. After two pages of 100, a third page emits
        // hitsAppended(200, 100). An empty page still emits, with a count of 0.
        const int first = int(model.m_hits.size());
        model.m_hits.insert(model.m_hits.end(), hits.begin(), hits.end());
        model.m_matched = std::int64_t(model.m_hits.size());
        Q_EMIT model.hitsAppended(first, int(hits.size()));
        Q_EMIT model.changed();
    }
};

namespace {

// Per-test setup. Members are initialized in declaration order, so the temporary dir exists before
// settings opens a file in it, settings comes before log and context, and model, which takes log,
// comes before the view that reads them all.
struct ViewWorld {
    // One emulator serves every test, so each world creates its own account and buckets rather
    // than relying on empty state.
    b2emu::Emulator& emulator = sharedEmulator();
    b2emu::Credentials master = emulator.createAccount();
    // The temporary folder, with settings.ini and any downloads, is removed when the world is
    // destroyed.
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    AppContext context{settings};
    std::shared_ptr<B2Session> session = emulatorSession(emulator, master);
    SearchModel model{log};
    // Each reveal callback call appends its (bucket ID, folder) pair, for the commands test to
    // compare.
    std::vector<std::pair<QString, QString>> revealed;
    // The Get Info callback appends the inspected version's file name; nothing else about the call
    // is kept.
    std::vector<QString> inspected;
    // Only for the worlds that download.
    std::unique_ptr<TransferQueue> queue;
    std::unique_ptr<DownloadDestination> destination;
    // Held by pointer so a test can destroy the pane mid-run with view.reset() while the model and
    // log live on.
    std::unique_ptr<SearchView> view;

    enum class Downloads { no, intoAFolder };
    // With Downloads::intoAFolder the world gets a transfer queue and a destination remembered as
    // the dl subfolder. Otherwise both stay null and the results pane is handed null pointers for
    // them.
    explicit ViewWorld(Downloads downloads = Downloads::no)
    {
        // Delays or refusals left queued on the shared emulator by an earlier test are dropped
        // before this world uses it.
        emulator.clearFaults();
        if (downloads == Downloads::intoAFolder) {
            queue = std::make_unique<TransferQueue>(settings, log);
            destination = std::make_unique<DownloadDestination>(settings);
            // The folder is created before it is remembered, so downloads have an existing place
            // to land.
            QDir().mkpath(dir.filePath(QStringLiteral("dl")));
            destination->remember(dir.filePath(QStringLiteral("dl")));
        }
        // Inputs is filled positionally. The two lambdas capture this, so the world must stay
        // where it was built for as long as the view can call them. The true here and the false in
        // folderInputs below decide whether the Bucket column is offered, as the folder search
        // test checks.
        SearchResultsView::Inputs results{settings, log, context, model, queue.get(), destination.get(), {}, {}, true,
                                          [this](const QString& b, const QString& f) { revealed.emplace_back(b, f); },
                                          {}, {},
                                          [this](QWidget*, const nuvelo::B2FileVersion& v, const QString&,
                                                 std::shared_ptr<B2Session>, bool) {
                                              inspected.push_back(QString::fromStdString(v.fileName));
                                          }};
        // The search pane wraps a results pane built from these inputs and shares the same model.
        view = std::make_unique<SearchView>(SearchView::Inputs{model, results});
        // A fixed size gives header sections real viewport positions, which the column-click
        // helper in the sort test aims at.
        view->resize(1100, 700);
    }
    // Delays left unused by this test are cleared so they cannot slow or fail the next one.
    ~ViewWorld() { emulator.clearFaults(); }

    // Only valid while view is alive; after view.reset() a test must use its own SearchResultsView
    // instead.
    SearchResultsView& results() { return *view->results(); }

    // Creates the bucket in the emulator under the master account and builds the matching
    // client-side record. The bucket type is parsed from the same string, e.g. "allPublic" for a
    // public bucket.
    nuvelo::B2Bucket bucket(const std::string& name, const std::string& type = "allPrivate")
    {
        nuvelo::B2Bucket b;
        b.bucketName = name;
        b.bucketID = emulator.createBucket(master.accountID, name, type);
        b.accountID = master.accountID;
        b.bucketType = nuvelo::B2BucketType(type);
        return b;
    }

    // Builds a hit without touching the emulator; the caller chooses the file ID. Only hideMarker
    // rows get the hide action; current and olderVersion rows are both uploads.
    static SearchHit hit(const nuvelo::B2Bucket& b, const std::string& name, SearchRowKind kind,
                         const std::string& fileID)
    {
        SearchHit h;
        h.bucketID = QString::fromStdString(b.bucketID);
        h.bucketName = QString::fromStdString(b.bucketName);
        h.version.fileName = name;
        h.version.fileID = fileID;
        h.version.action = kind == SearchRowKind::hideMarker ? nuvelo::B2FileAction::hide : nuvelo::B2FileAction::upload;
        h.kind = kind;
        return h;
    }

    // One bucket of the given name, searched for names containing `text`, with the view shown.
    nuvelo::B2Bucket searching(const std::string& bucketName, const QString& text)
    {
        // The bucket list is set before the session, and the query before show, so the pane is
        // first drawn with its form already filled.
        nuvelo::B2Bucket b = bucket(bucketName);
        view->setBuckets({b});
        view->setSession(session);
        SearchQuery query;
        // A default query already holds one criterion, the single row the form starts with, so
        // front() is always there.
        query.criteria.front().text = text;
        model.setQuery(query);
        view->show();
        return b;
    }

    // Unlike hit, the file really exists in the emulator with content "x", so delete and hide
    // calls made for this hit act on a stored version.
    SearchHit put(const nuvelo::B2Bucket& b, const std::string& name, SearchRowKind kind = SearchRowKind::current)
    {
        return hit(b, name, kind, emulator.putFile(b.bucketID, name, "x"));
    }

    // Selection is set by hit ID; an empty vector clears it.
    void select(const std::vector<SearchHit>& hits)
    {
        QSet<QString> ids;
        for (const auto& h : hits)
            ids.insert(h.id());
        results().setSelection(ids);
    }

    // Returns the log entries of one category, in log order, so back() is the newest.
    std::vector<LogEntry> lines(const char* category) const
    {
        std::vector<LogEntry> out;
        for (const LogEntry& e : log.entries()) {
            if (e.category == QLatin1String(category))
                out.push_back(e);
        }
        return out;
    }
};

// Compares menu or pane commands by title, enabled state and help text; PrintTo lets gtest print a
// readable entry when an expectation fails.
struct MenuEntry {
    QString title;
    bool enabled;
    QString help;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
    friend void PrintTo(const MenuEntry& e, std::ostream* os)
    {
        *os << e.title.toStdString() << (e.enabled ? " on" : " off") << " [" << e.help.toStdString() << "]";
    }
};

// Flattens a menu into entries, turning each separator into an enabled "-". Help is kept only when
// the title does not start with it, e.g. "Hide" with the tooltip "Only a current file can be
// hidden" keeps its help.
std::vector<MenuEntry> entries(QMenu* menu)
{
    std::vector<MenuEntry> out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            out.push_back({QStringLiteral("-"), true, {}});
        else
            // An action without help text reports its title, less a final "...".
            out.push_back({a->text(), a->isEnabled(), a->text().startsWith(a->toolTip()) ? QString() : a->toolTip()});
    }
    return out;
}

} // namespace

// Checks the search form: when Search is enabled, adding and removing condition rows, how a field
// change treats the comparison, date and locale-aware size input, and the scope and versions
// pickers.
TEST(SearchView, FormRules)
{
    ViewWorld world;
    auto photos = world.bucket("form-photos");
    auto docs = world.bucket("form-docs");
    world.view->setBuckets({photos, docs});
    SearchView& view = *world.view;

    // Without a session Search stays off, even with a condition filled in.
    QTest::keyClicks(view.rows()[0]->textField(), QStringLiteral("report"));
    // Each keystroke is written straight into the model's first criterion; no Search press is
    // needed.
    EXPECT_EQ(world.model.query().criteria[0].text, "report");
    EXPECT_FALSE(view.searchButton()->isEnabled());
    EXPECT_EQ(view.searchButton()->toolTip(), "Fill in a condition first");
    view.setSession(world.session);
    EXPECT_TRUE(view.searchButton()->isEnabled());
    EXPECT_EQ(view.searchButton()->toolTip(), "");
    view.rows()[0]->textField()->clear();
    // A field holding only spaces and an asterisk does not count as a condition, so Search turns
    // off again even with a session.
    QTest::keyClicks(view.rows()[0]->textField(), QStringLiteral(" * "));
    EXPECT_FALSE(view.searchButton()->isEnabled());

    // One condition may not go; adding puts the new one right below the row.
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_FALSE(view.rows()[0]->removeButton()->isEnabled());
    EXPECT_EQ(view.rows()[0]->removeButton()->toolTip(), "A search needs at least one condition");
    // Both clicks are on row 0, so the second new row lands at index 1 and pushes the first added
    // row to index 2; the expected field list reads in that final order.
    view.rows()[0]->addButton()->click();
    view.rows()[0]->addButton()->click();
    ASSERT_EQ(view.rows().size(), 3u);
    std::vector<QString> fields;
    for (auto* row : view.rows()) {
        fields.push_back(row->fieldPicker()->currentText());
        EXPECT_TRUE(row->removeButton()->isEnabled());
    }
    EXPECT_EQ(fields, (std::vector<QString>{"Name", "Size", "Extension"}));
    // Removing the middle row leaves two; the second switch below starts from this state.
    view.rows()[1]->removeButton()->click();
    ASSERT_EQ(view.rows().size(), 2u);

    // A field change keeps an allowed comparison and replaces one the new field does not allow.
    struct Switch {
        QString from;
        QString comparison;
        QString to;
        QString expected;
    };
    // Each entry is field before, comparison picked, field after, comparison expected. Name's
    // "contains" does not exist for Size, so it becomes "is greater than"; "is" survives the move
    // to Extension; Kind's "ends with" gives way to "is before" on a date field.
    const std::vector<Switch> switches = {{"Name", "contains", "Size", "is greater than"},
                                          {"Name", "is", "Extension", "is"},
                                          {"Kind", "ends with", "Date modified", "is before"}};
    // The same row is reused, so after the last switch it shows a Date modified condition, which
    // is why the date picker is visible and the text field is not.
    SearchCriterionRow* row = view.rows()[0];
    for (const auto& s : switches) {
        row->fieldPicker()->setCurrentText(s.from);
        row->comparisonPicker()->setCurrentText(s.comparison);
        row->fieldPicker()->setCurrentText(s.to);
        EXPECT_EQ(row->comparisonPicker()->currentText(), s.expected) << s.from.toStdString();
    }
    // isVisibleTo(row) answers relative to the row, so it works although the view was never shown.
    EXPECT_TRUE(row->datePicker()->isVisibleTo(row));
    EXPECT_FALSE(row->textField()->isVisibleTo(row));

    // The day is picked, the time of day stays.
    const QDateTime before = world.model.query().criteria[0].date;
    // Only the date part changes: a leap day combined with the criterion's earlier time of day.
    row->datePicker()->setDate(QDate(2024, 2, 29));
    EXPECT_EQ(world.model.query().criteria[0].date, QDateTime(QDate(2024, 2, 29), before.time()));

    // The size reads the user's locale.
    row->fieldPicker()->setCurrentText(QStringLiteral("Size"));
    // With a German locale the comma is the decimal separator, so "1,5" reads as 1.5; Return
    // commits the typed value.
    row->sizeField()->setLocale(QLocale(QLocale::German));
    row->sizeField()->clear();
    QTest::keyClicks(row->sizeField(), QStringLiteral("1,5"));
    QTest::keyClick(row->sizeField(), Qt::Key_Return);
    EXPECT_DOUBLE_EQ(world.model.query().criteria[0].size, 1.5);

    // The scope picker: every bucket, then the buckets in order; one bucket collapses the Bucket column.
    QStringList scopes;
    for (int i = 0; i < view.scopePicker()->count(); ++i)
        scopes.append(view.scopePicker()->itemText(i));
    // Index 0 covers every bucket and index 1 has empty text before the buckets in the order
    // given, so index 3 below is form-docs.
    EXPECT_EQ(scopes, (QStringList{"All Buckets", "", "form-photos", "form-docs"}));
    QHeaderView* header = world.results().table()->horizontalHeader();
    EXPECT_FALSE(header->isSectionHidden(SearchResultsTableModel::bucket));
    // Choosing one bucket sets the model's scope to that bucket ID and hides the Bucket column;
    // going back to index 0 shows it again.
    view.scopePicker()->setCurrentIndex(3);
    EXPECT_EQ(world.model.scope(), SearchScope::bucket(QString::fromStdString(docs.bucketID)));
    EXPECT_TRUE(header->isSectionHidden(SearchResultsTableModel::bucket));
    view.scopePicker()->setCurrentIndex(0);
    EXPECT_FALSE(header->isSectionHidden(SearchResultsTableModel::bucket));
    view.versionsPicker()->setCurrentText(QStringLiteral("Hidden files"));
    EXPECT_EQ(world.model.query().versions, SearchVersions::hiddenFiles);
}

// Before a search, the pane tells a key limited to a name prefix that only those names are searched; the search
// then finds them.
TEST(SearchView, AKeyLimitedToANamePrefixIsToldWhatItSearches)
{
    // Checks that a key limited to a name prefix is told before the search that only those names
    // are searched, and that the search returns only matching names under that prefix.
    ViewWorld world;
    // A key with only list capabilities and a "p/" name prefix replaces the world's session before
    // searching hands it to the view.
    world.session = emulatorSession(
        world.emulator, world.emulator.createKey(world.master.accountID, {"listBuckets", "listFiles"}, {}, "p/"));
    const auto b = world.searching("limited-search", QStringLiteral("a"));
    // Both names contain "a", but only the one under p/ is within the key's reach, so exactly one
    // hit is expected.
    world.emulator.putFile(b.bucketID, "p/a1.txt", "x");
    world.emulator.putFile(b.bucketID, "z/a2.txt", "x");
    // Before any search runs, the results area holds the idle placeholder, whose description ends
    // with the prefix sentence.
    auto* idle = qobject_cast<ContentUnavailableView*>(world.results().content());
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(idle->description().endsWith(
        QStringLiteral("Stop takes effect at once. Only names starting with \u201Cp/\u201D are searched.")))
        << idle->description().toStdString();

    world.view->searchButton()->click();
    // The search runs asynchronously; eventuallyTrue polls until it ends.
    ASSERT_TRUE(eventuallyTrue([&] { return !world.model.isRunning(); }));
    EXPECT_TRUE(world.model.failures().isEmpty()) << world.model.failures().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(world.model.hits().size(), 1u);
    EXPECT_EQ(world.model.hits()[0].version.fileName, "p/a1.txt");
}

// Feeds a thousand hits as twenty running pages and checks that the form is not rebuilt and that
// every row reaches the table.
TEST(SearchView, ResultPagesLeaveTheFormAsBuiltAndReachTheTable)
{
    ViewWorld world;
    auto b = world.searching("pages-bucket", QStringLiteral("report"));
    ASSERT_EQ(world.view->rows().size(), 1u);
    SearchCriterionRow* row = world.view->rows()[0];
    // rowsRemoved on the picker models would fire if a page cleared and refilled them, so a count
    // of zero shows they were left alone.
    QSignalSpy comparisonsCleared(row->comparisonPicker()->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy scopesCleared(world.view->scopePicker()->model(), &QAbstractItemModel::rowsRemoved);

    // 20 pages of 50 hits are numbered page*50+i, so names and IDs run from 0 to 999 without
    // repeats and the table ends with 1000 rows.
    for (int page = 0; page < 20; ++page) {
        std::vector<SearchHit> hits;
        for (int i = 0; i < 50; ++i)
            hits.push_back(ViewWorld::hit(b, "report-" + std::to_string(page * 50 + i) + ".txt",
                                          SearchRowKind::current, "4_z" + std::to_string(page * 50 + i)));
        SearchResultsFixture::page(world.model, hits);
    }
    // The form is the one built before the search: the same row, its pickers never emptied and filled again.
    ASSERT_EQ(world.view->rows().size(), 1u);
    EXPECT_EQ(world.view->rows()[0], row);
    EXPECT_EQ(comparisonsCleared.size(), 0);
    EXPECT_EQ(scopesCleared.size(), 0);
    // The model is still running after the last page, so the button still offers Stop.
    EXPECT_EQ(world.view->searchButton()->text(), "Stop");
    // Every hit reaches the table, the newest count in the footer.
    EXPECT_TRUE(eventuallyTrue([&] { return world.results().table()->model()->rowCount() == 1000; }));
}

// Pages of hits arriving leave the rows the person selected, the place they scrolled to and the commands for those
// rows as they were.
TEST(SearchResults, ResultPagesKeepTheSelectionAndTheScrollPosition)
{
    // Checks that later pages leave the selection, the scroll position and the download command as
    // they were.
    ViewWorld world;
    auto b = world.searching("kept-bucket", QStringLiteral("report"));
    // Builds 100 hits from a starting number, with names padded to four digits; pageFrom(100)
    // starts at report-0100.txt, so name order matches number order.
    const auto pageFrom = [&](int first) {
        std::vector<SearchHit> hits;
        for (int i = first; i < first + 100; ++i)
            hits.push_back(ViewWorld::hit(b, QStringLiteral("report-%1.txt").arg(i, 4, 10, QLatin1Char('0')).toStdString(),
                                          SearchRowKind::current, "4_z" + std::to_string(i)));
        return hits;
    };
    const std::vector<SearchHit> first = pageFrom(0);
    const std::vector<SearchHit> second = pageFrom(100);
    SearchResultsFixture::page(world.model, first);
    SearchResultsFixture::page(world.model, second);
    QTableView* table = world.results().table();
    ASSERT_TRUE(eventuallyTrue([&] { return table->model()->rowCount() == 200; }));
    // One row is chosen from each of the first two pages, IDs 3 and 150.
    world.select({first[3], second[50]});
    table->verticalScrollBar()->setValue(40);
    // The text of the cell at the viewport's top-left corner is the row currently scrolled to the
    // top.
    const QString top = table->indexAt(QPoint(4, 4)).data().toString();
    ASSERT_FALSE(top.isEmpty());

    // Pages 2 to 9 add 800 rows, bringing the total to 1000.
    for (int page = 2; page < 10; ++page)
        SearchResultsFixture::page(world.model, pageFrom(page * 100));
    ASSERT_TRUE(eventuallyTrue([&] { return table->model()->rowCount() == 1000; }));
    // Lets queued view updates settle before the selection and scroll bar are read.
    QCoreApplication::processEvents();
    QSet<QString> selected;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        selected.insert(index.data(SearchResultsTableModel::HitIDRole).toString());
    EXPECT_EQ(selected, (QSet<QString>{first[3].id(), second[50].id()}));
    EXPECT_EQ(table->verticalScrollBar()->value(), 40);
    EXPECT_EQ(table->indexAt(QPoint(4, 4)).data().toString(), top);
    const auto commands = world.results().paneCommands();
    ASSERT_TRUE(commands && commands->download);
    // The download title counts the two selected rows, not the thousand listed.
    EXPECT_EQ(commands->download->title, "Download 2 Items");
    EXPECT_TRUE(commands->download->isEnabled);
}

// Hits of several buckets, mixed, are each fetched from their own bucket.
TEST(SearchResults, DownloadingHitsOfTwoBucketsFetchesEachFromItsOwn)
{
    // Checks that a download of hits from two buckets fetches each file from its own bucket into
    // the remembered folder.
    ViewWorld world(ViewWorld::Downloads::intoAFolder);
    const nuvelo::B2Bucket a = world.bucket("download-from-a");
    const nuvelo::B2Bucket b = world.bucket("download-from-b");
    world.view->setBuckets({a, b});
    world.view->setSession(world.session);
    SearchQuery query;
    query.criteria.front().text = QStringLiteral("txt");
    world.model.setQuery(query);
    world.view->show();
    // Each file's content is "bucket:name", and contentLength is set to that length, e.g.
    // "download-from-a:one.txt" is 15 + 1 + 7 = 23 bytes.
    const auto put = [&](const nuvelo::B2Bucket& bucket, const std::string& name) {
        SearchHit h = ViewWorld::hit(bucket, name, SearchRowKind::current,
                                     world.emulator.putFile(bucket.bucketID, name, bucket.bucketName + ":" + name));
        h.version.contentLength = qint64(bucket.bucketName.size() + 1 + name.size());
        return h;
    };
    // The buckets alternate a, b, a, so a download that used one bucket for all three would fetch
    // at least one wrong file.
    const std::vector<SearchHit> hits = {put(a, "one.txt"), put(b, "two.txt"), put(a, "three.txt")};
    SearchResultsFixture::page(world.model, hits);
    ASSERT_TRUE(eventuallyTrue([&] { return world.results().table()->model()->rowCount() == 3; }));
    world.select(hits);
    const auto commands = world.results().paneCommands();
    ASSERT_TRUE(commands && commands->download && commands->download->isEnabled);
    commands->download->run();

    // One transfer per selected hit is queued at once.
    ASSERT_EQ(world.queue->transfers().size(), 3);
    ASSERT_TRUE(eventuallyTrue([&] { return world.queue->activeTransfers().isEmpty(); }));
    for (const auto& t : world.queue->transfers()) {
        ASSERT_EQ(t->state().value, Transfer::State::finished) << t->state().message.toStdString();
        // two.txt is the only file put into bucket b; the others come from a.
        const std::string expectedBucket = t->remoteName() == QStringLiteral("two.txt") ? b.bucketName : a.bucketName;
        EXPECT_EQ(t->bucket()->bucketName, expectedBucket) << t->remoteName().toStdString();
        // Each file lands in the dl folder under its display name, and its content proves which
        // bucket served it.
        QFile got(world.dir.filePath(QStringLiteral("dl/")) + t->displayName());
        ASSERT_TRUE(got.open(QIODevice::ReadOnly));
        EXPECT_EQ(got.readAll().toStdString(), expectedBucket + ":" + t->remoteName().toStdString());
    }
}

// The results follow the order of the column clicked, and the rows of pages that arrive later take their places in
// it: by name (digits by value, case aside), by modification time and by size.
TEST(SearchResults, RowsOfEveryPageSortByTheClickedColumn)
{
    // Checks that a clicked column's order also places rows of pages that arrive later: by name,
    // by modification time and by size.
    ViewWorld world;
    auto b = world.searching("sorted-bucket", QStringLiteral("t"));
    // Names get a "docs/" prefix; the modification time comes from the src_last_modified_millis
    // file info and the size from contentLength.
    const auto made = [&](const std::string& name, std::int64_t modifiedMillis, std::int64_t size) {
        SearchHit h = ViewWorld::hit(b, "docs/" + name, SearchRowKind::current, "4_z" + name);
        h.version.fileInfo["src_last_modified_millis"] = std::to_string(modifiedMillis);
        h.version.contentLength = size;
        return h;
    };
    QTableView* table = world.results().table();
    // Reads the name column through the table's own model, which is the order shown on screen.
    const auto shownNames = [&] {
        QStringList names;
        for (int row = 0; row < table->model()->rowCount(); ++row)
            names << table->model()->index(row, SearchResultsTableModel::name).data().toString();
        return names;
    };
    // Clicks 10 pixels into the column's header section, at half the header's height.
    const auto click = [&](int column) {
        QHeaderView* header = table->horizontalHeader();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
    };
    SearchResultsFixture::page(world.model, {made("b10.txt", 3000, 5), made("B2.txt", 1000, 7)});
    ASSERT_TRUE(eventuallyTrue([&] { return table->model()->rowCount() == 2; }));
    // Digits compare by value and case is ignored, so B2 comes before b10.
    EXPECT_EQ(shownNames(), (QStringList{"B2.txt", "b10.txt"}));

    click(SearchResultsTableModel::modified);
    SearchResultsFixture::page(world.model, {made("a1.txt", 2000, 1), made("c.txt", 500, 9)});
    ASSERT_TRUE(eventuallyTrue([&] { return table->model()->rowCount() == 4; }));
    // Oldest first: c at 500, B2 at 1000, a1 at 2000, b10 at 3000; the later page's rows fall
    // between the earlier ones.
    EXPECT_EQ(shownNames(), (QStringList{"c.txt", "B2.txt", "a1.txt", "b10.txt"}));

    click(SearchResultsTableModel::size);
    click(SearchResultsTableModel::size); // largest first
    SearchResultsFixture::page(world.model, {made("d.txt", 100, 6)});
    ASSERT_TRUE(eventuallyTrue([&] { return table->model()->rowCount() == 5; }));
    // After two clicks on Size, the order is 9, 7, 6, 5 and 1 bytes, with d from the newest page
    // placed third.
    EXPECT_EQ(shownNames(), (QStringList{"c.txt", "B2.txt", "d.txt", "b10.txt", "a1.txt"}));

    click(SearchResultsTableModel::name);
    // A click on Name gives ascending name order again, digits by value and case aside.
    EXPECT_EQ(shownNames(), (QStringList{"a1.txt", "B2.txt", "b10.txt", "c.txt", "d.txt"}));
}

// Checks that Return starts a search, that Return during a run starts nothing more, and that the
// button then stops the run.
TEST(SearchView, ReturnSearchesAndTheButtonStops)
{
    ViewWorld world;
    auto b = world.bucket("return-bucket");
    world.emulator.putFile(b.bucketID, "a.txt", "x");
    world.view->setBuckets({b});
    world.view->setSession(world.session);
    QLineEdit* text = world.view->rows()[0]->textField();
    QTest::keyClicks(text, QStringLiteral("a"));

    // A 300 ms delay on the listing call keeps the search running while the checks below look at
    // it.
    world.emulator.injectFault("b2_list_file_versions", emulatorDelay(300));
    // Baseline for the shared emulator's count, so only this test's requests are counted.
    const int before = world.emulator.requestCount("b2_list_file_versions");
    QTest::keyClick(text, Qt::Key_Return);
    // Return starts the run at once; isRunning is already true without waiting.
    ASSERT_TRUE(world.model.isRunning());
    EXPECT_EQ(world.view->searchButton()->text(), "Stop");
    EXPECT_TRUE(world.view->searchButton()->isEnabled());
    auto* placeholder = qobject_cast<ContentUnavailableView*>(world.results().content());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->title(), "Searching");
    QTest::keyClick(text, Qt::Key_Return); // starts nothing while one runs
    // Waits until the delayed listing request has reached the emulator before stopping.
    ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount("b2_list_file_versions") > before; }));
    world.view->searchButton()->click();
    // Stopping changes the phase and the button immediately; the placeholder then reads No
    // Matches.
    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::stopped);
    EXPECT_EQ(world.view->searchButton()->text(), "Search");
    EXPECT_EQ(qobject_cast<ContentUnavailableView*>(world.results().content())->title(), "No Matches");
    // The stopped run writes its search log line later, so it is polled for.
    ASSERT_TRUE(eventuallyTrue([&] { return !world.lines("search").empty(); }));
    // Exactly one listing request in total shows the second Return started no second walk.
    EXPECT_EQ(world.emulator.requestCount("b2_list_file_versions") - before, 1);
}

// Checks the pane commands' titles, enabled states and help for several selections and keys, and
// what Return, a double click and Get Info do.
TEST(SearchResults, CommandsFollowTheSelectionAndTheKey)
{
    ViewWorld world;
    auto b = world.bucket("commands-bucket");
    auto open = world.bucket("commands-public", "allPublic");
    // Four hits, none stored in the emulator: a hide marker, current and older versions of one
    // name, and a file in a public bucket.
    const SearchHit marker = ViewWorld::hit(b, "docs/gone.txt", SearchRowKind::hideMarker, "4_zmarker");
    const SearchHit current = ViewWorld::hit(b, "docs/report.pdf", SearchRowKind::current, "4_zcurrent");
    const SearchHit older = ViewWorld::hit(b, "docs/report.pdf", SearchRowKind::olderVersion, "4_zolder");
    const SearchHit shared = ViewWorld::hit(open, "site/index.html", SearchRowKind::current, "4_zpublic");
    world.view->setBuckets({b, open});
    SearchResultsFixture::show(world.model, {marker, current, older, shared});
    // A key that may list and read files but lacks writeFiles and deleteFiles.
    const auto readOnly = world.emulator.createKey(world.master.accountID, {"listBuckets", "listFiles", "readFiles"});
    const auto readOnlySession = emulatorSession(world.emulator, readOnly);

    // Each case sets a session and selection and gives the six expected commands plus the
    // share-link titles.
    struct Case {
        const char* what;
        std::shared_ptr<B2Session> session;
        std::vector<SearchHit> selected;
        // title, enabled, help of: download, hide, delete or unhide, quick look, get info, reveal
        std::vector<MenuEntry> expected;
        std::vector<QString> shareTitles;
    };
    const QString deleteHelp = "Delete the selected versions, for good, in whichever bucket they are";
    const QString hideHelp = "Hide these files from the Current listing. They stay stored and billed";
    const QString lookHelp = "Look at the selected file without keeping it. Space does the same.";
    const QString infoHelp = "Show everything Backblaze holds about this file";
    const QString revealHelp = "Open the folder this file is in. Return does the same.";
    // The cases run in order on one world, each replacing the previous session and selection.
    const std::vector<Case> cases = {
        {"one hide marker",
         world.session,
         {marker},
         {{"Download", false, "Select one or more files to download"},
          {"Hide", false, "Only a current file can be hidden"},
          {"Unhide", true, "Bring this file back into the Current listing"},
          {"Preview", false, lookHelp},
          {"Get Info", true, infoHelp},
          {"Reveal in Bucket", true, revealHelp}},
         {}},
        {"a hide marker and a current file",
         world.session,
         {current, marker},
         {{"Download", true, "Download report.pdf"},
          {"Hide", false, "Only a current file can be hidden"},
          {"Delete 2 Versions\u2026", true, deleteHelp},
          {"Preview", true, lookHelp},
          {"Get Info", false, infoHelp},
          {"Reveal in Bucket", false, revealHelp}},
         {"Expires in 1 hour", "Expires in 24 hours", "Expires in 7 days"}},
        {"nothing selected",
         world.session,
         {},
         {{"Download", false, "Select one or more files to download"},
          {"Hide", false, hideHelp},
          {"Delete\u2026", false, deleteHelp},
          {"Preview", false, lookHelp},
          {"Get Info", false, infoHelp},
          {"Reveal in Bucket", false, revealHelp}},
         {}},
        {"a key that may only read",
         readOnlySession,
         {current, shared},
         {{"Download 2 Items", true, "Download 2 files"},
          {"Hide", false, "This key cannot hide: it lacks writeFiles"},
          {"Delete 2 Versions\u2026", false, "This key cannot delete: it lacks deleteFiles"},
          {"Preview", false, lookHelp},
          {"Get Info", false, infoHelp},
          {"Reveal in Bucket", false, revealHelp}},
         {}},
        {"no session, a public file",
         nullptr,
         {shared},
         {{"Download", false, "This key cannot download: it lacks readFiles"},
          {"Hide", false, "This key cannot hide: it lacks writeFiles"},
          {"Delete\u2026", false, "This key cannot delete: it lacks deleteFiles"},
          {"Preview", false, lookHelp},
          {"Get Info", true, infoHelp},
          {"Reveal in Bucket", true, revealHelp}},
         {"Copy Link"}},
    };
    for (const auto& c : cases) {
        world.view->setSession(c.session);
        world.select(c.selected);
        const PaneCommands commands = *world.view->paneCommands();
        // A missing command becomes a disabled "(none)" entry, so an absent command still fails
        // the comparison clearly.
        const auto entry = [](const std::optional<PaneCommand>& command) {
            return command ? MenuEntry{command->title, command->isEnabled, command->help.value_or(QString())}
                           : MenuEntry{QStringLiteral("(none)"), false, {}};
        };
        // The third slot holds Unhide when offered and Delete otherwise, matching the order of
        // each case's expected list.
        const std::vector<MenuEntry> got = {entry(commands.download),
                                            entry(commands.hide),
                                            entry(commands.unhide ? commands.unhide : commands.delete_),
                                            entry(commands.quickLook),
                                            entry(commands.getInfo),
                                            entry(commands.reveal)};
        EXPECT_EQ(got, c.expected) << c.what;
        std::vector<QString> shareTitles;
        for (const auto& command : commands.shareLinks)
            shareTitles.push_back(command.title);
        EXPECT_EQ(shareTitles, c.shareTitles) << c.what;
        // Unhide is offered exactly when the selection is a single hide marker.
        EXPECT_EQ(commands.unhide.has_value(), c.selected.size() == 1 && c.selected[0].version.isHideMarker());
        EXPECT_EQ(commands.refresh->title, "Search Again");
        EXPECT_TRUE(commands.refresh->isEnabled);
    }

    // Return and a double click reveal the first hit in the model's order.
    world.view->setSession(world.session);
    // The model lists current before older, so the first hit in model order is current; both are
    // docs/report.pdf, so the folder is docs/ either way.
    world.select({older, current});
    // Return reveals once and primaryAction, the double-click path, reveals again, giving two
    // identical pairs.
    QTest::keyClick(world.results().table(), Qt::Key_Return);
    world.results().primaryAction({older.id(), current.id()});
    // With two rows selected, Get Info calls nothing.
    world.results().paneCommands()->getInfo->run();
    const auto folder = std::make_pair(current.bucketID, QStringLiteral("docs/"));
    EXPECT_EQ(world.revealed, (std::vector<std::pair<QString, QString>>{folder, folder}));
    EXPECT_TRUE(world.inspected.empty()); // two selected: no Get Info
    world.select({marker});
    // A single hide marker does get Get Info; its file name is what the callback records.
    world.results().paneCommands()->getInfo->run();
    EXPECT_EQ(world.inspected, (std::vector<QString>{"docs/gone.txt"}));
}

// Checks that a click replaces the whole selection and that IDs missing from a narrower list stay
// selected only until the rows are touched.
TEST(SearchResults, AClickReplacesTheWholeSelectionAndOnlyANewSearchKeepsUnlistedRows)
{
    ViewWorld world;
    auto b = world.bucket("selection-bucket");
    const SearchHit x = ViewWorld::hit(b, "x.txt", SearchRowKind::current, "4_zx");
    const SearchHit y = ViewWorld::hit(b, "y.txt", SearchRowKind::current, "4_zy");
    world.view->setBuckets({b});
    world.view->setSession(world.session);
    world.view->show();
    // The window must be exposed for mouse clicks on row rectangles to land.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(world.view.get()));
    QTableView* table = world.results().table();
    // Finds the row by HitIDRole because the table's row order can differ from the model's.
    const auto clickRow = [&](const SearchHit& hit) {
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QModelIndex index = table->model()->index(row, 0);
            if (index.data(SearchResultsTableModel::HitIDRole).toString() == hit.id()) {
                QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(index).center());
                return;
            }
        }
        ADD_FAILURE() << "no row for " << hit.id().toStdString();
    };

    SearchResultsFixture::show(world.model, {x, y});
    clickRow(x);
    EXPECT_EQ(world.results().selection(), QSet<QString>{x.id()});

    // A narrower search lists y alone; x stays chosen while nobody touches the rows...
    SearchResultsFixture::show(world.model, {y});
    // Listing only y keeps x's ID in the selection although x has no row.
    EXPECT_EQ(world.results().selection(), QSet<QString>{x.id()});
    // ...but clicking y chooses y alone, so a broader search shows x unselected and Delete acts on one version.
    clickRow(y);
    EXPECT_EQ(world.results().selection(), QSet<QString>{y.id()});
    SearchResultsFixture::show(world.model, {x, y});
    // After the click chose y alone, a broader list brings x back unselected, and one row is
    // highlighted.
    EXPECT_EQ(world.results().selection(), QSet<QString>{y.id()});
    EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(world.view->paneCommands()->delete_->title, QStringLiteral("Delete\u2026"));
}

// Checks the context menu built for the rows it opens on: empty space, one hide marker, and a
// current file with a marker.
TEST(SearchResults, ContextMenuForTheRowsItOpensOn)
{
    ViewWorld world;
    auto b = world.bucket("menu-bucket");
    const SearchHit marker = ViewWorld::hit(b, "a/gone.txt", SearchRowKind::hideMarker, "4_zm");
    const SearchHit current = ViewWorld::hit(b, "a/keep.txt", SearchRowKind::current, "4_zc");
    world.view->setBuckets({b});
    world.view->setSession(world.session);
    SearchResultsFixture::show(world.model, {marker, current});

    // The one help text expected in the menus: hiding is refused whenever a hide marker is among
    // the rows.
    const QString onlyCurrent = QStringLiteral("Only a current file can be hidden");
    struct Case {
        const char* what;
        QSet<QString> ids;
        std::vector<MenuEntry> expected;
    };
    // Menu titles use three dots where the pane uses the ellipsis character; a row menu for a
    // single hit starts with Preview, Get Info and Reveal.
    const std::vector<Case> cases = {
        {"empty space",
         {},
         {{"Download 0 Items", false, {}},
          {"Copy Share Link", false, {}},
          {"Copy 0 Names", false, {}},
          {"-", true, {}},
          {"Hide", false, {}},
          {"Delete 0 Versions...", false, {}}}},
        {"one hide marker",
         {marker.id()},
         {{"Preview", false, {}},
          {"Get Info", true, {}},
          {"Reveal in Bucket", true, {}},
          {"-", true, {}},
          {"Download 0 Items", false, {}},
          {"Copy Share Link", false, {}},
          {"Copy Name", true, {}},
          {"-", true, {}},
          {"Hide", false, onlyCurrent},
          {"Delete...", true, {}}}},
        {"a current file and a hide marker",
         {current.id(), marker.id()},
         {{"Download", true, {}},
          {"Copy Share Link", true, {}},
          {"Copy 2 Names", true, {}},
          {"-", true, {}},
          {"Hide", false, onlyCurrent},
          {"Delete 2 Versions...", true, {}}}},
    };
    for (const auto& c : cases) {
        // The menu is owned by the test here; the unique_ptr deletes it when each case ends.
        std::unique_ptr<QMenu> menu(world.results().contextMenu(c.ids));
        EXPECT_EQ(entries(menu.get()), c.expected) << c.what;
    }
    // The private bucket's three lifetimes sit in the submenu.
    std::unique_ptr<QMenu> menu(world.results().contextMenu({current.id()}));
    // For a single current file the actions run Preview, Get Info, Reveal, separator, Download,
    // Copy Share Link, so index 5 is the share entry.
    QMenu* share = menu->actions()[5]->menu();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(menu->actions()[5]->text(), "Copy Share Link");
    EXPECT_EQ(entries(share), (std::vector<MenuEntry>{{"Expires in 1 hour", true, {}},
                                                      {"Expires in 24 hours", true, {}},
                                                      {"Expires in 7 days", true, {}}}));

    // Copy Names: full names, one per line, hide markers included, in the model's order.
    std::unique_ptr<QMenu> both(world.results().contextMenu({current.id(), marker.id()}));
    // In the two-row menu, index 2 is Copy 2 Names; the clipboard gets the names in model order,
    // marker first.
    both->actions()[2]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "a/gone.txt\na/keep.txt");
}

// Checks that deleting from a replication destination bucket asks with the replica sentence, then
// removes the rows and logs the count.
TEST(SearchResults, DeleteAsksWithTheReplicaSentenceThenRemovesTheRows)
{
    ViewWorld world;
    auto replica = world.bucket("replica-bucket");
    nuvelo::B2ReplicationConfiguration configuration;
    // Marking the bucket as a replication destination is what adds the replica sentence to the
    // confirmation.
    configuration.asReplicationDestination.emplace();
    replica.replication = nuvelo::B2BucketReplication::configured(configuration);
    // Both versions are stored in the emulator, so the two delete calls succeed.
    const SearchHit one = world.put(replica, "one.txt");
    const SearchHit two = world.put(replica, "two.txt", SearchRowKind::olderVersion);
    world.view->setBuckets({replica});
    world.view->setSession(world.session);
    SearchResultsFixture::show(world.model, {one, two});
    world.select({one, two});
    const int before = world.emulator.requestCount("b2_delete_file_version");

    world.view->paneCommands()->delete_->run();
    QMessageBox* box = world.results().deleteConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Delete 2 versions?");
    EXPECT_EQ(box->informativeText(),
              SearchModel::deleteConfirmationMessage({one, two}) + "\n\n" + SearchResultsView::replicaSentence());
    QAbstractButton* destroy = nullptr;
    int cancels = 0;
    // Finds the destructive button and counts reject buttons; two buttons with one cancel means no
    // third choice.
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == QMessageBox::DestructiveRole)
            destroy = button;
        cancels += box->buttonRole(button) == QMessageBox::RejectRole;
    }
    EXPECT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(cancels, 1);
    ASSERT_NE(destroy, nullptr);
    EXPECT_EQ(destroy->text(), "Delete 2 Versions");
    destroy->click();

    // Waits until the action runner is idle and the model has dropped both rows.
    ASSERT_TRUE(eventuallyTrue([&] { return !world.results().actions().isWorking() && world.model.hits().empty(); }));
    EXPECT_EQ(world.emulator.requestCount("b2_delete_file_version") - before, 2);
    EXPECT_TRUE(world.results().selection().isEmpty());
    EXPECT_EQ(world.results().table()->model()->rowCount(), 0);
    // The newest search log line reports the permanent deletion of both versions.
    EXPECT_EQ(world.lines("search").back().message, "Permanently deleted 2 versions from search results");
}

// Search Again while rows chosen before come back page by page: the confirmation names what is highlighted when it
// opens, and its button deletes exactly those versions, whatever has come back meanwhile.
TEST(SearchResults, DeleteRemovesOnlyTheVersionsItsConfirmationNamed)
{
    // Checks that an open delete confirmation deletes only the versions it named, even after more
    // selected rows come back.
    ViewWorld world;
    auto b = world.bucket("confirm-bucket");
    const SearchHit x = world.put(b, "x.txt");
    const SearchHit y = world.put(b, "y.txt");
    world.view->setBuckets({b});
    world.view->setSession(world.session);
    world.view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(world.view.get()));
    QTableView* table = world.results().table();
    SearchResultsFixture::show(world.model, {x, y});
    // Both rows are selected before the search runs again; the first page below restarts the run,
    // clearing the list and listing x alone.
    world.select({x, y});

    // The search runs again; its first page lists x alone, which is all that is highlighted and all Delete names.
    SearchResultsFixture::page(world.model, {x});
    // y's ID is still selected, but with no row for it only x is highlighted and named in the
    // dialog.
    EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);
    world.view->paneCommands()->delete_->run();
    QMessageBox* box = world.results().deleteConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Delete this version?");
    QAbstractButton* destroy = nullptr;
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == QMessageBox::DestructiveRole)
            destroy = button;
    }
    ASSERT_NE(destroy, nullptr);
    EXPECT_EQ(destroy->text(), "Delete Version");

    // y's page arrives while the dialog is open: y comes back highlighted, and the commands count it...
    SearchResultsFixture::page(world.model, {y});
    // y's page brings its row back highlighted, since its ID never left the selection.
    EXPECT_EQ(table->selectionModel()->selectedRows().size(), 2);
    EXPECT_EQ(world.view->paneCommands()->delete_->title, QStringLiteral("Delete 2 Versions\u2026"));
    // ...but the open confirmation deletes the one version it named.
    const int before = world.emulator.requestCount("b2_delete_file_version");
    // The click comes after y reappeared, yet only one delete request is expected.
    destroy->click();
    ASSERT_TRUE(eventuallyTrue([&] {
        return world.results().actions().phase() == SearchActionRunner::Phase::finished;
    }));
    EXPECT_EQ(world.emulator.requestCount("b2_delete_file_version") - before, 1);
    ASSERT_EQ(world.model.hits().size(), 1u);
    EXPECT_EQ(world.model.hits().front().id(), y.id());
    QStringList stored;
    // Lists what the emulator still stores, proving y survives and x is gone.
    for (const auto& version : world.session->client()->listFileVersions(b.bucketID, std::nullopt, std::nullopt, 10).files)
        stored << QString::fromStdString(version.fileName);
    EXPECT_EQ(stored, QStringList{"y.txt"});
}

// The Hide a pane offered for the rows highlighted then hides those files, even when a page has brought back
// another row chosen before the search ran again.
TEST(SearchResults, HideActsOnTheRowsItWasOfferedFor)
{
    // Checks that a Hide command taken while one row was highlighted hides only that file after
    // another selected row returns.
    ViewWorld world;
    auto b = world.bucket("hide-offer");
    const SearchHit x = world.put(b, "x.txt");
    const SearchHit y = world.put(b, "y.txt");
    world.view->setBuckets({b});
    world.view->setSession(world.session);
    SearchResultsFixture::show(world.model, {x, y});
    world.select({x, y});
    // The page restarts the run with x alone, so the hide command copied next covers only x.
    SearchResultsFixture::page(world.model, {x});
    const std::optional<PaneCommand> hide = world.view->paneCommands()->hide;
    ASSERT_TRUE(hide && hide->isEnabled);

    // y returns selected before the copied command runs; its hide must still cover only x.
    SearchResultsFixture::page(world.model, {y});
    const int before = world.emulator.requestCount("b2_hide_file");
    hide->run();
    ASSERT_TRUE(eventuallyTrue([&] {
        return world.results().actions().phase() == SearchActionRunner::Phase::finished;
    }));
    EXPECT_EQ(world.emulator.requestCount("b2_hide_file") - before, 1);
    ASSERT_EQ(world.model.hits().size(), 1u);
    EXPECT_EQ(world.model.hits().front().id(), y.id());
}

// Checks that hiding two versions of one file name makes a single hide call and removes both rows.
TEST(SearchResults, HidingTwoVersionsOfOneFileMakesOneCallAndBothRowsGo)
{
    ViewWorld world;
    auto b = world.bucket("hide-flow");
    // older is stored first and newer second, both named f.txt, so they are two versions of one
    // file.
    const SearchHit older = world.put(b, "f.txt", SearchRowKind::olderVersion);
    const SearchHit newer = world.put(b, "f.txt");
    const SearchHit other = world.put(b, "g.txt");
    world.view->setBuckets({b});
    world.view->setSession(world.session);
    SearchResultsFixture::show(world.model, {newer, older, other});
    world.select({newer, older});
    const int before = world.emulator.requestCount("b2_hide_file");
    // runAction(true) takes the hide path here, as the b2_hide_file count shows.
    world.results().runAction(true);
    ASSERT_TRUE(eventuallyTrue([&] { return !world.results().actions().isWorking(); }));
    // One name, one hide call, although two rows were selected.
    EXPECT_EQ(world.emulator.requestCount("b2_hide_file") - before, 1);
    ASSERT_EQ(world.model.hits().size(), 1u);
    EXPECT_EQ(world.model.hits()[0].id(), other.id());
    EXPECT_EQ(world.results().table()->model()->rowCount(), 1);
}

// Leaving the section (a bucket chosen in the sidebar, Reveal in Bucket) destroys the pane mid-run: the confirmed
// run goes on to the last hit, writes its line, and the model the window keeps no longer lists what went.
TEST(SearchResults, ARunGoesOnWhenThePaneIsDestroyed)
{
    // Each case names the emulator operation to count and the log line expected when five hits are
    // done.
    struct Case {
        bool hide;
        const char* operation;
        const char* message;
    };
    for (const Case& c : {Case{false, "b2_delete_file_version", "Permanently deleted 5 versions from search results"},
                          Case{true, "b2_hide_file", "Hid 5 files from search results"}}) {
        ViewWorld world;
        // Each loop pass has its own account; its ID prefix also keeps the two passes' bucket
        // names apart on the shared emulator.
        auto b = world.bucket(std::string(c.hide ? "leave-hide-" : "leave-delete-") + world.master.accountID.substr(0, 6));
        std::vector<SearchHit> hits;
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
            hits.push_back(world.put(b, name));
        world.view->setBuckets({b});
        world.view->setSession(world.session);
        SearchResultsFixture::show(world.model, hits);
        world.select(hits);
        // One 300 ms delay per call keeps the five-call run going while the pane is destroyed.
        for (int i = 0; i < 5; ++i)
            world.emulator.injectFault(c.operation, emulatorDelay(300));
        const int before = world.emulator.requestCount(c.operation);
        if (c.hide) {
            world.view->paneCommands()->hide->run();
        } else {
            world.view->paneCommands()->delete_->run();
            QMessageBox* box = world.results().deleteConfirmation();
            ASSERT_NE(box, nullptr);
            // Delete goes through its confirmation, so the destructive button is clicked; hide
            // runs without one.
            for (QAbstractButton* button : box->buttons())
                if (box->buttonRole(button) == QMessageBox::DestructiveRole)
                    button->click();
        }
        // The run must have started before the pane is destroyed.
        ASSERT_TRUE(eventuallyTrue([&] { return world.emulator.requestCount(c.operation) > before; })) << c.operation;
        // Reads ConfirmedWork's shared counts: fileChanges for a hide run, fileDeletions for a
        // delete run.
        const auto running = [&] {
            const ConfirmedWork::Counts counts = ConfirmedWork::shared().running();
            return c.hide ? counts.fileChanges : counts.fileDeletions;
        };
        EXPECT_EQ(running(), 1) << c.operation; // the quit question counts it

        // Destroys the search pane and its results pane while requests are still delayed.
        world.view.reset();
        // The run is still counted after the pane is gone.
        EXPECT_EQ(running(), 1) << c.operation;
        // The pane made again shows the run as far as it has come, and follows it to its end.
        SearchResultsView::Inputs again{world.settings, world.log, world.context, world.model, nullptr, nullptr,
                                        {}, {}, true, {}, {}, {}, {}};
        // A new results pane over the same model picks up the run in progress and shows its stop
        // button.
        SearchResultsView shown(again);
        shown.setSession(world.session);
        EXPECT_TRUE(shown.actions().isWorking()) << c.operation;
        EXPECT_TRUE(shown.stopButton()->isVisibleTo(&shown)) << c.operation;
        // Waits for the run to finish through all five delayed calls.
        ASSERT_TRUE(eventuallyTrue([&] { return running() == 0; })) << c.operation;

        EXPECT_EQ(world.emulator.requestCount(c.operation) - before, 5) << c.operation;
        // After hiding, each name has a hide entry and its upload; after deleting, nothing is
        // left.
        std::vector<std::string> stored;
        for (const auto& v : world.session->client()->listFileVersions(b.bucketID, std::nullopt, std::nullopt, 20).files)
            stored.push_back(v.fileName + ":" + v.action.rawValue);
        std::vector<std::string> expected;
        if (c.hide)
            for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
                expected.insert(expected.end(), {std::string(name) + ":hide", std::string(name) + ":upload"});
        EXPECT_EQ(stored, expected)
            << c.operation;
        // Exactly one search log line, with "5 selected" as its detail.
        const auto lines = world.lines("search");
        ASSERT_EQ(lines.size(), 1u) << c.operation;
        EXPECT_EQ(lines[0].message, c.message);
        EXPECT_EQ(lines[0].detail, "5 selected");

        // It lists none of the rows acted on.
        EXPECT_TRUE(world.model.hits().empty()) << c.operation;
        // The new pane lists none of the rows, and its runner reports five done and finished.
        EXPECT_EQ(shown.table()->model()->rowCount(), 0) << c.operation;
        EXPECT_EQ(shown.actions().phase(), SearchActionRunner::Phase::finished) << c.operation;
        EXPECT_EQ(shown.actions().done(), 5) << c.operation;
    }
}

// Checks that share links are copied grouped in the bucket list's order, and that a failure for
// any bucket copies nothing and reports it.
TEST(SearchResults, ShareLinksComeGroupedInBucketListOrderOrNotAtAll)
{
    ViewWorld world;
    auto first = world.bucket("links-first");
    auto second = world.bucket("links-second");
    const SearchHit a = world.put(first, "a.txt");
    const SearchHit b = world.put(second, "b.txt");
    const SearchHit c = world.put(first, "c.txt");
    world.view->setSession(world.session);
    // The bucket list order, not the hits' order, decides the grouping: b from the second bucket
    // comes first.
    world.view->setBuckets({second, first}); // the second bucket is listed first
    SearchResultsFixture::show(world.model, {a, b, c});

    // A known clipboard value shows when the links have replaced it.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    world.results().copyLinks({a, b, c}, ShareExpiry::hour);
    ASSERT_TRUE(eventuallyTrue([&] { return QGuiApplication::clipboard()->text() != "before"; }));
    const QStringList links = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_EQ(links.size(), 3);
    EXPECT_TRUE(links[0].contains("/links-second/b.txt")) << links[0].toStdString();
    EXPECT_TRUE(links[1].contains("/links-first/a.txt")) << links[1].toStdString();
    EXPECT_TRUE(links[2].contains("/links-first/c.txt")) << links[2].toStdString();

    // The second bucket's links fail: nothing is copied, although the first bucket's were made.
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    // Reversing the order makes the first bucket's links be made first, before the failing second
    // one.
    world.view->setBuckets({first, second});
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    refused.message = "no links today";
    // Two queued results for the authorization call: the first call gets only a zero delay and
    // succeeds, the second gets the 400 refusal.
    world.emulator.injectFault("b2_get_download_authorization", emulatorDelay(0));
    world.emulator.injectFault("b2_get_download_authorization", refused);
    world.results().copyLinks({a, b}, ShareExpiry::day);
    // The failure alert appears asynchronously, so it is polled for.
    ASSERT_TRUE(eventuallyTrue([&] { return world.results().shareFailureAlert() != nullptr; }));
    EXPECT_EQ(world.results().shareFailureAlert()->text(), "Could not create a share link");
    EXPECT_TRUE(world.results().shareFailureAlert()->informativeText().contains("no links today"));
    // The clipboard keeps its earlier text; the first bucket's links are not copied alone.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
    const auto shareLines = world.lines("share");
    ASSERT_FALSE(shareLines.empty());
    EXPECT_EQ(shareLines.back().level, nuvelo::B2LogLevel::error);
    EXPECT_EQ(shareLines.back().message, "Could not create a share link");
    // The share log line carries the same detail the alert shows.
    EXPECT_EQ(shareLines.back().detail, world.results().shareFailureAlert()->informativeText());
}

// A search over three buckets, one of which the key may not list: the footer counts it. With FERROWIND_SHOTS set to
// a folder it also saves pictures of the pane and of the context menu.
TEST(SearchResults, FooterAfterASearchWithAFailingBucket)
{
    // Checks the footer after a three-bucket search in which one bucket fails, the action failure
    // count, the folder search layout and saved column widths.
    ViewWorld world;
    std::vector<nuvelo::B2Bucket> buckets = {world.bucket("footer-archive"), world.bucket("footer-photos"),
                                             world.bucket("footer-raw")};
    // The matches are report-q4.pdf (48,000 bytes), report-cover.jpg (2,400,000 bytes, with a
    // modification time) and report.txt.
    world.emulator.putFile(buckets[0].bucketID, "2023/report-q4.pdf", std::string(48'000, 'x'));
    world.emulator.putFile(buckets[1].bucketID, "albums/2024/report-cover.jpg", std::string(2'400'000, 'x'),
                           {{"src_last_modified_millis", "1718000000000"}});
    world.emulator.putFile(buckets[1].bucketID, "report.txt", "x");
    // The raw bucket is gone at Backblaze but still on the list: its walk fails.
    world.session->client()->deleteBucket(buckets[2].bucketID);
    world.view->setSession(world.session);
    world.view->setBuckets(buckets);
    QTest::keyClicks(world.view->rows()[0]->textField(), QStringLiteral("report"));
    // search() starts the run directly instead of through the button.
    world.view->search();
    ASSERT_TRUE(eventuallyTrue([&] { return !world.model.isRunning(); }));

    EXPECT_EQ(world.model.hits().size(), 3u);
    EXPECT_EQ(world.model.phase().kind, SearchPhase::Kind::finished);
    QLabel* failures = world.results().bucketFailureLabel();
    EXPECT_TRUE(failures->isVisibleTo(&world.results()));
    EXPECT_EQ(failures->text(), QStringLiteral("\u26A0 1 bucket could not be searched"));
    ASSERT_EQ(world.model.failures().size(), 1);
    EXPECT_TRUE(failures->toolTip().contains(world.model.failures()[0].toHtmlEscaped()));
    EXPECT_FALSE(world.results().actionFailureLabel()->isVisibleTo(&world.results()));
    EXPECT_FALSE(world.results().stopButton()->isVisibleTo(&world.results()));
    // Three matches from the three files in the two reachable buckets.
    EXPECT_EQ(world.results().statusText(), "3 matches in 3 files examined.");
    EXPECT_EQ(world.results().content(), world.results().table());

    // A failed delete shows the red count.
    SearchHit ghost = world.model.hits()[0];
    world.select({ghost});
    b2emu::Emulator::Fault refused;
    refused.status = 400;
    refused.code = "bad_request";
    refused.message = "not today";
    world.emulator.injectFault("b2_delete_file_version", refused);
    world.results().deleteSelection();
    ASSERT_TRUE(eventuallyTrue([&] { return !world.results().actions().isWorking(); }));
    EXPECT_EQ(world.results().actionFailureLabel()->text(), QStringLiteral("\u26A0 1 failed"));
    EXPECT_TRUE(world.results().actionFailureLabel()->isVisibleTo(&world.results()));

    // The browser's search of a folder: the same model without the Bucket column, which the shared layout never
    // learns of.
    SearchResultsView::Inputs folderInputs{world.settings, world.log, world.context, world.model, nullptr, nullptr,
                                           {}, {}, false, {}, {}, {}, {}};
    // A second results pane over the same model, without the Bucket column, as the browser's
    // folder search uses it.
    SearchResultsView folderSearch(folderInputs);
    folderSearch.setSession(world.session);
    folderSearch.setBuckets(buckets);
    folderSearch.resize(900, 400);
    // Only the folder pane hides the Bucket column; the search pane's table still shows it.
    EXPECT_TRUE(folderSearch.table()->horizontalHeader()->isSectionHidden(SearchResultsTableModel::bucket));
    EXPECT_FALSE(world.results().table()->horizontalHeader()->isSectionHidden(SearchResultsTableModel::bucket));

    // Pictures are saved only when FERROWIND_SHOTS names a folder; unset or empty skips them.
    const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        world.view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(world.view.get()));
        // The first picture is taken with nothing selected; the short wait lets the cleared
        // selection be drawn.
        world.select({});
        QTest::qWait(50);
        EXPECT_TRUE(world.view->grab().save(QDir(shots).filePath(QStringLiteral("search-pane.png"))));
        world.select({world.model.hits()[1]});
        std::unique_ptr<QMenu> menu(world.results().contextMenu(world.results().selection()));
        menu->popup(world.view->mapToGlobal(QPoint(300, 300)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
        EXPECT_TRUE(menu->grab().save(QDir(shots).filePath(QStringLiteral("search-context-menu.png"))));
        menu->close();
        folderSearch.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&folderSearch));
        EXPECT_TRUE(folderSearch.grab().save(QDir(shots).filePath(QStringLiteral("search-browser-folder.png"))));
    }
    // Resizing the size column in the folder pane writes the shared layout to settings.
    folderSearch.table()->horizontalHeader()->resizeSection(SearchResultsTableModel::size, 140);
    // A separate header over the same model reads the saved layout back from the base64 value
    // under table.search.columns.
    QHeaderView stored(Qt::Horizontal);
    stored.setModel(folderSearch.table()->model());
    // The layout may be written later, so the read is repeated until the state restores and
    // carries the 140-pixel width.
    ASSERT_TRUE(eventuallyTrue([&] {
        return stored.restoreState(QByteArray::fromBase64(
                   world.settings.value(QStringLiteral("table.search.columns")).toString().toLatin1()))
            && stored.sectionSize(SearchResultsTableModel::size) == 140;
    }));
    // The saved layout keeps the Bucket column shown at 170 pixels, since the folder pane's hiding
    // is never saved.
    EXPECT_FALSE(stored.isSectionHidden(SearchResultsTableModel::bucket));
    EXPECT_EQ(stored.sectionSize(SearchResultsTableModel::bucket), 170);
}

// The window's search section: the pane its sidebar shows, handed the browser's text to search every bucket, and
// the browser's own search model reset when another bucket opens.
TEST(SearchWindow, SearchEverythingSearchesEveryBucketForTheBrowsersText)
{
    // Checks that Search Everything opens the search pane with the browser's text over every
    // bucket, and that opening another bucket resets the browser's own search.
    ShellWorld world;
    const auto master = world.emulator.createAccount();
    const std::string alpha = world.emulator.createBucket(master.accountID, "alpha-bucket");
    const std::string beta = world.emulator.createBucket(master.accountID, "beta-bucket");
    world.emulator.putFile(alpha, "docs/report.txt", "x");
    world.emulator.putFile(alpha, "report.txt", "x");
    world.store(master, QStringLiteral("Master"));
    // The last key and its last bucket are stored so that start() connects with the master key and
    // opens alpha.
    world.settings->setValue("lastKeyID", QString::fromStdString(master.keyID));
    world.settings->setValue("lastBucket." + QString::fromStdString(master.keyID), QString::fromStdString(alpha));
    RootView root(world.rootServices());
    ASSERT_TRUE(waitForSwitch(root, [&] { root.start(); }));
    ASSERT_TRUE(eventuallyTrue([&] { return root.browser().bucket().has_value(); }));

    // The browser's own results say what its search does before it runs.
    auto* browserPage = root.detail()->currentPage();
    ASSERT_NE(browserPage, nullptr);
    auto* browserResults = browserPage->findChild<SearchResultsView*>();
    ASSERT_NE(browserResults, nullptr);
    ContentUnavailableView* idle = nullptr;
    // The browser's results contain several placeholders; the idle one is picked by its title.
    for (auto* screen : browserResults->findChildren<ContentUnavailableView*>())
        if (screen->title() == "Search This Bucket")
            idle = screen;
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->description(), "Type a name and press Return.");

    // The browser's search ran in the open bucket: nothing resets while it stays open.
    SearchModel& browserSearch = root.browserSearchModel();
    // A run of the browser's own model, scoped to the open bucket, finds the two report files.
    browserSearch.setScope(SearchScope::bucket(QString::fromStdString(alpha)));
    SearchQuery query;
    query.criteria.front().text = QStringLiteral("report");
    browserSearch.setQuery(query);
    browserSearch.start(root.buckets().buckets(), root.store().session());
    ASSERT_TRUE(eventuallyTrue([&] { return !browserSearch.isRunning(); }));
    EXPECT_EQ(browserSearch.hits().size(), 2u);

    // The pane held an older search of one bucket's folder with two conditions, still running.
    SearchModel& paneSearch = root.searchModel();
    // The pane's model is given two conditions, all versions, a single-bucket scope and a folder
    // prefix, and is left running.
    SearchQuery older;
    older.criteria.front().text = QStringLiteral("zzz");
    SearchCriterion second;
    second.text = QStringLiteral("yyy");
    older.criteria.push_back(second);
    older.versions = SearchVersions::allVersions;
    paneSearch.setQuery(older);
    paneSearch.setScope(SearchScope::bucket(QString::fromStdString(beta)));
    paneSearch.setFolderPrefix(QStringLiteral("old/"));
    paneSearch.start(root.buckets().buckets(), root.store().session());
    ASSERT_TRUE(paneSearch.isRunning());

    // "Search Everything": one fresh name condition, every bucket, the old run stopped and a new one started.
    root.openAdvancedSearch(QStringLiteral("report"));
    auto* pane = qobject_cast<SearchView*>(root.detail()->currentPage());
    ASSERT_NE(pane, nullptr);
    // The new run is already under way when openAdvancedSearch returns.
    EXPECT_TRUE(paneSearch.isRunning());
    ASSERT_EQ(paneSearch.query().criteria.size(), 1u);
    EXPECT_EQ(paneSearch.query().criteria.front().text, "report");
    EXPECT_EQ(paneSearch.query().criteria.front().field, SearchField::name);
    EXPECT_EQ(paneSearch.query().criteria.front().comparison, SearchComparison::contains);
    EXPECT_EQ(paneSearch.query().versions, SearchVersions::currentFiles);
    EXPECT_EQ(pane->scopePicker()->currentText(), "All Buckets");
    // The folder label is hidden because the folder prefix was dropped along with the old query.
    EXPECT_FALSE(pane->folderLabel()->isVisibleTo(pane));
    ASSERT_EQ(pane->rows().size(), 1u);
    EXPECT_EQ(pane->rows()[0]->textField()->text(), "report");
    ASSERT_TRUE(eventuallyTrue([&] { return !paneSearch.isRunning(); }));
    QStringList found;
    for (const SearchHit& hit : paneSearch.hits())
        found << hit.bucketName + QLatin1Char('/') + QString::fromStdString(hit.version.fileName);
    // The hits are sorted before comparing because the buckets' walks do not settle their order.
    found.sort();
    EXPECT_EQ(found, (QStringList{"alpha-bucket/docs/report.txt", "alpha-bucket/report.txt"}));
    EXPECT_EQ(browserSearch.hits().size(), 2u) << "the browser's own search is left as it was";
    EXPECT_TRUE(root.commandsHost().showsPaneToolbar());
    EXPECT_EQ(root.commandsHost().current()->refresh->title, "Search Again");

    // Opening another bucket empties the browser's search model and its text but leaves the pane's
    // two hits.
    root.openBucket(QString::fromStdString(beta));
    ASSERT_TRUE(eventuallyTrue([&] {
        return root.browser().bucket() && root.browser().bucket()->bucketID == beta;
    }));
    EXPECT_TRUE(browserSearch.hits().empty());
    EXPECT_EQ(browserSearch.query().criteria.front().text, "");
    EXPECT_EQ(root.searchModel().hits().size(), 2u); // the pane's own search stays
}

// A new key sees nothing the old key read: the Search section's results, the browser's search (of a bucket both
// keys reach, too) and the storage audits are gone once it connects, in the models and on screen.
TEST(SearchWindow, ASwitchToAKeyOfFewerBucketsLeavesNoneOfTheOldKeysRowsOnScreen)
{
    // Checks that switching to a key that reaches fewer buckets clears search results and storage
    // scans from the models and the screen.
    ShellWorld world;
    const auto master = world.emulator.createAccount();
    const std::string secret = world.emulator.createBucket(master.accountID, "secret-bucket");
    const std::string open = world.emulator.createBucket(master.accountID, "open-bucket");
    world.emulator.putFile(secret, "secret-a.txt", "x");
    world.emulator.putFile(open, "open-a.txt", "x");
    // This key may list and read only the open bucket, so the secret bucket's rows must not
    // survive the switch.
    const auto limited = world.emulator.createKey(master.accountID, {"listBuckets", "listFiles", "readFiles"}, {open});
    world.store(master, QStringLiteral("Master"));
    const StoredKey openOnly = world.store(limited, QStringLiteral("Open only"));
    world.settings->setValue("lastKeyID", QString::fromStdString(master.keyID));
    world.settings->setValue("lastBucket." + QString::fromStdString(master.keyID), QString::fromStdString(open));
    QWidget window; // closing it while the panes are still there, as the main window does
    // The RootView is a child of window, so it is destroyed with the window while its panes still
    // exist.
    auto* view = new RootView(world.rootServices(), &window);
    RootView& root = *view;
    view->resize(1100, 700);
    window.show();
    ASSERT_TRUE(waitForSwitch(root, [&] { root.start(); }));

    // The master key searches every bucket...
    root.openAdvancedSearch(QStringLiteral("a.txt"));
    ASSERT_TRUE(eventuallyTrue([&] { return !root.searchModel().isRunning(); }));
    ASSERT_EQ(root.searchModel().hits().size(), 2u);
    // ...the open bucket from the browser's field...
    SearchModel& browserSearch = root.browserSearchModel();
    browserSearch.setScope(SearchScope::bucket(QString::fromStdString(open)));
    SearchQuery query;
    query.criteria.front().text = QStringLiteral("a.txt");
    browserSearch.setQuery(query);
    browserSearch.start(root.buckets().buckets(), root.store().session());
    ASSERT_TRUE(eventuallyTrue([&] { return !browserSearch.isRunning(); }));
    ASSERT_EQ(browserSearch.hits().size(), 1u);
    // ...and measures the storage of both buckets.
    root.setSelection(SidebarItem::section(SidebarItem::Kind::storage));
    ASSERT_EQ(root.storage().rows().size(), 2u);
    root.storage().scanAll();
    ASSERT_TRUE(eventuallyTrue([&] { return !root.storage().isScanningAll(); }));
    ASSERT_EQ(root.storage().scannedCount(), 2);

    // Switching keys is awaited like the first connection.
    ASSERT_TRUE(waitForSwitch(root, [&] { root.switchToKey(openOnly); }));
    ASSERT_EQ(root.store().session()->key().keyID, openOnly.keyID);

    EXPECT_TRUE(root.searchModel().hits().empty());
    EXPECT_TRUE(browserSearch.hits().empty());
    EXPECT_EQ(root.storage().scannedCount(), 0);

    // What each section shows as the user goes there.
    const auto tableRows = [](QWidget* page, const char* tableName) {
        QStringList rows;
        auto* table = page ? page->findChild<QTableView*>(QString::fromLatin1(tableName)) : nullptr;
        for (int row = 0; table && row < table->model()->rowCount(); ++row) {
            QStringList cells;
            for (int column = 0; column < table->model()->columnCount(); ++column)
                cells << table->model()->index(row, column).data().toString();
            rows << cells.join(QLatin1Char('|'));
        }
        return rows;
    };
    ASSERT_TRUE(eventuallyTrue([&] { return root.browser().bucket().has_value(); }));
    EXPECT_EQ(tableRows(root.detail()->currentPage(), "searchResultsTable"), QStringList());
    root.setSelection(SidebarItem::section(SidebarItem::Kind::search));
    EXPECT_EQ(tableRows(root.detail()->currentPage(), "searchResultsTable"), QStringList());
    root.setSelection(SidebarItem::section(SidebarItem::Kind::storage));
    // Only the open bucket remains, listed as not scanned.
    EXPECT_EQ(tableRows(root.detail()->currentPage(), "storageTable"),
              QStringList{"open-bucket|--|--|--|not scanned|never"});
}
