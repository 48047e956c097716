/*
 * Carries a copy of B2 files or versions across the clipboard and turns a paste into a plan.
 * B2Clipboard writes its record as JSON under its own MIME type, with a text list of names beside
 * it, and reads it back from this process's own data object or from the JSON of any other. A write
 * whose items are still being listed runs on a dedicated pool through PendingClipboardWrite, which
 * any newer clipboard change cancels, and which tells waiters once the contents have landed.
 * CopyMovePlan::build maps each item to a destination name, numbering the names for keep-both,
 * finds name collisions and picks at most one refusal. The remaining methods phrase titles,
 * progress and outcomes from that plan.
 */
#include "CopyMovePlan.h"

#include "BackgroundTask.h"
#include "FormattedBytes.h"

#include "Nuvelo/core/B2Error.h"

#include <QClipboard>
#include <QLocale>
#include <QMimeData>
#include <QPointer>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace counttext {

QString grouped(qint64 n)
{
    // Uses the default locale's digit grouping, for example 12,345 in English, for counts shown in
    // running text.
    return QLocale().toString(n);
}

QString plain(qint64 n)
{
    // No grouping, for counts inside sentences and for the numbers added to names, where a
    // separator would be wrong.
    return QString::number(n);
}

QString plural(qint64 n)
{
    // Every count but exactly 1 takes the plural ending, zero included.
    return n == 1 ? QString() : QStringLiteral("s");
}

QString errorText(const std::exception& error)
{
    // A B2 error gives its own description rather than the generic what() text.
    if (const auto* b2 = dynamic_cast<const nuvelo::B2Error*>(&error))
        return QString::fromStdString(b2->description());
    return QString::fromUtf8(error.what());
}

} // namespace counttext

using namespace counttext;

