#pragma once

#include "Nuvelo/testsupport/FakeTransport.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A latch a scripted answer waits at, deaf to stop requests: it keeps an answer back until the test lets it go,
// so a superseded request can be made to finish after a newer one.
class KeysLatch {
public:
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_released; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
};

// One key as the fake B2 knows it.
struct KeysFakeKey {
    std::string keyID;
    std::string secret;
    std::string accountID;
    std::vector<std::string> capabilities;
    std::vector<std::string> bucketIDs;
    std::optional<std::string> namePrefix;
    std::string keyName = "fake-key";
    std::optional<std::string> s3URL = std::string("https://s3.us-west-004.backblazeb2.com");
};

// The answer of b2_authorize_account for a key.
inline nlohmann::json keysAuthorizationJSON(const KeysFakeKey& key)
{
    nlohmann::json buckets = nlohmann::json::array();
    for (const std::string& id : key.bucketIDs)
        buckets.push_back({{"id", id}, {"name", "bucket-" + id}});
    nlohmann::json allowed{{"capabilities", key.capabilities}, {"buckets", buckets}};
    if (key.namePrefix)
        allowed["namePrefix"] = *key.namePrefix;
    nlohmann::json storage{{"apiUrl", "https://api.fake.example"},
                           {"downloadUrl", "https://f.fake.example"},
                           {"recommendedPartSize", 100000000},
                           {"absoluteMinimumPartSize", 5000000},
                           {"allowed", allowed}};
    if (key.s3URL)
        storage["s3ApiUrl"] = *key.s3URL;
    return {{"accountId", key.accountID},
            {"authorizationToken", "token-" + key.keyID},
            {"apiInfo", {{"storageApi", storage}}}};
}

// A fake B2 on a FakeTransport: b2_authorize_account answers by the key ID in the Basic header (401 for an
// unknown key or a wrong secret), optionally held back at a latch per request; b2_list_keys lists the keys of
// the account.
class KeysFakeB2 {
public:
    KeysFakeB2()
        : transport(std::make_shared<nuvelo::testsupport::FakeTransport>())
    {
        transport->setHandler([this](const nuvelo::testsupport::RecordedRequest& request) { return answer(request); });
    }

    void add(KeysFakeKey key)
    {
        std::lock_guard lock(m_mutex);
        m_keys[key.keyID] = std::move(key);
    }

    // The next authorization of `keyID` waits for the returned latch.
    std::shared_ptr<KeysLatch> holdNextAuthorization(const std::string& keyID)
    {
        auto latch = std::make_shared<KeysLatch>();
        std::lock_guard lock(m_mutex);
        m_latches[keyID].push_back(latch);
        return latch;
    }

    std::shared_ptr<nuvelo::testsupport::FakeTransport> transport;

private:
    std::optional<nuvelo::testsupport::FakeReply> answer(const nuvelo::testsupport::RecordedRequest& request)
    {
        using nuvelo::testsupport::FakeReply;
        std::lock_guard lock(m_mutex);
        if (request.operation == "b2_authorize_account") {
            const std::string basic = request.header("Authorization").value_or("");
            const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(basic.substr(6)));
            const qsizetype colon = decoded.indexOf(':');
            const std::string keyID = decoded.left(colon).toStdString();
            const std::string secret = decoded.mid(colon + 1).toStdString();
            const auto found = m_keys.find(keyID);
            if (found == m_keys.end() || found->second.secret != secret)
                return FakeReply::b2Error(401, "unauthorized", "");
            FakeReply reply = FakeReply::json(200, keysAuthorizationJSON(found->second));
            auto& latches = m_latches[keyID];
            if (!latches.empty()) {
                std::shared_ptr<KeysLatch> latch = latches.front();
                latches.erase(latches.begin());
                reply.onServe = [latch] { latch->wait(); };
            }
            return reply;
        }
        if (request.operation == "b2_list_keys") {
            const std::string accountID = request.jsonBody().value("accountId", "");
            nlohmann::json keys = nlohmann::json::array();
            for (const auto& [id, key] : m_keys)
                if (key.accountID == accountID && id != accountID)
                    keys.push_back({{"applicationKeyId", id},
                                    {"keyName", key.keyName},
                                    {"accountId", key.accountID},
                                    {"capabilities", key.capabilities}});
            return FakeReply::json(200, {{"keys", keys}});
        }
        return std::nullopt;
    }

    std::mutex m_mutex;
    std::map<std::string, KeysFakeKey> m_keys;
    std::map<std::string, std::vector<std::shared_ptr<KeysLatch>>> m_latches;
};
