/*
 * Tests how the browser builds its commands and menus, draws row cells, orders its table and words
 * a few texts, using a BrowserModel fed from a ListingCache so that no request reaches B2.
 * BrowserCommands::commands and rowMenu take a context and a BrowserActions. The context holds the
 * model, the selection, the session, a clipboard flag and two flags for what the window offers.
 * Calls fills every action with a callback that appends a line to a log, so a test runs commands
 * and compares the log. The helpers make sessions with chosen capabilities, buckets with an
 * optional hide rule, and menus flattened to text lines.
 */
#include "B2Session.h"
#include "BrowserCommands.h"
#include "BrowserModel.h"
#include "BrowserTable.h"
#include "ListingCache.h"
#include "ObjectBrowserView.h"
#include "RelativeDate.h"

#include "support/QtPrinters.h"

#include "Nuvelo/core/B2Client.h"

#include <QAbstractItemModelTester>
#include <QIcon>
#include <QItemSelectionModel>
#include <QtTest/QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cstdio>

using nuvelo::B2FileVersion;
using M = BrowserModel::Mode;

namespace {

// Every row has the same size and upload time, so only name, action and ID differ; folders get no
// ID and appear in selections as folder: plus their name.
B2FileVersion row(const std::string& name, const std::string& action, const std::string& id = {})
{
    B2FileVersion version;
    version.fileName = name;
    version.action = nuvelo::B2FileAction{action};
    version.contentLength = 2048;
    // Milliseconds since the epoch, as B2 reports upload times.
    version.uploadTimestamp = 1'700'000'000'000;
    if (!id.empty())
        version.fileID = id;
    return version;
}

// Builds a session for account acct whose storage authorization allows only the given capability
// names; the commands read their enabled states and help texts from these.
std::shared_ptr<B2Session> sessionWith(std::vector<std::string> capabilities)
{
    nuvelo::B2Authorization authorization;
    authorization.accountID = "acct";
    for (const auto& c : capabilities)
        authorization.storage.allowed.capabilities.insert(nuvelo::B2Capability(c));
    return std::make_shared<B2Session>(StoredKey{"k", "k", std::nullopt}, nullptr, authorization);
}

// The four capabilities the tests grant when a key should be able to do everything.
const std::vector<std::string> kAll = {"readFiles", "writeFiles", "deleteFiles", "shareFiles"};

nuvelo::B2Bucket bucketOf(const std::string& type = "allPrivate", bool hideRule = false)
{
    nuvelo::B2Bucket bucket;
    bucket.bucketID = "b1";
    bucket.bucketName = "photos";
    bucket.bucketType = nuvelo::B2BucketType(type);
    if (hideRule)
        bucket.lifecycleRules.push_back(nuvelo::B2LifecycleRule{"", std::nullopt, 30, std::nullopt});
    return bucket;
}

// Listed in B2's order; the All Versions listing holds a hide marker and two versions of b.txt.
QList<B2FileVersion> currentRows()
{
    return {row("raw/", "folder"), row("a.txt", "upload", "v1"), row("b.txt", "upload", "v2"),
            row("c.txt", "upload", "v3")};
}
QList<B2FileVersion> versionRows()
{
    return {row("raw/", "folder"), row("a.txt", "upload", "v1"), row("b.txt", "hide", "h1"),
            row("b.txt", "upload", "v2"), row("b.txt", "upload", "v0"), row("c.txt", "upload", "v3")};
}

// A browser model showing one bucket from its listing cache, so that nothing is asked of B2.
struct Shown {
    BrowserModel model;
    std::shared_ptr<ListingCache> cache = std::make_shared<ListingCache>();

