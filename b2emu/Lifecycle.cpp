// Lifecycle rules as B2 runs them: under each rule's prefix, hide names whose newest upload is old enough, delete
// versions superseded long enough ago, and cancel large files left unfinished. Locked versions stay. Nothing of it
// is replicated: hide markers never get a replication status and deletions do nothing at a destination.

#include "b2emu/Service.h"

#include "b2emu/ServiceSupport.h"

#include <optional>

namespace b2emu {

namespace {

struct LifecycleRule {
    std::string prefix;
    std::optional<int64_t> hideAfterDays;
    std::optional<int64_t> deleteAfterDays;
    std::optional<int64_t> cancelAfterDays;
};

std::optional<int64_t> days(const json& rule, const char* name)
{
    const auto it = rule.find(name);
    return it != rule.end() && it->is_number_integer() ? std::optional(it->get<int64_t>()) : std::nullopt;
}

bool locked(const FileVersion& v, int64_t now)
{
    return v.legalHold == "on" || (v.retentionMode && (!v.retainUntil || *v.retainUntil > now));
}

// True when `days` days have passed from `since` at `now`.
bool elapsed(std::optional<int64_t> days, int64_t since, int64_t now)
{
    return days && since + *days * kDay <= now;
}

}  // namespace

Emulator::LifecycleRun Service::applyLifecycle(int64_t now)
{
    Emulator::LifecycleRun run;
    for (auto& [bucketId, bucket] : m_buckets) {
        if (!bucket.lifecycleRules.is_array() || bucket.lifecycleRules.empty())
            continue;
        VersionMap& files = m_files[bucketId];
        std::vector<std::shared_ptr<FileVersion>> doomed;
        std::vector<std::string> toHide;
        for (const auto& r : bucket.lifecycleRules) {
            const LifecycleRule rule{r.value("fileNamePrefix", ""), days(r, "daysFromUploadingToHiding"),
                                     days(r, "daysFromHidingToDeleting"),
                                     days(r, "daysFromStartingToCancelingUnfinishedLargeFiles")};
            // One name at a time: its versions come newest first.
            auto it = files.lower_bound({rule.prefix, ""});
            while (it != files.end() && startsWith(it->first.first, rule.prefix)) {
                const std::string name = it->first.first;
                std::vector<std::shared_ptr<FileVersion>> versions;  // finished versions and hide markers
                for (; it != files.end() && it->first.first == name; ++it) {
                    const auto& v = it->second;
                    if (v->action == "start") {
                        if (elapsed(rule.cancelAfterDays, v->uploadTimestamp, now) && !locked(*v, now))
                            doomed.push_back(v);
                    } else {
                        versions.push_back(v);
                    }
                }
                if (versions.empty())
                    continue;
                if (versions.front()->action == "upload" &&
                    elapsed(rule.hideAfterDays, versions.front()->uploadTimestamp, now))
                    toHide.push_back(name);
                if (!rule.deleteAfterDays)
                    continue;
                // A version is hidden from the moment the next newer version or hide marker arrived.
                bool allBelowGone = true;
                for (size_t i = 1; i < versions.size(); ++i) {
                    if (elapsed(rule.deleteAfterDays, versions[i - 1]->uploadTimestamp, now) && !locked(*versions[i], now))
                        doomed.push_back(versions[i]);
                    else
                        allBelowGone = false;
                }
                // A hide marker left with nothing under it goes too, once it is as old as the rule says [inference].
                const auto& top = versions.front();
                if (top->action == "hide" && allBelowGone && elapsed(rule.deleteAfterDays, top->uploadTimestamp, now))
                    doomed.push_back(top);
            }
        }
        for (const auto& v : doomed) {
            (v->action == "start" ? run.canceled : run.deleted) += 1;
            eraseVersion(*v);
        }
        for (const auto& name : toHide) {
            addVersion(bucket, name, "hide");
            ++run.hidden;
        }
    }
    return run;
}

Emulator::LifecycleRun Service::runLifecycle()
{
    std::lock_guard lock(m_mutex);
    return applyLifecycle(now());
}

}  // namespace b2emu
