/*
 * Drives the replication jobs pane and the job detail view as real widgets. Pane builds a
 * ReplicationJobsView over a temporary settings file, with test-controlled walk factory, change
 * callback, new-job sheet and clock. Its tests read the selection, table, toolbar actions,
 * menu-bar PaneCommands and row context menus. Detail builds a ReplicationJobDetailView around a
 * ReplicationJobActions hub whose walks are FakeWalks seeded with a chosen report. Its tests check
 * shown texts, buttons and confirmations, and whether widgets, scroll position and focus stay
 * while a walk reports progress. Records are saved to settings before setInputs lists the buckets,
 * and events are processed before checks, so queued redraws have landed.
 */
#include "AppContext.h"
#include "ConnectionScreens.h"
#include "ReplicationJobDetailView.h"
#include "ReplicationJobsView.h"
#include "Settings.h"

#include "support/QtPrinters.h"
#include "support/ReplicationJobsTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

using nuvelo::B2Bucket;
using nuvelo::B2BucketReplication;
using nuvelo::B2ReplicationConfiguration;
using nuvelo::B2ReplicationRule;
const auto M = ReplicationIntent::migrate;
const auto R = ReplicationIntent::replicate;

// The destination "dest" is the same ID job() records, so a rule and its record agree unless a
// test changes one of them.
B2ReplicationRule rule(const std::string& name, std::optional<bool> enabled = std::nullopt)
{
    return testRule(name, "dest", "", enabled);
}

B2Bucket bucket(const std::string& id, const std::string& name, std::vector<B2ReplicationRule> rules)
{
    return testBucket(id, name, std::move(rules));
}

// The source account is always "acct". A different destination account makes the detail view say
// the destination is in another account.
ReplicationJob job(const std::string& bucketID, const std::string& ruleName, ReplicationIntent intent,
                   const QString& destinationAccount = QStringLiteral("acct"))
{
    ReplicationJob j;
    j.intent = intent;
    j.sourceAccountID = QStringLiteral("acct");
    j.sourceBucketID = QString::fromStdString(bucketID);
    j.sourceBucketName = QStringLiteral("source-") + j.sourceBucketID;
    j.ruleName = QString::fromStdString(ruleName);
    j.destinationAccountID = destinationAccount;
    j.destinationBucketID = QStringLiteral("dest");
    j.destinationBucketName = QStringLiteral("far-bucket");
    j.startedAt = utcTime(1, 10);
    return j;
}

// Flattens a menu into comparable strings. A separator becomes "---" and a disabled item gets "
// (off)", so one list compare checks order, titles and enabled state together.
QStringList titles(const QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->text() + (a->isEnabled() ? "" : " (off)"));
    return out;
}

// A jobs pane over fake walks, with its settings, context and callbacks in the test's hands.
struct Pane {
    // The temporary directory must outlive settings and context, which is why it is declared
    // first.
    QTemporaryDir dir;
    Settings settings{dir.filePath("s.ini")};
    AppContext context{settings};
    // Raw pointers to every FakeWalk makeWalk hands out, keyed by job ID. The view side owns the
    // walks through the returned unique_ptr.
    QMap<QString, FakeWalk*> walks;
    // Reports by job ID that seed a walk when it is made. Setting one after the walk exists has no
    // effect through this map.
    QMap<QString, ReplicationProgressReport> reports;
    int changes = 0;
    int sheetsOpened = 0;
    QDateTime clock = utcTime(5, 12);
    std::unique_ptr<ReplicationJobsView> view;

    // canOpenSheet false leaves openNewJob unset. The change and sheet callbacks call their
    // completion at once, so each reload or close finishes before the call returns.
    explicit Pane(ReplicationIntent kind, bool canOpenSheet = true)
    {
        // Inputs is filled positionally with empty hub services and callbacks, which the lambdas
        // below then set.
        ReplicationJobsView::Inputs in{kind, settings, context, nullptr, {}, {}, {}, {}, {}, {}};
        in.hub.makeWalk = [this](const QString& id) {
            auto walk = std::make_unique<FakeWalk>();
            if (reports.contains(id))
                walk->seeded = reports.value(id);
            walks.insert(id, walk.get());
            return walk;
        };
        in.onChange = [this](std::function<void()> done) {
            ++changes;
            done();
        };
        if (canOpenSheet)
            in.openNewJob = [this](QWidget*, ReplicationIntent, std::function<void()> closed) {
                ++sheetsOpened;
                closed();
            };
        in.now = [this] { return clock; };
        view = std::make_unique<ReplicationJobsView>(std::move(in));
        view->resize(1000, 700);
    }

    void save(const ReplicationJob& j) { ASSERT_TRUE(ReplicationJob::save(settings, j, nullptr)); }
    void show()
    {
        view->show();
        QCoreApplication::processEvents();
    }
    // Asks the hub for the entry's progress, which lets it make the walk through makeWalk if none
    // exists yet, then returns the FakeWalk recorded for that ID.
    FakeWalk* walk(const QString& id)
    {
        view->actions().progress(entry(id));
        return walks.value(id);
    }
    // A missing ID fails the test but still returns a default entry, so the caller can go on.
    ReplicationEntry entry(const QString& id) const
    {
        for (const auto& e : view->rows())
            if (e.id() == id)
                return e;
        ADD_FAILURE() << "no row " << id.toStdString();
        return {};
    }
    QAction* tool(const char* name) const { return view->toolbarAction(QString::fromLatin1(name)); }
    // Picks one optional command out of the pane's current PaneCommands through a pointer to
    // member.
    std::optional<PaneCommand> command(std::optional<PaneCommand> PaneCommands::*field) const
    {
        return (*view->paneCommands()).*field;
    }
    // Matches the job ID role in the view's model rather than a row number, so it finds the row
    // wherever the sort put it. Selecting it goes through the selection model as a click would.
    void clickRow(const QString& id)
    {
        auto* proxy = view->table()->model();
        for (int row = 0; row < proxy->rowCount(); ++row)
            if (proxy->index(row, 0).data(ReplicationJobsTableModel::JobIDRole).toString() == id)
                view->table()->selectRow(row);
    }
};