namespace {

// ---- JSON of the clipboard record ----

std::string requiredString(const nlohmann::json& object, const char* key)
{
    // Missing or wrongly typed fields throw an exception carrying the key's name, and fromJSON
    // turns any such exception into no record.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw std::invalid_argument(key);
    return it->get<std::string>();
}

bool requiredBool(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        throw std::invalid_argument(key);
    return it->get<bool>();
}

std::int64_t requiredInt64(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw std::invalid_argument(key);
    // Unsigned values are accepted only up to the int64 maximum. For example, 9223372036854775808
    // throws rather than wrapping around to a negative number.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw std::invalid_argument(key);
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    throw std::invalid_argument(key); // floats (which is how too-large integers parse) and every other type
}

QString fromUtf8(const std::string& text)
{
    // The explicit length keeps any embedded NUL characters rather than stopping at the first one.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// `text` as a JSON string in UTF-8, escaped as the JSON library escapes it.
void appendJSONString(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // Dumping a single JSON string lets the library do the quoting and escaping, so these pieces
    // match what it would write for a whole tree.
    const std::string quoted = nlohmann::json(std::string(utf8.constData(), static_cast<size_t>(utf8.size()))).dump();
    out.append(quoted.data(), static_cast<qsizetype>(quoted.size()));
}

} // namespace

// ---- B2Clipboard ----

QString B2Clipboard::unitText(Unit unit)
{
    // Any unit other than file is written as "version", matching the two values fromJSON accepts.
    return unit == Unit::file ? QStringLiteral("file") : QStringLiteral("version");
}

QByteArray B2Clipboard::toJSON() const
{
    // Written straight into one buffer (a tree of JSON values first costs seconds at 100,000 rows). Keys go in
    // sorted order, as a JSON object library writes them, so the bytes stay what readers of the format know.
    QByteArray out;
    // Only a capacity hint, so a wrong guess costs a reallocation and nothing else. It allows a
    // fixed overhead per item and up to three UTF-8 bytes for each UTF-16 unit of a name or ID.
    qsizetype estimate = 160 + accountID.size() + bucketID.size() + bucketName.size() + prefix.size();
    for (const Item& item : items)
        estimate += 190 + (item.fileName.size() + (item.fileID ? item.fileID->size() : 0)) * 3;
    out.reserve(estimate);
    out += R"({"accountID":)";
    appendJSONString(out, accountID);
    out += R"(,"bucketID":)";
    appendJSONString(out, bucketID);
    out += R"(,"bucketName":)";
    appendJSONString(out, bucketName);
    out += R"(,"items":[)";
    bool first = true;
    // Item keys follow alphabetical order: contentLength, fileID, fileName, isFolder,
    // isHideMarker, isLocked, uploadTimestamp.
    for (const Item& item : items) {
        if (!first)
            out += ',';
        first = false;
        out += R"({"contentLength":)";
        out += QByteArray::number(static_cast<qint64>(item.contentLength));
        // The fileID key is left out when there is none. fromJSON reads a missing key and a null
        // alike as no ID.
        if (item.fileID) {
            out += R"(,"fileID":)";
            appendJSONString(out, *item.fileID);
        }
        out += R"(,"fileName":)";
        appendJSONString(out, item.fileName);
        out += item.isFolder ? R"(,"isFolder":true)" : R"(,"isFolder":false)";
        out += item.isHideMarker ? R"(,"isHideMarker":true)" : R"(,"isHideMarker":false)";
        out += item.isLocked ? R"(,"isLocked":true)" : R"(,"isLocked":false)";
        out += R"(,"uploadTimestamp":)";
        out += QByteArray::number(static_cast<qint64>(item.uploadTimestamp));
        out += '}';
    }
    out += R"(],"prefix":)";
    appendJSONString(out, prefix);
    out += R"(,"unit":)";
    appendJSONString(out, unitText(unit));
    out += '}';
    return out;
}

std::optional<B2Clipboard> B2Clipboard::fromJSON(const QByteArray& data)
{
    try {
        // Any parse error, and any required field that is missing or mistyped, ends in no record.
        // Keys it does not look up are ignored.
        const nlohmann::json json = nlohmann::json::parse(data.constData(), data.constData() + data.size());
        if (!json.is_object())
            return std::nullopt;
        B2Clipboard record;
        record.accountID = fromUtf8(requiredString(json, "accountID"));
        record.bucketID = fromUtf8(requiredString(json, "bucketID"));
        record.bucketName = fromUtf8(requiredString(json, "bucketName"));
        record.prefix = fromUtf8(requiredString(json, "prefix"));
        const std::string unit = requiredString(json, "unit");
        // The unit must be exactly "file" or "version". Anything else rejects the whole record.
        if (unit == "file")
            record.unit = Unit::file;
        else if (unit == "version")
            record.unit = Unit::version;
        else
            return std::nullopt;
        const auto items = json.find("items");
        // The items array is required but may be empty. It then yields a record with no items,
        // which a plan refuses as nothing to paste.
        if (items == json.end() || !items->is_array())
            return std::nullopt;
        for (const nlohmann::json& object : *items) {
            // One malformed item rejects the whole record rather than pasting a partial selection.
            if (!object.is_object())
                return std::nullopt;
            Item item;
            item.fileName = fromUtf8(requiredString(object, "fileName"));
            if (const auto id = object.find("fileID"); id != object.end() && !id->is_null()) {
                if (!id->is_string())
                    return std::nullopt;
                item.fileID = fromUtf8(id->get<std::string>());
            }
            item.isFolder = requiredBool(object, "isFolder");
            item.isHideMarker = requiredBool(object, "isHideMarker");
            item.contentLength = requiredInt64(object, "contentLength");
            item.uploadTimestamp = requiredInt64(object, "uploadTimestamp");
            item.isLocked = requiredBool(object, "isLocked");
            record.items.push_back(std::move(item));
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void B2Clipboard::sortItems(std::vector<Item>& items)
{
    // Each name is composed once, not once per comparison, and compared in UTF-16 by code point: units of a
    // surrogate pair (code points above U+FFFF) go after every other unit.
    std::vector<QString> keys;
    keys.reserve(items.size());
    for (const Item& item : items)
        keys.push_back(composedName(item.fileName));
    auto rank = [](char16_t unit) {
        // The rank reorders UTF-16 units into code point order. Units from 0xE000 to 0xFFFF drop
        // to 0xD800–0xF7FF, and surrogates rise to 0xF800–0xFFFF. So U+FF01 (rank 0xF701) sorts
        // before U+1F600, whose high surrogate 0xD83D ranks 0xF83D.
        return QChar::isSurrogate(unit) ? unit + 0x2000 : unit >= 0xE000 ? unit - 0x800 : int(unit);
    };
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const QStringView left = keys[a];
        const QStringView right = keys[b];
        const auto [l, r] = std::mismatch(left.utf16(), left.utf16() + left.size(), right.utf16(),
                                          right.utf16() + right.size());
        const bool leftEnded = l == left.utf16() + left.size();
        const bool rightEnded = r == right.utf16() + right.size();
        // When the names differ, a name that is a prefix of the other comes first, so "a" sorts
        // before "a/b". Otherwise the first differing units decide, by rank.
        if (!leftEnded || !rightEnded)
            return leftEnded || (!rightEnded && rank(*l) < rank(*r));
        // Equal composed names are versions of the same name, ordered oldest upload first.
        // stable_sort keeps the input order for equal timestamps.
        return items[a].uploadTimestamp < items[b].uploadTimestamp;
    });
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

void B2Clipboard::sortItems(Items& items)
{
    // Takes the rows out as a vector, sorts that with the overload above, and assigns the sorted
    // vector back.
    std::vector<Item> rows = items.rows();
    sortItems(rows);
    items = std::move(rows);
}

void B2Clipboard::write(QClipboard* clipboard) const
{
    // Clearing first raises a clipboard change that a pending worker write is not expecting, so
    // any copy still being built is cancelled and cannot land over this one.
    clipboard->clear();
    clipboard->setMimeData(new B2ClipboardData(B2ClipboardData::Contents::of(*this)));
}

std::optional<B2Clipboard> B2Clipboard::read(const QMimeData* data)
{
    if (!isAvailable(data))
        return std::nullopt;
    // A record copied in this process is returned as is, without parsing its JSON again.
    if (const auto* own = dynamic_cast<const B2ClipboardData*>(data))
        return own->record();
    // Data from another process is parsed from the bytes under the record's MIME type.
    return fromJSON(data->data(mimeType));
}

bool B2Clipboard::isAvailable(const QMimeData* data)
{
    return data && data->hasFormat(mimeType);
}

// ---- Writing on a worker ----

namespace {

// Its own pool, so that a copy never waits behind the work of the shared pools (the threads end when idle), nor
// behind a copy it supersedes. Never destroyed: a static's destructor would wait, without a bound, for work still
// running as the process ends.
QThreadPool& clipboardPool()
{
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        // At least two threads, so a new copy can start while the one it supersedes is still
        // finishing.
        made->setMaxThreadCount(std::max(2, made->maxThreadCount()));
        return made;
    }();
    return *pool;
}

// The write of a clipboard whose items are still being made; it lives with the clipboard.
class PendingClipboardWrite : public QObject {
public:
    using Items = std::function<std::vector<B2Clipboard::Item>()>;

    static PendingClipboardWrite* of(QClipboard* clipboard, bool make)
    {
        // At most one per clipboard, found as a direct child. With make false this returns null
        // when no write has ever started.
        auto* pending = clipboard->findChild<PendingClipboardWrite*>(QString(), Qt::FindDirectChildrenOnly);
        if (!pending && make)
            pending = new PendingClipboardWrite(clipboard);
        return pending;
    }

    bool isPending() const { return m_pending; }

    // Supersedes the write still being made, if any.
    void start(B2Clipboard record, Items items)
    {
        m_pending = true;
        m_task.run(
            [record = std::move(record), items = std::move(items)](std::stop_token) mutable {
                // The listing runs on the pool thread, so building the record for a large
                // selection does not block the GUI.
                record.items = items();
                items = nullptr; // lets go of what it held (the listing) once read
                return B2ClipboardData::Contents::of(std::move(record));
            },
            [this](TaskOutcome<B2ClipboardData::Contents>& outcome) {
                // A failed or cancelled build sets nothing, but settle() still releases the
                // waiters so that none waits forever.
                if (outcome.ok()) {
                    // Setting the contents replaces all the clipboard held, in one change.
                    m_writing = true;
                    m_clipboard->setMimeData(new B2ClipboardData(std::move(*outcome.value)));
                    m_writing = false;
                }
                settle();
            });
    }

    void whenWritten(QObject* context, std::function<void()> done)
    {
        // A QPointer lets notify skip a waiter whose context has been destroyed in the meantime.
        m_waiting.emplace_back(QPointer<QObject>(context), std::move(done));
    }

private:
    explicit PendingClipboardWrite(QClipboard* clipboard) : QObject(clipboard), m_clipboard(clipboard)
    {
        setObjectName(QStringLiteral("pendingClipboardWrite"));
        // Whatever is written meanwhile, here or by another program, came after this copy: it stays.
        connect(clipboard, &QClipboard::dataChanged, this, [this] {
            // Its own writes and changes made while nothing is pending are ignored. Any other
            // change means a newer copy exists, so the pending one is cancelled.
            if (m_writing || !m_pending)
                return;
            m_task.cancel();
            // Those waiting read the clipboard once the change is whole: a copy written here empties it first, and
            // a paste would find nothing.
            m_pending = false;
            QMetaObject::invokeMethod(
                this, [waiting = std::exchange(m_waiting, {})]() mutable { notify(waiting); }, Qt::QueuedConnection);
        });
    }

    // Those waiting hear on the next turn of the event loop: the copy has just taken this one to land, and what
    // a waiter does (a paste plans its sheet) would hold the window for both at once.
    void settle()
    {
        m_pending = false;
        QMetaObject::invokeMethod(
            this, [waiting = std::exchange(m_waiting, {})]() mutable { notify(waiting); }, Qt::QueuedConnection);
    }

    using Waiting = std::vector<std::pair<QPointer<QObject>, std::function<void()>>>;

    static void notify(Waiting& waiting)
    {
        // Contexts destroyed since registration are skipped, and their callbacks never run.
        for (auto& [context, done] : waiting)
            if (context)
                done();
    }

    QClipboard* m_clipboard;
    bool m_pending = false;
    bool m_writing = false;
    Waiting m_waiting;
    // Parented to this object and run on the clipboard's own pool rather than a shared one.
    BackgroundTask m_task{this, &clipboardPool()};
};

} // namespace

void B2Clipboard::write(QClipboard* clipboard, B2Clipboard record, std::function<std::vector<Item>()> items)
{
    // Creates the per-clipboard helper on first use. A later call supersedes a write still in
    // progress.
    PendingClipboardWrite::of(clipboard, true)->start(std::move(record), std::move(items));
}

bool B2Clipboard::isPending(QClipboard* clipboard)
{
    const PendingClipboardWrite* pending = PendingClipboardWrite::of(clipboard, false);
    return pending && pending->isPending();
}

void B2Clipboard::whenWritten(QClipboard* clipboard, QObject* context, std::function<void()> done)
{
    PendingClipboardWrite* pending = PendingClipboardWrite::of(clipboard, false);
    // With no write pending the callback runs at once, in this call, and only if the context is
    // not null.
    if (pending && pending->isPending())
        pending->whenWritten(context, std::move(done));
    else if (context)
        done();
}

// ---- B2ClipboardData ----

B2ClipboardData::Contents B2ClipboardData::Contents::of(B2Clipboard record)
{
    Contents made;
    made.json = record.toJSON();
    qsizetype length = 0;
    // The reserve counts each name plus one separator. Names are joined by newlines with no
    // trailing one, so three items give "a\nb\nc".
    for (const B2Clipboard::Item& item : record.items)
        length += item.fileName.size() + 1;
    made.text.reserve(length);
    for (std::size_t i = 0; i < record.items.size(); ++i) {
        if (i > 0)
            made.text += QLatin1Char('\n');
        made.text += record.items[i].fileName;
    }
    made.record = std::move(record);
    return made;
}

B2ClipboardData::B2ClipboardData(Contents contents) : m_contents(std::move(contents)) {}

B2ClipboardData::~B2ClipboardData() = default;

QStringList B2ClipboardData::formats() const
{
    // Two formats: the JSON record for this program, and the plain list of names for any text
    // editor.
    return {B2Clipboard::mimeType, QStringLiteral("text/plain")};
}

bool B2ClipboardData::hasFormat(const QString& mimeType) const
{
    return mimeType == B2Clipboard::mimeType || mimeType == QLatin1String("text/plain");
}

QVariant B2ClipboardData::retrieveData(const QString& mimeType, QMetaType type) const
{
    if (mimeType == B2Clipboard::mimeType)
        return m_contents.json;
    if (mimeType == QLatin1String("text/plain"))
        return m_contents.text;
    // Formats other than the two above fall back to the QMimeData base class.
    return QMimeData::retrieveData(mimeType, type);
}

QString composedName(const QString& name)
{
    // NFC makes precomposed and decomposed spellings equal, so "é" as one code point matches "e"
    // followed by a combining acute accent.
    return name.normalized(QString::NormalizationForm_C);
}

bool composedLess(const QString& a, const QString& b)
{
    // Compares by code point through UCS-4, unlike QString's operator<, which compares UTF-16
    // units.
    const QList<uint> left = composedName(a).toUcs4();
    const QList<uint> right = composedName(b).toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

// ---- The plan ----

QString CopyMovePlan::Refusal::message() const
{
    // The count sets number and pronouns. For example, locked with 1 gives "1 of the selected
    // version is … so it cannot be moved. Copy it instead.", and with 3 gives "versions are … they
    // … them".
    const bool one = count == 1;
    switch (kind) {
    case Kind::locked:
        return plain(count) + QStringLiteral(" of the selected version") + (one ? QStringLiteral(" is") : QStringLiteral("s are"))
            + QStringLiteral(" under Object Lock retention or a legal hold and cannot be deleted, so ")
            + (one ? QStringLiteral("it") : QStringLiteral("they")) + QStringLiteral(" cannot be moved. Copy ")
            + (one ? QStringLiteral("it") : QStringLiteral("them")) + QStringLiteral(" instead.");
    case Kind::markerAlone:
        return (one ? QStringLiteral("A hide marker") : plain(count) + QStringLiteral(" hide markers"))
            + QStringLiteral(" cannot go on ") + (one ? QStringLiteral("its") : QStringLiteral("their"))
            + QStringLiteral(" own: there is nothing at the destination to hide. Select the versions ")
            + (one ? QStringLiteral("it hides") : QStringLiteral("they hide")) + QStringLiteral(" as well.");
    case Kind::otherAccount:
        return QStringLiteral("These files are in another account. Backblaze copies files only within an account; to "
                              "copy a bucket to another account, start a Migration.");
    case Kind::sameFolder:
        return QStringLiteral("The files are already in this folder.");
    case Kind::unknownBucket:
        return QStringLiteral("The bucket these files were copied from is not among this key's buckets, so they "
                              "cannot be pasted. Copy them again from their bucket.");
    case Kind::bucketsUnlisted:
        return QStringLiteral("The bucket these files were copied from cannot be looked up while this key's buckets "
                              "cannot be listed, so they cannot be pasted. Paste again to try once more.");
    case Kind::nothing:
        break;
    }
    return QStringLiteral("Nothing to paste. Copy files or versions first.");
}

// Steps are built even when a refusal is chosen, so the sheet can still show names and counts. All
// comparisons of names, IDs and prefixes go through composedName.
CopyMovePlan CopyMovePlan::build(Verb verb, const B2Clipboard& clipboard, const QString& destinationAccountID,
                                 const QString& destinationBucketID, const QString& destinationBucketName,
                                 const QString& destinationPrefix, const QSet<QString>& existingNames, bool keepBoth)
{
    CopyMovePlan plan;
    plan.verb = verb;
    plan.clipboard = clipboard;
    plan.destinationBucketID = destinationBucketID;
    plan.destinationBucketName = destinationBucketName;
    plan.destinationPrefix = destinationPrefix;

    const QString sourcePrefix = composedName(clipboard.prefix);
    // Earlier checks win. An empty clipboard rules out everything else, and a different account
    // rules out the same-folder and locked checks.
    if (clipboard.items.empty()) {
        plan.refusal = Refusal{Refusal::Kind::nothing, 0};
    } else if (composedName(clipboard.accountID) != composedName(destinationAccountID)) {
        plan.refusal = Refusal{Refusal::Kind::otherAccount, 0};
    } else if (verb == Verb::move) {
        if (composedName(clipboard.bucketID) == composedName(destinationBucketID)
            && sourcePrefix == composedName(destinationPrefix)) {
            plan.refusal = Refusal{Refusal::Kind::sameFolder, 0};
        } else {
            const auto locked = std::count_if(clipboard.items.begin(), clipboard.items.end(),
                                              [](const B2Clipboard::Item& item) { return item.isLocked; });
            if (locked > 0)
                plan.refusal = Refusal{Refusal::Kind::locked, static_cast<int>(locked)};
        }
    }

    QSet<QString> existing;
    for (const QString& name : existingNames)
        existing.insert(composedName(name));
    // taken starts as the names already at the destination and gains each chosen name, so numbered
    // names never collide with one another.
    QSet<QString> taken = existing;
    std::map<QString, QString> chosenFor; // composed destination name -> chosen name

    auto relativeName = [&](const QString& fileName) {
        // The source prefix is stripped by its length from the uncomposed name. For example,
        // prefix "photos/", item "photos/2021/a.jpg" and destination "backup/" give
        // "backup/2021/a.jpg". A name outside the prefix is kept whole.
        if (composedName(fileName).startsWith(sourcePrefix))
            return fileName.mid(std::min(fileName.size(), clipboard.prefix.size()));
        return fileName;
    };
    std::vector<Step> steps;
    steps.reserve(clipboard.items.size());
    for (const B2Clipboard::Item& item : clipboard.items) {
        const QString destination = destinationPrefix + relativeName(item.fileName);
        const QString key = composedName(destination);
        // A collision is counted only against names already at the destination, not against other
        // pasted items.
        const bool collides = existing.contains(key);
        QString chosen;
        // Versions of one name reuse the name chosen for the first, so with keep-both three
        // versions of a.jpg land together as one name rather than as "a 2.jpg", "a 3.jpg" and "a
        // 4.jpg".
        if (const auto it = chosenFor.find(key); it != chosenFor.end()) {
            chosen = it->second;
        } else {
            chosen = keepBoth ? numberedName(destination, taken) : destination;
            chosenFor.emplace(key, chosen);
        }
        taken.insert(composedName(chosen));
        steps.push_back(Step{item, chosen, collides});
    }
    plan.steps = std::move(steps);

    // A hide marker is alone when no non-marker version of the same name is in the selection. It
    // counts when keep-both gives it a fresh name, or when the destination lacks the name. For
    // example, a marker for a.txt pasted where a.txt does not exist gives alone = 1.
    if (!plan.refusal && clipboard.unit == B2Clipboard::Unit::version) {
        QSet<QString> versionNames;
        for (const B2Clipboard::Item& item : clipboard.items)
            if (!item.isHideMarker)
                versionNames.insert(composedName(item.fileName));
        int alone = 0;
        for (const B2Clipboard::Item& item : clipboard.items) {
            if (!item.isHideMarker || versionNames.contains(composedName(item.fileName)))
                continue;
            if (keepBoth || !existing.contains(composedName(destinationPrefix + relativeName(item.fileName))))
                ++alone;
        }
        if (alone > 0)
            plan.refusal = Refusal{Refusal::Kind::markerAlone, alone};
    }
    // Computed before plan.tally is set, so collisionCount and contentsSummary derive these values
    // from the steps. Later calls return the cached values.
    Tally tally;
    tally.collisions = plan.collisionCount();
    for (const Step& step : plan.steps)
        if (step.collides) {
            tally.firstCollision = leafName(step.destinationName);
            break;
        }
    tally.contents = plan.contentsSummary();
    plan.tally = std::move(tally);
    return plan;
}

QString numberedName(const QString& name, const QSet<QString>& taken)
{
    // A name that is free is returned unchanged, so the number is added only on a clash.
    if (!taken.contains(composedName(name)))
        return name;
    QString working = name;
    QString tail;
    const bool isFolder = name.endsWith(QLatin1Char('/'));
    if (isFolder) {
        tail = QStringLiteral("/");
        working.chop(1);
    }
    const qsizetype slash = working.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash < 0 ? QString() : working.left(slash + 1);
    const QString leaf = slash < 0 ? working : working.mid(slash + 1);
    QString base = leaf;
    QString extension;
    if (!isFolder) {
        const qsizetype dot = leaf.lastIndexOf(QLatin1Char('.'));
        // A dot at position 0 is not an extension, so ".bashrc" becomes ".bashrc 2". Folders keep
        // any dots in their names.
        if (dot > 0) {
            base = leaf.left(dot);
            extension = leaf.mid(dot);
        }
    }
    // Counting starts at 2: "dir/report.pdf" becomes "dir/report 2.pdf", and the folder
    // "dir/photos/" becomes "dir/photos 2/". Since taken is finite, a free number is always found.
    for (qint64 n = 2;; ++n) {
        const QString candidate = directory + base + QLatin1Char(' ') + plain(n) + extension + tail;
        if (!taken.contains(composedName(candidate)))
            return candidate;
    }
}

QString leafName(const QString& nameOrPrefix)
{
    // "a/b/" gives "b", and "a//b" gives "b". A bare "/" leaves no pieces and gives the empty
    // remainder.
    QString rest = nameOrPrefix;
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    const QStringList pieces = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? rest : pieces.last();
}

int CopyMovePlan::collisionCount() const
{
    if (tally)
        return tally->collisions;
    QSet<QString> names;
    // Counts distinct composed names, so three versions of one colliding name count once.
    for (const Step& step : steps)
        if (step.collides)
            names.insert(composedName(step.destinationName));
    return static_cast<int>(names.size());
}

QString CopyMovePlan::contentsSummary() const
{
    if (tally)
        return tally->contents;
    const auto& items = clipboard.items;
    // Files: a single folder is named, for example "photos"; otherwise "2 folders and 1 file". An
    // empty list gives an empty string.
    if (clipboard.unit == B2Clipboard::Unit::file) {
        if (items.size() == 1 && items.front().isFolder)
            return leafName(items.front().fileName);
        const auto folders = std::count_if(items.begin(), items.end(), [](const auto& item) { return item.isFolder; });
        const auto files = static_cast<qint64>(items.size()) - folders;
        QStringList parts;
        if (folders > 0)
            parts << plain(folders) + QStringLiteral(" folder") + plural(folders);
        if (files > 0)
            parts << plain(files) + QStringLiteral(" file") + plural(files);
        return parts.join(QStringLiteral(" and "));
    }
    const auto n = static_cast<qint64>(items.size());
    QSet<QString> names;
    for (const auto& item : items)
        names.insert(composedName(item.fileName));
    // Versions: "3 versions of a.txt" when every version shares one composed name, otherwise "5
    // versions of 2 files".
    if (names.size() == 1)
        return plain(n) + QStringLiteral(" version") + plural(n) + QStringLiteral(" of ")
            + leafName(items.front().fileName);
    return plain(n) + QStringLiteral(" versions of ") + plain(names.size()) + QStringLiteral(" files");
}

QString CopyMovePlan::title(VerbForm form) const
{
    if (clipboard.items.empty())
        return QStringLiteral("Paste");
    static const char* const words[2][3] = {{"Copy", "Copying", "Copied"}, {"Move", "Moving", "Moved"}};
    // The verb picks the row, and the form's integer value picks the column. Only the imperative
    // form gets a question mark.
    const QString word = QString::fromLatin1(words[verb == Verb::move][static_cast<int>(form)]);
    // The destination is the last folder of the prefix, so "backup/2021/" becomes "2021", or the
    // bucket name at its root.
    const QString where = destinationPrefix.isEmpty() ? destinationBucketName : leafName(destinationPrefix);
    return word + QLatin1Char(' ') + contentsSummary() + QStringLiteral(" to ") + where
        + (form == VerbForm::imperative ? QStringLiteral("?") : QString());
}

namespace {

QString placeDescription(const QString& prefix, const QString& bucketName)
{
    if (prefix.isEmpty())
        return bucketName;
    // The trailing slash is dropped for display: "photos/2021/" in bucket media reads "photos/2021
    // in media".
    QString path = prefix;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path + QStringLiteral(" in ") + bucketName;
}

// The source folder's own name, or the bucket's at its root.
QString sourcePlace(const B2Clipboard& clipboard)
{
    return clipboard.prefix.isEmpty() ? clipboard.bucketName : leafName(clipboard.prefix);
}

} // namespace

QString CopyMovePlan::sourceDescription() const
{
    return placeDescription(clipboard.prefix, clipboard.bucketName);
}

QString CopyMovePlan::destinationDescription() const
{
    return placeDescription(destinationPrefix, destinationBucketName);
}

QString folderDescription(const QString& prefix, const QString& bucketName)
{
    // Unlike placeDescription, this keeps the prefix's trailing slash and names the root
    // explicitly, as "the root of media".
    if (prefix.isEmpty())
        return QStringLiteral("the root of ") + bucketName;
    return prefix + QStringLiteral(" in ") + bucketName;
}

CopyMovePlan::Explanation CopyMovePlan::unitExplanation() const
{
    const QString x = sourcePlace(clipboard);
    const bool move = verb == Verb::move;
    // The flag is true only for moves, whose texts warn that the removal from the source cannot be
    // undone.
    if (clipboard.unit == B2Clipboard::Unit::file) {
        if (!move)
            return {QStringLiteral("Copies the current version of each file; older versions stay where they are."),
                    false};
        return {QStringLiteral("Every version of each file moves and the files are removed from ") + x
                    + QStringLiteral(". The removal cannot be undone."),
                true};
    }
    if (!move)
        return {QStringLiteral("Copies only the versions you selected, in their original order."), false};
    return {QStringLiteral("The versions you selected move and are removed from ") + x
                + QStringLiteral("; other versions of the same names stay there. The removal cannot be undone."),
            true};
}

QString CopyMovePlan::sizeText(int files, int versions, std::int64_t bytes, int largeFiles) const
{
    QString text = formattedBytes(bytes) + QStringLiteral(" for ");
    // Version pastes count only versions. File moves count files and versions, since every version
    // moves. File copies count only files. For example: "… for 3 files, 7 versions, 1 over 5 GB".
    if (clipboard.unit == B2Clipboard::Unit::version)
        text += grouped(versions) + QStringLiteral(" version") + plural(versions);
    else if (verb == Verb::move)
        text += grouped(files) + QStringLiteral(" file") + plural(files) + QStringLiteral(", ") + grouped(versions)
            + QStringLiteral(" version") + plural(versions);
    else
        text += grouped(files) + QStringLiteral(" file") + plural(files);
    if (largeFiles >= 1)
        text += QStringLiteral(", ") + plain(largeFiles) + QStringLiteral(" over 5 GB");
    return text;
}

std::optional<QString> etaText(double seconds)
{
    // Under a minute, or an unknown (NaN) estimate, gives no text. 90 s rounds up to "About 2
    // minutes", and 5400 s gives "About 1.5 hours".
    if (std::isnan(seconds) || seconds < 60)
        return std::nullopt;
    if (seconds < 3600) {
        const auto minutes = static_cast<qint64>(std::ceil(seconds / 60));
        return QStringLiteral("About ") + plain(minutes) + QStringLiteral(" minute") + plural(minutes);
    }
    return QStringLiteral("About ") + QString::number(seconds / 3600, 'f', 1) + QStringLiteral(" hours");
}

QString checkingText(int counted)
{
    // Before any version has been counted the text says what is being checked. After that it shows
    // the running count, such as "Counting… 1,204 versions so far".
    if (counted == 0)
        return QStringLiteral("Checking what is already there\u2026");
    return QStringLiteral("Counting\u2026 ") + grouped(counted) + QStringLiteral(" version") + plural(counted)
        + QStringLiteral(" so far");
}

std::optional<QString> collisionExplanation(const CopyMovePlan& plan, bool keepBoth)
{
    const int c = plan.collisionCount();
    if (c == 0)
        return std::nullopt;
    QString first;
    // The first colliding step's chosen leaf name, which with keep-both is already the numbered
    // one, such as "a 2.txt".
    if (plan.tally) {
        first = plan.tally->firstCollision;
    } else {
        for (const CopyMovePlan::Step& step : plan.steps)
            if (step.collides) {
                first = leafName(step.destinationName);
                break;
            }
    }
    if (!keepBoth) {
        if (c == 1)
            return QStringLiteral("1 name is already there. Nothing is overwritten: it arrives as the new current "
                                  "version of that name, and the version that was there stays.");
        return plain(c)
            + QStringLiteral(" names are already there. Nothing is overwritten: each arrives as the new current "
                             "version of its name, and the version that was there stays.");
    }
    if (c == 1)
        return QStringLiteral("1 name is already there; it arrives as ") + first + QStringLiteral(".");
    return plain(c) + QStringLiteral(" names are already there; each arrives with a number added to its name, as ")
        + first + QStringLiteral(".");
}

QString CopyMovePlan::unitCountText(int count) const
{
    // Grouped count, then the unit in singular or plural, such as "1,200 files" or "1 version".
    return grouped(count) + QLatin1Char(' ')
        + (clipboard.unit == B2Clipboard::Unit::file ? QStringLiteral("file") : QStringLiteral("version"))
        + plural(count);
}

QString CopyMovePlan::progressText(int done, int total) const
{
    return grouped(done) + QStringLiteral(" of ") + unitCountText(total);
}

QString CopyMovePlan::resultText(int done, int total, int failed, int leftAtSource) const
{
    const bool move = verb == Verb::move;
    const QString verbWord = move ? QStringLiteral("moved") : QStringLiteral("copied");
    QString text;
    // A failed count of zero or less is treated as success: "5 files copied." or "5 files moved
    // and removed from photos.". With failures it reads "4 of 5 files moved; 1 failed.".
    if (failed <= 0) {
        if (!move)
            return unitCountText(done) + QStringLiteral(" copied.");
        text = unitCountText(done) + QStringLiteral(" moved and removed from ") + sourcePlace(clipboard)
            + QStringLiteral(".");
    } else {
        text = grouped(done) + QStringLiteral(" of ") + unitCountText(total) + QLatin1Char(' ') + verbWord
            + QStringLiteral("; ") + grouped(failed) + QStringLiteral(" failed.");
    }
    // Only a move reports files that arrived at the source after counting, since only a move
    // removes from it.
    if (move && leftAtSource > 0)
        text += QLatin1Char(' ') + grouped(leftAtSource) + QStringLiteral(" file") + plural(leftAtSource)
            + QStringLiteral(" that arrived in ") + sourcePlace(clipboard)
            + QStringLiteral(" after the move was counted ")
            + (leftAtSource == 1 ? QStringLiteral("is") : QStringLiteral("are"))
            + QStringLiteral(" still there: a move takes only what it counted.");
    return text;
}

QString CopyMovePlan::stoppedText(int done, int total) const
{
    QString text = QStringLiteral("Stopped after ") + grouped(done) + QStringLiteral(" of ") + unitCountText(total)
        + QStringLiteral(".");
    // A stopped move adds that the remaining items are still at the source.
    if (verb == Verb::move)
        text += QStringLiteral(" The rest are still in ") + sourcePlace(clipboard) + QStringLiteral(".");
    return text;
}

QString CopyMovePlan::failedText(int done, int total) const
{
    const bool move = verb == Verb::move;
    // For example, "3 of 10 files copied; the copy stopped after an error."
    return grouped(done) + QStringLiteral(" of ") + unitCountText(total) + QLatin1Char(' ')
        + (move ? QStringLiteral("moved") : QStringLiteral("copied")) + QStringLiteral("; the ")
        + (move ? QStringLiteral("move") : QStringLiteral("copy")) + QStringLiteral(" stopped after an error.");
}
