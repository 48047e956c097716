#include "CopyMoveRunner.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "ConfirmedWork.h"
#include "FormattedBytes.h"
#include "KeyStore.h"

#include "Nuvelo/core/B2Client.h"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

using counttext::errorText;
using nuvelo::B2Client;
using nuvelo::B2FileListPage;
using nuvelo::B2FileVersion;

namespace {

std::optional<std::string> optionalText(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    return text.toStdString();
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

CopyMoveRunner::SourceVersion sourceVersionOf(const B2FileVersion& entry)
{
    CopyMoveRunner::SourceVersion version;
    version.name = qs(entry.fileName);
    if (entry.fileID)
        version.id = qs(*entry.fileID);
    version.isHideMarker = entry.isHideMarker();
    version.isUnfinished = entry.action == nuvelo::B2FileAction::start;
    version.contentLength = entry.contentLength;
    return version;
}

void throwIfStopped(std::stop_token stop)
{
    if (stop.stop_requested())
        throw nuvelo::B2CancellationError();
}

// Every page of versions B2 lists under `prefix` (the whole bucket when empty), in listing order.
void forEachVersionPage(B2Client& client, const QString& bucketID, const QString& prefix, std::stop_token stop,
                        const std::function<void(const B2FileListPage&)>& onPage)
{
    std::optional<std::string> startName;
    std::optional<std::string> startID;
    while (true) {
        throwIfStopped(stop);
        const B2FileListPage page = client.listFileVersions(bucketID.toStdString(), startName, startID,
                                                            CopyMoveRunner::pageSize, optionalText(prefix),
                                                            std::nullopt, stop);
        onPage(page);
        if (!page.nextFileName)
            break;
        startName = page.nextFileName;
        startID = page.nextFileID;
    }
}

// Every version of one name, oldest first. The listing starts at the name and stops at the first page that
// ends on another name; names are matched byte for byte (canonically equivalent names are other files).
CopyMoveRunner::NameGroup versionsOfName(B2Client& client, const QString& bucketID, const QString& name,
                                         std::stop_token stop)
{
    CopyMoveRunner::NameGroup versions;
    const std::string wanted = name.toStdString();
    std::optional<std::string> startName = wanted;
    std::optional<std::string> startID;
    while (true) {
        const B2FileListPage page = client.listFileVersions(bucketID.toStdString(), startName, startID,
                                                            CopyMoveRunner::pageSize, wanted, std::nullopt, stop);
        for (const B2FileVersion& entry : page.files)
            if (entry.fileName == wanted)
                versions.push_back(sourceVersionOf(entry));
        if (!page.nextFileName || *page.nextFileName != wanted)
            break;
        startName = page.nextFileName;
        startID = page.nextFileID;
    }
    std::reverse(versions.begin(), versions.end());
    return versions;
}

// The names under what a move took from the source that hold a version outside `counted`: uploaded after the
// move was counted. Files moved whole are looked up by name (all at once in one walk of the folder when many);
// folders are listed whole. Picked versions are not looked for: the other versions of their names were shown.
QSet<QString> namesLeftAtSource(B2Client& client, const B2Clipboard& clipboard, const QSet<QString>& counted,
                                const QSet<QString>& written, std::stop_token stop)
{
    QSet<QString> left;
    if (clipboard.unit != B2Clipboard::Unit::file)
        return left;
    auto look = [&](const CopyMoveRunner::SourceVersion& version) {
        if ((!version.id || !counted.contains(*version.id)) && !written.contains(version.name))
            left.insert(version.name);
    };
    auto walk = [&](const QString& prefix, const std::function<bool(const QString&)>& wanted) {
        forEachVersionPage(client, clipboard.bucketID, prefix, stop, [&](const B2FileListPage& page) {
            for (const B2FileVersion& entry : page.files)
                if (wanted(qs(entry.fileName)))
                    look(sourceVersionOf(entry));
        });
    };
    QSet<QString> files;
    for (const B2Clipboard::Item& item : clipboard.items) {
        if (item.isFolder)
            walk(item.fileName, [](const QString&) { return true; });
        else
            files.insert(item.fileName);
    }
    if (files.size() > CopyMoveRunner::walkAboveNames) {
        walk(clipboard.prefix, [&](const QString& name) { return files.contains(name); });
    } else {
        for (const QString& name : files)
            for (const CopyMoveRunner::SourceVersion& version : versionsOfName(client, clipboard.bucketID, name, stop))
                look(version);
    }
    return left;
}

} // namespace

// One paste from its start to its end, held by itself: the runner that started it may go at any moment. Its
// changes reach the runner while it exists, else a stand-in that keeps the log lines going. GUI thread only; the
// workers hold it weakly and post to it, so it is destroyed on the GUI thread.
struct CopyMoveRunner::Run {
    struct StopOnQuit {
        std::stop_source stop;
        void operator()() { stop.request_stop(); }
    };