TEST(ReplicationJobsPane, SelectionFollowsRequestsTheRowsAndClearsPrompts)
{
    Pane p(M);
    // The stored sort puts beta on top of the table, which lets the test show that the first
    // selection follows bucket order, not display order.
    p.settings.setValue("table.replications.sort", "source:desc");
    p.save(job("b1", "m1", M));
    p.save(job("b2", "m2", M));
    std::vector<B2Bucket> buckets{bucket("b1", "alpha", {rule("m1")}), bucket("b2", "beta", {rule("m2")})};
    p.view->setInputs(offlineSession(), buckets);
    p.show();
    // The first row in bucket order, though the table shows beta on top.
    EXPECT_EQ(p.view->selectedID(), "b1/m1");
    EXPECT_EQ(p.view->table()->model()->index(0, 0).data().toString(), "beta");
    ASSERT_TRUE(p.view->detail());
    EXPECT_EQ(p.view->detail()->entry().id(), "b1/m1");

    // Prompts and an error are raised here so the test can see a selection change clear them.
    p.view->actions().setConfirmingRemove(true);
    p.view->actions().setActionError(QStringLiteral("boom"));
    p.clickRow("b2/m2");
    EXPECT_EQ(p.view->selectedID(), "b2/m2");
    EXPECT_FALSE(p.view->actions().confirmingRemove());
    EXPECT_FALSE(p.view->actions().actionError());
    EXPECT_EQ(p.view->detail()->entry().id(), "b2/m2");

    // A request for a job not listed yet waits for its row.
    p.context.request(AccountSurface::migrations, QStringLiteral("b3/m3"));
    // The request names a job no row lists, so the selection stays, and the request stays pending
    // in the context.
    EXPECT_EQ(p.view->selectedID(), "b2/m2");
    EXPECT_EQ(p.context.requestedJobID(), "b3/m3");
    p.save(job("b3", "m3", M));
    buckets.push_back(bucket("b3", "gamma", {rule("m3")}));
    // The new inputs list the requested row, so it is selected and the request is cleared.
    p.view->setInputs(offlineSession(), buckets);
    EXPECT_EQ(p.view->selectedID(), "b3/m3");
    EXPECT_FALSE(p.context.requestedJobID());

    // The selected rule gone: the first remaining row; no rows: the empty state.
    buckets.pop_back();
    // b3 is gone, so the selection falls back to the first row in bucket order.
    p.view->setInputs(offlineSession(), buckets);
    EXPECT_EQ(p.view->selectedID(), "b1/m1");
    // No buckets means no rows, so the pane swaps the table for its empty state.
    p.view->setInputs(offlineSession(), {});
    EXPECT_FALSE(p.view->selectedID());
    EXPECT_EQ(p.view->shownContent(), p.view->emptyState());
}

// A recorded job whose rule B2 no longer lists (a removal stopped half-way) is still a row, partly removed, and only
// Remove applies to it. A record whose bucket's setting cannot be read, or whose bucket is not listed, says nothing
// about its rule and is not shown.
TEST(ReplicationJobsPane, ARecordedJobWithoutItsRuleIsListedPartlyRemoved)
{
    Pane p(M);
    // Five records: one whose rule is listed, one whose rule is not, one in a bucket that cannot
    // be read, one in a bucket with no replication setting, and one in a bucket that is not
    // listed.
    for (const auto& [bucketID, ruleName] : {std::pair("b1", "kept"), {"b1", "gone"}, {"b2", "unread"}, {"b3", "last"},
                                             {"b9", "unlisted"}})
        p.save(job(bucketID, ruleName, M));
    B2Bucket unreadable = bucket("b2", "beta", {});
    unreadable.replication = B2BucketReplication::unknown();
    B2Bucket bare = bucket("b3", "gamma", {});
    bare.replication = B2BucketReplication::unconfigured();
    // b2's setting is unknown and b9 is not listed, so their records make no rows. b3 reads as
    // having no rules, so its record counts as partly removed.
    p.view->setInputs(offlineSession(), {bucket("b1", "alpha", {rule("kept")}), unreadable, bare});
    p.show();

    QMap<QString, QString> states;
    auto* model = p.view->table()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        states.insert(model->index(row, 0).data(ReplicationJobsTableModel::JobIDRole).toString(),
                      model->index(row, ReplicationJobsTableModel::state).data().toString());
    EXPECT_EQ(states, (QMap<QString, QString>{{"b1/kept", "Running"},
                                              {"b1/gone", "Partly removed"},
                                              {"b3/last", "Partly removed"}}));

    struct Case {
        const char* id;
        bool pausable;
    };
    // A partly removed job cannot be paused, and both jobs can be removed.
    for (const Case c : {Case{"b1/gone", false}, Case{"b1/kept", true}}) {
        SCOPED_TRACE(c.id);
        p.clickRow(c.id);
        ASSERT_EQ(p.view->selectedID(), c.id);
        EXPECT_EQ(p.tool("pauseResume")->isEnabled(), c.pausable);
        EXPECT_EQ(p.command(&PaneCommands::pauseResume)->isEnabled, c.pausable);
        EXPECT_TRUE(p.tool("removeJob")->isEnabled());
        EXPECT_TRUE(p.command(&PaneCommands::removeJob)->isEnabled);
        std::unique_ptr<QMenu> menu(p.view->rowMenu({QString::fromLatin1(c.id)}, p.view.get()));
        // mid(1, 3) skips Check Progress and stops before the last item, leaving Pause, the
        // separator and Remove.
        EXPECT_EQ(titles(menu.get()).mid(1, 3),
                  (QStringList{c.pausable ? "Pause" : "Pause (off)", "---", "Remove Job\u2026"}));
    }
}

