/*
 * Builds the browser pane's toolbar commands, its row and empty-area context menus, and the text
 * of its delete confirmations, from the model, the selection and what the session's key may do.
 * Each command or menu entry pairs a title, an enabled flag and often help text with a closure
 * that calls one of the BrowserActions callbacks. Most closures copy their callback and check it
 * before calling, so an unset action does nothing. Each build counts the selection once, in a
 * BrowserSelection::Tally. Commands that act on rows collect them again through `later` when they
 * run. `commands` adds the selection-dependent commands to `baseCommands`, and `emptyAreaItems`
 * reuses `commands`.
 */
#include "Ferrowind/BrowserCommands.h"

#include "Ferrowind/B2Session.h"
#include "Ferrowind/BucketLifecycle.h"
#include "Ferrowind/Cleanup.h"

namespace BrowserCommands {

using BrowserFile = nuvelo::B2FileVersion;

namespace {

using BrowserSelection::holds;
using Rows = BrowserSelection::Rows;

// A single ellipsis character, appended to the titles of Upload, Clean Up and the delete commands.
const QString kEllipsis = QStringLiteral("\u2026");

// An empty prefix names the root, so the New Folder help reads "Make a folder in the bucket root";
// with prefix "photos/" it reads "Make a folder in photos/".
QString placeText(const QString& prefix)
{
    return prefix.isEmpty() ? QStringLiteral("the bucket root") : prefix;
}

QString count(qsizetype n)
{
    return QString::number(n);
}

// The symbol is left unset here; of the commands shown, only Stop Deleting sets one, afterwards.
PaneCommand command(QString title, bool enabled, std::optional<QString> help, std::function<void()> run)
{
    return PaneCommand{std::move(title), enabled, std::move(help), std::nullopt, std::move(run)};
}

// `destructive` defaults to false; only the delete entries in the row menu pass true.
BrowserMenuEntry entry(QString title, bool enabled, std::function<void()> run, bool destructive = false)
{
    BrowserMenuEntry e;
    e.title = std::move(title);
    e.isEnabled = enabled;
    e.isDestructive = destructive;
    e.run = std::move(run);
    return e;
}

// Only the kind is set; title, enabled flag and run keep their defaults.
BrowserMenuEntry separator()
{
    BrowserMenuEntry e;
    e.kind = BrowserMenuEntry::Kind::separator;
    return e;
}

bool isAllVersions(const BrowserCommandInputs& in)
{
    return in.model.mode() == BrowserModel::Mode::allVersions;
}

// Runs `act` with the rows `collect` takes from the set when the command runs, not when it is built: building
// happens at every change of the selection, running once. Nothing runs for rows that have left the listing.
template <class Collect, class Act>
std::function<void()> later(const BrowserModel& model, const BrowserSelection::RowSet& set, Collect collect, Act act)
{
    // The model is held by address and the row set by copy, so the model must outlive the returned
    // closure, while later changes to the caller's set do not reach it.
    return [model = &model, set, collect, act] {
        const Rows rows = collect(*model, set);
        if (!rows.isEmpty())
            act(rows);
    };
}

// `tally` is the selection's, counted once per set of commands: a pass over 100,000 selected rows is not free.
std::vector<PaneCommand> shareCommands(const BrowserCommandInputs& in, const BrowserActions& actions,
                                       const BrowserSelection::Tally& tally)
{
    std::vector<PaneCommand> links;
    const qsizetype files = tally.files();
    const bool isPublic = in.model.bucket() && in.model.bucket()->bucketType.isPublic();
    // No share commands appear with no files selected. A public bucket offers its link even when
    // the key lacks shareFiles.
    if (files == 0 || !(holds(in.session, "shareFiles") || isPublic))
        return links;
    auto share = actions.share;
    auto session = in.session;
    // copier is called only inside this function, so the reference to `in` does not escape. The
    // closure it returns keeps the model's address, a copy of the selection, and copies of share
    // and session.
    auto copier = [&in, share, session](ShareExpiry expiry) {
        return later(in.model, in.selection, BrowserSelection::selectedFiles, [share, session, expiry](const Rows& rows) {
            if (session && share)
                share(rows, expiry);
        });
    };
    // On a public bucket one Copy Link command replaces the list of expiries; it passes
    // ShareExpiry::day to share.
    if (isPublic) {
        links.push_back(command(QStringLiteral("Copy Link"), true,
                                QStringLiteral("Copy a link anyone can open. This bucket is public, so it never expires"),
                                copier(ShareExpiry::day)));
        return links;
    }
    // One command per expiry Sharing::allExpiries gives, titled "Expires in " followed by that
    // expiry's label.
    for (ShareExpiry expiry : Sharing::allExpiries()) {
        const QString label = Sharing::label(expiry);
        links.push_back(command(QStringLiteral("Expires in ") + label, true,
                                QStringLiteral("Copy a link anyone can use for ") + label, copier(expiry)));
    }
    return links;
}

PaneCommand deleteCommand(const BrowserCommandInputs& in, const BrowserActions& actions,
                          const BrowserSelection::Tally& tally)
{
    const bool mayDelete = holds(in.session, "deleteFiles");
    const QString cannot = QStringLiteral("This key cannot delete: it lacks deleteFiles");
    // While a deletion is under way, the delete slot becomes Stop Deleting. It is enabled whatever
    // the key may do, and its action is passed through unchecked.
    if (in.model.isDeleting()) {
        PaneCommand stop = command(QStringLiteral("Stop Deleting"), true,
                                   QStringLiteral("Stop after the version in progress. What has gone cannot be brought back."),
                                   actions.stopDeleting);
        stop.symbol = QStringLiteral("stop");
        return stop;
    }
    // Exactly one selected folder gets its own command. It is enabled only with deleteFiles, and
    // its closure holds a copy of the folder row.
    if (const auto folder = BrowserSelection::singleSelectedFolder(in.model, in.selection)) {
        auto deleteFolder = actions.deleteFolder;
        return command(QStringLiteral("Delete Folder") + kEllipsis, mayDelete,
                       mayDelete ? QStringLiteral("Delete every version in this folder, for good, after typing its name")
                                 : cannot,
                       [deleteFolder, row = *folder] {
                           if (deleteFolder)
                               deleteFolder(row);
                       });
    }
    const qsizetype n = tally.items();
    // A lone folder was already handled above, so a folder only blocks deletion when it is among
    // two or more items. For example, items 3 with folders 1 gives a disabled command and the
    // "Select files, or one folder" help.
    const bool containsFolder = n >= 2 && tally.folders > 0;
    const bool versions = isAllVersions(in);
    QString title;
    // With no item or one item, the title is "Delete Version…" in the all-versions mode and
    // "Delete All Versions…" otherwise. With n of 5 it is "Delete 5 Versions…" or "Delete 5
    // Files…".
    if (n < 2)
        title = versions ? QStringLiteral("Delete Version") + kEllipsis : QStringLiteral("Delete All Versions") + kEllipsis;
    else
        title = QStringLiteral("Delete ") + count(n) + (versions ? QStringLiteral(" Versions") : QStringLiteral(" Files")) +
                kEllipsis;
    QString help;
    // Help is chosen in order: a missing permission first, then an unusable selection, then
    // wording by mode and count.
    if (!mayDelete)
        help = cannot;
    else if (n == 0 || containsFolder)
        help = QStringLiteral("Select files, or one folder, to delete");
    else if (versions)
        help = n < 2 ? QStringLiteral("Delete only this version, for good. Other versions stay")
                     : QStringLiteral("Delete only these ") + count(n) + QStringLiteral(" versions, for good. Other versions stay");
    else
        help = n < 2 ? QStringLiteral("Delete every version of this file, for good. Only this frees its storage")
                     : QStringLiteral("Delete every version of these ") + count(n) + QStringLiteral(" files, for good");
    // Enabled only with at least one item, no folder among several, and deleteFiles;
    // actions.deleteSelection is passed through without a check.
    return command(title, n > 0 && !containsFolder && mayDelete, help, actions.deleteSelection);
}

} // namespace

PaneCommands baseCommands(const BrowserCommandInputs& in, const BrowserActions& actions)
{
    PaneCommands c;
    c.objectMenuTitle = QStringLiteral("Bucket");
    const bool hasBucket = in.model.bucket().has_value();
    c.find = command(QStringLiteral("Find"), hasBucket, std::nullopt, actions.find);
    // cleanupRefusal is asked only when there is a session. Without one, Clean Up is disabled and
    // shows the default help.
    const std::optional<QString> refusal = in.session ? cleanupRefusal(*in.session) : std::nullopt;
    c.cleanUp = command(QStringLiteral("Clean Up") + kEllipsis, hasBucket && in.session != nullptr && !refusal,
                        refusal.value_or(QStringLiteral("See what this bucket stores that no listing shows, and delete it")),
                        actions.cleanUp);
    return c;
}

PaneCommands commands(const BrowserCommandInputs& in, const BrowserActions& actions)
{
    PaneCommands c = baseCommands(in, actions);
    const BrowserModel& model = in.model;
    const BrowserSelection::RowSet& selection = in.selection;
    const bool hasBucket = model.bucket().has_value();
    const bool mayRead = holds(in.session, "readFiles");
    const bool mayWrite = holds(in.session, "writeFiles");
    const bool canWrite = BrowserSelection::canWrite(model, in.session);
    const bool canPaste = BrowserSelection::canPaste(model, in.session, in.clipboardHoldsItems);
    const QString cannotUpload = QStringLiteral("This key cannot upload: it lacks writeFiles");

    // Counted once and shared by every command below and by shareCommands and deleteCommand.
    const BrowserSelection::Tally tally = BrowserSelection::tally(model, selection);
    {
        auto preview = actions.preview;
        auto session = in.session;
        std::optional<nuvelo::B2FileVersion> first;
        // firstFile is dereferenced only when exactly one file is selected. The copy lets the
        // preview closure keep the file after the model changes.
        if (tally.files() == 1)
            first = *BrowserSelection::firstFile(model, selection);
        c.quickLook = command(QStringLiteral("Preview"), tally.files() == 1 && mayRead && in.canPreview,
                              QStringLiteral("Look at the selected file without keeping it. Space does the same."),
                              [preview, session, first] {
                                  if (session && first && preview)
                                      preview(*first);
                              });
    }
    // Get Info needs a single selected file and the caller's canInspect.
    c.getInfo = command(QStringLiteral("Get Info"),
                        BrowserSelection::singleSelectedFile(model, selection).has_value() && in.canInspect,
                        QStringLiteral("Show everything Backblaze holds about this file"), actions.inspectSelected);
    {
        auto copy = actions.copyItems;
        // Copy takes the selection as it was when the commands were built, not through `later`.
        c.copyItems = command(QStringLiteral("Copy"), tally.rows > 0, std::nullopt, [copy, selection] {
            if (copy)
                copy(selection);
        });
    }
    // Paste and Move Items Here share one callback and differ only in the verb they pass.
    auto paste = actions.paste;
    c.paste = command(QStringLiteral("Paste"), canPaste, std::nullopt, [paste] {
        if (paste)
            paste(CopyMovePlan::Verb::copy);
    });
    c.moveHere = command(QStringLiteral("Move Items Here"), canPaste, std::nullopt, [paste] {
        if (paste)
            paste(CopyMovePlan::Verb::move);
    });
    c.newFolder = command(QStringLiteral("New Folder"), canWrite,
                          canWrite ? QStringLiteral("Make a folder in ") + placeText(model.prefix()) : cannotUpload,
                          actions.newFolder);
    c.upload = command(QStringLiteral("Upload") + kEllipsis, canWrite,
                       canWrite ? QStringLiteral("Upload files into ") + placeText(model.prefix()) : cannotUpload,
                       actions.upload);
    {
        // firstEntry is looked up only when there are entries; downloadTitle and downloadHelp
        // accept a null first.
        const BrowserFile* first = tally.entries() > 0 ? BrowserSelection::firstEntry(model, selection) : nullptr;
        auto download = actions.download;
        c.download = command(downloadTitle(tally.entries(), first), tally.entries() > 0 && mayRead,
                             downloadHelp(in, tally.entries(), first),
                             later(in.model, in.selection, BrowserSelection::selectedEntries, [download](const Rows& rows) {
                                 if (download)
                                     download(rows);
                             }));
    }
    c.shareLinks = shareCommands(in, actions, tally);

    // Hide appears only when the bucket has lifecycle rules for hidden versions. It is disabled
    // when any hide marker is selected or the key lacks writeFiles.
    if (hasBucket && !BucketLifecycle::hiddenVersionRules(*model.bucket()).empty()) {
        c.hide = command(QStringLiteral("Hide"), tally.items() > 0 && tally.markers == 0 && mayWrite,
                         mayWrite ? BucketLifecycle::hideAdvice(*model.bucket())
                                  : QStringLiteral("This key cannot hide: it lacks writeFiles"),
                         actions.hideSelected);
    }

    // A single selected hide marker replaces the delete command with Unhide, which needs
    // deleteFiles rather than writeFiles.
    if (const auto marker = BrowserSelection::singleSelectedHideMarker(model, selection)) {
        const bool mayDelete = holds(in.session, "deleteFiles");
        auto unhide = actions.unhide;
        c.unhide = command(QStringLiteral("Unhide"), mayDelete,
                           mayDelete ? QStringLiteral("Bring this file back into the Current listing")
                                     : QStringLiteral("This key cannot unhide: it lacks deleteFiles"),
                           [unhide, row = *marker] {
                               if (unhide)
                                   unhide(row);
                           });
    } else {
        c.delete_ = deleteCommand(in, actions, tally);
    }

    // Refresh is disabled while a listing loads or a change is in progress.
    c.refresh = command(QStringLiteral("Refresh"), !model.isLoading() && !model.isMutating(),
                        QStringLiteral("Read this folder from Backblaze again"), actions.refresh);
    // The toggle shows the current mode and is enabled only with a bucket.
    c.allVersions = PaneToggle{QStringLiteral("All Versions"), model.mode() == BrowserModel::Mode::allVersions, hasBucket,
                               actions.toggleAllVersions};
    return c;
}

// Examples: n of 3 gives "Download 3 Items", one folder gives "Download Folder", and one file,
// none, or a null first gives "Download".
QString downloadTitle(qsizetype n, const BrowserFile* first)
{
    if (n >= 2)
        return QStringLiteral("Download ") + count(n) + QStringLiteral(" Items");
    if (n == 1 && first && first->isFolder())
        return QStringLiteral("Download Folder");
    return QStringLiteral("Download");
}

QString downloadHelp(const BrowserCommandInputs& in, qsizetype n, const BrowserFile* first)
{
    // A missing readFiles is reported before anything about the selection.
    if (!holds(in.session, "readFiles"))
        return QStringLiteral("This key cannot download: it lacks readFiles");
    if (n == 1 && first) {
        const QString name = BrowserSelection::displayName(*first, in.model.prefix());
        if (first->isFolder())
            return QStringLiteral("Download the folder ") + name + QStringLiteral(" and everything in it");
        return QStringLiteral("Download ") + name;
    }
    if (n == 0)
        return QStringLiteral("Select files or folders to download");
    return QStringLiteral("Download ") + count(n) + QStringLiteral(" items");
}

BrowserMenuEntry shareMenu(const BrowserCommandInputs& in, const BrowserSelection::RowSet& rows,
                           const BrowserActions& actions)
{
    // The files are counted over the menu's own rows, not over the pane's selection.
    const qsizetype n = BrowserSelection::tally(in.model, rows).files();
    auto share = actions.share;
    auto session = in.session;
    // copier is called only before this function returns, so the references to `in` and `rows` do
    // not escape. Each returned closure keeps the model's address and a copy of the rows.
    auto copier = [&in, &rows, share, session](ShareExpiry expiry) -> std::function<void()> {
        return later(in.model, rows, BrowserSelection::selectedFiles, [share, session, expiry](const Rows& files) {
            if (session && share)
                share(files, expiry);
        });
    };
    // A public bucket gets a plain entry, enabled with any file and with no check for shareFiles.
    // With n of 4 it reads "Copy 4 Links".
    if (in.model.bucket() && in.model.bucket()->bucketType.isPublic()) {
        BrowserMenuEntry e = entry(n == 1 ? QStringLiteral("Copy Link")
                                          : QStringLiteral("Copy ") + count(n) + QStringLiteral(" Links"),
                                   n > 0, copier(ShareExpiry::day));
        e.help = QStringLiteral("Anyone can open the link. This bucket is public");
        return e;
    }
    BrowserMenuEntry menu;
    menu.kind = BrowserMenuEntry::Kind::submenu;
    menu.title = n == 1 ? QStringLiteral("Copy Share Link") : QStringLiteral("Copy ") + count(n) + QStringLiteral(" Share Links");
    // The children are all enabled, so this flag alone gates sharing: at least one file, a
    // session, and shareFiles.
    menu.isEnabled = n >= 1 && session && holds(session, "shareFiles");
    for (ShareExpiry expiry : Sharing::allExpiries())
        menu.children.push_back(entry(QStringLiteral("Expires in ") + Sharing::label(expiry), true, copier(expiry)));
    return menu;
}

std::vector<BrowserMenuEntry> rowMenu(const BrowserCommandInputs& in, const BrowserSelection::RowSet& ids,
                                      const BrowserActions& actions)
{
    std::vector<BrowserMenuEntry> menu;
    const BrowserModel& model = in.model;
    const BrowserSelection::Tally tally = BrowserSelection::tally(model, ids);
    std::optional<nuvelo::B2FileVersion> first;
    // firstRow may give null; `first` then stays empty and the file, folder and delete entries
    // that depend on it are left out.
    if (const BrowserFile* chosen = BrowserSelection::firstRow(model, ids))
        first = *chosen;
    const bool firstIsFile = first && !first->isFolder();
    const qsizetype named = ids.named(model);
    // `single` follows ids.named, not the tally, and also decides the Copy title.
    const bool single = named == 1;
    const bool mayRead = holds(in.session, "readFiles");
    const bool mayDelete = holds(in.session, "deleteFiles");
    const bool canPaste = BrowserSelection::canPaste(model, in.session, in.clipboardHoldsItems);

    // Preview appears only for exactly one file, so firstFile is dereferenced only then.
    const bool previewShown = tally.files() == 1;
    if (previewShown) {
        auto preview = actions.preview;
        auto session = in.session;
        menu.push_back(entry(QStringLiteral("Preview"), mayRead && in.canPreview,
                             [preview, session, row = *BrowserSelection::firstFile(model, ids)] {
                                 if (session && preview)
                                     preview(row);
                             }));
    }
    // Get Info is offered only when one row is named and the first row is a file.
    if (single && firstIsFile) {
        auto inspect = actions.inspect;
        menu.push_back(entry(QStringLiteral("Get Info"), in.canInspect, [inspect, row = *first] {
            if (inspect)
                inspect(row);
        }));
    }
    // A separator follows only when Preview or Get Info may have been added above.
    if (previewShown || single)
        menu.push_back(separator());
    {
        auto download = actions.download;
        const BrowserFile* firstEntry = tally.entries() > 0 ? BrowserSelection::firstEntry(model, ids) : nullptr;
        // The download entry collects its rows again when it runs, through `later`.
        menu.push_back(entry(downloadTitle(tally.entries(), firstEntry), tally.entries() > 0 && mayRead,
                             later(model, ids, BrowserSelection::selectedEntries, [download](const Rows& rows) {
                                 if (download)
                                     download(rows);
                             })));
    }
    menu.push_back(shareMenu(in, ids, actions));
    menu.push_back(separator());
    {
        // The menu's own rows are what is copied, so that a following move acts on what was pointed at.
        auto copy = actions.copyItems;
        // Always enabled. With named of 3 the title is "Copy 3 Items".
        menu.push_back(entry(single ? QStringLiteral("Copy")
                                    : QStringLiteral("Copy ") + count(named) + QStringLiteral(" Items"),
                             true, [copy, ids] {
                                 if (copy)
                                     copy(ids);
                             }));
    }
    auto paste = actions.paste;
    menu.push_back(entry(QStringLiteral("Paste"), canPaste, [paste] {
        if (paste)
            paste(CopyMovePlan::Verb::copy);
    }));
    menu.push_back(entry(QStringLiteral("Move Items Here"), canPaste, [paste] {
        if (paste)
            paste(CopyMovePlan::Verb::move);
    }));
    // Both file-delete entries ask for confirmation through this one callback, with the row copied
    // into a PendingDeletion.
    auto confirm = actions.confirmDelete;
    if (firstIsFile) {
        menu.push_back(separator());
        // Deleting one version is offered only in the all-versions mode and not for a hide marker;
        // Delete All Versions is offered for any file.
        if (isAllVersions(in) && !first->isHideMarker())
            menu.push_back(entry(QStringLiteral("Delete Version") + kEllipsis, mayDelete, [confirm, row = *first] {
                if (confirm)
                    confirm(PendingDeletion{PendingDeletion::Kind::version, row});
            }, true));
        menu.push_back(entry(QStringLiteral("Delete All Versions") + kEllipsis, mayDelete, [confirm, row = *first] {
            if (confirm)
                confirm(PendingDeletion{PendingDeletion::Kind::allVersions, row});
        }, true));
    }
    // A folder gets Delete Folder only when it is the one row named.
    if (single && first && first->isFolder()) {
        menu.push_back(separator());
        auto deleteFolder = actions.deleteFolder;
        menu.push_back(entry(QStringLiteral("Delete Folder") + kEllipsis, mayDelete, [deleteFolder, row = *first] {
            if (deleteFolder)
                deleteFolder(row);
        }, true));
    }
    // Make This Version Current needs the all-versions mode, a file that is not a hide marker, and
    // writeFiles.
    if (isAllVersions(in) && firstIsFile && !first->isHideMarker()) {
        menu.push_back(separator());
        auto makeCurrent = actions.makeCurrent;
        menu.push_back(entry(QStringLiteral("Make This Version Current"), holds(in.session, "writeFiles"),
                             [makeCurrent, row = *first] {
                                 if (makeCurrent)
                                     makeCurrent(row);
                             }));
    }
    return menu;
}

QList<std::optional<ListingBackgroundMenu::Item>> emptyAreaItems(const BrowserCommandInputs& in,
                                                                 const BrowserActions& actions)
{
    // The full command set is built, tally included, though only four of its commands are used.
    const PaneCommands c = commands(in, actions);
    QList<std::optional<ListingBackgroundMenu::Item>> items;
    if (c.newFolder)
        items.append(ListingBackgroundMenu::Item{c.newFolder->title, c.newFolder->isEnabled, c.newFolder->run});
    if (c.paste)
        items.append(ListingBackgroundMenu::Item{QStringLiteral("Paste"), c.paste->isEnabled, c.paste->run});
    if (c.moveHere)
        items.append(ListingBackgroundMenu::Item{QStringLiteral("Move Items Here"), c.moveHere->isEnabled, c.moveHere->run});
    // An empty item is placed between Move Items Here and Refresh.
    items.append(std::nullopt);
    if (c.refresh)
        items.append(ListingBackgroundMenu::Item{c.refresh->title, c.refresh->isEnabled, c.refresh->run});
    return items;
}

bool isReplicationDestination(const std::optional<nuvelo::B2Bucket>& bucket)
{
    // False when there is no bucket or no replication setting; true only when the bucket is the
    // destination of replication.
    return bucket && bucket->replication && bucket->replication->isDestination();
}

QString deleteTitle(PendingDeletion::Kind kind)
{
    // Any kind other than version is worded as deleting every version.
    return kind == PendingDeletion::Kind::version ? QStringLiteral("Delete this version?")
                                                  : QStringLiteral("Delete every version?");
}

QString deleteButtonTitle(PendingDeletion::Kind kind)
{
    return kind == PendingDeletion::Kind::version ? QStringLiteral("Delete Version")
                                                  : QStringLiteral("Delete All Versions");
}

namespace {
// Begins with two newlines so that it stands as its own paragraph after either message.
const QString kReplicationParagraph = QStringLiteral(
    "\n\nThis bucket receives copies from another bucket. Deleting here does not touch the original, and Backblaze "
    "will not copy it here again unless a new version is uploaded at the source.");
}

QString deleteVersionMessage(const QString& fileName, bool replicationDestination)
{
    QString text;
    // The placeholder is recognised by its exact name or by a "/.bzEmpty" ending. So
    // "photos/.bzEmpty" gets the placeholder wording, while "photos.bzEmpty" gets the ordinary
    // one.
    if (fileName == QLatin1String(".bzEmpty") || fileName.endsWith(QLatin1String("/.bzEmpty")))
        text = QStringLiteral("Permanently deletes the placeholder that keeps this folder listed. If nothing else is in "
                              "the folder, the folder goes with it. This cannot be undone.");
    else
        text = QStringLiteral("Permanently deletes this one version of ") + fileName +
               QStringLiteral(". Other versions are unaffected. This cannot be undone.");
    if (replicationDestination)
        text += kReplicationParagraph;
    return text;
}

QString deleteAllVersionsMessage(const QString& fileName, bool replicationDestination)
{
    // The file name is placed into the sentence as given.
    QString text = QStringLiteral("Permanently deletes every version of ") + fileName +
                   QStringLiteral(", including older versions and hide markers this view does not show. This is the "
                                  "only action that actually stops the storage being billed, and it cannot be undone.");
    if (replicationDestination)
        text += kReplicationParagraph;
    return text;
}

} // namespace BrowserCommands
