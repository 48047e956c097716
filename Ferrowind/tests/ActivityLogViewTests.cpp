/*
 * Drives the Activity Log window end to end. ActivityLogView shows an ActivityLog through
 * ActivityLogModel, and the table's model sorts those rows and narrows them by the Show picker's
 * level floor and the search field; the tests reach the window's widgets by object name. The
 * LogWindow fixture records one entry per level, opens the view and waits for the history load the
 * view starts, so each test begins with five entries, four of them shown under the default floor.
 * Copy, the context menu and export all produce logLineText lines in log order, oldest first,
 * whatever the table's sort; other tests check the model through trims, loads and clears, date
 * ordering and clamping, and the Reveal call to the desktop file manager over D-Bus.
 */
#include "ActivityLogView.h"
#include "WindowStaging.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <QUuid>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using nuvelo::B2LogLevel;

namespace {

// Holds the settings, log and view of one open window, with the temporary folder that backs them.
struct LogWindow {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, dir.filePath(QStringLiteral("Logs"))};
    std::unique_ptr<ActivityLogView> view;

    explicit LogWindow(const QString& storedSort = {})
    {
        // The stored sort is written before the view exists, so the view starts with it.
        if (!storedSort.isEmpty())
            settings.setValue(QStringLiteral("table.log.sort"), storedSort);
        // The debug floor lets the debug entry be recorded at all.
        log.setMinimumLevel(B2LogLevel::debug);
        log.record(B2LogLevel::debug, "api", "b2_list_buckets → 200 in 12ms");
        log.record(B2LogLevel::info, "auth", "Connected with key Laptop");
        log.record(B2LogLevel::notice, "bucket", "Created bucket photos");
        log.record(B2LogLevel::warning, "api", "Retrying b2_upload_file after a timeout", QStringLiteral("HTTP 503"));
        log.record(B2LogLevel::error, "transfer", "Could not upload a.txt", QStringLiteral("Connection TIMEOUT\nafter 60 s"));
        // Spied before the view is built, because building it starts a load whose loaded signal
        // may already have fired by the time the window is exposed.
        QSignalSpy loaded(&log, &ActivityLog::loaded);
        view = std::make_unique<ActivityLogView>(log, settings);
        view->resize(900, 500);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        EXPECT_TRUE(!loaded.isEmpty() || loaded.wait(5000));
    }

    template <typename T>
    T* find(const char* name) const
    {
        // Looks a child up by object name; a missing child fails the test and comes back null.
        T* widget = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    QString count() const { return find<QLabel>("countLabel")->text(); }

    QStringList shownMessages() const
    {
        QStringList out;
        // Reads the table's own model, so rows come in displayed order, after filtering and
        // sorting.
        const QAbstractItemModel* model = view->table()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out.append(model->index(row, ActivityLogModel::Message).data().toString());
        return out;
    }

    void search(const QString& text)
    {
        QLineEdit* field = find<QLineEdit>("searchField");
        // Clears the field and then types key by key, so its change signals fire as they would for
        // a user.
        field->clear();
        QTest::keyClicks(field, text);
    }

    void pick(const char* pickerName, const QString& title)
    {
        QComboBox* picker = find<QComboBox>(pickerName);
        const int index = picker->findText(title);
        ASSERT_GE(index, 0) << title.toStdString();
        // QComboBox emits activated only for user choices, not for setCurrentIndex, so the test
        // emits it to act like one.
        picker->setCurrentIndex(index);
        Q_EMIT picker->activated(index);
    }

    QString linesOf(const QStringList& messages) const
    {
        QStringList lines;
        // Builds the expected clipboard or export text: the chosen entries in the log's own order,
        // oldest first, joined with newlines and with no trailing newline.
        for (const LogEntry& entry : log.entries()) {
            if (messages.contains(entry.message))
                lines.append(logLineText(entry));
        }
        return lines.join(QLatin1Char('\n'));
    }
};

} // namespace