TEST(ReplicationJobsPane, EmptyStateOfEachKind)
{
    struct Case {
        const char* name;
        ReplicationIntent kind;
        bool session;
        bool buckets;
        QString title;
        bool enabled;
    };
    // The single saved record is a replication. The New button is on only with a session and with
    // buckets listed, as the three cases show.
    const Case cases[] = {
        {"migrations, only replications listed", M, true, true, "No Migrations", true},
        {"replications, nothing listed", R, true, false, "No Replications", false},
        {"no session", M, false, true, "No Migrations", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pane p(c.kind);
        p.save(job("b1", "r1", R));
        std::vector<B2Bucket> buckets;
        if (c.buckets)
            buckets = {bucket("b1", "alpha", {rule("r1")}), bucket("b2", "plain", {})};
        // The replications pane is given no buckets at all, so even the r1 rule is not listed.
        if (c.kind == R)
            buckets.clear();
        p.view->setInputs(c.session ? offlineSession() : nullptr, buckets);
        p.show();
        auto* empty = static_cast<ContentUnavailableView*>(p.view->emptyState());
        ASSERT_EQ(p.view->shownContent(), empty);
        EXPECT_EQ(empty->title(), c.title);
        const QString button = c.kind == M ? "New Migration" : "New Replication";
        ASSERT_TRUE(empty->button(button));
        EXPECT_EQ(empty->button(button)->isEnabled(), c.enabled);
        if (c.enabled) {
            QTest::mouseClick(empty->button(button), Qt::LeftButton);
            EXPECT_EQ(p.sheetsOpened, 1);
            EXPECT_EQ(p.changes, 1); // closing the sheet reloads once
        }
    }
}

TEST(ReplicationJobsPane, WithoutASessionTheLowerHalfAsksForAJob)
{
    Pane p(R);
    // The rule has no record, so it lists as a replication. Without a session, the row is still
    // selected, but the lower half shows the placeholder and no detail view is made.
    p.view->setInputs(nullptr, {bucket("b1", "alpha", {rule("foreign")})});
    p.show();
    EXPECT_EQ(p.view->selectedID(), "b1/foreign");
    EXPECT_EQ(p.view->shownContent(), p.view->selectJobPlaceholder());
    EXPECT_FALSE(p.view->detail());
}

TEST(ReplicationJobsPane, CommandsInTheMenuBarToolbarAndContextMenu)
{
    Pane p(M);
    p.save(job("b1", "m1", M));
    p.save(job("b1", "m2", M));
    p.save(job("b2", "m3", M));
    // m1 has one file pending, m2 has nothing pending but 4 files not evaluated, and m3 is ready.
    // m2's rule is paused.
    p.reports.insert("b1/m1", progressReport(1, 0));
    p.reports.insert("b1/m2", progressReport(0, 4));
    p.reports.insert("b2/m3", progressReport(0, 0));
    p.view->setInputs(offlineSession(), {bucket("b1", "alpha", {rule("m1"), rule("m2", false)}),
                                         bucket("b2", "beta", {rule("m3", true)})});
    p.show();
    ASSERT_EQ(p.view->selectedID(), "b1/m1");

    // Menu bar: the job section in its order, no new item.
    const auto items = p.view->paneCommands()->objectMenuItems();
    // Menu items are collected by title, and their order is part of the expectation.
    QStringList menuTitles;
    for (const auto& item : items)
        menuTitles << item.command.title;
    EXPECT_EQ(menuTitles, (QStringList{"Check Progress", "Check All", "Pause", "Remove Job\u2026", "Finish Migration"}));
    EXPECT_EQ(p.view->paneCommands()->objectMenuTitle, "Job");
    EXPECT_FALSE(p.view->paneCommands()->newItem);
    // Finish is off because the selected m1 still has a file pending.
    EXPECT_FALSE(p.command(&PaneCommands::finishMigration)->isEnabled);
    EXPECT_TRUE(p.command(&PaneCommands::refresh)->isEnabled);

    // Toolbar: titles, symbols and help of the selected migration with one file pending.
    EXPECT_EQ(p.tool("removeJob")->text(), "Remove Job");
    EXPECT_EQ(p.tool("pauseResume")->text(), "Pause");
    EXPECT_EQ(p.tool("pauseResume")->toolTip(), "Stop copying. The rule and its keys stay");
    EXPECT_FALSE(p.tool("finishMigration")->isEnabled());
    EXPECT_EQ(p.tool("finishMigration")->toolTip(), "1 file is still waiting to be copied.");
    EXPECT_EQ(p.tool("removeJob")->toolTip(), "Remove the rule and the keys it made. Nothing already copied is touched");

    // A paused rule resumes; nothing pending but files not looked at yet gives the midnight text.
    p.clickRow("b1/m2");
    EXPECT_EQ(p.tool("pauseResume")->text(), "Resume");
    EXPECT_EQ(p.tool("pauseResume")->toolTip(), "Start copying again");
    EXPECT_EQ(p.command(&PaneCommands::pauseResume)->title, "Resume");
    EXPECT_EQ(p.tool("finishMigration")->toolTip(), ReplicationJobDetailView::notEvaluatedNote);

    // A ready migration: enabled everywhere but in the menu of a row that is not the selected one.
    p.clickRow("b2/m3");
    EXPECT_TRUE(p.tool("finishMigration")->isEnabled());
    EXPECT_TRUE(p.command(&PaneCommands::finishMigration)->isEnabled);
    EXPECT_EQ(p.tool("finishMigration")->toolTip(), "Remove the rule and the keys this job made. Copies stay");
    std::unique_ptr<QMenu> selectedMenu(p.view->rowMenu({"b2/m3"}, nullptr));
    EXPECT_EQ(titles(selectedMenu.get()),
              (QStringList{"Check Progress", "Pause", "---", "Remove Job\u2026", "Finish Migration"}));
    p.clickRow("b1/m1");
    // With the selected m1 now seeded as ready, the menu for the unselected m3 still keeps Finish
    // off, so the menu does not borrow the selection's readiness.
    p.walks.value("b1/m1")->seeded = progressReport(0, 0);
    std::unique_ptr<QMenu> otherMenu(p.view->rowMenu({"b2/m3"}, nullptr));
    EXPECT_EQ(titles(otherMenu.get()),
              (QStringList{"Check Progress", "Pause", "---", "Remove Job\u2026", "Finish Migration (off)"}));
    // Its Check Progress selects the row and starts its walk.
    otherMenu->actions().at(0)->trigger();
    EXPECT_EQ(p.view->selectedID(), "b2/m3");
    EXPECT_TRUE(p.walk("b2/m3")->running);
    EXPECT_EQ(p.tool("checkProgress")->text(), "Stop Checking");
    EXPECT_EQ(p.command(&PaneCommands::checkProgress)->title, "Stop Checking");

    // While an action runs: pause and remove are off everywhere, checks are not, finishing waits.
    p.walk("b2/m3")->stop();
    // Marks an action as running, as the hub does while pause, remove or finish is under way.
    p.view->actions().setWorking(true);
    EXPECT_FALSE(p.tool("pauseResume")->isEnabled());
    EXPECT_FALSE(p.tool("removeJob")->isEnabled());
    EXPECT_FALSE(p.tool("finishMigration")->isEnabled());
    EXPECT_TRUE(p.tool("checkProgress")->isEnabled());
    EXPECT_TRUE(p.tool("checkAll")->isEnabled());
    EXPECT_FALSE(p.command(&PaneCommands::pauseResume)->isEnabled);
    EXPECT_FALSE(p.command(&PaneCommands::removeJob)->isEnabled);
    std::unique_ptr<QMenu> busyMenu(p.view->rowMenu({"b2/m3"}, nullptr));
    EXPECT_EQ(titles(busyMenu.get()),
              (QStringList{"Check Progress", "Pause (off)", "---", "Remove Job\u2026 (off)", "Finish Migration (off)"}));
    p.view->actions().setWorking(false);

    // Empty or stale ids give an empty menu.
    EXPECT_TRUE(std::unique_ptr<QMenu>(p.view->rowMenu({}, nullptr))->actions().isEmpty());
    EXPECT_TRUE(std::unique_ptr<QMenu>(p.view->rowMenu({"b9/gone"}, nullptr))->actions().isEmpty());

    // Check All starts only what does not run, then stops everything.
    p.walk("b1/m1")->start({}, nullptr, {}, std::nullopt);
    p.walk("b1/m2")->start({}, nullptr, {}, std::nullopt);
    EXPECT_EQ(p.tool("checkAll")->text(), "Check All");
    p.tool("checkAll")->trigger();
    // m3's second start: the first came from Check Progress earlier. m1 keeps its single start.
    EXPECT_EQ(p.walk("b2/m3")->starts, 2);
    EXPECT_EQ(p.walk("b1/m1")->starts, 1);
    EXPECT_EQ(p.tool("checkAll")->text(), "Stop All");
    EXPECT_EQ(p.command(&PaneCommands::checkAll)->title, "Stop All");
    p.command(&PaneCommands::checkAll)->run();
    EXPECT_FALSE(p.walk("b1/m1")->running || p.walk("b1/m2")->running || p.walk("b2/m3")->running);

    // Refresh runs the change callback each time.
    p.tool("refresh")->trigger();
    p.command(&PaneCommands::refresh)->run();
    EXPECT_EQ(p.changes, 2);
}

TEST(ReplicationJobsPane, NothingSelectedAndTheReplicationsPane)
{
    Pane migrations(M);
    migrations.view->setInputs(offlineSession(), {});
    migrations.show();
    EXPECT_FALSE(migrations.tool("finishMigration")->isEnabled());
    // With no rows there is nothing to finish or check, and the finish tooltip says why.
    EXPECT_EQ(migrations.tool("finishMigration")->toolTip(), "Select a migration");
    EXPECT_FALSE(migrations.command(&PaneCommands::finishMigration)->isEnabled);
    EXPECT_FALSE(migrations.tool("checkAll")->isEnabled());
    EXPECT_EQ(migrations.tool("checkAll")->text(), "Check All");

    Pane replications(R);
    replications.save(job("b1", "r1", R));
    replications.view->setInputs(offlineSession(), {bucket("b1", "alpha", {rule("r1"), rule("foreign")})});
    replications.show();
    // A replications pane has no finish action in its toolbar, its commands or its row menus.
    EXPECT_FALSE(replications.tool("finishMigration"));
    EXPECT_FALSE(replications.view->paneCommands()->finishMigration);
    std::unique_ptr<QMenu> menu(replications.view->rowMenu({"b1/r1"}, nullptr));
    EXPECT_FALSE(titles(menu.get()).join(',').contains("Finish"));
    replications.clickRow("b1/foreign");
    // The foreign rule has no record, so its remove help says the keys stay.
    EXPECT_EQ(replications.tool("removeJob")->toolTip(), "Remove the rule. Its keys were not made here and stay");
}

TEST(ReplicationJobsPane, RemoveOnARowNotSelectedAsksAboutThatRow)
{
    Pane p(R);
    p.view->setInputs(offlineSession(), {bucket("b1", "alpha", {rule("one"), rule("two")})});
    p.show();
    ASSERT_EQ(p.view->selectedID(), "b1/one");
    std::unique_ptr<QMenu> menu(p.view->rowMenu({"b1/two"}, nullptr));
    // Item 3 is Remove Job…, after Check Progress, Pause and the separator.
    menu->actions().at(3)->trigger();
    EXPECT_EQ(p.view->selectedID(), "b1/two");
    EXPECT_TRUE(p.view->actions().confirmingRemove());
    // The confirmation opens after the event loop runs, so the test waits for it instead of
    // checking at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.view->detail() && p.view->detail()->confirmation(); }, 2000));
    QMessageBox* box = p.view->detail()->confirmation();
    EXPECT_EQ(box->text(), "Remove the rule \u201Ctwo\u201D from \u201Calpha\u201D?");
    // Cancel changes nothing and lowers the flag.
    box->button(QMessageBox::Cancel)->click();
    EXPECT_FALSE(p.view->actions().confirmingRemove());
    EXPECT_FALSE(p.view->actions().isWorking());
    EXPECT_EQ(p.changes, 0);
}

// ---- the detail pane ----

struct Detail {
    // Shared so that the view and the test act on the same hub, its prompts and its working flag.
    std::shared_ptr<ReplicationJobActions> hub;
    QMap<QString, FakeWalk*> walks;
    QDateTime clock = utcTime(5, 12);
    std::unique_ptr<ReplicationJobDetailView> view;

    // Every walk made here gets the same seeded report. The destination list names "dest" as
    // "listed-dest", which shows only when there is no saved name.
    explicit Detail(const ReplicationEntry& entry, std::optional<ReplicationProgressReport> report = std::nullopt)
    {
        ReplicationJobActions::Services services;
        services.makeWalk = [this, report](const QString& id) {
            auto walk = std::make_unique<FakeWalk>();
            walk->seeded = report;
            walks.insert(id, walk.get());
            return walk;
        };
        services.now = [this] { return clock; };
        hub = ReplicationJobActions::make(std::move(services));
        view = std::make_unique<ReplicationJobDetailView>(ReplicationJobDetailView::Inputs{
            entry, offlineSession(), nullptr, {bucket("dest", "listed-dest", {})}, hub, {}, [this] { return clock; }});
        view->resize(700, 900);
        // Shown and flushed, so the first layout and any queued work run before the test looks.
        view->show();
        QCoreApplication::processEvents();
    }
    // A Detail holds one job, so the first walk made is its walk.
    FakeWalk* walk() { return walks.first(); }
    QStringList texts()
    {
        QCoreApplication::processEvents();
        return view->shownTexts();
    }
};

// The record's destination account is "other", so the view reports the destination as being in
// another account.
ReplicationEntry migration(std::optional<bool> includeExisting = std::nullopt, const std::string& prefix = "")
{
    ReplicationEntry e{bucket("b1", "photos", {}), rule("m1"), job("b1", "m1", M, QStringLiteral("other"))};
    e.rule.includeExistingFiles = includeExisting;
    e.rule.fileNamePrefix = prefix;
    return e;
}

TEST(ReplicationJobDetail, AMigrationNeverCheckedBeforeAndDuringItsFirstWalk)
{
    Detail d(migration(true, "raw/"));
    const QStringList before = d.texts();
    for (const char* text : {"Source", "photos", "In this account.", "Destination", "far-bucket", "In another account.",
                             "Files", "raw/ and everything beneath it", "Rule", "m1", "Intent", "Migrate",
                             "Check Progress", "Finish Migration"})
        EXPECT_TRUE(before.contains(QString::fromUtf8(text))) << text;
    // No walk has run and no report was seeded, so the counts are replaced by the not-counted note
    // and finish stays off.
    EXPECT_TRUE(before.contains(ReplicationJobDetailView::notCountedYet));
    EXPECT_FALSE(before.contains("At the destination"));
    EXPECT_EQ(d.view->checkButton()->toolTip(), "Count what has arrived, for every version under raw/");
    EXPECT_FALSE(d.view->finishButton()->isEnabled());
    EXPECT_EQ(d.view->finishButton()->toolTip(), "Check progress first, so this knows whether anything is still waiting.");

    // Clicking Check starts the walk, and the same button turns into Stop.
    QTest::mouseClick(d.view->checkButton(), Qt::LeftButton);
    EXPECT_TRUE(d.walk()->running);
    const QStringList during = d.texts();
    EXPECT_TRUE(during.contains("Stop"));
    EXPECT_TRUE(during.contains("0 listing pages so far."));
    EXPECT_EQ(d.view->checkButton()->toolTip(), "Stop the walk. What has been counted so far is kept and marked partial");
    d.walk()->pages = 1;
    // Once a page is listed and a report arrives, the destination counts appear.
    d.walk()->set(progressReport(2, 0), true);
    const QStringList firstPage = d.texts();
    EXPECT_TRUE(firstPage.contains("1 listing page so far."));
    EXPECT_TRUE(firstPage.contains("At the destination"));
}

TEST(ReplicationJobDetail, CountsNotesAndTheFinishButton)
{
    // A report with nothing pending, nothing unevaluated and no failures. The 12 completed files
    // and a check time are set by hand.
    ReplicationProgressReport r = progressReport(0, 0, 0);
    r.currentCompleted = 12;
    r.checkedAt = utcTime(5, 11);
    Detail d(migration(), r);
    QStringList t = d.texts();
    EXPECT_TRUE(t.contains("12"));
    // The three zeros are the counts the report leaves at 0.
    EXPECT_EQ(t.count("0"), 3); // absent counts show as 0
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const QString& s) { return s.startsWith("Last checked "); }));
    EXPECT_TRUE(d.view->finishButton()->isEnabled());
    EXPECT_EQ(d.view->finishButton()->toolTip(), "Removes the rule, the destination mapping and the keys this job made.");

    struct Case {
        const char* name;
        ReplicationProgressReport report;
        QString help;
        const char* note;
    };
    // Each case blocks finishing for its own reason, shown as the button's help. Only the stopped
    // walk adds a note to the shown texts.
    const Case cases[] = {
        {"stopped", progressReport(0, 0, 0, true), "The last check was stopped, so its counts are partial. Check again.",
         "The walk was stopped, so these counts are partial."},
        {"one pending", progressReport(1, 0), "1 file is still waiting to be copied.", nullptr},
        {"many pending", progressReport(1234, 0), "1234 files are still waiting to be copied.", nullptr},
        {"not evaluated", progressReport(0, 4), ReplicationJobDetailView::notEvaluatedNote, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.walk()->set(c.report);
        t = d.texts();
        EXPECT_FALSE(d.view->finishButton()->isEnabled());
        EXPECT_EQ(d.view->finishButton()->toolTip(), c.help);
        if (c.note) {
            EXPECT_TRUE(t.contains(QString::fromUtf8(c.note)));
        }
    }
    // The not-evaluated case is repeated outside the loop, to check that its note is shown in the
    // pane as well as the help.
    d.walk()->set(progressReport(0, 4));
    EXPECT_TRUE(d.texts().contains(ReplicationJobDetailView::notEvaluatedNote));
}

