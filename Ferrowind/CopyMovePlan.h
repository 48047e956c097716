#pragma once

#include <QByteArray>
#include <QMimeData>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

class QClipboard;

// The copied rows of one folder of one bucket, as the clipboard carries them between a copy and a paste.
// Identities and the few facts a paste plans with; never file contents (every copy is made by B2).
struct B2Clipboard {
    enum class Unit { file, version };

    struct Item {
        QString fileName;
        std::optional<QString> fileID; // none for a folder row
        bool isFolder = false;
        bool isHideMarker = false;
        std::int64_t contentLength = 0;
        std::int64_t uploadTimestamp = 0;
        bool isLocked = false;

        friend bool operator==(const Item&, const Item&) = default;
    };

    // The rows, shared by every copy of the record: a paste hands one record of 100,000 rows to the browser, the
    // sheet, the runner and its plans, and on to workers, without copying the rows. A change copies them first
    // when they are shared (what another holder reads never changes under it).
    class Items {
    public:
        using value_type = Item;
        using size_type = std::size_t;
        using const_iterator = std::vector<Item>::const_iterator;
        using iterator = const_iterator;

        Items() = default;
        Items(std::vector<Item> items)
            : m_items(std::make_shared<std::vector<Item>>(std::move(items)))
        {
        }
        Items(std::initializer_list<Item> items) : Items(std::vector<Item>(items)) {}

        const std::vector<Item>& rows() const { return m_items ? *m_items : none(); }
        operator const std::vector<Item>&() const { return rows(); }

        std::size_t size() const { return rows().size(); }
        bool empty() const { return rows().empty(); }
        const_iterator begin() const { return rows().begin(); }
        const_iterator end() const { return rows().end(); }
        const Item& front() const { return rows().front(); }
        const Item& back() const { return rows().back(); }
        const Item& operator[](std::size_t i) const { return rows()[i]; }

        void push_back(Item item) { own().push_back(std::move(item)); }
        void clear() { m_items.reset(); }

        friend bool operator==(const Items& a, const Items& b) { return a.m_items == b.m_items || a.rows() == b.rows(); }

    private:
        static const std::vector<Item>& none()
        {
            static const std::vector<Item> empty;
            return empty;
        }
        std::vector<Item>& own()
        {
            if (!m_items)
                m_items = std::make_shared<std::vector<Item>>();
            else if (m_items.use_count() > 1)
                m_items = std::make_shared<std::vector<Item>>(*m_items);
            return *m_items;
        }

        std::shared_ptr<std::vector<Item>> m_items;
    };

    QString accountID;
    QString bucketID;
    QString bucketName;
    QString prefix;
    Unit unit = Unit::file;
    Items items;

    friend bool operator==(const B2Clipboard&, const B2Clipboard&) = default;

    // The clipboard format of the record: compact UTF-8 JSON.
    static inline const QString mimeType = QStringLiteral("application/x-com.plovan.ferrowind.items");

    static QString unitText(Unit unit);
    QByteArray toJSON() const;
    // None for anything but a well-formed record (missing or mistyped keys, an unknown unit, an integer
    // outside 64 bits); unknown keys are ignored and "fileID" may be missing or null.
    static std::optional<B2Clipboard> fromJSON(const QByteArray& json);

    // Names in the order a paste makes its steps: by name (code points of the composed form), then oldest
    // first.
    static void sortItems(std::vector<Item>& items);
    static void sortItems(Items& items);

    // Clears the clipboard, then sets the record and the names (one a line) as plain text.
    void write(QClipboard* clipboard) const;
    // The same once `items` has made the items on a worker thread (`record` has none): making the items, their
    // order, the JSON and the text of 100,000 rows takes a second, and a read of the clipboard (a clipboard
    // manager reads at once) must never wait for it. Until then the clipboard keeps what it holds; anything
    // written to it meanwhile, or a newer write, is newer than this copy, which then gives way. `items` may read
    // only what it holds itself.
    static void write(QClipboard* clipboard, B2Clipboard record, std::function<std::vector<Item>()> items);
    // Whether a write of this program is still making its items.
    static bool isPending(QClipboard* clipboard);
    // Runs `done` on this thread once no write is pending, on a turn of the event loop after the one in which the
    // write landed or gave way (at once when none is pending), unless `context` is gone then.
    static void whenWritten(QClipboard* clipboard, QObject* context, std::function<void()> done);
    // The record this program put there as it is, else the record read from the clipboard's format.
    static std::optional<B2Clipboard> read(const QMimeData* data);
    // Whether paste may be offered: the record's format is present (it is not decoded here).
    static bool isAvailable(const QMimeData* data);
};