    QPointer<CopyMoveRunner> runner;
    QPointer<ActivityLog> log;
    std::unique_ptr<CopyMoveRunner> standIn;
    std::shared_ptr<B2Client> client;
    // The plan as it was at Start (its steps shared with the runner's, not copied), and what each name needs of it.
    CopyMovePlan plan;
    Target target;
    // Made on a worker after Start; empty until then.
    std::vector<UnitList> names;
    // What the preparation counted at the source, for the look after a move (shared with the runner, not copied).
    QHash<QString, std::vector<NameGroup>> expansion;
    std::size_t next = 0;
    int inFlight = 0;
    // A name ended before all of its versions were dealt with.
    bool cut = false;
    bool sourceLooked = false;
    bool ended = false;
    // Stop or the quit: no further name starts, and a copy by parts stops.
    std::stop_source stop;
    // Stop alone also ends a name between its versions. The quit finishes the names in hand, every version of
    // each, so that a file is not left at the destination with an older version as its current one.
    std::stop_source stopBetweenVersions;
    std::optional<std::stop_callback<StopOnQuit>> stopOnQuit;
    std::shared_ptr<Run> self;

    CopyMoveRunner& owner()
    {
        if (runner)
            return *runner;
        if (!standIn)
            standIn = std::make_unique<CopyMoveRunner>(log.data());
        return *standIn;
    }

