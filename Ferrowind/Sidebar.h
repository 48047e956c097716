#pragma once

#include "Nuvelo/account/B2Bucket.h"

#include <QHash>
#include <QListWidget>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class B2Session;
class QLabel;
class QVBoxLayout;

// The sidebar selection and the detail route. A bucket is identified by its ID, never its name.
struct SidebarItem {
    enum class Kind { bucket, keys, buckets, storage, search, migrations, replications };
    Kind kind = Kind::buckets;
    QString bucketID; // only for Kind::bucket

    static SidebarItem bucket(QString id) { return {Kind::bucket, std::move(id)}; }
    static SidebarItem section(Kind kind) { return {kind, {}}; }
    bool isBucket() const { return kind == Kind::bucket; }
    friend bool operator==(const SidebarItem& a, const SidebarItem& b)
    {
        return a.kind == b.kind && (a.kind != Kind::bucket || a.bucketID == b.bucketID);
    }
};

// Help and icon of a bucket row.
namespace SidebarText {
QString bucketHelp(bool isPublic, const std::optional<QString>& warning);
QString bucketSymbol(bool isPublic, const std::optional<QString>& warning);
QString bucketCaption(const nuvelo::B2Bucket& bucket);
} // namespace SidebarText

// The sidebar's list: Search, the account sections, the "Browse" section of buckets, then the loading and
// error rows. It reports the user's selection; the window owns it.
class SidebarList : public QListWidget {
    Q_OBJECT
public:
    struct Content {
        bool hasSession = false;
        std::vector<nuvelo::B2Bucket> buckets;
        bool isLoading = false;
        std::optional<QString> error;
        std::function<std::optional<QString>(const QString& bucketID)> healthWarning;
    };

    explicit SidebarList(QWidget* parent = nullptr);

    void setContent(const Content& content);
    void setSelection(const std::optional<SidebarItem>& item);
    std::optional<SidebarItem> selection() const;

    // The rows' texts, top to bottom (headings included), for tests and accessibility checks.
    QStringList rowTexts() const;
    QListWidgetItem* rowFor(const SidebarItem& item) const;

Q_SIGNALS:
    // Only for the user's own choice, not for setSelection().
    void userSelected(const std::optional<SidebarItem>& item);

private:
    // Which rows the list holds: while it stays the same, a new content changes the rows in place.
    struct Shape {
        bool hasSession = false;
        QStringList bucketIDs;
        friend bool operator==(const Shape&, const Shape&) = default;
    };
    void setStatusRows(bool isLoading, const std::optional<QString>& error);
    static void fillBucketRow(QListWidgetItem* row, const nuvelo::B2Bucket& bucket,
                              const std::function<std::optional<QString>(const QString&)>& healthWarning);

    // The view's own setSelection(QRect, flags) stays reachable to Qt; ours selects a sidebar item.
    using QListWidget::setSelection;
    bool m_updating = false;
    std::optional<Shape> m_shape;
};

// The sidebar column: the header slot on top, then the list.
class Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(QWidget* parent = nullptr);
    SidebarList* list() const { return m_list; }
    void setHeader(QWidget* header); // takes ownership; none hides the slot

private:
    QVBoxLayout* m_layout;
    QPointer<QWidget> m_header;
    SidebarList* m_list;
};
