#pragma once

// One walk over the versions of a bucket (or of a prefix under it), shared by the application's walkers: the
// storage census, the clean-up runner, the search walk, the replication progress walk and the preflight scan.
//
// Pages come from the library's page stream: the next page is requested as soon as this one has arrived and is
// decoded while this one is handled; at most one page waits, so a walk over millions of versions holds about two
// pages. Folder rows and unfinished large files ("start" entries) are no versions of a file: the walk skips them
// here, once, and counts the unfinished ones. A name's versions are listed together, newest first, so the newest
// version of each name is told by comparing it with the name before: nothing the walk holds grows with the bucket.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Nuvelo/files/B2FileTypes.h"

namespace nuvelo {
class B2Client;
}

class VersionWalk {
public:
    // The client must outlive the walk.
    VersionWalk(nuvelo::B2Client& client, std::string bucketID,
                std::optional<std::string> prefix = std::nullopt, int pageSize = 1000);
    ~VersionWalk();
    VersionWalk(const VersionWalk&) = delete;
    VersionWalk& operator=(const VersionWalk&) = delete;

    // Handles the next page: `onVersion(version, newestOfName)` for every version of a file on it, in B2's order
    // (it may move the version away). False once the listing has ended. A stop throws B2CancellationError; a
    // failing page throws its error.
    template <class OnVersion>
    bool nextPage(std::stop_token stop, OnVersion&& onVersion)
    {
        if (!fetch(stop))
            return false;
        for (nuvelo::B2FileVersion& version : m_page) {
            if (version.isFolder())
                continue;
            if (version.action.rawValue == "start") {
                ++m_unfinishedSkipped;
                continue;
            }
            const bool newestOfName = !m_hasName || version.fileName != m_name;
            if (newestOfName) {
                m_name = version.fileName;
                m_hasName = true;
            }
            ++m_versionsWalked;
            onVersion(version, newestOfName);
        }
        return true;
    }

    // Shows `look` every version of a file (no folder row, no unfinished file) on the listing's own thread as soon
    // as it is decoded, in B2's order, before nextPage hands its page over: for a walker that shows what it finds
    // before the page ends. Only a look: a page that then fails to decode is never handed over. Set before the
    // first page.
    void setLook(std::function<void(const nuvelo::B2FileVersion&)> look) { m_look = std::move(look); }

    // The entries of the page just handled, as listed (folder rows and unfinished files included).
    const std::vector<nuvelo::B2FileVersion>& page() const { return m_page; }
    int pagesWalked() const { return m_pagesWalked; }
    std::int64_t versionsWalked() const { return m_versionsWalked; }
    std::int64_t unfinishedSkipped() const { return m_unfinishedSkipped; }

private:
    bool fetch(std::stop_token stop);

    nuvelo::B2Client& m_client;
    std::string m_bucketID;
    std::optional<std::string> m_prefix;
    int m_pageSize;
    std::function<void(const nuvelo::B2FileVersion&)> m_look;
    std::optional<nuvelo::B2Stream<nuvelo::B2FileListPage>> m_pages;
    bool m_ended = false;
    std::vector<nuvelo::B2FileVersion> m_page;
    std::string m_name;
    bool m_hasName = false;
    int m_pagesWalked = 0;
    std::int64_t m_versionsWalked = 0;
    std::int64_t m_unfinishedSkipped = 0;
};