    Shown(M mode, const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session)
    {
        const QString id = QString::fromStdString(bucket.bucketID);
        // Both listings are stored under the bucket ID with an empty prefix, one per mode name, so
        // the model finds a cached listing in either mode.
        cache->store({id, QString(), QStringLiteral("Current")}, {currentRows(), QDateTime::currentDateTime()});
        cache->store({id, QString(), QStringLiteral("All Versions")}, {versionRows(), QDateTime::currentDateTime()});
        // The cache and the mode are set before open(), so open() reads the right listing from the
        // cache.
        model.setCache(cache);
        model.setMode(mode);
        model.open(bucket, std::move(session));
    }
};

struct Calls {
    QStringList log;
    const BrowserModel* model = nullptr; // what the copied rows are read against
    // Each action logs its name and, where it takes rows, their IDs, so the log shows which action
    // ran on which rows.
    BrowserActions actions()
    {
        BrowserActions a;
        auto note = [this](QString what) { return [this, what] { log << what; }; };
        // Joins IDs in the order the rows arrive, so the download and share lines also show the
        // order of the rows.
        auto rows = [](const BrowserSelection::Rows& r) {
            QStringList ids;
            for (const auto& e : r)
                ids << QString::fromStdString(e.id());
            return ids.join(',');
        };
        a.find = note("find");
        a.cleanUp = note("cleanUp");
        a.preview = [this](const B2FileVersion& e) { log << "preview " + QString::fromStdString(e.id()); };
        a.inspect = [this](const B2FileVersion& e) { log << "inspect " + QString::fromStdString(e.id()); };
        a.inspectSelected = note("inspectSelected");
        // The RowSet is resolved against model when the command runs, so model must point at the
        // shown model before a copy runs; IDs are sorted so the line does not depend on set order.
        a.copyItems = [this](const BrowserSelection::RowSet& rows) {
            QStringList sorted = rows.ids(*model).values();
            sorted.sort();
            log << "copy " + sorted.join(',');
        };
        // The same action serves both verbs; a move is logged as "move".
        a.paste = [this](CopyMovePlan::Verb verb) { log << (verb == CopyMovePlan::Verb::copy ? "paste" : "move"); };
        a.newFolder = note("newFolder");
        a.upload = note("upload");
        a.download = [this, rows](const BrowserSelection::Rows& r) { log << "download " + rows(r); };
        a.share = [this, rows](const BrowserSelection::Rows& r, ShareExpiry e) {
            log << "share " + rows(r) + " " + Sharing::rawValue(e);
        };
        a.hideSelected = note("hide");
        a.unhide = [this](const B2FileVersion& e) { log << "unhide " + QString::fromStdString(e.id()); };
        a.stopDeleting = note("stop");
        a.deleteFolder = [this](const B2FileVersion& e) { log << "deleteFolder " + QString::fromStdString(e.id()); };
        a.deleteSelection = note("deleteSelection");
        // Kind decides between the single-version and the all-versions confirmation, and the log
        // names the entry it was opened for.
        a.confirmDelete = [this](PendingDeletion p) {
            log << QString(p.kind == PendingDeletion::Kind::version ? "confirm version " : "confirm all ") +
                       QString::fromStdString(p.entry.id());
        };
        a.makeCurrent = [this](const B2FileVersion& e) { log << "makeCurrent " + QString::fromStdString(e.id()); };
        a.refresh = note("refresh");
        a.toggleAllVersions = note("toggle");
        return a;
    }
};

// Renders a command as its title, (on) or (off), and its help after a colon, or "absent" when the
// command is not offered, so one string checks all three.
QString said(const std::optional<PaneCommand>& c)
{
    if (!c)
        return QStringLiteral("absent");
    return c->title + (c->isEnabled ? QStringLiteral(" (on)") : QStringLiteral(" (off)")) +
           (c->help ? QStringLiteral(": ") + *c->help : QString());
}

// A menu as lines: "-" for a divider, "[x] title" for an enabled item, "[ ] title" for a disabled one, submenus
// with their items after ">".
QStringList lines(const std::vector<BrowserMenuEntry>& menu)
{
    QStringList out;
    for (const auto& e : menu) {
        if (e.kind == BrowserMenuEntry::Kind::separator) {
            out << "-";
            continue;
        }
        QString line = (e.isEnabled ? "[x] " : "[ ] ") + e.title;
        // A submenu lists only its children's titles, not whether each is enabled.
        if (e.kind == BrowserMenuEntry::Kind::submenu) {
            QStringList children;
            for (const auto& c : e.children)
                children << c.title;
            line += " > " + children.join(" | ");
        }
        out << line;
    }
    return out;
}

} // namespace

