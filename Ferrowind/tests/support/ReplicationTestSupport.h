/*
 * Builds b2_list_file_versions entries for counting tests in a chained style, so each test names
 * only the fields it cares about. ListedVersion starts from an uploaded, unlocked, SSE-B2 version
 * and each setter returns the builder for the next call. make() copies the held version and gives
 * a non-folder a file ID made from its name and upload time. countedBy feeds versions to a counter
 * copy in list order and returns that copy's report. reportWith and failedFile make the expected
 * values the counted ones are compared with.
 */
#pragma once

// Listed versions for counting tests, built the way a b2_list_file_versions page carries them:
// listed("a").action("hide"), listed("b").size(5).status("failed"), ...

#include "Nuvelo/files/B2FileTypes.h"

#include "ReplicationProgress.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class ListedVersion {
public:
    // The defaults are an upload at 1'700'000'000'000 ms with legal hold off and SSE-B2
    // encryption, so a plain listed("a") counts as an ordinary unlocked file.
    explicit ListedVersion(std::string name)
    {
        m_version.fileName = std::move(name);
        m_version.action = nuvelo::B2FileAction{"upload"};
        m_version.uploadTimestamp = 1'700'000'000'000;
        m_version.legalHold = nuvelo::B2LegalHold::off;
        m_version.serverSideEncryption = nuvelo::B2ServerSideEncryption{std::string("SSE-B2"), std::string("AES256")};
    }
    ListedVersion& action(const std::string& raw)
    {
        m_version.action = nuvelo::B2FileAction{raw};
        return *this;
    }
    ListedVersion& size(std::int64_t bytes)
    {
        m_version.contentLength = bytes;
        return *this;
    }
    ListedVersion& status(const std::string& text)
    {
        // The text goes through fromText, so a test can pass any replication status string the
        // listing might carry.
        m_version.replicationStatus = nuvelo::B2ReplicationStatus::fromText(text);
        return *this;
    }
    ListedVersion& sse(const std::string& mode)
    {
        m_version.serverSideEncryption = nuvelo::B2ServerSideEncryption{mode, std::string("AES256")};
        return *this;
    }
    // No encryption information at all in the listing.
    ListedVersion& noSSE()
    {
        m_version.serverSideEncryption.reset();
        return *this;
    }
    ListedVersion& uploaded(std::int64_t millis)
    {
        m_version.uploadTimestamp = millis;
        return *this;
    }
    ListedVersion& info(nuvelo::B2FileInfo fileInfo)
    {
        m_version.fileInfo = std::move(fileInfo);
        return *this;
    }
    ListedVersion& legalHold()
    {
        m_version.legalHold = nuvelo::B2LegalHold::on;
        return *this;
    }
    ListedVersion& retention()
    {
        nuvelo::B2FileRetention retention;
        retention.mode = nuvelo::B2DefaultRetention::Mode::governance;
        m_version.fileRetention = nuvelo::B2Readable<nuvelo::B2FileRetention>::known(retention);
        return *this;
    }

    // Builds a fresh copy on each call, so the builder can be changed and made again.
    nuvelo::B2FileVersion make() const
    {
        nuvelo::B2FileVersion version = m_version;
        if (!version.isFolder())
            version.fileID = "id-" + version.fileName + "-" + std::to_string(version.uploadTimestamp);
        return version;
    }
    // Lets a ListedVersion stand wherever a B2FileVersion is taken, such as a counter's count().
    operator nuvelo::B2FileVersion() const { return make(); }

private:
    nuvelo::B2FileVersion m_version;
};

inline ListedVersion listed(std::string name)
{
    return ListedVersion(std::move(name));
}

// What a counter makes of `versions`, counted in order.
template <class Counter>
auto countedBy(Counter counter, const std::vector<ListedVersion>& versions)
{
    // The counter is taken by value, so the caller's own counter is left unchanged and only the
    // copy's report comes back.
    for (const auto& version : versions)
        counter.count(version);
    return counter.report;
}

// A fresh report with the counts `set` gives it.
template <class Report>
Report reportWith(const std::function<void(Report&)>& set)
{
    // Starts from a default-constructed report, so every count that `set` does not touch keeps its
    // default.
    Report report;
    set(report);
    return report;
}

// A current failed file as a walk records it.
inline ReplicationFailedFile failedFile(const QString& name, qint64 size = 1, bool ssec = false, bool locked = false)
{
    ReplicationFailedFile file;
    file.name = name;
    // Marked current and failed, as a walk would record a file whose newest version failed to
    // replicate.
    file.currentFailed = true;
    file.size = size;
    file.isSSEC = ssec;
    file.hasLegalHold = locked;
    return file;
}