    // The names of 100,000 files take tens of milliseconds to free: the pool frees them.
    ~Run()
    {
        if (!names.empty())
            blockingPool().start([names = std::make_shared<std::vector<UnitList>>(std::move(names))]() mutable {
                names.reset();
            });
    }
};

CopyMoveRunner::CopyMoveRunner(ActivityLog* log, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_prepareTask(this)
{
}

CopyMoveRunner::~CopyMoveRunner()
{
    // What the preparation of 100,000 rows made takes a quarter of a second to free: the pool frees it, so that
    // closing the sheet does not hold the window.
    struct Made {
        QHash<QString, std::vector<NameGroup>> expansion;
        std::optional<CopyMovePlan> plan;
        std::optional<CopyMovePlan> otherPlan;
        QSet<QString> existing;
    };
    auto made = std::make_shared<Made>(
        Made{std::move(m_expansion), std::move(m_plan), std::move(m_otherPlan), std::move(m_existing)});
    blockingPool().start([made = std::move(made)]() mutable { made.reset(); });
}

template <class T>
void CopyMoveRunner::assign(T& field, const T& value)
{
    if (field == value)
        return;
    field = value;
    Q_EMIT changed();
}

QString CopyMoveRunner::expansionKey(const B2Clipboard::Item& item)
{
    return item.fileID.value_or(QString()) + QLatin1Char('|') + item.fileName;
}

std::vector<CopyMoveRunner::UnitList> CopyMoveRunner::coalesceUnitLists(std::vector<UnitList> lists)
{
    std::vector<UnitList> result;
    for (UnitList& list : lists) {
        if (!result.empty() && !result.back().empty() && !list.empty()
            && result.back().back().sourceName == list.front().sourceName) {
            result.back().insert(result.back().end(), list.begin(), list.end());
        } else {
            result.push_back(std::move(list));
        }
    }
    return result;
}

// ---- Preparation ----

QSet<QString> CopyMoveRunner::listDestinationNames(B2Client& client, const QString& bucketID, const QString& prefix,
                                                   std::stop_token stop)
{
    QSet<QString> names;
    std::optional<std::string> start;
    while (true) {
        const B2FileListPage page = client.listFileNames(bucketID.toStdString(), start, pageSize, optionalText(prefix),
                                                         std::string("/"), stop);
        for (const B2FileVersion& entry : page.files)
            names.insert(qs(entry.fileName));
        if (!page.nextFileName)
            break;
        start = page.nextFileName;
    }
    return names;
}

void CopyMoveRunner::prepare(CopyMovePlan::Verb verb, const B2Clipboard& clipboard, std::shared_ptr<B2Session> session,
                             const nuvelo::B2Bucket& bucket, const QString& prefix)
{
    setPhase(Phase::preparing);
    assign(m_error, std::optional<QString>());
    assign(m_counting, 0);
    m_context = Context{verb, clipboard, session->accountID(), session, bucket, prefix};
    Q_EMIT changed();

    const std::shared_ptr<B2Client> client = session->client();
    const QString bucketID = qs(bucket.bucketID);
    const std::string sourceBucketID = clipboard.bucketID.toStdString();
    struct Opening {
        QSet<QString> existing;
        std::exception_ptr listingError;
        std::exception_ptr bucketsError;
        std::optional<QString> sourceBucketName;
        // The plans with either answer to names already there, so that the choice shows at once.
        std::optional<CopyMovePlan> keepingBoth;
        std::optional<CopyMovePlan> addingVersions;
    };
    m_sourceBucketKnown = false;
    m_bucketsUnlisted = false;
    // Planning 100,000 rows takes most of a second: it is done with the listing, away from the window. The plan
    // needs no session, and the worker keeps none of its own.
    Context planned = *m_context;
    planned.session.reset();
    m_prepareTask.run(
        [client, bucketID, prefix, sourceBucketID, planned](std::stop_token stop) {
            Opening opening;
            const auto plan = [&] {
                Context context = planned;
                if (opening.sourceBucketName)
                    context.clipboard.bucketName = *opening.sourceBucketName;
                const bool known = opening.sourceBucketName.has_value();
                const bool unlisted = opening.bucketsError != nullptr;
                throwIfStopped(stop);
                opening.keepingBoth = planFor(context, opening.existing, true, known, unlisted);
                throwIfStopped(stop);
                opening.addingVersions = planFor(context, opening.existing, false, known, unlisted);
            };
            // The clipboard's record is outside text: the versions are listed and removed by the bucket's ID, so
            // what is shown and logged is the name this key's bucket list gives that ID, never the record's.
            // A failure (after the client's own retries) is reported as itself, never as a bucket not found.
            try {
                for (const nuvelo::B2Bucket& listed : client->listBuckets(std::nullopt, stop))
                    if (listed.bucketID == sourceBucketID)
                        opening.sourceBucketName = qs(listed.bucketName);
            } catch (...) {
                if (stop.stop_requested())
                    throw;
                opening.bucketsError = std::current_exception();
                plan();
                return opening; // nothing can be pasted, so the destination is not listed
            }
            try {
                opening.existing = listDestinationNames(*client, bucketID, prefix, stop);
            } catch (...) {
                if (stop.stop_requested())
                    throw;
                opening.listingError = std::current_exception();
            }
            plan();
            return opening;
        },
        [this](TaskOutcome<Opening>& outcome) {
            if (outcome.ok() && outcome.value->bucketsError) {
                assign(m_existing, QSet<QString>());
                m_bucketsUnlisted = true;
                assign(m_error, std::optional<QString>(QStringLiteral("Could not list this key's buckets: ")
                                                       + KeyStore::errorText(outcome.value->bucketsError)));
            } else if (outcome.ok() && !outcome.value->listingError) {
                if (m_existing != outcome.value->existing) {
                    m_existing = std::move(outcome.value->existing);
                    Q_EMIT changed();
                }
            } else {
                assign(m_existing, QSet<QString>());
                assign(m_error, std::optional<QString>(
                                    QStringLiteral("Could not list the destination first: ")
                                    + KeyStore::errorText(outcome.ok() ? outcome.value->listingError : outcome.error)));
            }
            if (outcome.ok() && outcome.value->sourceBucketName) {
                m_context->clipboard.bucketName = *outcome.value->sourceBucketName;
                m_sourceBucketKnown = true;
            }
            if (outcome.ok() && outcome.value->keepingBoth && outcome.value->addingVersions) {
                m_plan = std::move(m_keepBoth ? outcome.value->keepingBoth : outcome.value->addingVersions);
                m_otherPlan = std::move(m_keepBoth ? outcome.value->addingVersions : outcome.value->keepingBoth);
                m_planKeepsBoth = m_keepBoth;
                Q_EMIT changed();
            } else {
                rebuildPlan();
            }
            if (!m_plan || m_plan->refusal) {
                finishPreparation();
                return;
            }
            countSources(m_prepareTask.generation() + 1);
        });
}

void CopyMoveRunner::cancelPreparation()
{
    m_prepareTask.cancel();
}

void CopyMoveRunner::finishPreparation()
{
    setPhase(Phase::ready);
    Q_EMIT prepared();
}

void CopyMoveRunner::countSources(quint64 generation)
{
    m_expansion.clear();
    Q_EMIT changed();
    const Context context = *m_context;
    const std::shared_ptr<B2Client> client = context.session->client();
    // Progress of this count reaches the runner only while it exists and the count is the newest preparation.
    const Post post = [self = QPointer<CopyMoveRunner>(this), generation](std::function<void(CopyMoveRunner&)> change) {
        postToOwner(self, [self, generation, change = std::move(change)] {
            if (self->m_prepareTask.generation() == generation)
                change(*self);
        });
    };
    struct Counted {
        Count count;
        QHash<QString, std::vector<NameGroup>> expansion;
    };
    const quint64 started = m_prepareTask.run(
        [client, context, post](std::stop_token stop) {
            const B2Clipboard& clipboard = context.clipboard;
            const bool move = context.verb == CopyMovePlan::Verb::move;
            const QString bucketID = clipboard.bucketID;
            Counted counted;
            // The count shown reaches the window at most ten times a second, the newest number winning: one
            // update per row of 100,000 would keep it busy with nothing else.
            using Clock = std::chrono::steady_clock;
            std::optional<Clock::time_point> shown;
            auto show = [&](int value) {
                const Clock::time_point now = Clock::now();
                if (shown && now - *shown < std::chrono::milliseconds(100))
                    return;
                shown = now;
                post([value](CopyMoveRunner& runner) { runner.assign(runner.m_counting, value); });
            };
            int counting = 0;
            auto addCounting = [&](int entries) {
                counting += entries;
                show(counting);
            };

            // The names whose versions a move takes from B2: files moved whole, and chosen versions (whose
            // name, kind and bucket come from B2's listing, never from the clipboard alone).
            QSet<QString> listedNames;
            if (move)
                for (const auto& item : clipboard.items)
                    if (!item.isFolder)
                        listedNames.insert(item.fileName);
            std::map<QString, NameGroup> walked;
            if (listedNames.size() > walkAboveNames) {
                forEachVersionPage(*client, bucketID, clipboard.prefix, stop, [&](const B2FileListPage& page) {
                    for (const B2FileVersion& entry : page.files) {
                        const QString name = qs(entry.fileName);
                        if (listedNames.contains(name))
                            walked[name].push_back(sourceVersionOf(entry));
                    }
                    addCounting(static_cast<int>(page.files.size()));
                });
                for (auto& [name, versions] : walked)
                    std::reverse(versions.begin(), versions.end());
            }
            auto versionsOf = [&](const QString& name) {
                if (const auto it = walked.find(name); it != walked.end())
                    return it->second;
                return versionsOfName(*client, bucketID, name, stop);
            };

            Count& count = counted.count;
            for (const auto& item : clipboard.items) {
                throwIfStopped(stop);
                std::vector<NameGroup> groups;
                if (item.isFolder) {
                    std::map<QString, std::size_t> index;
                    std::optional<std::string> startName;
                    std::optional<std::string> startID;
                    throwIfStopped(stop);
                    while (true) {
                        const B2FileListPage page =
                            move ? client->listFileVersions(bucketID.toStdString(), startName, startID, pageSize,
                                                            item.fileName.toStdString(), std::nullopt, stop)
                                 : client->listFileNames(bucketID.toStdString(), startName, pageSize,
                                                         item.fileName.toStdString(), std::nullopt, stop);
                        for (const B2FileVersion& entry : page.files) {
                            const QString name = qs(entry.fileName);
                            auto [it, added] = index.emplace(name, groups.size());
                            if (added)
                                groups.emplace_back();
                            groups[it->second].push_back(sourceVersionOf(entry));
                        }
                        addCounting(static_cast<int>(page.files.size()));
                        if (!page.nextFileName)
                            break;
                        throwIfStopped(stop);
                        startName = page.nextFileName;
                        startID = page.nextFileID;
                    }
                    for (NameGroup& group : groups)
                        std::reverse(group.begin(), group.end());
                } else if (clipboard.unit == B2Clipboard::Unit::version && move) {
                    // The chosen version as B2 lists it in the clipboard's bucket; one it does not list is
                    // reported at the run and neither copied nor removed.
                    const NameGroup versions = versionsOf(item.fileName);
                    const auto found = std::find_if(versions.begin(), versions.end(), [&](const SourceVersion& v) {
                        return item.fileID && v.id == item.fileID;
                    });
                    if (found != versions.end())
                        groups.push_back({*found});
                    else
                        groups.push_back({SourceVersion{item.fileName, item.fileID, false, false, 0, true}});
                } else if (clipboard.unit == B2Clipboard::Unit::version || !move) {
                    groups.push_back({SourceVersion{item.fileName, item.fileID,
                                                    clipboard.unit == B2Clipboard::Unit::version && item.isHideMarker,
                                                    false, item.contentLength, false}});
                } else {
                    groups.push_back(versionsOf(item.fileName));
                }

                count.files += static_cast<int>(groups.size());
                for (const NameGroup& group : groups)
                    for (const SourceVersion& version : group) {
                        if (version.isUnfinished || version.isMissing)
                            continue;
                        ++count.versions;
                        count.bytes += version.contentLength;
                        if (version.contentLength > largestSingleCopy) {
                            ++count.largeFiles;
                            count.largeBytes += version.contentLength;
                        }
                    }
                counted.expansion.insert(expansionKey(item), std::move(groups));
                show(count.versions);
            }
            if (!clipboard.items.empty())
                post([versions = count.versions](CopyMoveRunner& runner) {
                    runner.assign(runner.m_counting, versions);
                });
            return counted;
        },
        [this](TaskOutcome<Counted>& outcome) {
            if (outcome.ok()) {
                m_expansion = std::move(outcome.value->expansion);
                Q_EMIT changed();
                assign(m_count, std::optional<Count>(outcome.value->count));
            } else {
                assign(m_error, std::optional<QString>(QStringLiteral("Could not count the files first: ")
                                                       + KeyStore::errorText(outcome.error)));
                m_expansion.clear();
                Q_EMIT changed();
                assign(m_count, std::optional<Count>());
            }
            finishPreparation();
        });
    Q_ASSERT(started == generation);
    Q_UNUSED(started);
}

void CopyMoveRunner::setKeepBoth(bool keepBoth)
{
    assign(m_keepBoth, keepBoth);
    if (m_phase == Phase::ready)
        replan();
}

CopyMovePlan CopyMoveRunner::planFor(const Context& c, const QSet<QString>& existing, bool keepBoth,
                                     bool sourceBucketKnown, bool bucketsUnlisted)
{
    CopyMovePlan plan = CopyMovePlan::build(c.verb, c.clipboard, c.accountID, qs(c.bucket.bucketID),
                                            qs(c.bucket.bucketName), c.prefix, existing, keepBoth);
    if (!sourceBucketKnown && !plan.refusal)
        plan.refusal = CopyMovePlan::Refusal{bucketsUnlisted ? CopyMovePlan::Refusal::Kind::bucketsUnlisted
                                                             : CopyMovePlan::Refusal::Kind::unknownBucket,
                                             0};
    return plan;
}

void CopyMoveRunner::replan()
{
    if (!m_context)
        return;
    if (m_plan && m_planKeepsBoth == m_keepBoth)
        return;
    // The preparation planned both answers: the choice swaps them.
    if (m_plan && m_otherPlan) {
        std::swap(*m_plan, *m_otherPlan);
        m_planKeepsBoth = m_keepBoth;
        Q_EMIT changed();
        return;
    }
    rebuildPlan();
}

void CopyMoveRunner::rebuildPlan()
{
    if (!m_context)
        return;
    m_otherPlan.reset();
    m_planKeepsBoth = m_keepBoth;
    assign(m_plan, std::optional<CopyMovePlan>(
                       planFor(*m_context, m_existing, m_keepBoth, m_sourceBucketKnown, m_bucketsUnlisted)));
}

// ---- The run ----

bool CopyMoveRunner::canStart() const
{
    return m_phase == Phase::ready && m_plan && !m_plan->refusal && m_count;
}

std::vector<CopyMoveRunner::UnitList> CopyMoveRunner::workList(const CopyMovePlan::Steps& steps,
                                                               const QHash<QString, std::vector<NameGroup>>& expansion)
{
    std::vector<UnitList> lists;
    for (const CopyMovePlan::Step& step : steps) {
        const auto entry = expansion.constFind(expansionKey(step.item));
        if (entry == expansion.constEnd())
            continue;
        for (const NameGroup& group : *entry) {
            UnitList units;
            units.reserve(group.size());
            for (const SourceVersion& version : group) {
                QString suffix;
                if (step.item.isFolder && version.name.size() > step.item.fileName.size())
                    suffix = version.name.mid(step.item.fileName.size());
                units.push_back(Unit{version.name, version.id, step.destinationName + suffix, version.isHideMarker,
                                     version.isUnfinished, version.contentLength, version.isMissing});
            }
            lists.push_back(std::move(units));
        }
    }
    return coalesceUnitLists(std::move(lists));
}

void CopyMoveRunner::record(int level, const QString& message, const std::optional<QString>& detail)
{
    if (m_log)
        m_log->record(static_cast<nuvelo::B2LogLevel>(level), QStringLiteral("bucket"), message, detail);
}

void CopyMoveRunner::addFailure(const QString& text)
{
    m_failures << text;
    Q_EMIT changed();
}

QString CopyMoveRunner::quitParagraph()
{
    return QStringLiteral(
        "Ferrowind finishes the files in hand and logs what was done: every version of each arrives, and a move "
        "then removes them from where they were; a large file being copied in parts is stopped and its parts are "
        "discarded, and its newer versions are not copied. It and the files not reached stay where they are.");
}

void CopyMoveRunner::start()
{
    if (!canStart() || !m_context)
        return;
    setPhase(Phase::running);
    assign(m_error, std::optional<QString>());
    // The totals are known once the names are made.
    assign(m_total, 0);
    assign(m_done, 0);
    assign(m_namesTotal, 0);
    assign(m_namesDone, 0);

    // Nothing here goes over the plan's steps: a copy of the plan shares them, and the names are made on a worker.
    auto run = std::make_shared<Run>();
    run->runner = this;
    run->log = m_log;
    run->client = m_context->session->client();
    run->plan = *m_plan;
    const CopyMovePlan& plan = run->plan;
    const bool move = plan.verb == CopyMovePlan::Verb::move;
    run->target = Target{move, plan.clipboard.bucketName, qs(m_context->bucket.bucketName),
                         plan.destinationBucketID.toStdString()};
    run->expansion = m_expansion;
    record(move ? 3 : 2,
           (move ? QStringLiteral("Move ") : QStringLiteral("Copy ")) + plan.contentsSummary() + QStringLiteral(": ")
               + folderDescription(plan.clipboard.prefix, plan.clipboard.bucketName) + QStringLiteral(" to ")
               + folderDescription(plan.destinationPrefix, plan.destinationBucketName),
           std::nullopt);

    assign(m_leftAtSource, 0);
    ConfirmedWork& operations = ConfirmedWork::shared();
    run->stopOnQuit.emplace(operations.quitToken(), Run::StopOnQuit{run->stop});
    run->self = run;
    m_run = run;
    operations.began(ConfirmedWork::Kind::copyMove);
    assign(m_running, true);

    const std::weak_ptr<Run> weak = run;
    blockingPool().start([steps = plan.steps, expansion = run->expansion, weak] {
        auto names = std::make_shared<std::vector<UnitList>>(workList(steps, expansion));
        int units = 0;
        for (const UnitList& name : *names)
            units += static_cast<int>(name.size());
        ConfirmedWork::shared().post([weak, names, units] {
            const std::shared_ptr<Run> run = weak.lock();
            if (!run)
                return;
            run->names = std::move(*names);
            CopyMoveRunner& runner = run->owner();
            runner.assign(runner.m_total, units);
            runner.assign(runner.m_namesTotal, static_cast<int>(run->names.size()));
            dispatchNames(run);
        });
    });
}

void CopyMoveRunner::stop()
{
    if (const std::shared_ptr<Run> run = m_run.lock()) {
        run->stopBetweenVersions.request_stop();
        run->stop.request_stop();
    }
}

void CopyMoveRunner::dispatchNames(const std::shared_ptr<Run>& run)
{
    const std::weak_ptr<Run> weak = run;
    const Post post = [weak](std::function<void(CopyMoveRunner&)> change) {
        ConfirmedWork::shared().post([weak, change = std::move(change)] {
            if (const std::shared_ptr<Run> run = weak.lock())
                change(run->owner());
        });
    };
    while (run->inFlight < namesInFlight && run->next < run->names.size() && !run->stop.stop_requested()) {
        const UnitList& units = run->names[run->next++];
        if (units.empty()) {
            // A moved file that no longer exists: nothing to send, nothing to remove.
            CopyMoveRunner& runner = run->owner();
            runner.assign(runner.m_namesDone, runner.m_namesDone + 1);
            continue;
        }
        ++run->inFlight;
        blockingPool().start([units, client = run->client, target = run->target, stop = run->stop.get_token(),
                              betweenVersions = run->stopBetweenVersions.get_token(), post, weak] {
            const bool whole = copyName(units, *client, target, stop, betweenVersions, post);
            // Behind every change the name posted.
            ConfirmedWork::shared().post([weak, whole] {
                if (const std::shared_ptr<Run> run = weak.lock()) {
                    --run->inFlight;
                    if (!whole)
                        run->cut = true;
                    dispatchNames(run);
                }
            });
        });
    }
    if (run->inFlight == 0 && (run->next >= run->names.size() || run->stop.stop_requested()))
        finishRun(run);
}

void CopyMoveRunner::finishRun(const std::shared_ptr<Run>& run)
{
    if (run->ended)
        return;
    if (!run->sourceLooked && run->plan.verb == CopyMovePlan::Verb::move && !run->stop.stop_requested()) {
        run->sourceLooked = true;
        lookAtSourceAfterMove(run);
        return;
    }
    run->ended = true;
    CopyMoveRunner& runner = run->owner();
    runner.assign(runner.m_current, std::optional<QString>());
    // The end says what was done, not that a stop was asked for: a stop that came after the last name (while the
    // source is looked at) ends that look only, and the paste is as finished as its names.
    if (run->cut || run->next < run->names.size())
        runner.setPhase(Phase::stopped);
    else
        runner.setPhase(runner.m_failures.isEmpty() ? Phase::finished : Phase::failed);
    runner.assign(runner.m_running, false);
    run->stopOnQuit.reset();
    // The run lets go of itself once this turn is over; whoever called holds it until then.
    run->self.reset();
    ConfirmedWork::shared().ended(ConfirmedWork::Kind::copyMove);
    Q_EMIT runner.ended();
}

void CopyMoveRunner::lookAtSourceAfterMove(const std::shared_ptr<Run>& run)
{
    // A move takes the versions it counted; whatever arrived at the source since stays there, and is told.
    CopyMoveRunner& runner = run->owner();
    runner.assign(runner.m_current, std::optional<QString>());
    const std::weak_ptr<Run> weak = run;
    blockingPool().start([client = run->client, clipboard = run->plan.clipboard, expansion = run->expansion,
                          sameBucket = run->plan.destinationBucketID == run->plan.clipboard.bucketID,
                          stop = run->stop.get_token(), weak] {
        std::optional<int> left;
        try {
            // A folder moved into a folder of its own has its copies land under what it took: they are the
            // move's own. The run's work list no longer changes, and the run waits for this look.
            QSet<QString> written;
            if (const std::shared_ptr<Run> run = sameBucket ? weak.lock() : nullptr)
                for (const UnitList& units : run->names)
                    for (const Unit& unit : units)
                        written.insert(unit.destinationName);
            QSet<QString> counted;
            for (const std::vector<NameGroup>& groups : expansion)
                for (const NameGroup& group : groups)
                    for (const SourceVersion& version : group)
                        if (version.id)
                            counted.insert(*version.id);
            left = static_cast<int>(namesLeftAtSource(*client, clipboard, counted, written, stop).size());
        } catch (...) {
            // Not knowing what is left is no failure of the move: the result then says what it did.
        }
        ConfirmedWork::shared().post([weak, left] {
            if (const std::shared_ptr<Run> run = weak.lock()) {
                if (left) {
                    CopyMoveRunner& runner = run->owner();
                    runner.assign(runner.m_leftAtSource, *left);
                }
                finishRun(run);
            }
        });
    });
}

bool CopyMoveRunner::copyName(const UnitList& units, B2Client& client, const Target& target, std::stop_token stop,
                              std::stop_token betweenVersions, const Post& post)
{
    const QString& sourceBucket = target.sourceBucket;
    const QString& destinationBucket = target.destinationBucket;
    const bool move = target.move;
    const std::string& destinationBucketID = target.destinationBucketID;

    bool allCopied = true;
    int unitsFailed = 0;
    std::vector<const Unit*> removals;
    auto endName = [&](bool counted, bool failed, int failedUnits) {
        post([counted, failed, failedUnits](CopyMoveRunner& runner) {
            if (counted)
                runner.assign(runner.m_namesDone, runner.m_namesDone + 1);
            runner.assign(runner.m_failedUnits, runner.m_failedUnits + failedUnits);
            if (failed)
                runner.assign(runner.m_failedNames, runner.m_failedNames + 1);
        });
    };
    auto unitFailed = [&](const QString& name, const QString& reason) {
        allCopied = false;
        ++unitsFailed;
        post([name, reason](CopyMoveRunner& runner) {
            runner.addFailure(name + QStringLiteral(": ") + reason);
            runner.record(4, QStringLiteral("Failed: copy ") + name, reason);
            runner.assign(runner.m_done, runner.m_done + 1);
        });
    };

    // A stop that ends the name after some of its versions but before the rest says so: the destination's newest
    // version of the name may then be an older one, and a move removed nothing of it.
    int unitsReached = 0;
    auto cutName = [&](int dealtWith) {
        if (dealtWith > 0)
            post([name = units.front().destinationName, dealtWith, total = static_cast<int>(units.size()), move,
                  sourceBucket](CopyMoveRunner& runner) {
                runner.record(3, QStringLiteral("Stopped ") + name + QStringLiteral(" after ") +
                                     QString::number(dealtWith) + QStringLiteral(" of ") + QString::number(total) +
                                     QStringLiteral(" versions"),
                              move ? QStringLiteral("The rest were not copied, and none of its versions were removed "
                                                    "from ") + sourceBucket + QLatin1Char('.')
                                   : QStringLiteral("The rest were not copied."));
            });
        endName(false, unitsFailed > 0, unitsFailed);
    };

    for (const Unit& unit : units) {
        if (betweenVersions.stop_requested()) {
            cutName(unitsReached);
            return false;
        }
        ++unitsReached;
        post([name = unit.destinationName](CopyMoveRunner& runner) {
            runner.assign(runner.m_current, std::optional<QString>(name));
        });
        if (unit.isUnfinished) {
            post([](CopyMoveRunner& runner) { runner.assign(runner.m_done, runner.m_done + 1); });
            continue;
        }
        if (unit.isMissing) {
            unitFailed(unit.sourceName, QStringLiteral("Backblaze no longer lists this version in ") + sourceBucket
                                            + QStringLiteral(", so it was not moved"));
            continue;
        }
        if (!unit.sourceID && !unit.isHideMarker) {
            unitFailed(unit.sourceName, QStringLiteral("the copied item carries no file ID, so it was not ")
                                            + (move ? QStringLiteral("moved") : QStringLiteral("copied")));
            continue;
        }
        // Stop acts between units: a single request in flight is not cancelled, since B2 may carry it out
        // whatever becomes of the answer; it finishes and is counted as B2 answered.
        try {
            if (unit.isHideMarker) {
                client.hideFile(destinationBucketID, unit.destinationName.toStdString(), std::stop_token());
                post([unit, destinationBucket](CopyMoveRunner& runner) {
                    runner.record(2, QStringLiteral("Hid ") + unit.destinationName + QStringLiteral(" in ") + destinationBucket,
                                  QStringLiteral("recreating the hide marker from ") + unit.sourceName);
                    runner.assign(runner.m_done, runner.m_done + 1);
                });
            } else {
                bool inParts = false;
                if (unit.contentLength <= largestSingleCopy) {
                    client.copyFile(unit.sourceID->toStdString(), unit.destinationName.toStdString(), destinationBucketID,
                                    std::nullopt, nuvelo::B2CopyMetadata::copyFromSource(), std::stop_token());
                } else {
                    const B2FileVersion source = client.getFileInfo(unit.sourceID->toStdString(), stop);
                    const nuvelo::B2CopyResult result = client.copyFileVersion(
                        source, unit.destinationName.toStdString(), destinationBucketID, copyPartSize, stop);
                    inParts = result.route.kind == nuvelo::B2CopyRoute::Kind::parts;
                }
                post([unit, destinationBucket, inParts](CopyMoveRunner& runner) {
                    runner.assign(runner.m_copied, runner.m_copied + 1);
                    runner.record(2,
                                  QStringLiteral("Copied ") + unit.sourceName + QStringLiteral(" to ") + unit.destinationName
                                      + QStringLiteral(" in ") + destinationBucket,
                                  formattedBytes(unit.contentLength) + (inParts ? QStringLiteral(", in parts") : QString()));
                    runner.assign(runner.m_done, runner.m_done + 1);
                });
            }
            removals.push_back(&unit);
        } catch (const std::exception& error) {
            if (nuvelo::isCancellation(error)) {
                cutName(unitsReached - 1);
                return false;
            }
            unitFailed(unit.sourceName, errorText(error));
        }
    }

    post([](CopyMoveRunner& runner) { runner.assign(runner.m_namesDone, runner.m_namesDone + 1); });
    if (!move) {
        endName(false, unitsFailed > 0, unitsFailed);
        return true;
    }
    if (!allCopied) {
        post([name = units.front().sourceName](CopyMoveRunner& runner) {
            runner.addFailure(name + QStringLiteral(": not every version could be copied, so nothing was removed"));
        });
        // Every version of the name stayed at the source: none of them was moved, the copied ones included.
        endName(false, true, static_cast<int>(units.size()));
        return true;
    }
    // Removals run to the end of the name whatever Stop says: a name is never left half removed by a stop.
    int removalsFailed = 0;
    for (const Unit* unit : removals) {
        if (!unit->sourceID)
            continue;
        try {
            client.deleteFileVersion(unit->sourceID->toStdString(), unit->sourceName.toStdString(), false,
                                     std::stop_token());
            post([unit = *unit, sourceBucket](CopyMoveRunner& runner) {
                runner.assign(runner.m_deleted, runner.m_deleted + 1);
                runner.record(3,
                              unit.isHideMarker
                                  ? QStringLiteral("Removed the hide marker ") + unit.sourceName + QStringLiteral(" from ")
                                      + sourceBucket
                                  : QStringLiteral("Permanently deleted a version of ") + unit.sourceName
                                      + QStringLiteral(" from ") + sourceBucket + QStringLiteral(", moved"),
                              QStringLiteral("This cannot be undone."));
            });
        } catch (const std::exception& error) {
            ++removalsFailed;
            const QString message = errorText(error);
            post([name = unit->sourceName, message](CopyMoveRunner& runner) {
                runner.addFailure(name + QStringLiteral(": copied, but the original could not be removed: ") + message);
                runner.record(4, QStringLiteral("Failed: delete ") + name + QStringLiteral(" after moving it"), message);
            });
        }
    }
    endName(false, removalsFailed > 0, removalsFailed);
    return true;
}
