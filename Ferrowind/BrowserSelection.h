#pragma once

#include "Nuvelo/files/B2FileVersion.h"

#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class B2Session;
class BrowserModel;

// The rules that turn the pane's selected row identities into the rows each action works on. Every rule walks the
// model's listed rows in listing order (as B2 sent them, not as the table sorts them); an identity whose row has
// left the listing selects nothing. Pure readings; GUI thread.
namespace BrowserSelection {

using Rows = QList<nuvelo::B2FileVersion>;

// The matching rows without hide markers (folder rows and unfinished uploads stay).
Rows selectedEntries(const BrowserModel& model, const QSet<QString>& ids);
// selectedEntries without folder rows.
Rows selectedFiles(const BrowserModel& model, const QSet<QString>& ids);
// Every matching row, whatever its kind.
Rows selectedRows(const BrowserModel& model, const QSet<QString>& ids);
// The matching rows without folder rows; hide markers stay.
Rows selectedItems(const BrowserModel& model, const QSet<QString>& selection);
// With exactly one identity selected: its row when it is not a folder row.
std::optional<nuvelo::B2FileVersion> singleSelectedFile(const BrowserModel& model, const QSet<QString>& selection);
// With exactly one identity selected: its row when it is a folder row.
std::optional<nuvelo::B2FileVersion> singleSelectedFolder(const BrowserModel& model, const QSet<QString>& selection);
// In All Versions mode, when selectedItems is exactly one hide marker: that marker.
std::optional<nuvelo::B2FileVersion> singleSelectedHideMarker(const BrowserModel& model,
                                                              const QSet<QString>& selection);

// A session exists and its key holds the capability.
bool holds(const std::shared_ptr<B2Session>& session, const std::string& capability);
// A session whose key holds writeFiles, and a bucket open in the browser.
bool canWrite(const BrowserModel& model, const std::shared_ptr<B2Session>& session);
// canWrite, and the clipboard holds copied items (only their presence is tested).
bool canPaste(const BrowserModel& model, const std::shared_ptr<B2Session>& session, bool clipboardHoldsItems);

// The name a row is shown under in the open folder: the prefix and one trailing "/" removed, or the whole
// name when that leaves nothing.
QString displayName(const nuvelo::B2FileVersion& entry, const QString& prefix);

} // namespace BrowserSelection