// The clipboard's contents for a record, made whole before they are offered: a read returns them at once.
class B2ClipboardData : public QMimeData {
public:
    struct Contents {
        B2Clipboard record;
        QByteArray json;
        QString text;
        // The JSON and the names of `record`, one a line.
        static Contents of(B2Clipboard record);
    };
    explicit B2ClipboardData(Contents contents);
    ~B2ClipboardData() override;

    // The whole record.
    const B2Clipboard& record() const { return m_contents.record; }

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    Contents m_contents;
};

// Numbers in the texts of copy, move and bulk delete: grouped for the user's locale, or plain digits; and the
// plural "s" of a count (0 takes it).
namespace counttext {
QString grouped(qint64 n);
QString plain(qint64 n);
QString plural(qint64 n);
// The user-facing text of an error: B2's description for a client error, else the error's own text.
QString errorText(const std::exception& error);
} // namespace counttext

// Names compared as B2 would store them once composed: the composed form (NFC).
QString composedName(const QString& name);
bool composedLess(const QString& a, const QString& b);

// A planned paste: one step per clipboard item with the name it arrives under, and whether it must not run.
struct CopyMovePlan {
    enum class Verb { copy, move };
    enum class VerbForm { imperative, progressive, past };

    struct Step {
        B2Clipboard::Item item;
        QString destinationName;
        bool collides = false;
        friend bool operator==(const Step&, const Step&) = default;
    };

    struct Refusal {
        enum class Kind { locked, markerAlone, otherAccount, sameFolder, unknownBucket, bucketsUnlisted, nothing };
        Kind kind = Kind::nothing;
        int count = 0; // locked and markerAlone only
        friend bool operator==(const Refusal&, const Refusal&) = default;

        QString message() const;
    };

    Verb verb = Verb::copy;
    B2Clipboard clipboard;
    QString destinationBucketID;
    QString destinationBucketName;
    QString destinationPrefix;
    std::vector<Step> steps;
    std::optional<Refusal> refusal;
    // What the sheet says of the steps, worked out once by build() (on a worker for a paste): showing a plan of
    // 100,000 steps then never goes over them on the GUI thread. Without it (a plan made by hand) it is counted
    // on each ask.
    struct Tally {
        int collisions = 0;
        QString firstCollision; // the leaf name the first colliding step arrives under
        QString contents;
        friend bool operator==(const Tally&, const Tally&) = default;
    };
    std::optional<Tally> tally;

    friend bool operator==(const CopyMovePlan&, const CopyMovePlan&) = default;

    static CopyMovePlan build(Verb verb, const B2Clipboard& clipboard, const QString& destinationAccountID,
                              const QString& destinationBucketID, const QString& destinationBucketName,
                              const QString& destinationPrefix, const QSet<QString>& existing, bool keepBoth);

    int collisionCount() const;
    QString contentsSummary() const;
    QString title(VerbForm form) const;
    QString sourceDescription() const;
    QString destinationDescription() const;
    struct Explanation {
        QString text;
        bool isWarning = false;
    };
    Explanation unitExplanation() const;
    QString sizeText(int files, int versions, std::int64_t bytes, int largeFiles) const;
    QString unitCountText(int count) const;
    QString progressText(int done, int total) const;
    // `leftAtSource`: files a move found at its source afterwards, uploaded since it was counted.
    QString resultText(int done, int total, int failed, int leftAtSource = 0) const;
    QString stoppedText(int done, int total) const;
    QString failedText(int done, int total) const;
};

// `name` when it is not taken, else "base 2.ext", "base 3.ext", … (a folder's number goes before its "/").
// `taken` holds composed names.
QString numberedName(const QString& name, const QSet<QString>& taken);
QString leafName(const QString& nameOrPrefix);
QString folderDescription(const QString& prefix, const QString& bucketName);
std::optional<QString> etaText(double seconds);
QString checkingText(int counted);
std::optional<QString> collisionExplanation(const CopyMovePlan& plan, bool keepBoth);
