#include "VersionWalk.h"

#include "Nuvelo/core/B2Client.h"

VersionWalk::VersionWalk(nuvelo::B2Client& client, std::string bucketID, std::optional<std::string> prefix,
                         int pageSize)
    : m_client(client), m_bucketID(std::move(bucketID)), m_prefix(std::move(prefix)), m_pageSize(pageSize)
{
}

VersionWalk::~VersionWalk() = default;

bool VersionWalk::fetch(std::stop_token stop)
{
    m_page.clear();
    // After the last page the walk is over, whatever was asked since.
    if (m_ended)
        return false;
    if (stop.stop_requested())
        throw nuvelo::B2CancellationError();
    // Made on the first page, so that a walk made and never run asks B2 for nothing.
    if (!m_pages) {
        std::function<void(const nuvelo::B2FileVersion&)> look;
        if (m_look)
            look = [look = std::move(m_look)](const nuvelo::B2FileVersion& version) {
                if (!version.isFolder() && version.action.rawValue != "start")
                    look(version);
            };
        m_pages.emplace(m_client.fileVersionPages(m_bucketID, m_prefix, std::nullopt, m_pageSize, std::move(look)));
    }
    std::optional<nuvelo::B2FileListPage> page = m_pages->next(stop);
    if (!page) {
        m_ended = true;
        m_pages.reset();
        return false;
    }
    m_page = std::move(page->files);
    ++m_pagesWalked;
    if (!page->nextFileName) {
        m_ended = true;
        m_pages.reset();
    }
    return true;
}
