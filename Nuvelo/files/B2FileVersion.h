#pragma once

// The values in which B2's answers about files travel: one listed version, a
// listing page, a small-upload target, a deleted-version answer and the
// metadata choice of a server-side copy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2BucketSettings.h"
#include "Nuvelo/account/B2Readable.h"

namespace nuvelo {

inline constexpr const char* largeFileSHA1InfoKey = "large_file_sha1";
inline constexpr const char* sourceModifiedInfoKey = "src_last_modified_millis";

using B2FileInfo = std::map<std::string, std::string>;
using B2Instant = std::chrono::system_clock::time_point;

// Instant `millis` milliseconds after 1970-01-01 UTC (floating-point division); beyond about 292 years either
// side the nearest instant that can be held (NaN: 1970).
B2Instant instantFromMillis(double millis);

// The "src_last_modified_millis" value of a file-info map as an instant:
// the whole text must be a C-locale number; anything else gives nothing.
std::optional<B2Instant> sourceModifiedFromInfo(const B2FileInfo& info);

// An open set: any text is kept as received.
struct B2FileAction {
    std::string rawValue;

    static const B2FileAction upload;
    static const B2FileAction start;
    static const B2FileAction hide;
    static const B2FileAction folder;

    friend bool operator==(const B2FileAction&, const B2FileAction&) = default;
};

struct B2ReplicationStatus {
    enum class Kind { pending, completed, failed, replica, unknown };
    Kind kind = Kind::unknown;
    std::string unknownText; // only for Kind::unknown

    static B2ReplicationStatus fromText(const std::string& text);
    std::string text() const;
    static B2ReplicationStatus fromJSON(const nlohmann::json& j);
    nlohmann::json toJSON() const;

    friend bool operator==(const B2ReplicationStatus& a, const B2ReplicationStatus& b)
    {
        return a.kind == b.kind && (a.kind != Kind::unknown || a.unknownText == b.unknownText);
    }
};

enum class B2LegalHold { on, off, unset, unknown };

B2LegalHold legalHoldFromJSON(const nlohmann::json& j);
nlohmann::json legalHoldToJSON(B2LegalHold hold);
inline bool legalHoldIsOn(B2LegalHold h) { return h == B2LegalHold::on; }
inline bool legalHoldIsOff(B2LegalHold h) { return h == B2LegalHold::off || h == B2LegalHold::unset; }

struct B2FileRetention {
    std::optional<B2DefaultRetention::Mode> mode;
    std::optional<std::int64_t> retainUntilTimestamp;

    std::optional<B2Instant> retainUntil() const;
    bool isSet() const { return mode.has_value(); }

    static B2FileRetention fromJSON(const nlohmann::json& j);
    nlohmann::json toJSON() const;

    friend bool operator==(const B2FileRetention&, const B2FileRetention&) = default;
};

struct B2FileVersion {
    std::optional<std::string> fileID;
    std::string fileName;
    B2FileAction action;
    std::int64_t contentLength = 0;
    std::optional<std::string> contentType;
    std::optional<std::string> contentSHA1;
    B2FileInfo fileInfo;
    std::int64_t uploadTimestamp = 0;
    B2LegalHold legalHold = B2LegalHold::unset;
    std::optional<B2Readable<B2FileRetention>> fileRetention;
    std::optional<B2ReplicationStatus> replicationStatus;
    std::optional<B2ServerSideEncryption> serverSideEncryption;

    std::string id() const { return fileID ? *fileID : "folder:" + fileName; }
    bool isHideMarker() const { return action.rawValue == "hide"; }
    bool isFolder() const { return action.rawValue == "folder"; }
    B2Instant uploadDate() const { return instantFromMillis(static_cast<double>(uploadTimestamp)); }
    std::optional<B2Instant> sourceModified() const { return sourceModifiedFromInfo(fileInfo); }
    // Absent when B2 reported nothing about encryption.
    std::optional<bool> isSSEC() const;
    std::optional<bool> isSSEB2() const;

    static B2FileVersion fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;

    friend bool operator==(const B2FileVersion&, const B2FileVersion&) = default;
};

struct B2FileListPage {
    std::vector<B2FileVersion> files;
    std::optional<std::string> nextFileName;
    std::optional<std::string> nextFileID;

    bool isLastPage() const { return !nextFileName.has_value(); }
    static B2FileListPage fromJSON(const nlohmann::json& j);
    // The same page (and the same errors) read straight from the answer's text, without a JSON tree.
    static B2FileListPage fromJSONText(std::string_view text);
    // The same, showing `look` each version as soon as it is read, before the rest of the page. Only a look: a
    // page that then fails to decode throws as above, after `look` has seen the versions before the fault.
    static B2FileListPage fromJSONText(std::string_view text, const std::function<void(const B2FileVersion&)>& look);
};

struct B2UploadTarget {
    std::string bucketID;
    std::string uploadURL;
    std::string authorizationToken;

    static B2UploadTarget fromJSON(const nlohmann::json& j);
    friend bool operator==(const B2UploadTarget&, const B2UploadTarget&) = default;
};

struct B2DeletedFileVersion {
    std::string fileID;
    std::string fileName;

    static B2DeletedFileVersion fromJSON(const nlohmann::json& j);
    friend bool operator==(const B2DeletedFileVersion&, const B2DeletedFileVersion&) = default;
};

struct B2LegalHoldResult {
    std::string fileID;
    std::string fileName;
    std::string legalHold;

    bool isOn() const { return legalHold == "on"; }
    static B2LegalHoldResult fromJSON(const nlohmann::json& j);
    friend bool operator==(const B2LegalHoldResult&, const B2LegalHoldResult&) = default;
};

// Metadata of a server-side copy: take the source's, or replace it.
struct B2CopyMetadata {
    struct CopyFromSource {
        friend bool operator==(const CopyFromSource&, const CopyFromSource&) = default;
    };
    struct Replace {
        std::string contentType;
        B2FileInfo fileInfo;
        friend bool operator==(const Replace&, const Replace&) = default;
    };
    std::variant<CopyFromSource, Replace> value;

    static B2CopyMetadata copyFromSource() { return {CopyFromSource{}}; }
    static B2CopyMetadata replace(std::string contentType, B2FileInfo info)
    {
        return {Replace{std::move(contentType), std::move(info)}};
    }
    friend bool operator==(const B2CopyMetadata&, const B2CopyMetadata&) = default;
};

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2FileAction> {
    std::size_t operator()(const nuvelo::B2FileAction& action) const noexcept
    {
        return std::hash<std::string>{}(action.rawValue);
    }
};
template <>
struct std::hash<nuvelo::B2ReplicationStatus> {
    std::size_t operator()(const nuvelo::B2ReplicationStatus& status) const;
};
template <>
struct std::hash<nuvelo::B2FileRetention> {
    std::size_t operator()(const nuvelo::B2FileRetention& retention) const;
};
template <>
struct std::hash<nuvelo::B2FileVersion> {
    std::size_t operator()(const nuvelo::B2FileVersion& version) const;
};
