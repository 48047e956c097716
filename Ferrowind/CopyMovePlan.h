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

// Rows shared by every copy of the value that holds them, so that a copy costs nothing whatever their number and
// may be read on another thread. A change copies them first when they are shared (what another holder reads never
// changes under it).
template <class T>
class SharedRows {
public:
    using value_type = T;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;

    SharedRows() = default;
    SharedRows(std::vector<T> rows) : m_rows(std::make_shared<std::vector<T>>(std::move(rows))) {}
    SharedRows(std::initializer_list<T> rows) : SharedRows(std::vector<T>(rows)) {}

    const std::vector<T>& rows() const { return m_rows ? *m_rows : none(); }
    operator const std::vector<T>&() const { return rows(); }

    std::size_t size() const { return rows().size(); }
    bool empty() const { return rows().empty(); }
    const_iterator begin() const { return rows().begin(); }
    const_iterator end() const { return rows().end(); }
    const T& front() const { return rows().front(); }
    const T& back() const { return rows().back(); }
    const T& operator[](std::size_t i) const { return rows()[i]; }
    const T& at(std::size_t i) const { return rows().at(i); }

    void push_back(T row) { own().push_back(std::move(row)); }
    void clear() { m_rows.reset(); }

    friend bool operator==(const SharedRows& a, const SharedRows& b)
    {
        return a.m_rows == b.m_rows || a.rows() == b.rows();
    }

private:
    static const std::vector<T>& none()
    {
        static const std::vector<T> empty;
        return empty;
    }
    std::vector<T>& own()
    {
        if (!m_rows)
            m_rows = std::make_shared<std::vector<T>>();
        else if (m_rows.use_count() > 1)
            m_rows = std::make_shared<std::vector<T>>(*m_rows);
        return *m_rows;
    }

    std::shared_ptr<std::vector<T>> m_rows;
};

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
    // sheet, the runner and its plans, and on to workers, without copying the rows.
    using Items = SharedRows<Item>;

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
    // Shared by every copy of the plan: the paste's run reads them on a worker, and a plan of 100,000 steps is
    // never copied on the GUI thread.
    using Steps = SharedRows<Step>;
    Steps steps;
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
