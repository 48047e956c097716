#include "BrowserSelection.h"

#include "B2Session.h"
#include "BrowserModel.h"

#include <algorithm>
#include <vector>

namespace BrowserSelection {

namespace {

template <class Keep>
Rows matching(const BrowserModel& model, const QSet<QString>& ids, Keep keep)
{
    Rows rows;
    if (ids.isEmpty())
        return rows;
    // Looked up by identity, then put back in listing order: the cost follows the selection, not the listing.
    std::vector<int> at;
    at.reserve(static_cast<size_t>(ids.size()));
    for (const QString& id : ids)
        if (const int position = model.listedPosition(id); position >= 0)
            at.push_back(position);
    std::sort(at.begin(), at.end());
    const auto& listed = model.listed();
    for (const int position : at)
        if (keep(listed[position]))
            rows.append(listed[position]);
    return rows;
}

std::optional<nuvelo::B2FileVersion> single(const BrowserModel& model, const QSet<QString>& selection, bool folder)
{
    if (selection.size() != 1)
        return std::nullopt;
    const Rows rows = matching(model, selection, [folder](const auto& row) { return row.isFolder() == folder; });
    if (rows.isEmpty())
        return std::nullopt;
    return rows.front();
}

} // namespace

Rows selectedEntries(const BrowserModel& model, const QSet<QString>& ids)
{
    return matching(model, ids, [](const auto& row) { return !row.isHideMarker(); });
}

Rows selectedFiles(const BrowserModel& model, const QSet<QString>& ids)
{
    return matching(model, ids, [](const auto& row) { return !row.isHideMarker() && !row.isFolder(); });
}

Rows selectedRows(const BrowserModel& model, const QSet<QString>& ids)
{
    return matching(model, ids, [](const auto&) { return true; });
}

Rows selectedItems(const BrowserModel& model, const QSet<QString>& selection)
{
    return matching(model, selection, [](const auto& row) { return !row.isFolder(); });
}

std::optional<nuvelo::B2FileVersion> singleSelectedFile(const BrowserModel& model, const QSet<QString>& selection)
{
    return single(model, selection, false);
}

std::optional<nuvelo::B2FileVersion> singleSelectedFolder(const BrowserModel& model, const QSet<QString>& selection)
{
    return single(model, selection, true);
}

std::optional<nuvelo::B2FileVersion> singleSelectedHideMarker(const BrowserModel& model,
                                                              const QSet<QString>& selection)
{
    if (model.mode() != BrowserModel::Mode::allVersions)
        return std::nullopt;
    const Rows items = selectedItems(model, selection);
    if (items.size() != 1 || !items.front().isHideMarker())
        return std::nullopt;
    return items.front();
}

bool holds(const std::shared_ptr<B2Session>& session, const std::string& capability)
{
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

QString displayName(const nuvelo::B2FileVersion& entry, const QString& prefix)
{
    const QString name = QString::fromStdString(entry.fileName);
    QString shown = name;
    if (!prefix.isEmpty() && shown.startsWith(prefix))
        shown = shown.mid(prefix.size());
    if (shown.endsWith(QLatin1Char('/')))
        shown.chop(1);
    return shown.isEmpty() ? name : shown;
}

} // namespace BrowserSelection