TEST(ReplicationJobDetail, TheArrivedLabelOnlyWhenNoCurrentFileFailed)
{
    // Both failures are superseded, so they belong to older versions.
    ReplicationProgressReport olderOnly = progressReport(0, 0, 0);
    olderOnly.failed = 2;
    olderOnly.supersededFailedCount = 2;
    ReplicationProgressReport current = progressReport(0, 0, 1);
    const QString arrived = QStringLiteral("Everything has arrived.");
    const auto shows = [&](const ReplicationProgressReport& r) {
        Detail d(migration(), r);
        const QStringList t = d.texts();
        return std::any_of(t.begin(), t.end(), [&](const QString& s) { return s.startsWith(arrived); });
    };
    // Failures of older versions alone still let the arrived label show, while one current failure
    // hides it.
    EXPECT_TRUE(shows(olderOnly));
    EXPECT_FALSE(shows(current));
}

TEST(ReplicationJobDetail, ARuleMadeElsewhere)
{
    // A paused rule with no record: nothing was made here, and there is no saved destination name.
    ReplicationEntry e{bucket("b1", "photos", {}), rule("foreign", false), std::nullopt};
    Detail d(e);
    const QStringList t = d.texts();
    EXPECT_TRUE(t.contains(ReplicationJobDetailView::foreignRuleNote));
    EXPECT_TRUE(t.contains("listed-dest"));
    EXPECT_TRUE(t.contains("Paused. Nothing is copied until it is resumed."));
    EXPECT_FALSE(t.contains("In another account."));
    EXPECT_FALSE(t.contains("Intent"));
    EXPECT_FALSE(d.view->finishButton());
    EXPECT_EQ(d.view->checkButton()->toolTip(), "Count what has arrived, for every version in this bucket");
    // No action has run or failed, so the bar is absent, not just hidden.
    EXPECT_FALSE(d.view->findChild<QWidget*>("actionBar"));

    // The bar shows while an action runs and with the error after it failed.
    d.hub->setActionError(QStringLiteral("The key cannot do that."));
    EXPECT_TRUE(d.texts().contains("The key cannot do that."));
    EXPECT_TRUE(d.view->findChild<QWidget*>("actionBar"));
}

