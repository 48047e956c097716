#pragma once

#include "Ferrowind/BackgroundTask.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/files/B2FileVersion.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class ActivityLog;
class B2Session;

// How long a share link of a private bucket works.
enum class ShareExpiry { hour, day, week };

namespace Sharing {

const QList<ShareExpiry>& allExpiries(); // hour, day, week: the menus' order
QString rawValue(ShareExpiry expiry);    // "hour", "day", "week"
std::optional<ShareExpiry> expiryFromRaw(const QString& text);
QString label(ShareExpiry expiry);        // "1 hour", "24 hours", "7 days"
std::int64_t seconds(ShareExpiry expiry); // 3,600, 86,400, 604,800

using LinksDone = std::function<void(TaskOutcome<QStringList>& links)>;

// One download link per file that is neither a folder row nor a hide marker, in the given order, made one after
// another on `task`: for a private bucket each with its own download authorization for that name (B2 grants it
// for every name that begins with it) and the expiry's lifetime; for a public bucket the bare link. The first
// failing request ends the batch. On success one entry is logged before `done` runs. With no usable file `done`
// runs at once with no links, nothing sent and nothing logged.
void makeShareLinks(BackgroundTask& task, const QList<nuvelo::B2FileVersion>& files, const nuvelo::B2Bucket& bucket,
                    const std::shared_ptr<B2Session>& session, ShareExpiry expiry, ActivityLog* log, LinksDone done);

// Replaces the clipboard's text with the links, one per line; an empty list leaves the clipboard alone.
void copyLinksToPasteboard(const QStringList& links);

} // namespace Sharing
