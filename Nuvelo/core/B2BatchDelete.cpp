/*
 * Implements the S3-compatible DeleteObjects call: it builds the XML body listing each file name
 * and ID, sends it as a signed POST to the authorization's S3 endpoint through B2Client::send, and
 * parses the answer. Parsing walks the pugixml tree depth-first, and a small reader keeps the
 * element path, the current text and the fields of the current Deleted or Error entry. A Deleted
 * entry only raises a count, while an Error entry becomes a failure record.
 */
#include "Nuvelo/core/B2BatchDelete.h"

#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/S3RequestSigner.h"

namespace nuvelo {

namespace {

// Only &, < and > are escaped, since the values only appear as element text, not in attributes.
// Example: "a&b<c" becomes "a&amp;b&lt;c".
std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Reads the answer as a stream of start, text and end events, in document order.
class DeleteResultReader {
public:
    // Recurses into child elements; text and CDATA children are appended to m_text, which the
    // child's start clears, so a leaf ends up holding only its own text.
    void element(const pugi::xml_node& node)
    {
        start(node.name());
        for (const pugi::xml_node& child : node.children()) {
            if (child.type() == pugi::node_element)
                element(child);
            else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
                m_text += child.value();
        }
        end(node.name());
    }

    B2BatchDeleteResult result() const { return {m_deleted, m_failures}; }

private:
    void start(const std::string& name)
    {
        m_path.push_back(name);
        m_text.clear();
        // Clears the fields at each entry's start so one entry's Key or Code cannot carry over
        // into the next.
        if (name == "Deleted" || name == "Error")
            m_fields.clear();
    }

    void end(const std::string& name)
    {
        // Popped first, so back() is now the parent and the check below records only direct
        // children of Deleted or Error.
        m_path.pop_back();
        if (name == "Deleted") {
            ++m_deleted;
        } else if (name == "Error") {
            // Missing fields fall back to "" or "unknown" instead of dropping the failure.
            m_failures.push_back({field("Key", ""), field("VersionId", ""), field("Code", "unknown"), field("Message", "")});
        } else if (!m_path.empty() && (m_path.back() == "Deleted" || m_path.back() == "Error")) {
            m_fields[name] = m_text;
        }
    }

    std::string field(const std::string& key, const char* fallback) const
    {
        const auto it = m_fields.find(key);
        return it == m_fields.end() ? std::string(fallback) : it->second;
    }

    std::int64_t m_deleted = 0;
    std::vector<B2BatchDeleteFailure> m_failures;
    std::vector<std::string> m_path;
    std::string m_text;
    std::map<std::string, std::string> m_fields;
};

} // namespace

std::string deleteObjectsBody(const std::vector<B2ObjectVersion>& versions)
{
    // Quiet false asks S3 to report deleted keys as well as errors, which the parser counts.
    std::string body = "<Delete><Quiet>false</Quiet>";
    for (const auto& version : versions)
        body += "<Object><Key>" + escaped(version.fileName) + "</Key><VersionId>" + escaped(version.fileID) +
                "</VersionId></Object>";
    body += "</Delete>";
    return body;
}

B2BatchDeleteResult parseDeleteObjectsAnswer(std::string_view xml)
{
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!parsed) {
        const char* why = parsed.description();
        throw B2Error::invalidResponse(std::string("DeleteObjects: ") + (why && *why ? why : "unreadable XML"));
    }
    DeleteResultReader reader;
    // Only top-level elements are read; declarations and comments are skipped.
    for (const pugi::xml_node& node : document.children())
        if (node.type() == pugi::node_element)
            reader.element(node);
    return reader.result();
}

B2BatchDeleteResult B2Client::deleteObjects(const std::vector<B2ObjectVersion>& versions, const std::string& bucketName,
                                            const B2Credentials& signingCredentials, std::stop_token stop)
{
    // An empty list returns a zero result without any request.
    if (versions.empty())
        return {};
    // Too many versions throws before anything is sent.
    if (versions.size() > deleteObjectsLimit)
        throw std::invalid_argument(
            fmt::format("DeleteObjects takes at most {} versions per call, not {}", deleteObjectsLimit, versions.size()));
    const std::string body = deleteObjectsBody(versions);
    // The lambda receives the authorization for each attempt and builds the request from its S3
    // URL; send handles attempts and status checks.
    const B2DataResult answer = send(
        "DeleteObjects", m_retryPolicy.maxAttempts, &B2Client::isSuccessStatus,
        [&](const B2Authorization& authorization) {
            if (!authorization.storage.s3URL)
                throw B2Error::invalidURL("the authorization carries no s3ApiUrl");
            // Signed afresh for every attempt, so a retry carries a fresh time stamp.
            const S3RequestSigner signer(*authorization.storage.s3URL, signingCredentials);
            // POST with the "delete" query parameter and an empty object key, signed over the
            // body.
            return signer.sign("POST", bucketName, "", {{"delete", ""}}, body, std::string("application/xml"), {},
                               std::chrono::system_clock::now());
        },
        stop);
    // Per-version failures come back in the result, not as exceptions; only unreadable XML throws
    // here.
    return parseDeleteObjectsAnswer(answer.body);
}

} // namespace nuvelo