TEST(ActivityLogView, ShowsEntriesNarrowedByLevelFloorAndSearch)
{
    LogWindow w;
    // The default Show choice hides debug, which leaves 4 of the 5 recorded entries.
    EXPECT_EQ(w.count(), QStringLiteral("4 of 5 entries"));
    EXPECT_EQ(w.shownMessages(), (QStringList{"Connected with key Laptop", "Created bucket photos",
                                              "Retrying b2_upload_file after a timeout", "Could not upload a.txt"}));
    const QAbstractItemModel* model = w.view->table()->model();
    EXPECT_EQ(model->index(0, ActivityLogModel::Area).data().toString(), QStringLiteral("auth"));
    // Row 3 is the error entry, and the Level cell's tooltip names the level.
    EXPECT_EQ(model->index(3, ActivityLogModel::Level).data(Qt::ToolTipRole).toString(), QStringLiteral("Error"));
    EXPECT_EQ(model->headerData(ActivityLogModel::Time, Qt::Horizontal).toString(), QStringLiteral("Time"));

    w.pick("showPicker", QStringLiteral("All"));
    EXPECT_EQ(w.count(), QStringLiteral("5 of 5 entries"));

    w.search(QStringLiteral("TIMEOUT")); // the message of one, the detail of the other
    // Matching ignores case: the warning's message says timeout, while the error's detail says
    // TIMEOUT.
    EXPECT_EQ(w.shownMessages(), (QStringList{"Retrying b2_upload_file after a timeout", "Could not upload a.txt"}));
    w.search(QStringLiteral("api")); // a category
    // Only the category matches here: the debug entry, now shown under All, and the warning.
    EXPECT_EQ(w.count(), QStringLiteral("2 of 5 entries"));
    w.pick("showPicker", QStringLiteral("Warning and above"));
    EXPECT_EQ(w.shownMessages(), (QStringList{"Retrying b2_upload_file after a timeout"}));

    // Whitespace counts as a search of its own, not as an empty one. No entry holds two spaces, so
    // nothing shows, and Copy and Export are disabled when there are no rows.
    w.search(QStringLiteral("  "));
    EXPECT_EQ(w.count(), QStringLiteral("0 of 5 entries"));
    EXPECT_FALSE(w.find<QToolButton>("copyButton")->isEnabled());
    EXPECT_FALSE(w.find<QToolButton>("exportButton")->isEnabled());

    // New entries appear while the window is open.
    w.search(QString());
    w.log.record(B2LogLevel::error, "keys", "Could not delete key Old");
    // The floor is still Warning and above, so the warning, the error and the new error show: 3 of
    // 6.
    EXPECT_EQ(w.count(), QStringLiteral("3 of 6 entries"));
    EXPECT_EQ(w.shownMessages().last(), QStringLiteral("Could not delete key Old"));
}

TEST(ActivityLogView, CopyPutsTheShownLinesOldestFirstOnTheClipboard)
{
    // Sorted by message in descending order, so the warning comes first in the table.
    LogWindow w(QStringLiteral("message:desc")); // the table order plays no part
    EXPECT_EQ(w.shownMessages().first(), QStringLiteral("Retrying b2_upload_file after a timeout"));
    QToolButton* copy = w.find<QToolButton>("copyButton");
    QTest::mouseClick(copy, Qt::LeftButton);

    const QString expected = w.linesOf({"Connected with key Laptop", "Created bucket photos",
                                        "Retrying b2_upload_file after a timeout", "Could not upload a.txt"});
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
    // The copy starts with the info entry, which is index 1 in the log because the hidden debug
    // entry is index 0, and it ends with the error's two-line detail.
    EXPECT_TRUE(expected.startsWith(logLineText(w.log.entries().at(1))));
    EXPECT_TRUE(expected.endsWith(QStringLiteral("\n    Connection TIMEOUT\nafter 60 s")));
    // The button reads Copied for a moment and goes back to Copy within five seconds.
    EXPECT_EQ(copy->text(), QStringLiteral("Copied"));
    EXPECT_TRUE(QTest::qWaitFor([copy] { return copy->text() == QStringLiteral("Copy"); }, 5000));
}

