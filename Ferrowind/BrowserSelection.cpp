/*
 * Turns a row set into ascending positions in the browser model's listing, caches them, and reads
 * the rows through those positions. The cache key is the model's entries epoch, mode and listed
 * count. Sets named by identity are looked up again whenever that key changes. Sets taken by
 * position keep a copy of the listing they came from, and pick nothing once it no longer holds.
 * Every selection rule below walks positions(), so all of them follow listing order.
 */
#include "BrowserSelection.h"

#include "B2Session.h"
#include "BrowserModel.h"

#include <algorithm>

namespace BrowserSelection {

// ---- row sets ----

RowSet::RowSet(QSet<QString> ids)
    : m_ids(ids.isEmpty() ? nullptr : std::make_shared<const QSet<QString>>(std::move(ids)))
{
}

// Duplicates collapse in the QSet. An empty list leaves no identities, like an empty set, and with
// nothing resolved the set then reads as empty.
RowSet::RowSet(std::initializer_list<QString> ids)
    : RowSet(QSet<QString>(ids))
{
}

RowSet RowSet::atPositions(const BrowserModel& model, std::vector<int> positions)
{
    RowSet set;
    // The listing is copied along with the positions, so positions() can tell a listing set again
    // to the very same rows apart from a different one.
    set.m_resolved = std::make_shared<const Resolved>(Resolved{model.entriesEpoch(), static_cast<int>(model.mode()),
                                                               model.listed().size(), std::move(positions),
                                                               model.listed()});
    return set;
}

const std::vector<int>& RowSet::positions(const BrowserModel& model) const
{
    static const std::vector<int> none;
    const quint64 epoch = model.entriesEpoch();
    const int mode = static_cast<int>(model.mode());
    const qsizetype listed = model.listed().size();
    if (!m_ids) {
        // Taken by position: they hold while the listing only grows, or is set again to the very same rows.
        if (!m_resolved || m_resolved->mode != mode || m_resolved->listed > listed)
            return none;
        // For example, positions {2,5} taken from 10 rows still hold after a page grows the
        // listing to 30 in the same epoch. They do not hold after a mode change, or after a new
        // epoch whose rows differ.
        if (m_resolved->epoch != epoch && model.listed() != m_resolved->listing)
            return none;
        return m_resolved->positions;
    }
    // An identity set's cache holds only on an exact match of all three keys, so each new page
    // makes it look up its identities again.
    if (m_resolved && m_resolved->epoch == epoch && m_resolved->mode == mode && m_resolved->listed == listed)
        return m_resolved->positions;
    // Looked up by identity, then put in listing order: the cost follows the set, not the listing.
    Resolved resolved{epoch, mode, listed, {}, {}};
    resolved.positions.reserve(static_cast<size_t>(m_ids->size()));
    for (const QString& id : *m_ids)
        if (const int position = model.listedPosition(id); position >= 0)
            resolved.positions.push_back(position);
    // contains() relies on this ascending order for its binary search. unique drops a position
    // reached by more than one identity.
    std::sort(resolved.positions.begin(), resolved.positions.end());
    resolved.positions.erase(std::unique(resolved.positions.begin(), resolved.positions.end()),
                             resolved.positions.end());
    // The cache is replaced with a new shared object rather than changed in place, so copies that
    // shared the old one keep it.
    m_resolved = std::make_shared<const Resolved>(std::move(resolved));
    return m_resolved->positions;
}

bool RowSet::contains(const BrowserModel& model, int position) const
{
    const std::vector<int>& at = positions(model);
    return std::binary_search(at.begin(), at.end(), position);
}

QSet<QString> RowSet::ids(const BrowserModel& model) const
{
    QSet<QString> ids;
    const std::vector<int>& at = positions(model);
    ids.reserve(static_cast<qsizetype>(at.size()));
    const auto& listed = model.listed();
    // Resolved positions never exceed the current listed count, so each index is in range.
    for (const int position : at)
        ids.insert(QString::fromStdString(listed[position].id()));
    return ids;
}

// ---- rules ----

namespace {

// Copies each kept row, in listing order.
template <class Keep>
Rows matching(const BrowserModel& model, const RowSet& set, Keep keep)
{
    Rows rows;
    const auto& listed = model.listed();
    for (const int position : set.positions(model))
        if (keep(listed[position]))
            rows.append(listed[position]);
    return rows;
}

// The pointer points into the model's listing and holds only while that listing is unchanged.
template <class Keep>
const nuvelo::B2FileVersion* first(const BrowserModel& model, const RowSet& set, Keep keep)
{
    const auto& listed = model.listed();
    for (const int position : set.positions(model))
        if (keep(listed[position]))
            return &listed[position];
    return nullptr;
}

std::optional<nuvelo::B2FileVersion> single(const BrowserModel& model, const RowSet& set, bool folder)
{
    const std::vector<int>& at = set.positions(model);
    // Hide markers count among the rows here, so a lone hide marker passes as a file.
    if (at.size() != 1)
        return std::nullopt;
    const auto& row = model.listed()[at.front()];
    if (row.isFolder() != folder)
        return std::nullopt;
    return row;
}

} // namespace

Tally tally(const BrowserModel& model, const RowSet& set)
{
    Tally t;
    const auto& listed = model.listed();
    for (const int position : set.positions(model)) {
        const auto& row = listed[position];
        ++t.rows;
        // The else-if puts each row in at most one kind, with folder taking precedence.
        if (row.isFolder())
            ++t.folders;
        else if (row.isHideMarker())
            ++t.markers;
    }
    return t;
}

Rows selectedEntries(const BrowserModel& model, const RowSet& set)
{
    return matching(model, set, [](const auto& row) { return !row.isHideMarker(); });
}

Rows selectedFiles(const BrowserModel& model, const RowSet& set)
{
    return matching(model, set, [](const auto& row) { return !row.isHideMarker() && !row.isFolder(); });
}

Rows selectedRows(const BrowserModel& model, const RowSet& set)
{
    return matching(model, set, [](const auto&) { return true; });
}

Rows selectedItems(const BrowserModel& model, const RowSet& set)
{
    return matching(model, set, [](const auto& row) { return !row.isFolder(); });
}

const nuvelo::B2FileVersion* firstRow(const BrowserModel& model, const RowSet& set)
{
    return first(model, set, [](const auto&) { return true; });
}

const nuvelo::B2FileVersion* firstEntry(const BrowserModel& model, const RowSet& set)
{
    return first(model, set, [](const auto& row) { return !row.isHideMarker(); });
}

const nuvelo::B2FileVersion* firstFile(const BrowserModel& model, const RowSet& set)
{
    return first(model, set, [](const auto& row) { return !row.isHideMarker() && !row.isFolder(); });
}

std::optional<nuvelo::B2FileVersion> singleSelectedFile(const BrowserModel& model, const RowSet& set)
{
    return single(model, set, false);
}

std::optional<nuvelo::B2FileVersion> singleSelectedFolder(const BrowserModel& model, const RowSet& set)
{
    return single(model, set, true);
}

std::optional<nuvelo::B2FileVersion> singleSelectedHideMarker(const BrowserModel& model, const RowSet& set)
{
    if (model.mode() != BrowserModel::Mode::allVersions)
        return std::nullopt;
    // Folder rows are left out, so one hide marker selected together with folders still qualifies.
    const Tally t = tally(model, set);
    if (t.items() != 1 || t.markers != 1)
        return std::nullopt;
    // The tally proved there is exactly one marker, so first() finds it and the dereference has a
    // row.
    return *first(model, set, [](const auto& row) { return row.isHideMarker(); });
}

bool holds(const std::shared_ptr<B2Session>& session, const std::string& capability)
{
    // A null session yields false before anything is dereferenced.
    return session && session->authorization().storage.allows(nuvelo::B2Capability(capability));
}

bool canWrite(const BrowserModel& model, const std::shared_ptr<B2Session>& session)
{
    return holds(session, "writeFiles") && model.bucket().has_value();
}

bool canPaste(const BrowserModel& model, const std::shared_ptr<B2Session>& session, bool clipboardHoldsItems)
{
    return canWrite(model, session) && clipboardHoldsItems;
}

// For example, with prefix "photos/", the name "photos/2020/" shows as "2020", while "photos/"
// itself strips to nothing and shows whole.
QString displayName(const nuvelo::B2FileVersion& entry, const QString& prefix)
{
    const QString name = QString::fromStdString(entry.fileName);
    QString shown = name;
    // An empty prefix leaves the name as it is, apart from its trailing slash.
    if (!prefix.isEmpty() && shown.startsWith(prefix))
        shown = shown.mid(prefix.size());
    if (shown.endsWith(QLatin1Char('/')))
        shown.chop(1);
    return shown.isEmpty() ? name : shown;
}

} // namespace BrowserSelection
