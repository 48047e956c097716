#pragma once


#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/files/B2FileVersion.h"

#include <QDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class ActivityLog;
class B2Session;
class BrowserModel;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QScrollArea;
class QVBoxLayout;

// True when the bucket's Object Lock setting is readable and enabled.
bool bucketHasObjectLock(const std::optional<nuvelo::B2Bucket>& bucket);

// What the "Get Info" sheet shows for one listing entry, worked out from the entry alone. Pure.
struct FileInspectorContent {
    enum class Kind { file, hideMarker, unfinished, folder };
    // How the "Legal hold" row reads.
    enum class Hold { none, unreadable, editor, on };

    struct Row {
        QString label;
        QString value;
        bool copyable = false;
        bool monospaced = false;
        friend bool operator==(const Row&, const Row&) = default;
    };
    struct InfoItem {
        QString key;
        QString value;
        friend bool operator==(const InfoItem&, const InfoItem&) = default;
    };

    Kind kind = Kind::file;
    QString symbol;  // "doc", "square.dashed", "exclamationmark.triangle"
    QString title;   // the display name
    QString subtitle;
    QList<Row> identity;
    bool showsProtection = false;
    std::optional<QString> retention; // the retention sentence, when a retention is in force
    bool complianceNote = false;
    Hold hold = Hold::none;
    std::optional<QString> sha1;      // absent: no checksum published
    QString integrityCaption;
    QList<InfoItem> fileInfo;         // keys in ascending order of character code

    static FileInspectorContent of(const nuvelo::B2FileVersion& entry, const QString& bucketName,
                                   bool canChangeLegalHold);
};

// The size text: "Zero bytes", else e.g. "1.2 KB (1,234 bytes)".
QString inspectorSizeText(std::int64_t bytes);
// A millisecond count since 1970 in the long date style, with seconds or without.
QString inspectorDateText(std::int64_t millis, bool withSeconds);

// The state of one inspector: its inputs, and the legal-hold change with its saving state and error. GUI thread.
// A change, once started, completes even when the sheet is gone: its log entry and onChange still follow. The
// sheet calls release() when it closes; the model then deletes itself as soon as no change is out.
class FileInspectorModel : public QObject {
    Q_OBJECT
public:
    FileInspectorModel(nuvelo::B2FileVersion entry, QString bucketName, std::shared_ptr<B2Session> session,
                       bool bucketHasObjectLock, ActivityLog* log, std::function<void()> onChange = {},
                       QObject* parent = nullptr);

    const nuvelo::B2FileVersion& entry() const { return m_entry; }
    const QString& bucketName() const { return m_bucketName; }
    bool canChangeLegalHold() const;
    const FileInspectorContent& content() const { return m_content; }

    bool holdIsOn() const { return m_holdIsOn; }
    bool isSaving() const { return m_isSaving; }
    const std::optional<QString>& holdError() const { return m_holdError; }

    // The toggle: shows the requested state at once, then asks B2; a failure restores the previous state.
    void setLegalHold(bool on);
    // The sheet is gone: nothing is shown any more; delete as soon as no change is out.
    void release();

Q_SIGNALS:
    void changed();

private:
    void finished(bool on, std::exception_ptr error);

    nuvelo::B2FileVersion m_entry;
    QString m_bucketName;
    std::shared_ptr<B2Session> m_session;
    bool m_bucketHasObjectLock;
    QPointer<ActivityLog> m_log;
    std::function<void()> m_onChange;
    FileInspectorContent m_content;
    bool m_holdIsOn;
    bool m_isSaving = false;
    bool m_released = false;
    std::optional<QString> m_holdError;
};

// The "Get Info" sheet: a window-modal dialog over one FileInspectorModel, which it hands back (release) when
// it closes.
class FileInspector : public QDialog {
    Q_OBJECT
public:
    FileInspector(FileInspectorModel* model, QWidget* parent = nullptr);
    ~FileInspector() override;

    FileInspectorModel* model() const { return m_model; }
    QCheckBox* holdToggle() const { return m_toggle; }
    QLabel* holdErrorLabel() const { return m_error; }
    QPushButton* doneButton() const { return m_done; }
    // The copy button of a row, by its label ("Name", "File ID", "SHA1", ...); null when the row has none.
    QToolButton* copyButton(const QString& label) const;
    // Every text the sheet shows, top to bottom (tests read what a person reads).
    QStringList texts() const;

private:
    void build();
    void refreshHold();

    QPointer<FileInspectorModel> m_model;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_sections = nullptr;
    QCheckBox* m_toggle = nullptr;
    QProgressBar* m_spinner = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_done = nullptr;
};

// Opens the "Get Info" sheet of `entry` over `window` and returns it (it deletes itself when closed).
// `onChange` runs after a successful legal-hold change, also when the sheet is closed by then.
FileInspector* openFileInspector(QWidget* window, const nuvelo::B2FileVersion& entry, const QString& bucketName,
                                 std::shared_ptr<B2Session> session, bool bucketHasObjectLock, ActivityLog* log,
                                 std::function<void()> onChange = {});
// The browser's form: the open bucket's name and lock setting, the model's session, and reload() after a change.
FileInspector* openFileInspector(QWidget* window, BrowserModel& browser, const nuvelo::B2FileVersion& entry,
                                 ActivityLog* log);