TEST(ReplicationJobDetail, ConfirmationTexts)
{
    const ReplicationEntry withJob = migration();
    ReplicationEntry foreign = withJob;
    // Dropping the record turns the same entry into a rule made elsewhere.
    foreign.job.reset();
    EXPECT_EQ(ReplicationJobDetailView::finishTitle(withJob), "Finish the migration of \u201Cphotos\u201D?");
    EXPECT_EQ(ReplicationJobDetailView::finishMessage(withJob),
              "This removes the rule \u201Cm1\u201D from source-b1, removes its mapping from far-bucket, and deletes "
              "the keys Ferrowind made for it, unless another job still needs them.\n\nNothing already copied is "
              "affected, and nothing in either bucket is deleted. New uploads here stop being copied.");
    // A rule made elsewhere cannot be finished, so it has no finish message.
    EXPECT_EQ(ReplicationJobDetailView::finishMessage(foreign), "");
    EXPECT_EQ(ReplicationJobDetailView::removeTitle(withJob), "Remove the rule \u201Cm1\u201D from \u201Cphotos\u201D?");
    EXPECT_EQ(ReplicationJobDetailView::removeMessage(withJob),
              "Copying stops. The rule, its mapping on far-bucket and the keys Ferrowind made for it go, unless "
              "another job still needs them. Nothing already copied is affected, and nothing in either bucket is "
              "deleted.");
    EXPECT_EQ(ReplicationJobDetailView::removeMessage(foreign),
              "Copying stops. The rule goes; its keys and the destination mapping were not made here and stay where "
              "they are. Nothing already copied is affected.");
}