TEST(BrowserCommands, FollowSelectionModeKeyAndBucket)
{
    struct Case {
        const char* what;
        M mode;
        QSet<QString> selection;
        std::vector<std::string> capabilities;
        std::string bucketType;
        bool hideRule;
        QString download, del, hide, unhide, newFolder;
    };
    // Shared by cases whose selection cannot be deleted as a whole.
    const QString deleteNone = "Delete All Versions\u2026 (off): Select files, or one folder, to delete";
    // The cases show that Hide is offered only when the bucket has a hide rule and that a missing
    // capability gives its own help text. They also show that a file and a folder together can be
    // deleted as one item, while two files and a folder cannot.
    const Case cases[] = {
        {"nothing selected", M::current, {}, kAll, "allPrivate", false, "Download (off): Select files or folders to download",
         deleteNone, "absent", "absent", "New Folder (on): Make a folder in the bucket root"},
        {"one folder", M::current, {"folder:raw/"}, kAll, "allPrivate", false,
         "Download Folder (on): Download the folder raw and everything in it",
         "Delete Folder\u2026 (on): Delete every version in this folder, for good, after typing its name", "absent", "absent",
         "New Folder (on): Make a folder in the bucket root"},
        {"one file and one folder", M::current, {"v1", "folder:raw/"}, kAll, "allPrivate", false,
         "Download 2 Items (on): Download 2 items",
         "Delete All Versions\u2026 (on): Delete every version of this file, for good. Only this frees its storage",
         "absent", "absent", "New Folder (on): Make a folder in the bucket root"},
        {"two files and a folder", M::current, {"v1", "v2", "folder:raw/"}, kAll, "allPrivate", true,
         "Download 3 Items (on): Download 3 items", "Delete 2 Files\u2026 (off): Select files, or one folder, to delete",
         "Hide (on): Hide this file from the Current listing. A rule deletes it after 30 days", "absent",
         "New Folder (on): Make a folder in the bucket root"},
        {"one version in All Versions", M::allVersions, {"v0"}, kAll, "allPrivate", false, "Download (on): Download b.txt",
         "Delete Version\u2026 (on): Delete only this version, for good. Other versions stay", "absent", "absent",
         "New Folder (on): Make a folder in the bucket root"},
        {"one hide marker", M::allVersions, {"h1"}, kAll, "allPrivate", true, "Download (off): Select files or folders to download",
         "absent", "Hide (off): Hide this file from the Current listing. A rule deletes it after 30 days",
         "Unhide (on): Bring this file back into the Current listing", "New Folder (on): Make a folder in the bucket root"},
        {"a hide marker and a version", M::allVersions, {"h1", "v2"}, kAll, "allPrivate", true,
         "Download (on): Download b.txt",
         "Delete 2 Versions\u2026 (on): Delete only these 2 versions, for good. Other versions stay",
         "Hide (off): Hide this file from the Current listing. A rule deletes it after 30 days", "absent",
         "New Folder (on): Make a folder in the bucket root"},
        {"a key that only lists", M::current, {"v1"}, {"listFiles"}, "allPrivate", true,
         "Download (off): This key cannot download: it lacks readFiles",
         "Delete All Versions\u2026 (off): This key cannot delete: it lacks deleteFiles",
         "Hide (off): This key cannot hide: it lacks writeFiles", "absent",
         "New Folder (off): This key cannot upload: it lacks writeFiles"},
        {"a hide marker with a key that cannot delete", M::allVersions, {"h1"}, {"readFiles"}, "allPrivate", false,
         "Download (off): Select files or folders to download", "absent", "absent",
         "Unhide (off): This key cannot unhide: it lacks deleteFiles",
         "New Folder (off): This key cannot upload: it lacks writeFiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The model and the commands get two sessions with the same capabilities; only the second
        // decides the commands.
        Shown shown(c.mode, bucketOf(c.bucketType, c.hideRule), sessionWith(c.capabilities));
        Calls calls;
        const PaneCommands commands =
            BrowserCommands::commands({shown.model, c.selection, sessionWith(c.capabilities), false, true, true},
                                      calls.actions());
        EXPECT_EQ(said(commands.download), c.download);
        EXPECT_EQ(said(commands.delete_), c.del);
        EXPECT_EQ(said(commands.hide), c.hide);
        EXPECT_EQ(said(commands.unhide), c.unhide);
        EXPECT_EQ(said(commands.newFolder), c.newFolder);
        EXPECT_EQ(commands.objectMenuTitle, QStringLiteral("Bucket"));
        ASSERT_TRUE(commands.allVersions);
        // The All Versions toggle is offered in both modes, and its on state follows the mode.
        EXPECT_EQ(commands.allVersions->isOn, c.mode == M::allVersions);
    }
}

TEST(BrowserCommands, PreviewInfoCopyPasteAndLinksFollowTheirTests)
{
    struct Case {
        const char* what;
        std::string bucketType;
        std::vector<std::string> capabilities;
        QSet<QString> selection;
        bool clipboard;
        bool windowOffers; // the window can show details and previews
        QString preview, info, copy, paste;
        QStringList links;
    };
    // Preview and Get Info need one file and the window's offer. A public bucket gives a single
    // Copy Link even without shareFiles. A private bucket gives the three expiries only with
    // shareFiles. Paste needs the clipboard and writeFiles.
    const Case cases[] = {
        {"one file, private bucket", "allPrivate", kAll, {"v1"}, true, true, "Preview (on)", "Get Info (on)", "Copy (on)",
         "Paste (on)", {"Expires in 1 hour", "Expires in 24 hours", "Expires in 7 days"}},
        {"without the preview sheet", "allPrivate", kAll, {"v1"}, false, false, "Preview (off)", "Get Info (off)",
         "Copy (on)", "Paste (off)", {"Expires in 1 hour", "Expires in 24 hours", "Expires in 7 days"}},
        {"public bucket, key without shareFiles", "allPublic", {"readFiles"}, {"v1"}, true, true, "Preview (on)",
         "Get Info (on)", "Copy (on)", "Paste (off)", {"Copy Link"}},
        {"private bucket, key without shareFiles", "allPrivate", {"readFiles", "writeFiles"}, {"v1", "v2"}, true, true,
         "Preview (off)", "Get Info (off)", "Copy (on)", "Paste (on)", {}},
        {"a folder only", "allPrivate", kAll, {"folder:raw/"}, true, true, "Preview (off)", "Get Info (off)",
         "Copy (on)", "Paste (on)", {}},
        {"nothing selected", "allPrivate", kAll, {}, true, true, "Preview (off)", "Get Info (off)", "Copy (off)",
         "Paste (on)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = sessionWith(c.capabilities);
        Shown shown(M::current, bucketOf(c.bucketType), session);
        Calls calls;
        const PaneCommands commands = BrowserCommands::commands(
            {shown.model, c.selection, session, c.clipboard, c.windowOffers, c.windowOffers}, calls.actions());
        // Dereferences without a check, so every command read through it must be offered in every
        // case.
        auto plain = [](const std::optional<PaneCommand>& cmd) {
            return cmd->title + (cmd->isEnabled ? QStringLiteral(" (on)") : QStringLiteral(" (off)"));
        };
        EXPECT_EQ(plain(commands.quickLook), c.preview);
        EXPECT_EQ(plain(commands.getInfo), c.info);
        EXPECT_EQ(plain(commands.copyItems), c.copy);
        EXPECT_EQ(plain(commands.paste), c.paste);
        // Move Items Here is expected to have exactly Paste's state.
        EXPECT_EQ(plain(commands.moveHere), QString(c.paste).replace("Paste", "Move Items Here"));
        QStringList links;
        for (const auto& link : commands.shareLinks)
            links << link.title;
        EXPECT_EQ(links, c.links);
    }
}

TEST(BrowserCommands, ActionsGetTheRowsTheyWereBuiltFor)
{
    auto session = sessionWith(kAll);
    Shown shown(M::allVersions, bucketOf("allPrivate", true), session);
    Calls calls;
    calls.model = &shown.model;
    PaneCommands commands =
        BrowserCommands::commands({shown.model, {"v3", "folder:raw/", "v1"}, session, true, true, true}, calls.actions());
    commands.download->run();
    // The third link is the seven-day expiry, logged as week; sharing leaves the folder out.
    commands.shareLinks.at(2).run();
    commands.copyItems->run();
    commands.moveHere->run();
    commands.delete_->run();
    commands.allVersions->toggle();
    EXPECT_EQ(calls.log, (QStringList{"download folder:raw/,v1,v3", "share v1,v3 week", "copy folder:raw/,v1,v3", "move",
                                      "deleteSelection", "toggle"}));

    // A single hide marker offers Unhide of that marker in place of Delete.
    Calls single;
    // Rebuilt over the same model with only the hide marker h1 selected.
    commands = BrowserCommands::commands({shown.model, {"h1"}, session, true, true, true}, single.actions());
    commands.unhide->run();
    EXPECT_EQ(single.log, QStringList{"unhide h1"});
}

// A command built for the highlighted rows counts them when built and collects them when it runs: the rows of its
// listing, and nothing once a new listing has taken their places.
TEST(BrowserCommands, CommandsCollectTheirRowsWhenRunAndNothingFromANewListing)
{
    auto session = sessionWith(kAll);
    Shown shown(M::current, bucketOf(), session);
    Calls calls;
    // The rows are taken by position in the Current listing, which ties this set to that listing.
    const BrowserSelection::RowSet highlighted = BrowserSelection::RowSet::atPositions(shown.model, {1, 3}); // a, c
    const PaneCommands commands =
        BrowserCommands::commands({shown.model, highlighted, session, true, true, true}, calls.actions());
    EXPECT_EQ(said(commands.download), "Download 2 Items (on): Download 2 items");
    EXPECT_EQ(said(commands.delete_), "Delete 2 Files\u2026 (on): Delete every version of these 2 files, for good");
    commands.download->run();
    commands.shareLinks.front().run();
    EXPECT_EQ(calls.log, (QStringList{"download v1,v3", "share v1,v3 hour"}));

    // The All Versions rows now fill those positions, and running the commands again adds nothing
    // to the log.
    shown.model.setEntries(versionRows());
    commands.download->run();
    commands.shareLinks.front().run();
    EXPECT_EQ(calls.log, (QStringList{"download v1,v3", "share v1,v3 hour"}));
}

TEST(BrowserCommands, DisabledWithoutSessionOrBucket)
{
    BrowserModel model;
    model.setEntries(currentRows());
    Calls calls;
    // A model with entries but no opened bucket and no session.
    const PaneCommands commands = BrowserCommands::commands({model, {"v1"}, nullptr, true, true, true}, calls.actions());
    for (const auto* c : {&commands.quickLook, &commands.download, &commands.newFolder, &commands.upload, &commands.paste,
                          &commands.moveHere, &commands.delete_, &commands.cleanUp, &commands.find})
        EXPECT_FALSE((*c)->isEnabled) << (*c)->title.toStdString();
    EXPECT_FALSE(commands.hide);
    EXPECT_FALSE(commands.allVersions->isEnabled);
    EXPECT_TRUE(commands.shareLinks.empty());
    // Refresh stays enabled even without a session.
    EXPECT_TRUE(commands.refresh->isEnabled);
    commands.quickLook->run(); // does nothing without a session
    EXPECT_TRUE(calls.log.isEmpty());
}

TEST(BrowserCommands, RowMenuPerRowKind)
{
    struct Case {
        const char* what;
        M mode;
        QSet<QString> ids;
        std::vector<std::string> capabilities;
        QStringList menu;
    };
    // Offered with all three expiries when the menu's rows can be shared.
    const QString share = "[x] Copy Share Link > Expires in 1 hour | Expires in 24 hours | Expires in 7 days";
    // A folder or a hide marker gets no Preview, and its menu starts with a divider. An older
    // version adds Delete Version and Make This Version Current. Without a session, Get Info and
    // Copy stay enabled. An ID no longer in the listing gets no Delete item.
    const Case cases[] = {
        {"one folder", M::current, {"folder:raw/"}, kAll,
         {"-", "[x] Download Folder", "[ ] Copy 0 Share Links > Expires in 1 hour | Expires in 24 hours | Expires in 7 days",
          "-", "[x] Copy", "[x] Paste", "[x] Move Items Here", "-", "[x] Delete Folder\u2026"}},
        {"a file in Current", M::current, {"v1"}, kAll,
         {"[x] Preview", "[x] Get Info", "-", "[x] Download", share, "-", "[x] Copy", "[x] Paste", "[x] Move Items Here",
          "-", "[x] Delete All Versions\u2026"}},
        {"an older version", M::allVersions, {"v0"}, kAll,
         {"[x] Preview", "[x] Get Info", "-", "[x] Download", share, "-", "[x] Copy", "[x] Paste", "[x] Move Items Here",
          "-", "[x] Delete Version\u2026", "[x] Delete All Versions\u2026", "-", "[x] Make This Version Current"}},
        {"a hide marker", M::allVersions, {"h1"}, kAll,
         {"[x] Get Info", "-", "[ ] Download",
          "[ ] Copy 0 Share Links > Expires in 1 hour | Expires in 24 hours | Expires in 7 days", "-", "[x] Copy",
          "[x] Paste", "[x] Move Items Here", "-", "[x] Delete All Versions\u2026"}},
        {"three files", M::current, {"v1", "v2", "v3"}, kAll,
         {"[x] Download 3 Items", "[x] Copy 3 Share Links > Expires in 1 hour | Expires in 24 hours | Expires in 7 days",
          "-", "[x] Copy 3 Items", "[x] Paste", "[x] Move Items Here", "-", "[x] Delete All Versions\u2026"}},
        {"no session", M::allVersions, {"v0"}, {},
         {"[ ] Preview", "[x] Get Info", "-", "[ ] Download",
          "[ ] Copy Share Link > Expires in 1 hour | Expires in 24 hours | Expires in 7 days", "-", "[x] Copy",
          "[ ] Paste", "[ ] Move Items Here", "-", "[ ] Delete Version\u2026", "[ ] Delete All Versions\u2026", "-",
          "[ ] Make This Version Current"}},
        {"a row that left the listing", M::current, {"gone"}, kAll,
         {"-", "[ ] Download", "[ ] Copy 0 Share Links > Expires in 1 hour | Expires in 24 hours | Expires in 7 days",
          "-", "[x] Copy", "[x] Paste", "[x] Move Items Here"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty capability list means no session at all here, not a session without
        // capabilities.
        auto session = c.capabilities.empty() ? nullptr : sessionWith(c.capabilities);
        Shown shown(c.mode, bucketOf(), session);
        Calls calls;
        // The context's selection is empty; the rows the menu was opened on are passed on their
        // own.
        EXPECT_EQ(lines(BrowserCommands::rowMenu({shown.model, {}, session, true, true, true}, c.ids, calls.actions())),
                  c.menu);
    }
}

TEST(BrowserCommands, RowMenuActsOnItsOwnRowsNotTheSelection)
{
    auto session = sessionWith(kAll);
    Shown shown(M::allVersions, bucketOf(), session);
    Calls calls;
    calls.model = &shown.model;
    // The table's selection is v3; the menu was opened on b.txt's versions, the newer first in listing order.
    const auto menu = BrowserCommands::rowMenu({shown.model, {"v3"}, session, true, true, true}, {"v0", "v2"},
                                               calls.actions());
    // Only command entries run, so the Copy Share Link submenu is skipped even though its title
    // starts with Copy.
    for (const auto& e : menu)
        if (e.kind == BrowserMenuEntry::Kind::command && e.run &&
            (e.title.startsWith("Copy") || e.title.startsWith("Delete") || e.title.startsWith("Make")))
            e.run();
    // Copy gets both versions, while the confirmations and Make Current act on v2, the newer one,
    // and never on v3 from the table's selection.
    EXPECT_EQ(calls.log, (QStringList{"copy v0,v2", "confirm version v2", "confirm all v2", "makeCurrent v2"}));
}

TEST(BrowserCommands, EmptyAreaItems)
{
    auto session = sessionWith(kAll);
    Shown shown(M::current, bucketOf(), session);
    Calls calls;
    for (const bool clipboard : {true, false}) {
        QStringList seen;
        for (const auto& item :
             BrowserCommands::emptyAreaItems({shown.model, {}, session, clipboard, true, true}, calls.actions()))
            seen << (item ? (item->isEnabled ? "[x] " : "[ ] ") + item->title : "-");
        const QString paste = clipboard ? "[x] " : "[ ] ";
        // Paste and Move Items Here follow the clipboard flag; New Folder and Refresh do not.
        EXPECT_EQ(seen, (QStringList{"[x] New Folder", paste + "Paste", paste + "Move Items Here", "-", "[x] Refresh"}));
    }
}

TEST(BrowserCommands, DeleteConfirmationTexts)
{
    using BrowserCommands::deleteAllVersionsMessage;
    using BrowserCommands::deleteVersionMessage;
    // Appended whenever the replica flag is true.
    const QString replica = "\n\nThis bucket receives copies from another bucket. Deleting here does not touch the "
                            "original, and Backblaze will not copy it here again unless a new version is uploaded at "
                            "the source.";
    const QString placeholder = "Permanently deletes the placeholder that keeps this folder listed. If nothing else is "
                                "in the folder, the folder goes with it. This cannot be undone.";
    struct Case {
        QString message;
        QString expected;
    };
    // A name that is .bzEmpty itself or ends in /.bzEmpty gets the placeholder text, while
    // x.bzEmpty does not. A name that looks like markup is kept as it is.
    const Case cases[] = {
        {deleteVersionMessage("a/b.txt", false),
         "Permanently deletes this one version of a/b.txt. Other versions are unaffected. This cannot be undone."},
        {deleteVersionMessage(".bzEmpty", false), placeholder},
        {deleteVersionMessage("x/y/.bzEmpty", true), placeholder + replica},
        {deleteVersionMessage("x.bzEmpty", false),
         "Permanently deletes this one version of x.bzEmpty. Other versions are unaffected. This cannot be undone."},
        {deleteAllVersionsMessage("<b>r</b>.txt", true),
         "Permanently deletes every version of <b>r</b>.txt, including older versions and hide markers this view does "
         "not show. This is the only action that actually stops the storage being billed, and it cannot be undone." +
             replica},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message, c.expected);
    EXPECT_EQ(BrowserCommands::deleteTitle(PendingDeletion::Kind::version), "Delete this version?");
    EXPECT_EQ(BrowserCommands::deleteTitle(PendingDeletion::Kind::allVersions), "Delete every version?");
    EXPECT_EQ(BrowserCommands::deleteButtonTitle(PendingDeletion::Kind::allVersions), "Delete All Versions");

    nuvelo::B2Bucket bucket = bucketOf();
    EXPECT_FALSE(BrowserCommands::isReplicationDestination(bucket));
    // Neither no replication nor unknown replication counts as a destination; only a configuration
    // with asReplicationDestination set does.
    bucket.replication = nuvelo::B2BucketReplication::unknown();
    EXPECT_FALSE(BrowserCommands::isReplicationDestination(bucket));
    nuvelo::B2ReplicationConfiguration configuration;
    configuration.asReplicationDestination = nuvelo::B2ReplicationConfiguration::Destination{};
    bucket.replication = nuvelo::B2BucketReplication::configured(configuration);
    EXPECT_TRUE(BrowserCommands::isReplicationDestination(bucket));
    EXPECT_TRUE(BrowserCells::showsReplication(bucket));
}

TEST(BrowserCells, EachKindShowsItsOwnCells)
{
    B2FileVersion sha = row("photos/2024/a.jpg", "upload", "f1");
    sha.contentSHA1 = "abc";
    sha.replicationStatus = nuvelo::B2ReplicationStatus::fromText("failed");
    B2FileVersion large = row("photos/2024/big.iso", "upload", "f2");
    // With contentSHA1 set to none, the checksum cell falls back to the large_file_sha1 entry of
    // the file info.
    large.contentSHA1 = "none";
    large.fileInfo[nuvelo::largeFileSHA1InfoKey] = "def";
    // A hide marker named like a placeholder shows as a folder placeholder, with no checksum.
    B2FileVersion markerPlaceholder = row("photos/2024/.bzEmpty", "hide", "h1");
    B2FileVersion unfinished = row("photos/2024/part.bin", "start", "s1");
    unfinished.replicationStatus = nuvelo::B2ReplicationStatus::fromText("pending");
    const B2FileVersion folder = row("photos/2024/raw/", "folder");
    // A folder equal to the prefix keeps its full name instead of becoming an empty name.
    const B2FileVersion same = row("photos/2024/", "folder");

    struct Case {
        const char* what;
        B2FileVersion entry;
        QStringList texts; // name, size, state, replication, checksum
        QString symbol;
    };
    const Case cases[] = {
        {"file", sha, {"a.jpg", "2 KB", "File", "Failed", "SHA1"}, "doc"},
        {"large file", large, {"big.iso", "2 KB", "File", "", "SHA1"}, "doc"},
        {"hide marker named like a placeholder", markerPlaceholder,
         {".bzEmpty", "2 KB", "Folder placeholder", "", "--"}, "square.dashed"},
        {"unfinished upload", unfinished, {"part.bin", "2 KB", "Unfinished", "Pending", "none"},
         "exclamationmark.triangle"},
        {"folder", folder, {"raw", "--", "Folder", "", "--"}, "folder.fill"},
        {"folder named like the prefix", same, {"photos/2024/", "--", "Folder", "", "--"}, "folder.fill"},
    };
    const auto bucket = bucketOf("allPrivate", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList texts;
        // Columns 0, 1, 3, 4 and 5 are the name, size, state, replication and checksum of the
        // expected texts; column 2 is skipped.
        for (int column : {0, 1, 3, 4, 5})
            texts << BrowserCells::cell(c.entry, column, "photos/2024/", bucket).text;
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(BrowserCells::rowSymbol(c.entry), c.symbol);
    }
    const auto name = BrowserCells::cell(markerPlaceholder, BrowserColumn::name, "", bucket);
    EXPECT_TRUE(name.struck);
    EXPECT_EQ(name.tone, BrowserCells::Tone::secondary);
    // With the bucket known, the help names the rule's 30 days; without it, the help only warns
    // that the file is still billed.
    EXPECT_EQ(BrowserCells::cell(row("h", "hide", "h"), BrowserColumn::state, "", bucket).help,
              "Hidden. A rule deletes it 30 days after hiding; stored and billed until then");
    EXPECT_EQ(BrowserCells::cell(row("h", "hide", "h"), BrowserColumn::state, "", std::nullopt).help,
              "Hidden, not deleted. Still stored and billed");
    EXPECT_EQ(BrowserCells::cell(sha, BrowserColumn::checksum, "", bucket).help,
              "B2 recorded a whole-file SHA1 at upload: abc");
    EXPECT_EQ(BrowserCells::cell(large, BrowserColumn::checksum, "", bucket).help,
              "From large_file_sha1, recorded by the uploader: def");
    EXPECT_EQ(BrowserCells::cell(sha, BrowserColumn::replication, "", bucket).tone, BrowserCells::Tone::red);
    EXPECT_EQ(BrowserCells::cell(unfinished, BrowserColumn::state, "", bucket).tone, BrowserCells::Tone::orange);
}

TEST(BrowserTable, OrdersRowsByTheStoredTextAndKeepsFoldersFirst)
{
    struct Case {
        QString stored;
        QStringList names;
    };
    // Folders stay first in every order. Unknown columns such as bogus are dropped, and a column
    // with no direction is ascending. Names compare their numbers by value, so file2 comes before
    // file10.
    const Case cases[] = {
        {"", {"raw/", "file2", "file10", "zeta"}},
        {"size:desc,bogus:asc,modified", {"raw/", "zeta", "file10", "file2"}},
        {"name:desc", {"raw/", "zeta", "file10", "file2"}},
        // Any direction but "desc" is ascending; equal states keep the listing order.
        {"state:up", {"raw/", "file10", "zeta", "file2"}},
        {"checksum:asc,name:asc", {"raw/", "file2", "file10", "zeta"}},
    };
    BrowserModel model;
    auto sized = [](const std::string& name, std::int64_t size) {
        B2FileVersion r = row(name, "upload", name);
        r.contentLength = size;
        return r;
    };
    model.setEntries({sized("file10", 20), row("raw/", "folder"), sized("zeta", 30), sized("file2", 10)});
    BrowserTableModel table(model);
    QAbstractItemModelTester tester(&table);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        // The stored text is decoded against the sort columns and applied; the small listing is
        // read back in its new order at once.
        table.setOrder(TableSort::decode(c.stored, BrowserCells::sortColumns()));
        QStringList names;
        for (int r = 0; r < table.rowCount(); ++r)
            names << QString::fromStdString(table.entry(r).fileName);
        EXPECT_EQ(names, c.names);
    }
    // A header click puts its column first, flipping it when it already was.
    const SortOrder once = TableSort::afterHeaderClick(TableSort::decode("name:asc", BrowserCells::sortColumns()),
                                                       BrowserColumn::size);
    // Clicking size on a name:asc order puts size first, ascending; a second click on size flips
    // only size.
    EXPECT_EQ(TableSort::encode(once, BrowserCells::sortColumns()), "size:asc,name:asc");
    EXPECT_EQ(TableSort::encode(TableSort::afterHeaderClick(once, BrowserColumn::size), BrowserCells::sortColumns()),
              "size:desc,name:asc");
}

// A new order of a long listing is sorted away from the GUI thread: the rows stand as they were until it is ready,
// then each moves to its place at once, the selected rows and the current row with it.
TEST(BrowserTable, ALongListingTakesANewOrderOnceSortedKeepingTheSelectionAndCurrentRow)
{
    constexpr int count = 20'000;
    std::vector<B2FileVersion> listing;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        B2FileVersion r = row(name, "upload", std::string("id-") + name);
        // 7919 and 20,000 share no factor, so i*7919 mod 20,000 gives each size from 0 to 19,999
        // exactly once.
        r.contentLength = (std::int64_t(i) * 7919) % count; // every size once
        listing.push_back(std::move(r));
    }
    BrowserModel model;
    model.setEntries(BrowserRows(std::move(listing)));
    BrowserTableModel tableModel(model);
    BrowserTable table(&tableModel, {});
    const QString chosen = QStringLiteral("id-f00010");
    const QString other = QStringLiteral("id-f12345");
    table.setSelectedIDs({chosen, other});
    // Row 10 is f00010 in name order; column 1 checks that the current column survives too.
    table.selectionModel()->setCurrentIndex(tableModel.index(10, 1), QItemSelectionModel::NoUpdate);
    ASSERT_EQ(table.currentIndex().data(BrowserTableModel::IdRole).toString(), chosen);

    // setOrder returns before the sort is done, so the rows below are still in name order.
    tableModel.setOrder(TableSort::decode(QStringLiteral("size:desc"), BrowserCells::sortColumns()));
    // Not sorted yet: the rows still stand by name.
    EXPECT_EQ(tableModel.entry(0).fileName, "f00000");
    EXPECT_EQ(tableModel.entry(10).fileName, "f00010");
    // Waits up to ten seconds for the largest size, 19,999, to reach row 0.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tableModel.entry(0).contentLength == count - 1; }, 10'000));
    // Row r must hold size 19,999 minus r, so every row has been moved, not just the first.
    for (int r = 0; r < count; ++r)
        ASSERT_EQ(tableModel.entry(r).contentLength, count - 1 - r) << r;
    EXPECT_EQ(table.selectedIDs(), (QSet<QString>{chosen, other}));
    QSet<QString> shownSelected;
    for (const QModelIndex& index : table.selectionModel()->selectedRows())
        shownSelected.insert(index.data(BrowserTableModel::IdRole).toString());
    EXPECT_EQ(shownSelected, (QSet<QString>{chosen, other}));
    EXPECT_EQ(table.currentIndex().data(BrowserTableModel::IdRole).toString(), chosen);
    EXPECT_EQ(table.currentIndex().column(), 1);
}

// The symbols in the cells are made once, their pictures read once: each paint gets the same icon back rather than
// one read from disk again, whether asked for one role at a time or all at once as a delegate does.
TEST(BrowserTable, CellSymbolsAreMadeOnce)
{
    BrowserModel model;
    model.setEntries({row("raw/", "folder"), row("a.txt", "upload", "v1"), row("b.txt", "upload", "v2")});
    BrowserTableModel table(model);
    const auto symbol = [&](int r) {
        return table.data(table.index(r, BrowserColumn::name), Qt::DecorationRole).value<QIcon>().cacheKey();
    };
    // The same icon object is returned for repeated reads and for every file row.
    EXPECT_EQ(symbol(1), symbol(1));
    EXPECT_EQ(symbol(1), symbol(2));
    EXPECT_NE(symbol(0), symbol(1)); // a folder's own symbol
    // multiData fills both roles in one call, as a delegate does, and must give the same icon as a
    // single-role read.
    QModelRoleData roles[] = {QModelRoleData(Qt::DisplayRole), QModelRoleData(Qt::DecorationRole)};
    table.multiData(table.index(2, BrowserColumn::name), roles);
    EXPECT_EQ(roles[0].data().toString(), "b.txt");
    EXPECT_EQ(roles[1].data().value<QIcon>().cacheKey(), symbol(1));
}

TEST(BrowserStatusRow, CountTexts)
{
    EXPECT_EQ(BrowserStatusRow::countText(0, false), "0 items");
    EXPECT_EQ(BrowserStatusRow::countText(1, false), "1 item");
    // While the listing is still loading, "so far" is appended and the plural is used even for one
    // item.
    EXPECT_EQ(BrowserStatusRow::countText(1, true), "1 items so far");
    EXPECT_EQ(BrowserStatusRow::countText(1000, true), "1000 items so far");
    EXPECT_EQ(BrowserStatusRow::countText(12345, false), "12345 items");
}

TEST(BrowserTable, TheUploadersChecksumTooltipShowsItsTextAsItIs)
{
    BrowserModel model;
    B2FileVersion large = row("big.iso", "upload", "f2");
    large.contentSHA1 = "none";
    // Uploader-supplied file info that looks like markup.
    large.fileInfo[nuvelo::largeFileSHA1InfoKey] = "<img src=\"x\"><b>def</b>";
    model.setEntries({large});
    BrowserTableModel table(model);
    const QString tip = table.data(table.index(0, BrowserColumn::checksum), Qt::ToolTipRole).toString();
    // Qt draws a tooltip as rich text whenever it looks like markup.
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    // The visible text must match the uploader's text character for character, so no part of it
    // may be read as markup.
    EXPECT_EQ(shown.toPlainText(), QStringLiteral("From large_file_sha1, recorded by the uploader: <img src=\"x\"><b>def</b>"));
}

TEST(RelativeDate, ThePresentMomentReadsAsPast)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    // A listing read this very second and shown again: "cached 0 seconds ago".
    EXPECT_EQ(RelativeDate::relative(now, now), "0 seconds ago");
    // 400 ms in the past still reads as zero seconds ago, not as a future time.
    EXPECT_EQ(RelativeDate::relative(now.addMSecs(-400), now), "0 seconds ago");
    EXPECT_EQ(RelativeDate::relative(now.addSecs(-1), now), "1 second ago");
    // 90 seconds ahead reads as one minute, so partial minutes are dropped, not rounded up.
    EXPECT_EQ(RelativeDate::relative(now.addSecs(90), now), "in 1 minute");
}
