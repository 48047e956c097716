#pragma once

#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/BrowserSelection.h"
#include "Ferrowind/CopyMovePlan.h"
#include "Ferrowind/ListingBackgroundMenu.h"
#include "Ferrowind/PaneCommands.h"
#include "Ferrowind/Sharing.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class B2Session;

// A delete awaiting the user's confirmation.
struct PendingDeletion {
    enum class Kind { version, allVersions };
    Kind kind = Kind::version;
    nuvelo::B2FileVersion entry;
};

// What the browser's commands and menus read: the model, the pane's selection, the session and the clipboard.
struct BrowserCommandInputs {
    const BrowserModel& model;
    BrowserSelection::RowSet selection;
    std::shared_ptr<B2Session> session;
    bool clipboardHoldsItems = false;
    // Whether the window can show a file's details and a preview; without them those commands stay disabled.
    bool canInspect = false;
    bool canPreview = false;
};

// The pane's operations the commands and menus run. The rows a command or menu item names are collected when it
// runs, from the rows it was built for (none once the listing they came from has been replaced); the operations
// without rows read the pane's state when they run.
struct BrowserActions {
    std::function<void()> find;
    std::function<void()> cleanUp;
    std::function<void(const nuvelo::B2FileVersion&)> preview;
    std::function<void(const nuvelo::B2FileVersion&)> inspect;
    std::function<void()> inspectSelected;
    std::function<void(const BrowserSelection::RowSet& rows)> copyItems;
    std::function<void(CopyMovePlan::Verb)> paste;
    std::function<void()> newFolder;
    std::function<void()> upload;
    std::function<void(const BrowserSelection::Rows&)> download;
    std::function<void(const BrowserSelection::Rows&, ShareExpiry)> share;
    std::function<void()> hideSelected;
    std::function<void(const nuvelo::B2FileVersion&)> unhide;
    std::function<void()> stopDeleting;
    std::function<void(const nuvelo::B2FileVersion&)> deleteFolder;
    std::function<void()> deleteSelection;
    std::function<void(PendingDeletion)> confirmDelete;
    std::function<void(const nuvelo::B2FileVersion&)> makeCurrent;
    std::function<void()> refresh;
    std::function<void()> toggleAllVersions;
};

// One entry of a row menu: a command, a divider or a submenu of commands.
struct BrowserMenuEntry {
    enum class Kind { command, separator, submenu };
    Kind kind = Kind::command;
    QString title;
    bool isEnabled = true;
    bool isDestructive = false;
    std::optional<QString> help;
    std::function<void()> run;
    std::vector<BrowserMenuEntry> children; // submenu
};

namespace BrowserCommands {

// The object menu title with Find and Clean Up: what the browser's search results build on.
PaneCommands baseCommands(const BrowserCommandInputs& in, const BrowserActions& actions);
// Everything the pane offers the window's menus and toolbar for its selection, mode and key.
PaneCommands commands(const BrowserCommandInputs& in, const BrowserActions& actions);

// For `count` entries, `first` the first of them: "Download 3 Items", "Download Folder" or "Download".
QString downloadTitle(qsizetype count, const nuvelo::B2FileVersion* first);
QString downloadHelp(const BrowserCommandInputs& in, qsizetype count, const nuvelo::B2FileVersion* first);

// The menu of a right click on rows (`rows` not empty).
std::vector<BrowserMenuEntry> rowMenu(const BrowserCommandInputs& in, const BrowserSelection::RowSet& rows,
                                      const BrowserActions& actions);
// The share entry of the row menu for the files among `rows`.
BrowserMenuEntry shareMenu(const BrowserCommandInputs& in, const BrowserSelection::RowSet& rows,
                           const BrowserActions& actions);
// The menu of a right click on the listing's empty space; an absent item is a divider.
QList<std::optional<ListingBackgroundMenu::Item>> emptyAreaItems(const BrowserCommandInputs& in,
                                                                 const BrowserActions& actions);

// ---- delete confirmation ----
// The open bucket receives replicated copies.
bool isReplicationDestination(const std::optional<nuvelo::B2Bucket>& bucket);
QString deleteTitle(PendingDeletion::Kind kind);
QString deleteButtonTitle(PendingDeletion::Kind kind);
QString deleteVersionMessage(const QString& fileName, bool isReplicationDestination);
QString deleteAllVersionsMessage(const QString& fileName, bool isReplicationDestination);

} // namespace BrowserCommands