TEST(ReplicationJobDetail, TheFinishConfirmationAsksAndReturnConfirms)
{
    Detail d(migration(), progressReport(0, 0));
    int started = 0;
    // Counts only the changes into working, so any started action would show up.
    QObject::connect(d.hub.get(), &ReplicationJobActions::workingChanged, [&] { started += d.hub->isWorking(); });
    QTest::mouseClick(d.view->finishButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.view->confirmation() != nullptr; }, 2000));
    QMessageBox* box = d.view->confirmation();
    EXPECT_EQ(box->text(), ReplicationJobDetailView::finishTitle(migration()));
    EXPECT_EQ(box->defaultButton()->text(), "Finish Migration");
    // Escape is Cancel.
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_FALSE(d.hub->confirmingFinish());
    EXPECT_EQ(started, 0);
    // A selection change (reset prompts) closes an open confirmation.
    d.hub->setConfirmingFinish(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.view->confirmation() != nullptr; }, 2000));
    d.hub->resetPrompts();
    EXPECT_FALSE(d.view->confirmation());
}

// A report whose failed files are raw/f<from>.txt up to raw/f<to - 1>.txt, each failing now.
static ReplicationProgressReport failedFilesReport(int from, int to)
{
    // For example, 0 to 500 gives f0.txt to f499.txt, 500 current failures of 10 bytes each.
    ReplicationProgressReport report = progressReport(0, 0, to - from);
    for (int i = from; i < to; ++i) {
        ReplicationFailedFile file;
        file.name = QStringLiteral("raw/f%1.txt").arg(i);
        file.currentFailed = true;
        file.size = 10;
        report.failedFiles << file;
    }
    return report;
}

