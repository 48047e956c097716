#pragma once

#include "Ferrowind/BrowserRows.h"

#include "Nuvelo/files/B2FileVersion.h"

#include <QList>
#include <QSet>
#include <QString>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class B2Session;
class BrowserModel;

// The rules that turn the pane's selected rows into the rows each action works on. Every rule walks the model's
// listed rows in listing order (as B2 sent them, not as the table sorts them); an identity whose row has left the
// listing selects nothing. Pure readings; GUI thread.
namespace BrowserSelection {

using Rows = QList<nuvelo::B2FileVersion>;

// Some of the listing's rows: named by identity (a menu's row, a test's choice) or by their positions in the
// model's listed rows (the table's highlighted rows, thousands of them, with no identity text made). Read against
// the model: identities are looked up in the listing of the moment; positions hold only for the listing they
// were taken from, and once it has been replaced they pick nothing. Copies share their content.
class RowSet {
public:
    RowSet() = default;
    RowSet(QSet<QString> ids);
    RowSet(std::initializer_list<QString> ids);
    // `positions` ascending and without repeats, taken from the model's listing as it is now.
    static RowSet atPositions(const BrowserModel& model, std::vector<int> positions);

    // The listed positions, ascending (listing order).
    const std::vector<int>& positions(const BrowserModel& model) const;
    qsizetype size(const BrowserModel& model) const { return static_cast<qsizetype>(positions(model).size()); }
    bool isEmpty(const BrowserModel& model) const { return positions(model).empty(); }
    bool contains(const BrowserModel& model, int position) const;
    // How many rows the set names: its identities, listed or not; else its positions.
    qsizetype named(const BrowserModel& model) const { return m_ids ? m_ids->size() : size(model); }
    QSet<QString> ids(const BrowserModel& model) const;

private:
    struct Resolved {
        quint64 epoch = 0;
        int mode = 0;
        qsizetype listed = 0;
        std::vector<int> positions;
        BrowserRows listing; // for a set taken by position: the rows its positions are in
    };
    std::shared_ptr<const QSet<QString>> m_ids; // none for a set taken by position
    mutable std::shared_ptr<const Resolved> m_resolved;
};

// How many rows of each kind a set holds: what titles and enabled states need, read without copying a row.
struct Tally {
    qsizetype rows = 0;    // every row
    qsizetype folders = 0; // folder rows
    qsizetype markers = 0; // hide markers
    qsizetype entries() const { return rows - markers; }          // without hide markers
    qsizetype files() const { return rows - markers - folders; }  // without hide markers and folder rows
    qsizetype items() const { return rows - folders; }            // without folder rows
};
Tally tally(const BrowserModel& model, const RowSet& set);

// The matching rows without hide markers (folder rows and unfinished uploads stay).
Rows selectedEntries(const BrowserModel& model, const RowSet& set);
// selectedEntries without folder rows.
Rows selectedFiles(const BrowserModel& model, const RowSet& set);
// Every matching row, whatever its kind.
Rows selectedRows(const BrowserModel& model, const RowSet& set);
// The matching rows without folder rows; hide markers stay.
Rows selectedItems(const BrowserModel& model, const RowSet& set);
// The first matching row in listing order of each kind, without copying it; none when there is none.
const nuvelo::B2FileVersion* firstRow(const BrowserModel& model, const RowSet& set);
const nuvelo::B2FileVersion* firstEntry(const BrowserModel& model, const RowSet& set);
const nuvelo::B2FileVersion* firstFile(const BrowserModel& model, const RowSet& set);
// With exactly one row in the set: that row when it is not a folder row.
std::optional<nuvelo::B2FileVersion> singleSelectedFile(const BrowserModel& model, const RowSet& set);
// With exactly one row in the set: that row when it is a folder row.
std::optional<nuvelo::B2FileVersion> singleSelectedFolder(const BrowserModel& model, const RowSet& set);
// In All Versions mode, when the set's items (folder rows left out) are exactly one hide marker: that marker.
std::optional<nuvelo::B2FileVersion> singleSelectedHideMarker(const BrowserModel& model, const RowSet& set);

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
