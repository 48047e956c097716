#pragma once

#include "Nuvelo/account/B2Bucket.h"

#include <QString>

#include <optional>
#include <vector>

// What a bucket's lifecycle rules do to hidden and old versions, in the user's words. B2 never deletes a hidden
// file by itself, so wherever hiding matters the application says what the rules will do. Computed afresh on
// every call from the bucket's rules, in B2's order.
namespace BucketLifecycle {

// The rules that delete hidden versions (their hiding-to-deleting days set), in the bucket's order.
std::vector<nuvelo::B2LifecycleRule> hiddenVersionRules(const nuvelo::B2Bucket& bucket);
// The whole-bucket rule that deletes hidden versions soonest; the first of equals.
std::optional<nuvelo::B2LifecycleRule> soonestWholeBucketRule(const nuvelo::B2Bucket& bucket);
// The help text of the Hide action.
QString hideAdvice(const nuvelo::B2Bucket& bucket);
// What happens to a hidden file of the bucket.
QString hiddenStateText(const nuvelo::B2Bucket& bucket);

} // namespace BucketLifecycle

// One line per action of every rule, or a sentence for a bucket whose rules do nothing.
QString lifecycleSummary(const nuvelo::B2Bucket& bucket);