// A walk under way redraws its page count; the failure block, up to 500 files listed, is made again only when
// the failures change.
TEST(ReplicationJobDetail, AWalkUnderWayKeepsTheFailureBlockUntilTheFailuresChange)
{
    ReplicationProgressReport report = failedFilesReport(0, 500);
    Detail d(migration(), report);
    // QPointer turns null if the block is deleted, which is how a rebuild is detected.
    const QPointer<QWidget> block = d.view->findChild<QWidget*>("failureBlock");
    ASSERT_TRUE(block);

    QTest::mouseClick(d.view->checkButton(), Qt::LeftButton);
    ASSERT_TRUE(d.walk()->running);
    // Five progress signals that change only the page count.
    for (int page = 1; page <= 5; ++page) {
        d.walk()->pages = page;
        Q_EMIT d.walk()->changed();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.view->shownTexts().contains("5 listing pages so far."); }, 2000));
    ASSERT_TRUE(block);
    // The same block object survives all five redraws.
    EXPECT_EQ(d.view->findChild<QWidget*>("failureBlock"), block.data());
    EXPECT_TRUE(block->isVisibleTo(d.view.get()));

    // The walk ends with one failure fewer: the block is made anew for it.
    report.failedFiles.removeLast();
    // Both failure counts are lowered to match the shortened list, so the change reads as one
    // failure fewer.
    report.failed = report.currentFailedCount = 499;
    d.walk()->set(report);
    const QStringList texts = d.texts();
    EXPECT_FALSE(block);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.startsWith("499 files"); }));
}

// A walk under way changes only what it counts: the place the person scrolled to and the button they focused stay
// while the page count moves on.
TEST(ReplicationJobDetail, AWalkUnderWayKeepsTheScrollPositionAndFocus)
{
    ReplicationProgressReport report = failedFilesReport(0, 500);
    Detail d(migration(), report);
    // The short height makes the scroll area scrollable, and the active window lets focus land on
    // the button.
    d.view->resize(700, 420);
    d.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(d.view.get()));
    QTest::mouseClick(d.view->checkButton(), Qt::LeftButton);
    ASSERT_TRUE(d.walk()->running);
    d.texts();
    QPushButton* stop = d.view->checkButton();
    ASSERT_EQ(stop->text(), "Stop");
    stop->setFocus();
    QScrollBar* bar = d.view->findChild<QScrollArea*>("jobDetailScroll")->verticalScrollBar();
    // The bar must have room for the value 100 to stick.
    ASSERT_GT(bar->maximum(), 100);
    bar->setValue(100);

    for (int page = 1; page <= 5; ++page) {
        d.walk()->pages = page;
        Q_EMIT d.walk()->changed();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.view->shownTexts().contains("5 listing pages so far."); }, 2000));
    d.texts();
    EXPECT_EQ(d.view->checkButton(), stop);
    EXPECT_EQ(QApplication::focusWidget(), stop);
    EXPECT_EQ(d.view->findChild<QScrollArea*>("jobDetailScroll")->verticalScrollBar()->value(), 100);
    EXPECT_TRUE(d.view->shownTexts().contains("500 file versions in scope, 500 of them failed."));
}

