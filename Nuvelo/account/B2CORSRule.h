#pragma once

// A bucket's CORS rules, the operations a rule may allow, and the checks the
// bucket editor runs before it saves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvelo {

// An open set: any text B2 sends is kept and written back unchanged.
class B2CORSOperation {
public:
    B2CORSOperation() = default;
    explicit B2CORSOperation(std::string text);

    const std::string& text() const { return m_text; }
    const std::string& id() const { return m_text; }
    // The display label of a named operation; any other operation is shown by its text.
    std::string label() const;
    bool isS3() const;

    bool operator==(const B2CORSOperation&) const = default;

    static const B2CORSOperation b2_download_file_by_name;
    static const B2CORSOperation b2_download_file_by_id;
    static const B2CORSOperation b2_upload_file;
    static const B2CORSOperation b2_upload_part;
    static const B2CORSOperation s3_get;
    static const B2CORSOperation s3_head;
    static const B2CORSOperation s3_put;
    static const B2CORSOperation s3_post;
    static const B2CORSOperation s3_delete;

    static const std::vector<B2CORSOperation>& nativeOperations();
    static const std::vector<B2CORSOperation>& s3Operations();
    // The native operations, then the S3 ones.
    static const std::vector<B2CORSOperation>& all();

private:
    std::string m_text;
};

inline const B2CORSOperation B2CORSOperation::b2_download_file_by_name{"b2_download_file_by_name"};
inline const B2CORSOperation B2CORSOperation::b2_download_file_by_id{"b2_download_file_by_id"};
inline const B2CORSOperation B2CORSOperation::b2_upload_file{"b2_upload_file"};
inline const B2CORSOperation B2CORSOperation::b2_upload_part{"b2_upload_part"};
inline const B2CORSOperation B2CORSOperation::s3_get{"s3_get"};
inline const B2CORSOperation B2CORSOperation::s3_head{"s3_head"};
inline const B2CORSOperation B2CORSOperation::s3_put{"s3_put"};
inline const B2CORSOperation B2CORSOperation::s3_post{"s3_post"};
inline const B2CORSOperation B2CORSOperation::s3_delete{"s3_delete"};

namespace B2CORSLimits {

struct Range {
    std::int64_t lowerBound;
    std::int64_t upperBound; // included
};

inline constexpr std::size_t maxRules = 100;
inline constexpr Range ruleNameLength{6, 63};
inline constexpr Range maxAgeRange{0, 86400};

} // namespace B2CORSLimits

struct B2CORSRule {
    std::string corsRuleName;
    std::vector<std::string> allowedOrigins;
    std::vector<B2CORSOperation> allowedOperations;
    std::optional<std::vector<std::string>> allowedHeaders;
    std::optional<std::vector<std::string>> exposeHeaders;
    std::int64_t maxAgeSeconds = 0;

    const std::string& id() const { return corsRuleName; }

    // The message of the first check the rule fails, or nothing when it passes.
    // A rule whose name is blank passes: callers test for a missing name first.
    std::optional<std::string> validationMessage() const;
    // Checks a bucket's whole list (count and duplicate names), not each rule.
    static std::optional<std::string> ruleSetMessage(const std::vector<B2CORSRule>& rules);

    bool operator==(const B2CORSRule&) const = default;
};

void from_json(const nlohmann::json& json, B2CORSOperation& operation);
void to_json(nlohmann::json& json, const B2CORSOperation& operation);
void from_json(const nlohmann::json& json, B2CORSRule& rule);
void to_json(nlohmann::json& json, const B2CORSRule& rule);

} // namespace nuvelo

template <>
struct std::hash<nuvelo::B2CORSOperation> {
    std::size_t operator()(const nuvelo::B2CORSOperation& operation) const
    {
        return std::hash<std::string>{}(operation.text());
    }
};
template <>
struct std::hash<nuvelo::B2CORSRule> {
    std::size_t operator()(const nuvelo::B2CORSRule& rule) const;
};