TEST(ActivityLogView, ContextMenuCopiesTheChosenRows)
{
    LogWindow w;
    QTreeView* table = w.view->table();
    QItemSelectionModel* selection = table->selectionModel();
    // Selects rows 0 and 2, the info entry and the warning.
    selection->select(table->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection->select(table->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    // The right-click lands on a selected row, and the menu offers a single action that names how
    // many lines are selected.
    const QPoint onRow = table->visualRect(table->model()->index(2, ActivityLogModel::Message)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, onRow, table->viewport()->mapToGlobal(onRow));
    QApplication::sendEvent(table->viewport(), &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().first()->text(), QStringLiteral("Copy 2 Lines"));
    menu->actions().first()->trigger();
    menu->close();
    // The two lines are copied in log order.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              w.linesOf({"Connected with key Laptop", "Retrying b2_upload_file after a timeout"}));
}

TEST(ActivityLogView, ExportWritesTheShownLinesToTheChosenFile)
{
    LogWindow w;
    // Only the notice entry matches bucket, through both its category and its message.
    w.search(QStringLiteral("bucket"));
    QTest::mouseClick(w.find<QToolButton>("exportButton"), Qt::LeftButton);
    auto* dialog = w.view->findChild<QFileDialog*>(QStringLiteral("exportDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(nameField, nullptr);
    // The dialog proposes Ferrowind Log as the name, with no extension.
    EXPECT_EQ(nameField->text(), QStringLiteral("Ferrowind Log"));

    QTemporaryDir target;
    dialog->setDirectory(target.path());
    nameField->setText(QStringLiteral("Ferrowind Log"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);

    // Saving adds .txt, and the file holds the shown lines as UTF-8.
    QFile exported(target.filePath(QStringLiteral("Ferrowind Log.txt")));
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    const QByteArray bytes = exported.readAll();
    EXPECT_EQ(bytes, w.linesOf({"Created bucket photos"}).toUtf8());
}

TEST(ActivityLogView, RecordPickerSetsTheRecordingLevel)
{
    LogWindow w;
    QComboBox* record = w.find<QComboBox>("recordPicker");
    // The fixture's debug floor shows as Record everything.
    EXPECT_EQ(record->currentText(), QStringLiteral("Record everything"));
    w.pick("recordPicker", QStringLiteral("Record normal detail"));
    EXPECT_EQ(w.log.minimumLevel(), B2LogLevel::info);
    // Record normal detail sets info, which is stored as 1.
    EXPECT_EQ(w.settings.value(QStringLiteral("activityLog.minimumLevel")).toInt(), 1);
    w.log.record(B2LogLevel::debug, "api", "not recorded");
    // The debug record is dropped, so the count stays at 4 of 5.
    EXPECT_EQ(w.count(), QStringLiteral("4 of 5 entries"));

    w.log.setMinimumLevel(B2LogLevel::warning); // matches neither choice
    // A level that matches neither choice leaves the picker with no selection.
    EXPECT_EQ(record->currentIndex(), -1);
}

TEST(ActivityLogView, ClearEmptiesTheTable)
{
    LogWindow w;
    QTest::mouseClick(w.find<QToolButton>("clearButton"), Qt::LeftButton);
    // Clear empties the log, so both the shown count and the total are zero.
    EXPECT_EQ(w.count(), QStringLiteral("0 of 0 entries"));
    EXPECT_TRUE(w.shownMessages().isEmpty());
}

TEST(ActivityLogModel, FollowsRecordTrimLoadAndClearAsAConsistentModel)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    {
        ActivityLog earlier(settings, dir.filePath(QStringLiteral("Logs")));
        earlier.record(B2LogLevel::info, "app", "from an earlier run");
    }
    ActivityLog log(settings, dir.filePath(QStringLiteral("Logs")));
    ActivityLogModel model(log);
    ActivityLogFilter filter;
    filter.setSourceModel(&model);
    filter.setSortOrder({{ActivityLogModel::Message, Qt::AscendingOrder}});
    for (int i = 0; i < ActivityLog::maxEntries; ++i)
        log.record(B2LogLevel::info, "app", QStringLiteral("entry %1").arg(i));
    // The testers attach after the 5000 records, so they check every change from here on and abort
    // at the first inconsistency.
    QAbstractItemModelTester modelTester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester filterTester(&filter, QAbstractItemModelTester::FailureReportingMode::Fatal);

    log.record(B2LogLevel::info, "app", QStringLiteral("entry 5000")); // one in, the oldest out
    EXPECT_EQ(model.rowCount(), ActivityLog::maxEntries);
    // The source model shows the newest entry first, so entry 5000 is row 0. The filter sorts by
    // message and compares digit runs by value: entry 1 comes first and entry 5000 last, where
    // plain text order would put entry 999 last.
    EXPECT_EQ(model.index(0, ActivityLogModel::Message).data().toString(), QStringLiteral("entry 5000"));
    EXPECT_EQ(filter.index(0, ActivityLogModel::Message).data().toString(), QStringLiteral("entry 1"));
    EXPECT_EQ(filter.index(filter.rowCount() - 1, ActivityLogModel::Message).data().toString(),
              QStringLiteral("entry 5000"));

    // Three in at once, newest on top, the three oldest out.
    log.recordAll(B2LogLevel::info, "app", {{"entry 5001", {}}, {"entry 5002", {}}, {"entry 5003", {}}});
    ASSERT_EQ(model.rowCount(), ActivityLog::maxEntries);
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(model.index(row, ActivityLogModel::Message).data().toString(),
                  QStringLiteral("entry %1").arg(5003 - row));
    // Entries 1, 2 and 3 were trimmed, so the oldest left is entry 4.
    EXPECT_EQ(model.index(model.rowCount() - 1, ActivityLogModel::Message).data().toString(), QStringLiteral("entry 4"));

    // The disk holds 5005 lines, the earlier one plus entry 0 to 5003. The newest 5000, entry 4 to
    // 5003, are all held already, so the load adds nothing.
    QSignalSpy loaded(&log, &ActivityLog::loaded);
    log.load();
    ASSERT_TRUE(loaded.wait(5000));
    EXPECT_EQ(model.rowCount(), ActivityLog::maxEntries); // the earlier line is beyond the newest 5000

    log.clear();
    // Clearing the log empties both the model and the filter.
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(filter.rowCount(), 0);
}

TEST(ActivityLogView, TheTimeColumnSortsByDateAndAHeaderClickStoresTheOrder)
{
    // History read from disk is put in front of this run's entries, though one of its entries is newer.
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    const QString folder = dir.filePath(QStringLiteral("Logs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QFile history(QDir(folder).filePath(QStringLiteral("activity.jsonl")));
    ASSERT_TRUE(history.open(QIODevice::WriteOnly));
    // Written straight into activity.jsonl: one entry an hour in the past and one an hour in the
    // future.
    for (const auto& [offsetSeconds, message] : {std::pair{-3600, "from an hour ago"}, std::pair{3600, "an hour ahead"}}) {
        LogEntry entry;
        entry.id = QUuid::createUuid();
        entry.date = now.addSecs(offsetSeconds);
        entry.level = B2LogLevel::info;
        entry.category = QStringLiteral("app");
        entry.message = QString::fromLatin1(message);
        history.write(LogFile::encodeLine(entry));
    }
    history.close();
    ActivityLog log(settings, folder);
    log.record(B2LogLevel::info, "app", "recorded now");
    QSignalSpy loaded(&log, &ActivityLog::loaded);
    ActivityLogView view(log, settings);
    view.resize(900, 500);
    view.show();
    ASSERT_TRUE(!loaded.isEmpty() || loaded.wait(5000));

    auto shown = [&] {
        QStringList out;
        const QAbstractItemModel* model = view.table()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out.append(model->index(row, ActivityLogModel::Message).data().toString());
        return out;
    };
    // The default Time sort orders by date, not by position in the log, so the future history
    // entry comes after this run's entry.
    EXPECT_EQ(shown(), (QStringList{"from an hour ago", "recorded now", "an hour ahead"}));

    // A click on the Message header sorts by message and stores the order.
    QHeaderView* header = view.table()->header();
    // Clicks 10 pixels into the Message section, halfway down the header.
    const int x = header->sectionViewportPosition(ActivityLogModel::Message) + 10;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    EXPECT_TRUE(settings.value(QStringLiteral("table.log.sort")).toString().startsWith(QStringLiteral("message")))
        << settings.value(QStringLiteral("table.log.sort")).toString().toStdString();
    // Now sorted by message, ascending.
    EXPECT_EQ(shown(), (QStringList{"an hour ahead", "from an hour ago", "recorded now"}));
}

TEST(ActivityLogView, EntriesDatedCenturiesAheadAreHeldAtTheLastDateTheTableCanOrder)
{
    // A history file another program wrote: seconds since 2001 far past the year 2248, far before 1970, and
    // just before 2248.
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    const QString folder = dir.filePath(QStringLiteral("Logs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile history(QDir(folder).filePath(QStringLiteral("activity.jsonl")));
    ASSERT_TRUE(history.open(QIODevice::WriteOnly));
    // Dates in the form the file stores them, as seconds: one far beyond what the table can order,
    // one far in the past, and one near the limit.
    const std::pair<const char*, const char*> lines[] = {
        {"9.5e12", "in the year 300000"}, {"7.5e9", "in the year 2238"}, {"-9.5e12", "long before"}};
    for (const auto& [seconds, message] : lines)
        history.write(QByteArray("{\"id\":\"") + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1()
                      + "\",\"date\":" + seconds + ",\"level\":2,\"category\":\"app\",\"message\":\"" + message
                      + "\"}\n");
    history.close();
    ActivityLog log(settings, folder);
    log.record(B2LogLevel::info, "app", "recorded now");
    QSignalSpy loaded(&log, &ActivityLog::loaded);
    ActivityLogView view(log, settings);
    view.resize(900, 500);
    view.show();
    ASSERT_TRUE(!loaded.isEmpty() || loaded.wait(5000));

    // Every loaded date has been clamped to within plus or minus
    // LogEntry::furthestMSecsSinceEpoch.
    for (const LogEntry& entry : log.entries()) {
        EXPECT_LE(entry.date.toMSecsSinceEpoch(), LogEntry::furthestMSecsSinceEpoch) << entry.message.toStdString();
        EXPECT_GE(entry.date.toMSecsSinceEpoch(), -LogEntry::furthestMSecsSinceEpoch) << entry.message.toStdString();
    }
    QStringList shown;
    const QAbstractItemModel* model = view.table()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        shown.append(model->index(row, ActivityLogModel::Message).data().toString());
    // Oldest first.
    EXPECT_EQ(shown, (QStringList{"long before", "recorded now", "in the year 2238", "in the year 300000"}));
}

TEST(ActivityLogView, ClickingAMessageShowsItsTextsSelectableWithTheMouse)
{
    LogWindow w;
    QTreeView* table = w.view->table();
    const QModelIndex cell = table->model()->index(3, ActivityLogModel::Message); // "Could not upload a.txt"
    const QRect rect = table->visualRect(cell);
    // A single click on the message cell of row 3, the error entry.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
    // The click installs a QLabel as the cell's index widget, holding the message and its detail.
    auto* label = qobject_cast<QLabel*>(table->indexWidget(cell));
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(label->text().contains(QStringLiteral("Could not upload a.txt")));
    EXPECT_TRUE(label->text().contains(QStringLiteral("Connection TIMEOUT")));
    // Nothing can be changed through it.
    EXPECT_EQ(cell.data().toString(), QStringLiteral("Could not upload a.txt"));
}

namespace {

// Stands in for the desktop's file manager on the test's session bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // The URIs from every ShowItems call, in the order they arrived.
    QStringList shown;
public Q_SLOTS:
    // Receives the calls made on the registered object and ignores the second argument.
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

} // namespace

TEST(ActivityLogView, RevealLogFileAsksTheFileManagerToSelectTheFile)
{
    // The test needs a session bus and fails without one.
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    FakeFileManager manager;
    // The object goes on the bus before the service name is claimed, so a call can be answered as
    // soon as the name exists.
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    LogWindow w;
    w.find<QToolButton>("revealButton")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !manager.shown.isEmpty(); }, 5000));
    // The name and object are released before the asserts, so a failing assert does not leave them
    // registered for later tests.
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    ASSERT_EQ(manager.shown.size(), 1);
    // Exactly one call is made, with the file URL of the current log file.
    EXPECT_EQ(manager.shown.front(), QUrl::fromLocalFile(w.log.currentFilePath()).toString());
    EXPECT_TRUE(manager.shown.front().endsWith(QStringLiteral("/activity.jsonl")));
}

// Renders the window for a look by eye: run with --gtest_also_run_disabled_tests and FERROWIND_SHOT set to a
// PNG path.
TEST(ActivityLogView, DISABLED_Screenshot)
{
    // An optional appearance is applied as if it had been given on the command line.
    if (qEnvironmentVariableIsSet("FERROWIND_SHOT_APPEARANCE"))
        applyLaunchAppearance(*qobject_cast<QApplication*>(QCoreApplication::instance()),
                              LaunchArguments({"ferrowind", "-appearance", qEnvironmentVariable("FERROWIND_SHOT_APPEARANCE")}));
    LogWindow w;
    w.log.record(B2LogLevel::info, "app", "Ferrowind 1.0 started on Linux 6.1");
    w.log.record(B2LogLevel::debug, "api", "b2_list_file_names → 200 in 84ms");
    w.log.record(B2LogLevel::notice, "transfer", "Uploaded holiday/IMG_2041.jpg");
    w.log.record(B2LogLevel::warning, "api", "Retrying b2_get_upload_url (attempt 2 of 5)", QStringLiteral("503 service_unavailable: try again"));
    w.log.record(B2LogLevel::error, "bucket", "Could not delete bucket photos-old", QStringLiteral("cannot_delete_non_empty_bucket"));
    // All is picked so the debug entries show in the picture.
    w.pick("showPicker", QStringLiteral("All"));
    w.view->resize(980, 460);
    // Gives the resized window time to lay out and paint before the grab.
    QTest::qWait(200);
    // Without FERROWIND_SHOT, the image goes to a fixed path under /tmp.
    const QString path = qEnvironmentVariable("FERROWIND_SHOT", QStringLiteral("/tmp/log-window.png"));
    ASSERT_TRUE(w.view->grab().save(path));
}

#include "ActivityLogViewTests.moc"