// New failures change the failed-file list in place: the row the person selected and the place they scrolled to in
// the list stay, whether the failures grew at the end or lost one above.
TEST(ReplicationJobDetail, NewFailuresKeepTheListsScrollPositionAndSelectedRow)
{
    Detail d(migration(), failedFilesReport(0, 500));
    d.texts();
    auto* rows = d.view->findChild<QListView*>("failedFileList.rows");
    ASSERT_TRUE(rows);
    QAbstractItemModel* model = rows->model();
    // Row 0 is the raw/ folder, so file f<n>.txt sits at row n + 1 and row 201 is f200.txt.
    ASSERT_EQ(model->rowCount(), 501); // the folder, then its files
    rows->setCurrentIndex(model->index(201, 0));
    rows->scrollTo(model->index(150, 0), QAbstractItemView::PositionAtTop);
    const int scrolled = rows->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    ASSERT_EQ(rows->currentIndex().data().toString(), "f200.txt");

    const auto selected = [&] {
        const QModelIndexList chosen = rows->selectionModel()->selectedIndexes();
        return chosen.size() == 1 ? chosen.front().data().toString() : QString();
    };
    ASSERT_EQ(selected(), "f200.txt");
    // Another walk finds one more failed file, listed last.
    d.walk()->set(failedFilesReport(0, 501));
    QStringList texts = d.texts();
    EXPECT_EQ(d.view->findChild<QListView*>("failedFileList.rows"), rows);
    ASSERT_EQ(model->rowCount(), 502);
    EXPECT_EQ(model->index(501, 0).data().toString(), "f500.txt");
    EXPECT_EQ(rows->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(selected(), "f200.txt");
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.startsWith("501 files"); }));

    // The first one has been fixed meanwhile: the rows below it move up one, the selection with them.
    d.walk()->set(failedFilesReport(1, 501));
    texts = d.texts();
    EXPECT_EQ(d.view->findChild<QListView*>("failedFileList.rows"), rows);
    ASSERT_EQ(model->rowCount(), 501);
    EXPECT_EQ(model->index(1, 0).data().toString(), "f1.txt");
    EXPECT_EQ(selected(), "f200.txt");
    EXPECT_EQ(rows->currentIndex().data().toString(), "f200.txt");
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.startsWith("500 files"); }));
}

// The pane is no dialog, so a default button alone does nothing on Return.
TEST(ReplicationJobDetail, ReturnFinishesAMigrationOnlyWhileFinishIsOffered)
{
    // Three files not evaluated keep finish off, so Return must do nothing here.
    Detail d(migration(), progressReport(0, 3));
    d.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(d.view.get()));
    ASSERT_FALSE(d.view->finishButton()->isEnabled());
    QTest::keyClick(d.view.get(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(d.hub->confirmingFinish());
    EXPECT_FALSE(d.view->confirmation());

    // Once the report is ready, the finish button enables, and Return now opens the confirmation.
    d.walk()->set(progressReport(0, 0));
    d.texts();
    ASSERT_TRUE(d.view->finishButton()->isEnabled());
    QTest::keyClick(d.view.get(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.view->confirmation() != nullptr; }, 2000));
    EXPECT_EQ(d.view->confirmation()->text(), ReplicationJobDetailView::finishTitle(migration()));
    d.view->confirmation()->button(QMessageBox::Cancel)->click();
    EXPECT_FALSE(d.hub->confirmingFinish());

    // Enter on the keypad does the same.
    QTest::keyClick(d.view.get(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.view->confirmation() != nullptr; }, 2000));
}

TEST(ReplicationJobDetail, TheRecountAfterARepairStartsOnceAndNeverStopsAWalk)
{
    Detail d(migration(), progressReport(0, 0, 1));
    // false asks for no recount, so no walk starts.
    d.view->startRecountIfNeeded(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(d.walk()->starts, 0);
    // Two drawing passes before the task runs start one walk, not a walk and then its stop.
    d.view->startRecountIfNeeded(true);
    d.view->startRecountIfNeeded(true);
    QCoreApplication::processEvents();
    // One start from two requests, and the walk was not stopped in between.
    EXPECT_EQ(d.walk()->starts, 1);
    EXPECT_EQ(d.walk()->stops, 0);
    d.walk()->stop();
    // After its one recount, a later request starts nothing more.
    d.view->startRecountIfNeeded(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(d.walk()->starts, 1);

    // A walk the user starts before the task runs is left alone.
    Detail e(migration(), progressReport(0, 0, 1));
    e.view->startRecountIfNeeded(true);
    // The user's walk starts before the queued recount runs, and the recount neither stops it nor
    // records itself.
    e.walk()->start({}, nullptr, {}, std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_TRUE(e.walk()->running);
    EXPECT_EQ(e.walk()->stops, 0);
    EXPECT_TRUE(e.view->recounted().isEmpty());
}

TEST(ReplicationJobDetail, TheRepeatToggleLivesOnTheWalk)
{
    Detail d(migration());
    auto* toggle = d.view->findChild<QCheckBox*>("repeat");
    ASSERT_TRUE(toggle);
    // The toggle is on the view, but its state is kept on the walk.
    EXPECT_EQ(toggle->text(), "Check every 15 minutes while this pane is open");
    toggle->click();
    // Turning repeat on sets the walk's flag and does not start a check by itself.
    EXPECT_TRUE(d.walk()->repeats);
    EXPECT_EQ(d.walk()->starts, 0);
}

} // namespace
