#pragma once

#include <QString>

#include <functional>

class QObject;
class QUrl;

// Looks up the host name a request to `url` connects to (its proxy's, when one applies) before the request is made,
// then calls `done` on the GUI thread, if `context` still exists, with an empty text or the look-up's error; a
// look-up still out after `timeoutMs` (when above 0) fails as taking too long, and its late answer is dropped.
//
// Qt looks host names up on a pool of its own, and the end of the process waits for that pool without a bound: a
// resolver that never answers would keep a process without windows alive until it gives up, and nothing can cancel
// the look-up. Made here, the look-up is work on the blocking pool, which the end of the process does not wait for
// (endProcess). Qt keeps the answer in its cache of host names, so the request that follows does not ask again.
void lookUpHostFirst(const QUrl& url, int timeoutMs, QObject* context, std::function<void(const QString& error)> done);
